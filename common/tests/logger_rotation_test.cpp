// Choice of the log file, rotation at the size limit, and the global logger's set-up.
#include "logger_testfakes.h"
#include "testroot.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>

namespace {

// These tests drive the choice of a log file by CGlobal::rotateLogFile and the life of the one
// global logger built on that choice. A table of directory contents fixes which path comes back
// and which files survive, and two single tests add a missing directory and a directory with a log
// file's name. The later tests then start, use, end and restart the global logger through CGlobal
// and VYN_LOG. The logger and its path are process-wide, so each of those tests must leave them
// empty for the next. The file is chosen when the logger is built, so a full file has an effect
// only after a rebuild.
constexpr qint64 kLimit = 10000000;

struct RotationCase
{
    const char *name;
    QString base;
    std::map<QString, qint64> files; // name and size
    QString chosen;
    // File names expected in the directory afterwards, in text order as sortedEntries gives them,
    // so "vyn_10.log" stands before "vyn_9.log". A newly chosen file is not among them, because
    // the call only names it and does not create it.
    QStringList remaining;
};

class LogRotationTest : public ::testing::TestWithParam<RotationCase>
{
protected:
    CTestRoot m_root;
    // Calls make() on m_root while the fixture is being built, so m_root has to stay declared
    // before it.
    QString m_dir = m_root.make(QStringLiteral("/opt/vyn/tmp"));
};

QStringList sortedEntries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::Files);
    names.sort();
    return names;
}

TEST_P(LogRotationTest, ChoosesTheFileAndDeletesOlderOnes)
{
    const RotationCase &c = GetParam();
    for (const auto &file : c.files) {
        QFile f(m_dir + QLatin1Char('/') + file.first);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Sets the size without writing that many bytes. The file closes at the end of each pass,
        // before the directory is examined.
        ASSERT_TRUE(f.resize(file.second));
    }
    EXPECT_EQ(CGlobal::rotateLogFile(m_dir, c.base), m_dir + QLatin1Char('/') + c.chosen);
    EXPECT_EQ(sortedEntries(m_dir), c.remaining);
}

// With vyn_3 at 10000000 bytes beside vyn_1 and vyn_2, the limit counts as reached: the answer is
// vyn_4, vyn_3 stays and the two older ones go. One byte less and vyn_3 is used further with
// nothing deleted. Only the file with the highest number is measured, so a full vyn_9 does not
// matter while vyn_10 holds 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LogRotationTest,
    ::testing::Values(
        RotationCase{"EmptyDirectory", "vyn", {}, "vyn_1.log", {}},
        RotationCase{"EmptyDirectoryService", "vynservice", {}, "vynservice_1.log", {}},
        RotationCase{"NewestUnderTheLimit", "vyn", {{"vyn_3.log", kLimit - 1}, {"vyn_2.log", 10}}, "vyn_3.log",
                     {"vyn_2.log", "vyn_3.log"}},
        RotationCase{"NewestAtTheLimit",
                     "vyn",
                     {{"vyn_3.log", kLimit}, {"vyn_1.log", 10}, {"vyn_2.log", 10}},
                     "vyn_4.log",
                     {"vyn_3.log"}},
        RotationCase{"SingleFileAtTheLimit", "vyn", {{"vyn_7.log", kLimit}}, "vyn_8.log", {"vyn_7.log"}},
        RotationCase{"NumbersCompareAsNumbers", "vyn", {{"vyn_9.log", kLimit}, {"vyn_10.log", 5}}, "vyn_10.log",
                     {"vyn_10.log", "vyn_9.log"}},
        RotationCase{"TenIsNewerThanNine", "vyn", {{"vyn_9.log", 5}, {"vyn_10.log", kLimit}}, "vyn_11.log",
                     {"vyn_10.log"}},
        RotationCase{"NameWithoutNumberCountsAsZero", "vyn", {{"vyn_old.log", 5}, {"vyn_2.log", kLimit}},
                     "vyn_3.log", {"vyn_2.log"}},
        RotationCase{"OtherBaseIsNotListed", "vyn", {{"vynservice_5.log", kLimit}}, "vyn_1.log",
                     {"vynservice_5.log"}},
        RotationCase{"OtherBaseIsNotListedService", "vynservice", {{"vyn_5.log", kLimit}, {"vyn_4.log", 1}},
                     "vynservice_1.log", {"vyn_4.log", "vyn_5.log"}},
        RotationCase{"ServiceRotates", "vynservice", {{"vynservice_1.log", kLimit + 7}, {"vyn_1.log", kLimit}},
                     "vynservice_2.log", {"vyn_1.log", "vynservice_1.log"}}),
    [](const ::testing::TestParamInfo<RotationCase> &info) { return std::string(info.param.name); });

TEST(LogRotation, MissingDirectoryGivesTheFirstName)
{
    CTestRoot root;
    const QString dir = root.path() + QStringLiteral("/nowhere");
    EXPECT_EQ(CGlobal::rotateLogFile(dir, QStringLiteral("vyn")), dir + QStringLiteral("/vyn_1.log"));
}

TEST(LogRotation, DirectoriesAreNotLogFiles)
{
    CTestRoot root;
    const QString dir = root.make(QStringLiteral("/opt/vyn/tmp"));
    // Were this directory counted, the answer would carry a number of at least 5 instead of 1.
    QDir().mkpath(dir + QStringLiteral("/vyn_5.log"));
    EXPECT_EQ(CGlobal::rotateLogFile(dir, QStringLiteral("vyn")), dir + QStringLiteral("/vyn_1.log"));
}

class GlobalLoggerTest : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so the logger ends while the test root and the syslog
    // capture still exist.
    void TearDown() override
    {
        CGlobal::closeLogs();
        globalLogFilePath().clear();
    }

    CTestRoot m_root;
    CSyslogCapture m_syslog;
};

TEST_F(GlobalLoggerTest, InitLoggingOpensTheFirstFileOfTheLogDirectory)
{
    const QString dir = m_root.make(QStringLiteral("/opt/vyn/tmp"));
    CGlobal::initLogging(QStringLiteral("vyn"));
    ASSERT_NE(globalLogger(), nullptr);
    EXPECT_EQ(globalLogger()->name(), QStringLiteral("Global"));
    EXPECT_EQ(globalLogger()->id(), 1);
    EXPECT_EQ(globalLogFilePath(), dir + QStringLiteral("/vyn_1.log"));

    VYN_LOG(CLogger::Info, QStringLiteral("first entry"));
    const QByteArray text = readWholeFile(globalLogFilePath());
    EXPECT_TRUE(text.contains("*          VYN Log"));
    // The source file appears by its bare name, with no directory between the bracket and the
    // name.
    EXPECT_TRUE(text.contains(" :: [logger_rotation_test.cpp:"));
    EXPECT_TRUE(text.contains("] :: first entry\n\n"));
}

TEST_F(GlobalLoggerTest, SecondInitKeepsTheLogger)
{
    m_root.make(QStringLiteral("/opt/vyn/tmp"));
    CGlobal::initLogging(QStringLiteral("vyn"));
    CLogger *first = globalLogger();
    // The different base name has no effect while a logger exists; only destroyGlobalLogger or
    // closeLogs makes room for a new one.
    CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
    EXPECT_EQ(globalLogger(), first);
}

TEST_F(GlobalLoggerTest, RebuildingAfterTheLimitStartsTheNextFile)
{
    const QString dir = m_root.make(QStringLiteral("/opt/vyn/tmp"));
    CGlobal::initLogging(QStringLiteral("vynservice"));
    VYN_LOG(CLogger::Info, QStringLiteral("run one"));
    {
        QFile file(globalLogFilePath());
        ASSERT_TRUE(file.resize(kLimit));
    }
    CGlobal::destroyGlobalLogger();
    EXPECT_EQ(globalLogger(), nullptr);
    // With no global logger the macro must do nothing rather than use the null pointer.
    VYN_LOG(CLogger::Info, QStringLiteral("nobody hears this"));

    CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
    EXPECT_EQ(globalLogFilePath(), dir + QStringLiteral("/vynservice_2.log"));
    VYN_LOG(CLogger::Info, QStringLiteral("run two"));
    EXPECT_TRUE(readWholeFile(globalLogFilePath()).contains("run two"));
    // The full file is the newest one at the time of the rotation, so it is kept beside its
    // successor.
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/vynservice_1.log")));
}

TEST_F(GlobalLoggerTest, WithoutTheLogDirectoryEveryEntryIsDropped)
{
    CGlobal::initLogging(QStringLiteral("vyn"));
    ASSERT_NE(globalLogger(), nullptr);
    VYN_LOG(CLogger::Error, QStringLiteral("dropped"));
    EXPECT_FALSE(QFile::exists(globalLogFilePath()));
    // The entry is not diverted to syslog either when its file cannot be written.
    EXPECT_TRUE(CSyslogCapture::taken().empty());
}

TEST_F(GlobalLoggerTest, CloseLogsEndsTheGlobalLogger)
{
    m_root.make(QStringLiteral("/opt/vyn/tmp"));
    CGlobal::initLogging(QStringLiteral("vyn"));
    CGlobal::closeLogs();
    EXPECT_EQ(globalLogger(), nullptr);
    // A repeated call must be harmless; TearDown adds one more after it.
    CGlobal::closeLogs();
}

} // namespace
