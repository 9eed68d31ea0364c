/*
 * Reads a JSON install set from a USB mount, filters it into entries and copies the named files
 * into the staging directory before walking the entries in order. execute() chains the steps: the
 * permission check, then readAndCopyInstallSet(), then deployEntries(), and a step that fails
 * keeps the later ones from running. The entry list is the one thing handed from reading to
 * deploying. Paths in the constants are unprefixed and go through CGlobal::hostPath() before the
 * file system is touched, while the USB mount path is used as it was reported.
 */
#include "config/highsecurityofflinedeploycommandexecutor.h"

#include "global/global.h"
#include "kol/isomounter.h"
#include "logger/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const char kInstallSetFile[] = "installset.json";
const char kStagingDirectory[] = "/var/tmp/vyn/stagingdirectory";
const char kPackages[] = "/mnt/boot/packages";
const char kSwPackages[] = "/mnt/boot/nv/swpackages";
const char kInstallSetMount[] = "/mnt/boot";
// In milliseconds: 7200000 is two hours for the whole copy.
const int kCopyTimeoutMs = 7200000;
// The longest wait after one component: a mistyped value must not hold the boot environment for days.
const int kMaxWaitSeconds = 3600;

void logError(const QString &message)
{
    VYN_LOG(CLogger::Error, message);
}

bool sameText(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// A file name of the package folder: no path, and nothing the copy would read as a wildcard.
bool isCopyableFileName(const QString &name)
{
    // After C++ and regex escaping the class matches a backslash, an asterisk, a question mark or
    // an opening bracket. A name such as "fw*.bin" is refused, because as a copy pattern it could
    // bring in files that the install set does not list.
    static const QRegularExpression wildcard(QStringLiteral("[\\\\*?\\[]"));
    return CGlobal::isPlainFileName(name) && !wildcard.match(name).hasMatch();
}

// The wait of a component in seconds: 0 when missing or not a whole number.
int waitSecondsOf(const HSharedPtr &component)
{
    bool present = false;
    const QString text = component->getString(QStringLiteral("WaitTimeSeconds"), present);
    bool number = false;
    // toInt() yields 0 for text such as "30s" or an empty string. A negative number passes through
    // here and is ignored later, since deployEntries() waits only for values above 0.
    const int seconds = text.toInt(&number);
    return present && number ? seconds : 0;
}

// The component as an entry; false when it breaks a rule of the install set.
bool entryOf(const HSharedPtr &component, CInstallSetEntry &entry)
{
    if (!component)
        return false;
    bool listRead = false;
    bool commandRead = false;
    // The list must hold exactly one name. ["runtimeagent"] passes because case is ignored, while
    // a list with a second name is refused even if RuntimeAgent is in it.
    const QStringList updatableBy = component->getStringList(QStringLiteral("UpdatableBy"), listRead);
    const QString command = component->getString(QStringLiteral("Command"), commandRead);
    if (!commandRead || !listRead || updatableBy.size() != 1 || !sameText(updatableBy.first(), "RuntimeAgent")
        || !sameText(command, "ApplyUpdate"))
        return false;
    bool nameRead = false;
    bool parametersRead = false;
    // The entry is filled before the last checks, so after a false result it may hold partial data
    // and must be dropped, as readInstallSet() does. A missing wait is no reason for refusal, but
    // the file name and the parameters must both be readable.
    entry.filename = component->getString(QStringLiteral("Filename"), nameRead);
    entry.executionParameters = component->getString(QStringLiteral("ExecutionParameters"), parametersRead);
    entry.waitTimeSeconds = waitSecondsOf(component);
    return nameRead && parametersRead && isCopyableFileName(entry.filename);
}

QString packageFolder()
{
    // The first folder wins whenever it exists as a directory, even if it lacks the wanted files.
    // The second is returned without a check of its own.
    const QString packages = CGlobal::hostPath(QLatin1String(kPackages));
    return QFileInfo(packages).isDir() ? packages : CGlobal::hostPath(QLatin1String(kSwPackages));
}

int cappedWaitSeconds(const CInstallSetEntry &entry)
{
    // A value of 5000 comes back as 3600 with a warning, and 20 comes back unchanged. The cap also
    // keeps the caller's conversion to milliseconds within an int: 3600 * 1000 is 3600000, whereas
    // 3000000 seconds would overflow.
    if (entry.waitTimeSeconds <= kMaxWaitSeconds)
        return entry.waitTimeSeconds;
    VYN_LOG(CLogger::Warn, QStringLiteral("The wait of %1 seconds after %2 is capped at %3 seconds")
                               .arg(entry.waitTimeSeconds)
                               .arg(entry.filename)
                               .arg(kMaxWaitSeconds));
    return kMaxWaitSeconds;
}

} // namespace

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(
    bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface, bool bootEnvironment)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_bootEnvironment(bootEnvironment)
{
}

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (m_bootEnvironment)
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("This command is not supported; it is supported only in offline mode"));
    return false;
}

int CHighSecurityOfflineDeployCommandExecutor::execute()
{
    QList<CInstallSetEntry> entries;
    if (isCommandAllowed() && readAndCopyInstallSet(entries))
        deployEntries(entries);
    return 1;
}

bool CHighSecurityOfflineDeployCommandExecutor::readAndCopyInstallSet(QList<CInstallSetEntry> &entries)
{
    QString mountPath;
    // Two outcomes are told apart here: false means the mounts could not be examined, and true
    // with an empty path means that no mount holds the install set file.
    if (!getUsbMountPoints(mountPath, {QLatin1String(kInstallSetFile)})) {
        logError(QStringLiteral("Unable to detect floppy mount location"));
        return false;
    }
    if (mountPath.isEmpty()) {
        logError(QStringLiteral("Could not find the %1 file in all available mount paths").arg(kInstallSetFile));
        return false;
    }
    VYN_AUDIT(CLogger::Info, QStringLiteral("Floppy mounted at %1").arg(mountPath));
    const QString installSet = mountPath + QLatin1Char('/') + QLatin1String(kInstallSetFile);
    // Unusable components are left out without stopping the rest, so one good component is enough
    // to go on.
    readInstallSet(installSet, entries);
    if (entries.isEmpty()) {
        // readInstallSet() does not say why it produced nothing. The file is read again so that
        // the log can separate an unreadable file from one whose content gave no entry, and show
        // that content.
        QString text;
        if (!CGlobal::readFileContents(text, installSet))
            logError(QStringLiteral("Could not read the file %1").arg(installSet));
        else
            logError(QStringLiteral("No component found in installset.json or error while parsing file; file content: %1")
                         .arg(text));
        return false;
    }
    QStringList names;
    for (const CInstallSetEntry &entry : entries)
        names << entry.filename;
    // The copy creates its destination folder, but not the folder's parents.
    const QString staging = CGlobal::hostPath(QLatin1String(kStagingDirectory));
    CGlobal::makePath(QDir::root(), staging);
    // The name list limits the copy to the files of accepted entries.
    if (!CGlobal::copyDirectory(packageFolder(), staging, names, false, false, false, QStringList(), kCopyTimeoutMs,
                                CGlobal::hostPath(QLatin1String(kInstallSetMount)))) {
        logError(QStringLiteral("Unable to copy folder"));
        return false;
    }
    return true;
}

void CHighSecurityOfflineDeployCommandExecutor::deployEntries(const QList<CInstallSetEntry> &entries)
{
    const QString staging = CGlobal::hostPath(QLatin1String(kStagingDirectory));
    for (const CInstallSetEntry &entry : entries) {
        // The copied file is checked under its host path, while deployComponent() receives the
        // unprefixed staging path. A missing file skips its own wait too, and the loop goes on
        // with the next entry.
        if (!QFileInfo(staging + QLatin1Char('/') + entry.filename).isFile()) {
            logError(QStringLiteral("Component %1 do not exist in the staging directory").arg(entry.filename));
            continue;
        }
        // Splitting at single spaces keeps empty parts, so "-a  -b" becomes "-a", "" and "-b", and
        // joining them with spaces restores the same text.
        deployComponent(QLatin1String(kStagingDirectory), entry.filename,
                        entry.executionParameters.split(QLatin1Char(' ')));
        if (entry.waitTimeSeconds > 0)
            sleepProcessingEvents(cappedWaitSeconds(entry) * 1000);
    }
}

void CHighSecurityOfflineDeployCommandExecutor::readInstallSet(const QString &path, QList<CInstallSetEntry> &entries)
{
    QString text;
    // The read result is not used here; a text that does not parse gives a null root and leaves
    // the caller's list as it was.
    CGlobal::readFileContents(text, path);
    const HSharedPtr root = CHIntent::fromJson(text);
    if (!root)
        return;
    bool ok = false;
    for (const HSharedPtr &component : root->getHIntentList(QStringLiteral("Sequence"), ok)) {
        // A fresh entry for each component keeps the fields of a refused one from leaking into the
        // next.
        CInstallSetEntry entry;
        if (entryOf(component, entry))
            entries << entry;
    }
}

void CHighSecurityOfflineDeployCommandExecutor::deployComponent(const QString &, const QString &fileName,
                                                                const QStringList &parameters)
{
    VYN_AUDIT(CLogger::Info, QStringLiteral("Deploying component (%1) with parameters (%2)")
                                 .arg(fileName, parameters.join(QLatin1Char(' '))));
}
