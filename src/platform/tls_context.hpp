// The TLS layer under the socket control: contexts made from the settings, and one connection's stream with
// what its verification found.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "swmail/tls.hpp"

namespace swmail::platform {

/// An OpenSSL context set up for TLS 1.3 only, with the verification the settings ask for. Made once per
/// `Listen` or `Connect`; every connection made from it keeps it alive.
class TlsContext {
 public:
  /// Throws `Error` 5 (source `source`) naming the file and the reason when a file cannot be used: missing,
  /// not PEM, a key that does not match the certificate, a key readable by others, a malformed pin.
  static std::shared_ptr<TlsContext> ForServer(const TlsServerSettings& settings, const std::string& source);
  static std::shared_ptr<TlsContext> ForClient(const TlsClientSettings& settings, const std::string& source);

  asio::ssl::context& Native() noexcept { return context_; }
  bool IsServer() const noexcept { return server_; }
  /// The fingerprint the peer's certificate must have (32 bytes), or empty.
  const std::string& Pin() const noexcept { return pin_; }
  /// Whether the peer's chain must verify against the CAs (else only the pin counts).
  bool ChainChecked() const noexcept { return chainChecked_; }

 private:
  TlsContext(asio::ssl::context context, bool server, std::string pin, bool chainChecked);

  asio::ssl::context context_;
  bool server_;
  std::string pin_;
  bool chainChecked_;
};

/// One TLS connection over a TCP socket. Held by shared pointer: the operations under way keep it alive.
class TlsLink {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  TlsLink(std::shared_ptr<TlsContext> context, asio::ip::tcp::socket socket);
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  Stream& Tls() noexcept { return stream_; }
  asio::ip::tcp::socket& Socket() noexcept { return stream_.next_layer(); }

  /// For a client: the host name or address the server's certificate must name (when the chain is
  /// checked), also sent as the server name for a host name. A name that cannot be set refuses the server.
  void ExpectHost(const std::string& host);

  /// Why the connection failed with `ec` (a TLS layer failure, or the end of the stream during the
  /// handshake): the verification's own reason when the peer was refused here, else the TLS layer's.
  std::string DescribeFailure(const std::error_code& ec) const;

  /// True once the peer has sent anything of its handshake (a server has read the client's hello).
  bool HeardFromPeer() const;

  /// Called by the verification (internal).
  void Refuse(std::string reason) { refusal_ = std::move(reason); }
  const std::string& Refusal() const noexcept { return refusal_; }
  const TlsContext& Context() const noexcept { return *context_; }

 private:
  std::shared_ptr<TlsContext> context_;  // declared first: the stream goes before its context
  Stream stream_;
  std::string refusal_;
};

/// True when `ec` is the end of a TLS stream: the peer's close, with or without its closing message (frames
/// carry their own lengths, so a cut stream loses nothing a frame did not announce).
bool TlsStreamEnded(const std::error_code& ec);

}  // namespace swmail::platform
