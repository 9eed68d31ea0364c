// Shared by the component installer tests: a host root with the tool fakes, the log directory
// and a staging directory, and a captured log.
#pragma once

#include "fakes.h"
#include "namespaces_logcapture.h"
#include "signing.h"
#include "testroot.h"
#include "zipbuilder.h"

#include "global/clock.h"
#include "global/global.h"
#include "taskqueue/install.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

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

// Once the condition holds, each reading of the time moves it on by a step, so that a limit
// passes after a few polls.
class CSteppingClock : public CClock
{
public:
    CSteppingClock(qint64 stepMs, std::function<bool()> moving)
        : m_step(stepMs), m_moving(std::move(moving)), m_previous(&CClock::instance())
    {
        CClock::setInstance(this);
    }
    ~CSteppingClock() override { CClock::setInstance(m_previous); }
    QDateTime now() const override
    {
        if (m_moving())
            m_time = m_time.addMSecs(m_step);
        return m_time;
    }
    void sleepMilliseconds(int milliseconds) override { m_time = m_time.addMSecs(milliseconds); }

private:
    qint64 m_step;
    std::function<bool()> m_moving;
    CClock *m_previous;
    mutable QDateTime m_time{QDate(2024, 5, 1), QTime(12, 0)};
};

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

// With the current component key in the host root and a key of another signer, both made once.
class CSignedInstallTest : public CInstallTest
{
protected:
    static void SetUpTestSuite()
    {
        // The library search goes through the host root: load before one is set.
        ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
        keys() = new QTemporaryDir;
        current() = new CTestRsaKey(makeRsaKey(keys()->path(), "current"));
        other() = new CTestRsaKey(makeRsaKey(keys()->path(), "other"));
    }
    static void TearDownTestSuite()
    {
        delete current();
        delete other();
        delete keys();
    }
    CSignedInstallTest()
    {
        m_root.make("/opt/vyn/data/security");
        QFile::copy(current()->spki, m_root.path() + "/opt/vyn/data/security/NEWTESK5.pem");
    }

    static QTemporaryDir *&keys()
    {
        static QTemporaryDir *directory = nullptr;
        return directory;
    }
    static CTestRsaKey *&current()
    {
        static CTestRsaKey *key = nullptr;
        return key;
    }
    static CTestRsaKey *&other()
    {
        static CTestRsaKey *key = nullptr;
        return key;
    }
};
