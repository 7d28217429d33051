#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/tls_context.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using platform::TlsContext;
using platform::TlsLink;

constexpr unsigned kDigestSize = 32;  // SHA-256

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
  if (!X509_digest(certificate, EVP_sha256(), md, &size) || size != kDigestSize)
    return {};
  return std::string(reinterpret_cast<const char*>(md), size);
}

std::string Fingerprint(const std::string& digest) {
  return HexBytes(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The description of OpenSSL's latest error (and clears its queue), or `fallback`.
std::string OpenSslReason(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
    return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

[[noreturn]] void Refuse(const std::string& source, const std::string& what, const std::string& path,
                         const std::string& reason) {
  throw Error(kErrInvalidArgument, source, "Cannot use the " + what + " " + path + ": " + reason);
}

// A file the settings name must be there and readable; a key file must moreover be private to its owner.
void CheckFile(const std::string& source, const std::string& what, const std::string& path, bool ownerOnly) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    Refuse(source, what, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    Refuse(source, what, path, "not a regular file");
  if (ownerOnly && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    Refuse(source, what, path, "it must be readable by its owner only (chmod 600)");
}

// The index of our slot in each SSL object: the link it belongs to. (asio keeps its own verification
// callback in the application data slot, so that one is not ours to use.)
int LinkSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's verification callback for every context of ours: the CA chain (when checked) as OpenSSL judged
// it, then the pin on the peer's own certificate.
int VerifyPeer(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = ssl ? static_cast<TlsLink*>(SSL_get_ex_data(ssl, LinkSlot())) : nullptr;
  if (!link)
    return 0;
  const TlsContext& context = link->Context();
  if (!preverified && context.ChainChecked())
    return 0;  // OpenSSL's own reason stands
  if (X509_STORE_CTX_get_error_depth(store) != 0 || context.Pin().empty())
    return 1;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const std::string digest = certificate ? Digest(certificate) : std::string();
  if (digest == context.Pin())
    return 1;
  link->Refuse(std::string("the ") + (context.IsServer() ? "client" : "server") +
               "'s certificate has the fingerprint " + Fingerprint(digest) + ", not the pinned one");
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void LoadCas(asio::ssl::context& context, const std::string& source, const std::string& path) {
  CheckFile(source, "CA file", path, false);
  std::error_code ec;
  context.load_verify_file(path, ec);
  if (ec)
    Refuse(source, "CA file", path, ec.message());
}

void LoadKeyPair(asio::ssl::context& context, const std::string& source, const std::string& certificates,
                 const std::string& key) {
  CheckFile(source, "certificate file", certificates, false);
  CheckFile(source, "private key file", key, true);
  std::error_code ec;
  context.use_certificate_chain_file(certificates, ec);
  if (ec)
    Refuse(source, "certificate file", certificates, ec.message());
  context.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    Refuse(source, "private key file", key, "it does not belong to the certificate " + certificates);
  if (ec)
    Refuse(source, "private key file", key, ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1)
    Refuse(source, "private key file", key, OpenSslReason("it does not belong to the certificate"));
}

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
    if (c == ':' && i % 3 == 2 && i + 1 < pin.size())
      continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    digits += c;
  }
  const bool colons = pin.find(':') != std::string::npos;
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
    Refuse(source, "certificate file", path, OpenSslReason("cannot open it"));
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate)
    Refuse(source, "certificate file", path, OpenSslReason("no PEM certificate in it"));
  return Fingerprint(Digest(certificate.get()));
}

namespace platform {

TlsContext::TlsContext(bool server, std::string pin, bool chainChecked)
    : context_(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client),
      server_(server),
      pin_(std::move(pin)),
      chainChecked_(chainChecked) {
  SSL_CTX* native = context_.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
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
  const bool requireClient = !settings.clientCaFile.empty() || !settings.clientPin.empty();
  std::shared_ptr<TlsContext> result(
      new TlsContext(true, PinBytes(source, settings.clientPin), !settings.clientCaFile.empty()));
  asio::ssl::context& context = result->context_;
  LoadKeyPair(context, source, settings.certificateChainFile, settings.privateKeyFile);
  if (!settings.clientCaFile.empty()) {
    LoadCas(context, source, settings.clientCaFile);
    // Tell clients which CAs are wanted.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.clientCaFile.c_str()))
      SSL_CTX_set_client_CA_list(context.native_handle(), names);
    ERR_clear_error();
  }
  SSL_CTX_set_verify(context.native_handle(),
                     requireClient ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                     requireClient ? &VerifyPeer : nullptr);
  return result;
}

std::shared_ptr<TlsContext> TlsContext::ForClient(const TlsClientSettings& settings,
                                                  const std::string& source) {
  const bool chainChecked = !settings.caFile.empty() || settings.pin.empty();
  std::shared_ptr<TlsContext> result(new TlsContext(false, PinBytes(source, settings.pin), chainChecked));
  asio::ssl::context& context = result->context_;
  if (!settings.caFile.empty()) {
    LoadCas(context, source, settings.caFile);
  } else if (chainChecked) {
    std::error_code ec;
    context.set_default_verify_paths(ec);
    if (ec)
      throw Error(kErrInvalidArgument, source, "Cannot load the system's CAs: " + ec.message());
  }
  if (!settings.certificateFile.empty() || !settings.privateKeyFile.empty()) {
    if (settings.certificateFile.empty() || settings.privateKeyFile.empty())
      throw Error(kErrInvalidArgument, source, "A client certificate needs both its file and its key");
    LoadKeyPair(context, source, settings.certificateFile, settings.privateKeyFile);
  }
  SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, &VerifyPeer);
  return result;
}

TlsLink::TlsLink(std::shared_ptr<TlsContext> context, asio::ip::tcp::socket socket)
    : context_(std::move(context)), stream_(std::move(socket), context_->Native()) {
  SSL_set_ex_data(stream_.native_handle(), LinkSlot(), this);
}

void TlsLink::ExpectHost(const std::string& host) {
  SSL* ssl = stream_.native_handle();
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (context_->ChainChecked()) {
    if (!ec)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str());
    else
      SSL_set1_host(ssl, host.c_str());
  }
  if (ec)
    SSL_set_tlsext_host_name(ssl, host.c_str());
}

std::string TlsLink::DescribeFailure(const std::error_code& ec) const {
  if (!refusal_.empty())
    return refusal_;
  SSL* ssl = const_cast<Stream&>(stream_).native_handle();
  const long verified = SSL_get_verify_result(ssl);
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      verified != X509_V_OK)
    return std::string("the ") + (context_->IsServer() ? "client" : "server") +
           "'s certificate was refused: " + X509_verify_cert_error_string(verified);
  if (TlsStreamEnded(ec))
    return "the peer closed the connection during the handshake (does it speak TLS on this port?)";
  return ec.message();
}

bool TlsLink::HeardFromPeer() const {
  return SSL_in_before(const_cast<Stream&>(stream_).native_handle()) == 0;
}

bool TlsStreamEnded(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace platform
}  // namespace swmail
