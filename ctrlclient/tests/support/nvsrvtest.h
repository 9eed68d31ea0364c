// Helpers of the client library's tests: a temporary host root, files, commands, hex text,
// the library's debug log into a file, and an SMBIOS table builder.
#pragma once

#include "quibchannel.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace nvsrvtest {

using Bytes = std::vector<uint8_t>;

// A temporary directory that VYN_ROOT names while the object lives; removed at the end.
class TempRoot
{
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return m_path; }
    // The host path below the root, its parent directories created.
    std::string host(const std::string &absolute) const;

private:
    std::string m_path;
};

void writeFile(const std::string &path, const std::string &content, unsigned mode = 0644);
void writeFile(const std::string &path, const Bytes &content);
std::string readFile(const std::string &path);
void makeDirectories(const std::string &path);

// Runs a shell command; its standard output, and the exit status in *status.
std::string run(const std::string &command, int *status = nullptr);
// Runs a command that must succeed (fails the current test otherwise).
std::string runOk(const std::string &command);

std::string toHex(const uint8_t *bytes, size_t length);
std::string toHex(const Bytes &bytes);
Bytes fromHex(const std::string &hex);
Bytes toBytes(const std::string &text);

// A channel clock, installed while it lives, on which sleeps take no time and a descriptor wait
// longer than realWaitMs waits that long for real and, when nothing came, moves the clock by the rest.
class CWaitMovedClock : public nvsrv::ChannelClock
{
public:
    explicit CWaitMovedClock(uint32_t realWaitMs);
    ~CWaitMovedClock() override;
    CWaitMovedClock(const CWaitMovedClock &) = delete;
    CWaitMovedClock &operator=(const CWaitMovedClock &) = delete;

    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override { m_moved += ms; }
    int WaitMs(int fd, short events, uint32_t ms) override;
    // The milliseconds the descriptor waits moved the clock by.
    uint64_t movedByWaits() const { return m_movedByWaits; }

private:
    const uint32_t m_realWaitMs;
    std::atomic<uint64_t> m_moved{0};
    std::atomic<uint64_t> m_movedByWaits{0};
};

// The library's debug log written to a file for the life of the object.
class DebugCapture
{
public:
    explicit DebugCapture(const std::string &path);
    ~DebugCapture();
    std::string text() const;

private:
    std::string m_path;
};

// Builds an SMBIOS table file: a 31-byte entry point and the records added.
class SmbiosBuilder
{
public:
    // A record: its type, the formatted bytes after the 4-byte header, and its strings.
    SmbiosBuilder &add(uint8_t type, const Bytes &formatted, const std::vector<std::string> &strings = {},
                       uint16_t handle = 0);
    // A record with a raw header length byte (for malformed records).
    SmbiosBuilder &addRaw(const Bytes &bytes);
    Bytes table() const { return m_table; }
    // The file image; truncated to `length` table bytes when given.
    Bytes file(size_t length = SIZE_MAX) const;
    void write(const std::string &path, size_t length = SIZE_MAX) const;

private:
    Bytes m_table;
    uint16_t m_nextHandle = 0x100;
};

// Formatted bytes of a type-42 network host interface with one Redfish-over-IP protocol
// record of the given data length (92 at least for a usable one).
Bytes hostInterface(uint8_t addressFormat, const Bytes &address, uint16_t port, size_t dataLength = 92,
                    uint8_t interfaceType = 0x40, uint8_t deviceType = 2);

} // namespace nvsrvtest
