// Protocol constants that the controller and this library must agree on and that the
// channel protocol itself does not carry. The controller simulator includes this header
// (and, through it, the plain-data constants of the crypto module); nothing else.
#pragma once

#include "protocolconstants.h"

#include <cstddef>

// Label and context of the counter-mode derivation (method 520) of the channel session
// key from the ECDH shared secret.
inline constexpr const unsigned char (&QUIBSEC_KdfLabel)[8] = nvsrv::protocol::KdfLabel;
inline constexpr const unsigned char (&QUIBSEC_KdfContext)[14] = nvsrv::protocol::KdfContext;

// Number of leading bytes of a 16-byte packet nonce used as the AES-GCM IV.
inline constexpr std::size_t QUIBSEC_GcmIvLength = 12;
