// Shared by the tests of CGlobal's commands, files and probes: a temporary host root whose
// global log can be searched, and small file helpers.
#pragma once

#include "logger_testfakes.h"
#include "testroot.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// A temporary VYN_ROOT; the global logger writes into a file beside it while this lives.
class CLoggedRoot : public CTestRoot
{
public:
    CLoggedRoot()
        : m_logPath(m_logDir.path() + "/global.log"), m_audit(m_auditState), m_scope(m_logger, m_logPath)
    {
        m_logger.initialize();
        m_logger.setDebugEnabled(true);
        m_logger.addLogFile(m_logPath, QStringLiteral("Tests"));
    }

    QString log() const { return QString::fromUtf8(readWholeFile(m_logPath)); }
    // Long entries are wrapped in the file, at a blank where there is one (the blank becomes the line
    // break): the text is looked for with the breaks taken out and with them read as blanks.
    bool logged(const QString &text) const
    {
        const QString wrapped = log();
        return QString(wrapped).remove(QLatin1Char('\n')).contains(text)
               || QString(wrapped).replace(QLatin1Char('\n'), QLatin1Char(' ')).contains(text);
    }

    // Writes bytes to a file below the root (path relative to it), making its directory.
    QString write(const QString &relative, const QByteArray &bytes) const
    {
        QString full = path() + "/" + relative;
        QDir().mkpath(QFileInfo(full).path());
        QFile file(full);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
        return full;
    }

private:
    QTemporaryDir m_logDir;
    QString m_logPath;
    CSyslogCapture m_syslog;
    CFakeAuditState m_auditState;
    CFakeAuditFactory m_audit;
    CLogger m_logger{QStringLiteral("Global"), 0, true, CLogger::LineLayout};
    CGlobalLoggerScope m_scope;
};
