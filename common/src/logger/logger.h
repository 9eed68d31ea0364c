// The process's logger: one entry call writes a log file entry, syslog lines and audit buffers.
#pragma once

#include <QString>

class CLoggerPrivate;

class CLogger
{
public:
    enum Level { Info = 0, Warn = 1, Error = 2, Debug = 3 };
    enum Layout { TableLayout = 1, BlockLayout = 2, LineLayout = 3 };

    CLogger();
    CLogger(const QString &name, int id, bool showSource, int layout);
    ~CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    // Creates the private part; entries are dropped before.
    bool initialize();
    // One entry: DEBUG only while debug is on; targets 0 become 7 for WARN and ERROR.
    void log(const QString &logFile, int level, const char *sourceFile, int line, const QString &message,
             int targets = 0);
    bool addLogFile(const QString &path, const QString &title);
    void removeLogFile(const QString &path);
    // Hands one audit record to the audit log, building it when missing.
    void writeAuditRecord(const QString &text, int resultCode, const QString &secondText, bool appendResult,
                          int outputMask, int kind);
    // Sends every non-empty audit buffer, building the audit log when missing and one is pending.
    void flushAuditLog();

    void setDebugEnabled(bool enabled) { m_debug = enabled; }
    bool isDebugEnabled() const { return m_debug; }
    void setColumnWidth(int index, int width);
    int columnWidth(int index) const;
    void setLayout(int layout) { m_layout = layout; }
    int layout() const { return m_layout; }
    QString name() const { return m_name; }
    int id() const { return m_id; }

    static QString levelName(int level);
    // The build version text of banners and audit headers.
    static QString buildVersion();

private:
    CLoggerPrivate *m_private = nullptr;
    QString m_name;
    int m_id = 0;
    int m_layout = LineLayout;
    int m_widths[2] = {33, 90};
    bool m_debug = false;
    bool m_showSource = true;
};

// While a thread holds one, the logger hands no audit buffer to the blackbox from that thread (no
// controller request under the records lock); the buffers go with a later entry or flush.
class CAuditHandOffDeferral
{
public:
    CAuditHandOffDeferral();
    ~CAuditHandOffDeferral();
    CAuditHandOffDeferral(const CAuditHandOffDeferral &) = delete;
    CAuditHandOffDeferral &operator=(const CAuditHandOffDeferral &) = delete;
    static bool isActive();
};

// The global logger and the path of the file it writes; null and empty until set up at start.
CLogger *&globalLogger();
QString &globalLogFilePath();

// One entry on the global logger, naming the caller's file and line.
#define VYN_LOG(level, message)                                                                    \
    do {                                                                                           \
        if (CLogger *vynLogger_ = globalLogger())                                                  \
            vynLogger_->log(globalLogFilePath(), (level), __FILE__, __LINE__, (message));          \
    } while (0)

// The same entry, also sent to the audit buffers.
#define VYN_AUDIT(level, message)                                                                  \
    do {                                                                                           \
        if (CLogger *vynLogger_ = globalLogger())                                                  \
            vynLogger_->log(globalLogFilePath(), (level), __FILE__, __LINE__, (message), 7);       \
    } while (0)
