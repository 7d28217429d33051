// The tags of data mails: HMAC-SHA-256 with OpenSSL.
#include "datamail/data_mail_tag.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "swmail/data_mail.hpp"
#include "swmail/error.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace datamail {
namespace {

constexpr const char* kSource = "DataMailTag";

[[noreturn]] void ThrowTagFailure(const char* what) {
  ThrowError(kErrInvalidArgument, what, kSource);
}

}  // namespace

// Feeds the pieces to one digest in order, as if they were a single text. Piece borders leave no
// trace in the result, so a caller that needs them must encode them, as TagDigest does with the
// subject length.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key,
                                        std::initializer_list<std::span<const std::uint8_t>> pieces) {
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                              &EVP_MAC_free);
  if (!mac)
    ThrowTagFailure("HMAC is not available");
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()),
                                                                          &EVP_MAC_CTX_free);
  // A writable array, because the parameter constructor takes a non-const pointer; the size 0
  // below tells it to measure the text itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL refuses a key of no bytes; HMAC pads every key to the block with zeros, so one zero byte is the
  // same key.
  static const std::uint8_t kZero = 0;
  const std::span<const std::uint8_t> used = key.empty() ? std::span(&kZero, 1) : key;
  if (!context || EVP_MAC_init(context.get(), used.data(), used.size(), params) != 1)
    ThrowTagFailure("the digest cannot be set up");
  for (const std::span<const std::uint8_t> piece : pieces) {
    // Empty pieces add nothing and may have a null data pointer, so they are skipped.
    if (!piece.empty() && EVP_MAC_update(context.get(), piece.data(), piece.size()) != 1)
      ThrowTagFailure("the digest cannot be made");
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t length = 0;
  // A length other than 32 would leave part of the array unset, so it counts as a failure.
  if (EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size())
    ThrowTagFailure("the digest cannot be made");
  return out;
}

}  // namespace datamail

namespace {

constexpr std::string_view kTagVersion = "v1 ";
// The explicit length of 24 counts the closing zero byte, which a plain literal conversion would
// leave off. Changing the label changes every tag.
constexpr std::string_view kTagLabel("SWMail data mail tag v1\0", 24);

std::span<const std::uint8_t> BytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> TagDigest(std::span<const std::uint8_t> key, std::string_view subject,
                                       std::span<const std::uint8_t> attachment) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t size = subject.size();
  // Writes the subject length with the high byte first: 300 becomes six zero bytes, then 0x01 and
  // 0x2C. The length fixes where the subject ends; otherwise "ab" with "c" and "a" with "bc" would
  // share a digest.
  for (std::size_t i = length.size(); i-- > 0; size >>= 8)
    length[i] = static_cast<std::uint8_t>(size & 0xFF);
  return datamail::HmacSha256(key, {BytesOf(kTagLabel), length, BytesOf(subject), attachment});
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DataMailTag(std::span<const std::uint8_t> key, std::string_view subject,
                        std::span<const std::uint8_t> attachment) {
  // HmacSha256 accepts an empty key, so the refusal has to happen here.
  if (key.empty())
    ThrowError(kErrInvalidArgument, "a data-mail tag needs a key", "DataMailTag");
  constexpr const char* kHex = "0123456789abcdef";
  std::string tag(kTagVersion);
  for (const std::uint8_t byte : TagDigest(key, subject, attachment)) {
    tag += kHex[byte >> 4];
    tag += kHex[byte & 0x0F];
  }
  return tag;
}

bool VerifyDataMailTag(std::span<const std::uint8_t> key, std::string_view subject,
                       std::span<const std::uint8_t> attachment, std::string_view tag) noexcept {
  try {
    // White space around the tag, such as a line end picked up in transport, does not count.
    tag = TrimmedText(tag, " \t\r\n");
    // An empty key never verifies, in line with DataMailTag, which makes no tag without one.
    if (key.empty() || tag.empty())
      return false;
    std::array<std::uint8_t, 32> given{};
    // The exact length is 3 characters of version plus 64 hex digits, 67 in all, so the loop below
    // cannot read past the end.
    if (!tag.starts_with(kTagVersion) || tag.size() != kTagVersion.size() + 2 * given.size())
      return false;
    tag.remove_prefix(kTagVersion.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      // Digits of either case are accepted, though DataMailTag writes lower case.
      const int high = HexValue(tag[2 * i]), low = HexValue(tag[2 * i + 1]);
      if (high < 0 || low < 0)
        return false;
      given[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    const std::array<std::uint8_t, 32> expected = TagDigest(key, subject, attachment);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a tag was right.
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  } catch (...) {
    // A digest that cannot be made counts as a tag that does not match.
    return false;
  }
}

}  // namespace swmail
