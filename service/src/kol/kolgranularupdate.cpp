/*
 * Polls, on a thread of its own, for the execution-details file that the current run writes and
 * forwards new status codes to the metadata interface. The loop first adopts a file whose name was
 * not there before the run; from then on it rereads that one file whenever its modification time
 * moves on. Node results are tried before baseline results, so one pass sends at most one message.
 * The adopted path and the last codes are plain members without a lock; only the stop flag is
 * atomic. The owner must stop the thread and wait for it before destroying the object.
 */
#include "kol/kolgranularupdate.h"

#include "global/clock.h"
#include "global/global.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QFileInfo>

namespace {

// Time between two passes over the file.
constexpr int kPeriodMs = 10000;
// A node code naming this completes a component; it is sent as one in progress.
const char kDeploymentCompleted[] = "DeploymentCompleted";
const char kDeploymentInProgress[] = "ComponentDeploymentInProgress";

// The text member at the end of a path of single elements; false when a step is missing or repeated.
bool textAt(const HSharedPtr &details, const char *results, const char *element, const char *member,
            QString &text, HSharedPtr *holder = nullptr)
{
    // Overwritten by each lookup, so the value returned speaks for the member only; the two steps
    // before it are judged by their pointers.
    bool found = false;
    const HSharedPtr group = details->getHIntent(QLatin1String(results), found);
    const HSharedPtr item = group ? group->getHIntent(QLatin1String(element), found) : HSharedPtr();
    if (!item)
        return false;
    text = item->getString(QLatin1String(member), found);
    if (holder)
        *holder = item;
    return found;
}

// The code with its last dot-separated part replaced by the in-progress one.
QString inProgressCode(const QString &code)
{
    // split gives at least one part even for an empty code, so last() is valid.
    // "A.B.DeploymentCompleted" becomes "A.B.ComponentDeploymentInProgress"; a code without dots
    // is replaced whole.
    QStringList parts = code.split(QLatin1Char('.'));
    parts.last() = QLatin1String(kDeploymentInProgress);
    return parts.join(QLatin1Char('.'));
}

} // namespace

CKolGranularUpdate::CKolGranularUpdate(const QStringList &namesBeforeRun, CVYNMetadataInterface *metadata)
    : QThread(nullptr), m_namesBeforeRun(namesBeforeRun), m_metadata(metadata)
{
}

CKolGranularUpdate::~CKolGranularUpdate() = default;

void CKolGranularUpdate::stopWatching()
{
    // Relaxed order is enough because the flag publishes no other data. The loop sees it after its
    // current sleep, up to one period later.
    m_stopRequested.store(true, std::memory_order_relaxed);
    VYN_LOG(CLogger::Info, QStringLiteral("Stopped File Watcher"));
}

QString CKolGranularUpdate::getLatestExecutionDetailsFile() const
{
    const QString path = CNVKOLAdapter::latestExecutionDetailsFile();
    if (!path.isEmpty() && QFileInfo::exists(path))
        VYN_LOG(CLogger::Info, QString("KOL_Execution_Details xml %1 exists.\n").arg(path));
    return path;
}

void CKolGranularUpdate::run()
{
    QDateTime lastProcessed = CClock::instance().now();
    while (!m_stopRequested.load(std::memory_order_relaxed)) {
        CClock::instance().sleepMilliseconds(kPeriodMs);
        if (m_adoptedFile.isEmpty())
            adoptNewFile();
        else
            followAdoptedFile(lastProcessed);
    }
    // Picks up what was written between the last pass and the stop; does nothing when no file was
    // adopted.
    followAdoptedFile(lastProcessed);
}

void CKolGranularUpdate::adoptNewFile()
{
    const QString latest = getLatestExecutionDetailsFile();
    if (!latest.isEmpty() && !m_namesBeforeRun.contains(CGlobal::lastPathComponent(latest)))
        m_adoptedFile = latest;
}

void CKolGranularUpdate::followAdoptedFile(QDateTime &lastProcessed)
{
    if (m_adoptedFile.isEmpty())
        return;
    const QFileInfo file(m_adoptedFile);
    if (!file.exists() || file.lastModified() <= lastProcessed)
        return;
    // Stored before the file is read, so a file that fails to parse is tried again only after its
    // time changes.
    lastProcessed = file.lastModified();
    processExecutionDetailsFile();
}

void CKolGranularUpdate::processExecutionDetailsFile()
{
    const HSharedPtr details = CHIntent::fromXmlFile(m_adoptedFile);
    if (!details) {
        VYN_LOG(CLogger::Info, QString("Error in reading the file %1\n").arg(m_adoptedFile));
        return;
    }
    if (!processNodeResults(details))
        processBaselineResults(details);
}

bool CKolGranularUpdate::processNodeResults(const HSharedPtr &details)
{
    QString code;
    HSharedPtr node;
    if (!textAt(details, "noderesults", "node", "status_code", code, &node))
        return false;
    bool hasArguments = false;
    const QString arguments = node->getString(QStringLiteral("status_args"), hasArguments);
    // The same code with new arguments still counts as a change; without arguments the code alone
    // decides.
    if (code == m_lastNodeCode && (!hasArguments || arguments == m_lastNodeArguments))
        return false;
    m_lastNodeCode = code;
    VYN_AUDIT(CLogger::Info, QString("KOL Granular status update Node Status Code is  %1\n").arg(code));
    if (!hasArguments) {
        send(m_lastNodeCode, QString(), false);
        return true;
    }
    // A completed code is remembered in its in-progress form, so the next pass sees a different
    // code and only the argument check keeps the same completion from being sent twice.
    if (code.contains(QLatin1String(kDeploymentCompleted))) {
        if (arguments == m_lastNodeArguments)
            return true;
        m_lastNodeCode = inProgressCode(code);
    }
    m_lastNodeArguments = arguments;
    send(m_lastNodeCode, arguments, true);
    VYN_AUDIT(CLogger::Info, QString("KOL Granular status update Node Args are is  %1\n").arg(arguments));
    return true;
}

bool CKolGranularUpdate::processBaselineResults(const HSharedPtr &details)
{
    QString code;
    if (!textAt(details, "baselineresults", "baseline", "status_code", code) || code == m_lastBaselineCode)
        return false;
    m_lastBaselineCode = code;
    send(code, QString(), false);
    VYN_AUDIT(CLogger::Info, QString("KOL Granular status update Baseline Status Code is  %1\n").arg(code));
    return true;
}

void CKolGranularUpdate::send(const QString &code, const QString &arguments, bool split)
{
    m_metadata->setAdditionalMessage(code, arguments, split);
}
