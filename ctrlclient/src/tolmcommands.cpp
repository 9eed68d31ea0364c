// TOLM command framework and the BLOB store.
#include "tolmcommands.h"

#include "crypto.h"
#include "packetfields.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

using nvsrv::NVSRV_DEBUG_E;
using nvsrv::NVSRV_DEBUG_S;
using nvsrv::Get32LE;
using nvsrv::Put16LE;
using nvsrv::Put32LE;
using nvsrv::PutFieldText;

namespace {

// The two store commands differ in use: the newer one carries every single-BLOB operation and the
// Redfish tunnel, while the legacy one is sent here only to list names.
const uint16_t kBlobCommand = 0x11C;
const uint16_t kLegacyBlobCommand = 0x108;
const char kTunnelNamespace[] = "volatile";
const int kTunnelTimeout = 60000;
const uint32_t kListBusy = 101;
const uint32_t kListMore = 1;
const uint32_t kListWaitMs = 2500;

// Value of the operation byte. OpRedfish and OpList share 7 without a clash because they travel
// under different commands: the tunnel under kBlobCommand, the list under kLegacyBlobCommand.
enum : uint8_t
{
    OpCreate = 1,
    OpWrite = 2,
    OpGetInfo = 3,
    OpRead = 4,
    OpDelete = 5,
    OpFinalize = 6,
    OpRedfish = 7,
    OpList = 7,
};

// Request fields of the BLOB command.
enum : size_t
{
    // Offsets count from the start of the packet, header included. Several operations reuse the
    // same bytes, so an offset has a meaning only together with its operation. The two names take
    // 48 bytes, 12 to 59, so fields start at 60. A write then has its 64-byte ifMatch at 60, the
    // offset at 124, the length at 128, the new ETag at 132 and the data at 196.
    AtOperation = 8,
    AtNames = 12,
    AtFields = 60,
    AtCreateIfNoneMatch = 428,
    AtWriteOffset = 124,
    AtWriteLength = 128,
    AtWriteNewETag = 132,
    AtWriteData = 196,
    AtReadLength = 64,
    AtReadIfMatch = 68,
    AtTunnelPlacement = 12,
    AtTunnelResponseNames = 16,
    AtTunnelLength = 64,
    AtTunnelRequest = 68,
};

// Answer fields.
enum : size_t
{
    // Offset 16 is used in two ways: a chunk read finds its data there, a tunnel answer its inline
    // length, with the text following at 20.
    AtStatus = 8,
    AtLength = 12,
    AtData = 16,
    AtTunnelAnswerLength = 16,
    AtTunnelAnswer = 20,
    AtListCount = 40,
    AtListNames = 44,
};

const size_t kTextField = 64;

bool IsEmpty(const char *text)
{
    return !text || !*text;
}

const char *Show(const char *text)
{
    return text ? text : "";
}

// Only the low 16 bits count, since that is all the packet header carries of the 32-bit counter:
// 0x1FFFF and 0x20000 are both reserved, 0x20001 is not.
bool IsReservedSequence(uint32_t value)
{
    const uint16_t low = static_cast<uint16_t>(value);
    return low == 0 || low == 0xFFFF;
}

// Cuts the text to size - 1 bytes and fills the rest with zeros, so the result is always
// terminated. The source must not be null and size must be at least 1.
void CopyText(char *destination, const char *source, size_t size)
{
    std::memset(destination, 0, size);
    std::memcpy(destination, source, std::min(std::strlen(source), size - 1));
}

} // namespace

namespace TOLM {

// Shared by all channels of the process; being atomic, it gives each increment its own value even
// when several threads send at once.
std::atomic<uint32_t> SequenceCounter{0};

// A failed creation is not thrown but kept in LastStatus, so the caller has to look there.
Channel::Channel(int type)
    : Owned(true)
{
    LastStatus = QuibCreateSpecial(&Handle, type);
}

Channel::~Channel()
{
    if (Owned && Handle)
        QuibClose(Handle);
}

// Closing without a handle succeeds, so a second call is harmless. A channel that does not own its
// handle refuses and keeps it.
int Channel::Close()
{
    if (!Handle) {
        LastStatus = 0;
        return 0;
    }
    if (!Owned) {
        LastStatus = QUIBERR_NotSupported;
        return LastStatus;
    }
    LastStatus = QuibClose(Handle);
    // The handle is forgotten even when QuibClose reported an error, which keeps the destructor
    // from closing it a second time.
    Handle = nullptr;
    Owned = false;
    return LastStatus;
}

COMMAND::COMMAND(Channel *channel, void *request, void *response, uint32_t responseLength, int timeoutMs,
                 bool hasStatus, bool allowReset)
    : ChannelHolder(channel)
    , ResponseLength(responseLength)
    , Request(request)
    , Response(response)
    , Timeout(timeoutMs)
    , HasStatus(hasStatus)
    , AllowReset(allowReset)
{
}

// The header must be written first, because ClearRequest takes the number of bytes to zero from
// its Size field.
void COMMAND::InitRequest(uint16_t size, uint16_t command)
{
    const QUIBHDR header{size, 0, command, 0, 0};
    std::memcpy(Request, &header, sizeof header);
    ClearRequest(Request);
}

// Reads four bytes at offset 8 without a check of its own; Execute has made sure before the call
// that the answer reaches that far.
void COMMAND::ProcessResponse()
{
    if (HasStatus)
        CommandStatus = Get32LE(static_cast<const uint8_t *>(Response) + AtStatus);
}

// Keeps the header and zeroes the rest up to the size it states. The comparison also keeps the
// unsigned subtraction from wrapping for a size smaller than the header.
void COMMAND::ClearRequest(void *request)
{
    const uint16_t size = static_cast<const QUIBHDR *>(request)->Size;
    if (size > sizeof(QUIBHDR))
        std::memset(static_cast<uint8_t *>(request) + sizeof(QUIBHDR), 0, size - sizeof(QUIBHDR));
}

int COMMAND::Exchange(Channel *channel, void *request, void *response, uint32_t responseLength, int timeoutMs)
{
    uint32_t value = ++SequenceCounter;
    // Two more draws are enough when the counter runs undisturbed, as the reserved values are
    // neighbours: 0xFFFF is followed by 0x10000, whose low half is 0, and then by 0x10001, which
    // is usable.
    for (int again = 0; again < 2 && IsReservedSequence(value); ++again)
        value = ++SequenceCounter;
    static_cast<QUIBHDR *>(request)->Sequence = static_cast<uint16_t>(value);
    const int rc = QuibPacketExchangeSpecifyTimeout(channel->Handle, request, response, responseLength, timeoutMs);
    channel->LastStatus = rc;
    return rc;
}

// Runs one exchange, with at most one repeat after a channel reset, and sorts the outcome into two
// results: TransactionStatus for the transport and CommandStatus for the answer's own status. True
// needs both to be 0. A timeoutMs of 0 selects the command's default; a negative one is refused
// before anything is sent.
bool COMMAND::Execute(Channel *channel, int timeoutMs)
{
    if (!channel || !Request || !Response || ResponseLength < sizeof(QUIBHDR) || timeoutMs < 0) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    if (!channel->Handle) {
        TransactionStatus = QUIBERR_NotReady;
        return false;
    }
    int rc = Exchange(channel, Request, Response, ResponseLength, timeoutMs ? timeoutMs : Timeout);
    // These three codes are taken as final: they lead to neither a reset nor a second exchange.
    const bool final = rc == QUIBERR_CommandFailed || rc == QUIBERR_AccessDenied || rc == QUIBERR_NoDevice;
    if (rc != 0 && !final && AllowReset) {
        // If the reset fails, the channel keeps the reset's code while TransactionStatus still
        // reports the first exchange. The repeat goes through Exchange and so gets a fresh
        // sequence number.
        channel->LastStatus = QuibResetAndVerify(channel->Handle, 60);
        if (channel->LastStatus == 0)
            rc = Exchange(channel, Request, Response, ResponseLength, Timeout);
    }
    TransactionStatus = static_cast<uint32_t>(rc);
    if (rc == 0) {
        // CommandStatus is renewed only after a successful exchange. After a transport failure it
        // may still hold the value of an earlier run, so TransactionStatus has to be looked at
        // first.
        CommandStatus = 0;
        // The status occupies bytes 8 to 11, so an answer shorter than 12 bytes has none to read.
        if (HasStatus && AnswerSize() < AtStatus + 4)
            RefuseAnswer();
        else
            ProcessResponse();
    }
    return TransactionStatus == 0 && CommandStatus == 0;
}

// The size the answer claims for itself, limited to the buffer it was received in. Length checks
// build on this value, so a too large Size cannot lead them past the buffer.
uint32_t COMMAND::AnswerSize() const
{
    return std::min<uint32_t>(static_cast<const QUIBHDR *>(Response)->Size, ResponseLength);
}

// Lets code outside Execute report a failure in the same place, so that Finish handles both alike;
// the channel's LastStatus follows.
void COMMAND::SetTransactionFailure(int code)
{
    TransactionStatus = static_cast<uint32_t>(code);
    if (ChannelHolder)
        ChannelHolder->LastStatus = code;
}

// Maps the command's status to the numbers of the public BLOB functions: 100 becomes 1, 101
// becomes 6, 205 becomes 5, and other values below 200 pass unchanged. A transport failure is
// tested first, because CommandStatus says nothing then.
void TranslateStatus(uint32_t &status, const COMMAND &command)
{
    if (command.TransactionStatus != 0) {
        status = Tesk::BLOB::TransactionFailed;
        return;
    }
    const uint32_t s = command.CommandStatus;
    status = s == 100 ? 1 : s == 101 ? 6 : s >= 200 ? s - 200 : s;
}

void LogFailure(const char *function, const COMMAND &command)
{
    const bool byCommand = command.TransactionStatus == 0 && command.CommandStatus != 0;
    NVSRV_DEBUG(NVSRV_DEBUG_E, "%s: %s failed (%lu)\n", function, byCommand ? "Command" : "Transaction",
                static_cast<unsigned long>(byCommand ? command.CommandStatus : command.TransactionStatus));
}

namespace CMD {

BLOB::BLOB(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, AnswerBufferSize, DefaultTimeout, true, true)
{
    InitRequest(RequestSize, kBlobCommand);
}

// The buffers may hold BLOB contents or tunnelled requests and answers, so they are wiped before
// their memory is given back.
BLOB::~BLOB()
{
    nvsrv::SecureZeroMemory(RequestBuffer, sizeof RequestBuffer);
    nvsrv::SecureZeroMemory(ResponseBuffer, sizeof ResponseBuffer);
}

// Fills a 48-byte name block: 16 bytes of namespace, then 32 of key. The tunnel uses the same
// layout at other offsets, which is why the destination is a parameter.
void BLOB::SetNames(uint8_t *destination, const char *nameSpace, const char *key)
{
    std::memset(destination, 0, 48);
    PutFieldText(destination, 16, nameSpace);
    PutFieldText(destination + 16, 32, key);
}

bool BLOB::Prepare(uint8_t operation, const char *nameSpace, const char *key)
{
    if (IsEmpty(nameSpace) || IsEmpty(key)) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    // One command object serves many operations in a row, for example GetInfo and then a chain of
    // ReadChunk calls. Clearing first keeps fields of the previous operation out of this one, so
    // callers must set their own fields after Prepare.
    ClearRequest(RequestBuffer);
    RequestBuffer[AtOperation] = operation;
    SetNames(RequestBuffer + AtNames, nameSpace, key);
    return true;
}

bool BLOB::Run()
{
    return Execute(Timeout);
}

bool BLOB::Create(const char *nameSpace, const char *key, const Tesk::BLOB::INFO *info, const char *ifNoneMatch)
{
    if (!Prepare(OpCreate, nameSpace, key))
        return false;
    // Without an INFO from the caller the BLOB is created with the defaults, which describe
    // uncompressed JSON.
    const Tesk::BLOB::INFO block = info ? *info : Tesk::BLOB::DefaultInfo();
    std::memcpy(RequestBuffer + AtFields, &block, sizeof block);
    PutFieldText(RequestBuffer + AtCreateIfNoneMatch, kTextField, ifNoneMatch);
    return Run();
}

bool BLOB::Delete(const char *nameSpace, const char *key, const char *ifMatch)
{
    if (!Prepare(OpDelete, nameSpace, key))
        return false;
    PutFieldText(RequestBuffer + AtFields, kTextField, ifMatch);
    return Run();
}

bool BLOB::Finalize(const char *nameSpace, const char *key, const char *ifMatch)
{
    if (!Prepare(OpFinalize, nameSpace, key))
        return false;
    PutFieldText(RequestBuffer + AtFields, kTextField, ifMatch);
    return Run();
}

bool BLOB::GetInfo(const char *nameSpace, const char *key, Tesk::BLOB::INFO *info, uint32_t *dataLength)
{
    if (!info && !dataLength) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    if (!Prepare(OpGetInfo, nameSpace, key) || !Run())
        return false;
    // Checked before either output is written, so a short answer leaves the caller's variables
    // untouched.
    if (AnswerSize() < AtData + sizeof(Tesk::BLOB::INFO)) {
        RefuseAnswer();
        return false;
    }
    if (dataLength)
        *dataLength = Get32LE(ResponseBuffer + AtLength);
    if (info) {
        std::memcpy(info, ResponseBuffer + AtData, sizeof *info);
        // The text fields come from the answer and need not be terminated. Zeroing the last byte
        // of each bounds later string reads, at the cost of the final character of a completely
        // filled field.
        for (char *last : {&info->ContentType[63], &info->ContentEncoding[31], &info->ETag[63], &info->Owner[63],
                           &info->Other[139]})
            *last = 0;
    }
    return true;
}

bool BLOB::ReadChunk(const char *nameSpace, const char *key, uint32_t offset, void *buffer, uint32_t wanted,
                     uint32_t *read, const char *ifMatch)
{
    if (!buffer || !read) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    *read = 0;
    if (!Prepare(OpRead, nameSpace, key))
        return false;
    // A larger request is cut to one chunk instead of refused; the caller learns from *read how
    // far it got.
    wanted = std::min(wanted, Tesk::BLOB::ChunkSize);
    Put32LE(RequestBuffer + AtFields, offset);
    Put32LE(RequestBuffer + AtReadLength, wanted);
    PutFieldText(RequestBuffer + AtReadIfMatch, kTextField, ifMatch);
    if (!Run())
        return false;
    const uint32_t length = Get32LE(ResponseBuffer + AtLength);
    // The length is compared with the requested amount first, which protects the caller's buffer;
    // the second test keeps the copy within the bytes received.
    if (length > wanted || AtData + length > AnswerSize()) {
        RefuseAnswer();
        return false;
    }
    std::memcpy(buffer, ResponseBuffer + AtData, length);
    *read = length;
    return true;
}

bool BLOB::WriteChunk(const char *nameSpace, const char *key, uint32_t offset, const void *data, uint32_t length,
                      const char *ifMatch, const char *newETag)
{
    // A null pointer is accepted only with length 0; such a call still sends a write, without
    // data.
    if (length > Tesk::BLOB::ChunkSize || (!data && length)) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    if (!Prepare(OpWrite, nameSpace, key))
        return false;
    PutFieldText(RequestBuffer + AtFields, kTextField, ifMatch);
    Put32LE(RequestBuffer + AtWriteOffset, offset);
    Put32LE(RequestBuffer + AtWriteLength, length);
    // No new ETag is expressed by 63 bytes of 0xFF, with the zero left by Prepare as the 64th. An
    // empty text instead goes through PutFieldText, so null and "" are different requests.
    if (newETag)
        PutFieldText(RequestBuffer + AtWriteNewETag, kTextField, newETag);
    else
        std::memset(RequestBuffer + AtWriteNewETag, 0xFF, kTextField - 1);
    if (length)
        std::memcpy(RequestBuffer + AtWriteData, data, length);
    return Run();
}

// Sends the data in order, one chunk at a time, and stops at the first failure; chunks sent before
// it are not undone. Length 0 succeeds without any exchange.
bool BLOB::Write(const char *nameSpace, const char *key, const void *data, uint32_t length, const char *ifMatch,
                 const char *newETag)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // The offset has 64 bits so that adding a chunk size near the upper end of a 32-bit length
    // cannot wrap round and keep the loop running.
    for (uint64_t offset = 0; offset < length; offset += Tesk::BLOB::ChunkSize) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(Tesk::BLOB::ChunkSize, length - offset));
        if (!WriteChunk(nameSpace, key, offset, bytes + offset, chunk, ifMatch, newETag))
            return false;
    }
    return true;
}

LegacyBLOB::LegacyBLOB(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, AnswerBufferSize, DefaultTimeout, true, true)
{
    InitRequest(RequestSize, kLegacyBlobCommand);
}

bool LegacyBLOB::List(const char *nameSpace, uint32_t startIndex)
{
    if (IsEmpty(nameSpace)) {
        TransactionStatus = QUIBERR_InvalidParameter;
        return false;
    }
    ClearRequest(RequestBuffer);
    RequestBuffer[AtOperation] = OpList;
    Put16LE(RequestBuffer + 10, 25);
    PutFieldText(RequestBuffer + 16, 12, nameSpace);
    // The namespace field takes bytes 16 to 27, so the slash stands directly behind it.
    RequestBuffer[28] = '/';
    Put32LE(RequestBuffer + 32, startIndex);
    return Execute(Timeout);
}

} // namespace CMD
} // namespace TOLM

namespace Tesk {
namespace BLOB {

namespace {

using TOLM::CMD::BLOB;
using TOLM::CMD::LegacyBLOB;

// The end of a public operation: 0, or the translated status after the failure is logged.
uint32_t Finish(bool succeeded, const char *function, const TOLM::COMMAND &command)
{
    if (succeeded)
        return Success;
    uint32_t status = 0;
    // Translation comes down to one number for the caller, while the log line keeps the
    // untranslated code.
    TOLM::TranslateStatus(status, command);
    TOLM::LogFailure(function, command);
    return status;
}

bool HasNames(const TOLM::Channel *channel, const char *nameSpace, const char *key)
{
    return channel && !IsEmpty(nameSpace) && !IsEmpty(key);
}

// Reads the whole BLOB of the known length, chunk by chunk; a chunk without bytes ends it.
bool ReadData(BLOB &command, const char *nameSpace, const char *key, uint32_t length, nvsrv::Buffer &data,
              const char *ifMatch)
{
    data.Clear();
    // The length comes from the store's answer, so it is limited before memory is reserved for it.
    if (length > MaxReadSize) {
        command.SetTransactionFailure(QUIBERR_InvalidParameter);
        return false;
    }
    data.Resize(length, true);
    for (uint32_t received = 0; received < length;) {
        uint32_t read = 0;
        if (!command.ReadChunk(nameSpace, key, received, data.Data() + received,
                               std::min(ChunkSize, length - received), &read, ifMatch))
            return false;
        // Without this a store that keeps answering with zero bytes would hold the loop for ever.
        // Short chunks are fine: the next request starts where the last one ended.
        if (read == 0) {
            command.RefuseAnswer();
            return false;
        }
        received += read;
    }
    return true;
}

// Appends the names of one list answer as the listing rules split them; false for an answer
// whose text does not end within it.
bool AppendNames(const LegacyBLOB &command, std::vector<nvsrv::Text> &names, uint32_t &count)
{
    const uint32_t size = command.AnswerSize();
    if (size <= AtListNames)
        return false;
    const char *text = reinterpret_cast<const char *>(command.ResponseBuffer + AtListNames);
    // Searching for the terminator only within the received bytes; reaching their end means the
    // text is unterminated and the page is refused.
    const size_t length = strnlen(text, size - AtListNames);
    if (length == size - AtListNames)
        return false;
    // The count is the answer's own figure, not the number of names split off below; List advances
    // its start index by it.
    count = Get32LE(command.ResponseBuffer + AtListCount);
    size_t start = 0;
    for (size_t at = 0; at < length; ++at) {
        if (text[at] == '/') {
            names.emplace_back(text + start, at - start);
            start = at + 1;
        }
    }
    // A last name needs no closing slash: "a/b" and "a/b/" both give a and b. An empty text gives
    // no names, while "a//b" gives an empty one in the middle.
    if (start < length)
        names.emplace_back(text + start, length - start);
    return true;
}

// Records the names of a page from `from` on; false when a page brings a name an earlier page gave.
bool TakeNewNames(std::set<std::string> &seen, const std::vector<nvsrv::Text> &names, size_t from)
{
    // The whole page is compared before any of it is recorded, so a name occurring twice within
    // one page passes; only a repeat from an earlier page counts.
    for (size_t i = from; i < names.size(); ++i)
        if (seen.count(std::string(names[i].CStr(), names[i].Length())))
            return false;
    for (size_t i = from; i < names.size(); ++i)
        seen.emplace(names[i].CStr(), names[i].Length());
    return true;
}

// A tunnel key: 31 capital letters from the crypto library's random bytes.
bool MakeKey(char (&key)[32])
{
    uint8_t random[64];
    size_t left = 0;
    for (size_t n = 0; n < 31;) {
        if (left == 0) {
            if (nvsrv::crypto::GenerateRandom(random, sizeof random) != 0)
                return false;
            left = sizeof random;
        }
        const uint8_t byte = random[--left];
        // Bytes 234 to 255 are thrown away, because they would favour the letters A to V. Of the
        // others, 27 gives B and 233 gives Z. The random block is used from its end and refilled
        // when empty.
        if (byte < 234) // 9 * 26: every letter equally likely
            key[n++] = static_cast<char>('A' + byte % 26);
    }
    key[31] = 0;
    return true;
}

// One exchange of the Redfish tunnel and the temporary BLOBs it leaves to delete.
class Tunnel
{
public:
    explicit Tunnel(TOLM::Channel *channel)
        : m_channel(channel)
        , m_command(channel)
    {
    }

    uint32_t Exchange(const char *request, uint32_t length, nvsrv::Buffer &answer);
    void CleanUp();

private:
    uint32_t PlaceRequest(const char *request, uint32_t length);
    uint32_t TakeAnswer(nvsrv::Buffer &answer);
    uint32_t Fail(int code)
    {
        m_command.SetTransactionFailure(code);
        return Finish(false, "Tesk::BLOB::Redfish", m_command);
    }

    TOLM::Channel *m_channel;
    BLOB m_command;
    char m_requestKey[32] = {};
    char m_responseKey[32] = {};
    bool m_requestBlob = false;
    bool m_responseBlob = false;
};

uint32_t Tunnel::Exchange(const char *request, uint32_t length, nvsrv::Buffer &answer)
{
    if (!MakeKey(m_responseKey))
        return Fail(QUIBERR_GeneralFailure);
    // The fields are set directly rather than through Prepare, which would clear them. The nested
    // Create and Write calls in PlaceRequest use command objects of their own, so this buffer
    // survives them.
    BLOB::SetNames(m_command.RequestBuffer + AtTunnelResponseNames, kTunnelNamespace, m_responseKey);
    if (const uint32_t status = PlaceRequest(request, length))
        return status;
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Redfish: Sending request to Tesk\n");
    m_command.RequestBuffer[AtOperation] = OpRedfish;
    if (!m_command.Execute(kTunnelTimeout)) {
        // When the command was answered, even with an error status, the response BLOB may exist,
        // so CleanUp tries to delete it.
        m_responseBlob = m_command.TransactionStatus == 0;
        return Finish(false, "Tesk::BLOB::Redfish", m_command);
    }
    const uint32_t status = TakeAnswer(answer);
    if (status == Success)
        NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Redfish: Received %lu byte response\n",
                    static_cast<unsigned long>(answer.Length()));
    return status;
}

uint32_t Tunnel::PlaceRequest(const char *request, uint32_t length)
{
    uint8_t *fields = m_command.RequestBuffer;
    // A request of up to one chunk travels inside the command, with placement 0. A longer one is
    // first stored as a temporary BLOB, and the command carries placement 1 and that BLOB's names
    // where the text would stand.
    if (length <= ChunkSize) {
        Put32LE(fields + AtTunnelPlacement, 0);
        Put32LE(fields + AtTunnelLength, length);
        std::memcpy(fields + AtTunnelRequest, request, length);
        return Success;
    }
    if (!MakeKey(m_requestKey))
        return Fail(QUIBERR_GeneralFailure);
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Redfish: Creating request data BLOB: %s\n", m_requestKey);
    uint32_t status = Create(m_channel, kTunnelNamespace, m_requestKey, nullptr, nullptr);
    if (status != Success) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::BLOB::Redfish: Can't create request data BLOB\n");
        return status;
    }
    // Set before the write, so that a BLOB left half written by a failure is deleted as well.
    m_requestBlob = true;
    status = Write(m_channel, kTunnelNamespace, m_requestKey, request, length, nullptr, nullptr);
    if (status != Success) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::BLOB::Redfish: Can't write request data BLOB\n");
        return status;
    }
    Put32LE(fields + AtTunnelPlacement, 1);
    BLOB::SetNames(fields + AtTunnelRequest, kTunnelNamespace, m_requestKey);
    return Success;
}

uint32_t Tunnel::TakeAnswer(nvsrv::Buffer &answer)
{
    const uint8_t *response = m_command.ResponseBuffer;
    // Zero at this offset marks an answer held in the packet itself; any other value sends the
    // code to the BLOB named by the response key.
    if (Get32LE(response + AtLength) == 0) {
        const uint32_t length = Get32LE(response + AtTunnelAnswerLength);
        // The size is tested against 20 before 20 is subtracted, as the unsigned difference would
        // otherwise wrap and let any length through.
        if (m_command.AnswerSize() < AtTunnelAnswer || length > m_command.AnswerSize() - AtTunnelAnswer)
            return Fail(QUIBERR_ProtocolError);
        answer.Assign(response + AtTunnelAnswer, length);
        return Success;
    }
    // Set before the read, so the BLOB is deleted whether or not reading it succeeds.
    m_responseBlob = true;
    const uint32_t status = Read(m_channel, kTunnelNamespace, m_responseKey, answer, nullptr, nullptr);
    if (status != Success) {
        answer.Clear();
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::BLOB::Redfish: Can't read response data BLOB\n");
    }
    return status;
}

// Must run after Exchange on success and failure alike, since the destructor deletes nothing. A
// failed deletion is only logged and does not change the result of the tunnel.
void Tunnel::CleanUp()
{
    // Each deletion overwrites the channel's LastStatus; restoring it lets the caller see how the
    // exchange itself ended.
    const int32_t lastStatus = m_channel->LastStatus;
    if (m_requestBlob && Delete(m_channel, kTunnelNamespace, m_requestKey, nullptr) != Success)
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::BLOB::Redfish: Can't delete request data BLOB\n");
    if (m_responseBlob && Delete(m_channel, kTunnelNamespace, m_responseKey, nullptr) != Success)
        NVSRV_DEBUG(NVSRV_DEBUG_E, "Tesk::BLOB::Redfish: Can't delete response data BLOB\n");
    m_channel->LastStatus = lastStatus;
}

} // namespace

INFO DefaultInfo()
{
    INFO info{};
    info.Format = 2;
    CopyText(info.ContentType, "application/json", sizeof info.ContentType);
    CopyText(info.ContentEncoding, "identity", sizeof info.ContentEncoding);
    CopyText(info.ETag, "00000000", sizeof info.ETag);
    CopyText(info.Owner, "zizuzizu", sizeof info.Owner);
    CopyText(info.Other, "none", sizeof info.Other);
    return info;
}

uint32_t Create(TOLM::Channel *channel, const char *nameSpace, const char *key, const INFO *info,
                const char *ifNoneMatch)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")\n", Show(nameSpace), Show(key),
                Show(ifNoneMatch));
    if (!HasNames(channel, nameSpace, key))
        return InvalidArgument;
    BLOB command(channel);
    // Finish takes the command by reference, so it sees the status the operation leaves behind
    // although both are arguments of one call.
    return Finish(command.Create(nameSpace, key, info, ifNoneMatch), "Tesk::BLOB::Create", command);
}

uint32_t Delete(TOLM::Channel *channel, const char *nameSpace, const char *key, const char *ifMatch)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Delete: %s:%s (ifMatch = \"%s\")\n", Show(nameSpace), Show(key),
                Show(ifMatch));
    if (!HasNames(channel, nameSpace, key))
        return InvalidArgument;
    BLOB command(channel);
    return Finish(command.Delete(nameSpace, key, ifMatch), "Tesk::BLOB::Delete", command);
}

uint32_t GetInfo(TOLM::Channel *channel, const char *nameSpace, const char *key, INFO *info, uint32_t *dataLength)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::GetInfo: %s:%s\n", Show(nameSpace), Show(key));
    if (!HasNames(channel, nameSpace, key) || (!info && !dataLength))
        return InvalidArgument;
    BLOB command(channel);
    return Finish(command.GetInfo(nameSpace, key, info, dataLength), "Tesk::BLOB::GetInfo", command);
}

uint32_t Write(TOLM::Channel *channel, const char *nameSpace, const char *key, const void *data, size_t length,
               const char *ifMatch, const char *newETag)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Write: %s:%s %lu bytes (ifMatch = \"%s\", newETag = \"%s\")\n",
                Show(nameSpace), Show(key), static_cast<unsigned long>(length), Show(ifMatch), Show(newETag));
    // The limit is checked on the full size_t value, before the cast to 32 bits below could cut
    // it. Null data is refused even for length 0.
    if (!HasNames(channel, nameSpace, key) || !data || length > MaxWriteSize)
        return InvalidArgument;
    BLOB command(channel);
    return Finish(command.Write(nameSpace, key, data, static_cast<uint32_t>(length), ifMatch, newETag),
                  "Tesk::BLOB::Write", command);
}

uint32_t Finalize(TOLM::Channel *channel, const char *nameSpace, const char *key, const char *ifMatch)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Finalize: %s:%s (ifMatch = \"%s\")\n", Show(nameSpace), Show(key),
                Show(ifMatch));
    if (!HasNames(channel, nameSpace, key))
        return InvalidArgument;
    BLOB command(channel);
    return Finish(command.Finalize(nameSpace, key, ifMatch), "Tesk::BLOB::Finalize", command);
}

// Asks for the BLOB's length first and then fetches that many bytes. ifMatch goes only with the
// chunk reads. On a failed read data is emptied, though info may already be filled; with invalid
// arguments data stays as it was.
uint32_t Read(TOLM::Channel *channel, const char *nameSpace, const char *key, nvsrv::Buffer &data, INFO *info,
              const char *ifMatch)
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Read: %s:%s (ifMatch = \"%s\")\n", Show(nameSpace), Show(key),
                Show(ifMatch));
    if (!HasNames(channel, nameSpace, key))
        return InvalidArgument;
    BLOB command(channel);
    INFO ownInfo;
    uint32_t length = 0;
    const bool read = command.GetInfo(nameSpace, key, info ? info : &ownInfo, &length)
        && ReadData(command, nameSpace, key, length, data, ifMatch);
    if (!read)
        data.Clear();
    else
        NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::Read: Read %lu bytes\n", static_cast<unsigned long>(length));
    return Finish(read, "Tesk::BLOB::Read", command);
}

// Collects the names page by page. Status 1 means more pages follow, 0 that this was the last. If
// the first page has status 1 and count 3, the next request starts at index 3; a second page with
// status 0 ends the listing. On any failure names is left empty.
uint32_t List(TOLM::Channel *channel, const char *nameSpace, std::vector<nvsrv::Text> &names)
{
    names.clear();
    NVSRV_DEBUG(NVSRV_DEBUG_S, "Tesk::BLOB::List: %s\n", Show(nameSpace));
    if (!channel || IsEmpty(nameSpace))
        return InvalidArgument;
    LegacyBLOB command(channel);
    std::set<std::string> seen;
    uint32_t startIndex = 0;
    bool mayWait = true;
    for (;;) {
        const bool listed = command.List(nameSpace, startIndex);
        const bool answered = command.TransactionStatus == 0;
        if (!listed && answered && command.CommandStatus == kListBusy && mayWait) {
            // The wait is granted once for the whole listing, not once per page; a second busy
            // answer ends it with an error.
            mayWait = false;
            nvsrv::GetChannelClock().SleepMs(kListWaitMs);
            continue;
        }
        const bool more = !listed && answered && command.CommandStatus == kListMore;
        uint32_t count = 0;
        const size_t before = names.size();
        if ((listed || more) && !AppendNames(command, names, count))
            command.RefuseAnswer();
        else if (more && count == 0) // more to come but nothing given: the listing would never end
            command.RefuseAnswer();
        else if (names.size() > MaxListNames || !TakeNewNames(seen, names, before))
            command.RefuseAnswer(); // a listing that goes round or never ends
        // A command status other than 0 or 1 passes the checks above without adding names and ends
        // here, as does a refused page.
        if (command.TransactionStatus != 0 || (!listed && !more)) {
            names.clear();
            return Finish(false, "Tesk::BLOB::List", command);
        }
        startIndex += count;
        if (!more)
            return Success;
    }
}

// Passes one request through the tunnel and removes its temporary BLOBs before returning the
// exchange's status. The answer is emptied once the arguments are accepted, so nothing from an
// earlier call remains in it after a failure.
uint32_t Redfish(TOLM::Channel *channel, const char *request, size_t length, nvsrv::Buffer &answer)
{
    if (!channel || !request || length == 0 || length > MaxWriteSize)
        return InvalidArgument;
    Tunnel tunnel(channel);
    answer.Clear();
    const uint32_t status = tunnel.Exchange(request, static_cast<uint32_t>(length), answer);
    tunnel.CleanUp();
    return status;
}

} // namespace BLOB
} // namespace Tesk
