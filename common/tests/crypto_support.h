// Helpers of the crypto tests: the openssl command-line tool and a captured global log.
#pragma once

#include "logger/logger.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The fixed AES initialisation vector shared with the update manager.
inline const char *fixedIvHex()
{
    return "3c5a910e7b24d648a31f6ce28539b750";
}

// Runs the openssl tool; the test fails when it does not end with status 0.
inline QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << "openssl could not be started";
        return QByteArray();
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString() << " failed: "
                      << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

// The global logger writes into a file of its own while the object lives.
class CLogCapture
{
public:
    CLogCapture() : m_path(m_dir.filePath(QStringLiteral("crypto.log")))
    {
        m_logger.initialize();
        m_logger.addLogFile(m_path, QStringLiteral("Crypto test log"));
        globalLogger() = &m_logger;
        globalLogFilePath() = m_path;
    }
    ~CLogCapture()
    {
        globalLogger() = nullptr;
        globalLogFilePath().clear();
    }
    CLogCapture(const CLogCapture &) = delete;
    CLogCapture &operator=(const CLogCapture &) = delete;

    QString text() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // An entry of that level holding the text.
    bool hasEntry(int level, const QString &text) const
    {
        for (const QString &entry : entries()) {
            if (entry.startsWith(CLogger::levelName(level)) && entry.contains(text))
                return true;
        }
        return false;
    }
    int count(int level) const
    {
        int found = 0;
        for (const QString &entry : entries())
            found += entry.startsWith(CLogger::levelName(level)) ? 1 : 0;
        return found;
    }

private:
    // One text per entry: a line opening with a level name, joined with the lines it was wrapped into.
    QStringList entries() const
    {
        QStringList entries;
        bool open = false;
        for (const QString &line : text().split(QLatin1Char('\n'))) {
            if (line.isEmpty()) {
                open = false;
            } else if (isEntryStart(line)) {
                entries.append(line);
                open = true;
            } else if (open) {
                entries.last() += line;
            }
        }
        return entries;
    }
    static bool isEntryStart(const QString &line)
    {
        for (int level : {CLogger::Info, CLogger::Warn, CLogger::Error, CLogger::Debug}) {
            if (line.startsWith(CLogger::levelName(level)))
                return true;
        }
        return false;
    }

    QTemporaryDir m_dir;
    QString m_path;
    CLogger m_logger{QStringLiteral("Crypto"), 0, true, CLogger::LineLayout};
};
