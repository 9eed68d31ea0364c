// Shared by the component installer tests: a host root with the tool fakes, the log directory
// and a staging directory, and a captured log.
#pragma once

#include "fakes.h"
#include "namespaces_logcapture.h"
#include "testroot.h"
#include "zipbuilder.h"

#include "global/global.h"
#include "taskqueue/install.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A zip of the named entries, as bytes.
inline QByteArray zipOf(const QList<QPair<QByteArray, QByteArray>> &entries)
{
    QTemporaryDir directory;
    const QString path = directory.path() + "/made.zip";
    {
        CZipBuilder zip(path);
        for (const auto &entry : entries)
            EXPECT_TRUE(zip.add(entry.first, entry.second));
        EXPECT_TRUE(zip.close());
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CInstallTest : public ::testing::Test
{
protected:
    CInstallTest()
    {
        m_root.make("/opt/vyn/tmp");
        QDir().mkpath(m_stage);
        CGlobal::initLogDirectory();
        g_componentBundleAllowed = true;
    }
    ~CInstallTest() override { g_componentBundleAllowed = true; }

    // What "vmware -v" prints.
    void hostVersion(const QByteArray &text) { m_fakes.answer("vmware", {"-v"}, text); }
    // A file of the log directory.
    QString logFile(const QString &name) const { return m_root.path() + "/opt/vyn/tmp/" + name; }
    QStringList logDirectoryEntries() const
    {
        return QDir(m_root.path() + "/opt/vyn/tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    QList<QStringList> esxcliCalls() const { return m_fakes.calls("esxcli"); }
    std::string logText() const { return m_log.entries().join("\n").toStdString(); }

    CTestRoot m_root;
    CHostFakes m_fakes{m_root.path()};
    CLogCapture m_log;
    QString m_stage = m_root.path() + "/stage";
    CInstall m_install;
};
