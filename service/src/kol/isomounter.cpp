/*
 * Makes a virtual-media image reachable by comparing the host's mount table and CD-ROM devices
 * from before the insert with those after it. A mount point the host created by itself is
 * preferred; failing that, a new virtual device is mounted at a fixed directory of this program.
 * The before and after lists are members that mountIso resets and the helper steps then read, so
 * those steps rely on mountIso having run first. The free functions at the end are independent of
 * the class and search USB mounts for a file through a shell query.
 */
#include "kol/isomounter.h"

#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// Used when the host did not mount the image by itself; compared with the mount table in its
// ownMountPoint form.
const char kOwnMountPoint[] = "/media/nvvynvmediaiso";
const int kDetectWaitMs = 15000;
const int kOwnMountWaitMs = 5000;
// Five minutes, shared by the mount listing and the USB query.
const int kMountListingTimeoutMs = 300000;
// The mount point of every mount-table line that names "usb"; fixed text, nothing from outside.
const char kUsbQuery[] = "mount  | grep usb | cut -d \" \" -f3";

void logInfo(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
}

// The own mount point as the host names it, which is how the mount table lists it.
QString ownMountPoint()
{
    return CGlobal::hostPath(QLatin1String(kOwnMountPoint));
}

// Either directory layout is enough to recognise a medium with components.
bool holdsComponents(const QString &mountPoint)
{
    return QDir(mountPoint + QStringLiteral("/packages")).exists()
           || QDir(mountPoint + QStringLiteral("/nv/swpackages")).exists();
}

} // namespace

CIsoMounter::CIsoMounter(CZEPAdapter *zepAdapter) : m_zepAdapter(zepAdapter) {}

CIsoMounter::~CIsoMounter() = default;

// The listings from before the insert must be taken first, as they are the sole means of telling
// the new medium from what was already there.
int CIsoMounter::mountIso(const QString &imageUri, QStringList &mountPoints, const QString &mediaType)
{
    // Counts and lists are reset together because getMountPoints appends to its list while
    // restarting its count; leftovers from an earlier run would make index and count disagree.
    m_driveCountBeforeMount = 0;
    m_driveCountAfterMount = 0;
    m_drivesBeforeMount.clear();
    m_drivesAfterMount.clear();
    mountPoints.clear();
    getMountPoints(m_driveCountBeforeMount, m_drivesBeforeMount);
    logInfo(QString("driveCountBeforeMount=%1").arg(m_driveCountBeforeMount));
    QStringList devicesBefore;
    CGlobal::findCdromDevices(devicesBefore);

    QString reply;
    const int inserted = m_zepAdapter->insertVirtualMedia(imageUri, mediaType, reply);
    // Passed on as its own code so the caller can tell a busy drive from other failures, which all
    // become 1.
    if (inserted == CZEPAdapter::NoFreeMediaConnection) {
        VYN_LOG(CLogger::Error, QStringLiteral("Tesk Virtual Media is busy\n"));
        return CZEPAdapter::NoFreeMediaConnection;
    }
    if (inserted != 0) {
        logInfo(QStringLiteral("Failed to mount iso\n"));
        return 1;
    }
    logInfo(QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    // Detection by the host takes time after the insert; listing the mounts at once could miss the
    // new one.
    sleepProcessingEvents(kDetectWaitMs);
    logInfo(QStringLiteral("ISO Mounted successfully\n"));

    getMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
    logInfo(QString("driveCountAfterMount=%1").arg(m_driveCountAfterMount));
    // A higher count, say 12 before and 13 after, is needed before the new paths are looked at.
    // Otherwise, or when they hold no components, the device search takes over.
    if (m_driveCountBeforeMount < m_driveCountAfterMount && foundNewMountPoints(mountPoints, mediaType))
        return 0;
    return mountNewDevice(devicesBefore, mountPoints, mediaType);
}

// Appends the mount points that are new since the insert; true when one holds the components,
// or for a floppy image, which carries no components, when there is one.
bool CIsoMounter::foundNewMountPoints(QStringList &mountPoints, const QString &mediaType) const
{
    for (int index = 0; index < m_driveCountAfterMount; ++index) {
        const QString &drive = m_drivesAfterMount.at(index);
        logInfo(QString("Checking whether %1 is there in drivesBeforeMount").arg(drive));
        if (m_drivesBeforeMount.contains(drive)) {
            logInfo(QStringLiteral("It was present before mount"));
            continue;
        }
        logInfo(QStringLiteral("Found a new path"));
        // New paths stay in the list even when the result is false, so a later own mount is added
        // behind them.
        mountPoints << drive;
    }
    if (mountPoints.isEmpty()) {
        logInfo(QStringLiteral("Error in getting drive letter\n"));
        return false;
    }
    if (mediaType.compare(QLatin1String("Floppy"), Qt::CaseInsensitive) == 0)
        return true;
    for (const QString &mountPoint : mountPoints) {
        if (holdsComponents(mountPoint))
            return true;
    }
    return false;
}

// Also reached when new mount points did appear but none held components.
int CIsoMounter::mountNewDevice(const QStringList &devicesBefore, QStringList &mountPoints, const QString &mediaType)
{
    logInfo(QStringLiteral("No new mount points found, checking whether any new Virtual DVD-ROM device is created\n"));
    QStringList devices;
    CGlobal::findCdromDevices(devices);
    // What remains are the devices that appeared since the insert.
    for (const QString &device : devicesBefore)
        devices.removeAll(device);
    if (devices.isEmpty()) {
        logInfo(QStringLiteral("No new Virtual DVD-ROM devices are created"));
        eject(mediaType);
        return 1;
    }
    for (QString device : devices) {
        // Zero means yes here. The first device that qualifies decides the result; later ones are
        // not tried if mounting it fails.
        if (CGlobal::isVirtualMediaDevice(device) == 0)
            return mountDevice(device, mountPoints, mediaType);
        logInfo(QString("Device %1 is not an Tesk virtual device\n").arg(device));
    }
    return 1;
}

// Both failure paths eject, so a failed mount does not leave the image inserted.
int CIsoMounter::mountDevice(const QString &devicePath, QStringList &mountPoints, const QString &mediaType)
{
    if (CGlobal::mountVirtualMedia(devicePath) != 0) {
        eject(mediaType);
        return 1;
    }
    sleepProcessingEvents(kOwnMountWaitMs);
    getMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
    const QString own = ownMountPoint();
    // The mount call's success is not taken as proof: the directory must also show up in the mount
    // table.
    if (!m_drivesAfterMount.contains(own)) {
        logInfo(QString("Error while mounting the Tesk virtual device %1 at %2\n").arg(devicePath, own));
        eject(mediaType);
        return 1;
    }
    logInfo(QString("Mounted %1 at %2 successfully").arg(devicePath, own));
    mountPoints << own;
    // Tells dismountIso that there is a mount of its own to undo.
    m_isMounted = true;
    return 0;
}

int CIsoMounter::eject(const QString &mediaType)
{
    return m_zepAdapter->ejectVirtualMedia(mediaType);
}

int CIsoMounter::dismountIso(const QString &mediaType)
{
    // Mounts made by the host are left to the host. The own mount is released before the eject,
    // while its medium is still present.
    if (m_isMounted)
        CGlobal::unmountVirtualMedia(ownMountPoint());
    return eject(mediaType);
}

// For a line such as "/dev/sr0 on /media/cdrom type iso9660 (ro)" the fields count from 0, so
// field 2 is "/media/cdrom". If the command fails, count is 0 and the list keeps what it had.
void CIsoMounter::getMountPoints(int &count, QStringList &mountPoints)
{
    count = 0;
    QByteArray output;
    QByteArray errors;
    int status = 0;
    // Only the listing is parsed: an error message's words are no mount points.
    if (!CGlobal::runProcess(QString(), QStringLiteral("mount"), {}, output, errors, status,
                             kMountListingTimeoutMs)) {
        logInfo(QStringLiteral("Failed to execute mount command"));
        return;
    }
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
    const QStringList lines = QString::fromLocal8Bit(output).split(lineBreak, Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // A line whose third field is no absolute path lists no mount point.
        if (fields.size() < 3 || !fields.at(2).startsWith(QLatin1Char('/')))
            continue;
        logInfo(QString("Inserting mountPath=%1").arg(fields.at(2)));
        mountPoints << fields.at(2);
        ++count;
    }
}

QString queryUsbMountPoints()
{
    logInfo(QStringLiteral("Determining the mounted floppy device location"));
    QByteArray output;
    QByteArray errors;
    int status = 1;
    if (!CGlobal::runProcess(QString(), QStringLiteral("sh"), {QStringLiteral("-c"), QLatin1String(kUsbQuery)}, output,
                             errors, status, kMountListingTimeoutMs))
        status = 1;
    // Logs the exit code in the form of a raw wait status, its value in the high byte: exit code 1
    // appears as 256.
    logInfo(QString("System command completed with return code (%1)").arg(status << 8));
    logInfo(QString("The operation return code is : (%1)").arg(status));
    // The pipeline's status is that of its last command, cut, so finding no USB line still gives
    // 0, with empty output.
    if (status != 0)
        return QString();
    // Line ends become blanks, the separator getUsbMountPoints splits at; its trim removes the
    // trailing one.
    return QString::fromLocal8Bit(output.replace('\n', ' '));
}

bool getUsbMountPoints(QString &usbMountPoint, const QStringList &nameFilters)
{
    usbMountPoint = queryUsbMountPoints().trimmed();
    if (usbMountPoint.isEmpty()) {
        logInfo(QStringLiteral("No mount points available for usb"));
        return false;
    }
    logInfo(QString("Available mount points for usb are %1").arg(usbMountPoint));
    const QStringList candidates = usbMountPoint.split(QLatin1Char(' '));
    // The candidate list is replaced by the single match. True is returned even if that is empty,
    // so callers must test the string to learn whether the file was found.
    usbMountPoint = findDirectoryContainingFiles(candidates, nameFilters);
    return true;
}

QString findDirectoryContainingFiles(const QStringList &directories, const QStringList &nameFilters)
{
    for (const QString &directory : directories) {
        // An empty name would list the working directory.
        if (directory.isEmpty())
            continue;
        if (!QDir(directory).entryList(nameFilters, QDir::Files | QDir::NoDotAndDotDot).isEmpty())
            return directory;
    }
    return QString();
}
