// Shared by the service manager and START/STOP tests: the tool fakes of a host root, the service
// script, the service's pid file and a small program that plays the service.
#pragma once

#include "fakes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

class CServiceHost
{
public:
    explicit CServiceHost(const QString &root) : m_fakes(root), m_root(root) { QDir().mkpath(binDirectory()); }

    QString binDirectory() const { return m_root + "/opt/vyn/bin"; }
    QString pidFile() const { return m_root + "/var/run/vmware/daemon-vyn-vyn.pid"; }

    // The service script below the root (absolute host directory with its trailing slash).
    void writeScript(const QString &directory = QStringLiteral("/opt/vyn/bin/")) const
    {
        QDir().mkpath(m_root + directory);
        writeFile(m_root + directory + "vynd.sh", "#!/bin/sh\n");
    }
    void removeScript() const { QFile::remove(binDirectory() + "/vynd.sh"); }
    void writePidFile(const QByteArray &text) const
    {
        QDir().mkpath(m_root + "/var/run/vmware");
        writeFile(pidFile(), text);
    }
    void writeLivePidFile() const { writePidFile(QByteArray::number(qint64(::getpid()))); }
    void removePidFile() const { QFile::remove(pidFile()); }

    // A small program that plays the service: it writes its pid file, keeps its arguments in
    // service.args beside it, and on SIGTERM removes the pid file and ends. It also ends once the
    // host root is gone. Answers its path.
    QString writeServiceProgram() const
    {
        const QString path = binDirectory() + "/fakeservice.sh";
        writeFile(path, "#!/bin/sh\n"
                        "pidfile=\"$VYN_ROOT/var/run/vmware/daemon-vyn-vyn.pid\"\n"
                        "trap 'rm -f \"$pidfile\"; exit 0' TERM\n"
                        "echo \"$@\" > \"$VYN_ROOT/opt/vyn/bin/service.args\"\n"
                        "mkdir -p \"${pidfile%/*}\" && echo $$ > \"$pidfile.new\" && mv \"$pidfile.new\" \"$pidfile\"\n"
                        "while [ -d \"$VYN_ROOT\" ]; do sleep 1 & wait $!; done\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // The pid the pid file names, once it names a live process (0 when none does within seconds).
    pid_t waitForLiveService() const
    {
        QElapsedTimer timer;
        timer.start();
        for (; timer.elapsed() < 10000; QThread::msleep(10)) {
            QFile file(pidFile());
            const pid_t pid = file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
            if (pid > 0 && ::kill(pid, 0) == 0)
                return pid;
        }
        return 0;
    }
    // Whether the pid file is gone within seconds.
    bool waitForPidFileGone() const
    {
        QElapsedTimer timer;
        timer.start();
        while (QFile::exists(pidFile()) && timer.elapsed() < 10000)
            QThread::msleep(10);
        return !QFile::exists(pidFile());
    }

    // A process id that no process holds any more: a child that has ended and been reaped.
    static pid_t deadProcessId()
    {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }

    // esxcli runs detached: its calls are waited for (a few seconds at most).
    QList<QStringList> esxcliCalls(int expected) const
    {
        QElapsedTimer timer;
        timer.start();
        while (m_fakes.calls("esxcli").size() < expected && timer.elapsed() < 10000)
            QThread::msleep(10);
        return m_fakes.calls("esxcli");
    }

    CHostFakes m_fakes;

private:
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }

    QString m_root;
};
