// The TLS client policy that the sync and the mail link share: where the trusted CAs come from and which name
// the server's certificate must carry, checked against certificates from tests/make_test_certs.sh.
#include "platform/tls_policy.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/temp_folder.hpp"

namespace swmail {
namespace {

class TlsPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempFolder>();
    const std::string command =
        std::string("bash ") + SWMAIL_TEST_SOURCE_DIR + "/make_test_certs.sh " + folder_->Path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { folder_.reset(); }
  static std::string File(const std::string& name) { return (folder_->Path() / name).string(); }

  // The verification's result for the certificate `name` under what `ssl` expects of the peer.
  static int Verify(SSL* ssl, const std::string& name) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    EXPECT_EQ(X509_STORE_load_file(store.get(), File("ca.pem").c_str()), 1);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(File(name + ".pem").c_str(), "r"),
                                                       &std::fclose);
    EXPECT_TRUE(file);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    EXPECT_TRUE(certificate);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
    X509_STORE_CTX_init(check.get(), store.get(), certificate.get(), nullptr);
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), SSL_get0_param(ssl));
    X509_verify_cert(check.get());
    return X509_STORE_CTX_get_error(check.get());
  }

  static inline std::unique_ptr<test::TempFolder> folder_;
};

// An address literal is checked as an IP entry and never sent as the server name; a DNS name is sent, and
// checked unless the caller only pins; a partial wildcard ("w*.shop.test") names nothing.
TEST_F(TlsPolicyTest, TheCertificateMustNameTheHostTheClientAsksFor) {
  struct Case {
    const char* host;
    bool checkName;
    const char* certificate;
    int verified;
    const char* serverName;  // null: none sent
  };
  const Case cases[] = {
      {"www.example.test", true, "wildcard", X509_V_OK, "www.example.test"},
      {"www.shop.test", true, "wildcard", X509_V_ERR_HOSTNAME_MISMATCH, "www.shop.test"},
      {"www.shop.test", false, "wildcard", X509_V_OK, "www.shop.test"},
      {"localhost", true, "elsewhere", X509_V_ERR_HOSTNAME_MISMATCH, "localhost"},
      {"127.0.0.1", true, "server", X509_V_OK, nullptr},
      {"::1", true, "server", X509_V_OK, nullptr},
      {"127.0.0.1", true, "wildcard", X509_V_ERR_IP_ADDRESS_MISMATCH, nullptr},
      {"fe80::1%lo", true, "server", X509_V_ERR_IP_ADDRESS_MISMATCH, nullptr},
  };
  const platform::SslCtxPtr context = platform::NewClientContext(TLS1_2_VERSION);
  ASSERT_TRUE(context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_PEER);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " for " + c.certificate);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    ASSERT_TRUE(ssl);
    ASSERT_TRUE(platform::ExpectPeerName(ssl.get(), c.host, c.checkName));
    EXPECT_EQ(Verify(ssl.get(), c.certificate), c.verified);
    const char* sent = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sent ? std::string(sent) : "(none)", c.serverName ? c.serverName : "(none)");
  }
}

// CAs come from a regular PEM file or from the system; anything else is refused with a reason that says why,
// and leaves OpenSSL's error queue empty.
TEST_F(TlsPolicyTest, CasComeFromARegularPemFileOrTheSystem) {
  const std::pair<std::string, std::string> cases[] = {
      {File("ca.pem"), ""},
      {"", ""},
      {File("missing.pem"), "No such file or directory"},
      {folder_->Path().string(), "not a regular file"},
      {File("ca.key"), "no certificate or crl found"},
  };
  for (const auto& [file, problem] : cases) {
    SCOPED_TRACE(file);
    const platform::SslCtxPtr context = platform::NewClientContext(TLS1_3_VERSION);
    ASSERT_TRUE(context);
    EXPECT_EQ(platform::LoadCas(context.get(), file), problem);
    EXPECT_EQ(platform::TakeOpenSslError(), 0u);
  }
}

}  // namespace
}  // namespace swmail
