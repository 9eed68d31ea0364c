// The audit log behind the global logger against the simulated blackbox: the logger's audit
// buffers arrive as the records, and the audit log's own entries never come back to it.
#include "auditlog_itest_support.h"

#include <QFile>

using namespace audittest;

namespace {

const std::string kHeader =
    QStringLiteral("VYN Version: 4.7.0..NVTOOLS_SVN_BRANCH.NVTOOLS_SVN_VERSION.x64").leftJustified(122).toStdString()
    + "\n\n";

class AuditLogBehindTheLogger : public CAuditLogTest
{
protected:
    AuditLogBehindTheLogger()
    {
        CAuditLogInterface::setFactory([] { return std::make_unique<CAuditLog>(); });
    }
    ~AuditLogBehindTheLogger() override { CAuditLogInterface::setFactory(nullptr); }

    // The log file's entries after its five-line banner.
    std::string entries() const
    {
        QFile file(globalLogFilePath());
        file.open(QIODevice::ReadOnly);
        QByteArray text = file.readAll();
        for (int line = 0; line < 5; ++line)
            text = text.mid(text.indexOf('\n') + 1);
        return text.toStdString();
    }

    std::string sentText(size_t from = 0) const
    {
        std::string text;
        const auto all = records();
        for (size_t i = from; i < all.size(); ++i)
            text += all[i].text;
        return text;
    }
};

TEST_F(AuditLogBehindTheLogger, AuditBufferArrivesAsTheRecordsOfItsCode)
{
    CGlobal::setServiceMode(true);
    for (int i = 0; i < 3; ++i)
        VYN_LOG(CLogger::Warn, QStringLiteral("warning number %1").arg(i));
    const std::string logged = entries();
    globalLogger()->flushAuditLog();

    const auto r = records();
    ASSERT_FALSE(r.empty());
    for (const CRecord &piece : r)
        EXPECT_EQ(piece.code, 7u);
    EXPECT_EQ(sentText(), kHeader + logged);

    // A second flush finds the buffer emptied.
    const size_t sent = r.size();
    globalLogger()->flushAuditLog();
    EXPECT_EQ(records().size(), sent);
}

TEST_F(AuditLogBehindTheLogger, OwnFailuresNeverReachTheAuditBuffers)
{
    VYN_LOG(CLogger::Warn, QStringLiteral("kept while the blackbox refuses"));
    ctrlsim::CBlackboxScript refuse;
    refuse.operation = 4;
    refuse.kind = 2;
    refuse.result = 7;
    sim->controller().blackbox().script(refuse);
    globalLogger()->flushAuditLog();
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(logged("[WARN]", QStringLiteral("Describe code failed.")));

    // An audit record connects again; the next hand-off carries the kept entry and none of the
    // audit log's own entries.
    globalLogger()->writeAuditRecord(QStringLiteral("Service started"), 0, QString(), false, 3, 1);
    const size_t before = records().size();
    ASSERT_EQ(before, 1u);
    globalLogger()->flushAuditLog();
    const std::string text = sentText(before);
    EXPECT_NE(text.find("kept while the blackbox refuses"), std::string::npos);
    EXPECT_EQ(text.find("Describe code failed."), std::string::npos);
    EXPECT_EQ(text.find("The return code from Blackbox is"), std::string::npos);
    EXPECT_EQ(text.find("Failed to Logged the Message"), std::string::npos);
}

} // namespace
