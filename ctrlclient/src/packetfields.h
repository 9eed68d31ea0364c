// Little-endian fields and fixed text fields of the controller's command packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nvsrv {

inline void Put16LE(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void Put32LE(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t Get32LE(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

// Copies at most size - 1 characters of the text into a zeroed field of that size.
inline void PutFieldText(uint8_t *field, size_t size, const char *text)
{
    if (text)
        std::memcpy(field, text, strnlen(text, size - 1));
}

} // namespace nvsrv
