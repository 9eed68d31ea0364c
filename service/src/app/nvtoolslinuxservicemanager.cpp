/*
 * Works out the state of the host's vyn service and asks for it to start or stop. Each state query
 * looks afresh at whether the service script exists and whether the pid file names a live process.
 * Two flags then split the running and not-running answers into plain and pending ones. A flag is
 * set only after the matching esxcli command could be launched, so it reflects requests made
 * through the same object and not those of other processes. The launch does not wait for the
 * command's outcome, so callers must query the state again later.
 */
#include "app/nvtoolslinuxservicemanager.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"

#include <QFileInfo>
#include <QStringList>

namespace {

const char kScriptName[] = "vynd.sh";
const char kSystemdScriptDirectory[] = "/usr/lib/systemd/scripts/";
const char kControlDirectory[] = "/opt/vyn/bin/";

} // namespace

CNVToolsLinuxServiceManager::CNVToolsLinuxServiceManager(CZEPInterface *zepInterface)
    : m_zepInterface(zepInterface)
{
}

int CNVToolsLinuxServiceManager::getServiceState()
{
    // The script test comes first, so a missing script gives 11 even while the service's process
    // is alive.
    if (!QFileInfo::exists(serviceScriptPath()))
        return FilesMissing;
    if (isPidFileLive()) {
        if (!m_stopPending)
            return Running;
        VYN_LOG(CLogger::Info, QStringLiteral("VYN Stop service request pending"));
        return StopPending;
    }
    if (!m_startPending)
        return NotRunning;
    VYN_LOG(CLogger::Info, QStringLiteral("VYN Start service request pending"));
    return StartPending;
}

int CNVToolsLinuxServiceManager::startService()
{
    if (!requestDaemonControl(QStringLiteral("start"))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Starting VYN service failed"));
        return 1;
    }
    m_startPending = true;
    VYN_LOG(CLogger::Info, QStringLiteral("Starting VYN service Succeeded"));
    return 0;
}

int CNVToolsLinuxServiceManager::stopService()
{
    if (!requestDaemonControl(QStringLiteral("stop"))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Stopping VYN service failed \n"));
        return 1;
    }
    m_stopPending = true;
    return 0;
}

int CNVToolsLinuxServiceManager::installService(const QString &)
{
    return 0;
}

int CNVToolsLinuxServiceManager::uninstallService()
{
    return 0;
}

bool CNVToolsLinuxServiceManager::isSystemdOS()
{
    QString name;
    QString version;
    return readOsVersion(name, version) && isSystemdOS(name, version);
}

bool CNVToolsLinuxServiceManager::isSystemdOS(const QString &name, const QString &version)
{
    // The text 7.9 gives 7, and text that is not a number gives 0, which fails both limits.
    const int major = int(version.toDouble());
    return (name == QLatin1String("Red Hat Linux") && major >= 7) || (name == QLatin1String("SUSE Linux") && major >= 15);
}

QString CNVToolsLinuxServiceManager::serviceScriptPath()
{
    // SUSE Linux 15 leads to /usr/lib/systemd/scripts/vynd.sh; a system whose version cannot be
    // read falls back to /opt/vyn/bin/vynd.sh. hostPath is applied to the joined path afterwards.
    const QString directory = QLatin1String(isSystemdOS() ? kSystemdScriptDirectory : kControlDirectory);
    return CGlobal::hostPath(QStringLiteral("%1%2").arg(directory, QLatin1String(kScriptName)));
}

bool CNVToolsLinuxServiceManager::readOsVersion(QString &name, QString &version)
{
    return CGlobal::getOsVersion(name, version);
}

bool CNVToolsLinuxServiceManager::requestDaemonControl(const QString &action)
{
    const QStringList arguments{QStringLiteral("daemon"), QStringLiteral("control"), action, QStringLiteral("-s"),
                                QStringLiteral("vyn")};
    qint64 processId = 0;
    return CGlobal::startDetachedProcess(CGlobal::hostPath(QLatin1String(kControlDirectory)), QStringLiteral("esxcli"),
                                         arguments, processId);
}

// A pid file left by a service that was killed names no live process and does not count.
bool CNVToolsLinuxServiceManager::isPidFileLive()
{
    int processId = 0;
    // The id has a meaning only after a successful read, so the read must stay first.
    return CGlobal::readLinuxServicePidFromFile(processId) && CGlobal::isProcessAlive(processId);
}
