// Byte strings and little-endian fields of the channel packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ctrlsim {

using Bytes = std::vector<uint8_t>;

// Unchecked: both bytes must lie inside b, so callers test the packet's length first. The bytes 34
// 12 read as 0x1234.
inline uint16_t get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t get32(const Bytes &b, size_t at)
{
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // shift into the sign bit.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8)
        | (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Overwrites in place and never grows b, so at + src.size() must not exceed b.size().
inline void putBytes(Bytes &b, size_t at, const Bytes &src)
{
    std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

inline Bytes slice(const Bytes &b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The zero-terminated text in a fixed field.
inline std::string fieldText(const Bytes &b, size_t at, size_t n)
{
    std::string s;
    // Stops at a zero, the field's end or the packet's end, so a full field needs no terminator
    // and a short packet gives shorter or empty text.
    for (size_t i = at; i < at + n && i < b.size() && b[i]; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

std::string toHex(const Bytes &b);
Bytes fromHex(const std::string &hex);

} // namespace ctrlsim
