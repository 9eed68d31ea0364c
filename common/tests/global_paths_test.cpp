// CGlobal's directories, version checks, console output, URI masking and terminal input.
#include "logger_testfakes.h"
#include "consoleoutput.h"
#include "testroot.h"

#include "global/clock.h"
#include "wallclockstep.h"
#include "global/global.h"
#include "logger/logger.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs `action` with `input` as standard input, through a pipe (not a terminal).
template <typename Action>
auto withPipedInput(const QByteArray &input, Action action)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.constData(), size_t(input.size())), input.size());
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    auto result = action();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return result;
}

TEST(GlobalVersions, AboveAndEqualTo470)
{
    struct Case
    {
        const char *version;
        bool above;
        bool equal;
    };
    const Case cases[] = {
        {"5.0.0-1", true, false},  {"4.8.0-1", true, false},   {"4.7.1-1", true, false},
        {"4.7.0-999", false, true}, {"4.6.9-1", false, false}, {"3.9.9", false, false},
        {"4.7", false, true},      {"4.7.0-12", false, true},  {"4.7.0", false, true},
        {"4.10.0", true, false},   {"", false, false},          {"x.y.z", false, false},
        {"4.7.x", false, true},    {"4.7.2.9", true, false},
    };
    CCapturedLog log;
    for (const Case &c : cases) {
        EXPECT_EQ(CGlobal::isVersionAbove470(QString::fromLatin1(c.version)), c.above) << c.version;
        EXPECT_EQ(CGlobal::isVersion470(QString::fromLatin1(c.version)), c.equal) << c.version;
    }
    EXPECT_TRUE(log.entries().contains("] :: major = 4 minor=7 submajor=1\n"));
}

TEST(GlobalMaskUri, MasksTheUserInformation)
{
    struct Case
    {
        const char *uri;
        const char *masked; // null: unchanged and nothing logged
    };
    const Case cases[] = {
        {"https://admin:secret@host/kdp/x.iso", "https://<********>host/kdp/x.iso"},
        {"http://admin:secret@host/x.iso", "http://<********>host/x.iso"},
        {"https://admin:se@cr@et@host/x.iso", "https://<********>host/x.iso"},
        {"https://token@host/x.iso", "https://<********>host/x.iso"},
        {"https://admin:secret@host", "https://<********>host"},
        {"https://admin:secret@host:8443/a?b=c@d", "https://<********>d"},
        {"https://admin:pa/secret@host/x.iso", "https://<********>host/x.iso"},
        {"https://admin:pa?secret@host/x.iso", "https://<********>host/x.iso"},
        {"https://admin:pa#secret@host/x.iso", "https://<********>host/x.iso"},
        {"https://admin:p@/secret?#@host/x.iso", "https://<********>host/x.iso"},
        {"http://admin:/?#secret@host", "http://<********>host"},
        {"HTTPS://admin:secret@host/x.iso", "HTTPS://<********>host/x.iso"},
        {"https://host/x.iso", nullptr},
        {"https://host/path@x/y.iso", "https://<********>x/y.iso"},
        {"https://host:8443/x.iso", nullptr},
        {"ftp://admin:secret@host/x.iso", nullptr},
        {"None", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        CCapturedLog log;
        QString uri = QString::fromLatin1(c.uri);
        CGlobal::maskUri(uri);
        if (!c.masked) {
            EXPECT_EQ(uri, QString::fromLatin1(c.uri));
            EXPECT_TRUE(log.entries().isEmpty()) << c.uri;
            continue;
        }
        EXPECT_EQ(uri, QString::fromLatin1(c.masked));
        EXPECT_TRUE(log.entries().contains(QByteArray("] :: the masked uri is : ") + c.masked + "\n")) << c.uri;
        EXPECT_FALSE(log.entries().contains("secret")) << c.uri;
    }
}

TEST(GlobalMarkers, RemovesMarkersAndTrims)
{
    struct Case
    {
        const char *text;
        const char *result;
        bool remaining;
    };
    const Case cases[] = {
        {"[< keyword >]", "keyword", true},
        {"[<keyword>]", "keyword", true},
        {"  [<  two words >]  ", "two words", true},
        {"[<>]", "", false},
        {"[<   >]", "", false},
        {"no markers", "no markers", true},
        {"[<a>]b>]", "a>]b", true},
        {">]end first[<", "end first", true},
    };
    for (const Case &c : cases) {
        QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(CGlobal::removeMarkers(text, QStringLiteral("[<"), QStringLiteral(">]")), c.remaining) << c.text;
        EXPECT_EQ(text, QString::fromLatin1(c.result)) << c.text;
        EXPECT_EQ(CGlobal::removeMarkersCopy(QString::fromLatin1(c.text), QStringLiteral("[<"), QStringLiteral(">]")),
                  QString::fromLatin1(c.result));
    }
}

TEST(GlobalDirectories, FixedDirectoriesLieBelowTheHostRoot)
{
    CTestRoot root;
    EXPECT_TRUE(CGlobal::initLogDirectory());
    EXPECT_EQ(CGlobal::logDirectory().path(), root.path() + QStringLiteral("/opt/vyn/tmp"));
    EXPECT_EQ(CGlobal::tempDirectory().path(), root.path() + QStringLiteral("/opt/vyn/tmp"));
    EXPECT_TRUE(CGlobal::initLegacyInstallDirectory());
    EXPECT_EQ(CGlobal::legacyInstallDirectory().path(), root.path() + QStringLiteral("/opt/nv/nvvyn"));
    EXPECT_EQ(CGlobal::programDirectory().path(), root.path() + QStringLiteral("/opt/vyn/bin"));
    QString temp;
    EXPECT_TRUE(CGlobal::getTempPath(temp));
    EXPECT_EQ(temp, root.path() + QStringLiteral("/tmp"));
    EXPECT_TRUE(CGlobal::getTempPathAlt(temp));
    EXPECT_EQ(temp, root.path() + QStringLiteral("/tmp"));
}

TEST(GlobalFlags, ServiceModeAndNewerBuildCache)
{
    EXPECT_FALSE(CGlobal::isServiceMode());
    CGlobal::setServiceMode(true);
    EXPECT_TRUE(CGlobal::isServiceMode());
    CGlobal::setServiceMode(false);

    CGlobal::s_newerBuildCached = true;
    CGlobal::s_newerBuildAvailable = true;
    CGlobal::resetNewerBuildCheck();
    EXPECT_FALSE(CGlobal::s_newerBuildCached);
    EXPECT_FALSE(CGlobal::s_newerBuildAvailable);
}

TEST(GlobalSleep, OneSleepOfWholeSecondsAndNanoseconds)
{
    const timespec oneAndAHalf = CSystemClock::interval(1500);
    EXPECT_EQ(oneAndAHalf.tv_sec, 1);
    EXPECT_EQ(oneAndAHalf.tv_nsec, 500000000L);
    const timespec under = CSystemClock::interval(999);
    EXPECT_EQ(under.tv_sec, 0);
    EXPECT_EQ(under.tv_nsec, 999000000L);
    const timespec negative = CSystemClock::interval(-5);
    EXPECT_EQ(negative.tv_sec, 0);
    EXPECT_EQ(negative.tv_nsec, 0);
}

TEST(GlobalSleep, ASignalEndsTheSystemClocksSleepEarly)
{
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> woken{false};
    std::thread sleeper([&woken] {
        CSystemClock().sleepMilliseconds(120000);
        woken = true;
    });
    // Until the sleeper is in its sleep, a signal finds it before and changes nothing.
    while (!woken) {
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sleeper.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_LT(timer.elapsed(), 60000) << "ended by the signal, not by its length";
}

TEST(ClockTimer, ElapsedTimeIsTheMonotonicClocksAndNotTheTimeOfDay)
{
    CInstalledFakeClock clock(QDateTime(QDate(2026, 3, 29), QTime(1, 30)));
    CClockTimer timer;
    EXPECT_EQ(timer.elapsed(), 0) << "not started";
    timer.start();
    CWallClockStep wall;
    for (const qint64 step : {-3600000LL, 86400000LL, -1LL}) {
        wall.step(step);
        wall.sleepMilliseconds(1500);
    }
    EXPECT_EQ(timer.elapsed(), 4500);
    timer.start();
    EXPECT_EQ(timer.elapsed(), 0) << "restarted";
}

TEST(ClockTimer, TheSystemClocksElapsedTimeIsClockMonotonic)
{
    timespec before{}, after{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const qint64 read = CSystemClock().monotonicMilliseconds();
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(read, qint64(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
    EXPECT_LE(read, qint64(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
}

TEST(GlobalSleep, SleepGoesThroughTheInstalledClock)
{
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0));
    CInstalledFakeClock clock(start);
    CGlobal::sleepMilliseconds(3600 * 1000);
    EXPECT_EQ(clock.sleeps(), std::vector<int>{3600 * 1000});
    EXPECT_EQ(CClock::instance().now(), start.addSecs(3600));
}

TEST(GlobalConsole, PrintMessageAndPrintWithTime)
{
    CInstalledFakeClock clock(QDateTime(QDate(2026, 12, 15), QTime(20, 9, 15, 42)));
    EXPECT_EQ(standardOutputOf([] { CGlobal::printMessage(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"), false); }),
              QByteArray("gr\xc3\xbc\xc3\x9f"));
    EXPECT_EQ(standardOutputOf([] { CGlobal::printMessage(QStringLiteral("line"), true); }), QByteArray("line\n"));
    EXPECT_EQ(standardOutputOf([] { CGlobal::printWithTime(QStringLiteral("stamped")); }),
              QByteArray("20:09:15:042::stamped\n"));
}

TEST(GlobalHexLog, BytesAsLowerCaseHexWithoutLeadingZero)
{
    CCapturedLog log;
    const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0x10};
    CGlobal::logHexBytes(bytes, 4);
    EXPECT_TRUE(log.entries().endsWith("] :: 0 f ab 10\n\n"));
}

TEST(GlobalReadPassword, PlainLineWhenInputIsNotATerminal)
{
    QString line;
    const QByteArray out = standardOutputOf([&] {
        line = withPipedInput("se\x7f" "cret\nrest", [] { return CGlobal::readPassword(QStringLiteral("Key:"), true); });
    });
    EXPECT_EQ(line, QStringLiteral("se\x7f" "cret"));
    EXPECT_EQ(out, QByteArray("Key:\n\n")) << "nothing is echoed";
}

TEST(GlobalReadPassword, EndOfInputEndsTheLine)
{
    QString line;
    standardOutputOf([&] { line = withPipedInput("abc", [] { return CGlobal::readPassword(QStringLiteral("?"), false); }); });
    EXPECT_EQ(line, QStringLiteral("abc"));
    standardOutputOf([&] { line = withPipedInput("", [] { return CGlobal::readPassword(QStringLiteral("?"), false); }); });
    EXPECT_EQ(line, QString());
}

TEST(GlobalReadPassword, PromptPasswordTrimsAndHasADefaultPrompt)
{
    QString line;
    const QByteArray out =
        standardOutputOf([&] { line = withPipedInput("  pw  \n", [] { return CGlobal::promptPassword(QString()); }); });
    EXPECT_EQ(line, QStringLiteral("pw"));
    EXPECT_EQ(out, QByteArray("Password: \n\n"));
}

// What a reader running on a pseudo-terminal returned, and what the terminal showed.
struct CTerminalRun
{
    QByteArray result;
    QByteArray shown;
};

QByteArray readUntil(int fd, QByteArray &shown, const QByteArray &wanted)
{
    char buffer[256];
    while (!shown.contains(wanted)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        shown.append(buffer, int(n));
    }
    return shown;
}

// Runs the reader in a child on a new pseudo-terminal. Once the prompt is shown the keys are typed;
// with `hangUpAfter` set, the terminal is closed as soon as that text has been echoed.
CTerminalRun runOnTerminal(const std::function<QString()> &reader, const QByteArray &prompt, const QByteArray &keys,
                           const QByteArray &hangUpAfter = QByteArray())
{
    int resultPipe[2];
    if (::pipe(resultPipe) != 0)
        return {};
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::close(resultPipe[0]);
        ::signal(SIGHUP, SIG_IGN);
        const QByteArray result = reader().toUtf8();
        ssize_t written = ::write(resultPipe[1], result.constData(), size_t(result.size()));
        ::_exit(written == result.size() ? 0 : 1);
    }
    ::close(resultPipe[1]);
    CTerminalRun run;
    if (child < 0) {
        ::close(resultPipe[0]);
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    // The reader turns line editing off before it shows the prompt.
    readUntil(master, run.shown, prompt + "\r\n");
    EXPECT_EQ(::write(master, keys.constData(), size_t(keys.size())), keys.size());
    if (!hangUpAfter.isEmpty()) {
        readUntil(master, run.shown, hangUpAfter);
        ::close(master);
        master = -1;
    }
    char buffer[256];
    for (ssize_t n; (n = ::read(resultPipe[0], buffer, sizeof buffer)) > 0;)
        run.result.append(buffer, int(n));
    ::close(resultPipe[0]);
    if (master >= 0) {
        readUntil(master, run.shown, "\x01never");
        ::close(master);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return run;
}

TEST(GlobalReadPasswordTerminal, DelTakesBackTheLastCharacter)
{
    const CTerminalRun run = runOnTerminal([] { return CGlobal::readPassword(QStringLiteral("Password:"), false); },
                                           "Password:", "\x7f" "ab\x7f" "c\r");
    EXPECT_EQ(run.result, QByteArray("ac"));
    EXPECT_EQ(run.shown, QByteArray("Password:\r\n\r\n")) << "nothing typed is shown";
}

TEST(GlobalReadPasswordTerminal, EchoShowsTypingAndErasesOnDel)
{
    const CTerminalRun run = runOnTerminal([] { return CGlobal::readPassword(QStringLiteral("Path:"), true); },
                                           "Path:", "\x7f" "ab\x7f" "c\r");
    EXPECT_EQ(run.result, QByteArray("ac"));
    EXPECT_EQ(run.shown, QByteArray("Path:\r\nab\b \bc\r\n"));
}

TEST(GlobalReadPasswordTerminal, DelTakesBackAWholeMultiByteCharacter)
{
    const CTerminalRun run = runOnTerminal([] { return CGlobal::readPassword(QStringLiteral("P:"), false); }, "P:",
                                           "x\xc3\xa9\x7f" "e\r");
    EXPECT_EQ(run.result, QByteArray("xe"));
}

TEST(GlobalReadPasswordTerminal, EndOfInputEndsTheLine)
{
    const CTerminalRun run =
        runOnTerminal([] { return CGlobal::readPassword(QStringLiteral("Key:"), true); }, "Key:", "xy", "xy");
    EXPECT_EQ(run.result, QByteArray("xy"));
}

TEST(GlobalReadPasswordTerminal, TerminalSettingsAreRestored)
{
    const CTerminalRun run = runOnTerminal(
        [] {
            termios before{};
            ::tcgetattr(STDIN_FILENO, &before);
            const QString line = CGlobal::readPassword(QStringLiteral("Key:"), false);
            const int c = CGlobal::readCharNoEcho();
            termios after{};
            ::tcgetattr(STDIN_FILENO, &after);
            const bool same = before.c_lflag == after.c_lflag;
            return line + QLatin1Char(char(c)) + (same ? QStringLiteral(" restored") : QStringLiteral(" changed"));
        },
        "Key:", "pw\rZ");
    EXPECT_EQ(run.result, QByteArray("pwZ restored"));
}

TEST(GlobalReadPasswordTerminal, PromptPasswordShowsTheDefaultPrompt)
{
    const CTerminalRun run = runOnTerminal([] { return CGlobal::promptPassword(QString()); }, "Password: ",
                                           " s3cret \r");
    EXPECT_EQ(run.result, QByteArray("s3cret"));
    EXPECT_FALSE(run.shown.contains("s3cret"));
}

} // namespace
