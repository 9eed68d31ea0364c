// The global logger of a test, writing into a temporary file whose entries the test reads back.
#pragma once

#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

class CLogCapture
{
public:
    CLogCapture()
    {
        m_previousSyslog = setSyslogFunction([](int, const char *) {});
        m_logger.initialize();
        m_logger.addLogFile(m_path, QStringLiteral("Test Log"));
        globalLogger() = &m_logger;
        globalLogFilePath() = m_path;
    }
    ~CLogCapture()
    {
        globalLogger() = nullptr;
        globalLogFilePath().clear();
        setSyslogFunction(m_previousSyslog);
    }
    CLogCapture(const CLogCapture &) = delete;
    CLogCapture &operator=(const CLogCapture &) = delete;

    // Each entry as its level and message ("[INFO] text"), long messages joined again.
    QStringList entries() const { return parse(false); }
    // The source file named by each entry.
    QStringList sources() const { return parse(true); }
    // Whether an entry of that level and message was written; white space is not compared, as the
    // log wraps long lines.
    bool contains(int level, const QString &message) const
    {
        const QString wanted = withoutSpace(CLogger::levelName(level) + message);
        for (const QString &entry : entries()) {
            if (withoutSpace(entry) == wanted)
                return true;
        }
        return false;
    }
    // The messages of the entries of that level, oldest first.
    QStringList messagesOf(int level) const
    {
        const QString prefix = CLogger::levelName(level) + QLatin1Char(' ');
        QStringList found;
        for (const QString &entry : entries()) {
            if (entry.startsWith(prefix))
                found << entry.mid(prefix.size());
        }
        return found;
    }

private:
    static QString withoutSpace(QString text)
    {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return text.remove(space);
    }
    QStringList parse(bool sources) const
    {
        static const QRegularExpression entry(
            QStringLiteral("^(\\[[A-Z]+\\]) :: [A-Z][a-z]{2}-\\d\\d-\\d{4} [\\d:]+ [ap]m :: \\[([^:\\]]+):\\d+\\] :: (.*?)\n\n"),
            QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption);
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        QRegularExpressionMatchIterator it = entry.globalMatch(QString::fromUtf8(file.readAll()));
        while (it.hasNext()) {
            QRegularExpressionMatch match = it.next();
            out.append(sources ? match.captured(2)
                               : match.captured(1) + QLatin1Char(' ') + match.captured(3).remove(QLatin1Char('\n')));
        }
        return out;
    }

    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("test.log"));
    CLogger m_logger{QStringLiteral("Test"), 0, true, CLogger::LineLayout};
    SyslogFunction m_previousSyslog = nullptr;
};

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
