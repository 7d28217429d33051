// swmail compress IN OUT / swmail decompress IN OUT: one in-memory run of the library's compressor over a
// file or standard input, written atomically to a file or to standard output.
#include "swmail/compress.hpp"

#include <memory>
#include <string>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::tool {
namespace {

struct CompressArgs {
  std::string in;
  std::string out;
  std::int32_t level = kDefaultCompressionLevel;
  std::int32_t workers = kWorkersPerCore;
  std::int64_t maxOutput = kDefaultMaxOutputSize;
};

void RunCompressor(std::int32_t method, const CompressArgs& args) {
  ByteArray data = ReadWholeFile(args.in);
  CZipLibMemToMem compressor;
  compressor.ZipMethod(method);
  compressor.CompressionLevel(args.level);
  compressor.Workers(args.workers);
  compressor.MaxOutputSize(args.maxOutput);
  if (!compressor.Process(data)) {
    throw ToolExit{
        kExitFailure,
        std::string(method == enZipMemType_Zip ? "compression" : "decompression") + " of '" + args.in +
            "' failed: " + DescribeCompressFailure(method, compressor.ResultCode(), compressor.ErrorText())};
  }
  WriteFileAtomically(args.out, data);
}

void AddFiles(CLI::App& command, CompressArgs& args) {
  command.add_option("IN", args.in, "Input file, or - for standard input")->required();
  command.add_option("OUT", args.out, "Output file (replaced atomically), or - for standard output")
      ->required();
}

const CommandRegistrar kRegisterCompress(80, [](CLI::App& app, GlobalOptions&) {
  auto args = std::make_shared<CompressArgs>();
  CLI::App* compress = app.add_subcommand("compress", "Compress a file into one zstd frame");
  AddFiles(*compress, *args);
  compress->add_option("--level", args->level, "zstd compression level (default 3)");
  AddThreadsOption(*compress, args->workers);
  compress->callback([args] { RunCompressor(enZipMemType_Zip, *args); });

  CLI::App* decompress = app.add_subcommand("decompress", "Decompress zstd data made by compress or by zstd");
  AddFiles(*decompress, *args);
  decompress
      ->add_option("--max-size", args->maxOutput, "Largest output accepted in bytes (default 2147483647)")
      ->check(CLI::NonNegativeNumber);
  decompress->callback([args] { RunCompressor(enZipMemType_UnZip, *args); });
});

}  // namespace
}  // namespace swmail::tool
