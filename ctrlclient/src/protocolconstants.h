// Constants of the controller protocol that the client library and the controller simulator
// share. Plain data only: this header includes nothing and is included by both sides.
#pragma once

namespace nvsrv {
namespace protocol {

// Label and context of the counter-mode session-key derivation (key-derivation method 520).
constexpr unsigned char KdfLabel[8] = {'Q', 'u', 'i', 'b', 'S', 'e', 'c', '1'};
constexpr unsigned char KdfContext[14] = {'S', 'e', 's', 's', 'i', 'o', 'n', 'K', 'e', 'y', '-', 'G', 'C', 'M'};

} // namespace protocol
} // namespace nvsrv
