// An HTTP answer as a peer sends it (status line, headers, Content-Length and chunked bodies)
// through the real client over loopback. The peer sends the input, then ends its side: the
// client never waits for more than was sent. An answer that keeps the connection open is
// followed by a second request, which reads what the peer sent beyond the first answer.
#include "fuzzsupport.h"

#include "http.h"
#include "tlssocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex s_mutex;
std::string s_answer; // what the peer sends on each connection
uint16_t s_port = 0;

std::string currentAnswer()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_answer;
}

// Sends the answer, ends the sending side and reads until the client closes.
void serve(int connection)
{
    const std::string answer = currentAnswer();
    for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(connection, SHUT_WR);
    char buffer[4096];
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(connection);
}

void startPeer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fuzz::require(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                      && ::listen(listener, 16) == 0
                      && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0,
                  "the peer listens on loopback");
    s_port = ntohs(address.sin_port);
    std::thread([listener] {
        for (;;) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                serve(connection);
        }
    }).detach();
}

// One request and its answer; true when the connection stays open for another.
bool exchange(nvsrv::HttpClient &client)
{
    nvsrv::HttpRequest request;
    request.method.Assign("GET");
    request.uri.Assign("/redfish/v1");
    nvsrv::HttpResponse response;
    if (client.SendRequest(request) != 0)
        return false;
    return client.ReceiveResponse(response) == 0
        && strcasecmp(response.headers.Get("Connection").CStr(), "keep-alive") == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    std::signal(SIGPIPE, SIG_IGN);
    // The peer always ends its side; should the client wait anyway, it waits half a second.
    nvsrv::g_NetSocketTimeouts = {1000, 500};
    startPeer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_answer.assign(reinterpret_cast<const char *>(data), size);
    }
    nvsrv::URL url;
    const std::string text = "http://127.0.0.1:" + std::to_string(s_port) + "/";
    fuzz::require(url.Parse(text.c_str()), "the peer's URL parses");
    nvsrv::HttpClient client;
    fuzz::require(client.SetURL(url) == 0, "the client takes the peer's URL");
    if (exchange(client))
        exchange(client);
    client.Close();
    return 0;
}
