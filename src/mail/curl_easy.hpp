// A small owner of one libcurl easy handle, as the network mail backend uses it.
//
// One `CurlEasy` is one connection cache: transfers made one after another on it reuse the connection (and an
// IMAP mailbox selected on it) where curl can. Each transfer starts from a clean set of options (`Reset`), so
// nothing of one request leaks into the next. The handle keeps the server's last reply lines (never what we
// sent, so never a password) for error texts. Not thread-safe: one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace swmail::mail {

/// Makes sure curl's global state is set up; safe to call from any thread, any number of times.
void EnsureCurlInitialized();

/// A `curl_slist` that frees itself.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList();
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  void Append(const std::string& text);
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  /// Clears every option for the next transfer (live connections stay), and the collected output.
  void Reset();
  /// Sets an option; a refusal by curl throws mail error 32001 naming the option.
  template <class Value>
  void Set(CURLoption option, Value value) {
    Check(curl_easy_setopt(handle_.get(), option, value), option);
  }
  /// Collects what the transfer receives into `Received()`; more than `limit` bytes ends the transfer with
  /// CURLE_WRITE_ERROR and `Overflowed()` true.
  void CollectBody(std::size_t limit);
  /// Sends `bytes` as the upload of the transfer (the text must outlive `Perform`).
  void UploadFrom(std::string_view bytes);
  /// Runs the transfer.
  CURLcode Perform();

  const std::string& Received() const noexcept { return received_; }
  bool Overflowed() const noexcept { return overflowed_; }
  /// curl's own text of the last failure ("" when it gave none).
  std::string ErrorText() const { return error_; }
  /// The server's reply lines of the last transfer, the last one last (each without its line end).
  const std::vector<std::string>& ReplyLines() const noexcept { return replies_; }
  /// The last reply line that refused something (an SMTP 4xx or 5xx, an IMAP NO or BAD, a POP3 -ERR), else
  /// the last reply line, else "".
  std::string TellingReply() const;
  long ResponseCode() const;
  /// Number of new connections the last transfer had to make (0: it reused the previous one).
  long NewConnections() const;
  CURL* get() const noexcept { return handle_.get(); }

 private:
  struct Cleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
  };
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* self);
  static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self);
  void Check(CURLcode code, CURLoption option);
  void ApplyCommon();

  std::unique_ptr<CURL, Cleanup> handle_;
  char error_[CURL_ERROR_SIZE] = {};
  std::string received_;
  std::size_t limit_ = 0;
  bool overflowed_ = false;
  std::string_view upload_;
  std::string partial_reply_;
  std::vector<std::string> replies_;
};

}  // namespace swmail::mail
