/*
 * Writes the agent's configuration to a text file as keyword and value pairs, and in some runs the
 * system inventory to a second file. execute settles the target path, collects the whole content
 * in memory, the internal group before the public one, and writes it in one go. Each entry passes
 * through addEntry, which drops a value the configuration reader could not take back. The public
 * entries also build up a console listing, shown only after the file was written. The inventory is
 * written last and does not affect the exit code.
 */
#include "config/exportconfigcommandexecutor.h"

#include "app/command.h"
#include "global/clock.h"
#include "config/configfilereader.h"
#include "constants/constants.h"
#include "global/global.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QLatin1String kNvVyn(vynconst::kNamespaceNvVyn);
const QLatin1String kSettings(vynconst::kNamespaceSettings);
const int kConsoleColumn = 50;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The decimal number of the text, 0 for one that is not a number.
// One public entry whose file value and console value are the same.
struct CPublicEntry
{
    const char *keyword;
    int index;
    const char *label;
    QString value;
};

// Where an export named on the command line goes: a missing file as named, an existing regular file
// at its resolved path (through a link); empty for anything else, which is never replaced.
QString writableTarget(const QString &path)
{
    // exists() follows links, so a dangling link fails it but passes isSymLink. Its canonical path
    // is then empty, and so is the result. A directory ends up empty as well, through isFile,
    // while a link to a regular file gives that file's path, so the link itself stays in place.
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return path;
    const QFileInfo resolved(info.canonicalFilePath());
    return resolved.exists() && resolved.isFile() ? resolved.filePath() : QString();
}

int versionPart(const QString &text)
{
    bool ok = false;
    // Empty text, letters and a number too large for an int all fail the conversion and give 0, so
    // a missing version part compares as 0.
    const int number = text.toInt(&ok);
    return ok ? number : 0;
}

} // namespace

// The two flags are kept under other names. skipSelfUpdateEntry becomes m_backup, which holds back
// the internal group during a self-update and makes filePath take the given path as a host path.
// alwaysSelfUpdateEntry becomes m_fullState, which brings the internal group and the inventory in
// whatever the other flag says.
CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool runningAsService, bool silent,
                                                           bool skipSelfUpdateEntry,
                                                           CVYNMetadataInterface *metadataInterface,
                                                           const HIntentList &parameters, bool alwaysSelfUpdateEntry)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_backup(skipSelfUpdateEntry)
    , m_parameters(parameters)
    , m_fullState(alwaysSelfUpdateEntry)
{
}

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

int CExportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    QString target;
    const QString path = filePath(target);
    const bool selfUpdate = m_metadataInterface->getBool(kNvVyn, QStringLiteral("IsSelfUpdate"));
    // With IsSelfUpdate set, a plain export includes the internal state and a backup does not;
    // with it clear, only m_fullState brings it in. The same decision governs the inventory
    // further down.
    const bool internalState = m_fullState || (selfUpdate && !m_backup);
    QString content;
    if (internalState)
        exportInternalGroup(selfUpdate, content);
    QString console = QStringLiteral("Exporting configuration setting to %1\n").arg(path);
    exportPublicGroup(content, console);
    int result = 0;
    // An empty target means filePath refused the named path; testing it first keeps writeToFile
    // from being called without a path. The message names the path as the user gave it, not the
    // resolved one.
    if (target.isEmpty() || !CGlobal::writeToFile(content, target)) {
        displayAndLog(QStringLiteral("Failed to export: Unable to create %1 file").arg(path), true, true, KindError);
        result = 1;
    } else {
        displayAndLog(console, false, true, KindInfo);
        displayAndLog(QStringLiteral("Exported to %1 successfully").arg(path), true, true, KindInfo);
    }
    // Runs even when the configuration file could not be written, and a failure here is only
    // logged, so result keeps the outcome of the configuration file.
    if (internalState) {
        VYN_LOG(CLogger::Info, QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventory() == 0)
            VYN_LOG(CLogger::Info, QStringLiteral("Successfully exported system inventory content"));
        else
            VYN_LOG(CLogger::Error, QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}

// The path as reported, and the host path it is written to: the backup builder hands a host path
// already, a path given on the command line is resolved here.
QString CExportConfigCommandExecutor::filePath(QString &target) const
{
    bool ok = false;
    // Only the first parameter is looked at. value(0) on an empty list gives a null pointer, so no
    // parameters, another parameter name and an empty value all lead to the default file name.
    const HSharedPtr first = m_parameters.value(0);
    const QString value = first && first->getString(QStringLiteral("parameter_name"), ok) == QLatin1String("FILENAME")
                              ? first->getString(QStringLiteral("parameter_value"), ok)
                              : QString();
    if (value.isEmpty()) {
        target = buildFileName();
        return target;
    }
    // A backup path must not go through hostPath a second time, and it also skips the check in
    // writableTarget.
    target = m_backup ? value : writableTarget(CGlobal::hostPath(value));
    return value;
}

QString CExportConfigCommandExecutor::buildFileName() const
{
    // The clock is read once, so the date and the time in the name belong to the same moment even
    // around midnight. The hour runs from 00 to 23 and hyphens replace colons: 14:07:09 becomes
    // 14-07-09.
    const QDateTime now = CClock::instance().now();
    return CGlobal::programDirectory().path() + QLatin1Char('/') + QLatin1String(vynconst::kExportedConfigurationBase)
           + QLatin1Char('_') + now.toString(QStringLiteral("dd-MM-yyyy")) + QLatin1Char('_')
           + now.toString(QStringLiteral("hh-mm-ss")) + QStringLiteral(".dat");
}

void CExportConfigCommandExecutor::exportInternalGroup(bool selfUpdate, QString &content)
{
    // Without m_fullState this group is reached only while IsSelfUpdate is set, so true matches
    // the stored flag. A full-state export can also run outside a self-update and then writes
    // false.
    addEntry("ISSELFUPDATE", KeywordIsSelfUpdate, m_fullState ? boolText(selfUpdate) : boolText(true), content);
    addEntry("VYNCOMPNAME", KeywordVynCompName, agentText("VYNCompName"), content);
    addEntry("SELFUPDATESTATUS", KeywordSelfUpdateStatus, agentText("SelfUpdateStatus"), content);
    addEntry("OPERATIONREQUESTOR", KeywordOperationRequestor, agentText("OperationRequestor"), content);
    addEntry("NVKOLPID", KeywordNvkolPid,
             QString::number(m_metadataInterface->getInteger(kNvVyn, QStringLiteral("NVKOLPID"))), content);
    addEntry("REQUESTSTATUS", KeywordRequestStatus, settingsText("RequestStatus"), content);
    addEntry("BASELINEVERSION", KeywordBaselineVersion, settingsText("UriBaselineVersion"), content);
    QString uri = settingsText("UriBaseline");
    // Masks the local copy before it is added, so the file receives the masked address and the
    // setting stays as it is.
    CGlobal::maskUri(uri);
    addEntry("BASELINEURI", KeywordBaselineUri, uri, content);
    addEntry("INSTALLSTAGEOCCURREDMODE", KeywordInstallStageOccurredMode, settingsText("InstallOrStageOccurredViaMode"),
             content);
    addEntry("VERIFY", KeywordVerify, agentText("Verify"), content);
    if (writesUpdateSubOperationAllowed(agentText("ServiceVersion")))
        addEntry("UPDATESUBOPERATIONALLOWED", KeywordUpdateSubOperationAllowed,
                 settingsText("UpdateSubOperationAllowed"), content);
    addEntry("DIRECTDEPLOY", KeywordDirectDeploy, settingsFlag("DirectDeploy"), content);
}

// Versions 2.6 and later know the entry.
bool CExportConfigCommandExecutor::writesUpdateSubOperationAllowed(const QString &serviceVersion)
{
    // Examples: 2.6.0-3 splits into 2, 6 and 0 and is accepted, 2.5.9 is refused, and 3.0 passes
    // on its major number alone. Parts beyond the end of the list read as empty, so an empty
    // version becomes 0.0.0 and is refused. The third part, cut at its hyphen, is only logged.
    const QStringList parts = serviceVersion.split(QLatin1Char('.'));
    const int major = versionPart(parts.value(0));
    const int minor = versionPart(parts.value(1));
    const int submajor = versionPart(parts.value(2).section(QLatin1Char('-'), 0, 0));
    VYN_LOG(CLogger::Info, QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    return major > 2 || (major == 2 && minor >= 6);
}

// Appends to both texts in step. The order of the calls is the order of the entries in the file
// and on the console.
void CExportConfigCommandExecutor::exportPublicGroup(QString &content, QString &console)
{
    addPublicEntry("FORCE", KeywordForce, "ForceOptions", exportInstallationOptions(), exportInstallationOptions(),
                   content, console);
    exportRebootOptions(content, console);
    // The text is searched for anywhere in the version, so a suffixed form such as 2.3.5-1 leaves
    // the entry out as well.
    if (!agentText("ServiceVersion").contains(QLatin1String("2.3.5"), Qt::CaseInsensitive)) {
        // The reader would take "//" for a comment; the clean form names the same directory.
        const QString staging = QDir::cleanPath(agentText("StagingDirectory"));
        addPublicEntry("STAGINGDIRECTORY", KeywordStagingDirectory, "StagingDirectory", staging, staging, content,
                       console);
    }
    // These rows and the later table are kept apart because OPTIONALCOMPONENTS is written between
    // them; merging the two would change the order of the file.
    const CPublicEntry entries[] = {
        {"SAVELOGS", KeywordSaveLogs, "SaveLogs", settingsFlag("SaveLogs")},
        {"TPMBYPASSFLAG", KeywordTpmBypassFlag, "TpmByPassFlag", settingsFlag("TpmByPassFlag")},
        {"POLLINGINTERVALINMINUTES", KeywordPollingIntervalInMinutes, "PollingIntervalInMinutes",
         QString::number(m_metadataInterface->getInteger(kNvVyn, QStringLiteral("PollingIntervalInMinutes")))},
        {"IGNOREWARNINGS", KeywordIgnoreWarnings, "IgnoreWarnings", settingsFlag("IgnoreWarnings")},
    };
    for (const CPublicEntry &entry : entries)
        addPublicEntry(entry.keyword, entry.index, entry.label, entry.value, entry.value, content, console);
    addPublicEntry("OPTIONALCOMPONENTS", KeywordOptionalComponents, "OptionalComponents", exportOptionalComponents(),
                   exportOptionalComponents(), content, console);
    const CPublicEntry rest[] = {
        {"MODE", KeywordMode, "Mode", agentText("Mode")},
        {"STAGERETRYCOUNT", KeywordStageRetryCount, "StageRetryCount",
         QString::number(m_metadataInterface->getInteger(kSettings, QStringLiteral("StageRetryCount")))},
        {"ENABLETESKQUEUEDUPDATES", KeywordEnableTeskQueuedUpdates, "EnableTeskQueuedUpdates",
         settingsFlag("EnableTeskQueuedUpdates")},
        {"REBOOTALLOWED", KeywordRebootAllowed, "RebootAllowed", settingsFlag("RebootAllowed")},
    };
    for (const CPublicEntry &entry : rest)
        addPublicEntry(entry.keyword, entry.index, entry.label, entry.value, entry.value, content, console);
}

void CExportConfigCommandExecutor::exportRebootOptions(QString &content, QString &console)
{
    const HSharedPtr options = m_metadataInterface->getHIntent(kSettings, QStringLiteral("RebootOptions"));
    // An unreadable record leaves out all three reboot entries, but the export goes on and can
    // still succeed.
    if (!options) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to read RebootOptions"));
        return;
    }
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    const QString message = options->getString(QStringLiteral("RebootMessage"), ok);
    const QString delay = QString::number(options->getLongLong(QStringLiteral("DelaySeconds"), ok));
    addPublicEntry("ACTION", KeywordAction, "RebootAction", action, action, content, console);
    addPublicEntry("REBOOTMESSAGE", KeywordRebootMessage, "RebootMessage", message, message, content, console);
    addPublicEntry("REBOOTDELAY", KeywordRebootDelay, "RebootDelay", delay, delay, content, console);
}

QString CExportConfigCommandExecutor::exportInstallationOptions()
{
    return flagList("InstallationOptions", {{"Rewrite", "REWRITE"},
                                            {"Downgrade", "DOWNGRADE"},
                                            {"FirmwareOnly", "FIRMWARE"},
                                            {"SoftwareOnly", "SOFTWARE"}});
}

QString CExportConfigCommandExecutor::exportOptionalComponents()
{
    return flagList("OptionalComponents", {{"QDA", "QDA"}, {"SNMP", "SNMP"}, {"WBEM", "WBEM"}});
}

// Turns the boolean members of a settings record into one comma-separated value. With Rewrite and
// Downgrade set, the installation options give REWRITE,DOWNGRADE, in the order of the word list
// and not of the record. A record with no flag set gives None, while an unreadable one gives empty
// text, so the two stay distinguishable.
QString CExportConfigCommandExecutor::flagList(const char *record,
                                               const std::initializer_list<std::pair<const char *, const char *>> &words)
{
    const HSharedPtr options = m_metadataInterface->getHIntent(kSettings, QLatin1String(record));
    if (!options) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to read %1").arg(QLatin1String(record)));
        return QString();
    }
    QStringList set;
    for (const auto &word : words) {
        bool ok = false;
        // getBool fills ok before the right side tests it, so a member that could not be read
        // counts as not set.
        if (options->getBool(QLatin1String(word.first), ok) && ok)
            set << QLatin1String(word.second);
    }
    return set.isEmpty() ? QStringLiteral("None") : set.join(QLatin1Char(','));
}

// Gives 0 once the file is written and 1 on failure. The staging directory must already exist, as
// it is not created here.
int CExportConfigCommandExecutor::exportSystemInventory()
{
    CNVToolsSystemInventoryNS inventory;
    m_metadataInterface->getSystemInventoryNS(inventory);
    // Both members are removed before the JSON text is built, so the exported file carries neither
    // the type name nor its OData annotation.
    inventory.removeMember(QStringLiteral("Type"));
    inventory.removeMember(QStringLiteral("@odata.type"));
    const QString staging = agentText("StagingDirectory");
    // The check and the write use the host path, while the messages keep the directory as it
    // stands in the settings.
    if (!QDir(CGlobal::hostPath(staging)).exists()) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Staging Directory %1 does not exists; system inventory export failed").arg(staging));
        return 1;
    }
    const QString path = staging + QLatin1Char('/') + QLatin1String(vynconst::kExportedInventoryFile);
    if (!CGlobal::writeToFile(inventory.toJsonText(), CGlobal::hostPath(path))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Could not write to %1; system inventory export failed").arg(path));
        return 1;
    }
    return 0;
}

bool CExportConfigCommandExecutor::addEntry(const char *keyword, int index, const QString &value, QString &content)
{
    // The index selects the keyword's rule in the check shared with the reader, so keyword and
    // index must belong together. A rejected value leaves out the keyword too, instead of
    // producing an entry that the import would refuse.
    if (!isReadableConfigValue(index, value)) {
        VYN_LOG(CLogger::Warn,
                QStringLiteral("Entry %1 not exported: its value cannot be imported").arg(QLatin1String(keyword)));
        return false;
    }
    // The keyword stands in its brackets on one line and the value on the next: MODE gives
    // [<MODE>], then the mode.
    content += QStringLiteral("[<%1>]\n%2\n").arg(QLatin1String(keyword), value);
    return true;
}

void CExportConfigCommandExecutor::addPublicEntry(const char *keyword, int index, const char *label,
                                                  const QString &value, const QString &shown, QString &content,
                                                  QString &console)
{
    // An entry missing from the file is missing from the console listing too, so the listing never
    // shows a setting that was not exported.
    if (!addEntry(keyword, index, value, content))
        return;
    // The label is filled with dots to 50 characters: Mode gets 46 of them. leftJustified does not
    // cut, so a longer path is shown in full and merely runs past the column.
    console += QString(QLatin1String(label)).leftJustified(kConsoleColumn, QLatin1Char('.')) + QStringLiteral(":  ")
               + shown.leftJustified(kConsoleColumn, QLatin1Char(' ')) + QLatin1Char('\n');
}

// Reads from the agent's namespace; members of the settings namespace need settingsText or
// settingsFlag, since the namespace is not part of the member name.
QString CExportConfigCommandExecutor::agentText(const char *member)
{
    return m_metadataInterface->getString(kNvVyn, QLatin1String(member));
}

QString CExportConfigCommandExecutor::settingsText(const char *member)
{
    return m_metadataInterface->getString(kSettings, QLatin1String(member));
}

QString CExportConfigCommandExecutor::settingsFlag(const char *member)
{
    // Flags go out as the words true and false, in the file as on the console.
    return boolText(m_metadataInterface->getBool(kSettings, QLatin1String(member)));
}
