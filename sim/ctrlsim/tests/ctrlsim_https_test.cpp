// The HTTPS face's answers that never come: a dropped connection and one held unanswered.
#include "ctrlsim/httpsserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace ctrlsim;

namespace {

// Connects to a port on this machine. The caller owns the returned descriptor; after a failed
// connect it is closed here and -1 is returned.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sent until it closed the connection.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[512];
    // Blocks until the peer closes. A read error ends the loop as well, so a reset connection also
    // yields the text received so far.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace

TEST(CtrlsimHttps, ADroppedOrHeldAnswerSendsNothingAndTheNextRequestIsAnswered)
{
    CHttpsOptions options;
    // Without TLS the test can speak HTTP over a bare socket.
    options.tls = false;
    CHttpsServer server(options);
    ASSERT_TRUE(server.start());
    // Both unsent answers have a status and a body, so if either went out by mistake readToEnd()
    // would return some text.
    CHttpAnswer dropped = CHttpAnswer::text(500, "x");
    dropped.drop = true;
    CHttpAnswer held = CHttpAnswer::text(500, "x");
    held.hold = true;
    // Scripted answers are used in this order, one for each request that the server takes, so the
    // three connections below must come in the same order.
    server.script(dropped);
    server.script(held);
    server.script(CHttpAnswer::text(200, "fine"));
    const std::string get = "GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n\r\n";

    const int first = connectTo(server.port());
    ASSERT_GE(first, 0);
    ASSERT_EQ(::write(first, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    EXPECT_EQ(readToEnd(first), ""); // closed by the server while the client still writes
    ::close(first);

    const int second = connectTo(server.port());
    ASSERT_GE(second, 0);
    // Two requests go out in one write. The held answer applies to the first, and the second must
    // not use up the "fine" answer meant for the next connection.
    ASSERT_EQ(::write(second, (get + get).data(), 2 * get.size()), static_cast<ssize_t>(2 * get.size()));
    ::shutdown(second, SHUT_WR); // the server waits for this end, answering neither request
    EXPECT_EQ(readToEnd(second), "");
    ::close(second);

    const int third = connectTo(server.port());
    ASSERT_GE(third, 0);
    // Connection: close asks the server to end the connection after its answer, which readToEnd()
    // needs in order to return.
    const std::string closing = "GET /redfish/v1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(third, closing.data(), closing.size()), static_cast<ssize_t>(closing.size()));
    ::shutdown(third, SHUT_WR);
    // The text also holds the status line and headers, so the body is searched for and not
    // compared.
    EXPECT_NE(readToEnd(third).find("fine"), std::string::npos);
    ::close(third);
    // Four requests were written but three are counted: the dropped one, the held one and the
    // last. The one queued behind the held request is not recorded.
    EXPECT_EQ(server.requests().size(), 3u);
}
