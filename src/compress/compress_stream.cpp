#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeader
#include "swmail/compress_stream.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "compress/detail/engine_cache.hpp"
#include "compress/detail/mem_engine.hpp"
#include "compress/detail/parallel_frames.hpp"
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

namespace {

/// The frames after a payload's first that declare a size in this range are gathered whole and decoded on
/// worker threads, side by side; the rest (and every first frame, so that a payload of one frame costs
/// nothing more) stream through the decoder on the caller's thread.
constexpr std::uint64_t kSmallestParallelFrame = std::uint64_t{256} << 10;
constexpr std::uint64_t kLargestParallelFrame = std::uint64_t{8} << 20;
/// Bytes the frames on the workers and their outputs may hold in all, and the workers at most.
constexpr std::size_t kParallelBudget = std::size_t{24} << 20;
constexpr int kMostDecodeThreads = 8;

}  // namespace

struct StreamDecompressor::Context {
  explicit Context(std::uint64_t maxOutput) : cap(maxOutput), decoder(dctx.Get(), maxOutput, 0, false) {}

  std::int32_t Decode(std::span<const std::uint8_t> input);
  std::int32_t TakeGathered(bool atEnd = false);
  std::int32_t TakeFrames(std::size_t& taken, bool atEnd);
  std::int32_t Collect(bool all);
  void TakeJob(const compress::FrameJobs::Output& output);
  void Write(std::span<const std::uint8_t> bytes) { sink->Write(bytes); }

  compress::DecompressionContextLease dctx;
  std::uint64_t cap;
  compress::FrameDecoder decoder;
  bool sawInput = false;
  bool streaming = true;           // inside a frame that the decoder streams; the first frame starts so
  ByteArray gathered;              // the start of the next frame, gathered until it is whole
  std::size_t walked = 0;          // bytes of the frame gathered last found short of its end
  std::uint64_t queuedOutput = 0;  // the declared sizes of the frames on the workers
  std::int32_t jobResult = compress::kResultSuccess;
  std::unique_ptr<compress::FrameJobs> jobs;
  ByteSink* sink = nullptr;  // the sink of the latest Feed
};

std::int32_t StreamDecompressor::Context::Decode(std::span<const std::uint8_t> input) {
  const compress::FrameDecoder::Deliver deliver = [this](std::span<std::uint8_t> buffer, std::size_t count,
                                                         std::uint64_t) { Write(buffer.first(count)); };
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    if (streaming) {
      if (const std::int32_t result = decoder.Decode(in, deliver, true))
        return result;
      streaming = !decoder.FrameComplete();
      continue;
    }
    const auto* from = static_cast<const std::uint8_t*>(in.src) + in.pos;
    gathered.insert(gathered.end(), from, from + (in.size - in.pos));
    in.pos = in.size;
    if (const std::int32_t result = TakeGathered())
      return result;
  }
  return Collect(false);
}

// At a frame boundary: each whole frame gathered that qualifies goes to the workers; a frame that does not
// streams through the decoder once the frames before it are out. What was dealt with is dropped from the
// gathered bytes once at the end, so that a piece of input holding many frames is not moved for each.
std::int32_t StreamDecompressor::Context::TakeGathered(bool atEnd) {
  std::size_t taken = 0;
  const std::int32_t result = TakeFrames(taken, atEnd);
  gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(taken));
  return result;
}

std::int32_t StreamDecompressor::Context::TakeFrames(std::size_t& taken, bool atEnd) {
  const compress::FrameDecoder::Deliver deliver = [this](std::span<std::uint8_t> buffer, std::size_t count,
                                                         std::uint64_t) { Write(buffer.first(count)); };
  while (taken < gathered.size()) {
    const std::uint8_t* const start = gathered.data() + taken;
    const std::size_t left = gathered.size() - taken;
    ZSTD_frameHeader header{};
    const std::size_t need = ZSTD_getFrameHeader(&header, start, left);
    if (!ZSTD_isError(need) && need > 0)
      return compress::kResultSuccess;  // the header is not whole yet
    const bool fits = !ZSTD_isError(need) && header.frameType == ZSTD_frame &&
                      header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
                      header.frameContentSize >= kSmallestParallelFrame &&
                      header.frameContentSize <= kLargestParallelFrame;
    const auto content = static_cast<std::size_t>(header.frameContentSize);
    const std::size_t most = fits ? ZSTD_compressBound(content) + ZSTD_FRAMEHEADERSIZE_MAX + 4 : 0;
    // Finding a frame's end walks all its blocks: a frame still arriving is walked again only once it has
    // grown by a quarter (and at the end of the input), so that small pieces do not walk it for each.
    if (fits && !atEnd && walked > 0 && left < walked + walked / 4 && left <= most)
      return compress::kResultSuccess;
    walked = 0;
    if (fits) {
      const std::size_t size = ZSTD_findFrameCompressedSize(start, left);
      if (!ZSTD_isError(size)) {
        if (content > cap - std::min(cap, decoder.Delivered() + queuedOutput))
          return compress::kResultOutOfMemory;
        if (!jobs) {
          jobs = std::make_unique<compress::FrameJobs>(
              static_cast<unsigned>(std::min(compress::CoresOfThisProcess(), kMostDecodeThreads)),
              kParallelBudget);
        }
        ByteArray frame = jobs->SpareFrame();
        frame.assign(start, start + size);
        taken += size;
        queuedOutput += content;
        jobs->Submit(std::move(frame), size, content,
                     [this](const compress::FrameJobs::Output& o) { TakeJob(o); });
        if (jobResult != compress::kResultSuccess)
          return jobResult;
        continue;
      }
      // A frame still arriving waits, unless it has grown past what zstd ever makes of its content.
      if (ZSTD_getErrorCode(size) == ZSTD_error_srcSize_wrong && left <= most) {
        walked = left;
        return compress::kResultSuccess;
      }
    }
    // Streamed: the frames before it are written first.
    if (const std::int32_t result = Collect(true))
      return result;
    ZSTD_inBuffer in{start, left, 0};
    if (const std::int32_t result = decoder.Decode(in, deliver, true))
      return result;
    if (!decoder.FrameComplete()) {
      streaming = true;  // everything gathered was taken; the rest of the frame streams as it comes
      taken = gathered.size();
      return compress::kResultSuccess;
    }
    taken += in.pos;
  }
  return compress::kResultSuccess;
}

// A decoded frame, in its turn: written unless a frame before it failed.
void StreamDecompressor::Context::TakeJob(const compress::FrameJobs::Output& output) {
  queuedOutput -= output.declared;
  if (jobResult != compress::kResultSuccess)
    return;
  jobResult = output.result;
  if (jobResult == compress::kResultSuccess) {
    Write(output.bytes);
    decoder.Account(output.bytes.size());
  }
}

std::int32_t StreamDecompressor::Context::Collect(bool all) {
  if (jobs && jobResult == compress::kResultSuccess) {
    jobs->Collect(all, [this](const compress::FrameJobs::Output& o) { TakeJob(o); });
  }
  return jobResult;
}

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
  context_->sink = &sink;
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
  // A sink that fails leaves the output short: nothing more may follow it.
  result_ = compress::kResultInternal;
  result_ = context_->Decode(input);
  return result_ == compress::kResultSuccess;
}

bool StreamDecompressor::Finish() {
  if (result_ != compress::kResultSuccess)
    return false;
  result_ = compress::kResultInternal;
  // A frame gathered whole since it was last looked at is taken now.
  std::int32_t result = context_->streaming ? compress::kResultSuccess : context_->TakeGathered(true);
  if (result == compress::kResultSuccess)
    result = context_->Collect(true);
  result_ = result;
  if (result_ != compress::kResultSuccess)
    return false;
  const bool ended = context_->sawInput &&
                     (context_->streaming ? context_->decoder.FrameComplete() : context_->gathered.empty());
  if (!ended)
    result_ = compress::kResultUnexpectedEnd;
  return result_ == compress::kResultSuccess;
}

}  // namespace swmail
