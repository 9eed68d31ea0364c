// Entries from two threads at once are never interleaved.
#include "logger_testfakes.h"

#include "logger/logger.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <thread>

namespace {

void ignoreSyslog(int, const char *) {}

TEST(LoggerThreads, TwoThreadsWritingTenThousandEntriesEachDoNotInterleave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("threads.log"));
    const SyslogFunction previous = setSyslogFunction(&ignoreSyslog);
    CFakeAuditState audit;
    CFakeAuditFactory factory(audit);
    CLogger logger(QStringLiteral("Test"), 0, true, CLogger::LineLayout);
    logger.initialize();
    ASSERT_TRUE(logger.addLogFile(path, QStringLiteral("Threads")));
    logger.writeAuditRecord(QStringLiteral("built"), 0, QString(), false, 3, 1); // builds the audit log

    constexpr int kEntries = 10000;
    auto writer = [&](char name) {
        // Two-line entries, and WARNs that reach the audit buffer, so that a torn entry would show.
        for (int i = 0; i < kEntries; ++i)
            logger.log(path, i % 10 == 0 ? CLogger::Warn : CLogger::Info, __FILE__, __LINE__,
                       QStringLiteral("%1-%2 first\n%1-%2 second").arg(QChar(name)).arg(i));
    };
    std::thread first(writer, 'A');
    std::thread second(writer, 'B');
    first.join();
    second.join();
    setSyslogFunction(previous);

    const QList<QByteArray> entries = entriesOf(path).split('\n');
    // Every entry is three lines: head with the first message line, the second line, the empty line.
    ASSERT_EQ(entries.size(), 2 * kEntries * 3 + 1);
    QSet<QByteArray> seen;
    for (int i = 0; i + 2 < entries.size(); i += 3) {
        const QByteArray &head = entries[i];
        const int at = head.lastIndexOf(" :: ");
        ASSERT_GT(at, 0) << head.constData();
        const QByteArray id = head.mid(at + 4).split(' ').first();
        EXPECT_EQ(head.mid(at + 4), id + " first");
        EXPECT_EQ(entries[i + 1], id + " second");
        EXPECT_TRUE(entries[i + 2].isEmpty());
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2 * kEntries);

    // The audit hand-offs carried whole entries too.
    logger.flushAuditLog();
    int handedOver = 0;
    for (const auto &text : audit.texts)
        handedOver += text.first.count(QStringLiteral(" second\n\n"));
    EXPECT_EQ(handedOver, 2 * kEntries / 10);
}

} // namespace
