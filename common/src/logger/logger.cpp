/*
 * Front end of the logger: it filters entries, adds level, time and source, and passes them to a
 * CLoggerPrivate that does the writing and buffering. That object exists only after initialize();
 * before it, entries and audit records are dropped and log files refused. After an entry is
 * written, log() flushes the audit buffers of its targets. The global logger and its file path are
 * kept here too, for CGlobal to set.
 */
#include "logger/logger.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "logger/loggerprivate.h"

namespace {

// The last component of the caller's source path.
QString sourceFileName(const char *sourceFile)
{
    // A null path gives an empty name. Without a slash lastIndexOf() is -1, so the whole text is
    // kept.
    const QString path = QString::fromUtf8(sourceFile ? sourceFile : "");
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// This thread's live hand-off deferrals.
thread_local int t_deferrals = 0;

} // namespace

CLogger::CLogger() : CLogger(QStringLiteral("General"), 0, true, LineLayout) {}

CLogger::CLogger(const QString &name, int id, bool showSource, int layout)
    : m_name(name), m_id(id), m_layout(layout), m_showSource(showSource)
{
}

CLogger::~CLogger()
{
    delete m_private;
}

bool CLogger::initialize()
{
    // A repeated call keeps the existing object. The column widths are handed over only here, so
    // set them before.
    if (!m_private)
        m_private = new CLoggerPrivate(m_layout, m_widths[0], m_widths[1]);
    return true;
}

QString CLogger::levelName(int level)
{
    switch (level) {
    case Info: return QStringLiteral("[INFO]");
    case Warn: return QStringLiteral("[WARN]");
    case Error: return QStringLiteral("[ERROR]");
    case Debug: return QStringLiteral("[DEBUG]");
    default: return QStringLiteral("UNKNOWN");
    }
}

QString CLogger::buildVersion()
{
    return QLatin1String(vynconst::kVersionRecord) + QLatin1String(".NVTOOLS_SVN_BRANCH.NVTOOLS_SVN_VERSION.x64");
}

// A counter rather than a flag, so nested deferrals on one thread stay active until the outermost
// ends.
CAuditHandOffDeferral::CAuditHandOffDeferral() { ++t_deferrals; }

CAuditHandOffDeferral::~CAuditHandOffDeferral() { --t_deferrals; }

bool CAuditHandOffDeferral::isActive() { return t_deferrals > 0; }

void CLogger::setColumnWidth(int index, int width)
{
    if (index == 0 || index == 1)
        m_widths[index] = width;
}

int CLogger::columnWidth(int index) const
{
    return (index == 0 || index == 1) ? m_widths[index] : 0;
}

void CLogger::log(const QString &logFile, int level, const char *sourceFile, int line, const QString &message,
                  int targets)
{
    if (level == Debug && !m_debug)
        return;
    // Warnings and errors without targets get 7; other levels stay at 0 and cause no flush below.
    if (targets == 0 && (level == Warn || level == Error))
        targets = 7;
    if (!m_private)
        return;
    const QString source =
        m_showSource ? QStringLiteral("%1:%2").arg(sourceFileName(sourceFile)).arg(line) : QString();
    const CLoggerPrivate::EntryResult result = m_private->write(logFile, levelName(level), CClock::instance().now(),
                                                                source, QString(), message, targets);
    if (!result.written)
        return;
    if (targets > 0)
        m_private->flushAuditBuffer(targets);
    // The loss is reported by a recursive call, as a warning in the same file, after the flush has
    // been tried.
    if (result.droppedCode)
        log(logFile, Warn, __FILE__, __LINE__,
            QStringLiteral("The audit buffer of code %1 is full while the blackbox refuses data; "
                           "its oldest entries were dropped")
                .arg(result.droppedCode));
}

bool CLogger::addLogFile(const QString &path, const QString &title)
{
    // False before initialize(), so initialize first.
    return m_private && m_private->addLogFile(path, title, CClock::instance().now());
}

void CLogger::removeLogFile(const QString &path)
{
    if (m_private)
        m_private->removeLogFile(path);
}

void CLogger::writeAuditRecord(const QString &text, int resultCode, const QString &secondText, bool appendResult,
                               int outputMask, int kind)
{
    if (m_private)
        m_private->writeAuditRecord(text, resultCode, secondText, appendResult, outputMask, kind);
}

void CLogger::flushAuditLog()
{
    if (m_private)
        m_private->flushAllAuditBuffers();
}

// Returned by reference so that CGlobal can set and clear the pointer itself. It is null before
// set-up and after teardown, so test it before use.
CLogger *&globalLogger()
{
    static CLogger *logger = nullptr;
    return logger;
}

QString &globalLogFilePath()
{
    static QString path;
    return path;
}
