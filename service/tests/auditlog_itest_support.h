// Shared by the audit log's tests against the controller simulator: a temporary host root, the
// simulator, the channel clock that skips waits, a global logger writing into a temporary file,
// syslog lines and the blackbox records read back.
#pragma once

#include "channel_itest_support.h"

#include "global/global.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"
#include "platform/auditlog.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audittest {

using ctrlsim::Bytes;

const std::string kRecordId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// One data record as the blackbox keeps it, taken apart.
struct CRecord
{
    uint32_t code = 0;
    int flag = 0;         // the piece flag of a log text; 0 for an event record
    std::string recordId; // as sent, without its zero byte
    std::string text;     // the piece's UTF-8 bytes, without the zero byte
    size_t size = 0;
};

inline CRecord parse(const ctrlsim::CBlackboxRecord &r, bool event)
{
    CRecord out;
    out.code = r.code;
    out.size = r.data.size();
    size_t at = 0;
    if (!event) {
        out.flag = r.data.at(1);
        at = 2;
    }
    const std::string bytes(r.data.begin(), r.data.end());
    const size_t idEnd = bytes.find('\0', at);
    out.recordId = bytes.substr(at, idEnd - at);
    out.text = bytes.substr(idEnd + 1, bytes.size() - idEnd - 2);
    return out;
}

// Records every syslog line while it lives.
class CSyslogLines
{
public:
    CSyslogLines()
    {
        lines().clear();
        m_previous = setSyslogFunction(&CSyslogLines::record);
    }
    ~CSyslogLines() { setSyslogFunction(m_previous); }
    CSyslogLines(const CSyslogLines &) = delete;
    CSyslogLines &operator=(const CSyslogLines &) = delete;

    static std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    static void record(int, const char *line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    SyslogFunction m_previous = nullptr;
};

class CAuditLogTest : public ::testing::Test
{
protected:
    CAuditLogTest()
    {
        m_logger->initialize();
        m_logger->addLogFile(m_logPath, QStringLiteral("Test Log"));
        globalLogger() = m_logger.get();
        globalLogFilePath() = m_logPath;
    }

    void SetUp() override
    {
        nvsrv::SetChannelClock(&clock);
        sim = std::make_unique<ctrlsim::CSimulator>(controller());
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }

    // The logger goes first: an audit log it owns still talks to the simulator as it goes.
    void TearDown() override
    {
        CGlobal::setServiceMode(false);
        globalLogger() = nullptr;
        m_logger.reset();
        globalLogFilePath().clear();
        if (sim)
            sim->stop();
        nvsrv::SetChannelClock(nullptr);
    }

    static ctrlsim::CConfig controller()
    {
        ctrlsim::CConfig c;
        c.generation = 5;
        c.securityState = 3;
        return c;
    }

    // The blackbox requests (group, operation and, for descriptions, the kind), in order.
    std::vector<std::vector<uint32_t>> calls() const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const auto &p : sim->controller().packets()) {
            if (!p.fromClient || p.plain.size() < 24 || p.header().service != 17)
                continue;
            std::vector<uint32_t> call{ctrlsim::get32(p.plain, 8), ctrlsim::get32(p.plain, 12)};
            if (call[0] == 2 && call[1] == 4)
                call.push_back(ctrlsim::get32(p.plain, 20));
            out.push_back(call);
        }
        return out;
    }

    std::vector<CRecord> records(bool event = false) const
    {
        std::vector<CRecord> out;
        for (const auto &r : sim->controller().blackbox().records())
            out.push_back(parse(r, event));
        return out;
    }

    void script(uint32_t operation, int32_t result, int kind = -1, int times = 1)
    {
        ctrlsim::CBlackboxScript s;
        s.operation = operation;
        s.kind = kind;
        s.result = result;
        s.times = times;
        sim->controller().blackbox().script(s);
    }

    // Whether the log file holds an entry of this level and message.
    bool logged(const char *level, const QString &message) const
    {
        QFile file(m_logPath);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QString text = QString::fromUtf8(file.readAll());
        for (const QString &line : text.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String(level)) && line.endsWith(QStringLiteral(" :: ") + message))
                return true;
        return false;
    }

    CTestRoot root;
    channeltest::CSkippingClock clock;
    CSyslogLines syslogLines;
    std::unique_ptr<ctrlsim::CSimulator> sim;

private:
    QTemporaryDir m_dir;
    QString m_logPath = m_dir.filePath(QStringLiteral("test.log"));
    std::unique_ptr<CLogger> m_logger =
        std::make_unique<CLogger>(QStringLiteral("Test"), 0, true, CLogger::LineLayout);
};

} // namespace audittest
