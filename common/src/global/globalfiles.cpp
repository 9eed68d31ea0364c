#include "global/global.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool CGlobal::readFileContents(QString &text, const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    text = stream.readAll();
    return true;
}

bool CGlobal::writeToFile(const QString &text, const QString &path)
{
    return writeFileAtomically(text.toUtf8(), path);
}

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

// Written whole or not at all: a 0600 temporary file beside the target, synced, renamed over it.
bool CGlobal::writeFileAtomically(const QByteArray &bytes, const QString &path)
{
    if (path.isEmpty())
        return false;
    QByteArray target = QFile::encodeName(path);
    QByteArray pattern = target + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(pattern.constData(), target.constData()) == 0)
        return true;
    ::unlink(pattern.constData());
    return false;
}

bool CGlobal::removeFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile file(path);
    file.setPermissions(file.permissions() | QFileDevice::WriteOwner);
    file.remove();
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}
