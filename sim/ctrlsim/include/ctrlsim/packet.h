// The 8-byte packet header of the channel and the packet kinds the controller answers.
#pragma once

#include "ctrlsim/bytes.h"

namespace ctrlsim {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPacket = 4096;
constexpr size_t kTagSize = 16;
constexpr size_t kTokenSize = 32;
constexpr uint16_t kErrorCommand = 0xFFFF;
constexpr uint8_t kFlagProtected = 0x01;
constexpr uint32_t kErrAccessDenied = 0xFFFF0004;
constexpr uint32_t kErrUnsupported = 0xFFFF0001;
constexpr uint32_t kErrMalformed = 0xFFFF0002;

// Commands of service 0 that the controller handles itself.
namespace cmd {
constexpr uint16_t Status = 0x0002;
constexpr uint16_t Login = 0x0078;
constexpr uint16_t CredentialCheck = 0x0124;
constexpr uint16_t GetCertificate = 0x0140;
constexpr uint16_t KeyAgreement = 0x0141;
constexpr uint16_t CertificateLogin = 0x014A;
constexpr uint16_t Ping = 0x0FFF;
} // namespace cmd

struct CHeader
{
    uint16_t size = 0;
    uint16_t sequence = 0;
    uint16_t command = 0;
    uint8_t service = 0;
    uint8_t flags = 0;

    static CHeader parse(const Bytes &packet); // packet holds at least kHeaderSize bytes
    void store(Bytes &packet) const;
};

// Whether a packet of this header travels protected on a negotiated channel.
bool needsProtection(const CHeader &h);

// A zeroed answer of the given size carrying the request's sequence, command and service.
Bytes answerFor(const Bytes &request, size_t size);
// A channel error response (command 0xFFFF) with the 32-bit code at offset 8.
Bytes errorFor(const Bytes &request, uint32_t code);

} // namespace ctrlsim
