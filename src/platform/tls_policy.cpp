/*
 * Builds client TLS contexts, loads the CAs they trust, sets the name expected of a peer and turns
 * failures into text. A caller makes a context, loads its CAs, then names the host on a connection
 * before its handshake. The reasons come from OpenSSL's error queue, which context creation and CA
 * loading clear first, so that an older error is not reported as theirs.
 */
#include "platform/tls_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace swmail::platform {
namespace {

// The address `host` stands for when it is an address literal (an IPv6 one perhaps with its zone,
// "fe80::1%eth0", which the certificate does not name), else empty.
std::string AddressLiteral(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  in6_addr any{};
  if (address.size() == host.size() && ::inet_pton(AF_INET, address.c_str(), &any) == 1)
    return address;
  if (::inet_pton(AF_INET6, address.c_str(), &any) == 1)
    return address;
  return {};
}

}  // namespace

void LimitVersions(SSL_CTX* context, int floor, int ceiling) {
  SSL_CTX_set_min_proto_version(context, floor);
  if (ceiling != 0)
    SSL_CTX_set_max_proto_version(context, ceiling);
}

SslCtxPtr NewClientContext(int floor, SSL_verify_cb verify) {
  ERR_clear_error();
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context)
    return context;
  LimitVersions(context.get(), floor, 0);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, verify);
  return context;
}

std::string FileProblem(const std::string& path, bool ownerOnly) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::strerror(errno);
  if (!S_ISREG(st.st_mode))
    return "not a regular file";
  // With mode 0640 the group's read bit, 040, is left after the mask and the file is refused; 0600
  // leaves zero and passes.
  if (ownerOnly && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return "it must be readable by its owner only (chmod 600)";
  return {};
}

std::string LoadCas(SSL_CTX* context, const std::string& caFile) {
  if (!caFile.empty()) {
    std::string problem = FileProblem(caFile, false);
    if (!problem.empty())
      return problem;
  }
  ERR_clear_error();
  const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                     : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
  return loaded ? std::string() : OpenSslReason("OpenSSL gives no reason");
}

bool ExpectPeerName(SSL* ssl, const std::string& host, bool checkName) {
  const std::string address = AddressLiteral(host);
  // An address goes no further than this branch, so no server name is sent for one; with the check
  // off, nothing is set and the answer is true.
  if (!address.empty())
    return !checkName || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
  if (checkName) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
      return false;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

HandshakeFailure DescribeHandshakeFailure(const SSL* ssl, unsigned long code, const std::string& fallback) {
  // Only a zero code touches the queue; a code handed in by the caller leaves it as it is.
  if (code == 0)
    code = TakeOpenSslError();
  // A verification's result stands also when a callback accepted the certificate after all (a pin without a
  // CA): it is the reason only when the handshake failed over it.
  const long verified = SSL_get_verify_result(ssl);
  if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK)
    return {true, X509_verify_cert_error_string(verified)};
  return {false, OpenSslReason(code, fallback)};
}

unsigned long TakeOpenSslError() noexcept {
  // This reads the newest error, where ERR_get_error would give the oldest, and the clearing then
  // drops the others.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return code;
}

std::string OpenSslReason(unsigned long code, const std::string& fallback) {
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : fallback;
}

}  // namespace swmail::platform
