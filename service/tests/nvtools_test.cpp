// The service routine over its tick and wait, the stop signals, the wait between ticks on the
// replaceable clock, and the start-up rules of the entry.
#include "app/nvtools.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "namespaces_logcapture.h"
#include "testroot.h"
#include "wallclockstep.h"

#include <gtest/gtest.h>

#include <QFile>

#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Sleeps advance the clock at once.
class CSteppingClock : public CClock
{
public:
    // The clock is installed for the scope of the object and taken out by the destructor, so no
    // pointer to a dead clock stays behind. Use one at a time: a second would replace the first.
    CSteppingClock() { CClock::setInstance(this); }
    ~CSteppingClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return m_now; }
    // The time moves by exactly what was slept, so code that measures its wait with now() still
    // comes to an end, and a wait of 86,400 ms takes no real time.
    void sleepMilliseconds(int milliseconds) override
    {
        m_sleeps.push_back(milliseconds);
        m_now = m_now.addMSecs(milliseconds);
    }
    std::vector<int> m_sleeps;

private:
    QDateTime m_now = QDateTime(QDate(2026, 1, 1), QTime(12, 0));
};

// Runs startOnLinuxAsService with steps that count and record instead of reaching a controller.
// Paths lie under the test root; a test creates /var/run/vmware itself, because one of them needs
// that directory to be impossible.
class ServiceRoutine : public ::testing::Test
{
protected:
    QString pidFile() const { return root.path() + QLatin1String(vynconst::kServicePidFile); }

    // The steps of a service whose tick runs `tick` and records what the stop steps saw.
    CServiceSteps steps(std::function<void()> tick)
    {
        // The three members are the tick, the wait and setServiceState, in that order. The lambdas
        // hold the fixture's pointer, so the steps must not outlive the test.
        return {[this, tick] {
                    ++ticks;
                    // Read before the test's own tick runs, since that tick may overwrite the pid
                    // file, raise a signal or throw.
                    pidDuringTick = readPid();
                    tick();
                },
                [this] { ++waits; },
                [this](const QString &state) {
                    states << state;
                    pidAtStop = QFile::exists(pidFile());
                    return true;
                }};
    }
    // Gives an empty string when the file cannot be opened, which no real pid equals.
    QString readPid() const
    {
        QFile file(pidFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    }

    CTestRoot root;
    CLogCapture log;
    int ticks = 0;
    int waits = 0;
    QString pidDuringTick;
    // Starts as true, so that false proves two things: the state step ran, and the pid file was
    // already gone by then.
    bool pidAtStop = true;
    QStringList states;
};

TEST_F(ServiceRoutine, AStopSignalEndsTheLoopAndTheStopStepsRun)
{
    // Both runs share one process. The second reaching two ticks shows that a stop flag left by
    // the first does not end it early.
    for (int signalNumber : {SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(signalNumber);
        root.make(QStringLiteral("/var/run/vmware"));
        ticks = waits = 0;
        states.clear();
        int seen = 0;
        // The signal comes within the second tick, yet the wait behind it is still entered: tick,
        // wait, tick with signal, wait, end. That gives two of both, so the flag ends the loop
        // after the wait and not between tick and wait.
        const int status = startOnLinuxAsService(steps([&] {
            if (++seen == 2)
                ::raise(signalNumber);
        }));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ticks, 2);
        EXPECT_EQ(waits, 2);
        EXPECT_EQ(pidDuringTick, QString::number(::getpid()));
        EXPECT_FALSE(QFile::exists(pidFile()));
        EXPECT_FALSE(pidAtStop);
        EXPECT_EQ(states, QStringList{QStringLiteral("Stopped")});
    }
    const QStringList expected{QStringLiteral("[INFO] VYN: startOnLinuxAsService"),
                               QStringLiteral("[INFO] NVTools: closeStandardFds"),
                               QStringLiteral("[INFO] Service started"),
                               QStringLiteral("[INFO] NVTools: writeLinuxServicePidToFile"),
                               QStringLiteral("[INFO] Starting polling loop"),
                               QStringLiteral("[INFO] In killSignalHandler(); received kill signal"),
                               QStringLiteral("[INFO] Service stopped"),
                               QStringLiteral("[INFO] NVTools: deleteLinuxServicePidFile")};
    // One run writes eight entries and the log is not cleared between runs, so the first eight are
    // the SIGTERM run and the rest the SIGUSR1 run. Comparing the whole rest also rules out extra
    // entries.
    EXPECT_EQ(log.entries().mid(0, expected.size()), expected);
    EXPECT_EQ(log.entries().mid(expected.size()), expected);
}

TEST_F(ServiceRoutine, InterruptAndHangUpEndTheServiceAsTerminateDoes)
{
    for (int signalNumber : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        root.make(QStringLiteral("/var/run/vmware"));
        states.clear();
        EXPECT_EQ(startOnLinuxAsService(steps([signalNumber] { ::raise(signalNumber); })), 0);
        EXPECT_FALSE(QFile::exists(pidFile()));
        EXPECT_EQ(states, QStringList{QStringLiteral("Stopped")});
    }
    EXPECT_EQ(log.entries().count(QStringLiteral("[INFO] Service stopped")), 2);
}

// A pid file another process wrote meanwhile is its own: the stop leaves it.
TEST_F(ServiceRoutine, OnlyItsOwnPidFileGoesWithTheService)
{
    root.make(QStringLiteral("/var/run/vmware"));
    // The parent's pid is a real process number that differs from this process's own, so the stop
    // has to compare the content of the file, not just find the file there.
    const QByteArray other = QByteArray::number(::getppid());
    EXPECT_EQ(startOnLinuxAsService(steps([&] {
                  QFile file(pidFile());
                  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                  file.write(other);
                  file.close();
                  ::raise(SIGTERM);
              })),
              0);
    EXPECT_EQ(readPid().toLatin1(), other);
    EXPECT_TRUE(log.entries().contains(QStringLiteral("[INFO] The pid file names process %1, not this one; it stays")
                                           .arg(QString::fromLatin1(other))));
}

TEST_F(ServiceRoutine, APidFileThatCannotBeWrittenEndsTheRunBeforeTheLoop)
{
    root.make(QStringLiteral("/var/run"));
    // A regular file takes the place of the directory, so the pid file cannot be created even when
    // the tests run as root, whom missing write permission would not stop.
    QFile blocker(root.path() + QStringLiteral("/var/run/vmware"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(startOnLinuxAsService(steps([] {})), 1);
    EXPECT_EQ(ticks, 0);
    // The stop steps are skipped as well: a service that did not get as far as its loop reports no
    // "Stopped".
    EXPECT_TRUE(states.isEmpty());
    EXPECT_TRUE(log.contains(CLogger::Error, QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file")));
    EXPECT_FALSE(log.entries().contains(QStringLiteral("[INFO] Starting polling loop")));
}

// A std::exception is logged as an error with its text, anything else as an info line without
// detail. Either way the status is 1, the pid file goes and "Stopped" is reported, but the
// "Service stopped" line of a regular end is not written.
TEST_F(ServiceRoutine, WhatEscapesTheLoopIsLoggedAndTheStopStepsStillRun)
{
    struct CCase
    {
        std::function<void()> tick;
        int level;
        QString entry;
    };
    const std::vector<CCase> cases{
        {[] { throw std::runtime_error("tick broke"); }, CLogger::Error, QStringLiteral("Application error: tick broke")},
        {[] { throw 7; }, CLogger::Info, QStringLiteral("Unknown application error")}};
    for (const CCase &c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        root.make(QStringLiteral("/var/run/vmware"));
        states.clear();
        EXPECT_EQ(startOnLinuxAsService(steps(c.tick)), 1);
        EXPECT_TRUE(log.contains(c.level, c.entry));
        EXPECT_FALSE(QFile::exists(pidFile()));
        EXPECT_EQ(states, QStringList{QStringLiteral("Stopped")});
    }
    EXPECT_FALSE(log.entries().contains(QStringLiteral("[INFO] Service stopped")));
}

TEST_F(ServiceRoutine, AFailingStopStepDoesNotKeepTheOthersFromRunning)
{
    root.make(QStringLiteral("/var/run/vmware"));
    CServiceSteps failing = steps([] { ::raise(SIGTERM); });
    // The loop itself ends regularly by the signal. The throw from the state step alone turns the
    // status into 1, and the pid file must be gone regardless.
    failing.setServiceState = [](const QString &) -> bool { throw std::runtime_error("no controller"); };
    EXPECT_EQ(startOnLinuxAsService(failing), 1);
    EXPECT_FALSE(QFile::exists(pidFile()));
    EXPECT_TRUE(log.contains(CLogger::Error, QStringLiteral("Application error: no controller")));
}

// A cycle is a full 5,000 ms and the limit is checked after it. For 86,400 ms, 17 cycles make
// 85,000, still short, so an 18th runs and the wait ends at 90,000. A limit of 0 or a stop flag
// already set still costs one cycle.
TEST(ServiceWait, CyclesOfFiveSecondsUntilTheLimitOrTheStopFlag)
{
    struct CCase
    {
        int limit;
        bool stopped;
        size_t cycles;
    };
    // 5 minutes (300 ms) and 1,440 minutes (86,400 ms) of the polling interval times 60.
    for (const CCase &c : {CCase{0, false, 1}, CCase{300, false, 1}, CCase{86400, false, 18}, CCase{86400, true, 1}}) {
        SCOPED_TRACE(c.limit);
        CSteppingClock clock;
        // The handler is called directly, so this works without installed signal handlers. The
        // flag it sets is process-wide and would shorten the next case's wait, hence the clear at
        // the end of the loop body.
        if (c.stopped)
            killSignalHandler(SIGTERM);
        waitForMilliseconds(c.limit);
        EXPECT_EQ(clock.m_sleeps, std::vector<int>(c.cycles, 5000));
        clearKillSignal();
    }
}

// Values outside 2 to 1440 become 5 rather than the nearest bound. The check has to come before
// the multiplication by 60: 35,791,395 times 60 is 2,147,483,700, just past the largest 32-bit
// int.
TEST(ServiceWait, TheIntervalIsKeptWithinTwoAndFourteenHundredFortyMinutes)
{
    const std::vector<std::pair<int, int>> table{{2, 2},   {1440, 1440}, {17, 17},       {1, 5},
                                                 {0, 5},   {-3, 5},      {1441, 5},      {35791395, 5},
                                                 {INT_MAX, 5}, {INT_MIN, 5}};
    for (const auto &[stored, used] : table)
        EXPECT_EQ(pollingIntervalInRange(stored), used) << stored;
}

TEST(ServiceWait, AStepOfTheTimeOfDayNeitherStretchesNorCutsTheWait)
{
    // One hour back and one hour forward. A wait measured by the time of day would end right after
    // the forward step, and would need 720 more cycles of 5,000 ms after the backward one; 18
    // cycles in both cases show that neither happens.
    for (const qint64 step : {-3600000LL, 3600000LL}) {
        SCOPED_TRACE(step);
        CSteppingClock clock;
        CWallClockStep wall;
        wall.stepAtNextSleep(step);
        waitForMilliseconds(86400);
        EXPECT_EQ(clock.m_sleeps, std::vector<int>(18, 5000));
    }
}

TEST(ServiceSignals, OnlyTheStopSignalsAreHandledAndTheCallsTheyInterruptGoOn)
{
    clearKillSignal();
    installSignalHandlers();
    struct sigaction action;
    for (int handled : {SIGTERM, SIGUSR1, SIGINT, SIGHUP}) {
        SCOPED_TRACE(handled);
        // With a null new action, sigaction only reads the current one, so the check leaves the
        // handlers as installed.
        ASSERT_EQ(sigaction(handled, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, &killSignalHandler);
        // With SA_RESTART, a blocking call such as read() resumes after the handler instead of
        // failing with EINTR.
        EXPECT_TRUE(action.sa_flags & SA_RESTART);
    }
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &action), 0);
    EXPECT_NE(action.sa_handler, &killSignalHandler);
    EXPECT_FALSE(isKillSignalReceived());
    ::raise(SIGUSR1);
    // raise() returns after the handler has run in this thread, so the flag can be read at once.
    EXPECT_TRUE(isKillSignalReceived());
    clearKillSignal();
}

// Two results count as success, 0 and 34. The neighbours 33 and 35 pin 34 as a single value and
// not the edge of a range, and a negative result becomes 1 too.
TEST(EntryRules, TheExitStatusOfACommandsResult)
{
    const std::vector<std::pair<int, int>> table{{0, 0}, {34, 0}, {1, 1}, {28, 1}, {33, 1}, {35, 1}, {-1, 1}};
    for (const auto &[result, status] : table)
        EXPECT_EQ(exitStatusOf(result), status) << result;
}

// A match may lie anywhere, even inside a longer word such as "x/svcx", and one argument may carry
// several words. A null string matches nothing.
TEST(EntryRules, WordsAreSearchedInTheFirstArgumentAsSubstringsOfAnyCase)
{
    EXPECT_TRUE(firstArgumentHas(QStringLiteral("/SVC"), "/svc"));
    EXPECT_TRUE(firstArgumentHas(QStringLiteral("x/svcx"), "/svc"));
    EXPECT_TRUE(firstArgumentHas(QStringLiteral("-status -Installer"), "-installer"));
    EXPECT_FALSE(firstArgumentHas(QStringLiteral("-version"), "/svc"));
    EXPECT_FALSE(firstArgumentHas(QString(), "/svc"));
}

TEST(EntryRules, TheInstallerLockCountsOnlyAsARegularFileOfRootOrTheAgentsUser)
{
    CTestRoot root;
    const QString dir = root.make(QStringLiteral("/tmp"));
    const QString lock = dir + QStringLiteral("/installer.lock");
    EXPECT_FALSE(isInstallerLockHeld(dir));

    const QString elsewhere = root.path() + QStringLiteral("/elsewhere");
    QFile target(elsewhere);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    // The link points to a regular file that this process owns, so following it would wrongly find
    // a lock. The link itself must be judged.
    ASSERT_TRUE(QFile::link(elsewhere, lock));
    EXPECT_FALSE(isInstallerLockHeld(dir));
    QFile::remove(lock);

    ASSERT_TRUE(QDir().mkdir(lock));
    EXPECT_FALSE(isInstallerLockHeld(dir));
    QDir().rmdir(lock);

    QFile file(lock);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(isInstallerLockHeld(dir));
    // Giving the file away needs root, so the foreign-owner case is left out for other users. Here
    // the process runs as root, and uid 4242 is neither root nor its own user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(lock.toLocal8Bit().constData(), 4242, 4242), 0);
        EXPECT_FALSE(isInstallerLockHeld(dir));
    }
}

// The value is overwritten in place, one star per character, so the argument keeps its length. The
// name is found in either case but only at the start of a word, which leaves XTESKPASSWORD alone,
// and the value ends at a blank, which keeps "-installer" readable.
TEST(EntryRules, CredentialValuesAreOverwrittenInTheArgumentVector)
{
    struct CCase
    {
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    };
    const std::vector<CCase> cases{
        {{"vyn", "-register", "teskusername=admin", "TESKPASSWORD=s3cret"},
         {"vyn", "-register", "teskusername=admin", "TESKPASSWORD=******"}},
        {{"vyn", "-register teskpassword=abc -installer"}, {"vyn", "-register teskpassword=*** -installer"}},
        {{"vyn", "-register", "TESKPASSWORD="}, {"vyn", "-register", "TESKPASSWORD="}},
        {{"vyn", "-register", "XTESKPASSWORD=abc"}, {"vyn", "-register", "XTESKPASSWORD=abc"}},
        {{"vyn", "-status"}, {"vyn", "-status"}}};
    for (const CCase &c : cases) {
        // The function writes through char pointers, so it gets a copy that can be modified. The
        // pointers in argv refer to these strings, so storage must not change size while they are
        // in use.
        std::vector<std::string> storage = c.arguments;
        std::vector<char *> argv;
        for (std::string &argument : storage)
            argv.push_back(argument.data());
        // As in main, a null pointer closes the vector and is not part of the count. It is dropped
        // again before the strings are read back.
        argv.push_back(nullptr);
        hideCredentialArguments(int(storage.size()), argv.data());
        std::vector<std::string> result(argv.begin(), argv.end() - 1);
        EXPECT_EQ(result, c.expected);
    }
}

} // namespace
