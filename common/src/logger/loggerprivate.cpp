/*
 * Formats an entry in the chosen layout, writes it to an open log file and copies the same text
 * into one of three capped audit buffers, which go to the audit log later. write() works under
 * m_mutex alone; the audit calls take m_auditMutex first and m_mutex only while they read or trim
 * a buffer. Nothing here takes m_auditMutex while holding m_mutex, an order that new code must
 * keep to avoid a deadlock. A file must be added before its entries, or they reach neither syslog
 * nor a buffer.
 */
#include "logger/loggerprivate.h"

#include "logger/auditloginterface.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"

#include <QFile>
#include <QLocale>
#include <QMutexLocker>

#include <syslog.h>

namespace {

constexpr int kMessageWidth = 100;
constexpr int kAuditHeaderWidth = 122;
// Audit buffers A, B and C and the code each is handed over under.
constexpr int kAuditCodes[3] = {1, 7, 8};

// Picks the buffer that stores an entry: targets 1 gives A, 6 and 7 share B, 8 gives C; -1 means
// no audit copy.
int appendIndex(int targets)
{
    switch (targets) {
    case 1: return 0;
    case 6:
    case 7: return 1;
    case 8: return 2;
    default: return -1;
    }
}

// Targets 6 fills buffer B without starting a hand-off, so its entries wait there for an entry
// with targets 7 or a full flush.
int flushIndex(int targets)
{
    return targets == 6 ? -1 : appendIndex(targets);
}

// The last segment gets its newline too, so the one that the line and block layouts add after it
// leaves a blank line between entries.
QString joinLines(const QStringList &segments)
{
    QString text;
    for (const QString &segment : segments)
        text += segment + QLatin1Char('\n');
    return text;
}

} // namespace

CLoggerPrivate::CLoggerPrivate(int layout, int tableWidth, int messageWidth)
    : m_widths{tableWidth, messageWidth}, m_layout(layout)
{
    // Padding never shortens the version line; an ASCII one that fits gives a header of 122 + 2 =
    // 124 bytes.
    m_auditHeader = (QStringLiteral("%1: %2").arg(QStringLiteral("VYN Version"), CLogger::buildVersion())
                         .leftJustified(kAuditHeaderWidth)
                     + QStringLiteral("\n\n"))
                        .toUtf8();
}

// The files close first; the audit log goes last, detached, so that what it logs while it goes
// finds no audit log here.
CLoggerPrivate::~CLoggerPrivate()
{
    closeAllLogFiles();
    // Declared outside the block so that it is destroyed after m_auditMutex is released, with
    // m_auditLog already null.
    std::unique_ptr<CAuditLogInterface> auditLog;
    {
        QMutexLocker lock(&m_auditMutex);
        auditLog = std::move(m_auditLog);
    }
}

QString CLoggerPrivate::formatTime(const QDateTime &time)
{
    // A fixed locale keeps month names English whatever the system uses; with "ap" in the format,
    // "hh" counts twelve hours, so 13:07 reads 01:07 with pm.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(time, QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

// Cuts each line of the text at fixed positions, not at word ends, and trims each piece, so
// indentation is lost. Unboxed at width 100, a line of 250 characters gives three pieces, from 0,
// 100 and 200.
QStringList CLoggerPrivate::splitMessage(const QString &text, int width, bool boxed)
{
    // The box edges take four characters: width 90 leaves 86 for text. The minimum of 1 keeps the
    // loop below advancing when the width is tiny.
    const int size = qMax(1, boxed ? width - 4 : width);
    QStringList segments;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        int position = 0;
        // Runs at least once, so an empty line still yields one segment; writeTableEntry relies on
        // this when it calls first() on an empty text.
        do {
            QString segment = line.mid(position, size).trimmed();
            segments << (boxed ? QStringLiteral("| ") + segment.leftJustified(size) + QStringLiteral(" |") : segment);
            position += size;
        } while (position < line.size());
    }
    return segments;
}

CLoggerPrivate::EntryResult CLoggerPrivate::write(const QString &logFile, const QString &levelName,
                                                  const QDateTime &time, const QString &source,
                                                  const QString &context, const QString &message, int targets)
{
    EntryResult result;
    QMutexLocker lock(&m_mutex);
    QFile *file = m_files.value(logFile);
    if (!file)
        return result;
    const QString timeText = formatTime(time);
    QString entry;
    switch (m_layout) {
    case CLogger::TableLayout: entry = writeTableEntry(levelName, timeText, source, context, message); break;
    case CLogger::BlockLayout: entry = writeBlockEntry(levelName, timeText, source, context, message); break;
    default: entry = writeLineEntry(levelName, timeText, source, context, message); break;
    }
    file->write(entry.toUtf8());
    file->flush();
    result.written = true;
    // A true result implies a target that has a buffer, so appendIndex cannot give -1 for the
    // array access.
    if (targets > 0 && appendToAuditBuffer(entry, targets))
        result.droppedCode = kAuditCodes[appendIndex(targets)];
    return result;
}

// Builds the part after the time once for both outputs: syslog gets it without the time, at
// LOG_INFO whatever the level. MultipleLineSyslog refuses a text that is too long, but the file
// still receives the entry whole.
QString CLoggerPrivate::writeLineEntry(const QString &levelName, const QString &time, const QString &source,
                                       const QString &context, const QString &message) const
{
    QString tail;
    if (!source.isEmpty())
        tail += QStringLiteral(" :: [") + source + QLatin1Char(']');
    if (!context.isEmpty())
        tail += QStringLiteral(" :: ") + context;
    tail += QStringLiteral(" :: ") + joinLines(splitMessage(message, kMessageWidth, false));
    MultipleLineSyslog(LOG_INFO, (levelName + tail).toUtf8());
    return levelName + QStringLiteral(" :: ") + time + tail + QLatin1Char('\n');
}

QString CLoggerPrivate::writeBlockEntry(const QString &levelName, const QString &time, const QString &source,
                                        const QString &context, const QString &message) const
{
    return levelName + QLatin1Char(' ') + time + QLatin1Char(' ') + source + QStringLiteral("  ") + context
           + QStringLiteral("\n-- Message --\n") + joinLines(splitMessage(message, kMessageWidth, false))
           + QLatin1Char('\n');
}

QString CLoggerPrivate::writeTableEntry(const QString &levelName, const QString &time, const QString &source,
                                        const QString &context, const QString &message) const
{
    QStringList left;
    for (const QString &cell : {levelName, time, source, context})
        left += splitMessage(cell, m_widths[0], true);
    const QStringList right = splitMessage(message, m_widths[1], true);
    const QString emptyLeft = splitMessage(QString(), m_widths[0], true).first();
    const QString emptyRight = splitMessage(QString(), m_widths[1], true).first();
    QString table;
    // The shorter column is filled with empty boxes. With widths 33 and 90, a 200-character
    // message takes three rows of 86; if the four left cells take one row each, the fourth row has
    // an empty right box.
    for (int row = 0; row < qMax(left.size(), right.size()); ++row)
        table += left.value(row, emptyLeft) + right.value(row, emptyRight) + QLatin1Char('\n');
    return table + QString(m_widths[0] + m_widths[1], QLatin1Char('=')) + QLatin1Char('\n');
}

void CLoggerPrivate::writeBanner(QFile &file, const QString &title, const QDateTime &time) const
{
    const int width = m_widths[0] + m_widths[1];
    const QString stars = QString(width, QLatin1Char('*')) + QLatin1Char('\n');
    // Pads to one less than the width so that the closing star lands in the last column; a longer
    // text pushes it out.
    auto line = [width](const QString &text) {
        return (QStringLiteral("*          ") + text).leftJustified(width - 1) + QStringLiteral("*\n");
    };
    const QByteArray banner = (stars + line(title) + line(formatTime(time))
                               + line(QStringLiteral("VYN Version: ") + CLogger::buildVersion()) + stars)
                                  .toUtf8();
    MultipleLineSyslog(LOG_INFO, banner);
    file.write(banner);
    file.flush();
}

bool CLoggerPrivate::addLogFile(const QString &path, const QString &title, const QDateTime &time)
{
    QMutexLocker lock(&m_mutex);
    if (path.isEmpty() || m_files.contains(path))
        return false;
    auto *file = new QFile(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    // The banner goes out before the file enters the table, and the lock is held throughout, so no
    // entry can precede it. The table then owns the file, and holds only files that opened.
    writeBanner(*file, title, time);
    m_files.insert(path, file);
    return true;
}

void CLoggerPrivate::removeLogFile(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // take() gives null for an unknown path, and deleting null does nothing; otherwise deleting
    // the file closes it.
    delete m_files.take(path);
}

void CLoggerPrivate::closeAllLogFiles()
{
    QMutexLocker lock(&m_mutex);
    qDeleteAll(m_files);
    m_files.clear();
}

qint64 CLoggerPrivate::bufferSize(const AuditBuffer &buffer) const
{
    return buffer.entries.empty() ? 0 : m_auditHeader.size() + buffer.bytes;
}

// Returns true when the buffer began dropping its oldest entries with this one.
bool CLoggerPrivate::appendToAuditBuffer(const QString &text, int targets)
{
    const int index = appendIndex(targets);
    if (index < 0)
        return false;
    AuditBuffer &buffer = m_buffers[index];
    const QByteArray bytes = text.toUtf8();
    bool beganDropping = false;
    // The header counts towards the limit because it is sent along. An entry too large by itself
    // empties the buffer and is still stored whole. Only the first drop since the last successful
    // hand-off sets beganDropping, so a long run of drops is reported once.
    while (!buffer.entries.empty() && m_auditHeader.size() + buffer.bytes + bytes.size() > kAuditBufferLimit) {
        buffer.bytes -= buffer.entries.front().second.size();
        buffer.entries.pop_front();
        beganDropping = beganDropping || !buffer.dropping;
        buffer.dropping = true;
    }
    buffer.entries.emplace_back(m_nextSequence++, bytes);
    buffer.bytes += bytes.size();
    return beganDropping;
}

void CLoggerPrivate::ensureAuditLog()
{
    if (!m_auditLog)
        m_auditLog = CAuditLogInterface::create();
}

// Sends buffer `index` when it holds more than `moreThan` bytes; the audit mutex is held. Entries
// that arrive meanwhile stay for the next hand-off; the sent ones go only when the blackbox took them.
void CLoggerPrivate::handOff(int index, qint64 moreThan)
{
    QByteArray text;
    quint64 lastSent = 0;
    {
        QMutexLocker lock(&m_mutex);
        const AuditBuffer &buffer = m_buffers[index];
        // With a 124-byte header, 900 bytes of entries make 1024 and stay under the entry
        // threshold of 1024, while 901 go; a threshold of 0 sends whatever is there.
        if (buffer.entries.empty() || bufferSize(buffer) <= moreThan)
            return;
        text.reserve(int(bufferSize(buffer)));
        text += m_auditHeader;
        for (const auto &entry : buffer.entries)
            text += entry.second;
        lastSent = buffer.entries.back().first;
    }
    // m_mutex is free during this call because the audit log logs through this same logger, whose
    // write() needs that mutex. On failure the entries stay for another try.
    if (!m_auditLog->writeText(QString::fromUtf8(text.constData()), kAuditCodes[index]))
        return;
    QMutexLocker lock(&m_mutex);
    AuditBuffer &buffer = m_buffers[index];
    // Sequence numbers are compared, not counted, since the buffer may have changed meanwhile: if
    // 5 to 9 were sent, 5 and 6 then dropped and 10 added, this removes 7 to 9 and keeps 10.
    while (!buffer.entries.empty() && buffer.entries.front().first <= lastSent) {
        buffer.bytes -= buffer.entries.front().second.size();
        buffer.entries.pop_front();
    }
    buffer.dropping = false;
}

void CLoggerPrivate::flushAuditBuffer(int targets)
{
    const int index = flushIndex(targets);
    // Busy means a hand-off is under way, on this thread (the audit log logging) or another;
    // the buffer then goes with a later entry.
    if (index < 0 || CAuditHandOffDeferral::isActive() || !m_auditMutex.tryLock())
        return;
    // Uses only an audit log that already exists, so an ordinary entry never triggers the
    // connection that building one makes.
    if (m_auditLog && m_auditLog->isInitialized())
        handOff(index, kAuditHandOffSize);
    m_auditMutex.unlock();
}

bool CLoggerPrivate::hasPendingAuditEntries()
{
    QMutexLocker lock(&m_mutex);
    for (const AuditBuffer &buffer : m_buffers)
        if (!buffer.entries.empty())
            return true;
    return false;
}

// With nothing to send, a missing audit log is not built: building it connects to the blackbox.
void CLoggerPrivate::flushAllAuditBuffers()
{
    if (CAuditHandOffDeferral::isActive())
        return;
    // Waits for the mutex, unlike flushAuditBuffer, and the mutex is not recursive: a thread
    // already inside an audit log call must not come here.
    QMutexLocker lock(&m_auditMutex);
    if (!m_auditLog && !hasPendingAuditEntries())
        return;
    ensureAuditLog();
    if (!m_auditLog || !m_auditLog->isInitialized())
        return;
    for (int index = 0; index < 3; ++index)
        handOff(index, 0);
}

void CLoggerPrivate::writeAuditRecord(const QString &text, int resultCode, const QString &secondText,
                                      bool appendResult, int outputMask, int kind)
{
    // Held while the audit log is built and used, so entries it logs on this thread fail the
    // tryLock in flushAuditBuffer and just stay buffered. A deferral does not hold records back.
    QMutexLocker lock(&m_auditMutex);
    ensureAuditLog();
    if (m_auditLog)
        m_auditLog->writeRecord(text, resultCode, secondText, appendResult, outputMask, kind);
}
