// Protocol constants that the controller and this library must agree on and that
// the channel protocol itself does not carry. The controller simulator includes
// this header too; keep it free of anything else.
#pragma once

#include <cstddef>

// Label and context of the counter-mode derivation (method 520) of the channel
// session key from the ECDH shared secret.
inline constexpr unsigned char QUIBSEC_KdfLabel[8] = {'T', 's', 'k', 'Q', 'u', 'i', 'b', '1'};
inline constexpr unsigned char QUIBSEC_KdfContext[14] = {'C', 'h', 'a', 'n', 'n', 'e', 'l',
                                                         'S', 'e', 's', 's', 'i', 'o', 'n'};

// Number of leading bytes of a 16-byte packet nonce used as the AES-GCM IV.
inline constexpr std::size_t QUIBSEC_GcmIvLength = 12;
