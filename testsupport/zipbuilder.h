// Writes zip archives for tests and benchmarks, well-formed or with the faults the reader must catch.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <minizip/zip.h>
#include <zlib.h>

class CZipBuilder
{
public:
    explicit CZipBuilder(const QString &path) : m_zip(zipOpen64(QFile::encodeName(path).constData(), 0)) {}
    ~CZipBuilder() { close(); }
    CZipBuilder(const CZipBuilder &) = delete;
    CZipBuilder &operator=(const CZipBuilder &) = delete;

    bool isOpen() const { return m_zip != nullptr; }

    // A deflated file entry.
    bool add(const QByteArray &name, const QByteArray &data, int level = Z_DEFAULT_COMPRESSION)
    {
        return begin(name, Z_DEFLATED, level, false) && write(data) && zipCloseFileInZip(m_zip) == ZIP_OK;
    }

    bool addDirectory(const QByteArray &name) { return add(name, QByteArray()); }

    // A stored entry whose header declares a size and a CRC of the caller's choice.
    bool addDeclared(const QByteArray &name, const QByteArray &data, quint64 declaredSize, uLong declaredCrc)
    {
        return begin(name, 0, 0, true) && write(data) &&
               zipCloseFileInZipRaw64(m_zip, declaredSize, declaredCrc) == ZIP_OK;
    }

    // A deflated entry whose header declares a size of the caller's choice and the CRC of that
    // many bytes of the data.
    bool addDeflatedDeclared(const QByteArray &name, const QByteArray &data, quint64 declaredSize)
    {
        return begin(name, Z_DEFLATED, Z_DEFAULT_COMPRESSION, true) && write(rawDeflate(data)) &&
               zipCloseFileInZipRaw64(m_zip, declaredSize, crcOf(data.left(int(declaredSize)))) == ZIP_OK;
    }

    // Starts a deflated entry that is then fed in pieces with write() and ended with end().
    bool begin(const QByteArray &name, int method = Z_DEFLATED, int level = Z_DEFAULT_COMPRESSION, bool raw = false)
    {
        zip_fileinfo info = {};
        return m_zip && zipOpenNewFileInZip2_64(m_zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                                method, level, raw ? 1 : 0, 1) == ZIP_OK;
    }
    bool write(const QByteArray &data)
    {
        return data.isEmpty() || zipWriteInFileInZip(m_zip, data.constData(), unsigned(data.size())) == ZIP_OK;
    }
    bool end() { return zipCloseFileInZip(m_zip) == ZIP_OK; }

    bool close()
    {
        if (!m_zip)
            return true;
        bool ok = zipClose(m_zip, nullptr) == ZIP_OK;
        m_zip = nullptr;
        return ok;
    }

    static uLong crcOf(const QByteArray &data)
    {
        return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    }

private:
    static QByteArray rawDeflate(const QByteArray &data)
    {
        z_stream stream = {};
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return QByteArray();
        QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
        out.resize(int(stream.total_out));
        deflateEnd(&stream);
        return ended ? out : QByteArray();
    }

    zipFile m_zip;
};
