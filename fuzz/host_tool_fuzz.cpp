// The answers of the host tools that the probes read: `lspci -p`, the host version tool, the
// uptime query, `df -P` and the mount listing, printed by tools of our own (first in PATH). The
// first byte picks the probe, the second is the tool's exit status, the rest its output. An
// answer the probe cannot read is "could not be read", never a value: a version is numbers and
// dots, a boot time lies in the past, free space is the listed number of blocks, a mount point
// is an absolute path.
#include "fuzzsupport.h"

#include "global/global.h"
#include "kol/isomounter.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <limits>
#include <string>

namespace {

std::string s_root;

// Every tool prints the answer file and exits with the status in the status file.
void installTools()
{
    const std::string script =
        "#!/bin/sh\ncat '" + s_root + "/answer'\nexit \"$(cat '" + s_root + "/status')\"\n";
    for (const char *tool : {"lspci", "vmware", "esxcli", "df", "mount"})
        fuzz::installTool(tool, script);
}

void probeVersion()
{
    static const QRegularExpression version(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    QString name;
    QString value;
    if (CGlobal::getOsVersion(name, value))
        fuzz::require(version.match(value).hasMatch(), "a host version read is numbers and dots");
}

void probeUptime()
{
    QDateTime boot;
    const QDateTime before = QDateTime::currentDateTime();
    if (CGlobal::getLastBootTime(boot))
        fuzz::require(boot.isValid() && boot < before, "a boot time read lies in the past");
}

// The fourth field of the second line as a whole number of blocks that fits in bytes.
bool listedBlocks(const std::string &answer, quint64 &blocks)
{
    const QStringList lines = QString::fromLocal8Bit(answer.data(), int(answer.size())).split(QLatin1Char('\n'));
    const QStringList fields = lines.value(1).simplified().split(QLatin1Char(' '));
    bool number = false;
    blocks = fields.value(3).toULongLong(&number);
    return number && blocks <= std::numeric_limits<quint64>::max() / 1024;
}

void probeFreeSpace(const std::string &answer)
{
    quint64 free = 0;
    if (!CGlobal::getFreeDiskSpace(QString::fromStdString(s_root), free))
        return;
    quint64 blocks = 0;
    fuzz::require(listedBlocks(answer, blocks), "free space is read only from a listed number of blocks");
    fuzz::require(free == blocks * 1024, "free space is the listed number of blocks");
}

void probeMounts()
{
    CIsoMounter mounter(nullptr);
    int count = 0;
    QStringList mountPoints;
    mounter.getMountPoints(count, mountPoints);
    fuzz::require(count == mountPoints.size(), "the count is that of the mount points");
    for (const QString &point : mountPoints)
        fuzz::require(point.startsWith(QLatin1Char('/')), "a mount point is an absolute path");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    s_root = fuzz::hostRoot();
    installTools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t probe = input.byte();
    fuzz::put(s_root + "/status", std::to_string(input.byte() % 2));
    const std::string answer = input.rest();
    fuzz::put(s_root + "/answer", answer);
    switch (probe % 5) {
    case 0:
        CGlobal::checkSupportedController();
        break;
    case 1:
        probeVersion();
        break;
    case 2:
        probeUptime();
        break;
    case 3:
        probeFreeSpace(answer);
        break;
    default:
        probeMounts();
        break;
    }
    return 0;
}
