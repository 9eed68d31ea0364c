// Makes an image that the controller serves as virtual media reachable as a host directory, and
// finds the USB mount that holds a given file.
#pragma once

#include <QString>
#include <QStringList>

class CZEPAdapter;

class CIsoMounter
{
public:
    // zepAdapter is borrowed, never freed.
    explicit CIsoMounter(CZEPAdapter *zepAdapter);
    // Neither ejects nor unmounts.
    ~CIsoMounter();
    CIsoMounter(const CIsoMounter &) = delete;
    CIsoMounter &operator=(const CIsoMounter &) = delete;

    // Inserts the image and finds where it is mounted. 0 with the host directories in mountPoints,
    // 29 when the controller's virtual media is busy, 1 for any other failure.
    int mountIso(const QString &imageUri, QStringList &mountPoints, const QString &mediaType);
    // Unmounts what this mounter mounted, then ejects; the eject's result.
    int dismountIso(const QString &mediaType);
    // The mount points of the mount table appended to mountPoints, their number in count.
    void getMountPoints(int &count, QStringList &mountPoints);

    bool isMounted() const { return m_isMounted; }

private:
    bool foundNewMountPoints(QStringList &mountPoints, const QString &mediaType) const;
    int mountNewDevice(const QStringList &devicesBefore, QStringList &mountPoints, const QString &mediaType);
    int mountDevice(const QString &devicePath, QStringList &mountPoints, const QString &mediaType);
    int eject(const QString &mediaType);

    CZEPAdapter *m_zepAdapter = nullptr;
    int m_driveCountBeforeMount = 0;
    int m_driveCountAfterMount = 0;
    QStringList m_drivesBeforeMount;
    QStringList m_drivesAfterMount;
    bool m_isMounted = false;
};

// The first USB mount point whose top directory holds a file matching nameFilters (wildcards, case
// ignored) in usbMountPoint, empty when none does; false when the mount table lists no USB medium.
bool getUsbMountPoints(QString &usbMountPoint, const QStringList &nameFilters);
// The mount points of the mount table's USB lines, separated by blanks; empty when none.
QString queryUsbMountPoints();
// The first directory holding a plain, non-hidden file matching nameFilters; empty when none does.
QString findDirectoryContainingFiles(const QStringList &directories, const QStringList &nameFilters);
