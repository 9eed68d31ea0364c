// Constants of the controller protocol that the client library and the controller simulator
// must agree on and that the channel protocol itself does not carry. Plain data only: this
// header includes nothing but the standard library and is included by both sides.
#pragma once

#include <cstddef>

namespace nvsrv {
namespace protocol {

// Label and context of the counter-mode derivation (key-derivation method 520) of the channel
// session key from the ECDH shared secret.
constexpr unsigned char KdfLabel[8] = {'Q', 'u', 'i', 'b', 'S', 'e', 'c', '1'};
constexpr unsigned char KdfContext[14] = {'S', 'e', 's', 's', 'i', 'o', 'n', 'K', 'e', 'y', '-', 'G', 'C', 'M'};

// Number of leading bytes of a 16-byte packet nonce used as the AES-GCM IV.
constexpr std::size_t GcmIvLength = 12;

} // namespace protocol
} // namespace nvsrv
