/*
 * Builds TLS 1.3 contexts for servers and clients and decides during the handshake whether the
 * peer's certificate is acceptable. ForServer and ForClient turn settings into a TlsContext with a
 * key pair, CAs and an optional SHA-256 pin, and throw Error when a setting cannot be used. A
 * TlsLink stores its own address in its SSL object, which is how the VerifyPeer callback finds the
 * link and its context. ExpectHost has to run before the handshake, because VerifyPeer reads the
 * refusal it may leave; DescribeFailure later turns a failed handshake into text.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "platform/tls_context.hpp"
#include "platform/tls_policy.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using platform::TlsContext;
using platform::TlsLink;

constexpr unsigned kDigestSize = 32;  // SHA-256

// Writes two uppercase digits per byte, high nibble first, with colons between bytes: 0xAB 0x0F
// gives "AB:0F".
std::string HexBytes(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i)
      text += ':';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The DER SHA-256 of a certificate, as raw bytes.
std::string Digest(X509* certificate) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest comes back empty. VerifyPeer compares only against a non-empty pin, so an
  // empty digest cannot match there.
  if (!X509_digest(certificate, EVP_sha256(), md, &size) || size != kDigestSize)
    return {};
  return std::string(reinterpret_cast<const char*>(md), size);
}

std::string Fingerprint(const std::string& digest) {
  return HexBytes(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

[[noreturn]] void Refuse(const std::string& source, const std::string& what, const std::string& path,
                         const std::string& reason) {
  throw Error(kErrInvalidArgument, source, "Cannot use the " + what + " " + path + ": " + reason);
}

// A file the settings name must be there and readable; a key file must moreover be private to its owner.
void CheckFile(const std::string& source, const std::string& what, const std::string& path, bool ownerOnly) {
  const std::string problem = platform::FileProblem(path, ownerOnly);
  if (!problem.empty())
    Refuse(source, what, path, problem);
}

// The index of our slot in each SSL object: the link it belongs to. (asio keeps its own verification
// callback in the application data slot, so that one is not ours to use.)
int LinkSlot() {
  // The static is initialised once, even with several threads, so the TlsLink constructor and
  // VerifyPeer use the same index. A new index per call would make the lookup return null.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's verification callback for every context of ours: the CA chain (when checked) as OpenSSL judged
// it, then the pin on the peer's own certificate.
int VerifyPeer(int preverified, X509_STORE_CTX* store) {
  // OpenSSL passes only the store context, so the SSL object is fetched from it and the link from
  // the SSL object's slot. If either is null the certificate is rejected, as nothing tells which
  // checks apply.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = ssl ? static_cast<TlsLink*>(SSL_get_ex_data(ssl, LinkSlot())) : nullptr;
  if (!link || !link->Refusal().empty())
    return 0;  // refused before its certificate came (see ExpectHost)
  const TlsContext& context = link->Context();
  // With a pin but no CA file, a chain failure is passed over. ForServer and ForClient use this
  // callback only with at least one of the two checks on, so a pin then remains to be met.
  if (!preverified && context.ChainChecked())
    return 0;  // OpenSSL's own reason stands
  // Depth 0 is the peer's own certificate, 1 and up are its issuers. Issuers are let through here
  // because the pin is compared with the peer's certificate alone.
  if (X509_STORE_CTX_get_error_depth(store) != 0 || context.Pin().empty())
    return 1;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const std::string digest = certificate ? Digest(certificate) : std::string();
  if (digest == context.Pin())
    return 1;
  link->Refuse(std::string("the ") + (context.IsServer() ? "client" : "server") +
               "'s certificate has the fingerprint " + Fingerprint(digest) + ", not the pinned one");
  // Makes OpenSSL report a refusal by the application, even where it found the chain itself in
  // order.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void UseCaFile(asio::ssl::context& context, const std::string& source, const std::string& path) {
  const std::string problem = platform::LoadCas(context.native_handle(), path);
  if (!problem.empty())
    Refuse(source, "CA file", path, problem);
}

void LoadKeyPair(asio::ssl::context& context, const std::string& source, const std::string& certificates,
                 const std::string& key) {
  CheckFile(source, "certificate file", certificates, false);
  CheckFile(source, "private key file", key, true);
  std::error_code ec;
  // The certificate goes in before the key: OpenSSL compares a new key with the certificate
  // already loaded, which yields the mismatch reason tested below.
  context.use_certificate_chain_file(certificates, ec);
  if (ec)
    Refuse(source, "certificate file", certificates, ec.message());
  context.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    Refuse(source, "private key file", key, "it does not belong to the certificate " + certificates);
  if (ec)
    Refuse(source, "private key file", key, ec.message());
  // OpenSSL files keys by type, so an EC key beside an RSA certificate raises no mismatch while
  // loading. This check catches that case.
  if (SSL_CTX_check_private_key(context.native_handle()) != 1)
    Refuse(source, "private key file", key, platform::OpenSslReason("it does not belong to the certificate"));
}

// An empty setting means no pin and gives an empty string, whereas a malformed pin throws, so a
// typing error cannot silently switch pinning off.
std::string PinBytes(const std::string& source, const std::string& pin) {
  if (pin.empty())
    return {};
  auto bytes = ParsePin(pin);
  if (!bytes)
    throw Error(kErrInvalidArgument, source,
                "Invalid SHA-256 pin '" + pin + "': expected 64 hexadecimal digits, colons allowed");
  return *bytes;
}

}  // namespace

std::optional<std::string> ParsePin(const std::string& pin) {
  std::string digits;
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const char c = pin[i];
    // A colon may stand only after each pair of digits, at indexes 2, 5, 8 and so on, and not at
    // the end.
    if (c == ':' && i % 3 == 2 && i + 1 < pin.size())
      continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    digits += c;
  }
  const bool colons = pin.find(':') != std::string::npos;
  // Without colons the pin has 64 characters. With them it needs 32 * 3 - 1 = 95, so colons
  // between only some of the pairs are rejected.
  if (digits.size() != 2 * kDigestSize || (colons && pin.size() != 3 * kDigestSize - 1))
    return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string CertificateFingerprint(const std::string& path) {
  const std::string source = kLibrarySource;
  CheckFile(source, "certificate file", path, false);
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file)
    Refuse(source, "certificate file", path, platform::OpenSslReason("cannot open it"));
  // Only the first certificate in the file is read; any that follow it do not affect the
  // fingerprint.
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate)
    Refuse(source, "certificate file", path, platform::OpenSslReason("no PEM certificate in it"));
  return Fingerprint(Digest(certificate.get()));
}

namespace platform {

TlsContext::TlsContext(asio::ssl::context context, bool server, std::string pin, bool chainChecked)
    : context_(std::move(context)), server_(server), pin_(std::move(pin)), chainChecked_(chainChecked) {
  SSL_CTX* native = context_.native_handle();
  // Both bounds are TLS 1.3, which fits the call below: SSL_CTX_set_ciphersuites configures TLS
  // 1.3 suites only.
  LimitVersions(native, TLS1_3_VERSION, TLS1_3_VERSION);
  // AES-128-GCM first: as sound as the 256-bit variant against any attack known, and a third cheaper for
  // payloads of hundreds of MiB. The server's order decides.
  SSL_CTX_set_ciphersuites(native,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Session tickets would only be sent after each handshake and never used: every exchange is one
  // connection, and a resumed session would skip the certificate checks that are the point here.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
}

std::shared_ptr<TlsContext> TlsContext::ForServer(const TlsServerSettings& settings,
                                                  const std::string& source) {
  // Either a CA file or a pin makes a client certificate mandatory; with neither, clients are not
  // asked for one.
  const bool requireClient = !settings.clientCaFile.empty() || !settings.clientPin.empty();
  std::shared_ptr<TlsContext> result(new TlsContext(asio::ssl::context(asio::ssl::context::tls_server), true,
                                                    PinBytes(source, settings.clientPin),
                                                    !settings.clientCaFile.empty()));
  asio::ssl::context& context = result->context_;
  LoadKeyPair(context, source, settings.certificateChainFile, settings.privateKeyFile);
  if (!settings.clientCaFile.empty()) {
    UseCaFile(context, source, settings.clientCaFile);
    // Tell clients which CAs are wanted.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.clientCaFile.c_str()))
      SSL_CTX_set_client_CA_list(context.native_handle(), names);
    // Failing to build the list does not stop the server. Errors left in the queue are dropped so
    // that a later OpenSSL call is not blamed for them.
    ERR_clear_error();
  }
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends no certificate would complete the
  // handshake without VerifyPeer being called.
  SSL_CTX_set_verify(context.native_handle(),
                     requireClient ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                     requireClient ? &VerifyPeer : nullptr);
  return result;
}

std::shared_ptr<TlsContext> TlsContext::ForClient(const TlsClientSettings& settings,
                                                  const std::string& source) {
  // A pin alone replaces the chain check, a CA file alone or with a pin keeps it, and with neither
  // the system's CAs are used.
  const bool chainChecked = !settings.caFile.empty() || settings.pin.empty();
  std::string pin = PinBytes(source, settings.pin);
  SslCtxPtr native = NewClientContext(TLS1_3_VERSION, &VerifyPeer);
  if (!native)
    throw Error(kErrInvalidArgument, source,
                "Cannot make a TLS context: " + OpenSslReason("OpenSSL gives no reason"));
  // The asio context takes ownership of the released SSL_CTX and frees it.
  std::shared_ptr<TlsContext> result(
      new TlsContext(asio::ssl::context(native.release()), false, std::move(pin), chainChecked));
  asio::ssl::context& context = result->context_;
  if (!settings.caFile.empty()) {
    UseCaFile(context, source, settings.caFile);
  } else if (chainChecked) {
    const std::string problem = platform::LoadCas(context.native_handle(), "");
    if (!problem.empty())
      throw Error(kErrInvalidArgument, source, "Cannot load the system's CAs: " + problem);
  }
  if (!settings.certificateFile.empty() || !settings.privateKeyFile.empty()) {
    if (settings.certificateFile.empty() || settings.privateKeyFile.empty())
      throw Error(kErrInvalidArgument, source, "A client certificate needs both its file and its key");
    LoadKeyPair(context, source, settings.certificateFile, settings.privateKeyFile);
  }
  return result;
}

// The SSL object keeps a bare pointer to this link, so the link must stay at the same address
// while a handshake can run. The stream is built from context_, which must therefore be
// initialised first.
TlsLink::TlsLink(std::shared_ptr<TlsContext> context, asio::ip::tcp::socket socket)
    : context_(std::move(context)), stream_(std::move(socket), context_->Native()) {
  SSL_set_ex_data(stream_.native_handle(), LinkSlot(), this);
}

// Throws nothing on failure: the stored refusal makes VerifyPeer reject the peer's certificate,
// and DescribeFailure gives it as the reason.
void TlsLink::ExpectHost(const std::string& host) {
  if (!ExpectPeerName(stream_.native_handle(), host, context_->ChainChecked()))
    refusal_ = "the host name " + host + " cannot be checked";
}

// A stored refusal comes first because it is more precise than OpenSSL's general verification
// error. A truncated stream has a category of its own, so it passes the SSL branch and reaches
// TlsStreamEnded.
std::string TlsLink::DescribeFailure(const std::error_code& ec) const {
  if (!refusal_.empty())
    return refusal_;
  if (ec.category() == asio::error::get_ssl_category()) {
    // Asio has taken OpenSSL's error from the queue into `ec`.
    const HandshakeFailure failure = DescribeHandshakeFailure(
        const_cast<Stream&>(stream_).native_handle(), static_cast<unsigned long>(ec.value()), ec.message());
    if (!failure.certificateRefused)
      return failure.reason;
    return std::string("the ") + (context_->IsServer() ? "client" : "server") +
           "'s certificate was refused: " + failure.reason;
  }
  if (TlsStreamEnded(ec))
    return "the peer closed the connection during the handshake (does it speak TLS on this port?)";
  return ec.message();
}

bool TlsLink::HeardFromPeer() const {
  return SSL_in_before(const_cast<Stream&>(stream_).native_handle()) == 0;
}

// Covers both a plain end of the connection and one that closed without TLS's closing message,
// which asio reports as stream_truncated.
bool TlsStreamEnded(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace platform
}  // namespace swmail
