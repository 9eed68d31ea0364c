// The unzip tool that the extraction benchmarks are held against: one quiet run into a directory.
#pragma once

#include <QFile>
#include <QString>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace benchunzip {

inline int runUnzipTool(const QString &archive, const QString &destination)
{
    QByteArray zip = QFile::encodeName(archive);
    QByteArray out = QFile::encodeName(destination);
    char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-qq"), const_cast<char *>("-o"), zip.data(),
                    const_cast<char *>("-d"), out.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace benchunzip
