// The fixed initialisation vector of every AES operation of the agent. The update manager decrypts
// its input file with the same value, so the two sides share this header; it stays free of any
// other include.
#pragma once

namespace vyn {

inline constexpr unsigned char kAesInitVector[16] = {0x3c, 0x5a, 0x91, 0x0e, 0x7b, 0x24, 0xd6, 0x48,
                                                     0xa3, 0x1f, 0x6c, 0xe2, 0x85, 0x39, 0xb7, 0x50};

} // namespace vyn
