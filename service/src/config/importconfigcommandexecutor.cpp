/*
 * Checks the request state, parses a settings file into keyword entries and passes them to the
 * injected SET executor, whose result becomes the result of the command. The constructor fills two
 * keyword tables, and parsing looks keywords up in them and validates values through a callback
 * into this class. The inventory import is a separate second step that reads a JSON file from the
 * staging directory and stores it through the metadata interface. The two free functions hold the
 * refusal and the SET hand-over, so that the import from the baseline image words and reports them
 * the same way.
 */
#include "config/importconfigcommandexecutor.h"

#include "config/configfilereader.h"
#include "constants/constants.h"
#include "global/global.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QFileInfo>

namespace {

const QLatin1String kNvVyn(vynconst::kNamespaceNvVyn);
const QLatin1String kSettings(vynconst::kNamespaceSettings);

// Compares whole words without regard to case: "idle" matches "Idle", but "Stage" does not match
// "Staged". An empty state matches none of the words passed in this file.
bool isOneOf(const QString &state, std::initializer_list<const char *> states)
{
    for (const char *allowed : states) {
        if (state.compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

void reportImportRefused(CCommandExecutor &executor, const QString &requestStatus)
{
    executor.displayAndLog(
        QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(requestStatus), true,
        true, CCommandExecutor::KindInfo);
}

int applyConfigEntries(CCommandExecutor &importer, CCommandExecutor &setExecutor, const HIntentList &entries)
{
    // The entries must be in place before execute(), which takes no arguments. The message goes
    // out through the importer, so the importer's own console settings apply to it.
    setExecutor.setParameterList(entries);
    const int result = setExecutor.execute();
    if (result == 0)
        importer.displayAndLog(QStringLiteral("Configuration settings imported successfully and will take effect "
                                              "during stage/deploy operation"),
                               true, true, CCommandExecutor::KindInfo);
    else
        importer.displayAndLog(QStringLiteral("Failed to import configuration settings"), true, true,
                               CCommandExecutor::KindError);
    return result;
}

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool runningAsService, bool silent,
                                                           CVYNMetadataInterface *metadataInterface,
                                                           const HIntentList &parameters,
                                                           const QSharedPointer<CCommandExecutor> &setExecutor,
                                                           bool importEverything, bool bootEnvironment)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_parameters(parameters)
    , m_setExecutor(setExecutor)
    , m_importEverything(importEverything)
    , m_bootEnvironment(bootEnvironment)
{
    // Both tables must be filled before the first parse or keyword lookup, which is why this
    // happens in the constructor.
    initSettingsKeywordTables(m_publicKeywords, m_internalKeywords);
}

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    // The tests run from narrow to wide, and the first that holds allows the import. "Staged" is
    // refused in normal running but accepted during a self-update, and "Pending" is accepted in
    // either case.
    const QString status = m_metadataInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    if (m_metadataInterface->getBool(kNvVyn, QStringLiteral("IsSelfUpdate"))
        && isOneOf(status, {"Staged", "Scheduled", "Installing"}))
        return true;
    if (isOneOf(status, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed",
                         "InstalledPendingReboot"}))
        return true;
    // Offline mode lifts the state check altogether, but not in the boot environment, where the
    // state has to be one of those listed above.
    const QString operationMode = m_metadataInterface->getString(kSettings, QStringLiteral("OperationMode"));
    if (!m_bootEnvironment && operationMode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0)
        return true;
    reportImportRefused(*this, status);
    return false;
}

int CImportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    displayAndLog(QStringLiteral("Importing configuration settings"), true, true, KindInfo);
    QString fileName;
    bool ok = false;
    // value(0) gives a null pointer for an empty list instead of failing, hence the test before
    // use. Only the first parameter is looked at; if it is not FILENAME the name stays empty and
    // importFile() reports the file as missing.
    const HSharedPtr first = m_parameters.value(0);
    if (first && first->getString(QStringLiteral("parameter_name"), ok) == QLatin1String("FILENAME"))
        fileName = first->getString(QStringLiteral("parameter_value"), ok);
    VYN_LOG(CLogger::Info, QStringLiteral("Importing from config file %1").arg(fileName));
    const int result = importFile(fileName);
    // The inventory is imported even when the settings file failed, and its outcome is only
    // logged. The command's result stays that of the settings.
    if (m_importEverything || m_metadataInterface->getBool(kNvVyn, QStringLiteral("IsSelfUpdate")))
        importInventory();
    return result;
}

int CImportConfigCommandExecutor::importFile(const QString &fileName)
{
    // The host path is used for file access, while messages show the name as the user gave it.
    // isFile() also turns away a directory of that name.
    const QString path = CGlobal::hostPath(fileName);
    if (fileName.isEmpty() || !QFileInfo(path).isFile()) {
        displayAndLog(QStringLiteral("Config file %1 does not exist in KDP").arg(fileName), true, true, KindError);
        return 1;
    }
    // Nothing reaches SET unless the whole parse succeeds, so a file reported as unreadable
    // changes no setting through it.
    HIntentList entries;
    if (!parseConfigFile(path, entries)) {
        displayAndLog(QStringLiteral("Error while reading config file %1").arg(fileName), true, true, KindError);
        return 1;
    }
    return applyConfigEntries(*this, *m_setExecutor, entries);
}

void CImportConfigCommandExecutor::importInventory()
{
    VYN_LOG(CLogger::Info, QStringLiteral("Importing system inventory content"));
    CNVToolsSystemInventoryNS inventory;
    // The order matters: the && keeps an inventory that could not be read from being stored over
    // the current one.
    if (importSystemInventory(inventory) == 0 && m_metadataInterface->setSystemInventoryNS(inventory) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully imported system inventory name space content"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to import system inventory name space content"));
}

bool CImportConfigCommandExecutor::parseConfigFile(const QString &path, HIntentList &entries)
{
    // The callback takes the value by reference, so validation can hand back a changed value for
    // the entry.
    return readConfigFile(path, m_publicKeywords, m_internalKeywords,
                          [this](int index, QString &value) { return isValidParameterValue(index, value); },
                          entries);
}

bool CImportConfigCommandExecutor::getKeywordIndex(const QString &keyword, int &index) const
{
    return getConfigKeywordIndex(keyword, m_publicKeywords, m_internalKeywords, index);
}

bool CImportConfigCommandExecutor::isValidParameterValue(int index, QString &value) const
{
    // The index -1 is refused before validateSettingValue() is called, so that function never sees
    // it from here.
    return index != -1 && validateSettingValue(index, value, m_silent);
}

int CImportConfigCommandExecutor::importSystemInventory(CNVToolsSystemInventoryNS &inventory)
{
    // The file is looked for in the configured staging directory under a fixed name, not beside
    // the settings file. Each failure returns before the inventory object is touched, so the
    // caller's object is changed only on success.
    const QString path = m_metadataInterface->getString(kNvVyn, QStringLiteral("StagingDirectory")) + QLatin1Char('/')
                         + QLatin1String(vynconst::kExportedInventoryFile);
    if (!QFileInfo::exists(CGlobal::hostPath(path))) {
        VYN_LOG(CLogger::Error, QStringLiteral("File %1 does not exists").arg(path));
        return 1;
    }
    QString text;
    if (!CGlobal::readFileContents(text, CGlobal::hostPath(path))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to read from %1").arg(path));
        return 1;
    }
    const HSharedPtr object = CHIntent::fromJson(text);
    if (!object) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to create JSON out of %1").arg(path));
        return 1;
    }
    // These type and OData members describe the exported document, so they are removed before the
    // assignment to keep them out of the stored inventory. The object was just parsed here, so
    // nothing else sees the removal.
    for (const char *member : {"Type", "@odata.type", "@odata.id", "@odata.context"})
        object->removeMember(QLatin1String(member));
    inventory = *object;
    return 0;
}
