// The engine seam of the in-memory compressor.
//
// An engine compresses or decompresses one byte array through a callback exchange with its owner: it asks for
// input in blocks (request kind 0) and delivers output in blocks (request kind 1), each through a transfer
// buffer of its own. The owner sets two Boolean options, then the action; setting the action runs the engine
// to its end, with every callback nested inside that call on the same thread; then the owner reads the result
// code (0 success, other codes as in the zip and unzip text tables; the zstd engines' codes are named in
// swmail/zip_mem.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>

#include "swmail/byte_array.hpp"
#include "swmail/zip_mem.hpp"

namespace swmail::compress {

/// Request kinds of the callback.
inline constexpr std::int32_t kRequestInput = 0;   ///< the engine asks for input
inline constexpr std::int32_t kRequestOutput = 1;  ///< the engine delivers output
/// Reply statuses of the callback.
inline constexpr std::int32_t kReplyInputExhausted = 0;
inline constexpr std::int32_t kReplyGoOn = 3;
/// Actions: memory-to-memory compression and decompression.
inline constexpr std::int32_t kActionZipMemToMem = 6;
inline constexpr std::int32_t kActionUnZipMemToMem = 10;

/// The owner's side of the exchange.
class MemCallbackSink {
 public:
  /// One request of the engine. `buffer` is the engine's transfer buffer. Input request: `byteCount` is the
  /// most bytes wanted; the owner fills the start of `buffer` from `inputPosition` (input bytes taken so far)
  /// and sets `byteCount` to the number supplied, or `replyStatus` to 0 when no input is left. Delivery:
  /// `byteCount` bytes at the start of `buffer` belong at `outputPosition` of the result. `replyStatus` is
  /// always set. Errors thrown here (running out of memory included) travel back through the engine to the
  /// caller of the action unchanged.
  virtual void MemToMemCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer,
                                std::int32_t& byteCount, std::int64_t inputPosition,
                                std::int64_t outputPosition, std::int32_t& replyStatus) = 0;
  /// The engine expects about `bytes` of output in all (for example the content size a frame declares,
  /// within the cap), so the owner can size its result once. Only a hint: deliveries decide the result.
  virtual void ExpectOutputSize(std::int64_t bytes) = 0;
  /// The whole input, when the owner holds it in one piece that stays unchanged for the run: the engine may
  /// read it in place instead of asking for it in blocks. Empty when the owner does not lend it.
  virtual std::span<const std::uint8_t> WholeInput() const { return {}; }

 protected:
  ~MemCallbackSink() = default;
};

/// Settings an engine takes at creation.
struct EngineSettings {
  std::int64_t maxOutputSize;     ///< unzip: the most output bytes accepted
  std::int32_t compressionLevel;  ///< zip: the zstd level
  std::int32_t workers;           ///< zip: zstd workers for a large input (see CZipLibMemToMem::Workers)
};

/// One run's engine.
class MemEngine {
 public:
  virtual ~MemEngine() = default;
  /// First option: write (zip) or verify (unzip) the content checksum of the frame.
  virtual void SetIntegrityCheck(bool on) = 0;
  /// Second option: record the content size in the frame (zip), or pass it to the owner as a hint (unzip).
  virtual void SetSizeInfo(bool on) = 0;
  /// Runs the action to its end, raising the callbacks.
  virtual void SetAction(std::int32_t action) = 0;
  virtual std::int32_t ResultCode() const = 0;
};

/// Makes the engine of one run: the library's own makes zstd engines; tests pass scripted ones.
/// `zipMethod` is 0 or 1; the engine reports its callbacks to `events` for as long as it lives.
class EngineFactory {
 public:
  using Make = std::function<std::unique_ptr<MemEngine>(std::int32_t zipMethod, MemCallbackSink& events,
                                                        const EngineSettings& settings)>;
  /// From any callable of the `Make` form (lambdas convert directly).
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, EngineFactory> && std::is_constructible_v<Make, F>)
      EngineFactory(F make)
      : make_(std::move(make)) {}  // NOLINT(google-explicit-constructor)
  /// The engine, or null when the factory makes none.
  std::unique_ptr<MemEngine> operator()(std::int32_t zipMethod, MemCallbackSink& events,
                                        const EngineSettings& settings) const {
    return make_ ? make_(zipMethod, events, settings) : nullptr;
  }

 private:
  Make make_;
};

/// The zstd engines.
std::unique_ptr<MemEngine> CreateZstdZipEngine(MemCallbackSink& events, const EngineSettings& settings);
std::unique_ptr<MemEngine> CreateZstdUnZipEngine(MemCallbackSink& events, const EngineSettings& settings);

/// The owner's handling of one callback, shared by both directions: input requests are answered from `input`
/// at the position the engine passes; deliveries are written into `result` at the position the engine passes,
/// `result` then holding exactly position + count bytes. A copy outside the input, the transfer buffer or a
/// negative position is an error (number 9).
void ServeMemCallback(std::span<const std::uint8_t> input, ByteArray& result, std::int32_t requestKind,
                      std::span<std::uint8_t> buffer, std::int32_t& byteCount, std::int64_t inputPosition,
                      std::int64_t outputPosition, std::int32_t& replyStatus);

/// Sizes `result` for `bytes` in all when it can, keeping its contents; a failed reservation is ignored.
void ReserveResult(ByteArray& result, std::int64_t bytes) noexcept;

}  // namespace swmail::compress
