#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeader
#include "swmail/compress_stream.hpp"

#include <zstd.h>

#include "compress/detail/engine_cache.hpp"
#include "compress/detail/mem_engine.hpp"
#include "compress/detail/zstd_frames.hpp"

namespace swmail {
namespace {

/// Output transfer buffer of the compressor: several zstd blocks, so that each write is a large one.
constexpr std::size_t kCompressTransfer = std::size_t{1} << 20;

}  // namespace

void ByteSink::ExpectSize(std::uint64_t) {}

void ByteArraySink::ExpectSize(std::uint64_t bytes) {
  if (bytes > target_.size())
    compress::ReserveResult(target_, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
}

void ByteArraySink::Write(std::span<const std::uint8_t> bytes) {
  if (target_.size() + bytes.size() > target_.capacity())
    target_.reserve(std::max(target_.size() + bytes.size(), 2 * target_.capacity()));
  target_.insert(target_.end(), bytes.begin(), bytes.end());
}

// --- compressor --------------------------------------------------------------------------------------------

struct StreamCompressor::Context {
  compress::CompressionContextLease cctx;
  compress::ScratchBlock transfer{kCompressTransfer};
};

StreamCompressor::StreamCompressor(const CompressOptions& options, std::int64_t contentSize)
    : context_(std::make_unique<Context>()) {
  const compress::FrameSetup setup{
      options.compressionLevel, true, true,
      contentSize < 0 ? ZSTD_CONTENTSIZE_UNKNOWN : static_cast<unsigned long long>(contentSize),
      options.workers};
  if (context_->cctx.Get() == nullptr)
    result_ = compress::kResultOutOfMemory;
  else if (!compress::SetUpFrame(context_->cctx.Get(), setup))
    result_ = compress::kResultInternal;
}

StreamCompressor::~StreamCompressor() = default;

bool StreamCompressor::Feed(std::span<const std::uint8_t> input, ByteSink& sink) {
  return Run(input, false, sink);
}

bool StreamCompressor::Finish(ByteSink& sink) {
  return Run({}, true, sink);
}

bool StreamCompressor::Run(std::span<const std::uint8_t> input, bool end, ByteSink& sink) {
  if (result_ != compress::kResultSuccess)
    return false;
  const std::span<std::uint8_t> buffer = context_->transfer.Span();
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left =
        ZSTD_compressStream2(context_->cctx.Get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) {
      result_ = compress::ZipResultOf(left);
      return false;
    }
    if (out.pos > 0)
      sink.Write({buffer.data(), out.pos});
    if (end ? left == 0 : in.pos == in.size && out.pos < out.size)
      return true;
  }
}

// --- decompressor ------------------------------------------------------------------------------------------

struct StreamDecompressor::Context {
  explicit Context(std::uint64_t maxOutput) : cap(maxOutput), decoder(dctx.Get(), maxOutput, 0, false) {}
  compress::DecompressionContextLease dctx;
  std::uint64_t cap;
  compress::FrameDecoder decoder;
  bool sawInput = false;
};

StreamDecompressor::StreamDecompressor(std::int64_t maxOutputSize)
    : context_(
          std::make_unique<Context>(static_cast<std::uint64_t>(std::max<std::int64_t>(maxOutputSize, 0)))) {
  if (context_->dctx.Get() == nullptr)
    result_ = compress::kResultOutOfMemory;
}

StreamDecompressor::~StreamDecompressor() = default;

std::uint64_t StreamDecompressor::OutputSize() const noexcept {
  return context_->decoder.Delivered();
}

bool StreamDecompressor::Feed(std::span<const std::uint8_t> input, ByteSink& sink) {
  if (result_ != compress::kResultSuccess)
    return false;
  if (input.empty())
    return true;
  if (!context_->sawInput) {
    // The first frame's declared size is judged before anything is decoded, when the first piece shows it.
    context_->sawInput = true;
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, input.data(), input.size()) == 0 && frame.frameType == ZSTD_frame &&
        frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      if (frame.frameContentSize > context_->cap) {
        result_ = compress::kResultOutOfMemory;
        return false;
      }
      sink.ExpectSize(frame.frameContentSize);
    }
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  result_ = context_->decoder.Decode(in, [&sink](std::span<std::uint8_t> buffer, std::size_t count,
                                                 std::uint64_t) { sink.Write(buffer.first(count)); });
  return result_ == compress::kResultSuccess;
}

bool StreamDecompressor::Finish() {
  if (result_ != compress::kResultSuccess)
    return false;
  if (!context_->sawInput || !context_->decoder.FrameComplete())
    result_ = compress::kResultUnexpectedEnd;
  return result_ == compress::kResultSuccess;
}

}  // namespace swmail
