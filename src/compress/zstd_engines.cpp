// The zstd engines behind the in-memory compressor.
//
// Zip: the whole input is gathered first (zstd compresses one large block much faster than a stream of small
// ones), then compressed in one call that reads the gathered bytes in place, with the output delivered in
// blocks of one transfer buffer. The frame carries the content size and a content checksum.
//
// Unzip: streaming, with transfer buffers that stay in the cache. The first frame's declared content size is
// judged against the cap before anything is decompressed and then passed to the owner as a size hint.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer, ZSTD_d_forceIgnoreChecksum
#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "compress/mem_engine.hpp"
#include "compress/page_memory.hpp"

namespace swmail::compress {
namespace {

/// Address space the zip engine first reserves for the gathered input; it doubles as the input grows. A
/// little over a power of two, so that an input of exactly 2^k bytes does not fill it and force a growth
/// just to learn that the input has ended.
constexpr std::size_t kGatherReserve = (std::size_t{64} << 20) + (std::size_t{64} << 10);
/// Leading part of the gathering buffer kept on small pages.
constexpr std::size_t kSmallPagesPart = std::size_t{4} << 20;
/// Transfer buffer of the zip engine's output: several zstd blocks, so zstd compresses straight into it.
constexpr std::size_t kZipOutTransfer = std::size_t{1} << 20;
/// Transfer buffers of the unzip engine: one zstd block each way, small enough to stay in the cache.
constexpr std::size_t kUnZipOutTransfer = std::size_t{128} << 10;

constexpr std::int32_t kMaxRequest = std::numeric_limits<std::int32_t>::max();

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* p) const noexcept { ZSTD_freeCCtx(p); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* p) const noexcept { ZSTD_freeDCtx(p); }
};

/// The zip engine's store of the gathered input: anonymous memory that is never zero-filled by us, reserved
/// generously up front (pages cost nothing until written) and doubled when it has to grow.
class GatherBuffer {
 public:
  GatherBuffer() = default;
  GatherBuffer(GatherBuffer&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  GatherBuffer& operator=(GatherBuffer&&) = delete;
  ~GatherBuffer() {
    if (m_data != nullptr)
      ::munmap(m_data, m_capacity);
  }
  std::uint8_t* Data() const noexcept { return m_data; }
  std::size_t Size() const noexcept { return m_size; }
  std::size_t Free() const noexcept { return m_capacity - m_size; }
  void Grow() {
    if (m_capacity > std::numeric_limits<std::size_t>::max() / 2)
      throw std::bad_alloc();
    const std::size_t capacity = m_data == nullptr ? kGatherReserve : 2 * m_capacity;
    void* grown =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (grown == MAP_FAILED)
      throw std::bad_alloc();
    auto* data = static_cast<std::uint8_t*>(grown);
    // Small inputs stay on small pages; the bulk of a large one goes on huge pages (far fewer faults).
    AdviseHugePages(data + kSmallPagesPart, capacity - kSmallPagesPart);
    if (m_data != nullptr) {
      std::memcpy(data, m_data, m_size);
      ::munmap(m_data, m_capacity);
    }
    m_data = data;
    m_capacity = capacity;
  }
  void Commit(std::size_t bytes) noexcept { m_size += bytes; }

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

/// Options and result code shared by both engines.
class ZstdEngineBase : public MemEngine {
 public:
  ZstdEngineBase(MemCallbackSink& events, const EngineSettings& settings)
      : m_events(events), m_settings(settings) {}
  void SetIntegrityCheck(bool on) override { m_integrityCheck = on; }
  void SetSizeInfo(bool on) override { m_sizeInfo = on; }
  std::int32_t ResultCode() const override { return m_result; }

 protected:
  /// Delivers `count` bytes at the start of `buffer` as output at `outputPosition`.
  void Deliver(std::span<std::uint8_t> buffer, std::size_t count, std::int64_t inputPosition,
               std::int64_t outputPosition) {
    std::int32_t byteCount = static_cast<std::int32_t>(count);
    std::int32_t status = kReplyGoOn;
    m_events.MemToMemCallback(kRequestOutput, buffer, byteCount, inputPosition, outputPosition, status);
  }

  MemCallbackSink& m_events;
  EngineSettings m_settings;
  bool m_integrityCheck = false;
  bool m_sizeInfo = false;
  std::int32_t m_result = kResultSuccess;
};

class ZstdZipEngine final : public ZstdEngineBase {
 public:
  using ZstdEngineBase::ZstdEngineBase;

  void SetAction(std::int32_t action) override {
    if (action != kActionZipMemToMem) {
      m_result = kResultBadParameters;
      return;
    }
    try {
      m_result = Run();
    } catch (const std::bad_alloc&) {
      m_result = kResultOutOfMemory;
    }
  }

 private:
  GatherBuffer GatherInput() {
    GatherBuffer input;
    for (;;) {
      if (input.Free() == 0)
        input.Grow();
      std::int32_t byteCount = static_cast<std::int32_t>(std::min<std::size_t>(input.Free(), kMaxRequest));
      std::int32_t status = kReplyGoOn;
      m_events.MemToMemCallback(kRequestInput, {input.Data() + input.Size(), input.Free()}, byteCount,
                                static_cast<std::int64_t>(input.Size()), 0, status);
      if (status == kReplyInputExhausted || byteCount <= 0)
        break;
      input.Commit(std::min<std::size_t>(static_cast<std::size_t>(byteCount), input.Free()));
    }
    return input;
  }

  std::int32_t Run() {
    const GatherBuffer input = GatherInput();
    const std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
    if (!cctx)
      return kResultOutOfMemory;
    const bool set =
        !ZSTD_isError(
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, m_settings.compressionLevel)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, m_integrityCheck)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, m_sizeInfo)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1)) &&
        !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.Size()));
    if (!set)
      return kResultInternal;

    // The result cannot be larger than zstd's bound; pages of the reservation that the output never reaches
    // are never touched.
    if (m_sizeInfo)
      m_events.ExpectOutputSize(static_cast<std::int64_t>(ZSTD_compressBound(input.Size())));
    const std::unique_ptr<std::uint8_t[]> transfer(new std::uint8_t[kZipOutTransfer]);
    const std::span<std::uint8_t> buffer(transfer.get(), kZipOutTransfer);
    ZSTD_inBuffer in{input.Data(), input.Size(), 0};
    std::int64_t outputPosition = 0;
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) {
        return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? kResultOutOfMemory : kResultInternal;
      }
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
    if (action != kActionUnZipMemToMem) {
      m_result = kResultBadCommand;
      return;
    }
    try {
      m_result = Run();
    } catch (const std::bad_alloc&) {
      m_result = kResultOutOfMemory;
    }
  }

 private:
  static std::int32_t MapError(std::size_t zstdResult) {
    switch (ZSTD_getErrorCode(zstdResult)) {
      case ZSTD_error_checksum_wrong:
        return kResultCrc;
      case ZSTD_error_memory_allocation:
      case ZSTD_error_frameParameter_windowTooLarge:
        return kResultOutOfMemory;
      default:
        return kResultStructure;
    }
  }

  /// Judges the first frame's declared content size against the cap; passes it on as a hint.
  bool AcceptDeclaredSize(const std::uint8_t* header, std::size_t available, std::uint64_t cap) {
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, header, available) != 0 || frame.frameType != ZSTD_frame)
      return true;
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
      return true;
    if (frame.frameContentSize > cap)
      return false;
    if (m_sizeInfo)
      m_events.ExpectOutputSize(static_cast<std::int64_t>(frame.frameContentSize));
    return true;
  }

  std::int32_t Run() {
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx)
      return kResultOutOfMemory;
    if (ZSTD_isError(
            ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_forceIgnoreChecksum, m_integrityCheck ? 0 : 1))) {
      return kResultInternal;
    }
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max<std::int64_t>(m_settings.maxOutputSize, 0));
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::unique_ptr<std::uint8_t[]> inTransfer(new std::uint8_t[inSize]);
    const std::unique_ptr<std::uint8_t[]> outTransfer(new std::uint8_t[kUnZipOutTransfer]);
    const std::span<std::uint8_t> inBuffer(inTransfer.get(), inSize);
    const std::span<std::uint8_t> outBuffer(outTransfer.get(), kUnZipOutTransfer);

    ZSTD_inBuffer in{inBuffer.data(), 0, 0};
    std::int64_t inputPosition = 0;
    std::uint64_t outputPosition = 0;
    bool inputEnded = false;
    bool frameComplete = false;  // the last frame begun was decoded to its end
    for (;;) {
      if (in.pos == in.size) {
        if (inputEnded)
          break;
        std::int32_t byteCount = static_cast<std::int32_t>(inBuffer.size());
        std::int32_t status = kReplyGoOn;
        m_events.MemToMemCallback(kRequestInput, inBuffer, byteCount, inputPosition,
                                  static_cast<std::int64_t>(outputPosition), status);
        if (status == kReplyInputExhausted || byteCount <= 0) {
          inputEnded = true;
          byteCount = 0;
        }
        const auto got = std::min<std::size_t>(static_cast<std::size_t>(byteCount), inBuffer.size());
        if (inputPosition == 0 && got > 0 && !AcceptDeclaredSize(inBuffer.data(), got, cap)) {
          return kResultOutOfMemory;
        }
        in = ZSTD_inBuffer{inBuffer.data(), got, 0};
        inputPosition += static_cast<std::int64_t>(got);
        if (inputEnded)
          break;
      }
      ZSTD_outBuffer out{};
      do {
        out = ZSTD_outBuffer{outBuffer.data(), outBuffer.size(), 0};
        const std::size_t consumedBefore = in.pos;
        const std::size_t hint = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(hint))
          return MapError(hint);
        // A call that neither takes input nor gives output leaves the frame where it was (after a frame's
        // end zstd would already answer with the header size of a next frame).
        if (hint == 0 || in.pos != consumedBefore || out.pos > 0)
          frameComplete = hint == 0;
        if (out.pos > 0) {
          if (out.pos > cap - std::min(cap, outputPosition))
            return kResultOutOfMemory;
          Deliver(outBuffer, out.pos, inputPosition, static_cast<std::int64_t>(outputPosition));
          outputPosition += out.pos;
        }
      } while (in.pos < in.size || out.pos == out.size);
    }
    return frameComplete ? kResultSuccess : kResultUnexpectedEnd;
  }
};

}  // namespace

std::unique_ptr<MemEngine> CreateZstdZipEngine(MemCallbackSink& events, const EngineSettings& settings) {
  return std::make_unique<ZstdZipEngine>(events, settings);
}

std::unique_ptr<MemEngine> CreateZstdUnZipEngine(MemCallbackSink& events, const EngineSettings& settings) {
  return std::make_unique<ZstdUnZipEngine>(events, settings);
}

}  // namespace swmail::compress
