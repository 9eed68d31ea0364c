// The process's logger: one entry call writes a log file line, syslog lines and audit buffers.
#pragma once

#include <QString>

class CLoggerPrivate;

class CLogger
{
public:
    enum Level { Info = 0, Warn = 1, Error = 2, Debug = 3 };

    CLogger();
    CLogger(const QString &name, int id, bool showSource, int layout);
    ~CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    bool initialize();
    void log(const QString &logFile, int level, const char *sourceFile, int line, const QString &message,
             int targets = 0);
    bool addLogFile(const QString &path, const QString &title);
    void removeLogFile(const QString &path);

    void setDebugEnabled(bool enabled) { m_debug = enabled; }
    bool isDebugEnabled() const { return m_debug; }
    QString name() const { return m_name; }
    static QString levelName(int level);

private:
    CLoggerPrivate *m_private = nullptr;
    QString m_name;
    int m_id = 0;
    int m_layout = 3;
    bool m_debug = false;
    bool m_showSource = true;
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
