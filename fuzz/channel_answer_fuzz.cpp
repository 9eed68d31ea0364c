// Answers of the controller on an unprotected channel (channel security off) to the channel,
// TOLM, BLOB and Redfish-tunnel commands, through the real client against a responder on the
// channel node that plays the input as its answers. The first byte picks the command; then
// each answer is a control byte and a length-prefixed packet. Unless its control byte says
// otherwise, an answer's header is made to fit the request (size, sequence, command and
// service), so that inputs reach the commands' own reading of the answer. A request with no
// answer left ends the connection; a client that waits without asking again gets the next one.
#include "channelsupport.h"
#include "fuzzsupport.h"

#include "quibsecurity.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

const char kNodeDirectory[] = "/vmfs/devices/char/vmkdriver";
const char kNode[] = "/nvtesk-d0ccb0";
// How long the responder waits for a request before it sends the next answer unasked.
constexpr int kIdleMs = 2;

fuzz::CAnswerScript s_script;
fuzz::CSkippingClock s_clock;

void serve(int connection)
{
    const uint64_t input = s_script.current();
    uint8_t request[QUIB_MaxPacketSize];
    size_t requestLength = 0;
    for (;;) {
        pollfd waiting{connection, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kIdleMs);
        if (ready > 0) {
            const ssize_t n = ::recv(connection, request, sizeof request, 0);
            if (n <= 0)
                break;
            requestLength = size_t(n);
        } else if (ready < 0 || requestLength == 0) {
            continue;
        }
        fuzz::PlayedAnswer answer;
        if (!s_script.next(input, answer))
            break;
        fuzz::fitHeader(answer.packet, request, requestLength, answer.control);
        ::send(connection, answer.packet.data(), answer.packet.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
}

void startResponder()
{
    std::string path = fuzz::hostRoot();
    for (const char *part : {"/vmfs", "/devices", "/char", "/vmkdriver"}) {
        path += part;
        ::mkdir(path.c_str(), 0700);
    }
    path = fuzz::hostRoot() + kNodeDirectory + kNode;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    fuzz::require(path.size() < sizeof address.sun_path, "the node's name fits a socket address");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    fuzz::require(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                      && ::listen(listener, 16) == 0,
                  "the responder listens on the channel node");
    std::thread([listener] {
        for (;;) {
            // A thread each: a command may open a channel of its own while one is open.
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                std::thread(serve, connection).detach();
        }
    }).detach();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    startResponder();
    nvsrv::SetChannelClock(&s_clock);
    QuibInitialize(nullptr);
    QuibSetSecurityDisabled();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t choice = input.byte();
    s_script.load(input);
    fuzz::runChannelCommand(choice);
    return 0;
}
