// What every TLS client of the library holds to, whatever carries its bytes (the sync's Asio streams, the
// mail link's own socket): the protocol floor, the peer's certificate always verified, where the trusted CAs
// come from, which name the certificate must carry, and how a failed handshake is told. Also the one reader
// of OpenSSL's error queue.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace swmail::platform {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// Holds `context` to the TLS versions `floor` to `ceiling` (TLS1_2_VERSION, TLS1_3_VERSION; a ceiling of
/// 0: the newest OpenSSL speaks).
void LimitVersions(SSL_CTX* context, int floor, int ceiling);

/// A context for clients: TLS `floor` at the least, the server's certificate verified (by OpenSSL, and then
/// by `verify` when one is given). Null when OpenSSL cannot make one (its reason is queued).
SslCtxPtr NewClientContext(int floor, SSL_verify_cb verify = nullptr);

/// Why the file `path` cannot be used ("No such file or directory", "not a regular file", and with
/// `ownerOnly` a file that others may read), or empty when it can.
std::string FileProblem(const std::string& path, bool ownerOnly);

/// Loads the CAs that `context` trusts: those of the PEM file `caFile`, or the system's when it is empty.
/// Empty when they are loaded, else why not.
std::string LoadCas(SSL_CTX* context, const std::string& caFile);

/// Sets the name the server's certificate must carry on a client's `ssl` (when `checkName`): an address
/// literal as an IP entry, anything else as a DNS name, with no partial wildcards ("f*.example.com"). A
/// DNS name is also sent as the server name (SNI), checked or not. False when OpenSSL refuses the name.
bool ExpectPeerName(SSL* ssl, const std::string& host, bool checkName);

/// Why a handshake failed.
struct HandshakeFailure {
  bool certificateRefused = false;  ///< the peer's certificate did not verify; `reason` is the verification's
  std::string reason;
};

/// Why the handshake on `ssl` failed with OpenSSL's error `code` (0: the latest queued one, which is then
/// taken): the verification's reason when the peer's certificate was refused ("certificate has expired"),
/// else OpenSSL's reason for `code`, else `fallback`.
HandshakeFailure DescribeHandshakeFailure(const SSL* ssl, unsigned long code, const std::string& fallback);

/// The latest error OpenSSL queued on this thread (0 when there is none); the queue is emptied.
unsigned long TakeOpenSslError() noexcept;

/// OpenSSL's reason for its error `code` ("certificate verify failed"), or `fallback` when it has none.
std::string OpenSslReason(unsigned long code, const std::string& fallback);

/// The reason of the latest error OpenSSL queued, or `fallback`; the queue is emptied.
inline std::string OpenSslReason(const std::string& fallback) {
  return OpenSslReason(TakeOpenSslError(), fallback);
}

}  // namespace swmail::platform
