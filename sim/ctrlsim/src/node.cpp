/*
 * Runs one Unix-domain packet socket as a device node that holds a single client at a time. run()
 * binds the socket through listen(), waits for a client, closes the listener while serve() passes
 * packets between that client and the controller, then loops and binds again. The waits also watch
 * m_stopFd, which ends the loops once it is readable. m_connFd is shared with resetConnection()
 * under m_connMutex, as a reset may come from another thread.
 */
#include "node.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ctrlsim {

CNode::CNode(CController &controller, int number, std::string path, bool busy, bool denied, int stopFd)
    : m_controller(controller)
    , m_number(number)
    , m_path(std::move(path))
    , m_busy(busy)
    , m_denied(denied)
    , m_stopFd(stopFd)
{
}

CNode::~CNode()
{
    closeListener();
    ::unlink(m_path.c_str());
}

void CNode::closeListener()
{
    m_listening = false;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

// Binds the node's socket afresh under a scratch name and renames it into place, so that the
// node's path never goes missing between two clients (a client counts the nodes by their
// paths). A busy node stays bound without listening, so that connecting to it is refused.
bool CNode::listen(std::string &error)
{
    closeListener();
    const std::string fresh = m_path + "~";
    ::unlink(fresh.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size may not equal that of sun_path either, because strcpy below also writes the
    // terminating zero.
    if (fresh.size() >= sizeof addr.sun_path) {
        error = "node path too long: " + m_path;
        return false;
    }
    std::strcpy(addr.sun_path, fresh.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The mode and the listening state are set before the rename, so a client never meets a
    // half-prepared socket at the node's path.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || (m_denied && ::chmod(fresh.c_str(), 0) != 0) || (!m_busy && ::listen(m_listenFd, 0) != 0)
        || ::rename(fresh.c_str(), m_path.c_str()) != 0) {
        error = m_path + ": " + std::strerror(errno);
        closeListener();
        ::unlink(fresh.c_str());
        return false;
    }
    m_listening = !m_busy;
    return true;
}

bool CNode::waitReadable(int fd) const
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    int n;
    do
        n = ::poll(fds, 2, -1);
    while (n < 0 && errno == EINTR);
    // A stop wins over data that is ready at the same time.
    return n > 0 && !(fds[1].revents & POLLIN);
}

bool CNode::stopping(int waitMs) const
{
    pollfd fd = {m_stopFd, POLLIN, 0};
    return ::poll(&fd, 1, waitMs) > 0;
}

void CNode::run()
{
    std::string error;
    for (;;) {
        // A listener that is already open is kept, so listen() may be called before run().
        if (m_listenFd < 0 && !listen(error)) {
            std::fprintf(stderr, "ctrlsim: %s\n", error.c_str());
            return;
        }
        if (m_busy) {
            stopping(-1);
            return;
        }
        if (!waitReadable(m_listenFd))
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        closeListener(); // held: a second client is refused, as by a busy device
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connFd = fd;
        }
        serve(fd);
        {
            // The descriptor is forgotten before it is closed; otherwise resetConnection() could
            // shut down an unrelated descriptor that was given the same number.
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connFd = -1;
        }
        ::close(fd);
    }
}

void CNode::serve(int fd)
{
    CConnection conn;
    conn.node = m_number;
    for (const Bytes &p : m_controller.connectionOpened(m_number))
        ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    Bytes buf(65536);
    while (waitReadable(fd)) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        const COutgoing out = m_controller.receive(conn, Bytes(buf.begin(), buf.begin() + n));
        // The delay is waited out on the stop descriptor, so a stop cuts it short. A drop ends the
        // connection without sending the packets of this answer.
        if ((out.delayMs > 0 && stopping(out.delayMs)) || out.drop)
            break;
        for (const Bytes &p : out.packets)
            ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    }
    m_controller.connectionClosed(conn);
}

void CNode::resetConnection()
{
    // Only shuts the socket down: serve() then wakes, recv() returns 0 and run() does the closing,
    // so the descriptor keeps one owner.
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_connFd >= 0)
        ::shutdown(m_connFd, SHUT_RDWR);
}

} // namespace ctrlsim
