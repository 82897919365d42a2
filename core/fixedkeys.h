#pragma once

// Constants that stored data depends on. They were chosen once and must never change:
// every encrypted database and every scrambled text of the program is bound to them.
// Neither is a secret; they obfuscate, they do not protect.

#include <cstdint>

namespace FixedKeys {

// Mixed into every page key of an encrypted database (four ASCII letters).
inline constexpr char codecSalt[4] = {'Z', 'q', 'v', 'L'};

// Key of the program's text scrambler, handed to it as two 32-bit halves.
inline constexpr std::uint32_t scramblerKeyHigh = 0x5A1D0C3Eu;
inline constexpr std::uint32_t scramblerKeyLow = 0x7B94F261u;
inline constexpr std::uint64_t scramblerKey =
    (std::uint64_t(scramblerKeyHigh) << 32) | scramblerKeyLow;

} // namespace FixedKeys
