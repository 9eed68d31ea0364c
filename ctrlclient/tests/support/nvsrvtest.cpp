/*
 * Gives tests a throwaway host root, file and shell access, byte conversions, a clock that skips
 * waiting, a captured log and synthetic SMBIOS tables. TempRoot, CWaitMovedClock and DebugCapture
 * work by scope: the constructor changes process-wide state and the destructor takes it back, so
 * two living objects of one kind disturb each other. For SMBIOS, the bytes from hostInterface() go
 * into SmbiosBuilder::add(), and write() stores the finished image through writeFile().
 */
#include "support/nvsrvtest.h"

#include "support.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nvsrvtest {

namespace {

// Callback for nftw(): a nonzero result stops the walk, so the first entry that cannot be removed
// ends the clean-up.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

} // namespace

TempRoot::TempRoot()
{
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // literal pointer.
    char pattern[] = "/tmp/nvsrvtestXXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    ::setenv("VYN_ROOT", m_path.c_str(), 1);
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS keeps the
// walk from following links, so a link's target outside the root is left alone.
TempRoot::~TempRoot()
{
    ::unsetenv("VYN_ROOT");
    ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The path is simply appended, so it must begin with a slash. For "/opt/vyn/tmp/server.debug.log"
// the directories down to tmp are created, but not the file.
std::string TempRoot::host(const std::string &absolute) const
{
    std::string full = m_path + absolute;
    makeDirectories(full.substr(0, full.rfind('/')));
    return full;
}

void makeDirectories(const std::string &path)
{
    // Starting at 1 skips the leading slash. "/a/b" creates "/a" and then, once no slash is left,
    // the whole path. Results of mkdir() are ignored, so existing directories do no harm.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

void writeFile(const std::string &path, const std::string &content, unsigned mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the content before the mode changes; the explicit chmod() makes the final
    // mode independent of the umask.
    out.close();
    ::chmod(path.c_str(), mode);
}

void writeFile(const std::string &path, const Bytes &content)
{
    writeFile(path, std::string(content.begin(), content.end()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard error is not captured unless the command redirects it. A status of -1 means that the
// command could not be started or did not exit normally, for example because of a signal.
std::string run(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    // Reading to the end before pclose() keeps a command with much output from blocking or failing
    // on a closed pipe.
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    int rc = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

std::string runOk(const std::string &command)
{
    int status = 0;
    std::string output = run(command, &status);
    // A failed expectation marks the test but does not stop it, so the output is still returned.
    EXPECT_EQ(status, 0) << command;
    return output;
}

std::string toHex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}

std::string toHex(const Bytes &bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Whitespace is accepted between pairs: in "41 42" the blank at index 2 steps back to 1, and the
// loop's += 2 then lands on 3. An odd last digit is dropped, and a pair that starts with no hex
// digit makes std::stoul throw.
Bytes fromHex(const std::string &hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (std::isspace(static_cast<unsigned char>(hex[i]))) {
            --i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes toBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

CWaitMovedClock::CWaitMovedClock(uint32_t realWaitMs) : m_realWaitMs(realWaitMs)
{
    nvsrv::SetChannelClock(this);
}

CWaitMovedClock::~CWaitMovedClock()
{
    nvsrv::SetChannelClock(nullptr);
}

uint64_t CWaitMovedClock::NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The offset only grows, so the time never runs backwards.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 + m_moved;
}

// With a real limit of 50, a wait of 5000 takes 50 ms and, if nothing came, moves the clock by the
// other 4950. When the descriptor is ready or the wait fails, the clock is not moved.
int CWaitMovedClock::WaitMs(int fd, short events, uint32_t ms)
{
    const uint32_t real = std::min(ms, m_realWaitMs);
    const int n = ChannelClock::WaitMs(fd, events, real);
    if (n == 0) {
        m_moved += ms - real;
        m_movedByWaits += ms - real;
    }
    return n;
}

DebugCapture::DebugCapture(const std::string &path) : m_path(path)
{
    nvsrv::EnableDebugLog("NVSRVTEST", m_path.c_str(), nullptr);
}

DebugCapture::~DebugCapture()
{
    nvsrv::CloseDebugLog();
}

// Reads the file anew at each call, so a test can look while the log is still open.
std::string DebugCapture::text() const
{
    return readFile(m_path);
}

SmbiosBuilder &SmbiosBuilder::add(uint8_t type, const Bytes &formatted, const std::vector<std::string> &strings,
                                  uint16_t handle)
{
    // Handle 0 asks for the next automatic number, counted from 0x100; an explicit handle leaves
    // that counter alone.
    if (handle == 0)
        handle = m_nextHandle++;
    m_table.push_back(type);
    // The length byte includes the 4-byte header, so the formatted part can be 251 bytes at most.
    m_table.push_back(static_cast<uint8_t>(4 + formatted.size()));
    m_table.push_back(static_cast<uint8_t>(handle));
    m_table.push_back(static_cast<uint8_t>(handle >> 8));
    m_table.insert(m_table.end(), formatted.begin(), formatted.end());
    for (const std::string &s : strings) {
        m_table.insert(m_table.end(), s.begin(), s.end());
        m_table.push_back(0);
    }
    // A string set ends with an additional zero, and an empty set still needs two: "A" is stored
    // as 'A', 0, 0 and no strings as 0, 0.
    if (strings.empty())
        m_table.push_back(0);
    m_table.push_back(0);
    return *this;
}

// Nothing is added to the bytes, so the caller supplies the header, the strings and the closing
// zeros.
SmbiosBuilder &SmbiosBuilder::addRaw(const Bytes &bytes)
{
    m_table.insert(m_table.end(), bytes.begin(), bytes.end());
    return *this;
}

// Only the anchor of the entry point is filled in; its other bytes stay zero. The length limits
// the table bytes alone, not the 31 before them.
Bytes SmbiosBuilder::file(size_t length) const
{
    Bytes image(31, 0);
    const char anchor[] = "_SM_";
    std::memcpy(image.data(), anchor, 4);
    size_t count = length < m_table.size() ? length : m_table.size();
    image.insert(image.end(), m_table.begin(), m_table.begin() + static_cast<long>(count));
    return image;
}

void SmbiosBuilder::write(const std::string &path, size_t length) const
{
    writeFile(path, file(length));
}

Bytes hostInterface(uint8_t addressFormat, const Bytes &address, uint16_t port, size_t dataLength,
                    uint8_t interfaceType, uint8_t deviceType)
{
    Bytes data(dataLength, 0);
    // Shorter data stays all zero, which gives tests a record too small to use and keeps the fixed
    // offsets below inside the buffer.
    if (dataLength >= 92) {
        data[16] = 1;   // host address: static
        data[17] = 1;   // host address format: IPv4
        const uint8_t host[] = {169, 254, 0, 2};
        std::memcpy(&data[18], host, sizeof(host));
        data[50] = 1;
        data[51] = addressFormat;
        std::memcpy(&data[52], address.data(), address.size() < 16 ? address.size() : 16);
        data[84] = static_cast<uint8_t>(port);
        data[85] = static_cast<uint8_t>(port >> 8);
        const std::string name = "bmc";
        // The name is cut to the space after offset 91: 92 bytes of data leave room for "b" only,
        // 94 for the whole "bmc".
        size_t room = dataLength - 91 < name.size() ? dataLength - 91 : name.size();
        data[90] = static_cast<uint8_t>(room);
        std::memcpy(&data[91], name.data(), room);
    }
    // The 8 counts the device type and the seven zeros after it; then come one protocol record,
    // its type and its data length.
    const uint8_t head[] = {interfaceType, 8, deviceType, 0, 0, 0, 0, 0, 0, 0, 1, 4, static_cast<uint8_t>(dataLength)};
    Bytes formatted(sizeof(head) + dataLength);
    std::memcpy(formatted.data(), head, sizeof(head));
    std::copy(data.begin(), data.end(), formatted.begin() + sizeof(head));
    return formatted;
}

} // namespace nvsrvtest
