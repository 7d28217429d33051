// The keyed digest under the tags of data mails.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace swmail::datamail {

/// HMAC-SHA-256 under `key` of the concatenation of `pieces`. Throws `Error` 5 when the digest cannot be
/// made.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key,
                                        std::initializer_list<std::span<const std::uint8_t>> pieces);

}  // namespace swmail::datamail
