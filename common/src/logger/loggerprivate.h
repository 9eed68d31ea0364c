// The private part of CLogger: open log files, entry layouts, audit buffers and the audit log.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <utility>

class CAuditLogInterface;
class QFile;

class CLoggerPrivate
{
public:
    // What one entry did: whether it reached a file, and the code of an audit buffer that began
    // dropping its oldest entries (0 when none did), which the caller reports once.
    struct EntryResult
    {
        bool written = false;
        int droppedCode = 0;
    };

    CLoggerPrivate(int layout, int tableWidth, int messageWidth);
    ~CLoggerPrivate();
    CLoggerPrivate(const CLoggerPrivate &) = delete;
    CLoggerPrivate &operator=(const CLoggerPrivate &) = delete;

    EntryResult write(const QString &logFile, const QString &levelName, const QDateTime &time,
                      const QString &source, const QString &context, const QString &message, int targets);
    bool addLogFile(const QString &path, const QString &title, const QDateTime &time);
    void removeLogFile(const QString &path);
    void closeAllLogFiles();

    // The audit side runs outside the entry mutex: the audit log logs through this same logger.
    void flushAuditBuffer(int targets);
    void flushAllAuditBuffers();
    void writeAuditRecord(const QString &text, int resultCode, const QString &secondText, bool appendResult,
                          int outputMask, int kind);

    static QStringList splitMessage(const QString &text, int width, bool boxed);
    static QString formatTime(const QDateTime &time);

    // A buffer stops growing here; its oldest whole entries make room for new ones.
    static constexpr qint64 kAuditBufferLimit = 1024 * 1024;
    // A buffer is handed over with an entry once it holds more than this.
    static constexpr qint64 kAuditHandOffSize = 1024;

private:
    struct AuditBuffer
    {
        std::deque<std::pair<quint64, QByteArray>> entries; // sequence number, UTF-8 text
        qint64 bytes = 0;                                    // of the entries, without the header
        bool dropping = false;                               // entries dropped since the last hand-off
    };

    QString writeLineEntry(const QString &levelName, const QString &time, const QString &source,
                           const QString &context, const QString &message) const;
    QString writeBlockEntry(const QString &levelName, const QString &time, const QString &source,
                            const QString &context, const QString &message) const;
    QString writeTableEntry(const QString &levelName, const QString &time, const QString &source,
                            const QString &context, const QString &message) const;
    void writeBanner(QFile &file, const QString &title, const QDateTime &time) const;
    bool appendToAuditBuffer(const QString &text, int targets);
    qint64 bufferSize(const AuditBuffer &buffer) const;
    bool hasPendingAuditEntries();
    void ensureAuditLog();
    void handOff(int index, qint64 moreThan);

    // Serialises entries, files and buffers.
    QMutex m_mutex;
    QHash<QString, QFile *> m_files;
    int m_widths[2];
    int m_layout;
    QByteArray m_auditHeader;
    AuditBuffer m_buffers[3];
    quint64 m_nextSequence = 1;

    // Serialises the audit log and its hand-offs.
    QMutex m_auditMutex;
    std::unique_ptr<CAuditLogInterface> m_auditLog;
};
