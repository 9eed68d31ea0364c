// Controller information commands.
#include "controllerinfo.h"

#include "packetfields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

using nvsrv::Get32LE;
using nvsrv::NVSRV_DEBUG_E;
using nvsrv::Put32LE;

namespace {

// The TOLM command numbers passed to InitRequest, then the operation codes that two of them carry
// at byte 8 of the request.
const uint16_t kStatusCommand = 0x0002;
const uint16_t kOemCommand = 0x0129;
const uint16_t kLegacyFlashCommand = 0x0050;
const uint32_t kRepoFileOperation = 7;
const uint32_t kPassStringOperation = 4;
// Byte offset of the pass string in the legacy flash answer. The 189-byte answer buffer leaves at
// most 123 bytes for the text.
const size_t kPassStringAt = 66;
// How often the first chunk of a download is asked for while it comes back empty.
const int kEmptyFirstChunkTries = 3;

// Zero means that no generation is known yet. The first non-zero generation read through any
// channel stays for the life of the process, since the store happens only while this is 0.
std::atomic<uint32_t> s_CachedGeneration{0};

// A module use and a channel of its own for an operation called without a channel.
class OwnChannel
{
public:
    OwnChannel()
        : m_module()
        , m_holder(0)
    {
    }
    // The channel closes here while the module is still in use. Members are destroyed in reverse
    // order of declaration, so QuibTerminate runs after m_holder is gone; m_module must stay
    // declared first.
    ~OwnChannel() { m_holder.Close(); }
    TOLM::Channel *Holder() { return &m_holder; }

private:
    struct ModuleUse
    {
        ModuleUse() { QuibInitialize(nullptr); }
        ~ModuleUse() { QuibTerminate(); }
    };
    ModuleUse m_module;
    TOLM::Channel m_holder;
};

// Runs the operation on the caller's channel, or on a temporary one when given null. The temporary
// channel ends when this function returns, so an operation must return a plain value that doesn't
// refer to the channel or to a command built on it.
template <class Operation> auto OnChannel(TOLM::Channel *channel, Operation operation)
{
    if (channel)
        return operation(channel);
    OwnChannel own;
    return operation(own.Holder());
}

// Whether the status command run at construction succeeded; a failure is logged under the
// caller's name.
bool ReadStatus(const TOLM::CMD::GetStatus &status, const char *function)
{
    // Both the transport's result and the controller's own result must be 0 before a caller may
    // use the answer's fields.
    if (status.TransactionStatus == 0 && status.CommandStatus == 0)
        return true;
    TOLM::LogFailure(function, status);
    return false;
}

// Lets a caller pass null for the values it doesn't want.
void Assign(uint32_t *out, uint32_t value)
{
    if (out)
        *out = value;
}

// The download into a temporary file beside the destination, renamed over it only when whole.
class PartialFile
{
public:
    // Nothing is opened yet; the temporary file appears at the first Append. A null path becomes
    // empty, which Open refuses, so the first Append then fails.
    explicit PartialFile(const char *path)
        : m_path(path ? path : "")
    {
    }
    ~PartialFile() { Discard(); }

    bool Append(const uint8_t *bytes, size_t length)
    {
        // An empty chunk also opens the file, and then succeeds, because writing 0 bytes returns
        // 0.
        if (!m_file && !Open())
            return false;
        return std::fwrite(bytes, 1, length, m_file) == length;
    }

    // Puts the finished file in place. The data is flushed and synced before the rename, so the
    // destination name never refers to content that failed to reach the disk. The stream is closed
    // even after a failed flush, and any failure removes the temporary file and leaves an existing
    // destination as it was.
    bool Commit()
    {
        if (!m_file && !Open())
            return false;
        const bool written = std::fflush(m_file) == 0 && fsync(fileno(m_file)) == 0;
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (written && closed && std::rename(m_temporary.c_str(), m_path.c_str()) == 0) {
            // Forgetting the name keeps the destructor's Discard from trying to unlink a file that
            // has already been renamed.
            m_temporary.clear();
            return true;
        }
        Discard();
        return false;
    }

    // Can run repeatedly: it clears both the stream and the name, so the destructor finds nothing
    // to do after an explicit call.
    void Discard()
    {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        if (!m_temporary.empty())
            unlink(m_temporary.c_str());
        m_temporary.clear();
    }

private:
    bool Open()
    {
        if (m_path.empty())
            return false;
        // The temporary name shares the destination's directory, which keeps both on one file
        // system as rename requires.
        std::string name = m_path + ".XXXXXX";
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0)
            return false;
        // Recorded before fdopen, so that Discard can remove the file when fdopen fails.
        m_temporary = name;
        // mkostemp creates the file readable by its owner only; this lets other users read the
        // download.
        fchmod(fd, 0644);
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            close(fd);
            Discard();
        }
        return m_file != nullptr;
    }

    std::string m_path;
    std::string m_temporary;
    FILE *m_file = nullptr;
};

// Ends a failed download: the partial file goes and the controller's transfer is reset.
int AbandonDownload(TOLM::CMD::GetOEM &command, PartialFile &file)
{
    // The return value is 1 even if the reset succeeds, so that Download can return it directly as
    // its failure result.
    file.Discard();
    if (!command.RequestChunk("", 0))
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::GetFileFromRepo: Reseting the file transfer request failed\n");
    return 1;
}

// Fetches chunks until one is shorter than 2048 bytes, then commits. A 5000-byte file arrives as
// 2048, 2048 and 904 bytes. A 4096-byte file needs a third request, whose empty chunk ends it.
int Download(TOLM::Channel *channel, const char *fileName, const char *path)
{
    TOLM::CMD::GetOEM command(channel);
    PartialFile file(path);
    uint32_t offset = 0;
    for (int emptyFirstChunks = 0;;) {
        if (!command.RequestChunk(fileName, offset)) {
            TOLM::LogFailure("Tesk::GetFileFromRepo", command);
            return AbandonDownload(command, file);
        }
        // RequestChunk has already checked this length against both MaxChunk and the size of the
        // answer, so Append stays within the response buffer.
        const uint32_t length = command.ChunkLength();
        if (!file.Append(command.Chunk(), length)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::GetFileFromRepo: Can't write %s\n", path ? path : "");
            return AbandonDownload(command, file);
        }
        offset += length;
        // The offset is 0 only while no data has arrived. The first two empty answers are asked
        // for again and the third gives up, so an empty repository file counts as a failure.
        if (offset == 0) {
            if (++emptyFirstChunks < kEmptyFirstChunkTries)
                continue;
            NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::GetFileFromRepo: No data for %s\n", fileName);
            return AbandonDownload(command, file);
        }
        if (length == TOLM::CMD::GetOEM::MaxChunk)
            continue;
        if (file.Commit())
            return 0;
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::GetFileFromRepo: Can't write %s\n", path ? path : "");
        return AbandonDownload(command, file);
    }
}

} // namespace

namespace TOLM {
namespace CMD {

GetStatus::GetStatus(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, AnswerBufferSize, 0, true, true)
{
    InitRequest(RequestSize, kStatusCommand);
    // Without a channel the command doesn't run, and the accessors would otherwise read
    // uninitialised bytes.
    std::memset(ResponseBuffer, 0, sizeof ResponseBuffer);
    // An answer too short for its fields would read as an older, unsecured controller.
    if (channel && Execute() && AnswerSize() < nvsrv::StatusAnswerSize(ResponseBuffer))
        RefuseAnswer();
}

uint32_t GetStatus::Generation() const
{
    return nvsrv::StatusGeneration(ResponseBuffer);
}

uint32_t GetStatus::SecurityState() const
{
    // Byte 72 is read only for generations above 4; earlier ones report the fixed state 3.
    return Generation() > 4 ? ResponseBuffer[72] : 3;
}

uint32_t GetStatus::BuildValue() const
{
    // A little-endian value at bytes 18 to 21. Its upper 16 bits carry the build date, and 0 means
    // there is none.
    return Get32LE(ResponseBuffer + 18);
}

GetOEM::GetOEM(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, AnswerBufferSize, 0, true, false)
{
    InitRequest(RequestSize, kOemCommand);
    std::memset(ResponseBuffer, 0, sizeof ResponseBuffer);
}

bool GetOEM::RequestChunk(const char *fileName, uint32_t offset)
{
    // The same command object serves every chunk, so the previous request's fields are cleared
    // before the new ones are set. The 128-byte name field at offset 24 ends exactly at the
    // 152-byte request size.
    ClearRequest(RequestBuffer);
    Put32LE(RequestBuffer + 8, kRepoFileOperation);
    Put32LE(RequestBuffer + 16, offset);
    nvsrv::PutFieldText(RequestBuffer + 24, 128, fileName);
    if (!Execute())
        return false;
    const uint32_t length = ChunkLength();
    // The limit is tested first, so 40 + length can't wrap. A full chunk needs 40 + 2048 = 2088
    // bytes, the whole answer buffer.
    if (length > MaxChunk || 40 + length > AnswerSize()) {
        RefuseAnswer();
        return false;
    }
    return true;
}

uint32_t GetOEM::ChunkLength() const
{
    return Get32LE(ResponseBuffer + 24);
}

LegacyFlash::LegacyFlash(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, AnswerBufferSize, 0, true, true)
{
    InitRequest(RequestSize, kLegacyFlashCommand);
    std::memset(ResponseBuffer, 0, sizeof ResponseBuffer);
}

bool LegacyFlash::RequestPassString()
{
    ClearRequest(RequestBuffer);
    Put32LE(RequestBuffer + 8, kPassStringOperation);
    return Execute();
}

} // namespace CMD
} // namespace TOLM

namespace Tesk {

// Reads the status once and hands out the requested parts. On failure the outputs are left
// untouched.
bool GetFirmwareVersion(TOLM::Channel *channel, uint32_t *major, uint32_t *minor, uint32_t *generation,
                        uint32_t *buildValue)
{
    return OnChannel(channel, [&](TOLM::Channel *holder) {
        const TOLM::CMD::GetStatus status(holder);
        if (!ReadStatus(status, "Tesk::GetFirmwareVersion"))
            return false;
        uint32_t unset = 0;
        // Stores only while the cache is 0, so later queries don't change what GetGeneration
        // returns.
        s_CachedGeneration.compare_exchange_strong(unset, status.Generation());
        Assign(major, status.Major());
        Assign(minor, status.Minor());
        Assign(generation, status.Generation());
        Assign(buildValue, status.BuildValue());
        return true;
    });
}

bool GetFirmwareVersion(TOLM::Channel *channel, FIRMWARE_VERSION *version)
{
    uint32_t build = 0;
    FIRMWARE_VERSION v{};
    if (!version || !GetFirmwareVersion(channel, &v.Major, &v.Minor, &v.Generation, &build))
        return false;
    // The date packs years since 1990 in bits 10 to 15, the month in bits 6 to 9 and the day in
    // bits 1 to 5. For example 0x5962 gives 22, 5 and 17, which is 17 May 2012.
    const uint32_t date = build >> 16;
    if (build != 0) {
        v.Year = 1990 + ((date >> 10) & 0x3F);
        v.Month = (date >> 6) & 0xF;
        v.Day = (date >> 1) & 0x1F;
    }
    *version = v;
    return true;
}

uint32_t GetFirmwareVersionNumber(TOLM::Channel *channel)
{
    uint32_t major = 0, minor = 0, generation = 0;
    if (!GetFirmwareVersion(channel, &major, &minor, &generation, nullptr))
        return 0;
    // Generation 5 with version 2.10 gives 0x05020A00. Major and minor are single answer bytes, so
    // they can't spill into their neighbours.
    return generation << 24 | major << 16 | minor << 8;
}

uint32_t GetGeneration(TOLM::Channel *channel)
{
    // Once the cache is filled the channel isn't used. A failed query leaves 0, which is returned,
    // and the next call asks again.
    if (s_CachedGeneration.load() == 0)
        GetFirmwareVersion(channel, nullptr, nullptr, nullptr, nullptr);
    return s_CachedGeneration.load();
}

nvsrv::Text FormatFirmwareVersion(const TOLM::CMD::GetStatus &status)
{
    nvsrv::Text suffix;
    const uint32_t build = status.BuildValue();
    if (build != 0) {
        const uint32_t date = build >> 16;
        suffix.Format(" (%02u/%02u/%04u)", (date >> 6) & 0xF, (date >> 1) & 0x1F, 1990 + ((date >> 10) & 0x3F));
    }
    nvsrv::Text text;
    // Gives for example "Tesk 5 version 2.10 (05/17/2012)", with the month first; the bracketed
    // date is left out when the build value is 0.
    text.Format("Tesk %u version %u.%02u%s", status.Generation(), status.Major(), status.Minor(), suffix.CStr());
    return text;
}

nvsrv::Text GetFirmwareVersionString(TOLM::Channel *channel)
{
    return OnChannel(channel, [](TOLM::Channel *holder) {
        const TOLM::CMD::GetStatus status(holder);
        return ReadStatus(status, "Tesk::GetFirmwareVersionString") ? FormatFirmwareVersion(status) : nvsrv::Text();
    });
}

uint32_t GetSecurityState(TOLM::Channel *channel)
{
    return OnChannel(channel, [](TOLM::Channel *holder) {
        const TOLM::CMD::GetStatus status(holder);
        return ReadStatus(status, "Tesk::GetSecurityState") ? status.SecurityState() : 0u;
    });
}

nvsrv::Text GetPassString(TOLM::Channel *channel)
{
    return OnChannel(channel, [](TOLM::Channel *holder) {
        TOLM::CMD::LegacyFlash command(holder);
        if (!command.RequestPassString()) {
            TOLM::LogFailure("Tesk::GetPassString", command);
            return nvsrv::Text();
        }
        const uint32_t size = command.AnswerSize();
        const char *text = reinterpret_cast<const char *>(command.ResponseBuffer + kPassStringAt);
        // The size test comes first because the subtraction would wrap on a shorter answer. The
        // text ends at its zero or at the end of the answer: a 70-byte answer yields at most 4
        // characters.
        return size > kPassStringAt ? nvsrv::Text(text, strnlen(text, size - kPassStringAt)) : nvsrv::Text();
    });
}

int GetFileFromRepo(TOLM::Channel *channel, const char *fileName, const char *path)
{
    const char *name = fileName ? fileName : "";
    return OnChannel(channel, [&](TOLM::Channel *holder) { return Download(holder, name, path); });
}

} // namespace Tesk
