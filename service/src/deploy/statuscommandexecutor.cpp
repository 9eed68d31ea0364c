/*
 * Prints one of three texts for the STATUS command: the general report, a production summary of
 * the update the appliance asks for, or a short high-security summary. The server-settings flag
 * picks report or summary, and the security state read from the controller then picks between the
 * two summaries. The production summary gathers install state, options and task states, adjusts
 * them to what the controller supports, prints them and derives the exit code from the adjusted
 * values. The high-security summary instead looks for an install set on a USB medium.
 */
#include "deploy/statuscommandexecutor.h"

#include "constants/constants.h"
#include "deploy/report.h"
#include "global/global.h"
#include "kol/isomounter.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

namespace {

const QString kApplianceTaskSettings = QLatin1String(vynconst::kNamespaceMxTaskSettings);
const QString kVYNSettingsData = QStringLiteral("CVYNSettingsData");
const QString kPending = QStringLiteral("Pending");

// Case is ignored, so "pending" and "Pending" count as the same state.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

void printLine(const QString &label, const QString &value)
{
    CGlobal::printMessage(CReport::formatPair(label, value), true);
}

// The ok flag is dropped here and in boolOf, so callers cannot tell a failed read from a stored
// value.
QString textOf(const CHIntent &record, const QString &name)
{
    bool ok = false;
    return record.getString(name, ok);
}

bool boolOf(const CHIntent &record, const QString &name)
{
    bool ok = false;
    return record.getBool(name, ok);
}

} // namespace

CStatusCommandExecutor::CStatusCommandExecutor(bool runningAsService, bool silent,
                                               CVYNMetadataInterface *metadataInterface, bool bootEnvironment,
                                               bool serverSettings)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_metadatainterface(metadataInterface)
    , m_bootEnvironment(bootEnvironment)
    , m_serverSettings(serverSettings)
{
}

// No request state is checked, unlike the scheduled deploy, which needs a pending, scheduled or
// staged request.
bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CStatusCommandExecutor::execute()
{
    if (!m_serverSettings) {
        CReport report(m_metadatainterface, QString(), false);
        report.generateReport(m_bootEnvironment);
        return 0;
    }
    // Preset to production, so a read that leaves the state untouched leads to the production
    // summary.
    QString state = QLatin1String(vynconst::kSecurityProduction);
    m_metadatainterface->getZEPAdapter()->getSecurityState(state);
    if (same(state, vynconst::kSecurityProduction))
        return printServerSettings();
    printHighSecurityServerSettings();
    return 0;
}

void CStatusCommandExecutor::printHighSecurityServerSettings()
{
    // The returned bool can be ignored: the path is empty both when no USB medium is mounted and
    // when none holds the file, and either case prints "Uninitialized".
    QString mountPoint;
    getUsbMountPoints(mountPoint, {QStringLiteral("installset.json")});
    const QString deploy = mountPoint.isEmpty() ? QStringLiteral("Uninitialized") : kPending;
    printLine(QStringLiteral("Task Status"), QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:") + deploy);
    printLine(QStringLiteral("Tesk Security Mode"), QStringLiteral("High Security"));
}

int CStatusCommandExecutor::printServerSettings()
{
    const COperatingSystemSettingsNS appliance = m_metadatainterface->getServerSettingsNS();
    const bool newer = m_metadatainterface->getZEPInterface()->hasDowngradeAndRewrite();
    bool ok = false;
    // Without this nested record there is no deploy state to judge, so the result is 0 with no
    // summary printed.
    const HSharedPtr installState = appliance.getHIntent(QStringLiteral("InstallState"), ok);
    if (!installState) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to read InstallState from nvserversettings namespace"));
        return 0;
    }
    QString deploy = textOf(*installState, QStringLiteral("State"));
    bool force = boolOf(appliance, QStringLiteral("ForceInstall"));
    bool downgrade = false;
    bool rewrite = false;
    if (const HSharedPtr options = m_metadatainterface->getHIntent(kVYNSettingsData, QStringLiteral("InstallationOptions"))) {
        const bool optionRewrite = boolOf(*options, QStringLiteral("Rewrite"));
        const bool optionDowngrade = boolOf(*options, QStringLiteral("Downgrade"));
        // A newer controller has separate downgrade and rewrite options, so force is cleared and
        // both get their own lines below. An older one knows just force: with ForceInstall false
        // and Rewrite true, force becomes true and "Force Deploy" reads "Yes".
        if (newer) {
            force = false;
            downgrade = optionDowngrade;
            rewrite = optionRewrite;
        } else {
            force = force || optionRewrite || optionDowngrade;
        }
    }
    printLine(QStringLiteral("Update Manager URL"), textOf(appliance, QStringLiteral("ApplianceUri")));
    printLine(QStringLiteral("Deploy Type"), textOf(appliance, QStringLiteral("InstallType")));

    QString bios;
    QString storage;
    CReport::readTaskStates(m_metadatainterface->getHIntentList(kApplianceTaskSettings, QStringLiteral("TaskSettings")), bios,
                   storage);
    // Must come before the final check, because it changes the result as well as the text: over
    // Redfish, "Staged" with nothing else pending becomes "Pending" and gives 0 instead of 1.
    if (m_metadatainterface->getZEPAdapter()->isRedfish() && (same(deploy, "Staged") || same(deploy, "Installing")))
        deploy = kPending;
    printLine(QStringLiteral("Task Status"), CReport::taskStatusText(bios, storage, deploy));
    printLine(QStringLiteral("Baseline URI"), CGlobal::maskedUri(textOf(appliance, QStringLiteral("BaselineUri"))));
    printLine(QStringLiteral("Force Deploy"), yesNo(!newer && force));
    if (!force && newer) {
        printLine(QStringLiteral("Downgrade"), yesNo(downgrade));
        printLine(QStringLiteral("Rewrite"), yesNo(rewrite));
    }
    printLine(QStringLiteral("Tesk Security Mode"), QLatin1String(vynconst::kSecurityProduction));

    // One pending task is enough to proceed, whatever the other two say.
    for (const QString &state : {deploy, storage, bios})
        if (same(state, "Pending"))
            return 0;
    VYN_LOG(CLogger::Error, QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: %2, Bios: %3")
                                .arg(deploy, storage, bios));
    return 1;
}
