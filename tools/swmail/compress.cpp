// swmail compress IN OUT / swmail decompress IN OUT: a file or standard input streamed through the library's
// compressor, in bounded memory, to a file written atomically or to standard output.
#include "swmail/compress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"
#include "file_io.hpp"
#include "swmail/compress_stream.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::tool {
namespace {

struct CompressArgs {
  std::string in;
  std::string out;
  std::int32_t level = kDefaultCompressionLevel;
  std::int32_t workers = kWorkersPerCore;
  std::int64_t maxOutput = kDefaultMaxOutputSize;
  bool force = false;
};

/// Input read per step: large enough that reads are few, small enough to stay a bounded buffer.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

/// Hands the output of a run to the atomic output as it comes.
class OutputSink final : public ByteSink {
 public:
  explicit OutputSink(AtomicOutput& output) noexcept : output_(output) {}
  void Write(std::span<const std::uint8_t> bytes) override { output_.Write(bytes); }

 private:
  AtomicOutput& output_;
};

/// Feeds the whole input to `feed` in blocks; false as soon as `feed` fails.
template <class Feed>
bool FeedAll(InputFile& input, Feed&& feed) {
  std::vector<std::uint8_t> block(kReadBlock);
  while (const std::size_t got = input.Read(block)) {
    if (!feed(std::span<const std::uint8_t>(block.data(), got)))
      return false;
  }
  return true;
}

// What a failed decompression means to the user: the cap they set, or what was wrong with the zstd data.
// Other codes keep the library's own text.
std::string DecompressFailure(const CompressArgs& args, std::int32_t code, const std::string& text) {
  switch (code) {
    case compress::kResultOutOfMemory:
      return "the output exceeds --max-size (" + std::to_string(args.maxOutput) + " bytes)";
    case compress::kResultUnexpectedEnd:
      return "zstd data truncated: the input ends inside a frame (or is empty)";
    case compress::kResultStructure:
      return "zstd data corrupted: the input is not a zstd frame, or the frame is damaged";
    case compress::kResultCrc:
      return "zstd checksum mismatch: the decompressed data differs from what was compressed";
    default:
      return DescribeCompressFailure(enZipMemType_UnZip, code, text);
  }
}

[[noreturn]] void Failed(std::int32_t method, const CompressArgs& args, std::int32_t code,
                         const std::string& text) {
  const std::string why = method == enZipMemType_Zip ? DescribeCompressFailure(method, code, text)
                                                     : DecompressFailure(args, code, text);
  throw ToolExit{kExitFailure, std::string(method == enZipMemType_Zip ? "compression" : "decompression") +
                                   " of '" + args.in + "' failed: " + why};
}

// The file (or stream) behind a name, when it is a regular file.
std::optional<struct stat> RegularFile(const std::string& name, int stdFd) {
  struct stat info {};
  const int got = name == kStdStream ? ::fstat(stdFd, &info) : ::stat(name.c_str(), &info);
  if (got != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return info;
}

// As zstd does: no binary data on a terminal, no output over its own input, and no existing file replaced
// unless --force says so.
void CheckOutput(const CompressArgs& args) {
  if (args.out == kStdStream && !args.force && ::isatty(STDOUT_FILENO) == 1)
    throw ToolExit{kExitUsage,
                   "standard output is a terminal: name an output file, redirect the output, or "
                   "use --force"};
  const auto in = RegularFile(args.in, STDIN_FILENO);
  const auto out = RegularFile(args.out, STDOUT_FILENO);
  if (in && out && in->st_dev == out->st_dev && in->st_ino == out->st_ino)
    throw ToolExit{kExitUsage, "the output '" + args.out + "' is the input '" + args.in + "'"};
  if (args.out != kStdStream && !args.force && ::access(args.out.c_str(), F_OK) == 0)
    throw ToolExit{kExitIo, "'" + args.out + "' already exists; use --force to replace it"};
}

// The file streams through the compressor from input to output; the output is committed only once the run
// has succeeded, so a failure leaves nothing under the output name.
void RunCompressor(std::int32_t method, const CompressArgs& args) {
  InputFile input(args.in);
  CheckOutput(args);
  AtomicOutput output(args.out);
  OutputSink sink(output);
  if (method == enZipMemType_Zip) {
    CompressOptions options;
    options.compressionLevel = args.level;
    options.workers = args.workers;
    StreamCompressor compressor(options, input.Size());
    if (!FeedAll(input, [&](std::span<const std::uint8_t> piece) { return compressor.Feed(piece, sink); }) ||
        !compressor.Finish(sink)) {
      Failed(method, args, compressor.ResultCode(), compressor.ErrorText());
    }
  } else {
    StreamDecompressor decompressor(args.maxOutput);
    if (!FeedAll(input,
                 [&](std::span<const std::uint8_t> piece) { return decompressor.Feed(piece, sink); }) ||
        !decompressor.Finish()) {
      Failed(method, args, decompressor.ResultCode(), decompressor.ErrorText());
    }
  }
  output.Commit();
}

void AddFiles(CLI::App& command, CompressArgs& args) {
  command.add_option("IN", args.in, "Input file, or - for standard input")->required();
  command.add_option("OUT", args.out, "Output file (written atomically), or - for standard output")
      ->required();
  command.add_flag(
      "-f,--force", args.force,
      "Replace an existing output file, and write to standard output also when it is a terminal");
}

const CommandRegistrar kRegisterCompress(80, [](CLI::App& app, GlobalOptions&) {
  auto args = std::make_shared<CompressArgs>();
  CLI::App* compress = app.add_subcommand("compress", "Compress a file into one zstd frame");
  AddFiles(*compress, *args);
  // zstd's own range: its fast levels down to -131072 (ZSTD_minCLevel), 0 for its default, up to 22.
  compress->add_option("--level", args->level, "zstd compression level (default 3)")
      ->check(CLI::Range(-131072, 22));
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
