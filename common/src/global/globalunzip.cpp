#include "global/global.h"

#include "global/writeall.h"
#include "logger/logger.h"

#include <QFile>

#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned kBlockSize = 1u << 20;
const quint64 kZip64Marker = 0xFFFFFFFFu;
const unsigned kZip64ExtraId = 0x0001;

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

unsigned littleEndian(const uchar *bytes, int count)
{
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

quint64 littleEndian64(const uchar *bytes)
{
    return (quint64(littleEndian(bytes + 4, 4)) << 32) | littleEndian(bytes, 4);
}

// One entry as the central directory describes it.
struct CZipEntry
{
    QByteArray name;
    quint64 size = 0;
    quint64 compressedSize = 0;
    uLong crc = 0;
};

// The sizes kept in the zip64 extra field, which this minizip does not read on 64-bit longs:
// the uncompressed, then the compressed size, each present only where the header holds the marker.
void readZip64Sizes(const QByteArray &extra, CZipEntry &entry)
{
    const uchar *bytes = reinterpret_cast<const uchar *>(extra.constData());
    for (int at = 0; at + 4 <= extra.size();) {
        unsigned id = littleEndian(bytes + at, 2);
        int length = int(littleEndian(bytes + at + 2, 2));
        int data = at + 4;
        at = data + length;
        if (id != kZip64ExtraId || at > extra.size())
            continue;
        for (quint64 *size : {&entry.size, &entry.compressedSize}) {
            if (*size == kZip64Marker && data + 8 <= at) {
                *size = littleEndian64(bytes + data);
                data += 8;
            }
        }
        return;
    }
}

bool readEntry(unzFile zip, CZipEntry &entry)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    entry.name = QByteArray(int(info.size_filename), '\0');
    QByteArray extra(int(info.size_file_extra), '\0');
    if (unzGetCurrentFileInfo64(zip, &info, entry.name.data(), uLong(entry.name.size()), extra.data(),
                                uLong(extra.size()), nullptr, 0) != UNZ_OK)
        return false;
    entry.size = info.uncompressed_size;
    entry.compressedSize = info.compressed_size;
    entry.crc = info.crc;
    readZip64Sizes(extra, entry);
    return true;
}

// What one extraction creates below its destination. Files are written under temporary names and
// moved into place only when every entry was read and checked; a failed extraction removes all of it
// and puts back the files it replaced.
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
        QByteArray absolute =
            QFile::encodeName(QDir::cleanPath(QDir().absoluteFilePath(QFile::decodeName(m_destination))));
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
            QByteArray temporary = uniqueName(target, ".vynpart-");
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

    // Moves every file into place; a file it replaces is kept aside until all are placed.
    bool commit()
    {
        for (const auto &file : m_pending) {
            if (!keepReplaced(file.second) || ::rename(file.first.constData(), file.second.constData()) != 0) {
                VYN_LOG(CLogger::Error, QString("Failed to move %1 into place").arg(shown(file.second)));
                return false;
            }
            m_placed.append(file.second);
        }
        m_committed = true;
        for (const auto &file : m_replaced)
            ::unlink(file.first.constData());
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

    // A file or link at target is renamed aside; a directory stays and fails the move.
    bool keepReplaced(const QByteArray &target)
    {
        struct stat info;
        if (::lstat(target.constData(), &info) != 0)
            return errno == ENOENT;
        if (S_ISDIR(info.st_mode))
            return true;
        QByteArray aside = uniqueName(target, ".vynkeep-");
        if (::rename(target.constData(), aside.constData()) != 0)
            return false;
        m_replaced.append({aside, target});
        return true;
    }

    QByteArray uniqueName(const QByteArray &target, const char *mark)
    {
        return target + mark + QByteArray::number(qint64(::getpid())) + '-' + QByteArray::number(++m_counter);
    }

    // Removes what was created and puts each replaced file back, the latest first, so that a
    // name written twice ends as it was before the extraction.
    void rollBack()
    {
        for (const QByteArray &path : m_placed)
            ::unlink(path.constData());
        for (auto it = m_replaced.crbegin(); it != m_replaced.crend(); ++it)
            ::rename(it->first.constData(), it->second.constData());
        for (const auto &file : m_pending)
            ::unlink(file.first.constData());
        for (auto it = m_createdDirectories.crbegin(); it != m_createdDirectories.crend(); ++it)
            ::rmdir(it->constData());
    }

    QByteArray m_destination;
    QList<QPair<QByteArray, QByteArray>> m_pending;
    QList<QByteArray> m_placed;
    QList<QPair<QByteArray, QByteArray>> m_replaced;
    QList<QByteArray> m_createdDirectories;
    qint64 m_counter = 0;
    bool m_committed = false;
};

// Turns the raw bytes of one entry into its data, written to a file while the CRC is summed.
class CEntryWriter
{
public:
    CEntryWriter(int fd, const CZipEntry &entry, bool deflated, char *output)
        : m_fd(fd), m_entry(entry), m_deflated(deflated), m_output(output)
    {
        m_inflating = m_deflated && inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
    }
    ~CEntryWriter()
    {
        if (m_inflating)
            inflateEnd(&m_stream);
    }
    CEntryWriter(const CEntryWriter &) = delete;
    CEntryWriter &operator=(const CEntryWriter &) = delete;

    // false once the data is known to be bad or cannot be written.
    bool feed(char *raw, unsigned size)
    {
        if (!m_deflated)
            return take(raw, size);
        if (!m_inflating || m_ended)
            return m_inflating;
        m_stream.next_in = reinterpret_cast<Bytef *>(raw);
        m_stream.avail_in = size;
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(m_output);
            m_stream.avail_out = kBlockSize;
            int status = inflate(&m_stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                m_corrupt = true;
                return false;
            }
            m_ended = status == Z_STREAM_END;
            if (!take(m_output, kBlockSize - m_stream.avail_out))
                return false;
        } while (m_stream.avail_out == 0 && !m_ended);
        return true;
    }

    bool complete() const { return !m_corrupt && (!m_deflated || m_ended) && m_produced == m_entry.size; }
    bool writeFailed() const { return m_writeFailed; }
    bool crcMatches() const { return m_crc == m_entry.crc; }
    quint64 produced() const { return m_produced; }
    quint64 written() const { return m_written; }

private:
    bool take(const char *data, size_t size)
    {
        m_produced += size;
        if (m_produced > m_entry.size)
            return false;
        m_crc = crc32_z(m_crc, reinterpret_cast<const Bytef *>(data), size);
        if (!writeAll(m_fd, data, size)) {
            m_writeFailed = true;
            return false;
        }
        m_written += size;
        return true;
    }

    int m_fd;
    const CZipEntry &m_entry;
    bool m_deflated;
    char *m_output;
    z_stream m_stream = {};
    bool m_inflating = false;
    bool m_ended = false;
    bool m_corrupt = false;
    bool m_writeFailed = false;
    quint64 m_produced = 0;
    quint64 m_written = 0;
    uLong m_crc = crc32(0L, Z_NULL, 0);
};

// Streams the current entry into a new file at its target, checking its size and CRC.
bool extractFile(unzFile zip, CExtraction &extraction, const CZipEntry &entry, char *input, char *output)
{
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK || (method != 0 && method != Z_DEFLATED)) {
        VYN_LOG(CLogger::Error, QString("Unable to read %1 from the zip file").arg(shown(entry.name)));
        return false;
    }
    QByteArray target = extraction.target(entry.name);
    int fd = extraction.createPending(target);
    if (fd < 0) {
        VYN_LOG(CLogger::Error, QString("Failed to open %1 for writing").arg(shown(target)));
        unzCloseCurrentFile(zip);
        return false;
    }
    CEntryWriter writer(fd, entry, method == Z_DEFLATED, output);
    int n = 0;
    while ((n = unzReadCurrentFile(zip, input, kBlockSize)) > 0 && writer.feed(input, unsigned(n))) {
    }
    bool closed = ::close(fd) == 0;
    unzCloseCurrentFile(zip);
    if (writer.writeFailed() || !closed) {
        VYN_LOG(CLogger::Error, QString("Only %1 bytes are written to %2 whereas actual file size is %3")
                                    .arg(QString::number(writer.written()), shown(entry.name),
                                         QString::number(entry.size)));
        return false;
    }
    if (n < 0 || !writer.complete()) {
        VYN_LOG(CLogger::Error, QString("Only %1 bytes are read from %2 whereas actual file size is %3")
                                    .arg(QString::number(writer.produced()), shown(entry.name),
                                         QString::number(entry.size)));
        return false;
    }
    if (!writer.crcMatches()) {
        VYN_LOG(CLogger::Error, QString("CRC error in %1 of the zip file").arg(shown(entry.name)));
        return false;
    }
    return true;
}

// Extracts the current entry of the archive.
bool extractEntry(unzFile zip, CExtraction &extraction, const QString &destination, char *input, char *output)
{
    CZipEntry entry;
    if (!readEntry(zip, entry))
        return false;
    if (!isSafeEntryName(entry.name)) {
        VYN_LOG(CLogger::Error, QString("Refusing the zip entry [%1]: an absolute path or a \"..\" component")
                                    .arg(shown(entry.name)));
        return false;
    }
    if (entry.name.endsWith('/')) {
        if (extraction.makeDirectories(entry.name))
            return true;
        VYN_LOG(CLogger::Error,
                QString("Failed to create sub directory [%1] inside %2").arg(shown(entry.name), destination));
        return false;
    }
    int slash = entry.name.lastIndexOf('/');
    if (slash > 0 && !extraction.makeDirectories(entry.name.left(slash))) {
        VYN_LOG(CLogger::Error, QString("Failed to create directory with absolute path %1")
                                    .arg(shown(extraction.target(entry.name.left(slash)))));
        return false;
    }
    return extractFile(zip, extraction, entry, input, output);
}

// The sum of the entries' declared sizes, held at the largest value rather than wrapping.
bool declaredTotal(unzFile zip, quint64 &total)
{
    total = 0;
    for (int step = unzGoToFirstFile(zip); step != UNZ_END_OF_LIST_OF_FILE; step = unzGoToNextFile(zip)) {
        CZipEntry entry;
        if (step != UNZ_OK || !readEntry(zip, entry))
            return false;
        total = entry.size > std::numeric_limits<quint64>::max() - total ? std::numeric_limits<quint64>::max()
                                                                         : total + entry.size;
    }
    return true;
}

// Whether the destination's file system has room for everything the archive declares.
bool hasRoom(unzFile zip, const QString &archivePath, const QString &destination)
{
    quint64 needed = 0;
    quint64 available = 0;
    if (!declaredTotal(zip, needed)) {
        VYN_LOG(CLogger::Error, QString("Unable to read an entry of the zip file %1").arg(archivePath));
        return false;
    }
    if (!CGlobal::getFreeDiskSpace(destination, available)) {
        VYN_LOG(CLogger::Error, QString("Unable to determine the free space in %1").arg(destination));
        return false;
    }
    if (needed <= available)
        return true;
    VYN_LOG(CLogger::Error, QString("The zip file %1 needs %2 bytes whereas %3 has %4 bytes free")
                                .arg(archivePath, QString::number(needed), destination, QString::number(available)));
    return false;
}

} // namespace

int CGlobal::unzipFile(const QString &archivePath, const QString &destination)
{
    unzFile zip = unzOpen64(QFile::encodeName(archivePath).constData());
    if (!zip) {
        VYN_LOG(CLogger::Error, QString("Unable to open the zip file %1").arg(archivePath));
        return 1;
    }
    char *buffers = static_cast<char *>(std::malloc(2 * size_t(kBlockSize)));
    if (!buffers) {
        VYN_LOG(CLogger::Error, QStringLiteral("Memory allocation failure"));
        unzClose(zip);
        return 1;
    }
    CExtraction extraction(destination);
    bool ok = extraction.makeDestination();
    if (!ok)
        VYN_LOG(CLogger::Error, QString("Failed to create directory with absolute path %1").arg(destination));
    ok = ok && hasRoom(zip, archivePath, destination);
    // An archive without entries fails like an unreadable entry.
    int step = ok ? unzGoToFirstFile(zip) : UNZ_OK;
    while (ok) {
        if (step != UNZ_OK) {
            VYN_LOG(CLogger::Error, QString("Unable to read an entry of the zip file %1").arg(archivePath));
            ok = false;
            break;
        }
        ok = extractEntry(zip, extraction, destination, buffers, buffers + kBlockSize);
        step = unzGoToNextFile(zip);
        if (step == UNZ_END_OF_LIST_OF_FILE)
            break;
    }
    ok = ok && extraction.commit();
    std::free(buffers);
    unzClose(zip);
    return ok ? 0 : 1;
}
