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

// The controller generation in a status answer: a code at byte 68, a number at byte 71 for
// codes above 5 (0 reads as 3).
inline uint32_t StatusGeneration(const uint8_t *answer)
{
    const uint8_t code = answer[68];
    if (code < 4)
        return 1;
    if (code == 4)
        return 2;
    if (code == 5)
        return 3;
    return answer[71] ? answer[71] : 3;
}

// The bytes a status answer must hold for the fields its generation is read from: the code,
// the number after a code above 5, and the security state (byte 72) of generations above 4.
inline size_t StatusAnswerSize(const uint8_t *answer)
{
    if (StatusGeneration(answer) > 4)
        return 73;
    return answer[68] > 5 ? 72 : 69;
}

} // namespace nvsrv
