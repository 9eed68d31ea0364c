// Blackbox feeder interface.
#include "blackbox.h"

#include "packetfields.h"
#include "quibchannel.h"
#include "support.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

using nvsrv::NVSRV_DEBUG_E;
using nvsrv::NVSRV_DEBUG_W;

// Sends feeder and file-store requests to the blackbox service over one shared channel. Apart from
// the calls that open and close the library, a public function checks its arguments, fills a
// Request of fixed size at fixed offsets, lets Execute exchange it and turns a field of the answer
// into its return value; a refused argument or a failed exchange gives -1. InitBlackboxLibrary has
// to come first, and TerminateBlackboxLibrary is counted against it so that the last one closes
// the channel. s_Mutex guards the channel, while this counter is atomic because requests are built
// outside that lock.
std::atomic<uint16_t> BlackboxSequenceCounter{0};

namespace {

// The full size is sent whatever the operation uses. The largest payloads just fill it: a record
// ends at 32 + 976 = 1008 and a filter list at 28 + 4 x 245 = 1008, so the limits below depend on
// this value and on those offsets.
const uint16_t kRequestSize = 1008;
// Room for the largest file chunk: the data starts at offset 80, and 80 + 512 = 592.
const size_t kAnswerSize = 592;
// Bytes up to the end of the 32-bit answer field at an offset.
constexpr size_t Through(size_t at)
{
    return at + 4;
}
// An answer that carries the result field.
const size_t kResultFields = Through(8);
const uint8_t kService = 17;
const int kMaxRecord = 976;
const int kDescriptionSize = 96;
// Ten descriptions of 96 bytes. Placed at offset 28 they end at 988, within the request.
const int kMaxDescriptions = 960;
const int kMaxFilters = 245;
const int kMaxFileChunk = 512;
// Marks a feeder as an array. RegisterBlackboxArrayFeeder sets it, and the plain registration
// refuses it from its caller.
const uint32_t kArrayFeederFlag = 1u << 27;

enum : uint32_t
{
    GroupFiles = 1,
    GroupFeeders = 2,
};

// Sent at offset 20 of a describe request; it is all that tells the three describe calls apart.
enum : uint32_t
{
    DescribeClassKind = 1,
    DescribeCodeKind = 2,
    DescribeFieldKind = 3,
};

// The module state. The mutex lives for the process: a terminate cannot pull it away from a
// thread that is still inside a request.
pthread_mutex_t s_Mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Counts the inits not yet matched by a terminate. It changes only under s_Mutex, so the count and
// the channel change together.
std::atomic<int32_t> s_InitCount{0};
// Null while the library is not open. Read and changed only with s_Mutex held.
HCHANNEL s_Channel = nullptr;

// Holds s_Mutex for a scope, so that an early return releases it too. It cannot be copied, since a
// copy would unlock the mutex a second time.
class Lock
{
public:
    Lock() { pthread_mutex_lock(&s_Mutex); }
    ~Lock() { pthread_mutex_unlock(&s_Mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Returns the same -1 as a failed exchange, so callers can return it directly. Helpers pass on the
// name of the public function, which makes the log show the call that was refused.
int Refuse(const char *function)
{
    NVSRV_DEBUG(NVSRV_DEBUG_E, "%s: Invalid parameter\n", function);
    return -1;
}

// One request and its answer.
class Request
{
public:
    Request(uint32_t group, uint32_t operation)
    {
        // The increment and the value it yields are one atomic step, so threads building requests
        // at once get different numbers until the counter wraps after 65535.
        const QUIBHDR header{kRequestSize, ++BlackboxSequenceCounter, 0, kService, 0};
        std::memcpy(m_request, &header, sizeof header);
        Put(8, group);
        Put(12, operation);
    }

    // Does not check the offset: callers use fixed offsets and limit their lengths beforehand so
    // that the field stays inside the request.
    void Put(size_t at, uint32_t value) { nvsrv::Put32LE(m_request + at, value); }
    void PutText(size_t at, size_t size, const char *text) { nvsrv::PutFieldText(m_request + at, size, text); }
    void PutBytes(size_t at, const void *bytes, size_t length)
    {
        // memcpy must not be given a null pointer even for zero bytes, so an empty block is
        // skipped.
        if (length)
            std::memcpy(m_request + at, bytes, length);
    }

    // The exchange; false as well for an answer shorter than the `fields` bytes the caller reads.
    bool Execute(size_t fields = kResultFields);
    // Whether the answer holds that many bytes; a shorter one is logged.
    bool Holds(size_t fields) const;

    // Reads without a check of its own. Execute or Holds must first have confirmed at least at + 4
    // bytes.
    int32_t Answer(size_t at) const { return static_cast<int32_t>(nvsrv::Get32LE(m_answer + at)); }
    const uint8_t *AnswerBytes(size_t at) const { return m_answer + at; }
    // Bytes of the answer from the offset on, as far as its header claims them.
    size_t AnswerRoom(size_t at) const
    {
        // The size in the header is the answer's own claim, so it is capped at the buffer. A claim
        // of 600 counts as 592, leaving 512 bytes from offset 80; a claim of 60 leaves 0 there, as
        // the comparison keeps the unsigned subtraction from wrapping.
        const size_t size = std::min<size_t>(reinterpret_cast<const QUIBHDR *>(m_answer)->Size, kAnswerSize);
        return size > at ? size - at : 0;
    }

private:
    // Starts zeroed, so fields that an operation does not set are sent as 0.
    uint8_t m_request[kRequestSize] = {};
    uint8_t m_answer[kAnswerSize] = {};
};

bool Request::Holds(size_t fields) const
{
    if (AnswerRoom(0) >= fields)
        return true;
    NVSRV_DEBUG(NVSRV_DEBUG_E, "ExecuteBlackboxRequest: Answer too short (%u bytes)\n",
                static_cast<unsigned>(AnswerRoom(0)));
    return false;
}

// ExecuteBlackboxRequest: the exchange, and once more after a reset when the channel needs one.
bool Request::Execute(size_t fields)
{
    // Held across the exchange, the reset and the second try, so no other thread uses or closes
    // the channel in between.
    Lock lock;
    int rc = QuibPacketExchange(s_Channel, m_request, m_answer, sizeof m_answer);
    if (rc == 0)
        return Holds(fields);
    // Only a value of 1 leads to the reset; with anything else the first failure is final.
    if (QuibNeedsReset(s_Channel) != 1) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ExecuteBlackboxRequest: QuibPacketExchange failed (%d)\n", rc);
        return false;
    }
    NVSRV_DEBUG(NVSRV_DEBUG_W, "ExecuteBlackboxRequest: Attempting to reset channel\n");
    rc = QuibReset(s_Channel);
    if (rc != 0) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ExecuteBlackboxRequest: QuibReset failed (%d)\n", rc);
        return false;
    }
    // Sends the same bytes again, including the sequence number. There is no third try.
    rc = QuibPacketExchange(s_Channel, m_request, m_answer, sizeof m_answer);
    if (rc != 0) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ExecuteBlackboxRequest: QuibPacketExchange failed again (%d)\n", rc);
        return false;
    }
    NVSRV_DEBUG(NVSRV_DEBUG_W, "ExecuteBlackboxRequest: QuibPacketExchange worked after reset\n");
    return Holds(fields);
}

// The answer's result field, or -1 when the exchange failed.
int ResultOf(Request &request)
{
    // The field is passed on unchanged, so a -1 from the service looks the same as a failed
    // exchange.
    return request.Execute() ? request.Answer(8) : -1;
}

int RegisterFeeder(const char *name, int classNumber, uint32_t flags, int size, int count, uint32_t *handle)
{
    Request request(GroupFeeders, 1);
    request.PutText(16, 32, name);
    request.Put(48, static_cast<uint32_t>(classNumber));
    request.Put(52, flags);
    request.Put(56, static_cast<uint32_t>(size));
    request.Put(60, static_cast<uint32_t>(count));
    // The handle lies at offset 12, so the answer must have at least 16 bytes, more than the
    // default check asks for.
    if (!request.Execute(Through(12)))
        return -1;
    *handle = static_cast<uint32_t>(request.Answer(12));
    // The handle has been stored whatever this result is, so callers must look at the result
    // before they use it.
    return request.Answer(8);
}

// The rules shared by both kinds of feeder; the array flag and the count are checked by the
// callers.
bool ValidFeeder(const char *name, int classNumber, int size, const uint32_t *handle)
{
    return name && handle && classNumber >= 1 && classNumber <= 255 && size >= 1;
}

int Describe(const char *function, uint32_t handle, uint32_t kind, int size, const void *descriptions)
{
    // The size must be a whole number of 96-byte descriptions: 192 passes as two, 100 is refused,
    // and so is anything above 960.
    if (handle == 0 || !descriptions || size < kDescriptionSize || size % kDescriptionSize != 0
        || size > kMaxDescriptions)
        return Refuse(function);
    Request request(GroupFeeders, 4);
    request.Put(16, handle);
    request.Put(20, kind);
    request.Put(24, static_cast<uint32_t>(size));
    request.PutBytes(28, descriptions, static_cast<size_t>(size));
    return ResultOf(request);
}

int LogData(const char *function, uint32_t operation, uint32_t handle, int instance, int field, const void *data,
            int size)
{
    // The upper limit keeps the copy inside the request: at offset 32, 976 bytes end exactly at
    // 1008. Operations that use no instance or field pass 0 for them.
    if (handle == 0 || size < 1 || size > kMaxRecord || !data || instance < 0 || field < 0)
        return Refuse(function);
    Request request(GroupFeeders, operation);
    request.Put(16, handle);
    request.Put(20, static_cast<uint32_t>(size));
    request.Put(24, static_cast<uint32_t>(instance));
    request.Put(28, static_cast<uint32_t>(field));
    request.PutBytes(32, data, static_cast<size_t>(size));
    return ResultOf(request);
}

// A file-store request on a name (offset 24, 31 characters) or a path (offset 16, 63).
int NameResult(const char *function, uint32_t operation, const char *name, size_t at, size_t size, int resultAt)
{
    if (!name)
        return Refuse(function);
    Request request(GroupFiles, operation);
    request.PutText(at, size, name);
    // The answer must reach the field that is wanted: 12 bytes for the result at 8, 72 bytes for a
    // value at 68.
    if (!request.Execute(Through(static_cast<size_t>(resultAt))))
        return -1;
    // The result field is returned as it is. A value elsewhere counts only if the result field is
    // 0, and otherwise becomes -1.
    return resultAt == 8 || request.Answer(8) == 0 ? request.Answer(static_cast<size_t>(resultAt)) : -1;
}

// A directory request whose own result is 0 once the exchange succeeded.
int DirectoryRequest(const char *function, uint32_t operation, int handle)
{
    if (handle == 0)
        return Refuse(function);
    Request request(GroupFiles, operation);
    request.Put(80, static_cast<uint32_t>(handle));
    // Only the header has to be present. The result field is not looked at, so 0 means that the
    // exchange worked and nothing more.
    return request.Execute(sizeof(QUIBHDR)) ? 0 : -1;
}

} // namespace

int InitBlackboxLibrary()
{
    Lock lock;
    // fetch_add returns the count before the call, so only the first init opens the channel and
    // later ones share it.
    if (s_InitCount.fetch_add(1) == 0) {
        const int rc = QuibCreate(&s_Channel);
        if (rc != 0) {
            // The count stays raised after a failure, so this init needs its terminate as well,
            // and QuibCreate is tried again only once the count is back at 0.
            s_Channel = nullptr;
            NVSRV_DEBUG(NVSRV_DEBUG_E, "InitBlackboxLibrary: QuibCreate failed (%d)\n", rc);
        }
    }
    // Unlike the calls below, this gives 1 for an open channel and 0 for none.
    return s_Channel ? 1 : 0;
}

void TerminateBlackboxLibrary()
{
    Lock lock;
    // fetch_sub returns the old count, so one is taken off to get the new one.
    const int32_t count = s_InitCount.fetch_sub(1) - 1;
    if (count < 0) {
        // Takes the surplus terminate back. If the count stayed at -1, the next init would not see
        // 0 and would not open the channel.
        s_InitCount.fetch_add(1);
        NVSRV_DEBUG(NVSRV_DEBUG_E, "TerminateBlackboxLibrary: Negative init count!\n");
        return;
    }
    if (count == 0 && s_Channel) {
        QuibClose(s_Channel);
        // Cleared so that a later init reports the channel as open only if it has really made a
        // new one.
        s_Channel = nullptr;
    }
}

int AllocateBlackboxClass(const char *name)
{
    if (!name)
        return Refuse(__func__);
    Request request(GroupFeeders, 13);
    request.PutText(20, 32, name);
    return ResultOf(request);
}

int RegisterBlackboxFeeder(const char *name, int classNumber, uint32_t flags, int size, uint32_t *handle)
{
    // A caller may not set the array flag here, because this path sends a count of 0, which the
    // array registration refuses.
    if (!ValidFeeder(name, classNumber, size, handle) || (flags & kArrayFeederFlag))
        return Refuse(__func__);
    return RegisterFeeder(name, classNumber, flags, size, 0, handle);
}

int RegisterBlackboxArrayFeeder(const char *name, int classNumber, uint32_t flags, int size, int count,
                                uint32_t *handle)
{
    if (!ValidFeeder(name, classNumber, size, handle) || count < 1)
        return Refuse(__func__);
    return RegisterFeeder(name, classNumber, flags | kArrayFeederFlag, size, count, handle);
}

int UnregisterBlackboxFeeder(uint32_t handle)
{
    if (handle == 0)
        return Refuse(__func__);
    Request request(GroupFeeders, 2);
    request.Put(16, handle);
    return ResultOf(request);
}

int SetBlackboxFeederCode(uint32_t handle, uint32_t code)
{
    // The code is unsigned, so the upper limit alone keeps it within 0 to 255.
    if (handle == 0 || code >= 256)
        return Refuse(__func__);
    Request request(GroupFeeders, 3);
    request.Put(16, handle);
    request.Put(20, 2);
    request.Put(28, code);
    return ResultOf(request);
}

int DescribeBlackboxClass(uint32_t handle, int size, const void *descriptions)
{
    return Describe(__func__, handle, DescribeClassKind, size, descriptions);
}

int DescribeBlackboxCode(uint32_t handle, int size, const void *descriptions)
{
    return Describe(__func__, handle, DescribeCodeKind, size, descriptions);
}

int DescribeBlackboxField(uint32_t handle, int size, const void *descriptions)
{
    return Describe(__func__, handle, DescribeFieldKind, size, descriptions);
}

int SetBlackboxFilter(uint32_t handle, int type, int count, const uint32_t *filters)
{
    // A null list is allowed only together with a count of 0, which sends no filters. The count is
    // limited before the loop writes, as 245 filters fill the request to its end.
    if (handle == 0 || count < 0 || (count > 0 && !filters) || count > kMaxFilters)
        return Refuse(__func__);
    Request request(GroupFeeders, 5);
    request.Put(16, handle);
    request.Put(20, static_cast<uint32_t>(type));
    request.Put(24, static_cast<uint32_t>(count));
    // The filters follow one another from offset 28, so the third one, i = 2, goes to offset 36.
    for (int i = 0; i < count; ++i)
        request.Put(28 + 4 * static_cast<size_t>(i), filters[i]);
    return ResultOf(request);
}

int LogBlackboxData(uint32_t handle, const void *data, int size)
{
    return LogData(__func__, 6, handle, 0, 0, data, size);
}

int LogBlackboxText(uint32_t handle, const char *text)
{
    if (!text)
        return Refuse(__func__);
    // The terminating zero is logged too, so "abc" takes 4 bytes. The scan stops after 976 bytes;
    // a text that long gives 977, which LogData refuses instead of cutting it. The longest text
    // accepted has 975 characters.
    const size_t size = strnlen(text, kMaxRecord) + 1;
    return LogData(__func__, 6, handle, 0, 0, text, static_cast<int>(size));
}

int LogBlackboxDataArray(uint32_t handle, const void *data, int size)
{
    return LogData(__func__, 7, handle, 0, 0, data, size);
}

int LogBlackboxDataInstance(uint32_t handle, int instance, int field, const void *data, int size)
{
    return LogData(__func__, 8, handle, instance, field, data, size);
}

// The overload without a field uses an operation of its own and sends 0 in the field's place.
int LogBlackboxDataInstance(uint32_t handle, int instance, const void *data, int size)
{
    return LogData(__func__, 9, handle, instance, 0, data, size);
}

int LogBlackboxDataStatic(uint32_t handle, const void *data, int size)
{
    return LogData(__func__, 11, handle, 0, 0, data, size);
}

int OpenBlackboxFile(const char *name, const char *mode)
{
    if (!name || !mode)
        return Refuse(__func__);
    Request request(GroupFiles, 1);
    request.PutText(24, 32, name);
    request.PutText(60, 8, mode);
    if (!request.Execute(Through(20)))
        return -1;
    // The handle is taken from offset 20 only when the result field is 0. The other file calls
    // refuse a handle of 0.
    return request.Answer(8) == 0 ? request.Answer(20) : -1;
}

int CloseBlackboxFile(int handle)
{
    if (handle == 0)
        return Refuse(__func__);
    Request request(GroupFiles, 2);
    request.Put(20, static_cast<uint32_t>(handle));
    return ResultOf(request);
}

int ReadBlackboxFile(int handle, void *buffer, int length)
{
    if (handle == 0 || !buffer || length < 1)
        return Refuse(__func__);
    // One call reads at most 512 bytes, so a caller that wants more has to call again until it has
    // everything.
    const int wanted = std::min(length, kMaxFileChunk);
    Request request(GroupFiles, 3);
    request.Put(20, static_cast<uint32_t>(handle));
    request.Put(68, static_cast<uint32_t>(wanted));
    if (!request.Execute(Through(16)))
        return -1;
    const int32_t read = request.Answer(16);
    // Zero and negative values go back unchanged, and the buffer is not touched.
    if (read <= 0)
        return read;
    // The count is limited three ways: by what the service reports, by what was asked for, which
    // protects the caller's buffer, and by what the answer holds. With 512 reported and asked for
    // but an answer of 336 bytes, 336 - 80 = 256 are copied and returned.
    const size_t copied = std::min({static_cast<size_t>(read), static_cast<size_t>(wanted), request.AnswerRoom(80)});
    std::memcpy(buffer, request.AnswerBytes(80), copied);
    return static_cast<int>(copied);
}

int WriteBlackboxFile(int handle, const void *data, int length)
{
    if (handle == 0 || !data || length < 1)
        return Refuse(__func__);
    // At most 512 bytes go out per call. The return value is the count from the answer, so the
    // caller has to send the rest itself.
    const int chunk = std::min(length, kMaxFileChunk);
    Request request(GroupFiles, 4);
    request.Put(20, static_cast<uint32_t>(handle));
    request.Put(68, static_cast<uint32_t>(chunk));
    request.PutBytes(80, data, static_cast<size_t>(chunk));
    return request.Execute(Through(16)) ? request.Answer(16) : -1;
}

int SeekBlackboxFile(int handle, int offset, int origin)
{
    if (handle == 0 || origin < 0 || origin > 2)
        return Refuse(__func__);
    Request request(GroupFiles, 5);
    request.Put(20, static_cast<uint32_t>(handle));
    // The offset may be negative: the cast keeps its bit pattern, so -1 is sent as 0xFFFFFFFF.
    request.Put(72, static_cast<uint32_t>(offset));
    request.Put(76, static_cast<uint32_t>(origin));
    return ResultOf(request);
}

int DeleteBlackboxFile(const char *name)
{
    return NameResult(__func__, 6, name, 24, 32, 8);
}

int GetBlackboxFileSize(const char *name)
{
    // The size comes from offset 68 and counts only if the result field is 0, which the helper
    // checks.
    return NameResult(__func__, 11, name, 24, 32, 68);
}

int OpenBlackboxDir(const char *path)
{
    if (!path)
        return Refuse(__func__);
    Request request(GroupFiles, 7);
    // The path field takes up offsets 16 to 79, directly before offset 80, where the other
    // directory requests carry the handle.
    request.PutText(16, 64, path);
    return request.Execute(Through(80)) ? request.Answer(80) : -1;
}

int ReadBlackboxDir(int handle, BLACKBOX_DIR_ENTRY *entry)
{
    if (handle == 0 || !entry)
        return Refuse(__func__);
    Request request(GroupFiles, 8);
    request.Put(80, static_cast<uint32_t>(handle));
    if (!request.Execute(Through(84)))
        return -1;
    // A zero here means that the answer brings no entry. It gets -3, so that callers can tell this
    // case from a failed request.
    if (request.Answer(84) == 0)
        return -3;
    // Checked only now, because an answer without an entry may be shorter. The copy below needs
    // the whole entry from offset 88 on.
    if (!request.Holds(88 + sizeof *entry))
        return -1;
    std::memcpy(entry, request.AnswerBytes(88), sizeof *entry);
    // The name is ended here and its length capped to match, so callers can rely on both even if
    // the service filled the whole field.
    entry->Name[sizeof entry->Name - 1] = 0;
    entry->NameLength = std::min<uint8_t>(entry->NameLength, sizeof entry->Name - 1);
    return request.Answer(8);
}

int CloseBlackboxDir(int handle)
{
    return DirectoryRequest(__func__, 9, handle);
}

int ChangeBlackboxDir(const char *path)
{
    if (!path)
        return Refuse(__func__);
    Request request(GroupFiles, 10);
    request.PutText(16, 64, path);
    // As with closing and rewinding a directory, only the exchange counts; the result field in the
    // answer does not affect the return value.
    return request.Execute(sizeof(QUIBHDR)) ? 0 : -1;
}

int RewindBlackboxDir(int handle)
{
    return DirectoryRequest(__func__, 12, handle);
}
