// A syslog receiver for this process and its children only, so that a program's syslog lines
// neither fall back to the console nor reach the machine's log: the process moves into a mount
// namespace of its own, whose /dev is an overlay of the machine's /dev with one more entry, "log",
// a link to a datagram socket in a work directory. The machine's /dev stays as it is.
// Set it up before any thread starts. Needs the right to mount (root).
#pragma once

#include <QDir>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

class CPrivateSyslog
{
public:
    explicit CPrivateSyslog(const QString &workDir)
    {
        m_error = setUp(workDir);
        if (m_error.isEmpty())
            m_receiver = std::thread([this] { receive(); });
    }
    ~CPrivateSyslog()
    {
        if (m_receiver.joinable()) {
            const char stop = 0;
            (void)::write(m_stop[1], &stop, 1);
            m_receiver.join();
        }
        for (int fd : {m_socket, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
        if (m_mounted)
            ::umount2("/dev", MNT_DETACH);
    }
    CPrivateSyslog(const CPrivateSyslog &) = delete;
    CPrivateSyslog &operator=(const CPrivateSyslog &) = delete;

    // Why the receiver is not in place; empty when it is.
    QString error() const { return m_error; }
    // The syslog calls received so far.
    long lines() const { return m_lines.load(); }

private:
    static QString failed(const char *what) { return QStringLiteral("%1: %2").arg(what, std::strerror(errno)); }

    QString setUp(const QString &workDir)
    {
        if (::unshare(CLONE_NEWNS) != 0)
            return failed("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failed("private mounts");
        if (QString error = overlayDev(workDir); !error.isEmpty())
            return error;
        const QByteArray path = QDir(workDir).filePath(QStringLiteral("syslog.sock")).toLocal8Bit();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof(address.sun_path))
            return QStringLiteral("socket path too long: ") + QString::fromLocal8Bit(path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return failed("syslog socket");
        if (::symlink(path.constData(), "/dev/log") != 0)
            return failed("/dev/log link");
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            return failed("pipe");
        return QString();
    }

    // The machine's /dev under an overlay whose upper layer is in workDir; its sub-mounts bound again.
    QString overlayDev(const QString &workDir)
    {
        const QString upper = QDir(workDir).filePath(QStringLiteral("dev-upper"));
        const QString work = QDir(workDir).filePath(QStringLiteral("dev-work"));
        if (!QDir().mkpath(upper) || !QDir().mkpath(work))
            return QStringLiteral("cannot create the overlay directories in ") + workDir;
        const int machineDev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (machineDev < 0)
            return failed("/dev");
        const QByteArray options = QStringLiteral("lowerdir=/dev,upperdir=%1,workdir=%2").arg(upper, work).toLocal8Bit();
        if (::mount("overlay", "/dev", "overlay", 0, options.constData()) != 0) {
            const QString error = failed("overlay on /dev");
            ::close(machineDev);
            return error;
        }
        m_mounted = true;
        QString error;
        for (const char *sub : {"pts", "shm"}) {
            const QByteArray source = QStringLiteral("/proc/self/fd/%1/%2").arg(machineDev).arg(sub).toLocal8Bit();
            const QByteArray target = QByteArray("/dev/") + sub;
            if (::access(source.constData(), F_OK) == 0
                && ::mount(source.constData(), target.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                error = failed(target.constData());
        }
        ::close(machineDev);
        return error;
    }

    void receive()
    {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        char line[2048];
        while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
            if (fds[1].revents)
                return;
            if ((fds[0].revents & POLLIN) && ::recv(m_socket, line, sizeof(line), MSG_DONTWAIT) >= 0)
                ++m_lines;
        }
    }

    QString m_error;
    bool m_mounted = false;
    int m_socket = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<long> m_lines{0};
    std::thread m_receiver;
};
