// Audit buffers of the logger and their hand-off to the audit log.
#include "logger_testfakes.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Expected at the start of a handed-over text: the version line padded to 122 characters and two
// newlines, 124 bytes in all. The size tests count on this number.
const QString kHeader = QStringLiteral("VYN Version: 4.7.0..NVTOOLS_SVN_BRANCH.NVTOOLS_SVN_VERSION.x64").leftJustified(122)
                        + QStringLiteral("\n\n");

// Joins a logger with one file, a fixed clock and a fake audit log that notes in m_audit what it
// is given. A plain log() hands nothing over until an audit log has been built, so tests of the
// size limit call buildAuditLog() first.
class LoggerAuditTest : public ::testing::Test
{
protected:
    LoggerAuditTest()
    {
        m_logger.initialize();
        m_logger.addLogFile(m_path, QStringLiteral("Test Log"));
    }

    // A record builds the audit log without an entry in the file or a buffer.
    void buildAuditLog()
    {
        m_logger.writeAuditRecord(QStringLiteral("built"), 0, QString(), false, 3, 1);
        // The record was only the means to get the audit log built and must not show up in later
        // checks.
        m_audit.records.clear();
    }

    // An entry of exactly 100 bytes without source: "[WARN] :: " + time + " :: " + 57 characters + "\n\n".
    void warn100(char fill = 'w') { m_logger.log(m_path, CLogger::Warn, nullptr, 0, QString(57, QLatin1Char(fill))); }
    // The expected form of a warn100() entry: 10 + 27 + 4 + 57 + 2 = 100 bytes, with the time of
    // m_clock.
    static QString entry100(char fill = 'w')
    {
        return QStringLiteral("[WARN] :: Dec-15-2026 08:09:15:042 am :: ") + QString(57, QLatin1Char(fill))
               + QStringLiteral("\n\n");
    }

    // Members are built in this order and destroyed in reverse. The path needs the directory, the
    // factory needs the audit state, and the logger comes last so that it goes first, while clock,
    // capture and factory still live.
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("audit.log"));
    CInstalledFakeClock m_clock{QDateTime(QDate(2026, 12, 15), QTime(8, 9, 15, 42))};
    CSyslogCapture m_syslog;
    CFakeAuditState m_audit;
    CFakeAuditFactory m_factory{m_audit};
    CLogger m_logger{QStringLiteral("Test"), 0, false, CLogger::LineLayout};
};

struct TargetCase
{
    const char *name;
    int level;
    // 0 leaves the choice to the level: Warn and Error then go to the buffer of code 7, Info to
    // none.
    int targets;
    int code; // the code the entry is handed over under, 0 for none
};

class LoggerAuditTargetTest : public LoggerAuditTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(LoggerAuditTargetTest, EntryLandsInTheBufferOfItsTargets)
{
    const TargetCase &c = GetParam();
    m_logger.log(m_path, c.level, nullptr, 0, QStringLiteral("x"), c.targets);
    m_logger.flushAuditLog();
    if (c.code == 0) {
        EXPECT_TRUE(m_audit.texts.empty());
        return;
    }
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].second, c.code);
    // The buffer holds the same bytes as the file's entries, without the file's banner but with
    // the version header in front.
    EXPECT_EQ(m_audit.texts[0].first, kHeader + QString::fromUtf8(entriesOf(m_path)));
}

INSTANTIATE_TEST_SUITE_P(Targets, LoggerAuditTargetTest,
                         ::testing::Values(TargetCase{"InfoDefault", CLogger::Info, 0, 0},
                                           TargetCase{"WarnDefault", CLogger::Warn, 0, 7},
                                           TargetCase{"ErrorDefault", CLogger::Error, 0, 7},
                                           TargetCase{"InfoComponentLog", CLogger::Info, 1, 1},
                                           TargetCase{"InfoSix", CLogger::Info, 6, 7},
                                           TargetCase{"WarnService", CLogger::Warn, 7, 7},
                                           TargetCase{"InfoInstaller", CLogger::Info, 8, 8},
                                           TargetCase{"ErrorInstaller", CLogger::Error, 8, 8},
                                           TargetCase{"InfoUnknownTarget", CLogger::Info, 3, 0}),
                         [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

TEST_F(LoggerAuditTest, DebugEntryWithDebugOffReachesNoBuffer)
{
    // Target 7 collects Info entries, so an empty result here comes from the level alone.
    m_logger.log(m_path, CLogger::Debug, nullptr, 0, QStringLiteral("x"), 7);
    m_logger.flushAuditLog();
    EXPECT_TRUE(m_audit.texts.empty());
}

TEST_F(LoggerAuditTest, FlushSendsBuffersInOrderUnderTheirCodes)
{
    // Logged in the reverse of the expected order, so the order of hand-off cannot come from the
    // order of the entries.
    m_logger.log(m_path, CLogger::Info, nullptr, 0, QStringLiteral("c"), 8);
    m_logger.log(m_path, CLogger::Info, nullptr, 0, QStringLiteral("b"), 7);
    m_logger.log(m_path, CLogger::Info, nullptr, 0, QStringLiteral("a"), 1);
    m_logger.flushAuditLog();
    ASSERT_EQ(m_audit.texts.size(), 3u);
    EXPECT_EQ(m_audit.texts[0].second, 1);
    EXPECT_EQ(m_audit.texts[1].second, 7);
    EXPECT_EQ(m_audit.texts[2].second, 8);
    EXPECT_TRUE(m_audit.texts[0].first.endsWith(QStringLiteral(":: a\n\n")));
    m_logger.flushAuditLog();
    EXPECT_EQ(m_audit.texts.size(), 3u) << "emptied buffers are not sent again";
}

TEST_F(LoggerAuditTest, HandOffOnlyAbove1024Bytes)
{
    buildAuditLog();
    ASSERT_EQ(m_audit.built, 1);
    for (int i = 0; i < 9; ++i)
        warn100();
    ASSERT_EQ(entriesOf(m_path).size(), 900) << "entries of 100 bytes";
    EXPECT_TRUE(m_audit.texts.empty()) << "the header and nine entries make exactly 1,024 bytes";

    // The tenth entry makes 124 + 1,000 = 1,124 bytes, so log() itself hands the buffer over, this
    // entry included.
    warn100();
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].second, 7);
    EXPECT_EQ(m_audit.texts[0].first.toUtf8().size(), 1124);
    EXPECT_EQ(m_audit.texts[0].first, kHeader + entry100().repeated(10));
}

TEST_F(LoggerAuditTest, NothingIsHandedOverFromAThreadThatDefersHandOffs)
{
    buildAuditLog();
    {
        // Holds back both the hand-off inside log() and the explicit flush, but only for this
        // thread: 124 + 1,200 = 1,324 bytes are waiting.
        const CAuditHandOffDeferral deferral;
        for (int i = 0; i < 12; ++i)
            warn100();
        m_logger.flushAuditLog();
        EXPECT_TRUE(m_audit.texts.empty());
        // One entry from a thread without a deferral finds the buffer above the limit and sends
        // it. The join must come before m_audit is read.
        std::thread other([this] { warn100('o'); });
        other.join();
        EXPECT_EQ(m_audit.texts.size(), 1u) << "another thread hands over";
    }
    m_audit.texts.clear();
    // The other thread emptied the buffer, so it takes ten new entries to pass the limit again.
    for (int i = 0; i < 10; ++i)
        warn100();
    ASSERT_EQ(m_audit.texts.size(), 1u) << "handed over once the deferral is gone";
    EXPECT_EQ(m_audit.texts[0].first, kHeader + entry100().repeated(10));
}

TEST_F(LoggerAuditTest, FailedHandOffKeepsTheBufferForTheNextEntry)
{
    buildAuditLog();
    // One refusal; with no answers left the fake accepts. Refused texts are noted too, so the size
    // of texts counts attempts.
    m_audit.answers = {false};
    for (int i = 0; i < 10; ++i)
        warn100('a');
    ASSERT_EQ(m_audit.texts.size(), 1u) << "the first hand-off fails";

    warn100('b');
    ASSERT_EQ(m_audit.texts.size(), 2u);
    EXPECT_EQ(m_audit.texts[1].first, kHeader + entry100('a').repeated(10) + entry100('b'));

    // The buffer now holds only 124 + 100 = 224 bytes, so this entry waits for the flush.
    warn100('c');
    EXPECT_EQ(m_audit.texts.size(), 2u) << "the buffer was emptied by the good hand-off";
    m_logger.flushAuditLog();
    ASSERT_EQ(m_audit.texts.size(), 3u);
    EXPECT_EQ(m_audit.texts[2].first, kHeader + entry100('c'));
}

TEST_F(LoggerAuditTest, NothingIsHandedOverBeforeTheAuditLogExists)
{
    // 2,124 bytes are well over the limit, yet log() does not build the audit log for them; the
    // flush below does.
    for (int i = 0; i < 20; ++i)
        warn100();
    EXPECT_EQ(m_audit.built, 0);
    EXPECT_TRUE(m_audit.texts.empty());
    m_logger.flushAuditLog();
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].first, kHeader + entry100().repeated(20));
}

TEST_F(LoggerAuditTest, FlushWithNothingPendingBuildsNoAuditLog)
{
    // An Info entry without targets enters no buffer, so the flush finds nothing to send.
    m_logger.log(m_path, CLogger::Info, nullptr, 0, QStringLiteral("no targets"));
    m_logger.flushAuditLog();
    EXPECT_EQ(m_audit.built, 0);
    warn100();
    m_logger.flushAuditLog();
    EXPECT_EQ(m_audit.built, 1);
    ASSERT_EQ(m_audit.texts.size(), 1u);
    m_logger.flushAuditLog();
    EXPECT_EQ(m_audit.built, 1) << "a built audit log stays";
    EXPECT_EQ(m_audit.texts.size(), 1u);
}

TEST_F(LoggerAuditTest, NothingIsHandedOverWhileTheAuditLogIsNotInitialised)
{
    // Set before the build, so that the audit log exists but is not ready. Entries must then stay
    // in the buffer until a flush finds it initialised.
    m_audit.initialized = false;
    buildAuditLog();
    for (int i = 0; i < 20; ++i)
        warn100();
    EXPECT_TRUE(m_audit.texts.empty());
    m_audit.initialized = true;
    m_logger.flushAuditLog();
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].first, kHeader + entry100().repeated(20));
}

TEST_F(LoggerAuditTest, TargetSixIsCollectedButHandedOverOnlyWithSeven)
{
    buildAuditLog();
    // Twelve entries of 100 bytes pass the limit, but an entry for target 6 does not start a
    // hand-off. The next entry for target 7 does, although it is short, because both share one
    // buffer.
    for (int i = 0; i < 12; ++i)
        m_logger.log(m_path, CLogger::Info, nullptr, 0, QString(57, QLatin1Char('s')), 6);
    EXPECT_TRUE(m_audit.texts.empty());
    m_logger.log(m_path, CLogger::Info, nullptr, 0, QStringLiteral("seven"), 7);
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].second, 7);
}

// The audit log logs through the same logger while it is built and while it is handed a buffer.
TEST_F(LoggerAuditTest, AuditLogThatLogsDuringItsHandOffDoesNotDeadlock)
{
    // Makes m_logger the global logger, through which the fake logs, so its entries come back into
    // the logger that is calling it. A lock held across that call would block here.
    CGlobalLoggerScope global(m_logger, m_path);
    m_audit.logWhenBuilt = true;
    m_audit.logDuringHandOff = true;
    buildAuditLog();
    for (int i = 0; i < 10; ++i)
        warn100();
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_EQ(m_audit.texts[0].first, kHeader + entry100().repeated(10));
    const QByteArray file = entriesOf(m_path);
    EXPECT_TRUE(file.contains("fake audit log connected"));
    EXPECT_TRUE(file.contains("fake audit log busy"));

    // The WARN written during the hand-off stayed in the buffer for the next one.
    m_audit.logDuringHandOff = false;
    m_logger.flushAuditLog();
    ASSERT_EQ(m_audit.texts.size(), 2u);
    EXPECT_TRUE(m_audit.texts[1].first.startsWith(kHeader + QStringLiteral("[WARN] ")));
    EXPECT_TRUE(m_audit.texts[1].first.endsWith(QStringLiteral(":: fake audit log busy\n\n")));
}

TEST_F(LoggerAuditTest, BufferIsCappedWhileTheBlackboxRefusesData)
{
    buildAuditLog();
    // More refusals than the loop uses up. Each entry alone is over 1,024 bytes, so each one leads
    // to an attempt, and the last text noted shows the buffer at its end.
    m_audit.answers = std::deque<bool>(400, false);
    const QString big(40000, QLatin1Char('z'));
    for (int i = 0; i < 40; ++i)
        m_logger.log(m_path, CLogger::Error, nullptr, 0, QStringLiteral("entry %1 ").arg(i, 3, 10, QLatin1Char('0')) + big);
    ASSERT_FALSE(m_audit.texts.empty());
    const QString last = m_audit.texts.back().first;
    EXPECT_LE(last.toUtf8().size(), 1024 * 1024);
    // Whole entries are dropped from the front, so the rest lies within one entry (some 40,450
    // bytes with its line breaks) of the limit. The "[" right after the header shows that no entry
    // was cut in two.
    EXPECT_GT(last.toUtf8().size(), 1024 * 1024 - 41000);
    EXPECT_TRUE(last.startsWith(kHeader + QStringLiteral("[")));
    EXPECT_FALSE(last.contains(QStringLiteral("entry 000 "))) << "the oldest entries were dropped";
    EXPECT_TRUE(last.contains(QStringLiteral("entry 039 ")));
    EXPECT_EQ(entriesOf(m_path).count("audit buffer of code 7 is full"), 1) << "one WARN for the overflow";

    // Once the blackbox takes data again, what is left goes over and a later overflow warns again.
    m_audit.answers.clear();
    // The good hand-off empties the buffer and also lets the overflow WARN be written again.
    m_logger.flushAuditLog();
    m_audit.answers = std::deque<bool>(400, false);
    for (int i = 0; i < 40; ++i)
        m_logger.log(m_path, CLogger::Error, nullptr, 0, big);
    EXPECT_EQ(entriesOf(m_path).count("audit buffer of code 7 is full"), 2);
}

TEST_F(LoggerAuditTest, WriteAuditRecordPassesItsArgumentsOn)
{
    m_logger.writeAuditRecord(QStringLiteral("Service started"), 0, QStringLiteral("base"), false, 3, 1);
    ASSERT_EQ(m_audit.records.size(), 1u);
    EXPECT_EQ(m_audit.records[0], QStringList({"Service started", "0", "base", "0", "3", "1"}));
    m_logger.writeAuditRecord(QStringLiteral("again"), 1, QString(), true, 3, 1);
    EXPECT_EQ(m_audit.built, 1) << "the audit log is built once";
}

TEST_F(LoggerAuditTest, DestroyingTheGlobalLoggerFlushesItsBuffersFirst)
{
    // Made with new because destroyGlobalLogger() takes it over; the test must not delete it.
    auto *logger = new CLogger(QStringLiteral("Global"), 1, true, CLogger::LineLayout);
    logger->initialize();
    logger->addLogFile(m_path, QStringLiteral("VYN Log"));
    globalLogger() = logger;
    globalLogFilePath() = m_path;
    // The audit log is first built by the flush during destruction and logs through the global
    // logger at that moment, so the logger must still be usable then.
    m_audit.logWhenBuilt = true;
    logger->log(m_path, CLogger::Warn, __FILE__, __LINE__, QStringLiteral("pending at the end"));

    CGlobal::destroyGlobalLogger();

    EXPECT_EQ(globalLogger(), nullptr);
    ASSERT_EQ(m_audit.texts.size(), 1u);
    EXPECT_TRUE(m_audit.texts[0].first.contains(QStringLiteral("pending at the end")));
    EXPECT_EQ(m_audit.destroyed, 1);
    // The path is global as well and would otherwise reach later tests.
    globalLogFilePath().clear();
}

TEST_F(LoggerAuditTest, LoggerWithoutAuditFactoryKeepsItsBuffers)
{
    // Without a factory no audit log can be built: the flush and the record must then do nothing,
    // while the file still gets its entry.
    CAuditLogInterface::setFactory(nullptr);
    m_logger.log(m_path, CLogger::Warn, nullptr, 0, QStringLiteral("kept"));
    m_logger.flushAuditLog();
    m_logger.writeAuditRecord(QStringLiteral("record"), 0, QString(), false, 3, 1);
    EXPECT_EQ(m_audit.built, 0);
    EXPECT_TRUE(entriesOf(m_path).contains("kept"));
}

} // namespace
