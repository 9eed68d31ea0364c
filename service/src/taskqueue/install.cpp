/*
 * Installs and removes ESXi software through esxcli and decides whether a bundle is older than
 * what the host has. An install writes the console output to a log file, reads it back and lets
 * the parser member turn it into a result. The downgrade check queries the installed component,
 * then loads the installed version into slot 0 and the bundle's version into slot 1 of the field
 * arrays, which compareVersions() reads. Those arrays and the parser are reused between calls, so
 * each use has to clear what the last one left. isDowngrade() only answers; removing the component
 * is a separate call to uninstallComponent().
 */
#include "taskqueue/install.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "taskqueue/esxclioutputparser.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

const char kEsxcli[] = "esxcli";
const char kDepotOption[] = "-d";
const char kFirmwareBundleSuffix[] = "_VMw.zip";
const char kFirmwareComponentPrefix[] = "Klar-Component-";
const char kDetailsSuffix[] = "_componentDetails.log";
// From this host major version on, software is addressed as components instead of VIBs.
const int kComponentHostVersion = 7;
const int kDeployFailed = 96;
// parseVersion() indexes this by field, so it needs a name for each of the kFields fields.
const char *const kFieldNames[] = {"Major", "Minor", "SubMinor", "SubSubMinor", "subSubSubMinor"};

QStringList installCommand(int hostMajorVersion)
{
    // Version 0, hostMajorVersion()'s answer for an unreadable version, takes the VIB form as
    // well.
    if (hostMajorVersion < kComponentHostVersion)
        return {QLatin1String(kEsxcli), QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")};
    return {QLatin1String(kEsxcli), QStringLiteral("software"), QStringLiteral("component"), QStringLiteral("apply")};
}

// A command constant split at blanks: the program, then its arguments.
QStringList commandWords(const char *command)
{
    return QString::fromLatin1(command).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList withoutEmpty(const QStringList &words)
{
    // An empty word would otherwise reach the program as an argument of its own. runCommand() and
    // commandLine() both filter here, so the logged line shows the words that are run.
    QStringList kept;
    for (const QString &word : words) {
        if (!word.isEmpty())
            kept << word;
    }
    return kept;
}

QString logFilePath(const QString &name)
{
    return CGlobal::logDirectory().filePath(name);
}

// A file name with every ".zip" taken out, the base of the logs named after a bundle.
QString withoutZip(const QString &fileName)
{
    return QString(fileName).remove(QLatin1String(".zip"));
}

// Runs the program and arguments of a command, leaving out empty ones; the output goes to outputFile.
int runCommand(const QStringList &command, const QString &outputFile, bool append, int timeoutMs = -1,
               bool *timedOut = nullptr)
{
    const QStringList words = withoutEmpty(command);
    return CGlobal::runProgramToFile(words.value(0), words.mid(1), outputFile, append, timeoutMs, timedOut);
}

QString commandLine(const QStringList &command)
{
    return withoutEmpty(command).join(QLatin1Char(' '));
}

int compareNumbers(int first, int second)
{
    // Gives exactly -1, 0 or 1, which isDowngrade() relies on when it tests for 1; a subtraction
    // could overflow.
    return first < second ? -1 : (first > second ? 1 : 0);
}

// The number a field compares by: for a field with a suffix, its leading digits (-1 when they do
// not read as an int).
int effectiveNumber(const QString &text, int number, bool suffix)
{
    if (!suffix)
        return number;
    bool ok = false;
    // For "12b" this compares by 12.
    const int digits = CInstall::splitVersionField(text).value(0).toInt(&ok);
    return ok ? digits : -1;
}

} // namespace

CInstall::CInstall() : m_parser(new CEsxcliOutputParser) {}

CInstall::~CInstall() = default;

int CInstall::installVmwareComponent(const QString &location, const QString &fileName, const QStringList &parameters,
                                     int &resultCode, QString &resultMessage, QString &consoleOutput, int timeoutMs)
{
    VYN_LOG(CLogger::Info, QString("Deploying component %1 at location %2 with parameters %3")
                               .arg(fileName, location, parameters.join(QLatin1Char(' '))));
    VYN_LOG(CLogger::Info, QString("Component bundle identified is %1 at location %2").arg(fileName, location));
    // Only "zip" is removed and the dot stays, so "abc.zip" logs to "abc.log".
    const QString consoleLog = logFilePath(QString(fileName).remove(QLatin1String("zip")) + QLatin1String("log"));
    QStringList command = installCommand(hostMajorVersion());
    const QStringList given = withoutEmpty(parameters);
    if (!given.isEmpty()) {
        command += given;
        VYN_LOG(CLogger::Info, QString("Setting the passed parameters %1").arg(command.mid(1).join(QLatin1Char(' '))));
    }
    const QString bundlePath = location + QLatin1Char('/') + fileName;
    command << QLatin1String(kDepotOption) << bundlePath;
    VYN_LOG(CLogger::Info,
            QString("Deploying software component (%1) using command (%2)").arg(bundlePath, commandLine(command)));

    bool timedOut = false;
    // The log is not appended to, because parse() takes the header from the first line and older
    // text in front would be classified instead. The exit status is dropped; the console text
    // decides the outcome.
    runCommand(command, consoleLog, false, timeoutMs, &timedOut);
    // Tested before the log is read, so the partial output of an unfinished run is not classified.
    // resultCode keeps the caller's value on this path.
    if (timedOut) {
        VYN_LOG(CLogger::Error,
                QString("Component %1 did not finish within %2 seconds").arg(fileName).arg(timeoutMs / 1000));
        resultMessage = QLatin1String(vynconst::kResultUpdateFailed);
        return kDeployFailed;
    }
    QString text;
    if (!CGlobal::readFileContents(text, consoleLog)) {
        VYN_LOG(CLogger::Error, QString("Unable to read from console log file : [%1]").arg(consoleLog));
        return kDeployFailed;
    }
    consoleOutput = text;

    int code = 0;
    QString message;
    // The parser lives as long as this object, and attributes of an earlier install could
    // otherwise survive into this one.
    m_parser->reset();
    if (m_parser->parse(text, CEsxcliOutputParser::kInstallOutput) != 0 || m_parser->getResult(code, message) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Processing esxcli console output failed"));
        return kDeployFailed;
    }
    // Filled before the signer check, so the caller has both values even when 96 is returned.
    // Other failures, such as codes 3, 6 and 7, return 0, so the caller must look at resultCode as
    // well.
    resultCode = code;
    resultMessage = message;
    if (code == CEsxcliOutputParser::NoTrustedSigner)
        return kDeployFailed;
    // This flag is global and outlives the call; nothing in this class sets it back to true.
    if (code == CEsxcliOutputParser::RebootRequired)
        g_componentBundleAllowed = false;
    return 0;
}

// The parameter logFilePath hides the helper function of that name inside this method. A failed
// removal is only logged, so the caller does not learn of it.
void CInstall::uninstallComponent(const QString &componentName, const QString &logFilePath, int hostMajorVersion)
{
    const bool component = hostMajorVersion >= kComponentHostVersion;
    QStringList command = commandWords(component ? vynconst::kComponentRemove : vynconst::kVibRemove);
    QString shownName = componentName;
    QString target = componentName;
    // A bundle file name has to become the installed name: "abc_VMw.zip" turns into
    // "Klar-Component-abc" from host version 7 on and into "abc" below it. Other names are passed
    // on unchanged.
    if (componentName.endsWith(QLatin1String(kFirmwareBundleSuffix), Qt::CaseInsensitive)) {
        shownName.remove(QLatin1String(kFirmwareBundleSuffix));
        target = component ? QLatin1String(kFirmwareComponentPrefix) + shownName : shownName;
    }
    command << target;
    VYN_LOG(CLogger::Info,
            QString("Uninstalling component (%1) using command (%2)").arg(shownName, commandLine(command)));
    const int status = runCommand(command, logFilePath, true);
    if (status != 0)
        VYN_LOG(CLogger::Error,
                QString("Uninstalling component (%1) failed with return code %2 ").arg(shownName).arg(status));
}

QString CInstall::getBundleVersion(const QString &fileName, QString &installedName)
{
    const QString detailsName = withoutZip(fileName) + QLatin1String(kDetailsSuffix);
    const QString detailsPath = logFilePath(detailsName);
    QStringList command = commandWords(vynconst::kComponentGet);
    // The component is queried by the part before the first underscore: "abc_1.2.3-4.zip" asks for
    // "abc".
    command << fileName.section(QLatin1Char('_'), 0, 0);
    VYN_LOG(CLogger::Info,
            QString("Running command [%1] to validate version of the bundle file").arg(commandLine(command)));
    runCommand(command, detailsPath, false);

    QString version;
    QString text;
    if (CGlobal::readFileContents(text, detailsPath))
        version = CEsxcliOutputParser::parseComponentNameVersion(text, installedName);
    else
        VYN_LOG(CLogger::Info, QString("Read from file [%1] failed").arg(detailsName));
    // The details file only carries the output to the parser, so it is removed whether or not it
    // could be read. A failed removal does not affect the version returned.
    if (QFile::exists(detailsPath) && !QFile::remove(detailsPath))
        VYN_LOG(CLogger::Info, QString("Failed to remove  %1 file").arg(detailsName));
    return version;
}

int CInstall::hostMajorVersion()
{
    QString name;
    QString version;
    CGlobal::getOsVersion(name, version);
    bool ok = false;
    // A full version such as "7.0.3" is not a number, but its first three characters are: "7.0"
    // reads as 7.0 and gives 7.
    const double value = version.left(3).toDouble(&ok);
    // Also refuses what no int holds (NaN fails the comparison).
    if (!ok || !(std::fabs(value) < 1000000.0))
        return 0;
    return int(value);
}

bool CInstall::parseVersion(const QString &version, int slot)
{
    if (slot < 0 || slot >= kSlots)
        return false;
    // m_suffixFlags is not cleared here and is only ever set below, so the caller must clear it
    // before parsing.
    for (int field = 0; field < kFields; ++field) {
        m_fieldTexts[slot][field].clear();
        m_fieldNumbers[slot][field] = 0;
    }
    if (version.isEmpty())
        return true;
    const QString word = version.section(QLatin1Char(' '), 0, 0);
    if (word.isEmpty())
        return false;
    static const QRegularExpression suffixed(QStringLiteral("^[0-9][0-9a-zA-Z]+$"));
    const QStringList pieces = word.split(QLatin1Char('.'));
    for (int field = 0; field < kFields; ++field) {
        const QString piece = pieces.value(field);
        // A missing first field makes the version invalid, while a later one ends it with the
        // remaining fields at 0: "1.2" compares equal to "1.2.0".
        if (piece.isEmpty())
            return field != 0;
        bool ok = false;
        m_fieldNumbers[slot][field] = piece.toInt(&ok);
        if (ok)
            continue;
        // A piece such as "4a" keeps its text, to be split when compared. A digit run too long for
        // an int also lands here and later compares as -1.
        if (suffixed.match(piece).hasMatch()) {
            m_fieldTexts[slot][field] = piece;
            m_suffixFlags[slot][field] = true;
            continue;
        }
        // Ranks below any readable number. The fields after it stay 0 and the version still counts
        // as parsed.
        m_fieldNumbers[slot][field] = -1;
        VYN_LOG(CLogger::Error, QString("%1 field value in version is set to -1").arg(kFieldNames[field]));
        return true;
    }
    return true;
}

QStringList CInstall::splitVersionField(const QString &field)
{
    // Both groups may be empty, so the pattern always matches. Anything after the first non-digit
    // run is dropped: "4b2" gives "4" and "b".
    static const QRegularExpression parts(QStringLiteral("^(\\d*)(\\D*)"));
    const QRegularExpressionMatch match = parts.match(field);
    return {match.captured(1), match.captured(2)};
}

int CInstall::compareVersionField(const QString &text0, int number0, bool suffix0, const QString &text1, int number1,
                                  bool suffix1)
{
    // Numbers come before suffixes: "10a" is above "9b", because 10 is above 9.
    const int order = compareNumbers(effectiveNumber(text0, number0, suffix0), effectiveNumber(text1, number1, suffix1));
    if (order != 0)
        return order;
    // With equal numbers the plain field is the lower one, so "4" comes before "4a". At least one
    // side must have a suffix: two equal plain fields would give -1 here, which is why
    // compareVersions() handles that pair itself.
    if (!suffix0)
        return -1;
    if (!suffix1)
        return 1;
    const int suffixOrder = QString::compare(splitVersionField(text0).value(1), splitVersionField(text1).value(1),
                                             Qt::CaseSensitive);
    return compareNumbers(suffixOrder, 0);
}

int CInstall::compareVersions() const
{
    for (int field = 0; field < kFields; ++field) {
        int order = 0;
        if (!m_suffixFlags[0][field] && !m_suffixFlags[1][field])
            order = compareNumbers(m_fieldNumbers[0][field], m_fieldNumbers[1][field]);
        else
            order = compareVersionField(m_fieldTexts[0][field], m_fieldNumbers[0][field], m_suffixFlags[0][field],
                                        m_fieldTexts[1][field], m_fieldNumbers[1][field], m_suffixFlags[1][field]);
        // The first differing field decides: 1.10.0 against 1.9.5 stops at the second field with
        // 1.
        if (order != 0)
            return order;
    }
    return 0;
}

bool CInstall::isDowngrade(const QString &fileName, QString &installedName)
{
    QString name;
    const QString installed = getBundleVersion(fileName, name);
    // Assigned even when empty, so a name left over in the caller's variable does not survive a
    // failed query.
    installedName = name;
    if (installed.isEmpty() || name.isEmpty()) {
        VYN_LOG(CLogger::Info,
                QString("Component %1 is not installed on the server. Skipping uninstallation.").arg(fileName));
        return false;
    }
    const QString installedVersion = installed.section(QLatin1Char('-'), 0, 0);
    VYN_LOG(CLogger::Info, QString("Component installed version is %1").arg(installedVersion));
    // The version lies between the first underscore and the next dash: "abc_1.2.3-4.zip" gives
    // "1.2.3". The installed version is cut at its dash too, so the parts behind the dashes are
    // not compared.
    const QString versionToInstall = fileName.section(QLatin1Char('_'), 1).section(QLatin1Char('-'), 0, 0);
    // A flag left from an earlier comparison would send a plain number through the suffix rules,
    // where its empty text reads as -1.
    for (auto &flags : m_suffixFlags)
        std::fill(std::begin(flags), std::end(flags), false);
    if (!parseVersion(installedVersion, 0))
        return false;
    if (versionToInstall.isEmpty() || !parseVersion(versionToInstall, 1)) {
        VYN_LOG(CLogger::Info,
                QString("Component %1 carries no version to compare. Skipping uninstallation.").arg(fileName));
        return false;
    }
    // True only when the installed version is the higher one: 1.3.0 installed against 1.2.9 in the
    // bundle gives 1, and equal versions give 0.
    return compareVersions() == 1;
}
