/*
 * Runs transfers through one libcurl easy handle and keeps what the caller needs afterwards: the
 * received body, up to a limit, and the server's last reply lines for error texts. Options are set
 * first, then Perform runs the transfer, during which libcurl calls the static hooks with the
 * object as their user pointer. The results are read after that, and Reset prepares the same
 * handle for an unrelated transfer.
 */
#include "mail/curl_easy.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

// Reply lines kept for an error text, and the longest part of one that is kept.
constexpr std::size_t kKeptReplies = 8;
constexpr std::size_t kReplyLength = 400;

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  // If the initialisation throws, call_once does not count it as done, and the next caller tries
  // again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      ThrowMailError(kErrMailFailure, "the network library could not be initialised");
    }
  });
}

CurlList::~CurlList() {
  curl_slist_free_all(list_);
}

void CurlList::Append(const std::string& text) {
  curl_slist* longer = curl_slist_append(list_, text.c_str());
  // A failed append leaves the old list intact and still owned by list_, so the destructor frees
  // it.
  if (longer == nullptr)
    throw std::bad_alloc();
  list_ = longer;
}

CurlEasy::CurlEasy() {
  EnsureCurlInitialized();
  handle_.reset(curl_easy_init());
  if (!handle_)
    ThrowMailError(kErrMailFailure, "the network library could not make a connection handle");
  ApplyCommon();
}

CurlEasy::~CurlEasy() = default;

void CurlEasy::Reset() {
  // Drops the options but keeps the handle's open connections. The hooks are gone too, so
  // ApplyCommon has to set them again.
  curl_easy_reset(handle_.get());
  received_.clear();
  overflowed_ = false;
  // With a limit of 0 any body data ends the transfer, so CollectBody must follow when a body is
  // expected.
  limit_ = 0;
  upload_ = {};
  ApplyCommon();
}

void CurlEasy::ApplyCommon() {
  error_[0] = '\0';
  partial_reply_.clear();
  replies_.clear();
  Set(CURLOPT_ERRORBUFFER, error_);
  // Keeps libcurl from using signals, which would disturb other threads of the host.
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_WRITEFUNCTION, &CurlEasy::OnWrite);
  // libcurl keeps this bare pointer, so the object must stay at its address while the handle is in
  // use.
  Set(CURLOPT_WRITEDATA, this);
  // The debug hook is the only way to see the server's reply texts; it sees only what comes in.
  Set(CURLOPT_DEBUGFUNCTION, &CurlEasy::OnDebug);
  Set(CURLOPT_DEBUGDATA, this);
  Set(CURLOPT_VERBOSE, 1L);
}

void CurlEasy::CollectBody(std::size_t limit) {
  limit_ = limit;
}

void CurlEasy::UploadFrom(std::string_view bytes) {
  // Only a view is kept: the caller's bytes must live until Perform returns. OnRead consumes the
  // view, so a further upload needs a new call.
  upload_ = bytes;
  Set(CURLOPT_UPLOAD, 1L);
  Set(CURLOPT_READFUNCTION, &CurlEasy::OnRead);
  Set(CURLOPT_READDATA, this);
  Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
}

CURLcode CurlEasy::Perform() {
  // Clears what an earlier transfer left, so its texts cannot appear in this one's errors.
  error_[0] = '\0';
  partial_reply_.clear();
  replies_.clear();
  return curl_easy_perform(handle_.get());
}

// Searches from the newest line back for a refusal: an SMTP code such as "550 ...", an IMAP line
// such as "A3 NO ..." or POP3's "-ERR". Without one it returns the last line, or an empty text
// when there is none.
std::string CurlEasy::TellingReply() const {
  for (auto line = replies_.rbegin(); line != replies_.rend(); ++line) {
    const std::string& text = *line;
    const bool smtp = text.size() >= 3 && (text[0] == '4' || text[0] == '5') &&
                      std::isdigit(static_cast<unsigned char>(text[1])) &&
                      std::isdigit(static_cast<unsigned char>(text[2]));
    const auto space = text.find(' ');
    const bool imap = space != std::string::npos &&
                      (text.compare(space + 1, 3, "NO ") == 0 || text.compare(space + 1, 4, "BAD ") == 0);
    if (smtp || imap || text.rfind("-ERR", 0) == 0)
      return text;
  }
  return replies_.empty() ? std::string() : replies_.back();
}

long CurlEasy::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

long CurlEasy::NewConnections() const {
  long count = 0;
  // Counts the connections opened for the last transfer; 0 means that an existing one was reused.
  curl_easy_getinfo(handle_.get(), CURLINFO_NUM_CONNECTS, &count);
  return count;
}

std::size_t CurlEasy::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto& easy = *static_cast<CurlEasy*>(self);
  const std::size_t bytes = size * count;
  // Reaching the limit exactly is allowed: with a limit of 10 and 8 bytes held, 2 more fit and 3
  // do not.
  if (easy.received_.size() + bytes > easy.limit_) {
    easy.overflowed_ = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    easy.received_.append(data, bytes);
  } catch (const std::bad_alloc&) {
    // Exceptions must not pass through libcurl's C code, so lack of memory is reported as an
    // overflow.
    easy.overflowed_ = true;
    return 0;
  }
  return bytes;
}

std::size_t CurlEasy::OnRead(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto& easy = *static_cast<CurlEasy*>(self);
  const std::size_t bytes = std::min(size * count, easy.upload_.size());
  std::memcpy(buffer, easy.upload_.data(), bytes);
  easy.upload_.remove_prefix(bytes);
  // Once the view is empty this returns 0, which tells libcurl that the upload has ended.
  return bytes;
}

int CurlEasy::OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  if (type != CURLINFO_HEADER_IN)
    return 0;
  auto& easy = *static_cast<CurlEasy*>(self);
  try {
    // A reply line may arrive split over several calls; partial_reply_ carries its beginning until
    // the line feed comes.
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (!easy.partial_reply_.empty()) {
          if (easy.replies_.size() == kKeptReplies)
            easy.replies_.erase(easy.replies_.begin());
          easy.replies_.push_back(std::move(easy.partial_reply_));
        }
        // Also puts the string back into a known state after the move.
        easy.partial_reply_.clear();
      } else if (easy.partial_reply_.size() < kReplyLength) {
        const auto u = static_cast<unsigned char>(c);
        // Drops control characters, including the carriage return before the line feed.
        if (u >= 0x20 && u != 0x7f)
          easy.partial_reply_ += c;
      }
    }
  } catch (const std::bad_alloc&) {
    // The reply texts only decorate error texts.
  }
  return 0;
}

void CurlEasy::Check(CURLcode code, CURLoption option) {
  if (code != CURLE_OK) {
    ThrowMailError(kErrMailFailure, "the network library refused option " + std::to_string(option) + " (" +
                                        curl_easy_strerror(code) + ")");
  }
}

}  // namespace swmail::mail
