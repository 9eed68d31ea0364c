// The channel driver (RmzCi: the controller's channel device nodes, one packet per write
// and per read) and the QUIB packet channel above it (handles, lazy opening, exchanges
// with sequence matching, error responses, resets, and the channel security hooks).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Driver statuses.
enum
{
    RmzCiSuccess = 0,
    RmzCiErrNoDevices = 1,
    RmzCiErrNoMemory = 3,
    RmzCiErrNoChannel = 12,
    RmzCiErrBusy = 20,
    RmzCiErrTimeout = 21,
    RmzCiErrAccessDenied = 24,
    RmzCiErrNotImplemented = 31,
    RmzCiErrIo = 38,
    RmzCiErrBadParameter = 39,
};

// Channel error codes (POSIX error numbers).
enum
{
    QUIBERR_Success = 0,
    QUIBERR_NoChannelFree = 2,
    QUIBERR_GeneralFailure = 5,
    QUIBERR_CommandFailed = 8,
    QUIBERR_NoData = 11,
    QUIBERR_OutOfMemory = 12,
    QUIBERR_AccessDenied = 13,
    QUIBERR_DeviceBusy = 16,
    QUIBERR_NoDevice = 19,
    QUIBERR_InvalidParameter = 22,
    QUIBERR_InvalidSize = 22,
    QUIBERR_BrokenPipe = 32,
    QUIBERR_BufferTooSmall = 34,
    QUIBERR_ProtocolError = 71,
    QUIBERR_NotReady = 84,
    QUIBERR_NotSupported = 95,
    QUIBERR_TimedOut = 110,
};

#pragma pack(push, 1)
// The header at the start of every request and response (little-endian).
struct QUIBHDR
{
    uint16_t Size; // the whole packet, header included; the sender takes its low 14 bits
    uint16_t Sequence;
    uint16_t Command; // 0xFFFF in a response: a QUIB error response
    uint8_t Service;
    uint8_t Flags; // 0x01 on a protected packet
};
#pragma pack(pop)
static_assert(sizeof(QUIBHDR) == 8, "QUIBHDR is 8 bytes");

enum
{
    QUIB_MaxPacketSize = 4096,
    QUIB_ErrorCommand = 0xFFFF,
    QUIB_FlagProtected = 0x01,
};
constexpr uint32_t QUIB_ErrorAccessDenied = 0xFFFF0004;

// Driver layer.
struct RMZCI_HANDLE;
typedef RMZCI_HANDLE *HRMZCI;

int RmzCiInitialize(void *context);
void RmzCiTerminate();
int RmzCiCreate(void *reserved, HRMZCI *handle, uint64_t sendQueueLength, uint64_t sendPacketSize,
                uint64_t recvQueueLength, uint64_t recvPacketSize, uint32_t priority);
int RmzCiOpen(const char *name, HRMZCI *handle);
int RmzCiClose(HRMZCI handle);
size_t RmzCiSend(HRMZCI handle, const void *packet, size_t length, int *status);
size_t RmzCiRecv(HRMZCI handle, void *buffer, size_t length, int *status, const uint64_t *timeoutMs);
int RmzCiGetChannelNumber(HRMZCI handle, int *status);

// QUIB channel.
struct CHANNEL;
// A channel handle: an opaque value (never dereferenced) that the channel operations look up
// in the live channels, so that a closed channel's handle stays refused even when its memory
// is reused by a new channel.
struct QUIB_CHANNEL_HANDLE;
typedef QUIB_CHANNEL_HANDLE *HCHANNEL;
typedef int (*QUIB_INIT_CALLBACK)(HCHANNEL channel, void *context);

// The object behind an HCHANNEL; the channel security reaches into it.
struct CHANNEL
{
    uint64_t Tag; // "Chan" and four zero bytes while valid
    uint32_t Type;
    uint64_t SendQueueLength;
    uint64_t SendPacketSize;
    uint64_t RecvQueueLength;
    uint64_t RecvPacketSize;
    uint32_t Priority;
    uint32_t RecvTimeout; // ms
    HRMZCI hChannel;
    void *AbortEvent;
    pthread_mutex_t Mutex;
    pthread_mutexattr_t MutexAttr;
    QUIB_INIT_CALLBACK InitCallback;
    void *InitContext;
    int32_t bUsingSecurity;
    void *SecurityContext;
    uint8_t *RecvBuffer;
    uint8_t *SendBuffer;
    uint8_t *DecryptBuffer;
    int32_t bNeedsNegotiation;
    int32_t bNeedsReset;
    int32_t bAutoReset;
    int32_t bInitInProgress;
    int32_t ChannelNumber;
    CHANNEL *Prev;
    CHANNEL *Next;
    pthread_t InitThread;     // the thread running the preparation while bInitInProgress
    int32_t bExpectProtected; // the last packet sent was protected: so must its answer be
    HCHANNEL Handle;          // what callers hold: unique to this channel, never an address
};

void QuibInitialize(void *context);
void QuibTerminate();
int QuibCreateSpecial(HCHANNEL *channel, int type);
int QuibCreate(HCHANNEL *channel);
int QuibClose(HCHANNEL channel);
// Closes the device node of every channel of the module, so that another process may take it; a
// channel opens and prepares a node again at its next exchange. The number of nodes closed.
int QuibReleaseNodes();
int QuibNeedsReset(HCHANNEL channel);
int QuibResetSpecial(HCHANNEL channel, int force);
int QuibReset(HCHANNEL channel);
int QuibResetAndVerify(HCHANNEL channel, int seconds);
int QuibPing(HCHANNEL channel);
int QuibPacketExchangeSpecifyTimeout(HCHANNEL channel, const void *request, void *response, size_t responseLength,
                                     int timeoutMs);
int QuibPacketExchange(HCHANNEL channel, const void *request, void *response, size_t responseLength);
int QuibSend(HCHANNEL channel, const void *packet);
int QuibRecvSpecifyTimeout(HCHANNEL channel, void *buffer, size_t length, int timeoutMs);
int QuibRecv(HCHANNEL channel, void *buffer, size_t length);
int QuibGetSessionKey(HCHANNEL channel, void *key, size_t *keyLength);
int QuibGetDefaultRecvTimeout(int *timeoutMs);
int QuibSetDefaultRecvTimeout(int timeoutMs);
int QuibGetRecvTimeout(HCHANNEL channel, int *timeoutMs);
int QuibSetRecvTimeout(HCHANNEL channel, int timeoutMs);
int QuibGetAutoReset(HCHANNEL channel, int *autoReset);
int QuibSetAutoReset(HCHANNEL channel, int autoReset);
int QuibSetInitCallback(HCHANNEL channel, QUIB_INIT_CALLBACK callback, void *context);
void QuibSetAbortEvent(HCHANNEL channel, void *event);

namespace nvsrv {

// The time and the waits of the channel layers; tests replace it to skip long waits.
class ChannelClock
{
public:
    virtual ~ChannelClock() = default;
    virtual uint64_t NowMs() = 0; // monotonic
    virtual void SleepMs(uint32_t ms) = 0;
    // Waits at most ms for the descriptor's poll events: those that came, 0 when none came within
    // the time, -1 with errno on a failure (EINTR included). By default one poll(2).
    virtual int WaitMs(int fd, short events, uint32_t ms);
};

// Installs a clock (null: the system clock) and returns the previous one.
ChannelClock *SetChannelClock(ChannelClock *clock);
ChannelClock &GetChannelClock();

} // namespace nvsrv
