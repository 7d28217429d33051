/*
 * Runs libcurl transfers for a mailbox connection and reshapes the text that goes over the wire.
 * Command goes through Run, which sets the handle up afresh for every attempt, and hands a failed
 * result to Fail, which throws. The free functions keep no state: they split replies into lines,
 * cut out a header block and normalise line ends.
 */
#include "mail/remote_store.hpp"

#include <algorithm>

#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

// The whole reply of a command (a listing) may be this large.
constexpr std::size_t kCommandReplyLimit = 16 * 1024 * 1024;

// These codes mean that an established connection broke, not that none could be made.
bool LostConnection(CURLcode code) {
  return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

}  // namespace

void Credentials::Wipe() noexcept {
  std::fill(password.begin(), password.end(), '\0');
  password.clear();
}

CURLcode StoreConnection::Run(const std::string& url, std::size_t limit,
                              const std::function<void(CurlEasy&)>& prepare) {
  for (int attempt = 0;; ++attempt) {
    easy_.Reset();
    ApplyConnection(easy_, settings_, settings_.store, credentials_.user, credentials_.password);
    easy_.Set(CURLOPT_URL, url.c_str());
    easy_.CollectBody(limit);
    if (attempt > 0)
      easy_.Set(CURLOPT_FRESH_CONNECT, 1L);
    // Reset has dropped the options of the attempt before, so `prepare` runs again on a retry and
    // must be repeatable.
    prepare(easy_);
    const CURLcode code = easy_.Perform();
    // Zero new connections means that a kept one was reused, which the server may have closed
    // while it was idle. A failure on a new connection, or on the second attempt, goes to the
    // caller.
    if (attempt == 0 && LostConnection(code) && easy_.NewConnections() == 0)
      continue;
    return code;
  }
}

std::string StoreConnection::Command(const std::string& url, const std::string& request,
                                     const std::string& doing, bool nobody) {
  const CURLcode code = Run(url, kCommandReplyLimit, [&](CurlEasy& easy) {
    easy.Set(CURLOPT_CUSTOMREQUEST, request.c_str());
    if (nobody)
      easy.Set(CURLOPT_NOBODY, 1L);
  });
  if (code != CURLE_OK)
    Fail(code, doing);
  return easy_.Received();
}

void StoreConnection::Fail(CURLcode code, const std::string& doing) const {
  ThrowTransferFailure(easy_, code, doing + " at " + settings_.store.Base(), credentials_.password);
}

std::vector<std::string> ReplyLines(const std::string& reply) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < reply.size()) {
    std::size_t end = reply.find('\n', at);
    if (end == std::string::npos)
      end = reply.size();
    std::string line = reply.substr(at, end - at);
    // A final line end adds no empty line, but empty lines inside are kept: "a\r\n\r\nb\r\n" gives
    // "a", "" and "b".
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string HeaderBlock(const std::string& text) {
  const auto crlf = text.find("\r\n\r\n");
  const auto lf = text.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos)
    return text;
  // The earlier blank line wins, so "a\n\nb\r\n\r\n" is cut after "a\n\n", although the body has a
  // CRLF pair too.
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf))
    return text.substr(0, crlf + 4);
  return text.substr(0, lf + 2);
}

std::string WithCrlfLineEnds(const std::string& message) {
  std::string wire;
  wire.reserve(message.size() + message.size() / 30 + 2);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      wire += "\r\n";
      // The LF of a CRLF is skipped, or the pair would become two line ends.
      if (i + 1 < message.size() && message[i + 1] == '\n')
        ++i;
    } else if (c == '\n') {
      wire += "\r\n";
    } else {
      wire += c;
    }
  }
  return wire;
}

}  // namespace swmail::mail
