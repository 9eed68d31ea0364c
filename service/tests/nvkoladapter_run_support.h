// Runs of the update manager's stand-in through the adapter: a staging directory whose "x64" folder
// holds the stand-in under the build's program name, a stage input file encrypted with the key
// that the run hands over, the file names of a report's components, and what reached syslog and
// the audit log. Load the crypto library before the test's host root is set.
#pragma once

#include "kolfake.h"

#include "hintent/chintent.h"
#include "logger/auditloginterface.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"
#include "platform/cryptointerfacelinux.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>

// The text encrypted as the adapter does it for the update manager, with a new session key: the
// key as exported is returned.
inline QString encryptWithNewKey(const QString &text, QByteArray &cipher)
{
    CCryptoInterfaceLinux crypto(16);
    QString encrypted;
    QString key;
    EXPECT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    EXPECT_EQ(crypto.encrypt(text, encrypted), 0);
    EXPECT_EQ(crypto.exportKey(CCryptoInterfaceLinux::SessionKey, key, false), 0);
    cipher = encrypted.toLatin1();
    return key;
}

class CStagedUpdateManager
{
public:
    CStagedUpdateManager(const QString &stagingDirectory, bool debranded)
        : m_directory(stagingDirectory),
          m_program(QDir(stagingDirectory).absoluteFilePath(debranded ? "x64/kol_bin_x64" : "x64/nvkol_bin_x64"))
    {
        QDir().mkpath(stagingDirectory + "/x64");
        EXPECT_TRUE(QFile::copy(CKolFake::program(), m_program));
        QFile::setPermissions(m_program, QFile::permissions(m_program) | QFile::ExeOwner);
    }

    QString programPath() const { return m_program; }
    QString inputPath() const { return m_directory + "/stageinputfile.txt"; }
    QStringList arguments() const { return {"-overridedb", "-inputfileenc", inputPath()}; }
    void removeProgram() const { QFile::remove(m_program); }

    // The input text encrypted with a new key, which is returned.
    QString writeInput(const QString &text = QStringLiteral("SILENT=YES")) const
    {
        QByteArray cipher;
        const QString key = encryptWithNewKey(text, cipher);
        QFile file(inputPath());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cipher);
        return key;
    }

private:
    QString m_directory;
    QString m_program;
};

// The "filename" of each component of a report.
inline QStringList fileNames(const HIntentList &components)
{
    QStringList names;
    bool found = false;
    for (const HSharedPtr &entry : components)
        names << entry->getString("filename", found);
    return names;
}

// What reached syslog and the audit log while the test ran.
struct COutsideLogs
{
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList &texts()
    {
        static QStringList t;
        return t;
    }
    static void add(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        texts() << text;
    }
    static bool anyContains(const QString &part)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return !texts().filter(part).isEmpty();
    }
};

// Collects what the audit log is given.
class CRecordedAuditLog : public CAuditLogInterface
{
public:
    bool isInitialized() const override { return true; }
    bool writeText(const QString &text, int) override
    {
        COutsideLogs::add(text);
        return true;
    }
    bool writeRecord(const QString &text, int, const QString &baseText, bool, int, int) override
    {
        COutsideLogs::add(text + baseText);
        return true;
    }
};

// While it lives, syslog lines and audit records go to COutsideLogs.
class COutsideLogCapture
{
public:
    COutsideLogCapture()
    {
        COutsideLogs::texts().clear();
        m_previousSyslog = setSyslogFunction([](int, const char *line) { COutsideLogs::add(QString::fromUtf8(line)); });
        CAuditLogInterface::setFactory([] { return std::make_unique<CRecordedAuditLog>(); });
    }
    ~COutsideLogCapture()
    {
        CAuditLogInterface::setFactory(nullptr);
        setSyslogFunction(m_previousSyslog);
    }
    COutsideLogCapture(const COutsideLogCapture &) = delete;
    COutsideLogCapture &operator=(const COutsideLogCapture &) = delete;

private:
    SyslogFunction m_previousSyslog = nullptr;
};
