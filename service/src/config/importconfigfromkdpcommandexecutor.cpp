/*
 * Mounts the baseline image named in the settings, finds a configuration file inside a package
 * folder on it and hands the parsed entries to the SET executor. execute() keeps the order of
 * state check, mount, import and dismount, because the file can be read only while the image is
 * mounted. Parsing and validation use the same shared helpers as the import of a named file, and
 * so do the refusal and the report of SET's outcome.
 */
#include "config/importconfigfromkdpcommandexecutor.h"

#include "config/configfilereader.h"
#include "config/importconfigcommandexecutor.h"
#include "constants/constants.h"
#include "kol/isomounter.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>

namespace {

const char kMediaType[] = "DVD";
const char kPackagePattern[] = "nvvyn-1.0.1-*.linux.x86_64_conf";
const char kConfigFile[] = "vyn_cfg.dat";
// This mount result only selects a clearer log message; it is returned to the caller like other
// mount failures.
const int kMediaBusy = 29;

QString packageFolder(const QStringList &mountPoints)
{
    // Mount points are tried in the given order, and on each one "/packages" comes before
    // "/nv/swpackages". With two mounts, "/nv/swpackages" on the first therefore wins over
    // "/packages" on the second.
    for (const QString &mountPoint : mountPoints) {
        for (const char *folder : {"/packages", "/nv/swpackages"}) {
            const QString path = mountPoint + QLatin1String(folder);
            if (QFileInfo(path).isDir())
                return path;
        }
    }
    return QString();
}

} // namespace

// The adapter and the interface are kept as plain pointers and not deleted by this class, so they
// must outlive the command.
CImportConfigFromKDPCommandExecutor::CImportConfigFromKDPCommandExecutor(
    bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
    CZEPInterface *zepInterface, const HIntentList &parameters, const QSharedPointer<CCommandExecutor> &setExecutor)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_adapter(adapter)
    , m_zepInterface(zepInterface)
    , m_parameters(parameters)
    , m_setExecutor(setExecutor)
{
    initSettingsKeywordTables(m_publicKeywords, m_internalKeywords);
}

bool CImportConfigFromKDPCommandExecutor::isCommandAllowed()
{
    const QString status =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("RequestStatus"));
    // Both conditions are needed. A self-update that is still "Staged" is refused here, although
    // the import of a named file accepts that state.
    if (m_metadataInterface->getBool(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("IsSelfUpdate"))
        && status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    reportImportRefused(*this, status);
    return false;
}

int CImportConfigFromKDPCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    displayAndLog(QStringLiteral("Importing configuration settings"), true, true, KindInfo);
    const QString uri =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("UriBaseline"));
    CIsoMounter mounter(m_adapter);
    QStringList mountPoints;
    const int mounted = mounter.mountIso(uri, mountPoints, QLatin1String(kMediaType));
    // A failed mount returns before the import and without a dismount.
    if (mounted != 0) {
        VYN_LOG(CLogger::Error, mounted == kMediaBusy
                                    ? QStringLiteral("Unable to mount KDP because Tesk virtual media is busy")
                                    : QStringLiteral("Unable to mount KDP"));
        return mounted;
    }
    // The result is held until the dismount below has run, so the image is released after a failed
    // import too. A failed dismount is only logged and does not replace this result.
    const int result = importFile(findConfigFile(mountPoints));
    VYN_LOG(CLogger::Info, QStringLiteral("Dismounting ISO\n"));
    if (mounter.dismountIso(QLatin1String(kMediaType)) != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Dismounting ISO failed\n"));
    return result;
}

// A missing or unreadable file imports nothing and is no failure: the self-update goes on without it.
int CImportConfigFromKDPCommandExecutor::importFile(const QString &path)
{
    // An empty path is how findConfigFile() reports that it found nothing. The path already starts
    // at a mount point and is used without a host prefix.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        displayAndLog(QStringLiteral("Config file %1 does not exist in KDP").arg(path), true, true, KindError);
        return 0;
    }
    HIntentList entries;
    if (!parseConfigFile(path, entries)) {
        displayAndLog(QStringLiteral("Error while reading config file %1").arg(path), true, true, KindError);
        return 0;
    }
    // From here on a failure does count: SET's own result is returned.
    return applyConfigEntries(*this, *m_setExecutor, entries);
}

// The first matching package folder by name, so that the choice does not hang on the file system's order.
QString CImportConfigFromKDPCommandExecutor::findConfigFile(const QStringList &mountPoints)
{
    const QString folder = packageFolder(mountPoints);
    if (folder.isEmpty())
        return QString();
    // The sort is by text and not by version number: "nvvyn-1.0.1-10.linux.x86_64_conf" comes
    // before "nvvyn-1.0.1-9.linux.x86_64_conf" and would be chosen.
    const QStringList entries = QDir(folder).entryList({QLatin1String(kPackagePattern)},
                                                       QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (entries.isEmpty())
        return QString();
    // The file itself is not tested here; importFile() does that. A chosen folder without it does
    // not lead to a try of the next folder.
    return folder + QLatin1Char('/') + entries.first() + QLatin1Char('/') + QLatin1String(kConfigFile);
}

bool CImportConfigFromKDPCommandExecutor::parseConfigFile(const QString &path, HIntentList &entries)
{
    return readConfigFile(path, m_publicKeywords, m_internalKeywords,
                          [this](int index, QString &value) { return isValidParameterValue(index, value); },
                          entries);
}

bool CImportConfigFromKDPCommandExecutor::getKeywordIndex(const QString &keyword, int &index) const
{
    return getConfigKeywordIndex(keyword, m_publicKeywords, m_internalKeywords, index);
}

bool CImportConfigFromKDPCommandExecutor::isValidParameterValue(int index, QString &value) const
{
    // The false stands where the import of a named file passes its silent flag, so this check does
    // not follow the silent setting of the command.
    return index != -1 && validateSettingValue(index, value, false);
}
