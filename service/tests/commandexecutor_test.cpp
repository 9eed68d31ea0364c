// The executor base: console and log output by kind and flags, and the base operations.
#include "app/commandexecutor.h"

#include "consoleoutput.h"
#include "logger/auditloginterface.h"
#include "namespaces_logcapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

class CPlainExecutor : public CCommandExecutor
{
public:
    CPlainExecutor(bool runningAsService, bool silent) : CCommandExecutor(runningAsService, silent, nullptr) {}
    int execute() override { return 0; }
};

// The texts the audit log was handed, with the code of their buffer.
using AuditTexts = std::vector<std::pair<QString, int>>;

class CRecordingAuditLog : public CAuditLogInterface
{
public:
    explicit CRecordingAuditLog(AuditTexts &texts) : m_texts(texts) {}
    bool isInitialized() const override { return true; }
    bool writeText(const QString &text, int code) override
    {
        m_texts.emplace_back(text, code);
        return true;
    }
    bool writeRecord(const QString &, int, const QString &, bool, int, int) override { return true; }

private:
    AuditTexts &m_texts;
};

class CommandExecutorOutput : public ::testing::Test
{
protected:
    CommandExecutorOutput()
    {
        CAuditLogInterface::setFactory([this] { return std::make_unique<CRecordingAuditLog>(m_audit); });
    }
    ~CommandExecutorOutput() override { CAuditLogInterface::setFactory(nullptr); }

    QByteArray show(CCommandExecutor &executor, const QString &message, bool simplify, bool newline, int kind,
                    int auditTargets)
    {
        return standardOutputOf([&] { executor.displayAndLog(message, simplify, newline, kind, auditTargets); });
    }
    // The audit codes whose hand-over carried the text.
    std::vector<int> auditCodesOf(const QString &text)
    {
        globalLogger()->flushAuditLog();
        std::vector<int> codes;
        for (const auto &entry : m_audit) {
            if (entry.first.contains(text))
                codes.push_back(entry.second);
        }
        return codes;
    }

    AuditTexts m_audit;
    CLogCapture m_log;
};

TEST_F(CommandExecutorOutput, EmptyMessageShowsAndLogsNothingOfAnyKind)
{
    CPlainExecutor executor(false, false);
    for (int kind : {0, 1, 2, 3}) {
        EXPECT_TRUE(show(executor, QString(), true, true, kind, 7).isEmpty()) << kind;
        EXPECT_TRUE(show(executor, QString(), false, false, kind, 7).isEmpty()) << kind;
    }
    EXPECT_TRUE(m_log.entries().isEmpty());
}

TEST_F(CommandExecutorOutput, SimplifyFoldsEveryKindOfWhiteSpace)
{
    struct Case
    {
        QString message;
        bool simplify;
        QByteArray shown;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("   first\tsecond\n"), true, "first second\n"},
        {QStringLiteral("one\n\ntwo\r\n"), true, "one two\n"},
        {QStringLiteral("\u00a0left\u00a0\u00a0right\u2003"), true, "left right\n"},
        {QStringLiteral("\v\fa \u0085 b "), true, "a b\n"},
        {QStringLiteral("  kept\tas\n  is\n"), false, "  kept\tas\n  is\n\n"},
    };
    CPlainExecutor executor(false, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(show(executor, c.message, c.simplify, true, CCommandExecutor::KindInfo, 0), c.shown);
        if (c.simplify) {
            EXPECT_EQ(m_log.messagesOf(CLogger::Info).last().toUtf8(), c.shown.chopped(1));
        }
    }
}

TEST_F(CommandExecutorOutput, NewlineFlagEndsTheConsoleLine)
{
    CPlainExecutor executor(false, false);
    EXPECT_EQ(show(executor, QStringLiteral("Working..."), true, false, CCommandExecutor::KindInfo, 0),
              QByteArray("Working..."));
    EXPECT_EQ(show(executor, QStringLiteral("Done"), true, true, CCommandExecutor::KindInfo, 0), QByteArray("Done\n"));
}

TEST_F(CommandExecutorOutput, KindsLogAtTheirLevelsWithTheirAuditMasks)
{
    struct Case
    {
        int kind;
        int auditTargets;
        int level;             // -1: not logged
        std::vector<int> codes; // audit buffers handed over
    };
    const std::vector<Case> cases = {
        {CCommandExecutor::KindInfo, 0, CLogger::Info, {}},
        {CCommandExecutor::KindInfo, 7, CLogger::Info, {7}},
        {CCommandExecutor::KindInfo, 1, CLogger::Info, {1}},
        {CCommandExecutor::KindError, 1, CLogger::Error, {7}},
        {CCommandExecutor::KindWarn, 8, CLogger::Warn, {7}},
        {CCommandExecutor::KindShowOnly, 7, -1, {}},
        {-1, 7, -1, {}},
    };
    CPlainExecutor executor(false, false);
    for (const Case &c : cases) {
        const QString text = QStringLiteral("kind %1 targets %2").arg(c.kind).arg(c.auditTargets);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(show(executor, text, true, true, c.kind, c.auditTargets), text.toUtf8() + "\n");
        for (int level : {CLogger::Info, CLogger::Warn, CLogger::Error})
            EXPECT_EQ(m_log.messagesOf(level).contains(text), level == c.level) << "level " << level;
        EXPECT_EQ(auditCodesOf(text), c.codes);
    }
}

TEST_F(CommandExecutorOutput, EitherSuppressionFlagKeepsTheConsoleSilentButLogs)
{
    for (const auto &flags : {std::make_pair(true, false), std::make_pair(false, true), std::make_pair(true, true)}) {
        CPlainExecutor executor(flags.first, flags.second);
        const QString text = QStringLiteral("failed %1 %2").arg(flags.first).arg(flags.second);
        const QString info = text + QStringLiteral(" info");
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(show(executor, text, true, true, CCommandExecutor::KindError, 0).isEmpty());
        EXPECT_TRUE(m_log.contains(CLogger::Error, text));
        EXPECT_TRUE(show(executor, info, true, true, CCommandExecutor::KindInfo, 0).isEmpty());
        EXPECT_TRUE(m_log.contains(CLogger::Info, info));
    }
}

TEST(CommandExecutorBase, VirtualsOfTheBaseChangeNothing)
{
    CPlainExecutor executor(false, false);
    executor.setOverrideFlag(true);
    executor.setIsRebootAllowedFlag(true);
    executor.setParameterList(HIntentList{HSharedPtr(new CHIntent(QStringLiteral("parameter")))});
    EXPECT_FALSE(executor.isRebootDetected());
    EXPECT_EQ(executor.execute(), 0);
}

TEST(CommandExecutorBase, TheBaseGateThrows)
{
    CPlainExecutor executor(false, false);
    try {
        executor.isCommandAllowed();
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "isCommandAllowed() is not implemented");
    }
}

TEST(CommandExecutorBase, OwnedThroughTheBasePointer)
{
    struct CCounted : CPlainExecutor
    {
        explicit CCounted(int &destroyed) : CPlainExecutor(false, false), m_destroyed(destroyed) {}
        ~CCounted() override { ++m_destroyed; }
        int &m_destroyed;
    };
    int destroyed = 0;
    {
        QSharedPointer<CCommandExecutor> executor(new CCounted(destroyed));
        QSharedPointer<CCommandExecutor> copy = executor;
    }
    EXPECT_EQ(destroyed, 1);
}

} // namespace
