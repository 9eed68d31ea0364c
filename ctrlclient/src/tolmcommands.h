// The controller's command service (TOLM, service 0): the command framework every TOLM
// command shares (buffers, sequence numbers, execution with one reset-and-retry, status
// translation, failure logging) and the BLOB store with its Redfish tunnel on top of it.
#pragma once

#include "quibchannel.h"
#include "support.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TOLM {

// A channel shared by the TOLM commands and the local transport.
struct Channel
{
    Channel() = default;
    // Creates a channel of the type (QuibCreateSpecial); the result is the last status.
    explicit Channel(int type);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Closes an owned channel; 95 for a channel held but not owned, 0 without one.
    int Close();

    HCHANNEL Handle = nullptr;
    int32_t LastStatus = 0; // the channel error of the last exchange or reset made through it
    bool Owned = false;
};

// The process-wide sequence counter of TOLM requests.
extern std::atomic<uint32_t> SequenceCounter;

class COMMAND
{
public:
    virtual ~COMMAND() {}
    // Takes the command status from offset 8 of the answer when the command has one.
    virtual void ProcessResponse();

    // Zeroes a request after its header, up to the size in the header.
    static void ClearRequest(void *request);
    // Stamps the next sequence number and exchanges; the result is also the holder's last status.
    static int Exchange(Channel *channel, void *request, void *response, uint32_t responseLength, int timeoutMs);
    // True only when the transaction succeeded and the command status is 0.
    bool Execute(Channel *channel, int timeoutMs);
    bool Execute(int timeoutMs = 0) { return Execute(ChannelHolder, timeoutMs); }

    // The size the answer's header gives, within the response buffer.
    uint32_t AnswerSize() const;
    // Marks the answer as malformed: transaction status and the holder's last status 71.
    void RefuseAnswer() { SetTransactionFailure(QUIBERR_ProtocolError); }
    void SetTransactionFailure(int code);

    Channel *ChannelHolder;
    uint32_t ResponseLength;
    void *Request;
    void *Response;
    uint32_t TransactionStatus = QUIBERR_NotReady;
    uint32_t CommandStatus = 0;
    int32_t Timeout;
    uint8_t HasStatus;
    uint8_t AllowReset;

protected:
    COMMAND(Channel *channel, void *request, void *response, uint32_t responseLength, int timeoutMs, bool hasStatus,
            bool allowReset);
    // Writes the request header (service 0) and zeroes the rest of the request.
    void InitRequest(uint16_t size, uint16_t command);
};

// The command's result: 65535 for a failed transaction, else the translated command status.
void TranslateStatus(uint32_t &status, const COMMAND &command);
void LogFailure(const char *function, const COMMAND &command);

} // namespace TOLM

namespace Tesk {
namespace BLOB {

#pragma pack(push, 1)
// The information block of a BLOB (create requests and information answers).
struct INFO
{
    uint32_t Format;
    char ContentType[64];
    char ContentEncoding[32];
    char ETag[64];
    char Owner[64];
    char Other[140];
};
#pragma pack(pop)
static_assert(sizeof(INFO) == 368, "the information block is 368 bytes");

// Results of the BLOB store operations.
enum : uint32_t
{
    Success = 0,
    InvalidArgument = 2,
    TransactionFailed = 65535,
};

// Bytes of data in one read or write chunk, the largest BLOB a read takes, the longest data a
// write or a tunnel request takes (the packets carry 32-bit offsets) and the most names a listing gives.
constexpr uint32_t ChunkSize = 3820;
constexpr uint32_t MaxReadSize = 32u * 1024u * 1024u;
constexpr size_t MaxWriteSize = UINT32_MAX;
constexpr size_t MaxListNames = 65536;

// The information block a create sends when the caller gives none.
INFO DefaultInfo();

uint32_t Create(TOLM::Channel *channel, const char *nameSpace, const char *key, const INFO *info,
                const char *ifNoneMatch);
uint32_t Delete(TOLM::Channel *channel, const char *nameSpace, const char *key, const char *ifMatch);
uint32_t GetInfo(TOLM::Channel *channel, const char *nameSpace, const char *key, INFO *info, uint32_t *dataLength);
uint32_t Write(TOLM::Channel *channel, const char *nameSpace, const char *key, const void *data, size_t length,
               const char *ifMatch, const char *newETag);
uint32_t Finalize(TOLM::Channel *channel, const char *nameSpace, const char *key, const char *ifMatch);
uint32_t Read(TOLM::Channel *channel, const char *nameSpace, const char *key, nvsrv::Buffer &data, INFO *info,
              const char *ifMatch);
uint32_t List(TOLM::Channel *channel, const char *nameSpace, std::vector<nvsrv::Text> &names);
// One HTTP exchange through the tunnel: the request text in, the answer text out.
uint32_t Redfish(TOLM::Channel *channel, const char *request, size_t length, nvsrv::Buffer &answer);

} // namespace BLOB
} // namespace Tesk

namespace TOLM {
namespace CMD {

// The BLOB store command (0x11C).
class BLOB : public COMMAND
{
public:
    enum { RequestSize = 4016, AnswerBufferSize = 4096, DefaultTimeout = 30000 };

    explicit BLOB(Channel *channel);
    // The buffers may hold tunnelled requests and answers (passwords, session tokens): wiped.
    ~BLOB() override;

    // Copies at most 15 and 31 characters into the 16-byte namespace and 32-byte key at destination.
    static void SetNames(uint8_t *destination, const char *nameSpace, const char *key);

    bool Create(const char *nameSpace, const char *key, const Tesk::BLOB::INFO *info, const char *ifNoneMatch);
    bool Delete(const char *nameSpace, const char *key, const char *ifMatch);
    bool Finalize(const char *nameSpace, const char *key, const char *ifMatch);
    bool GetInfo(const char *nameSpace, const char *key, Tesk::BLOB::INFO *info, uint32_t *dataLength);
    bool ReadChunk(const char *nameSpace, const char *key, uint32_t offset, void *buffer, uint32_t wanted,
                   uint32_t *read, const char *ifMatch);
    bool WriteChunk(const char *nameSpace, const char *key, uint32_t offset, const void *data, uint32_t length,
                    const char *ifMatch, const char *newETag);
    bool Write(const char *nameSpace, const char *key, const void *data, uint32_t length, const char *ifMatch,
               const char *newETag);

    uint8_t RequestBuffer[RequestSize];
    uint8_t ResponseBuffer[AnswerBufferSize];

private:
    // Starts a request of operations 1 to 6; false (status 22) without namespace or key.
    bool Prepare(uint8_t operation, const char *nameSpace, const char *key);
    bool Run();
};

// The older BLOB interface (0x108), used to list a namespace.
class LegacyBLOB : public COMMAND
{
public:
    enum { RequestSize = 80, AnswerBufferSize = 4096, DefaultTimeout = 30000 };

    explicit LegacyBLOB(Channel *channel);

    // Asks for the names from the start index on.
    bool List(const char *nameSpace, uint32_t startIndex);

    uint8_t RequestBuffer[RequestSize];
    uint8_t ResponseBuffer[AnswerBufferSize];
};

} // namespace CMD
} // namespace TOLM
