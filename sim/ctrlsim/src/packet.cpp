/*
 * Converts bytes to and from hex text, and builds answer packets from requests. CHeader reads and
 * writes the first eight bytes, so a packet must be at least that long.
 */
#include "ctrlsim/packet.h"

#include <cstdio>

namespace ctrlsim {

std::string toHex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

Bytes fromHex(const std::string &hex)
{
    Bytes b;
    // An odd last digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

CHeader CHeader::parse(const Bytes &packet)
{
    CHeader h;
    // The top two bits are not part of the size: 0xC010 is read as 0x0010, or 16.
    h.size = get16(packet, 0) & 0x3FFF;
    h.sequence = get16(packet, 2);
    h.command = get16(packet, 4);
    h.service = packet[6];
    h.flags = packet[7];
    return h;
}

void CHeader::store(Bytes &packet) const
{
    put16(packet, 0, size);
    put16(packet, 2, sequence);
    put16(packet, 4, command);
    packet[6] = service;
    packet[7] = flags;
}

bool needsProtection(const CHeader &h)
{
    if (h.service != 0)
        return false;
    // The top bit of the command is ignored in the comparison.
    const uint16_t c = h.command & 0x7FFF;
    return c != cmd::Status && c != cmd::GetCertificate && c != cmd::KeyAgreement && c != cmd::Ping;
}

Bytes answerFor(const Bytes &request, size_t size)
{
    Bytes a(size, 0);
    CHeader h = CHeader::parse(request);
    h.size = static_cast<uint16_t>(size);
    h.flags = 0;
    h.store(a);
    return a;
}

Bytes errorFor(const Bytes &request, uint32_t code)
{
    Bytes a = answerFor(request, 12);
    // Replaces the command echoed by answerFor(); the code then fills bytes 8 to 11.
    put16(a, 4, kErrorCommand);
    put32(a, 8, code);
    return a;
}

} // namespace ctrlsim
