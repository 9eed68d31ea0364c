// Helpers of the database tests: captured standard output and the sqlite3 tool.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Readable QString values in failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Runs f and returns what it printed on standard output.
template <typename F>
std::string printedBy(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The sqlite3 tool's answer to an SQL text on a database file, trimmed.
inline QString sqliteTool(const QString &database, const QString &sql)
{
    QProcess tool;
    tool.start("sqlite3", QStringList{database, sql});
    tool.waitForFinished(30000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}
