/*
 * Proves staged packages and update-manager files by running rpm and sha512sum as child processes
 * and by checking signed hash lists. Components pass in two stages: "*.kpak" files against a
 * SHA-512 list, then "*.rpm" files by signature and signer, with the same list as the fallback for
 * those left unproved. Update-manager files take one of three routes, chosen by which list is
 * staged. The private steps run in m_stagingDirectory, so a public check has to set it before it
 * calls them. The file of known key names links the key imports, which add to it, with the signer
 * check, which reads it.
 */
#include "platform/securityutilitylinux.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>

// Macros, so that each entry names the caller's line.
#define logInfo(message) VYN_LOG(CLogger::Info, (message))
#define logWarn(message) VYN_LOG(CLogger::Warn, (message))
#define logError(message) VYN_LOG(CLogger::Error, (message))
#define logDebug(message) VYN_LOG(CLogger::Debug, (message))

namespace {

const char kRpm[] = "rpm";
const char kSha512sum[] = "sha512sum";
const int kStartLimitMs = 30000;
const int kEndLimitMs = 300000;
// verifyHasSignature proves no byte of a file beyond this many.
const qint64 kSignedLimit = 33554432;

// This list and the key files are looked up in the resource directory, not among the staged files,
// so a staged file of the same name has no effect on a check.
const char kUnsignedList[] = "kdpUnsignedComponents.sha512";
const char kKeyArchive[] = "NVL-GPG-Public-Keys.tar.gz";
// The aggregate and legacy lists and their signatures come from the staging directory itself; what
// ties them to the build is the signature, checked with a key from the resources.
const char kAggregateList[] = "kol_aggr_linux64.hash";
const char kAggregateSignature[] = "kol_aggr_linux64.compsig";
const char kLegacyList[] = "kol_linux64.hash";
const char kLegacySignature[] = "kol_linux64.compsig";
const char kOlderKey[] = "TESK5.rsa";
// Paths are relative to the staging directory. The order matters to legacyDigestLine, which hashes
// the files' lines one after another: swapping two entries changes the digest and the legacy list
// no longer matches.
const QStringList kCurrentFiles{"gatherlogs.sh",     "x64/nvoncfg",           "x64/kol_bin_x64",
                                "x64/kol_service_x64", "x64/kol_drop_table_x64", "x64/libnvoncfg64.so",
                                "x64/kol_migration_x64"};
// Used only by the legacy route, for versions other than the current one, together with kOlderKey.
const QStringList kOlderFiles{"gatherlogs.sh",       "x64/nvoncfg",             "x64/nvkol_bin_x64",
                              "x64/nvkol_service_x64", "x64/nvkol_drop_table_x64", "x64/libnvoncfg64.so",
                              "x64/nvkol_migration_x64"};
// A package's signature as rpm's information shows it, read from the signature tags alone: never
// from the information text, whose summary and description the package writes itself.
const char kSignatureFormat[] = "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:"
                                "{%|SIGGPG?{%{SIGGPG:pgpsig}}:{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\n";

// A signed list is read once: its signature is checked on these bytes and they are what is parsed,
// so a list swapped on disk after the check is never used. Reading stops past the limit, which the
// check then refuses.
bool readSignedList(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logError(QString("Unable to read the file %1").arg(QFileInfo(path).fileName()));
        return false;
    }
    // Asks for one byte more than the size or the limit, whichever is smaller. A file of 40000000
    // bytes gives 33554433, one past the limit, so the overlong file shows as such instead of
    // being cut to a length that passes.
    bytes = file.read(qMin(file.size(), kSignedLimit) + 1);
    return true;
}

// For log messages only: the arguments are joined by blanks without quoting, while runTool hands
// them to the process as a list.
QString commandText(const QString &program, const QStringList &arguments)
{
    return (QStringList(program) + arguments).join(QLatin1Char(' '));
}

// The outcome of a tool run. When ended is false the tool did not start or ran out of time, and
// the output is empty. A tool that crashed has ended true with exit code -1, so a caller that
// needs success must look at both fields.
struct CToolRun
{
    bool ended = false;
    int exitCode = -1;
    QByteArray output;

    QString text() const { return QString::fromUtf8(output); }
    QStringList lines() const { return text().split(QLatin1Char('\n')); }
};

// Runs a tool in a directory (the process's own when empty) and reads its standard output, with
// its standard error when merged, through a pipe. It has 30 s to start and 300 s to end; a run
// that does not end in time is killed.
CToolRun runTool(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                 bool mergeErrors)
{
    CToolRun run;
    QProcess process;
    process.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels : QProcess::SeparateChannels);
    process.setWorkingDirectory(workingDirectory);
    // No shell is involved: a path with blanks or quotes stays a single argument.
    process.start(program, arguments, QIODevice::ReadOnly);
    const QString command = commandText(program, arguments);
    if (!process.waitForStarted(kStartLimitMs)) {
        logError(QString("Process start failed with command : %1").arg(command));
        process.kill();
        // Waits without a limit for the killed process, so that it is gone before the QProcess
        // object is destroyed.
        process.waitForFinished(-1);
        return run;
    }
    if (!process.waitForFinished(kEndLimitMs)) {
        process.kill();
        process.waitForFinished(-1);
        logError((program == QLatin1String(kRpm) ? QString("RPM query [%1] timed out")
                                                  : QString("The command [%1] timed out"))
                     .arg(command));
        return run;
    }
    run.ended = true;
    // After a crash exitCode() has no meaning, so -1 takes its place and fails a test for 0.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    return run;
}

// The files of a directory, hidden ones too, whose names match the pattern in any letter case.
QStringList filesMatching(const QString &directory, const QString &pattern)
{
    // Gives bare names, sorted, to which callers join the directory; a directory that does not
    // exist gives an empty list.
    return QDir(directory).entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
}

// The one place that builds this path, so readKnownKeys and appendKnownKey work on the same file.
QString knownKeyPath()
{
    return CGlobal::hostPath(QLatin1String(vynconst::kInstallDirectory) + QLatin1String(vynconst::kImportedKeysFile));
}

// rpm's signature check line of the package: its path, a colon, and results that report a verified
// signature ("signatures", or older rpm's lower-case signature kinds), hold no "NOT OK" and end in
// "OK". Digests alone, all that an unsigned package shows, say nothing of its signer.
bool signatureVerified(const QString &packagePath, const CToolRun &run)
{
    // Only lower-case words count. After the path, "digests signatures OK" passes; "digests OK"
    // names no signature and fails; "digests SIGNATURES NOT OK" fails too.
    static const QRegularExpression signatureWord(QStringLiteral("(^|[\\s(])(signatures|pgp|gpg|rsa|dsa)($|[\\s)])"));
    // The path must be the very text given to rpm, because the result line is found by it. Another
    // spelling of the same path finds no line and the package counts as unverified.
    const QString prefix = packagePath + QLatin1Char(':');
    for (const QString &line : run.lines()) {
        if (!line.startsWith(prefix))
            continue;
        const QString results = line.mid(prefix.size()).simplified();
        // The first line with the prefix decides; later ones are not read.
        return !results.contains(QLatin1String("NOT OK")) && results.endsWith(QLatin1String("OK"))
               && signatureWord.match(results).hasMatch();
    }
    return false;
}

// The query of a package's signature text ("RSA/SHA256, <date>, Key ID <16 hex>", or "(none)").
QStringList signatureQuery(const QString &packagePath)
{
    // The format tries DSAHEADER, RSAHEADER, SIGGPG and SIGPGP in that order and prints the first
    // tag present. The query reads the package file itself, so the package need not be installed.
    return {"-qp", "--qf", QLatin1String(kSignatureFormat), packagePath};
}

// The hex key id that ends the signature text; empty when there is none.
QString signerKeyId(const QString &signatureText)
{
    static const QRegularExpression keyId(QStringLiteral("Key ID ([0-9A-Fa-f]+)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    // Blanks are folded first, so the line feed at the end of rpm's output does not keep the id
    // from being last. "RSA/SHA256, ..., Key ID 0123456789abcdef" gives "0123456789abcdef", while
    // "(none)" does not match and gives an empty string.
    return keyId.match(signatureText.simplified()).captured(1);
}

// Keeps a key that is not installed apart from a query that did not run, so callers can log the
// right cause. Neither of the two failures sets the name.
enum class KeyLookup { Found, NoLine, RunFailed };

// The installed key package of a short key id: exactly "gpg-pubkey-<id>-<8 hex>"; two or more are
// joined by blanks.
KeyLookup installedKeyName(const QString &shortId, QString &name)
{
    const CToolRun run = runTool(QLatin1String(kRpm), {"-qa"}, QString(), false);
    if (!run.ended)
        return KeyLookup::RunFailed;
    // The anchors demand the whole line, so an installed package whose name merely contains the id
    // is not taken for the key.
    const QRegularExpression keyPackage(QStringLiteral("^gpg-pubkey-%1-[0-9A-Fa-f]{8}$")
                                            .arg(QRegularExpression::escape(shortId)));
    QStringList names;
    for (const QString &line : run.lines()) {
        if (keyPackage.match(line.trimmed()).hasMatch())
            names << line.trimmed();
    }
    if (names.isEmpty())
        return KeyLookup::NoLine;
    // Two key packages with one short id become a single text such as "A B". A lookup in the known
    // keys then succeeds only when that joined text was itself recorded, not when A or B alone
    // was.
    name = names.join(QLatin1Char(' '));
    return KeyLookup::Found;
}

QString rpmQueryAllText()
{
    return commandText(QLatin1String(kRpm), {"-qa"});
}

// The packets of an OpenPGP key file: the armored text's Base64 body, or the file as it is.
QByteArray dearmor(const QByteArray &bytes)
{
    const int begin = bytes.indexOf("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    if (begin < 0)
        return bytes;
    const QList<QByteArray> lines = bytes.mid(begin).split('\n');
    QByteArray base64;
    bool inBody = false;
    // Starts at 1 to pass over the BEGIN line. Armor headers such as "Version:" follow it and must
    // not reach the Base64 decoder, so lines are collected only after the first empty one.
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        // A line that starts with "=" is the armor's checksum, not key data. Base64 padding stands
        // at the end of a line, so it does not stop the loop.
        if (line.startsWith("-----") || (inBody && line.startsWith('=')))
            break;
        if (inBody)
            base64 += line;
        inBody = inBody || line.isEmpty();
    }
    return QByteArray::fromBase64(base64);
}

// The body of the first packet when it is a public key, else empty.
QByteArray publicKeyPacket(const QByteArray &packets)
{
    // Reads the OpenPGP packet header for tag and length, then cuts out the body. The top bit is
    // set in the first byte of each packet, so its absence shows that the bytes are not packets.
    const int size = packets.size();
    if (size < 2 || !(quint8(packets[0]) & 0x80))
        return QByteArray();
    const auto *bytes = reinterpret_cast<const uchar *>(packets.constData());
    const bool newFormat = bytes[0] & 0x40;
    // The tag takes the low six bits in the new format and bits 2 to 5 in the old one. For 0x99,
    // an old header, (0x99 >> 2) & 0x0f is 6, the public key tag.
    const int tag = newFormat ? bytes[0] & 0x3f : (bytes[0] >> 2) & 0x0f;
    // Stays -1 for length forms that no branch below reads, such as partial or indeterminate
    // lengths and headers cut short. The check after the branches then refuses the packet.
    qint64 length = -1;
    int offset = 0;
    if (newFormat && bytes[1] < 192) {
        length = bytes[1];
        offset = 2;
    } else if (newFormat && bytes[1] < 224 && size >= 3) {
        // The two-byte form: the bytes 193 and 13 give (1 << 8) + 13 + 192 = 461.
        length = ((bytes[1] - 192) << 8) + bytes[2] + 192;
        offset = 3;
    } else if (newFormat && bytes[1] == 255 && size >= 6) {
        // Four length bytes can hold up to 4294967295, more than an int, hence the qint64; the sum
        // with the offset cannot overflow either.
        length = qFromBigEndian<quint32>(bytes + 2);
        offset = 6;
    } else if (!newFormat && (bytes[0] & 3) < 3) {
        // The low two bits 0, 1 and 2 stand for 1, 2 and 4 length bytes. The header 0x99 0x01 0x0d
        // has two of them, giving a length of 269 and a body that starts at offset 3.
        const int lengthBytes = 1 << (bytes[0] & 3);
        if (size < 1 + lengthBytes)
            return QByteArray();
        length = 0;
        for (int i = 1; i <= lengthBytes; ++i)
            length = (length << 8) | bytes[i];
        offset = 1 + lengthBytes;
    }
    // Also guards the cut below: a body that would run past the end is refused rather than
    // shortened, and a length that passes fits an int.
    if (tag != 6 || length < 0 || offset + length > size)
        return QByteArray();
    return packets.mid(offset, int(length));
}

// The short key id (8 lower-case hex digits) of a version 4 OpenPGP public key file: the last four
// bytes of its fingerprint. Empty when the file holds no such key.
QString openPgpShortKeyId(const QString &path)
{
    QFile file(path);
    // The size is checked before readAll, so an oversized file is not loaded into memory.
    if (!file.open(QIODevice::ReadOnly) || !CGlobal::fitsWholeFileLimit(path, file.size()))
        return QString();
    const QByteArray body = publicKeyPacket(dearmor(file.readAll()));
    // A version 4 body begins with one version byte, four bytes of creation time and one algorithm
    // byte, hence the minimum of 6. The upper bound comes from the two-byte length in the hashed
    // text below.
    if (body.size() < 6 || body.at(0) != 4 || body.size() > 0xffff)
        return QString();
    QByteArray framed;
    // A version 4 fingerprint is the SHA-1 of 0x99, the body length in two bytes with the high one
    // first, and the body. The prefix is rebuilt here because the packet's own header may have
    // another form. A body of 269 bytes is framed with 0x99, 0x01, 0x0d.
    framed.append(char(0x99)).append(char(body.size() >> 8)).append(char(body.size() & 0xff)).append(body);
    return QString::fromLatin1(QCryptographicHash::hash(framed, QCryptographicHash::Sha1).right(4).toHex());
}

// The SHA-512 digest of one file as sha512sum, run in the directory, prints it.
bool sha512Digest(const QString &directory, const QString &filePath, QString &digest)
{
    // The path is relative to the directory, which is why the tool runs there. Without merged
    // errors, a warning cannot be mistaken for the digest.
    const CToolRun run = runTool(QLatin1String(kSha512sum), {filePath}, directory, false);
    const QString output = run.text().trimmed();
    if (!run.ended || run.exitCode != 0 || output.isEmpty())
        return false;
    // The output is "<digest>  <path>", so the text before the first blank is the digest. The
    // caller's string is left alone when the run fails.
    digest = output.section(QLatin1Char(' '), 0, 0);
    return true;
}

// The legacy list's line: the digest of the files' sha512sum lines, in list order, as sha512sum
// prints it for its standard input. A file that cannot be read has no line, as with sha512sum.
QString legacyDigestLine(const QString &directory, const QStringList &files)
{
    QByteArray lines;
    for (const QString &path : files) {
        QFile file(directory + QLatin1Char('/') + path);
        QCryptographicHash hash(QCryptographicHash::Sha512);
        // addData reads the file in pieces and gives false on a read error, so a digest of half a
        // file is not used.
        if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
            logError(QString("Unable to generate sha512sum hash for %1").arg(path));
            continue;
        }
        // Each line has sha512sum's form, "<128 hex digits>  x64/nvoncfg" and a line feed. Each
        // byte counts, since these lines are hashed again. A skipped file shortens the text, so
        // its digest differs from that of the full list.
        lines += hash.result().toHex() + "  " + QFile::encodeName(path) + '\n';
    }
    return QString::fromLatin1(QCryptographicHash::hash(lines, QCryptographicHash::Sha512).toHex()) + "  -";
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux() : CSecurityUtilityLinux(CSecurityResources::builtIn())
{
}

CSecurityUtilityLinux::CSecurityUtilityLinux(const CSecurityResources &resources) : m_resources(resources)
{
}

// Both stages must succeed: the hash list for each "*.kpak", then verifyRpmPackages. A stage
// without files of its kind has nothing to prove and does not fail the check.
int CSecurityUtilityLinux::verifyComponents(const QString &stagingDirectory)
{
    const QStringList packages = filesMatching(stagingDirectory, QStringLiteral("*.kpak"));
    // Set before the two stages, which take their working directory and package paths from it.
    m_stagingDirectory = stagingDirectory;
    if (!QFileInfo(m_resources.path(QLatin1String(kUnsignedList))).isFile())
        logError(QString("The SHA512 file=[%1] could not be copied to the stagingDirectory=[%2]. Verification will fail.")
                     .arg(QLatin1String(kUnsignedList), stagingDirectory));
    // A copy, because the list check removes the proved names from what it is given.
    QStringList unproved = packages;
    if (!packages.isEmpty() && verifyAgainstSha512List(unproved) != 0) {
        logError(QStringLiteral("SHA512SUM verification of KPAKs has failed."));
        return 1;
    }
    logInfo(QStringLiteral("SHA512SUM verification of KPAKs has succeeded. Proceeding to RPM verification."));
    if (verifyRpmPackages() != 0) {
        logError(QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    logInfo(QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

// Proves the named files by their lines in sha512sum's output and removes them from componentList;
// on failure the names left are the unproved ones. The exit code is not used: the list may also
// name files that are not staged, which makes the tool fail although the wanted files match.
int CSecurityUtilityLinux::verifyAgainstSha512List(QStringList &componentList)
{
    const CToolRun run = runTool(QLatin1String(kSha512sum), {"-c", m_resources.path(QLatin1String(kUnsignedList))},
                                 m_stagingDirectory, true);
    if (!run.ended) {
        logError(QStringLiteral("RPM verification failed to run. Staging will not proceed."));
        return 1;
    }
    // A name is proved only by its own line reading exactly "<name>: OK".
    const QStringList lines = run.lines();
    // The index moves on only when a name stays. Removing entry 0 of two brings the second to
    // index 0, and a step forward would skip it.
    for (int i = 0; i < componentList.size();) {
        const QString name = componentList.at(i);
        if (lines.contains(name + QLatin1String(": OK"))) {
            logInfo(QString("The verification of the component=[%1] succeeded. It has been removed from componentList.")
                        .arg(name));
            componentList.removeAll(name);
            continue;
        }
        const QString prefix = name + QLatin1Char(':');
        // Only explains the failure: a name with no line at all was not in the list, while one
        // with a line other than OK did not match.
        if (!std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.startsWith(prefix); }))
            logError(QString("The component [%1] was not found in the RPM checksig command output.").arg(name));
        ++i;
    }
    if (componentList.isEmpty()) {
        logInfo(QStringLiteral("The verification of the entire component list has succeeded."));
        return 0;
    }
    logError(QString("The verification failed. The components not verified are=[%1].")
                 .arg(componentList.join(QLatin1String("##"))));
    return 1;
}

// Each package must pass rpm's signature check and the signer check. Those that fail either are
// gathered and get a second chance in the hash list, so with three packages of which one is
// unsigned, only that one has to be listed.
int CSecurityUtilityLinux::verifyRpmPackages()
{
    const QStringList packages = filesMatching(m_stagingDirectory, QStringLiteral("*.rpm"));
    // Comes before the signature checks because rpm verifies against the keys in its key ring. A
    // failed import is only logged: packages whose key is missing then end up among the unproved.
    if (importKnownKeys() != 0)
        logError(QStringLiteral("The import of the public keys has failed."));
    else
        logInfo(QStringLiteral("The import of the public keys is successful."));
    if (packages.isEmpty())
        return 0;
    // One signature check per package: its result line is told apart by the package's exact path.
    QStringList unproved;
    for (const QString &name : packages) {
        const QString path = m_stagingDirectory + QLatin1Char('/') + name;
        const CToolRun run = runTool(QLatin1String(kRpm), {vynconst::kRpmCheckSignature, path}, QString(), false);
        if (!run.ended)
            logError(QStringLiteral("RPM Checksig verification failed to run. Staging will not proceed."));
        if (!run.ended || !signatureVerified(path, run)) {
            unproved << name;
            continue;
        }
        logInfo(QString("Checksig verification of %1 has been completed successfully. Proceeding to Signer verification.")
                    .arg(name));
        // rpm's OK shows that some key in the key ring made the signature; verifySigner also
        // demands that this key is among the known ones.
        if (verifySigner(name) != 0) {
            logWarn(QString("Signer could not be verified for %1").arg(name));
            unproved << name;
        }
    }
    if (unproved.isEmpty())
        return 0;
    logInfo(QString("%1 components could not be verified through signature; verifying them using checksum")
                .arg(unproved.size()));
    // The result rests on the list alone from here: one package that is not listed or does not
    // match fails the whole check.
    return verifyAgainstSha512List(unproved);
}

// Follows the signer in three steps: the key id from the package's signature, the installed key
// package with that short id, and that package's full name in the known keys. A failure at any
// step gives 1, which sends the package to the hash list in verifyRpmPackages.
int CSecurityUtilityLinux::verifySigner(const QString &fileName)
{
    const QString path = m_stagingDirectory + QLatin1Char('/') + fileName;
    const CToolRun run = runTool(QLatin1String(kRpm), signatureQuery(path), QString(), false);
    const QString signature = run.text().simplified();
    if (!run.ended || signature.isEmpty()) {
        logError(QString("The command=[%1] did not run properly. The signer verification for component [%2] might fail.")
                     .arg(commandText(QLatin1String(kRpm), signatureQuery(path)), fileName));
        return 1;
    }
    // An unsigned package prints "(none)" and leaves here without a log entry of its own.
    if (!signature.contains(QLatin1String("key ID"), Qt::CaseInsensitive))
        return 1;
    // rpm names key packages by the last eight digits: 0123456789abcdef becomes 89abcdef. An id
    // with fewer digits is refused below.
    const QString shortId = signerKeyId(signature).right(8);
    if (shortId.size() != 8) {
        logError(QString("Unable to determine Signer Information for component [%1]. Could not parse KEY ID.").arg(fileName));
        return 1;
    }
    QString keyName;
    switch (installedKeyName(shortId, keyName)) {
    case KeyLookup::NoLine:
        logError(QString("The command [%1] did not run correctly. The signer verification for component [%2] might fail.")
                     .arg(rpmQueryAllText(), fileName));
        return 1;
    case KeyLookup::RunFailed:
        logError(QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."));
        return 1;
    case KeyLookup::Found:
        break;
    }
    const QStringList known = readKnownKeys();
    if (known.isEmpty()) {
        logError(QString("GPG key imported list was empty. Verification failed for [%1]").arg(fileName));
        return 1;
    }
    // Compares whole names, stamp included, so an installed key with a known short id but another
    // stamp is not accepted.
    if (known.contains(keyName)) {
        logInfo(QString("Signer information for the component=[%1] verified.").arg(fileName));
        return 0;
    }
    logError(QString("Signer information for the component=[%1] not available in the list of verified NVL public keys. "
                     "Verification failed.")
                 .arg(fileName));
    return 1;
}

// Gives the recorded names plus the accepted keys that the file lacks. When the file cannot be
// read the list is empty, without the accepted keys, and verifySigner refuses on that.
QStringList CSecurityUtilityLinux::readKnownKeys()
{
    QString text;
    if (!CGlobal::readFileContents(text, knownKeyPath())) {
        logInfo(QString("Reading Contents from GPG file:%1 failed").arg(QLatin1String(vynconst::kImportedKeysFile)));
        return QStringList();
    }
    // Each entry ends in ";", so the split leaves an empty last item: "A;B;" gives "A", "B" and
    // "". It matches no key, as installedKeyName does not report an empty name as found.
    QStringList keys = text.split(QLatin1Char(';'));
    for (const CSignerKey &key : m_resources.acceptedKeys()) {
        if (keys.contains(key.packageName()))
            continue;
        keys << key.packageName();
        // The result is not needed: the key counts in this call even if the write fails, and the
        // next call finds it absent and tries again.
        appendKnownKey(key.packageName());
    }
    return keys;
}

// Adds one name and its ";" to the end of the file, or starts the file when there is none.
// Duplicates are not looked for here.
bool CSecurityUtilityLinux::appendKnownKey(const QString &keyName)
{
    // The file is written whole, never left half-appended.
    const QString path = knownKeyPath();
    QFile file(path);
    QByteArray bytes;
    if (file.exists()) {
        // Giving up before the write matters: going on without the old content would replace all
        // recorded names with the new one.
        if (!file.open(QIODevice::ReadOnly) || !CGlobal::fitsWholeFileLimit(path, file.size()))
            return false;
        bytes = file.readAll();
    }
    return CGlobal::writeFileAtomically(bytes + keyName.toUtf8() + ';', path);
}

// Imports into rpm's key ring those accepted keys that it lacks, and gives 0 at once when none is
// missing. It does not write to the file of known keys; readKnownKeys adds the accepted names
// there.
int CSecurityUtilityLinux::importKnownKeys()
{
    logDebug(QStringLiteral("Import the known keys"));
    const QStringList query{vynconst::kRpmQuery, vynconst::kRpmKeyPackage};
    logDebug(QString("command : [%1]").arg(commandText(QLatin1String(kRpm), query)));
    const CToolRun run = runTool(QLatin1String(kRpm), query, QString(), true);
    if (!run.ended)
        return 1;
    // Folding makes one line of names with single blanks between them, which the pattern's
    // blank-or-edge limits rely on. The exit code is not looked at: output without key names just
    // leaves each key missing.
    const QString installed = run.text().simplified();
    logDebug(QString("command : [%1] output : [%2]").arg(commandText(QLatin1String(kRpm), query), installed));
    QStringList missing;
    for (const CSignerKey &key : m_resources.acceptedKeys()) {
        // Any eight-digit stamp counts as installed here, while verifySigner later compares the
        // full name with its stamp.
        const QRegularExpression keyPackage(QStringLiteral("(^|\\s)gpg-pubkey-%1-[0-9A-Fa-f]{8}($|\\s)")
                                                .arg(QRegularExpression::escape(key.shortId)));
        if (!keyPackage.match(installed).hasMatch())
            missing << key.fileName();
    }
    if (missing.isEmpty()) {
        logInfo(QStringLiteral("All needed Keys are installed on the system, import not required."));
        return 0;
    }
    logInfo(QString("Keys [%1] are not installed on the system, will be imported.").arg(missing.join(QLatin1String(", "))));
    QStringList copied;
    for (const QString &name : missing) {
        const QString source = m_resources.path(name);
        const QString target = CGlobal::tempDirectory().absolutePath() + QLatin1Char('/') + name;
        if (!CGlobal::copyFile(source, target, true)) {
            logError(QString("Unable to copy source file [%1] to destnation [%2]").arg(source, target));
            // One failed copy ends the loop and leaves fewer copies than missing keys, so no
            // import is run and the result stays 1.
            break;
        }
        logDebug(QString("Copied source file [%1] to destnation [%2]").arg(source, target));
        copied << target;
    }
    int result = 1;
    if (copied.size() == missing.size()) {
        const QStringList import = QStringList(QLatin1String(vynconst::kRpmImport)) + copied;
        logDebug(QString("command : [%1]").arg(commandText(QLatin1String(kRpm), import)));
        const CToolRun imported = runTool(QLatin1String(kRpm), import, QString(), true);
        if (imported.ended && imported.exitCode != 0)
            logError(QString("command : [%1] failed with output : [%2]")
                         .arg(commandText(QLatin1String(kRpm), import), imported.text().simplified()));
        result = imported.ended && imported.exitCode == 0 ? 0 : 1;
    }
    // Runs on failure too, so the copies made so far do not stay in the temporary directory.
    for (const QString &path : copied)
        CGlobal::removeFile(path);
    return result;
}

// Tells only whether rpm verified a signature on this one package; which key made it is the
// question of hasKnownKey. The path must be the text that rpm repeats at the start of its result
// line.
int CSecurityUtilityLinux::checksigOne(const QString &packagePath)
{
    const QStringList arguments{vynconst::kRpmCheckSignature, packagePath};
    logDebug(QString("command : [%1]").arg(commandText(QLatin1String(kRpm), arguments)));
    const CToolRun run = runTool(QLatin1String(kRpm), arguments, QString(), true);
    if (!run.ended)
        return 1;
    const QString output = run.text().simplified();
    logDebug(QString("rpm query output : [%1]").arg(output));
    if (signatureVerified(packagePath, run))
        return 0;
    logError(QString("RPM Checksig verification failed for rpm : [%1] with output [%2]").arg(packagePath, output));
    return 1;
}

// Compares the signing key's id with the accepted keys of the resources alone; neither the key
// ring nor the file of known keys is asked. It reads which key the signature names without
// verifying the signature, which is checksigOne's part.
int CSecurityUtilityLinux::hasKnownKey(const QString &packagePath)
{
    logDebug(QStringLiteral("Checking the component for known key"));
    logDebug(QString("command : [%1]").arg(commandText(QLatin1String(kRpm), signatureQuery(packagePath))));
    const CToolRun run = runTool(QLatin1String(kRpm), signatureQuery(packagePath), QString(), true);
    if (!run.ended)
        return 1;
    const QString output = run.text().simplified();
    const QString keyId = signerKeyId(output);
    // Demands a full id of at least 16 digits before it takes the last 8, so a bare short id is
    // refused.
    if (keyId.size() >= 16 && isAcceptedShortId(keyId.right(8)))
        return 0;
    logError(QString("RPM %1 key is unknown, rpm query output is [%2]").arg(packagePath, output));
    return 1;
}

bool CSecurityUtilityLinux::isAcceptedShortId(const QString &shortId) const
{
    const QList<CSignerKey> &accepted = m_resources.acceptedKeys();
    // An exact comparison: the accepted ids are lower case, so an id in upper case does not match.
    return std::any_of(accepted.begin(), accepted.end(), [&](const CSignerKey &key) { return key.shortId == shortId; });
}

// The aggregate list goes first, then the legacy list, then the build's own lists by version. The
// presence of a staged list settles the route: when its check fails, the next route is not tried.
int CSecurityUtilityLinux::verifyUpdateManagerFiles(const QString &stagingDirectory)
{
    const QDir directory(stagingDirectory);
    if (QFileInfo::exists(directory.filePath(QLatin1String(kAggregateList))))
        return verifyAggregateHashList(stagingDirectory);
    if (QFileInfo::exists(directory.filePath(QLatin1String(kLegacyList))))
        return verifyLegacyHashList(stagingDirectory);
    const QStringList buildFiles = filesMatching(stagingDirectory, QLatin1String(vynconst::kUpdateManagerFilesPattern));
    // Needed on this route alone, since verifyVersionSha512File runs in the member's directory;
    // the two others get the directory as an argument.
    m_stagingDirectory = stagingDirectory;
    const QStringList versions = versionsFromBuildFiles(buildFiles);
    if (versions.isEmpty()) {
        logError(QString("The NVKOL version cannot be determined at stagingDirectory=[%1]. Staging will fail.")
                     .arg(stagingDirectory));
        return 1;
    }
    return verifyAnyVersion(versions);
}

// Checks the signature before it uses a single line of the list, then hashes each file of
// kCurrentFiles and compares it with its entry. All of them must be present, listed and equal;
// further entries in the list are ignored.
int CSecurityUtilityLinux::verifyAggregateHashList(const QString &stagingDirectory)
{
    const QString list = stagingDirectory + QLatin1Char('/') + QLatin1String(kAggregateList);
    QByteArray bytes;
    if (!readSignedList(list, bytes)
        || !CGlobal::verifyHasSignature(list, bytes,
                                        stagingDirectory + QLatin1Char('/') + QLatin1String(kAggregateSignature),
                                        m_resources.currentComponentKey(), true))
        return 1;
    const QString text = QString::fromUtf8(bytes);
    for (const QString &path : kCurrentFiles) {
        QString computed;
        if (!sha512Digest(stagingDirectory, path, computed)) {
            logError(QString("Unable to generate sha512sum hash for %1").arg(path));
            return 1;
        }
        const QString expected = findHashForFile(text, path);
        // An empty value means that the list has no entry for the path, which fails like a wrong
        // digest. Letter case is ignored because hex digits may be written either way.
        if (expected.isEmpty() || computed.compare(expected, Qt::CaseInsensitive) != 0) {
            logError(QString("Verification failed for %1").arg(path));
            logInfo(QString("Command output=%1").arg(computed));
            logInfo(QString("Checksum available in agg hash=%1").arg(expected));
            return 1;
        }
        logInfo(QString("Verification of %1 has succeeded").arg(path));
    }
    return 0;
}

QString CSecurityUtilityLinux::findHashForFile(const QString &hashList, const QString &filePath) const
{
    // sha512sum's line: the digest, a blank, a blank or "*", and the path, compared exactly.
    static const QRegularExpression entry(QStringLiteral("^([0-9A-Fa-f]+) [ *](.*)$"));
    // An entry with an empty path would otherwise match an empty request.
    if (filePath.isEmpty())
        return QString();
    for (QString line : hashList.split(QLatin1Char('\n'))) {
        // Lists with CR LF line ends would else keep the CR in the path and match nothing.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QRegularExpressionMatch match = entry.match(line);
        // The first entry for a path wins. For "ab12 *x64/nvoncfg" the path is "x64/nvoncfg" and
        // the result "ab12"; an entry written "./x64/nvoncfg" is not found.
        if (match.hasMatch() && match.captured(2) == filePath)
            return match.captured(1);
    }
    return QString();
}

int CSecurityUtilityLinux::verifyLegacyHashList(const QString &stagingDirectory)
{
    QStringList versions;
    // One flag picks the signing key, the last argument of the signature check and the list of
    // files. They belong together: hashing the files of one kind against the list of the other
    // gives a different digest.
    const bool current = CGlobal::readKOLVersion(stagingDirectory, versions) == 77;
    const QString list = stagingDirectory + QLatin1Char('/') + QLatin1String(kLegacyList);
    QByteArray listed;
    if (!readSignedList(list, listed)
        || !CGlobal::verifyHasSignature(list, listed,
                                        stagingDirectory + QLatin1Char('/') + QLatin1String(kLegacySignature),
                                        current ? m_resources.currentComponentKey()
                                                : m_resources.path(QLatin1String(kOlderKey)),
                                        current))
        return 1;
    // The list holds one digest over all files, so a mismatch cannot tell which file differs.
    const QString computed = legacyDigestLine(stagingDirectory, current ? kCurrentFiles : kOlderFiles);
    // The whole list: bytes after a NUL are part of it.
    if (QString::fromUtf8(listed.constData(), listed.size()).trimmed() == computed) {
        logInfo(QStringLiteral("Verification of kol hash has succeeded"));
        return 0;
    }
    logError(QStringLiteral("Hash strings of KOL files in KDP did not match with the hash strings carried by VYN"));
    return 1;
}

QStringList CSecurityUtilityLinux::versionsFromBuildFiles(const QStringList &fileNames) const
{
    QStringList versions;
    for (const QString &name : fileNames) {
        // Takes the part before the first "_" and what follows the prefix in it. With P for the
        // prefix, "P12_x" becomes "P12", splits into "" and "12", and gives "12". A name without
        // the prefix stays one piece and is passed over.
        const QStringList pieces =
            name.section(QLatin1Char('_'), 0, 0).split(QLatin1String(vynconst::kUpdateManagerShaPrefix));
        if (pieces.size() >= 2)
            versions << pieces.at(1);
    }
    return versions;
}

// One proved version is enough. They are tried in the order of the sorted file names, and an empty
// list gives 1.
int CSecurityUtilityLinux::verifyAnyVersion(const QStringList &versions)
{
    for (const QString &version : versions) {
        if (verifyVersionSha512File(version) == 0) {
            logInfo(QString("The verification of KOL Files for version=[%1] has succeeded.").arg(version));
            return 0;
        }
    }
    return 1;
}

int CSecurityUtilityLinux::verifyVersionSha512File(const QString &version)
{
    // A build file whose name has nothing between the prefix and "_" leads here with an empty
    // version.
    if (version.isEmpty()) {
        logError(QStringLiteral("The version string is empty. verification will fail."));
        return 1;
    }
    const QString name = QLatin1String(vynconst::kUpdateManagerShaPrefix) + version + QLatin1String(vynconst::kSha512Suffix);
    const QString list = m_resources.path(name);
    if (!QFileInfo(list).isFile()) {
        logError(QString("The SHA512 file=[%1] could not be copied").arg(name));
        logError(QString("The SHA512 file=[%1] could not be located in stagingDirectory=[%2]. verification will fail.")
                     .arg(name, m_stagingDirectory + QLatin1Char('/') + name));
        return 1;
    }
    // Here the exit code decides, unlike in verifyAgainstSha512List: each file named in the
    // version's list must be staged and match. The list's relative names are resolved in the
    // staging directory.
    const CToolRun run = runTool(QLatin1String(kSha512sum), {"-c", list}, m_stagingDirectory, false);
    if (run.ended && run.exitCode == 0) {
        logInfo(QString("The SHA512 verification of version=[%1] has succeeded. Running verified KOL.").arg(version));
        return 0;
    }
    if (!run.ended) {
        logError(QString("Reading of the SHA512SUM command output failed. verification failed for KOL version =[%1].")
                     .arg(version));
        return 1;
    }
    logError(QString("The SHA512 verification of version=[%1] has failed. KOL not verified.").arg(version));
    logError(QString("The Output of the KOL verification command is [%1].").arg(run.text()));
    return 1;
}

int CSecurityUtilityLinux::importKeysFromArchive(const QString &keyDirectory, bool keysGiven)
{
    if (keysGiven)
        return importKeysFromDirectory(keyDirectory);
    // The build's keys are imported from a directory of their own, never beside keys others put there.
    QTemporaryDir ownDirectory(CGlobal::tempDirectory().absoluteFilePath(QStringLiteral("vynkeys-XXXXXX")));
    const QString archive = m_resources.path(QLatin1String(kKeyArchive));
    if (!ownDirectory.isValid() || !CGlobal::copyFile(archive, ownDirectory.filePath(QLatin1String(kKeyArchive)), true)) {
        logError(QString("The TAR file=[%1] could not be copied to the stagingDirectory=[%2]. Verification will fail.")
                     .arg(archive, keyDirectory));
        return 1;
    }
    return importKeysFromDirectory(ownDirectory.path());
}

// Unpacks the archives, gathers the "*.pub" files, drops those that need no import and imports the
// rest one by one. Gives 0 when at least one import succeeds or no new key is left, and 1 when
// there is no readable key or each import fails.
int CSecurityUtilityLinux::importKeysFromDirectory(const QString &keyDirectory)
{
    // Made absolute because it serves both as the tools' working directory and as the start of
    // their file arguments; a relative path would be resolved a second time inside itself.
    const QString directory = QFileInfo(keyDirectory).absoluteFilePath();
    const QStringList archives = filesMatching(directory, QStringLiteral("*.gz"));
    if (archives.isEmpty())
        logInfo(QStringLiteral("No collection of public keys found. Trying to update all individual keys available in the location."));
    for (const QString &name : archives) {
        // tar unpacks into its working directory, so the keys land beside the archive. An archive
        // that fails is logged and the others still get their turn.
        const CToolRun run = runTool(QLatin1String(vynconst::kTar),
                                     {vynconst::kTarExtract, directory + QLatin1Char('/') + name, vynconst::kTarTouch},
                                     directory, false);
        if (run.ended && run.exitCode == 0)
            logInfo(QString("Successfully unzipped the %1 file").arg(name));
        else
            logError(QStringLiteral("Failed to open the TAR file to access the public keys. Verification of components might fail."));
    }
    // Listed after the unpacking so that keys from the archives are included. Only this directory
    // is searched, not its subdirectories.
    QStringList keyFiles = filesMatching(directory, QStringLiteral("*.pub"));
    QStringList shortIds;
    if (!keysToImport(directory, keyFiles, shortIds))
        return 1;
    if (keyFiles.isEmpty())
        return 0;
    int result = 1;
    for (int i = 0; i < keyFiles.size(); ++i) {
        // One rpm run per key, so a bad key does not stop the others: with three keys of which two
        // fail, the result is still 0.
        const CToolRun run =
            runTool(QLatin1String(kRpm), {vynconst::kRpmImport, directory + QLatin1Char('/') + keyFiles.at(i)}, directory,
                    true);
        if (!run.ended || run.exitCode != 0) {
            logWarn(QString("Failed to import the public key=[%1]. Verification of components might have a problem.")
                        .arg(keyFiles.at(i)));
            continue;
        }
        logInfo(QString("Import of public key=[%1] has succeeded. Can proceed onto RPM verification using updated public keys.")
                    .arg(keyFiles.at(i)));
        result = 0;
        // Follows the import because the full name, with its stamp, is looked up in the key ring.
        // The two lists run in parallel, so index i is the same key in both.
        recordImportedKey(shortIds.at(i));
    }
    return result;
}

// Narrows keyFiles to the keys to import and gives their key ids, read from the keys themselves,
// in shortIds. A file that holds no readable key is left out, keys installed and known are dropped.
// False when there is no key at all.
bool CSecurityUtilityLinux::keysToImport(const QString &keyDirectory, QStringList &keyFiles, QStringList &shortIds)
{
    QStringList files;
    for (const QString &name : qAsConst(keyFiles)) {
        const QString shortId = openPgpShortKeyId(keyDirectory + QLatin1Char('/') + name);
        if (shortId.isEmpty()) {
            logError(QString("Unable to read the key ID of the public key=[%1]. It will not be imported.").arg(name));
            continue;
        }
        // Name and id are added together; the import loop and the removals below rely on equal
        // positions in both lists.
        files << name;
        shortIds << shortId;
    }
    keyFiles = files;
    if (keyFiles.isEmpty()) {
        logWarn(QStringLiteral("No Keys to import. Verification of components might have a problem."));
        return false;
    }
    const QStringList known = readKnownKeys();
    // With no known keys nothing can be dropped, so the loop is skipped and each readable key is
    // imported.
    for (int i = 0; !known.isEmpty() && i < keyFiles.size();) {
        QString keyName;
        const KeyLookup lookup = installedKeyName(shortIds.at(i), keyName);
        if (lookup == KeyLookup::NoLine)
            logError(QString("The command [%1] did not run correctly.").arg(rpmQueryAllText()));
        if (lookup == KeyLookup::RunFailed)
            logError(QStringLiteral("RPM QA command didnt produce any output."));
        // A key is dropped only when it is both installed and recorded. One that is installed but
        // not recorded stays, so that its import leads to recordImportedKey and its name enters
        // the file.
        if (lookup != KeyLookup::Found || !known.contains(keyName)) {
            ++i;
            continue;
        }
        logInfo(QString("Removed the key=[%1] from the list").arg(keyFiles.at(i)));
        // The next key moves to index i, so the index stays as it is.
        keyFiles.removeAt(i);
        shortIds.removeAt(i);
    }
    if (keyFiles.isEmpty())
        logWarn(QStringLiteral("Found no new keys to import from the input set of public keys"));
    // True even when nothing is left to import: the caller sees the empty list and reports
    // success.
    return true;
}

// Finds the installed name for the short id and appends it to the file that verifySigner reads
// through readKnownKeys. A failure is logged but not returned, so the import still counts as done
// while the signer check does not know the key.
void CSecurityUtilityLinux::recordImportedKey(const QString &shortId)
{
    QString keyName;
    switch (installedKeyName(shortId, keyName)) {
    case KeyLookup::NoLine:
        logError(QString("The command [%1] did not run correctly.").arg(rpmQueryAllText()));
        return;
    case KeyLookup::RunFailed:
        logError(QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."));
        return;
    case KeyLookup::Found:
        break;
    }
    if (appendKnownKey(keyName))
        logInfo(QString("Successfully written key=[%1] into GPG key file").arg(keyName));
    else
        logWarn(QString("Failed to write the key=[%1] into GPG key file").arg(keyName));
}
