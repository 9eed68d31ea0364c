#include "global/global.h"

#include "logger/logger.h"

#include <QFile>

#include <minizip/unzip.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned kBlockSize = 1u << 20;

QString shown(const QByteArray &bytes)
{
    return QFile::decodeName(bytes);
}

// A name that stays inside the destination: relative, without "..", not empty.
bool isSafeEntryName(const QByteArray &name)
{
    if (name.isEmpty() || name.startsWith('/') || name.contains('\0'))
        return false;
    for (const QByteArray &component : name.split('/')) {
        if (component == "..")
            return false;
    }
    return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// What one extraction creates below its destination. Files are written under temporary names and
// moved into place only when every entry was read and checked; a failed extraction removes all of it.
class CExtraction
{
public:
    explicit CExtraction(const QString &destination) : m_destination(QFile::encodeName(destination)) {}
    ~CExtraction()
    {
        if (!m_committed)
            rollBack();
    }
    CExtraction(const CExtraction &) = delete;
    CExtraction &operator=(const CExtraction &) = delete;

    // The destination with its missing parents; links above it are followed.
    bool makeDestination()
    {
        QByteArray absolute = QFile::encodeName(QDir::cleanPath(QDir().absoluteFilePath(QFile::decodeName(m_destination))));
        QByteArray path;
        for (const QByteArray &component : absolute.mid(1).split('/')) {
            path += '/' + component;
            if (!makeComponent(path, ::stat))
                return false;
        }
        return true;
    }

    // Creates the missing directories of a relative path below the destination. An existing
    // component must be a directory, not a link, so that nothing is written outside.
    bool makeDirectories(const QByteArray &relative)
    {
        QByteArray path = m_destination;
        for (const QByteArray &component : relative.split('/')) {
            if (component.isEmpty() || component == ".")
                continue;
            path += '/' + component;
            if (!makeComponent(path, ::lstat))
                return false;
        }
        return true;
    }

    QByteArray target(const QByteArray &name) const { return m_destination + '/' + name; }

    // A new file beside target, to be moved over it at commit; -1 when it cannot be created.
    int createPending(const QByteArray &target)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray temporary = target + ".vynpart-" + QByteArray::number(qint64(::getpid())) + '-' +
                                   QByteArray::number(++m_counter);
            int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_pending.append({temporary, target});
                return fd;
            }
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    }

    bool commit()
    {
        for (const auto &file : m_pending) {
            if (::rename(file.first.constData(), file.second.constData()) != 0) {
                VYN_LOG(CLogger::Error, QString("Failed to move %1 into place").arg(shown(file.second)));
                return false;
            }
            m_placed.append(file.second);
        }
        m_committed = true;
        return true;
    }

private:
    bool makeComponent(const QByteArray &path, int (*examine)(const char *, struct stat *))
    {
        struct stat info;
        if (examine(path.constData(), &info) == 0)
            return S_ISDIR(info.st_mode);
        if (::mkdir(path.constData(), 0777) != 0)
            return false;
        m_createdDirectories.append(path);
        return true;
    }

    void rollBack()
    {
        for (const QByteArray &path : m_placed)
            ::unlink(path.constData());
        for (const auto &file : m_pending)
            ::unlink(file.first.constData());
        for (auto it = m_createdDirectories.crbegin(); it != m_createdDirectories.crend(); ++it)
            ::rmdir(it->constData());
    }

    QByteArray m_destination;
    QList<QPair<QByteArray, QByteArray>> m_pending;
    QList<QByteArray> m_placed;
    QList<QByteArray> m_createdDirectories;
    qint64 m_counter = 0;
    bool m_committed = false;
};

// Streams the current entry into a new file at target, checking its size and CRC.
bool extractFile(unzFile zip, CExtraction &extraction, const QByteArray &name, ZPOS64_T size, char *block)
{
    QByteArray target = extraction.target(name);
    int fd = extraction.createPending(target);
    if (fd < 0) {
        VYN_LOG(CLogger::Error, QString("Failed to open %1 for writing").arg(shown(target)));
        return false;
    }
    ZPOS64_T read = 0;
    ZPOS64_T written = 0;
    int n = 0;
    while ((n = unzReadCurrentFile(zip, block, kBlockSize)) > 0) {
        read += ZPOS64_T(n);
        if (!writeAll(fd, block, size_t(n)))
            break;
        written += ZPOS64_T(n);
    }
    bool closed = ::close(fd) == 0;
    if (n < 0) {
        VYN_LOG(CLogger::Error, QString("Failed to read %1 from the zip file (%2)").arg(shown(name)).arg(n));
        return false;
    }
    if (read != size) {
        VYN_LOG(CLogger::Error, QString("Only %1 bytes are read from %2 whereas actual file size is %3")
                                    .arg(QString::number(read), shown(name), QString::number(size)));
        return false;
    }
    if (written != size || !closed) {
        VYN_LOG(CLogger::Error, QString("Only %1 bytes are written to %2 whereas actual file size is %3")
                                    .arg(QString::number(written), shown(name), QString::number(size)));
        return false;
    }
    return true;
}

// Extracts the current entry; the entry is open for reading.
bool extractEntry(unzFile zip, CExtraction &extraction, const QString &destination, char *block)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    QByteArray name(int(info.size_filename), '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (!isSafeEntryName(name)) {
        VYN_LOG(CLogger::Error,
                QString("Refusing the zip entry [%1]: an absolute path or a \"..\" component").arg(shown(name)));
        return false;
    }
    if (name.endsWith('/')) {
        if (extraction.makeDirectories(name))
            return true;
        VYN_LOG(CLogger::Error,
                QString("Failed to create sub directory [%1] inside %2").arg(shown(name), destination));
        return false;
    }
    int slash = name.lastIndexOf('/');
    if (slash > 0 && !extraction.makeDirectories(name.left(slash)))
        VYN_LOG(CLogger::Error, QString("Failed to create directory with absolute path %1")
                                    .arg(shown(extraction.target(name.left(slash)))));
    return extractFile(zip, extraction, name, info.uncompressed_size, block);
}

} // namespace

int CGlobal::unzipFile(const QString &archivePath, const QString &destination)
{
    unzFile zip = unzOpen64(QFile::encodeName(archivePath).constData());
    if (!zip) {
        VYN_LOG(CLogger::Error, QString("Unable to open the zip file %1").arg(archivePath));
        return 1;
    }
    char *block = static_cast<char *>(std::malloc(kBlockSize));
    if (!block) {
        VYN_LOG(CLogger::Error, QStringLiteral("Memory allocation failure"));
        unzClose(zip);
        return 1;
    }
    CExtraction extraction(destination);
    bool ok = extraction.makeDestination();
    if (!ok)
        VYN_LOG(CLogger::Error, QString("Failed to create directory with absolute path %1").arg(destination));
    // An archive without entries fails like an unreadable entry.
    int step = ok ? unzGoToFirstFile(zip) : UNZ_OK;
    while (ok) {
        if (step != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK) {
            VYN_LOG(CLogger::Error, QString("Unable to read an entry of the zip file %1").arg(archivePath));
            ok = false;
            break;
        }
        ok = extractEntry(zip, extraction, destination, block);
        int closed = unzCloseCurrentFile(zip);
        if (ok && closed == UNZ_CRCERROR)
            VYN_LOG(CLogger::Error, QString("CRC error in an entry of the zip file %1").arg(archivePath));
        ok = ok && closed == UNZ_OK;
        step = unzGoToNextFile(zip);
        if (step == UNZ_END_OF_LIST_OF_FILE)
            break;
    }
    ok = ok && extraction.commit();
    std::free(block);
    unzClose(zip);
    return ok ? 0 : 1;
}
