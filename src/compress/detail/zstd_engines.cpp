// The zstd engines behind the in-memory compressor.
//
// Zip: the whole input is taken first (zstd compresses one large block much faster than a stream of small
// ones): read in place when the owner lends it whole, else gathered through input requests. It is then
// compressed in one call that reads those bytes in place, with the output delivered in
// blocks of one transfer buffer. A large input is shared among zstd workers, one per core by default. The
// frame carries the content size and a content checksum.
//
// Unzip: the first frame's declared content size is judged against the cap before anything is decompressed
// and then passed to the owner as a size hint. A first frame of known, moderate size is decoded straight into
// a transfer buffer that holds all of it (no copy through zstd's own window), delivered piece by piece as it
// grows; everything else streams through transfer buffers that stay in the cache.
//
// Contexts and transfer buffers come from the thread's engine cache, so a run does not pay for making them.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer, ZSTD_d_stableOutBuffer, ZSTD_d_forceIgnoreChecksum
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "compress/detail/engine_cache.hpp"
#include "compress/detail/mem_engine.hpp"
#include "compress/detail/page_memory.hpp"
#include "compress/detail/zstd_frames.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::compress {
namespace {

/// Address space the zip engine reserves for a gathered input that outgrows a pooled block; it doubles as the
/// input grows. A little over a power of two, so that an input of exactly 2^k bytes does not fill it and
/// force a growth just to learn that the input has ended.
constexpr std::size_t kGatherReserve = (std::size_t{64} << 20) + (std::size_t{64} << 10);
/// Transfer buffer of the zip engine's output for large inputs: several zstd blocks, so zstd compresses
/// straight into it. Smaller inputs get one that holds their whole worst-case output.
constexpr std::size_t kZipOutTransfer = std::size_t{1} << 20;

constexpr std::int32_t kMaxRequest = std::numeric_limits<std::int32_t>::max();

/// Anonymous memory for a large gathered input: reserved generously (pages cost nothing until written),
/// backed by huge pages where the system allows (far fewer faults), never zero-filled by us.
class MappedBlock {
 public:
  MappedBlock() = default;
  explicit MappedBlock(std::size_t bytes) {
    void* data =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED)
      throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(data);
    size_ = bytes;
    AdviseHugePagesForMapping(data_, size_);
  }
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;
  ~MappedBlock() {
    if (data_ != nullptr)
      ::munmap(data_, size_);
  }
  std::uint8_t* Data() const noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }

  /// Grows the mapping to `bytes`, keeping its contents: the system moves the written pages over instead of
  /// copying them, and the new part costs nothing until written.
  void Grow(std::size_t bytes) {
    void* grown = ::mremap(data_, size_, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
      throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    size_ = bytes;
    AdviseHugePagesForMapping(data_, size_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

/// The zip engine's store of the gathered input: the thread's pooled block first (already faulted in by
/// earlier runs), then a mapping that doubles whenever it fills.
class GatherBuffer {
 public:
  std::uint8_t* Data() const noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }
  std::size_t Free() const noexcept { return capacity_ - size_; }
  void Commit(std::size_t bytes) noexcept { size_ += bytes; }

  void Grow() {
    if (data_ == nullptr) {
      pooled_ = ScratchBlock(kPooledBlockSize);
      Use(pooled_.Data(), pooled_.Size());
    } else if (mapped_) {
      if (capacity_ > std::numeric_limits<std::size_t>::max() / 2)
        throw std::bad_alloc();
      mapped_->Grow(2 * capacity_);
      Use(mapped_->Data(), mapped_->Size());
    } else {
      mapped_ = std::make_unique<MappedBlock>(kGatherReserve);
      std::memcpy(mapped_->Data(), data_, size_);
      pooled_ = ScratchBlock();
      Use(mapped_->Data(), mapped_->Size());
    }
  }

 private:
  void Use(std::uint8_t* data, std::size_t capacity) noexcept {
    data_ = data;
    capacity_ = capacity;
  }

  ScratchBlock pooled_;
  std::unique_ptr<MappedBlock> mapped_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Size of the zip engine's output transfer buffer for an input of `inputSize` bytes.
std::size_t ZipTransferSize(std::size_t inputSize) {
  const std::size_t bound = ZSTD_compressBound(inputSize);
  return bound <= kPooledBlockSize ? bound : kZipOutTransfer;
}

/// Options and result code shared by both engines.
class ZstdEngineBase : public MemEngine {
 public:
  ZstdEngineBase(MemCallbackSink& events, const EngineSettings& settings)
      : events_(events), settings_(settings) {}
  void SetIntegrityCheck(bool on) override { integrityCheck_ = on; }
  void SetSizeInfo(bool on) override { sizeInfo_ = on; }
  std::int32_t ResultCode() const override { return result_; }

 protected:
  /// Runs the engine's one action: `run` when `known` (the engine running out of memory is code 4), else
  /// answers `unknownCode` without running. A failure of the owner's callback is the owner's: it passes
  /// through as it came, out of memory included.
  template <class Run>
  void RunAction(bool known, std::int32_t unknownCode, Run&& run) {
    if (!known) {
      result_ = unknownCode;
      return;
    }
    try {
      result_ = run();
    } catch (const std::bad_alloc&) {
      if (ownerFailed_)
        throw;
      result_ = kResultOutOfMemory;
    }
  }

  /// One request to the owner; every callback of the engines goes through here.
  void CallOwner(std::int32_t requestKind, std::span<std::uint8_t> buffer, std::int32_t& byteCount,
                 std::int64_t inputPosition, std::int64_t outputPosition, std::int32_t& replyStatus) {
    try {
      events_.MemToMemCallback(requestKind, buffer, byteCount, inputPosition, outputPosition, replyStatus);
    } catch (...) {
      ownerFailed_ = true;
      throw;
    }
  }

  /// The owner's whole input when it lends it (see `MemCallbackSink::WholeInput`).
  std::span<const std::uint8_t> LentInput() {
    try {
      return events_.WholeInput();
    } catch (...) {
      ownerFailed_ = true;
      throw;
    }
  }

  /// Tells the owner the output size to expect.
  void ExpectOutput(std::int64_t bytes) {
    try {
      events_.ExpectOutputSize(bytes);
    } catch (...) {
      ownerFailed_ = true;
      throw;
    }
  }

  /// Delivers `count` bytes at the start of `buffer` as output at `outputPosition`.
  void Deliver(std::span<std::uint8_t> buffer, std::size_t count, std::int64_t inputPosition,
               std::int64_t outputPosition) {
    std::int32_t byteCount = static_cast<std::int32_t>(count);
    std::int32_t status = kReplyGoOn;
    CallOwner(kRequestOutput, buffer, byteCount, inputPosition, outputPosition, status);
  }

 private:
  MemCallbackSink& events_;
  bool ownerFailed_ = false;  // the exception under way came from the owner's callback

 protected:
  EngineSettings settings_;
  bool integrityCheck_ = false;
  bool sizeInfo_ = false;
  std::int32_t result_ = kResultSuccess;
};

class ZstdZipEngine final : public ZstdEngineBase {
 public:
  using ZstdEngineBase::ZstdEngineBase;

  void SetAction(std::int32_t action) override {
    RunAction(action == kActionZipMemToMem, kResultBadParameters, [this] { return Run(); });
  }

 private:
  GatherBuffer GatherInput() {
    GatherBuffer input;
    for (;;) {
      if (input.Free() == 0)
        input.Grow();
      std::int32_t byteCount = static_cast<std::int32_t>(std::min<std::size_t>(input.Free(), kMaxRequest));
      std::int32_t status = kReplyGoOn;
      CallOwner(kRequestInput, {input.Data() + input.Size(), input.Free()}, byteCount,
                static_cast<std::int64_t>(input.Size()), 0, status);
      if (status == kReplyInputExhausted || byteCount <= 0)
        break;
      input.Commit(std::min<std::size_t>(static_cast<std::size_t>(byteCount), input.Free()));
    }
    return input;
  }

  std::int32_t Run() {
    // An owner that holds its input in one piece lends it to be read in place; otherwise it is gathered.
    GatherBuffer gathered;
    std::span<const std::uint8_t> input = LentInput();
    if (input.empty()) {
      gathered = GatherInput();
      input = {gathered.Data(), gathered.Size()};
    }
    const CompressionContextLease context;
    ZSTD_CCtx* cctx = context.Get();
    if (cctx == nullptr)
      return kResultOutOfMemory;
    // Workers pay only for input that compresses.
    std::int32_t workers = settings_.workers;
    if (workers != 0 && input.size() >= kWorkersThreshold && !LooksCompressible(cctx, input))
      workers = 0;
    const FrameSetup setup{settings_.compressionLevel, integrityCheck_, sizeInfo_, input.size(), workers};
    if (!SetUpFrame(cctx, setup) || ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1)))
      return kResultInternal;

    // The result cannot be larger than zstd's bound; pages of the reservation that the output never reaches
    // are never touched.
    if (sizeInfo_)
      ExpectOutput(static_cast<std::int64_t>(ZSTD_compressBound(input.size())));
    const ScratchBlock transfer(ZipTransferSize(input.size()));
    const std::span<std::uint8_t> buffer = transfer.Span();
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::int64_t outputPosition = 0;
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(left))
        return ZipResultOf(left);
      if (out.pos > 0) {
        Deliver(buffer, out.pos, static_cast<std::int64_t>(in.pos), outputPosition);
        outputPosition += static_cast<std::int64_t>(out.pos);
      }
      if (left == 0)
        return kResultSuccess;
    }
  }
};

class ZstdUnZipEngine final : public ZstdEngineBase {
 public:
  using ZstdEngineBase::ZstdEngineBase;

  void SetAction(std::int32_t action) override {
    RunAction(action == kActionUnZipMemToMem, kResultBadCommand, [this] { return Run(); });
  }

 private:
  std::int32_t Run() {
    const DecompressionContextLease context;
    ZSTD_DCtx* dctx = context.Get();
    if (dctx == nullptr)
      return kResultOutOfMemory;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_forceIgnoreChecksum, integrityCheck_ ? 0 : 1)))
      return kResultInternal;
    cap_ = static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.maxOutputSize, 0));
    inTransfer_ = ScratchBlock(ZSTD_DStreamInSize());
    if (!Refill())
      return kResultUnexpectedEnd;

    const std::uint64_t declared = DeclaredContentSize();
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
      if (declared > cap_)
        return kResultOutOfMemory;
      if (sizeInfo_)
        ExpectOutput(static_cast<std::int64_t>(declared));
      if (declared > 0 && declared <= kPooledBlockSize) {
        const std::int32_t result = DecodeFirstFrameWhole(dctx, static_cast<std::size_t>(declared));
        if (result != kResultSuccess)
          return result;
      }
    }
    return DecodeStreamed(dctx);
  }

  /// Content size that the first frame declares, as far as the first input block shows it;
  /// ZSTD_CONTENTSIZE_UNKNOWN when it declares none or the block does not show a zstd frame header.
  std::uint64_t DeclaredContentSize() const {
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, in_.src, in_.size) != 0 || frame.frameType != ZSTD_frame)
      return ZSTD_CONTENTSIZE_UNKNOWN;
    return frame.frameContentSize;
  }

  /// Asks the owner for the next input block once zstd has taken the current one; false when the input has
  /// ended.
  bool Refill() {
    if (inputEnded_)
      return false;
    const std::span<std::uint8_t> buffer = inTransfer_.Span();
    std::int32_t byteCount = static_cast<std::int32_t>(buffer.size());
    std::int32_t status = kReplyGoOn;
    CallOwner(kRequestInput, buffer, byteCount, inputPosition_, static_cast<std::int64_t>(outputPosition_),
              status);
    if (status == kReplyInputExhausted || byteCount <= 0) {
      inputEnded_ = true;
      byteCount = 0;
    }
    const auto got = std::min<std::size_t>(static_cast<std::size_t>(byteCount), buffer.size());
    in_ = ZSTD_inBuffer{buffer.data(), got, 0};
    inputPosition_ += static_cast<std::int64_t>(got);
    return !inputEnded_;
  }

  /// Delivers the output in `buffer[from, to)`, checking it against the cap.
  bool DeliverChecked(std::span<std::uint8_t> buffer, std::size_t from, std::size_t to) {
    const std::size_t count = to - from;
    if (count > cap_ - std::min(cap_, outputPosition_))
      return false;
    Deliver(buffer.subspan(from), count, inputPosition_, static_cast<std::int64_t>(outputPosition_));
    outputPosition_ += count;
    return true;
  }

  /// Decodes the first frame, of `contentSize` declared bytes, into one transfer buffer that holds all of it,
  /// delivering each piece as soon as zstd has written it (while it is still in the cache). A frame that
  /// holds more than it declares is a structure error. Afterwards the context streams again.
  std::int32_t DecodeFirstFrameWhole(ZSTD_DCtx* dctx, std::size_t contentSize) {
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)))
      return kResultInternal;
    const ScratchBlock whole(contentSize);
    const std::span<std::uint8_t> buffer = whole.Span();
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    for (;;) {
      const std::size_t before = out.pos;
      const std::size_t hint = ZSTD_decompressStream(dctx, &out, &in_);
      if (ZSTD_isError(hint))
        return UnZipResultOf(hint);
      if (out.pos > before && !DeliverChecked(buffer, before, out.pos))
        return kResultOutOfMemory;
      if (hint == 0)
        break;
      if (in_.pos == in_.size && !Refill())
        return kResultUnexpectedEnd;
    }
    frameComplete_ = true;
    // The frame is done, so dropping the session loses nothing; what follows is read from the input left.
    const bool streaming = !ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only)) &&
                           !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 0));
    return streaming ? kResultSuccess : kResultInternal;
  }

  /// Decodes the rest of the input through zstd's own window and a small transfer buffer.
  std::int32_t DecodeStreamed(ZSTD_DCtx* dctx) {
    FrameDecoder decoder(dctx, cap_, outputPosition_, frameComplete_);
    const FrameDecoder::Deliver deliver = [this](std::span<std::uint8_t> buffer, std::size_t count,
                                                 std::uint64_t outputPosition) {
      Deliver(buffer, count, inputPosition_, static_cast<std::int64_t>(outputPosition));
    };
    for (;;) {
      if (in_.pos == in_.size && !Refill())
        break;
      const std::int32_t result = decoder.Decode(in_, deliver);
      if (result != kResultSuccess)
        return result;
    }
    return decoder.FrameComplete() ? kResultSuccess : kResultUnexpectedEnd;
  }

  std::uint64_t cap_ = 0;
  ScratchBlock inTransfer_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  std::int64_t inputPosition_ = 0;
  std::uint64_t outputPosition_ = 0;
  bool inputEnded_ = false;
  bool frameComplete_ = false;  // the last frame begun was decoded to its end
};

}  // namespace

std::unique_ptr<MemEngine> CreateZstdZipEngine(MemCallbackSink& events, const EngineSettings& settings) {
  return std::make_unique<ZstdZipEngine>(events, settings);
}

std::unique_ptr<MemEngine> CreateZstdUnZipEngine(MemCallbackSink& events, const EngineSettings& settings) {
  return std::make_unique<ZstdUnZipEngine>(events, settings);
}

}  // namespace swmail::compress
