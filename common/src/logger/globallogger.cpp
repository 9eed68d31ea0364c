// The global logger of CGlobal: its set-up, its rotating log file and its teardown.
#include "global/global.h"
#include "logger/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <iterator>
#include <syslog.h>

namespace {

// A log file of this size is full; the next entries start a new file.
constexpr qint64 kLogFileLimit = 10000000;

QString logFileName(const QString &baseName, qulonglong number)
{
    return QStringLiteral("%1_%2.log").arg(baseName).arg(number);
}

} // namespace

void CGlobal::initLogging(const QString &baseName)
{
    if (initLogDirectory())
        initGlobalLogger(baseName);
}

void CGlobal::initGlobalLogger(const QString &baseName)
{
    if (globalLogger())
        return;
    globalLogger() = new CLogger(QStringLiteral("Global"), 1, true, CLogger::LineLayout);
    if (!globalLogger()->initialize()) {
        printMessage(QStringLiteral("ERROR :: Failed to initialize the global logger"), true);
        return;
    }
    globalLogFilePath() = rotateLogFile(logDirectory().path(), baseName);
    globalLogger()->addLogFile(globalLogFilePath(), QStringLiteral("VYN Log"));
}

// The newest base_N.log while it is under the limit; otherwise base_(N+1).log, the older files
// deleted so that only the newest one stays beside it.
QString CGlobal::rotateLogFile(const QString &directory, const QString &baseName)
{
    const QDir dir(directory);
    const QStringList names = dir.exists()
                                  ? dir.entryList({baseName + QStringLiteral("_*.log")}, QDir::Files, QDir::NoSort)
                                  : QStringList();
    if (names.isEmpty())
        return dir.filePath(logFileName(baseName, 1));
    static const QRegularExpression numberPattern(QStringLiteral("vyn[service]*_(\\d+).log"));
    QMap<uint, QString> byNumber;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = numberPattern.match(name);
        byNumber.insert(match.hasMatch() ? match.captured(1).toUInt() : 0u, name);
    }
    const auto newest = std::prev(byNumber.cend());
    if (QFileInfo(dir.filePath(newest.value())).size() < kLogFileLimit)
        return dir.filePath(newest.value());
    if (names.size() != 1) {
        for (auto it = byNumber.cbegin(); it != newest; ++it)
            QFile::remove(dir.filePath(it.value()));
    }
    return dir.filePath(logFileName(baseName, qulonglong(newest.key()) + 1));
}

// Pending audit buffers go to the blackbox first; the pointer is cleared before the logger goes,
// so that whatever logs during its destruction finds no logger.
void CGlobal::destroyGlobalLogger()
{
    CLogger *logger = globalLogger();
    if (!logger)
        return;
    logger->flushAuditLog();
    globalLogger() = nullptr;
    delete logger;
}

void CGlobal::closeLogs()
{
    destroyGlobalLogger();
    ::closelog();
}
