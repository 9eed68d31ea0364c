// Stand-ins for the logger's surroundings in tests: a clock that stands still, a syslog that records
// its lines, and an audit log that records what it is handed.
#pragma once

#include "global/clock.h"
#include "logger/auditloginterface.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

// The time stands still; a sleep moves it on and is recorded.
class CFakeClock : public CClock
{
public:
    explicit CFakeClock(const QDateTime &time) : m_time(time) {}
    QDateTime now() const override { return m_time; }
    void sleepMilliseconds(int milliseconds) override
    {
        m_sleeps.push_back(milliseconds);
        m_time = m_time.addMSecs(milliseconds);
    }
    const std::vector<int> &sleeps() const { return m_sleeps; }

private:
    QDateTime m_time;
    std::vector<int> m_sleeps;
};

// Installs itself as the process clock while it lives.
class CInstalledFakeClock : public CFakeClock
{
public:
    explicit CInstalledFakeClock(const QDateTime &time) : CFakeClock(time) { CClock::setInstance(this); }
    ~CInstalledFakeClock() override { CClock::setInstance(nullptr); }
};

// Records every syslog line while it lives.
class CSyslogCapture
{
public:
    CSyslogCapture()
    {
        lines().clear();
        m_previous = setSyslogFunction(&CSyslogCapture::record);
    }
    ~CSyslogCapture() { setSyslogFunction(m_previous); }
    CSyslogCapture(const CSyslogCapture &) = delete;
    CSyslogCapture &operator=(const CSyslogCapture &) = delete;

    static std::vector<std::pair<int, QByteArray>> taken()
    {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static void record(int priority, const char *line)
    {
        QMutexLocker lock(&mutex());
        lines().emplace_back(priority, QByteArray(line));
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static std::vector<std::pair<int, QByteArray>> &lines()
    {
        static std::vector<std::pair<int, QByteArray>> l;
        return l;
    }
    SyslogFunction m_previous = nullptr;
};

// What the fake audit logs of one test saw and how they answer.
struct CFakeAuditState
{
    bool initialized = true;
    std::deque<bool> answers;          // writeText results in turn; true once they run out
    bool logDuringHandOff = false;     // each writeText logs one WARN through the global logger
    bool logWhenBuilt = false;         // the constructor logs one INFO through the global logger
    std::vector<std::pair<QString, int>> texts;
    std::vector<QStringList> records;
    int built = 0;
    int destroyed = 0;
};

class CFakeAuditLog : public CAuditLogInterface
{
public:
    explicit CFakeAuditLog(CFakeAuditState &state) : m_state(state)
    {
        ++m_state.built;
        if (m_state.logWhenBuilt)
            VYN_LOG(CLogger::Info, QStringLiteral("fake audit log connected"));
    }
    ~CFakeAuditLog() override { ++m_state.destroyed; }

    bool isInitialized() const override { return m_state.initialized; }
    bool writeText(const QString &text, int code) override
    {
        m_state.texts.emplace_back(text, code);
        if (m_state.logDuringHandOff)
            VYN_LOG(CLogger::Warn, QStringLiteral("fake audit log busy"));
        if (m_state.answers.empty())
            return true;
        bool answer = m_state.answers.front();
        m_state.answers.pop_front();
        return answer;
    }
    bool writeRecord(const QString &text, int resultCode, const QString &baseText, bool appendResult,
                     int outputMask, int kind) override
    {
        m_state.records.push_back({text, QString::number(resultCode), baseText, QString::number(appendResult),
                                   QString::number(outputMask), QString::number(kind)});
        return true;
    }

private:
    CFakeAuditState &m_state;
};

// Builds fake audit logs over one state while it lives.
class CFakeAuditFactory
{
public:
    explicit CFakeAuditFactory(CFakeAuditState &state)
    {
        CAuditLogInterface::setFactory([&state] { return std::make_unique<CFakeAuditLog>(state); });
    }
    ~CFakeAuditFactory() { CAuditLogInterface::setFactory(nullptr); }
    CFakeAuditFactory(const CFakeAuditFactory &) = delete;
    CFakeAuditFactory &operator=(const CFakeAuditFactory &) = delete;
};

// Makes a logger the global one while it lives.
class CGlobalLoggerScope
{
public:
    CGlobalLoggerScope(CLogger &logger, const QString &path)
    {
        globalLogger() = &logger;
        globalLogFilePath() = path;
    }
    ~CGlobalLoggerScope()
    {
        globalLogger() = nullptr;
        globalLogFilePath().clear();
    }
    CGlobalLoggerScope(const CGlobalLoggerScope &) = delete;
    CGlobalLoggerScope &operator=(const CGlobalLoggerScope &) = delete;
};

inline QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's text after its five-line banner.
inline QByteArray entriesOf(const QString &path)
{
    QByteArray text = readWholeFile(path);
    int position = 0;
    for (int line = 0; line < 5 && position >= 0; ++line) {
        position = text.indexOf('\n', position);
        if (position >= 0)
            ++position;
    }
    return position < 0 ? QByteArray() : text.mid(position);
}

// A logger on a temporary file as the global logger, and what it wrote.
class CCapturedLog
{
public:
    CCapturedLog()
    {
        m_logger.initialize();
        m_logger.addLogFile(m_path, QStringLiteral("Test Log"));
    }
    QByteArray entries() const { return entriesOf(m_path); }

private:
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("captured.log"));
    CSyslogCapture m_syslog;
    CLogger m_logger;
    CGlobalLoggerScope m_scope{m_logger, m_path};
};
