// Channel driver and QUIB packet channel.
#include "quibchannel.h"

#include "quibsecurity.h"
#include "support.h"

#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using nvsrv::NVSRV_DEBUG_E;
using nvsrv::NVSRV_DEBUG_I;
using nvsrv::NVSRV_DEBUG_S;
using nvsrv::NVSRV_DEBUG_W;

namespace nvsrv {

namespace {

// The clock used unless SetChannelClock puts another in place; waits and time-outs of the channel
// code go through it, so a replacement clock can control them.
class SystemClock : public ChannelClock
{
public:
    uint64_t NowMs() override
    {
        // The monotonic clock is not moved by changes to the system date, so differences between
        // two readings hold as elapsed time.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    }
    void SleepMs(uint32_t ms) override
    {
        // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps
        // the rest instead of starting over. 2500 ms becomes 2 s and 500000000 ns.
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};

SystemClock s_SystemClock;
// Never null: SetChannelClock stores the system clock when it is given null, so GetChannelClock
// can dereference it unchecked.
std::atomic<ChannelClock *> s_Clock{&s_SystemClock};

} // namespace

// Returns the poll events that occurred, 0 on time-out or -1 with errno set. A hang-up or error on
// the descriptor also counts as an event, so a positive result does not promise that there is
// data.
int ChannelClock::WaitMs(int fd, short events, uint32_t ms)
{
    pollfd p{fd, events, 0};
    // poll takes a negative time-out as endless, so larger values are cut to INT_MAX before the
    // cast.
    const int n = poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, INT_MAX)));
    return n > 0 ? p.revents : n;
}

// Installs a clock, or the system clock for null, and returns the one it replaces, with null
// standing for the system clock. The result can thus be passed back later to restore the earlier
// state. Only the pointer is kept, so the clock must outlive its use.
ChannelClock *SetChannelClock(ChannelClock *clock)
{
    ChannelClock *previous = s_Clock.exchange(clock ? clock : &s_SystemClock);
    return previous == &s_SystemClock ? nullptr : previous;
}

ChannelClock &GetChannelClock()
{
    return *s_Clock.load();
}

} // namespace nvsrv

namespace {

using nvsrv::GetChannelClock;

// Start and end lines of an operation in the debug log.
class Trace
{
public:
    explicit Trace(const char *function)
        : m_function(function)
    {
        NVSRV_DEBUG(NVSRV_DEBUG_I, "%s: start\n", m_function);
    }
    ~Trace() { NVSRV_DEBUG(NVSRV_DEBUG_I, "%s: end\n", m_function); }

private:
    const char *m_function;
};

// The object has a fixed name and logs the end line from its destructor, so each return path of
// the function is covered. Use it once per scope.
#define QUIB_TRACE() Trace trace_(__func__)
#define QUIB_FAIL(...) NVSRV_DEBUG(NVSRV_DEBUG_E, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Driver layer

const char kNodeFormat[] = "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb%d";
// Upper bound of the node scan in RmzCiInitialize, so node numbers run from 0 to 23.
const int kMaxDevices = 24;
// Marks a live driver handle. RmzCiCreate writes it last and RmzCiClose clears it, and the other
// driver calls refuse a handle without it.
const char kDriverTag[4] = {'T', 's', 'k', '!'};

std::atomic<int32_t> s_DriverInitCount{0};
// Number of nodes found by the first RmzCiInitialize; 0 makes RmzCiCreate fail with
// RmzCiErrNoDevices.
int s_DeviceCount = 0;

} // namespace

struct RMZCI_HANDLE
{
    char Tag[4];
    uint64_t SendQueueLength;
    uint64_t SendPacketSize;
    uint64_t RecvQueueLength;
    uint64_t RecvPacketSize;
    uint32_t Priority;
    int Fd;
    int ChannelNumber;
    bool IsSocket; // the node is a socket standing in for the device
};

namespace {

std::string NodeName(int n)
{
    // The 16 spare bytes hold any int that %d prints, at most 11 characters, so the name is not
    // cut.
    char name[sizeof kNodeFormat + 16];
    std::snprintf(name, sizeof name, kNodeFormat, n);
    return vyn::hostPath(name);
}

bool ValidDriverHandle(HRMZCI handle)
{
    return handle && std::memcmp(handle->Tag, kDriverTag, sizeof kDriverTag) == 0;
}

// A socket at the node name is connected instead of opened: a refused connection is a
// busy node, as EBUSY is for the device.
int ConnectNode(const std::string &name)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too, so a name that exactly fills sun_path is
    // refused as well.
    if (name.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    // SOCK_SEQPACKET keeps packet boundaries: one send arrives as one read, which RecvPacket needs
    // to take the returned length as the packet's length.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    // The error is saved first because close may overwrite errno, and RmzCiCreate decides by errno
    // whether to try the next node.
    const int error = errno == ECONNREFUSED ? EBUSY : errno;
    close(fd);
    errno = error;
    return -1;
}

// Returns a descriptor, or -1 with errno set. isSocket is set in both cases and later selects send
// or write in RmzCiSend.
int OpenNode(int n, bool *isSocket)
{
    const std::string name = NodeName(n);
    struct stat st{};
    *isSocket = stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (*isSocket)
        return ConnectNode(name);
    return open(name.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
}

// Waits for input for the whole time-out on the channel clock; 1 readable, 0 timed out, -1 failed.
int WaitReadable(int fd, uint64_t timeoutMs)
{
    nvsrv::ChannelClock &clock = GetChannelClock();
    // The deadline is fixed once, so waits cut short by signals or by the slice limit do not
    // lengthen the total.
    const uint64_t deadline = clock.NowMs() + timeoutMs;
    for (;;) {
        const uint64_t now = clock.NowMs();
        // The inner min keeps the unsigned subtraction from wrapping once the deadline has passed;
        // the wait is then 0, a single poll. A time-out of 0 takes this path from the start.
        const uint64_t left = deadline - std::min(deadline, now);
        // One wait is capped at 2^30 ms, which fits both uint32_t and the int of poll; a longer
        // time-out takes further rounds of the loop.
        const int n = clock.WaitMs(fd, POLLIN, static_cast<uint32_t>(std::min<uint64_t>(left, 1u << 30)));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
        // A wait that ends at 0 counts as a time-out only when the clock agrees. After a capped or
        // slightly early wait the loop goes on with the time left.
        if (n == 0 && clock.NowMs() >= deadline)
            return 0;
    }
}

} // namespace

// Counts its callers; the first one scans for nodes. The count also rises when no device is found,
// so a failed call is still balanced by an RmzCiTerminate.
int RmzCiInitialize(void *)
{
    QUIB_TRACE();
    if (s_DriverInitCount.fetch_add(1) == 0) {
        int n = 0;
        struct stat st{};
        // The scan stops at the first missing number: with nodes 0, 1 and 3 present the count is 2
        // and node 3 is not used.
        while (n < kMaxDevices && stat(NodeName(n).c_str(), &st) == 0)
            ++n;
        s_DeviceCount = n;
        timeval tv{};
        gettimeofday(&tv, nullptr);
        // Seeds the choice of the first node in RmzCiCreate, so that processes do not all begin at
        // the same one.
        srand(static_cast<unsigned>(tv.tv_usec));
    }
    if (s_DeviceCount == 0) {
        QUIB_FAIL("RmzCiInitialize: No nvtesk devices found\n");
        return RmzCiErrNoDevices;
    }
    return RmzCiSuccess;
}

// The last balanced call forgets the device count, and the next RmzCiInitialize scans again.
void RmzCiTerminate()
{
    QUIB_TRACE();
    const int32_t count = s_DriverInitCount.fetch_sub(1) - 1;
    if (count == 0) {
        s_DeviceCount = 0;
    } else if (count < 0) {
        // A call without a matching initialise is undone, so the count returns to its former value
        // and the next first initialise still sees 0.
        s_DriverInitCount.fetch_add(1);
        QUIB_FAIL("RmzCiTerminate: Negative init count!\n");
    }
}

// Opens one free node and returns a handle for it that RmzCiClose must release. On failure the
// handle is null and nothing stays allocated.
int RmzCiCreate(void *, HRMZCI *handle, uint64_t sendQueueLength, uint64_t sendPacketSize, uint64_t recvQueueLength,
                uint64_t recvPacketSize, uint32_t priority)
{
    QUIB_TRACE();
    if (!handle)
        return RmzCiErrBadParameter;
    *handle = nullptr;
    if (s_DeviceCount == 0)
        return RmzCiErrNoDevices;
    HRMZCI h = new (std::nothrow) RMZCI_HANDLE{};
    if (!h)
        return RmzCiErrNoMemory;
    h->SendQueueLength = sendQueueLength;
    h->SendPacketSize = sendPacketSize;
    h->RecvQueueLength = recvQueueLength;
    h->RecvPacketSize = recvPacketSize;
    h->Priority = priority;
    h->Fd = -1;
    NVSRV_DEBUG(NVSRV_DEBUG_S, "RmzCiCreate: send %llu x %llu, receive %llu x %llu, priority %u\n",
                static_cast<unsigned long long>(sendQueueLength), static_cast<unsigned long long>(sendPacketSize),
                static_cast<unsigned long long>(recvQueueLength), static_cast<unsigned long long>(recvPacketSize),
                priority);

    // Picks a start node from 0 to s_DeviceCount - 1: with 4 devices and rand() at 2^30 the
    // quotient is 0.5 and the start is 2. The loop then tries 2, 3, 0 and 1, each node once.
    const int start = static_cast<int>(static_cast<double>(rand()) / 2147483648.0 * s_DeviceCount);
    int number = start;
    for (int tries = 0; tries < s_DeviceCount; ++tries, number = (number + 1) % s_DeviceCount) {
        h->Fd = OpenNode(number, &h->IsSocket);
        if (h->Fd >= 0)
            break;
        // Only a denied access ends the search. Other errors, a busy node among them, lead on to
        // the next node.
        if (errno == EACCES) {
            QUIB_FAIL("RmzCiCreate: Access denied on channel %d\n", number);
            delete h;
            return RmzCiErrAccessDenied;
        }
    }
    if (h->Fd < 0) {
        QUIB_FAIL("RmzCiCreate: No channel available\n");
        delete h;
        return RmzCiErrNoChannel;
    }
    GetChannelClock().SleepMs(1);
    h->ChannelNumber = number;
    std::memcpy(h->Tag, kDriverTag, sizeof kDriverTag);
    *handle = h;
    return RmzCiSuccess;
}

// Opening by name is not offered; the handle is nulled so that the caller holds no stale value.
int RmzCiOpen(const char *, HRMZCI *handle)
{
    if (handle)
        *handle = nullptr;
    return RmzCiErrNotImplemented;
}

int RmzCiClose(HRMZCI handle)
{
    QUIB_TRACE();
    if (!ValidDriverHandle(handle))
        return RmzCiErrBadParameter;
    // Descriptors 0 to 2 are left open, so the process keeps its standard streams.
    if (handle->Fd > 2)
        close(handle->Fd);
    GetChannelClock().SleepMs(1);
    std::memset(handle->Tag, 0, sizeof handle->Tag);
    delete handle;
    return RmzCiSuccess;
}

// Writes one packet and returns the bytes written, or 0 with the reason in status. The status
// pointer is written on each path and must not be null. A busy node is reported apart from other
// errors because SendPacket retries it.
size_t RmzCiSend(HRMZCI handle, const void *packet, size_t length, int *status)
{
    if (!ValidDriverHandle(handle) || !packet || length < sizeof(QUIBHDR) || length > QUIB_MaxPacketSize) {
        *status = RmzCiErrBadParameter;
        return 0;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = handle->IsSocket ? send(handle->Fd, packet, length, MSG_NOSIGNAL)
                                       : write(handle->Fd, packet, length);
    if (n < 0) {
        *status = errno == EBUSY ? RmzCiErrBusy : RmzCiErrIo;
        QUIB_FAIL("RmzCiSend: write failed (%d)\n", errno);
        return 0;
    }
    *status = RmzCiSuccess;
    return static_cast<size_t>(n);
}

// Waits up to the time-out for one packet and reads it. A null time-out means 0, a look without
// waiting. The status pointer must not be null.
size_t RmzCiRecv(HRMZCI handle, void *buffer, size_t length, int *status, const uint64_t *timeoutMs)
{
    if (!ValidDriverHandle(handle) || !buffer) {
        *status = RmzCiErrBadParameter;
        return 0;
    }
    const int ready = WaitReadable(handle->Fd, timeoutMs ? *timeoutMs : 0);
    if (ready <= 0) {
        *status = ready == 0 ? RmzCiErrTimeout : RmzCiErrIo;
        return 0;
    }
    const ssize_t n = read(handle->Fd, buffer, length);
    if (n < 0) {
        *status = errno == EAGAIN ? RmzCiErrTimeout : RmzCiErrIo;
        return 0;
    }
    if (n == 0 && handle->IsSocket) {
        // The peer closed the connection: the controller was reset.
        *status = RmzCiErrIo;
        return 0;
    }
    *status = RmzCiSuccess;
    return static_cast<size_t>(n);
}

int RmzCiGetChannelNumber(HRMZCI handle, int *status)
{
    if (!ValidDriverHandle(handle)) {
        *status = RmzCiErrBadParameter;
        return -1;
    }
    *status = RmzCiSuccess;
    return handle->ChannelNumber;
}

// ---------------------------------------------------------------------------------------
// QUIB channel

namespace {

const uint64_t kChannelTag = 0x6E616843; // "Chan" followed by four zero bytes
const uint64_t kDeadTag = 0xDEADBEEF;
// Size of each of the three packet buffers behind a secured CHANNEL, enough for the largest
// packet.
const int kScratchSize = QUIB_MaxPacketSize;

// One initialisation for the process: the module mutex is made once and never destroyed,
// so that a terminate cannot pull it away from a thread that still holds a channel.
pthread_mutex_t s_ModuleMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int32_t> s_QuibInitCount{0};
// Head of the doubly linked list of open channels; it is changed and walked under s_ModuleMutex.
CHANNEL *s_ChannelList = nullptr;
// In milliseconds. A channel copies it when created, so a later change reaches new channels and
// those whose time-out is set to 0.
std::atomic<int> s_DefaultRecvTimeout{15000};

// Holds a mutex for a scope. The module and channel mutexes are recursive, so a thread that
// already holds one may take it again, as ShutChannel does inside QuibTerminate.
class Lock
{
public:
    explicit Lock(pthread_mutex_t *mutex)
        : m_mutex(mutex)
    {
        pthread_mutex_lock(m_mutex);
    }
    ~Lock() { pthread_mutex_unlock(m_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t *m_mutex;
};

bool IsInitialized()
{
    return s_QuibInitCount.load() > 0;
}

std::atomic<uintptr_t> s_HandleCount{0};

// A new handle value: odd, so that it is never the address of a channel.
HCHANNEL NewHandle()
{
    // The values run 3, 5, 7 and so on: for count 0, (0 + 1) << 1 | 1 is 3. Zero is never a first
    // value, so a null handle stays invalid.
    return reinterpret_cast<HCHANNEL>((s_HandleCount.fetch_add(1) + 1) << 1 | 1);
}

// The live channel of a handle: in the module's list with its tag and its handle; null for a
// handle that was closed, without reading the freed memory.
CHANNEL *FindChannel(HCHANNEL handle)
{
    if (!handle)
        return nullptr;
    Lock lock(&s_ModuleMutex);
    for (CHANNEL *c = s_ChannelList; c; c = c->Next)
        if (c->Handle == handle)
            return c->Tag == kChannelTag ? c : nullptr;
    return nullptr;
}

// True when this very thread is negotiating, logging in or running the init callback on the
// channel. Its packets must then go straight out: the normal path would find the channel still in
// need of a reset and start preparing it again.
bool OwnInitInProgress(const CHANNEL *channel)
{
    return channel->bInitInProgress && pthread_equal(channel->InitThread, pthread_self());
}

const QUIBHDR *Header(const void *packet)
{
    return static_cast<const QUIBHDR *>(packet);
}

// The queue parameters of a channel type.
void SetQueueParameters(CHANNEL *channel, int type)
{
    uint64_t size = 4096, sendCount = 2, recvCount = 2;
    switch (type) {
    case 5:
        recvCount = 4;
        break;
    case 2:
    case 6:
    case 7:
        size = 1024;
        break;
    case 3:
        size = 1024;
        recvCount = 4;
        break;
    default:
        break;
    }
    channel->SendQueueLength = sendCount * size;
    channel->SendPacketSize = size;
    channel->RecvQueueLength = recvCount * size;
    channel->RecvPacketSize = size;
}

// Closes the node but keeps the CHANNEL usable: without hChannel, EnsurePrepared opens a node
// again at the next operation.
void CloseChannel(CHANNEL *channel)
{
    if (channel->hChannel)
        RmzCiClose(channel->hChannel);
    channel->hChannel = nullptr;
    channel->ChannelNumber = -1;
}

// Turns a driver status into an errno-style code and marks the channel for a reset where the
// connection can't be used further. It therefore changes the channel and should see only results
// that are final for the caller.
int CiStatusToSystemErrorCode(CHANNEL *channel, int status)
{
    static const int table[] = {0, 19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2,  2,  12, 12, 12, 12, 12, 5,  16,
                                11, 5, 5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5,  110, 5, 32, 5,  32, 22, 5,  5};
    // Values past the table fall on its last entry: status 50 becomes index 41 and yields 5.
    const int index = std::clamp(status, 0, 41);
    switch (index) {
    case 1:
    case 25:
        // While a channel is being created hChannel is null, so status 1 then neither closes a
        // node nor asks for a reset.
        if (channel->hChannel) {
            CloseChannel(channel);
            channel->bNeedsReset = 1;
        }
        if (index == 25)
            channel->bNeedsReset = 1;
        break;
    case 20:
    case 36:
    case 38:
        channel->bNeedsReset = 1;
        break;
    default:
        break;
    }
    return table[index];
}

// Tries up to five times, 2 s apart, which adds up to 8 s of sleep when no node becomes free.
// Missing devices and denied access end the tries at once.
int CreateChannel(CHANNEL *channel)
{
    int status = RmzCiSuccess;
    HRMZCI handle = nullptr;
    for (int tries = 0; tries < 5; ++tries) {
        if (tries > 0)
            GetChannelClock().SleepMs(2000);
        status = RmzCiCreate(nullptr, &handle, channel->SendQueueLength, channel->SendPacketSize,
                             channel->RecvQueueLength, channel->RecvPacketSize, channel->Priority);
        if (status == RmzCiSuccess || status == RmzCiErrNoDevices || status == RmzCiErrAccessDenied)
            break;
    }
    if (status == RmzCiSuccess) {
        int ignored = 0;
        channel->hChannel = handle;
        channel->ChannelNumber = RmzCiGetChannelNumber(handle, &ignored);
    } else {
        channel->ChannelNumber = -1;
    }
    return CiStatusToSystemErrorCode(channel, status);
}

// Throws away up to 8 packets left in the queue of a newly opened node, so that they are not taken
// for answers to the first requests.
void DrainRecvQueue(CHANNEL *channel)
{
    GetChannelClock().SleepMs(100);
    // The contents do not matter, so a buffer of 8 bytes is enough to take a packet off the
    // socket; the rest of a longer one is dropped.
    uint8_t packet[8];
    const uint64_t noWait = 0;
    int drained = 0;
    for (int i = 0; i < 8; ++i) {
        int status = RmzCiSuccess;
        RmzCiRecv(channel->hChannel, packet, sizeof packet, &status, &noWait);
        if (status != RmzCiSuccess)
            break;
        ++drained;
    }
    if (drained > 0)
        NVSRV_DEBUG(NVSRV_DEBUG_W, "DrainRecvQueue: Drained %d packet(s)\n", drained);
}

// Negotiation, login and init callback of a freshly opened channel; 0 or the failure.
int PrepareChannel(CHANNEL *channel)
{
    // A channel created while support was still undetermined is settled here: 0 turns it into a
    // plain channel, and a negative answer fails the preparation.
    if (channel->bUsingSecurity) {
        const int supported = QuibIsSecuritySupported();
        if (supported == 0)
            channel->bUsingSecurity = 0;
        else if (supported < 0)
            return QUIBERR_NotReady;
    }
    if (channel->bUsingSecurity) {
        // While this is set SendPacket and RecvPacket pass packets unprotected, which the
        // negotiation needs because no keys are agreed yet. It is cleared before the login, so
        // login packets can be protected.
        channel->bNeedsNegotiation = 1;
        const int rc = QuibSec_NegotiateEncryption(channel);
        if (rc != 0 && rc != QUIBERR_NotSupported) {
            QUIB_FAIL("PrepareChannel: NegotiateEncryption failed for CHANNEL %p (%d)\n", static_cast<void *>(channel),
                      rc);
            return rc;
        }
        channel->bNeedsNegotiation = 0;
        if (rc == QUIBERR_NotSupported) {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "PrepareChannel: Encryption not required\n");
            channel->bUsingSecurity = 0;
        }
    }
    if (channel->bUsingSecurity) {
        const int rc = QuibSec_Authenticate(channel);
        if (rc != 0 && rc != QUIBERR_NotSupported) {
            QUIB_FAIL("PrepareChannel: Authentication failed for CHANNEL %p (%d)\n", static_cast<void *>(channel), rc);
            return rc;
        }
    }
    // Runs last, so the callback can exchange packets over a negotiated and logged-in channel. It
    // gets the public handle, and OwnInitInProgress lets its calls through.
    if (channel->InitCallback) {
        const int rc = channel->InitCallback(channel->Handle, channel->InitContext);
        if (rc != 0) {
            QUIB_FAIL("PrepareChannel: InitCallback failed for CHANNEL %p (%d)\n", static_cast<void *>(channel), rc);
            return rc;
        }
    }
    return 0;
}

// Runs with the channel's mutex held.
int CreateAndPrepareChannel(CHANNEL *channel)
{
    // The old node is kept open while a new one is sought, and is taken out of the channel so that
    // a failure status does not close it there. If the first search fails, closing the old node
    // frees it for the second one.
    HRMZCI old = channel->hChannel;
    if (old) {
        channel->hChannel = nullptr;
        GetChannelClock().SleepMs(100);
    }
    int rc = CreateChannel(channel);
    if (old) {
        RmzCiClose(old);
        if (rc != 0)
            rc = CreateChannel(channel);
    }
    if (rc != 0)
        return rc;
    DrainRecvQueue(channel);

    // Set before the flag, since OwnInitInProgress compares the thread as soon as the flag is
    // seen.
    channel->InitThread = pthread_self();
    channel->bInitInProgress = 1;
    rc = PrepareChannel(channel);
    channel->bInitInProgress = 0;
    // Only a complete preparation clears the reset mark. After a failure the node is closed, so
    // the next operation starts from the beginning.
    if (rc == 0) {
        channel->bNeedsReset = 0;
        return 0;
    }
    CloseChannel(channel);
    // Callers see just two kinds of preparation failure: denied access, which QuibResetAndVerify
    // does not retry, and a broken pipe for the rest.
    return rc == QUIBERR_AccessDenied ? QUIBERR_AccessDenied : QUIBERR_BrokenPipe;
}

// Sends one packet whose length comes from its own header, protecting it when needed. The caller's
// buffer must therefore hold as many bytes as the Size field says.
int SendPacket(CHANNEL *channel, const void *packet)
{
    if (!channel->hChannel)
        return QUIBERR_BrokenPipe;
    // The length is in the low 14 bits of Size: 0x4010 gives 0x0010, 16 bytes.
    size_t length = Header(packet)->Size & 0x3FFF;
    if (length < sizeof(QUIBHDR) || length > QUIB_MaxPacketSize)
        return QUIBERR_InvalidSize;
    const void *data = packet;
    const bool protect =
        channel->bUsingSecurity && !channel->bNeedsNegotiation && QuibSec_PacketNeedsEncryption(packet);
    // data and length are redirected to the protected form, so the busy retries below send the
    // same bytes and do not protect the packet a second time.
    if (protect) {
        const int rc = QuibSec_PrepareSendPacket(channel, packet, length, &data, &length);
        if (rc != 0)
            return rc;
    }
    channel->bExpectProtected = protect;
    int status = RmzCiSuccess;
    RmzCiSend(channel->hChannel, data, length, &status);
    // A busy node gets up to 10 more writes 50 ms apart, about half a second. Only the last status
    // is translated, so a busy spell that passes does not mark the channel for a reset.
    for (int retries = 0; status == RmzCiErrBusy && retries < 10; ++retries) {
        GetChannelClock().SleepMs(50);
        RmzCiSend(channel->hChannel, data, length, &status);
    }
    return CiStatusToSystemErrorCode(channel, status);
}

// Receives one packet within the time-out. A secured channel reads the raw packet into RecvBuffer
// and unwraps it into the caller's buffer; a plain one reads directly. received is set only on
// success.
int RecvPacket(CHANNEL *channel, void *buffer, size_t length, int timeoutMs, size_t *received)
{
    if (!channel->hChannel)
        return QUIBERR_BrokenPipe;
    if (length < sizeof(QUIBHDR))
        return QUIBERR_BufferTooSmall;
    const bool secured = channel->bUsingSecurity && !channel->bNeedsNegotiation;
    void *target = secured ? channel->RecvBuffer : buffer;
    const size_t room = secured ? kScratchSize : length;

    nvsrv::ChannelClock &clock = GetChannelClock();
    // Rounds up to whole seconds: 1500 ms becomes 2000, and 0 stays 0, which means one look
    // without waiting.
    const uint64_t limit = (static_cast<uint64_t>(timeoutMs) + 999) / 1000 * 1000;
    const uint64_t start = clock.NowMs();
    size_t n = 0;
    int rc = 0;
    for (;;) {
        const uint64_t elapsed = clock.NowMs() - start;
        // The driver is asked in slices of at most 6 s: a limit of 15000 is waited as 6000, 6000
        // and 3000. The inner min keeps the remainder from wrapping below 0.
        const uint64_t wait = limit ? std::min<uint64_t>(6000, limit - std::min(limit, elapsed)) : 0;
        int status = RmzCiSuccess;
        n = RmzCiRecv(channel->hChannel, target, room, &status, &wait);
        rc = CiStatusToSystemErrorCode(channel, status);
        if (rc == QUIBERR_NoData || rc == QUIBERR_TimedOut) {
            if (limit == 0)
                break;
        } else if (rc == QUIBERR_DeviceBusy) {
            clock.SleepMs(1000);
        } else {
            break;
        }
        if (clock.NowMs() - start >= limit)
            break;
    }
    if (rc != 0)
        return rc;
    if (n < sizeof(QUIBHDR)) {
        QUIB_FAIL("RecvPacket: Runt packet (Size=%d)\n", static_cast<int>(n));
        return QUIBERR_ProtocolError;
    }
    if (!secured) {
        *received = n;
        return 0;
    }
    // Carries the room in the caller's buffer in and the unwrapped length out.
    size_t out = length;
    rc = QuibSec_ProcessRecvPacket(channel, channel->RecvBuffer, n, buffer, &out);
    if (rc == 0)
        *received = out;
    return rc;
}

// Sends a request and returns its matching answer, after checking the error command and the sizes.
// Runs under the channel's mutex, or on the thread that is preparing the channel, so that no other
// exchange comes between request and answer.
int PacketExchange(CHANNEL *channel, const void *request, void *response, size_t responseLength, int timeoutMs)
{
    int rc = SendPacket(channel, request);
    size_t received = 0;
    const QUIBHDR *answer = Header(response);
    // An answer with another sequence number, such as a late one to an earlier request, is
    // dropped, and up to three packets are read. Each read has the full time-out, so the total
    // wait can reach three times timeoutMs.
    for (int tries = 0; rc == 0; ++tries) {
        if (tries == 3) {
            rc = QUIBERR_ProtocolError;
            break;
        }
        rc = RecvPacket(channel, response, responseLength, timeoutMs, &received);
        if (rc != 0)
            break;
        if (answer->Sequence == Header(request)->Sequence)
            break;
        QUIB_FAIL("PacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n", Header(request)->Sequence,
                  answer->Sequence);
    }
    // Checked before the sizes, so an error answer reports its own cause. The code lies in bytes 8
    // to 11, hence the minimum of 12; a shorter one counts as a plain command failure.
    if (rc == 0 && answer->Command == QUIB_ErrorCommand) {
        if (received < 12) {
            QUIB_FAIL("PacketExchange: QUIB error\n");
            return QUIBERR_CommandFailed;
        }
        uint32_t code = 0;
        std::memcpy(&code, static_cast<const uint8_t *>(response) + 8, sizeof code);
        const bool denied = code == QUIB_ErrorAccessDenied;
        QUIB_FAIL("PacketExchange: QUIB error (%08X) - %s\n", code, denied ? "Access Denied" : "Command Failed");
        return denied ? QUIBERR_AccessDenied : QUIBERR_CommandFailed;
    }
    if (rc == 0 && answer->Size > responseLength) {
        QUIB_FAIL("PacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n", answer->Size,
                  static_cast<unsigned>(responseLength));
        return QUIBERR_BufferTooSmall;
    }
    // Size is the packet's own claim; when fewer bytes came, the end of the buffer would be stale
    // data.
    if (rc == 0 && answer->Size > received) {
        QUIB_FAIL("PacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", static_cast<unsigned>(received),
                  answer->Size);
        return QUIBERR_ProtocolError;
    }
    if (rc == QUIBERR_NoData || rc == QUIBERR_TimedOut)
        QUIB_FAIL("PacketExchange: Receive timeout\n");
    else if (rc != 0)
        QUIB_FAIL("PacketExchange: Exchange failed (%d)\n", rc);
    return rc;
}

// The common checks of the public operations: 0 and the handle's channel, or the failure.
int CheckChannel(HCHANNEL handle, CHANNEL *&channel)
{
    if (!IsInitialized())
        return QUIBERR_NotReady;
    channel = FindChannel(handle);
    if (!channel) {
        QUIB_FAIL("Quib: Invalid channel handle %p\n", static_cast<void *>(handle));
        return QUIBERR_InvalidParameter;
    }
    return 0;
}

// Opens and prepares the driver channel when it has none or needs a reset.
int EnsurePrepared(CHANNEL *channel)
{
    if (channel->hChannel && !channel->bNeedsReset)
        return 0;
    return CreateAndPrepareChannel(channel);
}

// A close up to the freeing of the block: the controller session ends, the channel leaves the
// list and its node closes.
void ShutChannel(CHANNEL *channel)
{
    if (channel->SecurityContext)
        QuibSec_CloseChannel(channel);
    channel->SecurityContext = nullptr;
    {
        Lock lock(&s_ModuleMutex);
        // A channel without a predecessor is the head, so the head pointer moves on instead.
        if (channel->Prev)
            channel->Prev->Next = channel->Next;
        else
            s_ChannelList = channel->Next;
        if (channel->Next)
            channel->Next->Prev = channel->Prev;
    }
    CloseChannel(channel);
    // Each close takes at least a second, so ending the module with several open channels takes a
    // second for each.
    GetChannelClock().SleepMs(1000);
}

// The channel's mutex must be unlocked and the channel out of the list by now. The three buffers
// and the security context go with the block.
void FreeChannel(CHANNEL *channel)
{
    pthread_mutex_destroy(&channel->Mutex);
    pthread_mutexattr_destroy(&channel->MutexAttr);
    channel->Tag = kDeadTag;
    nvsrv::FreeMemory(channel);
}

} // namespace

// Nested calls are counted, and each needs its own QuibTerminate; only the first sets up the
// driver and security layers.
void QuibInitialize(void *context)
{
    QUIB_TRACE();
    Lock lock(&s_ModuleMutex);
    if (s_QuibInitCount.load() > 0) {
        s_QuibInitCount.fetch_add(1);
        return;
    }
    // The result is not looked at: without devices the module still initialises, and opening a
    // node later fails with the missing device.
    RmzCiInitialize(context);
    s_ChannelList = nullptr;
    QuibSec_Initialize();
    // Raised last, so other threads get QUIBERR_NotReady until both layers are set up.
    s_QuibInitCount.fetch_add(1);
}

void QuibTerminate()
{
    QUIB_TRACE();
    Lock lock(&s_ModuleMutex);
    const int32_t count = s_QuibInitCount.load();
    if (count <= 0) {
        QUIB_FAIL("QuibTerminate: Negative init count!\n");
        return;
    }
    if (count == 1) {
        // Channels close while the module still counts as initialised, so that each can
        // log out of its controller session; each under its own lock, so that an exchange in
        // progress ends first.
        while (CHANNEL *channel = s_ChannelList) {
            pthread_mutex_lock(&channel->Mutex);
            ShutChannel(channel);
            pthread_mutex_unlock(&channel->Mutex);
            FreeChannel(channel);
        }
        QuibSec_ClearCredentials();
        RmzCiTerminate();
    }
    s_QuibInitCount.fetch_sub(1);
}

// Creates a channel without opening a node; the first operation that needs one does that through
// EnsurePrepared. The result is an opaque handle to be released with QuibClose.
int QuibCreateSpecial(HCHANNEL *out, int type)
{
    QUIB_TRACE();
    if (!IsInitialized())
        return QUIBERR_NotReady;
    if (!out)
        return QUIBERR_InvalidParameter;
    *out = nullptr;
    // Drops bit 2, so types 4 and 5 count as 0 and 1 here: types 0, 1, 4 and 5 can be secured. Any
    // nonzero support answer reserves the room, and PrepareChannel decides later.
    const int base = type & ~4;
    const bool secured = (base == 0 || base == 1) && QuibIsSecuritySupported() != 0;
    // The security context holds objects: it starts on a 16-byte boundary.
    const size_t contextOffset = (sizeof(CHANNEL) + 3 * kScratchSize + 15) & ~static_cast<size_t>(15);
    const size_t size = secured ? contextOffset + QuibSec_GetContextSize() : sizeof(CHANNEL);
    CHANNEL *channel = nullptr;
    try {
        channel = static_cast<CHANNEL *>(nvsrv::AllocateZeroed(1, size));
    } catch (const std::bad_alloc &) {
        return QUIBERR_OutOfMemory;
    }
    channel->Tag = kChannelTag;
    channel->Type = static_cast<uint32_t>(type);
    channel->ChannelNumber = -1;
    SetQueueParameters(channel, type);
    channel->Priority = 0;
    channel->RecvTimeout = static_cast<uint32_t>(s_DefaultRecvTimeout.load());
    if (secured) {
        uint8_t *block = reinterpret_cast<uint8_t *>(channel + 1);
        channel->bUsingSecurity = 1;
        channel->RecvBuffer = block;
        channel->SendBuffer = block + kScratchSize;
        channel->DecryptBuffer = block + 2 * kScratchSize;
        channel->SecurityContext = reinterpret_cast<uint8_t *>(channel) + contextOffset;
        const int rc = QuibSec_CreateChannel(channel);
        if (rc != 0) {
            // Neither mutex nor list entry exists yet, so freeing the block undoes everything done
            // here.
            nvsrv::FreeMemory(channel);
            return rc;
        }
    }
    pthread_mutexattr_init(&channel->MutexAttr);
    // Recursive, because the init callback runs with the mutex held and may call public operations
    // that lock it again.
    pthread_mutexattr_settype(&channel->MutexAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&channel->Mutex, &channel->MutexAttr);
    channel->Handle = NewHandle();
    // The channel enters the list only when complete, since from then on FindChannel can hand it
    // to other threads. Prev of the new head is null from the zeroed block.
    Lock lock(&s_ModuleMutex);
    channel->Next = s_ChannelList;
    if (s_ChannelList)
        s_ChannelList->Prev = channel;
    s_ChannelList = channel;
    *out = channel->Handle;
    return 0;
}

int QuibCreate(HCHANNEL *channel)
{
    return QuibCreateSpecial(channel, 0);
}

// Ends the session, closes the node and frees the channel, which takes at least a second. A second
// close of the same handle finds nothing in the list and fails.
int QuibClose(HCHANNEL handle)
{
    QUIB_TRACE();
    CHANNEL *channel = FindChannel(handle);
    if (!channel)
        return QUIBERR_InvalidParameter;
    ShutChannel(channel);
    FreeChannel(channel);
    return 0;
}

// Closes the nodes of the open channels but keeps the channels, and returns how many it closed.
// The next operation on such a channel opens and prepares a node again.
int QuibReleaseNodes()
{
    QUIB_TRACE();
    std::vector<HCHANNEL> handles;
    {
        // The handles are copied so that the module lock is not held while waiting for a channel's
        // mutex, which a long exchange may hold. Each one is looked up again because it may have
        // been closed meanwhile.
        Lock lock(&s_ModuleMutex);
        for (CHANNEL *c = s_ChannelList; c; c = c->Next)
            handles.push_back(c->Handle);
    }
    int released = 0;
    for (HCHANNEL handle : handles) {
        CHANNEL *channel = FindChannel(handle);
        // The mutex is recursive and would not stop this thread from closing the node that it is
        // just preparing.
        if (!channel || OwnInitInProgress(channel))
            continue;
        Lock lock(&channel->Mutex);
        if (!channel->hChannel)
            continue;
        CloseChannel(channel);
        ++released;
    }
    return released;
}

// Returns 1 or 0, or an error code for a bad handle. A channel that has not opened its node yet
// also reports 1.
int QuibNeedsReset(HCHANNEL handle)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    return !channel->hChannel || channel->bNeedsReset ? 1 : 0;
}

// Opens and prepares the channel anew if it has no node, is marked for a reset or force is set;
// otherwise it does nothing and returns 0.
int QuibResetSpecial(HCHANNEL handle, int force)
{
    QUIB_TRACE();
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (OwnInitInProgress(channel)) {
        QUIB_FAIL("QuibResetSpecial: Reset invalid during init callback\n");
        return QUIBERR_InvalidParameter;
    }
    Lock lock(&channel->Mutex);
    if (!channel->hChannel || force || channel->bNeedsReset)
        return CreateAndPrepareChannel(channel);
    return 0;
}

int QuibReset(HCHANNEL channel)
{
    return QuibResetSpecial(channel, 0);
}

// Forces resets until a ping is answered. Missing devices and denied access return at once, as
// trying again would not help.
int QuibResetAndVerify(HCHANNEL channel, int seconds)
{
    QUIB_TRACE();
    nvsrv::ChannelClock &clock = GetChannelClock();
    // Zero or a negative number of seconds means 60. The limit is tested after each attempt, so a
    // running reset or ping is not cut short and the call can take longer.
    const uint64_t limit = static_cast<uint64_t>(seconds > 0 ? seconds : 60) * 1000;
    const uint64_t start = clock.NowMs();
    for (;;) {
        const int rc = QuibResetSpecial(channel, 1);
        if (rc == QUIBERR_NoDevice || rc == QUIBERR_AccessDenied)
            return rc;
        if (rc == 0 && QuibPing(channel) == 0)
            return 0;
        if (clock.NowMs() - start > limit)
            return QUIBERR_TimedOut;
        clock.SleepMs(1000);
    }
}

// A minimal exchange to see that the controller answers, with a 10 s time-out for each receive. It
// follows the normal path, so it can itself open and prepare the channel.
int QuibPing(HCHANNEL channel)
{
    QUIB_TRACE();
    uint8_t ping[16] = {};
    QUIBHDR header{16, 0xFFEE, 0x0FFF, 0, 0};
    std::memcpy(ping, &header, sizeof header);
    uint8_t answer[16];
    return QuibPacketExchangeSpecifyTimeout(channel, ping, answer, sizeof answer, 10000);
}

int QuibPacketExchangeSpecifyTimeout(HCHANNEL handle, const void *request, void *response, size_t responseLength,
                                     int timeoutMs)
{
    QUIB_TRACE();
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!request || !response || responseLength < sizeof(QUIBHDR) || timeoutMs < 0)
        return QUIBERR_InvalidParameter;
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(channel->RecvTimeout);
    // The thread preparing the channel skips the reset check and EnsurePrepared, which would start
    // a second preparation inside the first.
    if (OwnInitInProgress(channel))
        return PacketExchange(channel, request, response, responseLength, timeoutMs);
    // Without automatic reset a broken channel stays refused until QuibReset or a forced reset
    // succeeds, so the caller learns that its session was lost.
    if (channel->bNeedsReset && !channel->bAutoReset) {
        QUIB_FAIL("QuibPacketExchange: Channel needs to be reset\n");
        return QUIBERR_BrokenPipe;
    }
    Lock lock(&channel->Mutex);
    int rc = 0;
    // The second round runs only when the exchange failed, the channel is marked for a reset and
    // automatic reset is on. EnsurePrepared then opens a new node and the same request is sent
    // again, so it may reach the controller twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = EnsurePrepared(channel);
        if (rc != 0)
            break;
        // Covers an open channel that was marked for negotiation after its preparation. The init
        // flag lets the packets of the negotiation through, as in CreateAndPrepareChannel.
        if (channel->bNeedsNegotiation && channel->bUsingSecurity) {
            channel->InitThread = pthread_self();
            channel->bInitInProgress = 1;
            rc = QuibSec_NegotiateEncryption(channel);
            channel->bInitInProgress = 0;
            if (rc != 0)
                break;
            channel->bNeedsNegotiation = 0;
        }
        rc = PacketExchange(channel, request, response, responseLength, timeoutMs);
        if (rc == 0 || !(channel->bNeedsReset && channel->bAutoReset))
            break;
    }
    return rc;
}

int QuibPacketExchange(HCHANNEL channel, const void *request, void *response, size_t responseLength)
{
    return QuibPacketExchangeSpecifyTimeout(channel, request, response, responseLength, 0);
}

// Sends without waiting for an answer, which QuibRecv can fetch. The mutex is held for each call
// alone, so other threads' exchanges can come between the two.
int QuibSend(HCHANNEL handle, const void *packet)
{
    QUIB_TRACE();
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!packet)
        return QUIBERR_InvalidParameter;
    if (OwnInitInProgress(channel))
        return SendPacket(channel, packet);
    // Automatic reset does not apply to single sends and receives, since a new node would no
    // longer hold the answer to an earlier send.
    if (channel->bNeedsReset)
        return QUIBERR_BrokenPipe;
    Lock lock(&channel->Mutex);
    if (const int rc = EnsurePrepared(channel))
        return rc;
    return SendPacket(channel, packet);
}

// Receives the next packet whatever its sequence number; matching it to a request is left to the
// caller.
int QuibRecvSpecifyTimeout(HCHANNEL handle, void *buffer, size_t length, int timeoutMs)
{
    QUIB_TRACE();
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!buffer || length < sizeof(QUIBHDR) || timeoutMs < 0)
        return QUIBERR_InvalidParameter;
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(channel->RecvTimeout);
    size_t received = 0;
    int rc = 0;
    if (OwnInitInProgress(channel)) {
        rc = RecvPacket(channel, buffer, length, timeoutMs, &received);
    } else {
        if (channel->bNeedsReset)
            return QUIBERR_BrokenPipe;
        Lock lock(&channel->Mutex);
        rc = EnsurePrepared(channel);
        if (rc == 0)
            rc = RecvPacket(channel, buffer, length, timeoutMs, &received);
    }
    if (rc != 0)
        return rc;
    const QUIBHDR *header = Header(buffer);
    if (header->Size > length)
        return QUIBERR_BufferTooSmall;
    // An error packet may be shorter than its Size says and is handed over with result 0, so the
    // caller must look at Command.
    if (header->Size > received && header->Command != QUIB_ErrorCommand)
        return QUIBERR_ProtocolError;
    return 0;
}

int QuibRecv(HCHANNEL channel, void *buffer, size_t length)
{
    return QuibRecvSpecifyTimeout(channel, buffer, length, 0);
}

int QuibGetSessionKey(HCHANNEL handle, void *key, size_t *keyLength)
{
    QUIB_TRACE();
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!key || !keyLength)
        return QUIBERR_InvalidParameter;
    if (OwnInitInProgress(channel))
        return QUIBERR_NotReady;
    if (channel->bNeedsReset && !channel->bAutoReset)
        return QUIBERR_BrokenPipe;
    // Answers a plain channel without opening its node. The flag is tested again after
    // EnsurePrepared, because the preparation clears it when the controller needs no encryption.
    if (!channel->bUsingSecurity)
        return QUIBERR_NotSupported;
    Lock lock(&channel->Mutex);
    if (const int rc = EnsurePrepared(channel))
        return rc;
    const int rc = channel->bUsingSecurity ? QuibSec_GetSessionKey(channel, key, keyLength) : QUIBERR_NotSupported;
    if (rc == QUIBERR_NotSupported)
        NVSRV_DEBUG(NVSRV_DEBUG_I, "QuibGetSessionKey: Not using session keys\n");
    return rc;
}

int QuibGetDefaultRecvTimeout(int *timeoutMs)
{
    if (!timeoutMs)
        return QUIBERR_InvalidParameter;
    *timeoutMs = s_DefaultRecvTimeout.load();
    return 0;
}

int QuibSetDefaultRecvTimeout(int timeoutMs)
{
    if (timeoutMs <= 0)
        return QUIBERR_InvalidParameter;
    s_DefaultRecvTimeout.store(timeoutMs);
    return 0;
}

int QuibGetRecvTimeout(HCHANNEL handle, int *timeoutMs)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!timeoutMs)
        return QUIBERR_InvalidParameter;
    *timeoutMs = static_cast<int>(channel->RecvTimeout);
    return 0;
}

int QuibSetRecvTimeout(HCHANNEL handle, int timeoutMs)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (timeoutMs < 0)
        return QUIBERR_InvalidParameter;
    // 0 takes the present default; the stored value is thus positive, and an exchange with
    // time-out 0 gets a real wait.
    channel->RecvTimeout = static_cast<uint32_t>(timeoutMs ? timeoutMs : s_DefaultRecvTimeout.load());
    return 0;
}

int QuibGetAutoReset(HCHANNEL handle, int *autoReset)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    if (!autoReset)
        return QUIBERR_InvalidParameter;
    *autoReset = channel->bAutoReset;
    return 0;
}

// With automatic reset on, an exchange repairs a broken channel and repeats its request once; off,
// it fails with QUIBERR_BrokenPipe until a reset.
int QuibSetAutoReset(HCHANNEL handle, int autoReset)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    channel->bAutoReset = autoReset ? 1 : 0;
    return 0;
}

// The callback runs at the next preparation, not now, and again at each later one, so the context
// must stay valid as long as the channel can be reset. Null removes the callback.
int QuibSetInitCallback(HCHANNEL handle, QUIB_INIT_CALLBACK callback, void *context)
{
    CHANNEL *channel = nullptr;
    if (const int rc = CheckChannel(handle, channel))
        return rc;
    channel->InitCallback = callback;
    channel->InitContext = context;
    return 0;
}

void QuibSetAbortEvent(HCHANNEL handle, void *event)
{
    CHANNEL *channel = nullptr;
    if (CheckChannel(handle, channel) == 0)
        channel->AbortEvent = event;
}
