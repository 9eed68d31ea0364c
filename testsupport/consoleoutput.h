// What an action writes to standard output, caught in a file.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Points descriptor 1 at a temporary file while the action runs, so child processes' output is
// caught too, then restores it and returns the file's bytes.
inline QByteArray standardOutputOf(const std::function<void()> &action)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("stdout")));
    // Text buffered earlier would otherwise land in the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    action();
    // Empties stdio's buffer while descriptor 1 still leads to the file.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    QFile out(QFile::decodeName(path));
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}
