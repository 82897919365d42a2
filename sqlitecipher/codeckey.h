#pragma once

// Key material of the page codec: the 32-byte key derived from a password, and the
// per-page key and initialisation vector derived from it.

#include <array>
#include <cstdint>
#include <string>

namespace codec {

using Key = std::array<std::uint8_t, 32>;
using Iv = std::array<std::uint8_t, 16>;

// The first min(length, 32) bytes of the password, filled up to 32 bytes with the start of
// the PDF password padding string. A negative length counts as 0.
Key padPassword(const void *password, int length);

// SHA-256 of the padded password, then 4001 further SHA-256 rounds over the digest.
Key deriveCodecKey(const void *password, int length);

// SHA-256 of key (32 bytes), page number (32-bit little-endian) and the codec salt.
Key pageKey(const Key &key, std::uint32_t page);

// MD5 of four successive states (32-bit little-endian) of the L'Ecuyer generator
// component x <- 40692 x mod 2147483399, started from page + 1.
Iv pageIv(std::uint32_t page);

// Decodes the hex digits at the start of text (at most maxBytes bytes; stops at the first
// character that is not a hex digit, and drops a trailing half byte).
std::string hexToBytes(const char *text, std::size_t maxBytes);

} // namespace codec
