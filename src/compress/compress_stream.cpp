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
  if (bytes > m_target.size())
    compress::ReserveResult(m_target, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
}

void ByteArraySink::Write(std::span<const std::uint8_t> bytes) {
  if (m_target.size() + bytes.size() > m_target.capacity())
    m_target.reserve(std::max(m_target.size() + bytes.size(), 2 * m_target.capacity()));
  m_target.insert(m_target.end(), bytes.begin(), bytes.end());
}

// --- compressor --------------------------------------------------------------------------------------------

struct StreamCompressor::Context {
  compress::CompressionContextLease cctx;
  compress::ScratchBlock transfer{kCompressTransfer};
};

StreamCompressor::StreamCompressor(const CompressOptions& options, std::int64_t contentSize)
    : m_context(std::make_unique<Context>()) {
  const compress::FrameSetup setup{
      options.compressionLevel, true, true,
      contentSize < 0 ? ZSTD_CONTENTSIZE_UNKNOWN : static_cast<unsigned long long>(contentSize),
      options.workers};
  if (m_context->cctx.Get() == nullptr)
    m_result = compress::kResultOutOfMemory;
  else if (!compress::SetUpFrame(m_context->cctx.Get(), setup))
    m_result = compress::kResultInternal;
}

StreamCompressor::~StreamCompressor() = default;

bool StreamCompressor::Feed(std::span<const std::uint8_t> input, ByteSink& sink) {
  return Run(input, false, sink);
}

bool StreamCompressor::Finish(ByteSink& sink) {
  return Run({}, true, sink);
}

bool StreamCompressor::Run(std::span<const std::uint8_t> input, bool end, ByteSink& sink) {
  if (m_result != compress::kResultSuccess)
    return false;
  const std::span<std::uint8_t> buffer = m_context->transfer.Span();
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left =
        ZSTD_compressStream2(m_context->cctx.Get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) {
      m_result = compress::ZipResultOf(left);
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
    : m_context(
          std::make_unique<Context>(static_cast<std::uint64_t>(std::max<std::int64_t>(maxOutputSize, 0)))) {
  if (m_context->dctx.Get() == nullptr)
    m_result = compress::kResultOutOfMemory;
}

StreamDecompressor::~StreamDecompressor() = default;

std::uint64_t StreamDecompressor::OutputSize() const noexcept {
  return m_context->decoder.Delivered();
}

bool StreamDecompressor::Feed(std::span<const std::uint8_t> input, ByteSink& sink) {
  if (m_result != compress::kResultSuccess)
    return false;
  if (input.empty())
    return true;
  if (!m_context->sawInput) {
    // The first frame's declared size is judged before anything is decoded, when the first piece shows it.
    m_context->sawInput = true;
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, input.data(), input.size()) == 0 && frame.frameType == ZSTD_frame &&
        frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      if (frame.frameContentSize > m_context->cap) {
        m_result = compress::kResultOutOfMemory;
        return false;
      }
      sink.ExpectSize(frame.frameContentSize);
    }
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  m_result = m_context->decoder.Decode(in, [&sink](std::span<std::uint8_t> buffer, std::size_t count,
                                                   std::uint64_t) { sink.Write(buffer.first(count)); });
  return m_result == compress::kResultSuccess;
}

bool StreamDecompressor::Finish() {
  if (m_result != compress::kResultSuccess)
    return false;
  if (!m_context->sawInput || !m_context->decoder.FrameComplete())
    m_result = compress::kResultUnexpectedEnd;
  return m_result == compress::kResultSuccess;
}

}  // namespace swmail
