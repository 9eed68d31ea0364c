/*
 * Keeps the process-wide service flag and the log, temporary and legacy install directories, and
 * offers version tests, pauses, console input and output, and the masking of credentials in URIs.
 * The init methods must run before the matching directory getters, which otherwise return a QDir
 * built from an empty string; initLogDirectory sets the temporary directory too. Password input
 * runs byte by byte through readInputByte while a CRawTerminalInput object holds the terminal in
 * raw mode and restores it on leaving the scope.
 */
#include "global/global.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "logger/logger.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

bool g_serviceMode = false;

QDir &logDir()
{
    // Built at the first call, so it does not depend on the order in which globals are
    // initialised. The other two directories are kept the same way.
    static QDir dir{QString()};
    return dir;
}

QDir &tempDir()
{
    static QDir dir{QString()};
    return dir;
}

QDir &legacyInstallDir()
{
    static QDir dir{QString()};
    return dir;
}

struct CVersionParts
{
    int major;
    int minor;
    int submajor;
};

int versionNumber(const QString &part)
{
    bool ok = false;
    int value = part.toInt(&ok);
    // A missing or non-numeric part counts as 0: "4.x.1" is read as 4, 0, 1.
    return ok ? value : 0;
}

CVersionParts parseVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    // Text after a dash in the third part is ignored: "4.7.0-123" gives 4, 7, 0, and so does
    // "4.7".
    return {versionNumber(parts.value(0)), versionNumber(parts.value(1)),
            versionNumber(parts.value(2).section(QLatin1Char('-'), 0, 0))};
}

// Line editing and echo off on a terminal standard input while the object lives; standard input
// that is not a terminal is left as it is.
class CRawTerminalInput
{
public:
    CRawTerminalInput()
    {
        // Leaving here keeps m_active false, so the destructor changes nothing and isTerminal
        // answers false.
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &m_saved) != 0)
            return;
        termios raw = m_saved;
        // Only line editing and echo are switched off; ISIG stays as it was, so Ctrl-C can still
        // interrupt the program.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // One byte is enough for read to return, and there is no timeout: the call waits until a
        // key is pressed.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~CRawTerminalInput()
    {
        if (m_active)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    // A copy would restore the saved settings a second time, possibly over newer ones.
    CRawTerminalInput(const CRawTerminalInput &) = delete;
    CRawTerminalInput &operator=(const CRawTerminalInput &) = delete;

    bool isTerminal() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

// The next byte of standard input, or -1 at its end.
int readInputByte()
{
    for (;;) {
        // Unsigned, so that the byte 0xFF is returned as 255 and not mistaken for the -1 that
        // marks the end.
        unsigned char byte = 0;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EINTR)
            continue;
        // A read error is reported like the end of input.
        return -1;
    }
}

// Removes the last UTF-8 character of the line.
void removeLastCharacter(QByteArray &line)
{
    // Continuation bytes have the form 10xxxxxx. For C3 A9 the loop drops A9 and the last chop
    // drops the lead byte C3. An empty line stays empty.
    while (!line.isEmpty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
        line.chop(1);
    line.chop(1);
}

void writeOutput(const char *text)
{
    std::fputs(text, stdout);
    // Text without a line feed would otherwise wait in the buffer of stdout.
    std::fflush(stdout);
}

} // namespace

bool CGlobal::isServiceMode()
{
    return g_serviceMode;
}

void CGlobal::setServiceMode(bool serviceMode)
{
    g_serviceMode = serviceMode;
}

bool CGlobal::isVersionAbove470(const QString &version)
{
    const CVersionParts v = parseVersion(version);
    VYN_LOG(CLogger::Info,
            QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(v.major).arg(v.minor).arg(v.submajor));
    // A part decides only if the ones before it are equal, and parts compare as numbers: 4.10.0
    // and 4.7.1 are above 4.7.0, while 4.7.0 itself is not.
    if (v.major != 4)
        return v.major > 4;
    if (v.minor != 7)
        return v.minor > 7;
    return v.submajor > 0;
}

bool CGlobal::isVersion470(const QString &version)
{
    const CVersionParts v = parseVersion(version);
    return v.major == 4 && v.minor == 7 && v.submajor == 0;
}

void CGlobal::resetNewerBuildCheck()
{
    s_newerBuildCached = false;
    s_newerBuildAvailable = false;
}

void CGlobal::printMessage(const QString &text, bool newline)
{
    const QByteArray bytes = text.toUtf8();
    // Written by length, so a NUL inside the text does not cut it short.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (newline)
        std::fputc('\n', stdout);
    // Changes Qt's locale codec for the whole process: later conversions such as fromLocal8Bit use
    // UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

void CGlobal::printWithTime(const QString &text)
{
    printMessage(CClock::instance().now().time().toString(QStringLiteral("hh:mm:ss:zzz")) + QStringLiteral("::")
                     + text,
                 true);
}

void CGlobal::sleepMilliseconds(int milliseconds)
{
    CClock::instance().sleepMilliseconds(milliseconds);
}

// Events are handled between slices of the pause; the slices add up to the whole pause.
void sleepProcessingEvents(int milliseconds)
{
    constexpr int kSliceMs = 100;
    // 250 ms become slices of 100, 100 and 50. Time spent on events is not deducted, so the pause
    // can last longer; zero or less returns without handling events.
    for (int remaining = milliseconds; remaining > 0; remaining -= kSliceMs) {
        QCoreApplication::processEvents();
        CClock::instance().sleepMilliseconds(std::min(remaining, kSliceMs));
    }
}

bool CGlobal::initLogDirectory(const QString &)
{
    // The argument is ignored; log and temporary directory are the same path.
    logDir() = QDir(hostPath(QStringLiteral("/opt/vyn/tmp")));
    return initTempDirectory();
}

bool CGlobal::initTempDirectory(const QString &)
{
    tempDir() = QDir(hostPath(QStringLiteral("/opt/vyn/tmp")));
    return true;
}

bool CGlobal::initLegacyInstallDirectory()
{
    legacyInstallDir() = QDir(hostPath(QStringLiteral("/opt/nv")));
    legacyInstallDir() = QDir(legacyInstallDir().absoluteFilePath(QStringLiteral("nvvyn")));
    return true;
}

QDir CGlobal::logDirectory()
{
    return logDir();
}

QDir CGlobal::programDirectory()
{
    // Worked out at each call, so it needs no init method. "bin" is joined without a separator, so
    // the constant has to bring its own trailing slash.
    return QDir(hostPath(QLatin1String(vynconst::kInstallDirectory) + QStringLiteral("bin")));
}

QDir CGlobal::tempDirectory()
{
    return tempDir();
}

QDir CGlobal::legacyInstallDirectory()
{
    return legacyInstallDir();
}

bool CGlobal::getTempPath(QString &path)
{
    path = hostPath(QStringLiteral("/tmp"));
    return true;
}

bool CGlobal::getTempPathAlt(QString &path)
{
    // Both temporary paths are the same, so removeUpdateManagerTempDir looks in one place
    // whichever is asked for.
    return getTempPath(path);
}

bool CGlobal::removeMarkers(QString &text, const QString &startMarker, const QString &endMarker)
{
    // Takes the first start marker and the last end marker, so inner ones stay. In "[[x]]" they
    // are at 0 and 3; "]]" goes first, then "[[", leaving "x". A missing marker has position -1
    // and is skipped.
    const int start = text.indexOf(startMarker);
    const int end = text.lastIndexOf(endMarker);
    // The later marker goes first, so that the earlier one's position still holds.
    const bool endFirst = end > start;
    if (endFirst && end >= 0)
        text.remove(end, endMarker.size());
    if (start >= 0)
        text.remove(start, startMarker.size());
    if (!endFirst && end >= 0)
        text.remove(end, endMarker.size());
    text = text.trimmed();
    // False means that nothing but white space was left; the text has been changed all the same.
    return !text.isEmpty();
}

QString CGlobal::removeMarkersCopy(QString text, const QString &startMarker, const QString &endMarker)
{
    removeMarkers(text, startMarker, endMarker);
    return text;
}

// Everything between "://" of an http or https URI and the last "@" of the text becomes the mask:
// a password may hold "/", "?", "#" and "@", so this masks too much when a path holds "@" but
// never too little.
QString CGlobal::maskedUri(const QString &uri)
{
    static const QRegularExpression scheme(QStringLiteral("htt[ps]+://"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = scheme.match(uri);
    if (!match.hasMatch())
        return uri;
    const int start = match.capturedEnd();
    const int at = uri.lastIndexOf(QLatin1Char('@'));
    // Also covers a text without "@", where at is -1.
    if (at < start)
        return uri;
    return uri.left(start) + QLatin1String(vynconst::kUriMask) + uri.mid(at + 1);
}

void CGlobal::maskUri(QString &uri)
{
    const QString masked = maskedUri(uri);
    if (masked == uri)
        return;
    // Assigned before the log call, so that only the masked form reaches the log.
    uri = masked;
    VYN_LOG(CLogger::Info, QStringLiteral("the masked uri is : %1").arg(uri));
}

int CGlobal::readCharNoEcho()
{
    // Restores the terminal when the method returns, after the byte has been read.
    CRawTerminalInput raw;
    return readInputByte();
}

// One line of standard input; it ends at a line feed or at the end of input. On a terminal the line
// is read without line editing and echo, DEL taking back the last character.
QString CGlobal::readPassword(const QString &prompt, bool echo)
{
    // Created before the prompt is printed, so that what is typed in answer to it is not echoed by
    // the terminal.
    CRawTerminalInput raw;
    printMessage(prompt, true);
    std::fflush(stdout);
    QByteArray line;
    for (int c = readInputByte(); c >= 0 && c != '\n'; c = readInputByte()) {
        // Only on a terminal does 127 mean delete; in redirected input it belongs to the password.
        if (raw.isTerminal() && c == 127) {
            if (line.isEmpty())
                continue;
            removeLastCharacter(line);
            // Steps back, overwrites the character with a blank and steps back again.
            if (echo)
                writeOutput("\b \b");
            continue;
        }
        line += char(c);
        // The terminal's own echo is off, so the byte is written here. The bytes of a multi-byte
        // character go out one after another.
        if (echo && raw.isTerminal()) {
            const char typed[2] = {char(c), '\0'};
            writeOutput(typed);
        }
    }
    // The line feed that ended the input was not echoed, so the cursor is moved on here.
    writeOutput("\n");
    return QString::fromUtf8(line);
}

QString CGlobal::promptPassword(const QString &prompt)
{
    // Unlike readPassword, drops white space at both ends of what was typed.
    return readPassword(prompt.isEmpty() ? QStringLiteral("Password: ") : prompt, false).trimmed();
}

void CGlobal::logHexBytes(const unsigned char *bytes, int length)
{
    QString text;
    // A null pointer or a length of zero or less logs an empty text. Values are not padded: 10 and
    // 255 appear as "a ff ".
    for (int i = 0; bytes && i < length; ++i)
        text += QString::number(bytes[i], 16) + QLatin1Char(' ');
    VYN_LOG(CLogger::Info, text);
}
