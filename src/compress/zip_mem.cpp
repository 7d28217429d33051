/*
 * Compresses or decompresses a byte array in memory by answering the callbacks of an engine.
 * Process gets an engine from the factory, and the engine's SetAction then drives the run:
 * requests for input and deliveries of output go through Events to the handler of the direction
 * and end in ServeMemCallback, which reads input_ and fills compressed_ or decompressed_. The
 * result moves to the caller after the engine has reported success, and RunScope drops the run's
 * state on every way out. That state lives in the object, so one object cannot serve two runs at
 * the same time.
 */
#include "swmail/zip_mem.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "compress/detail/mem_engine.hpp"
#include "compress/detail/page_memory.hpp"
#include "swmail/error.hpp"

namespace swmail {

// Zip and unzip codes are separate sets, so a code must be looked up by the direction that
// produced it: 11 is a read or seek error here but "Nothing to do" in UnZipErrorText. A code
// without an entry, such as 1, gives an empty string.
std::string ZipErrorText(std::int32_t lngCode) {
  switch (lngCode) {
    case -1:
      return "Used by procname(), zipbare()";
    case 0:
      return "Success";
    case 2:
      return "Unexpected end of zip file";
    case 3:
      return "Zip file structure error";
    case 4:
      return "Out of memory";
    case 5:
      return "Internal logic error";
    case 6:
      return "Entry too large to split";
    case 7:
      return "Invalid comment format";
    case 8:
      return "Zip test (-T) failed or out of memory";
    case 9:
      return "User interrupt or termination";
    case 10:
      return "Error using a temp file";
    case 11:
      return "Read or seek error";
    case 12:
      return "Nothing to do";
    case 13:
      return "Missing or empty zip file";
    case 14:
      return "Error writing to a file";
    case 15:
      return "Couldn't open to write";
    case 16:
      return "Bad command line";
    case 17:
      return "Could Not Complete Operation";
    case 18:
      return "Could not open a specified file to read";
    case 19:
      return "Media error or HW failure";
    case 20:
      return "Invalid combination of control parameters";
    case 21:
      return "Improper use of a Multi-Volume Zip file";
    default:
      return "";
  }
}

std::string UnZipErrorText(std::int32_t lngCode) {
  switch (lngCode) {
    case 0:
      return "Success";
    case 2:
      return "Unexpected end of zip file";
    case 3:
      return "Structure error in zip file";
    case 4:
    case 5:
      return "Out of memory";
    case 9:
      return "File not found error";
    case 11:
    case 12:
      return "Nothing to do";
    case 25:
      return "Index out of bounds";
    case 28:
      return "Error creating output file";
    case 29:
      return "Error opening output file";
    case 39:
      return "Crc error";
    case 41:
      return "File skipped, encrypted";
    case 42:
      return "Unknown compression method";
    case 46:
      return "Can't unzip a volume item";
    case 47:
      return "Bad command structure";
    case 48:
      return "User cancelled this operation";
    case 49:
      return "User skipped this operation";
    case 50:
      return "Disk full";
    default:
      return "";
  }
}

namespace compress {

// Positions are absolute offsets kept by the engine, so no cursor is stored between calls. With 10
// bytes of input, a request for 4 at position 8 copies 2 and sets byteCount to 2; the next one, at
// position 10, is answered as exhausted. A request kind that is neither input nor output just gets
// the go-on reply.
void ServeMemCallback(std::span<const std::uint8_t> input, ByteArray& result, std::int32_t requestKind,
                      std::span<std::uint8_t> buffer, std::int32_t& byteCount, std::int64_t inputPosition,
                      std::int64_t outputPosition, std::int32_t& replyStatus) {
  replyStatus = kReplyGoOn;
  if (requestKind == kRequestInput) {
    const std::int64_t remaining = static_cast<std::int64_t>(input.size()) - inputPosition;
    const std::int64_t n = std::min<std::int64_t>(remaining, byteCount);
    if (n == 0) {
      replyStatus = kReplyInputExhausted;
      byteCount = 0;
      return;
    }
    // n is negative when the position lies past the end of the input or the engine asked for a
    // negative count. A negative position would make remaining too large, so it is tested
    // separately before the copy.
    if (n < 0 || inputPosition < 0 || static_cast<std::uint64_t>(n) > buffer.size())
      ThrowSubscriptOutOfRange();
    std::memcpy(buffer.data(), input.data() + inputPosition, static_cast<std::size_t>(n));
    byteCount = static_cast<std::int32_t>(n);
  } else if (requestKind == kRequestOutput) {
    if (byteCount < 0 || outputPosition < 0 || static_cast<std::uint64_t>(byteCount) > buffer.size()) {
      ThrowSubscriptOutOfRange();
    }
    const auto position = static_cast<std::uint64_t>(outputPosition);
    const auto count = static_cast<std::size_t>(byteCount);
    // Written as a subtraction because position + count could wrap around; count already fits the
    // buffer here.
    if (position > result.max_size() - count)
      throw std::bad_alloc();
    const std::size_t newSize = static_cast<std::size_t>(position) + count;
    // The result holds exactly position + count bytes afterwards; its capacity grows geometrically so that
    // a long run of deliveries costs amortised linear time.
    if (newSize > result.capacity()) {
      result.reserve(std::max(newSize, std::min(result.max_size(), 2 * result.capacity())));
    }
    // Output may be delivered again from an earlier position: with 100 bytes held, 30 bytes at
    // position 60 cut the result to 60 and leave it 90 long. A position past the end first extends
    // the result up to it.
    result.resize(static_cast<std::size_t>(position));
    result.insert(result.end(), buffer.data(), buffer.data() + count);
  }
}

// Changes the capacity and not the size, so the positions of later deliveries still hold. Sizes
// that are zero, negative or beyond max_size are ignored, as the figure may come from a frame
// header in the input.
void ReserveResult(ByteArray& result, std::int64_t bytes) noexcept {
  if (bytes <= 0 || static_cast<std::uint64_t>(bytes) > result.max_size())
    return;
  if (static_cast<std::uint64_t>(bytes) <= result.capacity())
    return;
  try {
    result.reserve(static_cast<std::size_t>(bytes));
    // The advice has to follow the reserve, which may move the storage, and comes before the
    // deliveries touch the new pages.
    AdviseHugePages(result.data(), result.capacity());
  } catch (const std::exception&) {
    // Only a hint: the deliveries will grow the result as they come.
  }
}

namespace {

std::unique_ptr<MemEngine> CreateZstdEngine(std::int32_t zipMethod, MemCallbackSink& events,
                                            const EngineSettings& settings) {
  return zipMethod == enZipMemType_Zip ? CreateZstdZipEngine(events, settings)
                                       : CreateZstdUnZipEngine(events, settings);
}

}  // namespace
}  // namespace compress

// Connects one engine's callbacks to the handler of its direction.
class CZipLibMemToMem::Events final : public compress::MemCallbackSink {
 public:
  // The direction is fixed for the run, so the handler and the array that ExpectOutputSize
  // reserves cannot disagree.
  Events(CZipLibMemToMem& owner, std::int32_t zipMethod) : owner_(owner), zipMethod_(zipMethod) {}

  void MemToMemCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer, std::int32_t& byteCount,
                        std::int64_t inputPosition, std::int64_t outputPosition,
                        std::int32_t& replyStatus) override {
    if (zipMethod_ == enZipMemType_Zip) {
      owner_.ZipCallback(requestKind, buffer, byteCount, inputPosition, outputPosition, replyStatus);
    } else {
      owner_.UnZipCallback(requestKind, buffer, byteCount, inputPosition, outputPosition, replyStatus);
    }
  }

  // The input of a run is the caller's array, which nothing changes before the run ends.
  std::span<const std::uint8_t> WholeInput() const override { return owner_.input_; }

  void ExpectOutputSize(std::int64_t bytes) override {
    compress::ReserveResult(zipMethod_ == enZipMemType_Zip ? owner_.compressed_ : owner_.decompressed_,
                            bytes);
  }

 private:
  CZipLibMemToMem& owner_;
  std::int32_t zipMethod_;
};

// Ends a run however it ends: both engine references are released and the run's state is dropped.
class CZipLibMemToMem::RunScope {
 public:
  explicit RunScope(CZipLibMemToMem& owner) : owner_(owner) {}
  ~RunScope() {
    // Engines go first, since they may still refer to the input and to the Events object.
    owner_.objZip_.reset();
    owner_.objUnZip_.reset();
    owner_.input_ = {};
    // Swapping with an empty array gives the memory back, where clear() would keep the capacity.
    // After a successful run the array has already been moved out.
    ByteArray().swap(owner_.compressed_);
    ByteArray().swap(owner_.decompressed_);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  CZipLibMemToMem& owner_;
};

CZipLibMemToMem::CZipLibMemToMem()
    : factory_(std::make_unique<compress::EngineFactory>(compress::CreateZstdEngine)) {}

CZipLibMemToMem::CZipLibMemToMem(compress::EngineFactory factory)
    : factory_(std::make_unique<compress::EngineFactory>(std::move(factory))) {}

// Defined where EngineFactory is a complete type, which unique_ptr needs to delete it.
CZipLibMemToMem::~CZipLibMemToMem() = default;

// Input and output may be the same array because the result is built in a separate member and
// replaces byteData at the very end. A failed run leaves byteData as it was.
bool CZipLibMemToMem::Process(ByteArray& byteData) {
  return Process(std::span<const std::uint8_t>(byteData), byteData);
}

// Returns false with code 0 and no text for an unknown method, and with the engine's code and its
// text when the run fails. Exceptions that the engine does not turn into a code, such as a
// subscript error from a callback, pass through to the caller. In all these cases output is
// untouched.
bool CZipLibMemToMem::Process(std::span<const std::uint8_t> input, ByteArray& output) {
  errorText_.clear();
  resultCode_ = 0;
  const std::int32_t zipMethod = zipMethod_;
  if (zipMethod != enZipMemType_Zip && zipMethod != enZipMemType_UnZip)
    return false;

  Events events(*this, zipMethod);
  // Must be declared after events: locals are destroyed in reverse order, so the engine, which
  // keeps a reference to events, is gone before events is.
  RunScope scope(*this);
  objZip_.reset();
  objUnZip_.reset();
  compressed_.clear();
  decompressed_.clear();
  input_ = input;

  const compress::EngineSettings settings{maxOutputSize_, compressionLevel_, workers_};
  const bool zip = zipMethod == enZipMemType_Zip;
  std::unique_ptr<compress::MemEngine>& engine = zip ? objZip_ : objUnZip_;
  engine = (*factory_)(zipMethod, events, settings);
  if (!engine)
    throw Error(kErrCannotCreateObject, kLibrarySource, "Cannot create the compression engine");
  engine->SetIntegrityCheck(true);
  engine->SetSizeInfo(true);
  // The whole run happens inside this call, so the options must be set before it and the result
  // code is final after it.
  engine->SetAction(zip ? compress::kActionZipMemToMem : compress::kActionUnZipMemToMem);
  resultCode_ = engine->ResultCode();

  if (resultCode_ != compress::kResultSuccess) {
    errorText_ = zip ? ZipErrorText(resultCode_) : UnZipErrorText(resultCode_);
    return false;
  }
  // When output owns the input bytes, this assignment ends their life, so nothing may read input_
  // from here on.
  output = std::move(zip ? compressed_ : decompressed_);
  return true;
}

void CZipLibMemToMem::ZipCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer,
                                  std::int32_t& byteCount, std::int64_t inputPosition,
                                  std::int64_t outputPosition, std::int32_t& replyStatus) {
  compress::ServeMemCallback(input_, compressed_, requestKind, buffer, byteCount, inputPosition,
                             outputPosition, replyStatus);
}

void CZipLibMemToMem::UnZipCallback(std::int32_t requestKind, std::span<std::uint8_t> buffer,
                                    std::int32_t& byteCount, std::int64_t inputPosition,
                                    std::int64_t outputPosition, std::int32_t& replyStatus) {
  compress::ServeMemCallback(input_, decompressed_, requestKind, buffer, byteCount, inputPosition,
                             outputPosition, replyStatus);
}

}  // namespace swmail
