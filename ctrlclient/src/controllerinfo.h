// Controller information over TOLM commands: the controller status (generation, firmware
// version and build date, security state), the pass string and repository file downloads.
#pragma once

#include "tolmcommands.h"

#include <cstdint>

namespace TOLM {
namespace CMD {

// The controller status (command 2). With a holder it runs at once.
class GetStatus : public COMMAND
{
public:
    enum { RequestSize = 8, AnswerBufferSize = 100 };

    explicit GetStatus(Channel *channel);

    uint32_t Generation() const;
    uint32_t SecurityState() const;
    uint32_t Major() const { return ResponseBuffer[17]; }
    uint32_t Minor() const { return ResponseBuffer[16]; }
    uint32_t BuildValue() const;

    uint8_t RequestBuffer[RequestSize];
    uint8_t ResponseBuffer[AnswerBufferSize];
};

// The OEM command (0x129); here only its repository file transfer.
class GetOEM : public COMMAND
{
public:
    enum { RequestSize = 152, AnswerBufferSize = 2088, MaxChunk = 2048 };

    explicit GetOEM(Channel *channel);

    // Asks for the chunk of the file at the offset; an empty name resets the transfer.
    bool RequestChunk(const char *fileName, uint32_t offset);
    uint32_t ChunkLength() const;
    const uint8_t *Chunk() const { return ResponseBuffer + 40; }

    uint8_t RequestBuffer[RequestSize];
    uint8_t ResponseBuffer[AnswerBufferSize];
};

// The legacy flash command (0x50); here only its pass string.
class LegacyFlash : public COMMAND
{
public:
    enum { RequestSize = 12, AnswerBufferSize = 189 };

    explicit LegacyFlash(Channel *channel);

    bool RequestPassString();

    uint8_t RequestBuffer[RequestSize];
    uint8_t ResponseBuffer[AnswerBufferSize];
};

} // namespace CMD
} // namespace TOLM

namespace Tesk {

struct FIRMWARE_VERSION
{
    uint32_t Generation;
    uint32_t Major;
    uint32_t Minor;
    uint32_t Year; // the build date; all three 0 without one
    uint32_t Month;
    uint32_t Day;
};

// Each operation runs on the caller's channel, or with null on a channel of its own.
bool GetFirmwareVersion(TOLM::Channel *channel, uint32_t *major, uint32_t *minor, uint32_t *generation,
                        uint32_t *buildValue);
bool GetFirmwareVersion(TOLM::Channel *channel, FIRMWARE_VERSION *version);
// generation << 24 | major << 16 | minor << 8; 0 on failure.
uint32_t GetFirmwareVersionNumber(TOLM::Channel *channel);
// The generation cached by the first successful version query, asked for while it is 0.
uint32_t GetGeneration(TOLM::Channel *channel);
nvsrv::Text GetFirmwareVersionString(TOLM::Channel *channel);
nvsrv::Text FormatFirmwareVersion(const TOLM::CMD::GetStatus &status);
// 0 when the status cannot be read.
uint32_t GetSecurityState(TOLM::Channel *channel);
nvsrv::Text GetPassString(TOLM::Channel *channel);
// Downloads a repository file to the path: 0 when the file was written, 1 on failure.
int GetFileFromRepo(TOLM::Channel *channel, const char *fileName, const char *path);

} // namespace Tesk
