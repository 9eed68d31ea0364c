// The simulator's channel nodes: SOCK_SEQPACKET sockets at the device node names.
#include "ctrlsim/simulator.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace ctrlsim;

namespace {

// A connected socket, or minus the errno of connect.
int connectNode(int n)
{
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated even if it had to be cut.
    const std::string path = CSimulator::nodePath(n);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    // Saved before close, which may overwrite errno and so change the reason the caller sees.
    const int error = errno;
    ::close(fd);
    return -error;
}

// Connects once the node listens again (its thread re-binds after a client leaves).
int connectWhenListening(int n)
{
    // Up to 500 tries, 2 ms apart: about a second. After that the result is a plain -1, not the
    // errno of the last try.
    for (int i = 0; i < 500; ++i) {
        const int fd = connectNode(n);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// One packet, whole, since SOCK_SEQPACKET keeps packet boundaries. A timeout, an error and a
// connection closed by the peer all give an empty result, which the tests of closed connections
// build on.
Bytes receive(int fd, int timeoutMs = 5000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return Bytes();
    Bytes buf(8192);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// A ping with nothing after its header: the size field and the vector are both 16 bytes. The
// sequence comes back at offset 2 of the answer, which ties an answer to its request.
Bytes ping(uint16_t sequence)
{
    Bytes p(16, 0);
    CHeader h;
    h.size = 16;
    h.sequence = sequence;
    h.command = cmd::Ping;
    h.store(p);
    return p;
}

class CtrlsimNode : public ::testing::Test
{
protected:
    void start(CConfig config = CConfig())
    {
        sim = std::make_unique<CSimulator>(config);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }

    // Declared before the simulator, so it is destroyed after it: the simulator ends while the
    // root still exists.
    CTestRoot root;
    std::unique_ptr<CSimulator> sim;
};

} // namespace

TEST_F(CtrlsimNode, AnswersAPingAtTheDeviceNodeName)
{
    start();
    EXPECT_EQ(CSimulator::nodePath(3), root.path().toStdString() + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb3");
    const int fd = connectNode(0);
    ASSERT_GE(fd, 0) << std::strerror(-fd);
    // The two bytes of this sequence differ, so a swapped byte order would show in the answer.
    const Bytes p = ping(0xFFEE);
    ASSERT_EQ(::send(fd, p.data(), p.size(), 0), 16);
    const Bytes a = receive(fd);
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(get16(a, 2), 0xFFEE);
    EXPECT_EQ(get16(a, 4), cmd::Ping);
    ::close(fd);
}

TEST_F(CtrlsimNode, AHeldNodeRefusesASecondClientUntilTheFirstLeaves)
{
    CConfig c;
    c.nodes = 1;
    start(c);
    const int first = connectNode(0);
    ASSERT_GE(first, 0);
    const Bytes p = ping(1);
    ::send(first, p.data(), p.size(), 0);
    // A connect can succeed while the client still waits in the listen queue. Only the answer
    // proves that the node is held, which the refusal below depends on.
    ASSERT_EQ(receive(first).size(), 16u); // accepted and served
    EXPECT_EQ(connectNode(0), -ECONNREFUSED);
    ::close(first);
    const int again = connectWhenListening(0);
    ASSERT_GE(again, 0);
    ::send(again, p.data(), p.size(), 0);
    EXPECT_EQ(receive(again).size(), 16u);
    ::close(again);
    // Only the two clients that got through are counted, not the refused attempt.
    EXPECT_EQ(sim->controller().connections(0), 2);
}

TEST_F(CtrlsimNode, BusyAndDeniedNodesAsConfigured)
{
    CConfig c;
    c.busyNodes = {1};
    c.deniedNodes = {2};
    start(c);
    EXPECT_EQ(connectNode(1), -ECONNREFUSED);
    // A denied node exists as a socket but has no permission bits. The test looks at the mode
    // instead of connecting, because root would pass the permission check.
    struct stat st{};
    ASSERT_EQ(::stat(CSimulator::nodePath(2).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0u);
    struct stat none{};
    EXPECT_NE(::stat(CSimulator::nodePath(4).c_str(), &none), 0);
}

TEST_F(CtrlsimNode, StalePacketsWaitOnANewConnection)
{
    CConfig c;
    c.stalePackets = 3;
    start(c);
    const int fd = connectNode(0);
    ASSERT_GE(fd, 0);
    // No request is sent here: the packets 0xA000, 0xA001 and 0xA002 are already waiting, in that
    // order.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get16(receive(fd), 2), 0xA000 + i);
    ::close(fd);
}

TEST_F(CtrlsimNode, ResetAndDropCloseTheConnection)
{
    CConfig c;
    CFault drop;
    drop.action = CFault::Drop;
    drop.command = cmd::Ping;
    // The fault counts pings across connections: one before the reset and two after it, so the
    // second ping of the new connection is the third and gets no answer.
    drop.nth = 3;
    c.faults.push_back(drop);
    start(c);
    int fd = connectNode(0);
    ASSERT_GE(fd, 0);
    const Bytes p = ping(1);
    ::send(fd, p.data(), p.size(), 0);
    EXPECT_EQ(receive(fd).size(), 16u);
    sim->resetConnections();
    EXPECT_TRUE(receive(fd).empty());
    ::close(fd);

    fd = connectWhenListening(0);
    ASSERT_GE(fd, 0);
    ::send(fd, p.data(), p.size(), 0);
    EXPECT_EQ(receive(fd).size(), 16u);
    ::send(fd, p.data(), p.size(), 0); // the third ping: dropped
    EXPECT_TRUE(receive(fd).empty());
    ::close(fd);
}

TEST_F(CtrlsimNode, StopRemovesTheNodes)
{
    start();
    sim->stop();
    struct stat st{};
    EXPECT_NE(::stat(CSimulator::nodePath(0).c_str(), &st), 0);
}
