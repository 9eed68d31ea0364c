#include "kol/nvkoladapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

#define logInfo(message) VYN_LOG(CLogger::Info, (message))
#define logWarn(message) VYN_LOG(CLogger::Warn, (message))

namespace {

// Both builds write their execution-details files here.
const char kExecutionDetailsDirectory[] = "/var/log/kol";
const char kExecutionDetailsPattern[] = "KOL_Execution_Details*.xml";
const char kLocalNode[] = "localhost";

QStringList requiredFilesOf(bool debranded)
{
    if (!debranded)
        return {vynconst::kOnConfig, vynconst::kUpdateManagerOld, vynconst::kOnConfigLibrary, "nvkol_service_x64",
                vynconst::kGatherLogsScript};
    return {vynconst::kOnConfig,  vynconst::kUpdateManager, vynconst::kOnConfigLibrary, "kol_service_x64",
            vynconst::kGatherLogsScript, "teskrest",    "teskrest_quib.so",         "redfish.conf"};
}

// Every entry of the directory whose name matches, directories included.
QFileInfoList executionDetailsEntries()
{
    QDir directory(CGlobal::hostPath(QLatin1String(kExecutionDetailsDirectory)));
    directory.setNameFilters({QLatin1String(kExecutionDetailsPattern)});
    directory.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return directory.entryInfoList();
}

// The error code of the start-up report; empty, with a message, when there is no report.
QString startupErrorCode(const CHIntent &details, const QString &path)
{
    bool found = false;
    if (!details.hasMember(QStringLiteral("errorreport"))) {
        logInfo(QString("<errorreport> element does not exist in file %1").arg(path));
        return QString();
    }
    const HSharedPtr report = details.getHIntent(QStringLiteral("errorreport"), found);
    return report ? report->getString(QStringLiteral("errorcode"), found) : QString();
}

// The code of the last "localhost" node with an error.
QString nodeErrorCode(const CHIntent &details, const QString &path)
{
    bool found = false;
    const HSharedPtr results = details.getHIntent(QStringLiteral("noderesults"), found);
    if (!results) {
        logInfo(QString("<noderesults> element does not exist in file %1").arg(path));
        return QString();
    }
    results->convertMemberToList(QStringLiteral("node"));
    QString code;
    for (const HSharedPtr &node : results->getHIntentList(QStringLiteral("node"), found)) {
        if (node->getString(QStringLiteral("name"), found).compare(QLatin1String(kLocalNode), Qt::CaseInsensitive) != 0)
            continue;
        if (!node->hasMember(QStringLiteral("error"))) {
            logInfo(QString("<error> element does not exist in file %1 for localhost node.").arg(path));
            continue;
        }
        const HSharedPtr error = node->getHIntent(QStringLiteral("error"), found);
        code = error ? error->getString(QStringLiteral("code"), found) : QString();
    }
    return code;
}

} // namespace

CNVKOLAdapter::CNVKOLAdapter(const QString &stagingDirectory, const QString &sourcePath,
                             CVYNMetadataInterface *metadata, bool bootEnvironment, bool debranded)
    : m_sourcePath(sourcePath), m_stagingDirectory(stagingDirectory), m_metadata(metadata),
      m_bootEnvironment(bootEnvironment), m_debranded(debranded), m_requiredFiles(requiredFilesOf(debranded))
{
}

QString CNVKOLAdapter::latestExecutionDetailsFile()
{
    QFileInfoList entries = executionDetailsEntries();
    if (entries.isEmpty())
        return QString();
    std::sort(entries.begin(), entries.end(), [](const QFileInfo &left, const QFileInfo &right) {
        const QDateTime leftTime = left.lastModified();
        const QDateTime rightTime = right.lastModified();
        return leftTime != rightTime ? leftTime > rightTime : left.fileName() < right.fileName();
    });
    return entries.first().absoluteFilePath();
}

QString CNVKOLAdapter::getExecutionDetailsError() const
{
    const QString path = latestExecutionDetailsFile();
    if (path.isEmpty())
        return QString();
    if (!QFileInfo::exists(path)) {
        logInfo(QStringLiteral("KOL_Execution_Details xml file does not exists.\n"));
        return QString();
    }
    logInfo(QString("KOL_Execution_Details xml %1 exists.\n").arg(path));
    const HSharedPtr details = CHIntent::fromXmlFile(path);
    if (!details) {
        logWarn(QString("Error in reading the file or the file  %1 is not xml formatted file.\n").arg(path));
        return QString();
    }
    bool found = false;
    if (details->getBool(QStringLiteral("startuperror"), found))
        return startupErrorCode(*details, path);
    return nodeErrorCode(*details, path);
}

int CNVKOLAdapter::removeExecutionDetailsFiles() const
{
    int result = 0;
    for (const QFileInfo &entry : executionDetailsEntries()) {
        if (entry.exists() && !CGlobal::removeFile(entry.absoluteFilePath()))
            result = 1;
    }
    return result;
}
