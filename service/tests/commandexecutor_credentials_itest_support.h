// Shared by the tests of the controller credential and certificate commands: a secured simulator
// that takes certificate logins of the test's own authority (its key protected by a password, and
// the same key without one), the adapter, controller interface, record store and metadata interface over it, the
// credentials record read back, and runs of the agent on a pseudo-terminal.
#pragma once

#include "zepadapter_itest_support.h"

#include "consoleoutput.h"
#include "terminal.h"

#include "global/global.h"
#include "platform/cryptointerfacelinux.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include "ctrlsim/simulator.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace credentialtest {

using namespace adaptertest;

const char kKeyPassword[] = "Zq7-k3y-s3cret";
const char kDetails[] = "/opt/vyn/vital/CVYNTeskDetails.json";
const char kKeyFile[] = "/opt/vyn/vital/vyn_aes";
const char kPin[] = "/opt/vyn/vital/teskcert.pin";
const char kSettingsRecord[] = "/opt/vyn/vital/CVYNSettingsData.json";
const char kManagers[] = "/redfish/v1/Managers";

// The controller's version as the gate reads it.
struct CVersion
{
    int generation;
    int major;
    int minor;
    bool unreadable = false;
};

class CCredentialCommandTest : public CAdapterTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    void SetUp() override
    {
        root.make(QStringLiteral("/opt/vyn/vital"));
        const QString directory = root.make(QStringLiteral("/pki"));
        pki = ctrlsim::writeClientPki(directory.toStdString(), ctrlsim::crypto::KeyKind::Ec, kKeyPassword);
        plainKey = (directory + QStringLiteral("/plain.key")).toStdString();
        ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                                    {"pkey", "-in", QString::fromStdString(pki.keyFile), "-passin",
                                     QStringLiteral("pass:") + kKeyPassword, "-out", QString::fromStdString(plainKey)}),
                  0);
        startController(CVersion{5, 2, 10});
    }
    void TearDown() override
    {
        stopObjects();
        CAdapterTest::TearDown();
    }

    // A controller of that version, secured, taking the certificates of both authorities.
    void startController(const CVersion &version)
    {
        stopObjects();
        ctrlsim::CConfig config = sessiontest::controller(sessiontest::HighSecurity);
        config.clientCaFiles = {pki.caFile};
        config.generation = version.generation;
        config.firmwareMajor = version.major;
        config.firmwareMinor = version.minor;
        if (version.unreadable) {
            ctrlsim::CFault fault;
            fault.action = ctrlsim::CFault::Status;
            fault.command = 0x0002; // the status command that carries the version
            fault.code = 1;
            fault.times = 0;
            config.faults = {fault};
        }
        if (sim)
            CAdapterTest::TearDown();
        startAdapterTest(config);
        zep = std::make_unique<CZEPInterface>(&make(), false, false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
    }
    void stopObjects()
    {
        metadata.reset();
        json.reset();
        zep.reset();
    }

    QString hosted(const char *path) const { return root.path() + QLatin1String(path); }
    // A path below the host root as the command line names it.
    QString named(const std::string &hostedPath) const
    {
        return QString::fromStdString(hostedPath).mid(root.path().size());
    }
    bool exists(const char *path) const { return QFileInfo::exists(hosted(path)); }
    QByteArray contents(const char *path) const
    {
        QFile file(hosted(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void write(const char *path, const QByteArray &bytes) const
    {
        QFile file(hosted(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
        file.write(bytes);
    }
    void setRequestStatus(const QString &status) const
    {
        write(kSettingsRecord, "{\"RequestStatus\": \"" + status.toUtf8() + "\"}");
    }
    int modeOf(const char *path) const
    {
        struct stat info {};
        return ::stat(QFile::encodeName(hosted(path)).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    }

    QString recordMember(const char *name) const
    {
        return QJsonDocument::fromJson(contents(kDetails)).object().value(QLatin1String(name)).toString();
    }
    // A stored secret decrypted with the key file and the record's pass phrase alone.
    QString decrypted(const char *name) const
    {
        QString wrapped, plain;
        CCryptoInterfaceLinux crypto;
        if (!CGlobal::readFileContents(wrapped, hosted(kKeyFile))
            || crypto.importKey(CCryptoInterfaceLinux::PassPhrase, recordMember("passphrase"), false) != 0
            || crypto.importKey(CCryptoInterfaceLinux::SessionKey, wrapped, true) != 0
            || crypto.decrypt(recordMember(name), plain) != 0)
            return QStringLiteral("<undecryptable>");
        return plain;
    }
    // Credentials stored as an earlier run leaves them, and a certificate with them.
    void storeUser()
    {
        CZEPAdapter other(QString(), false, true);
        ASSERT_EQ(other.storeCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword)), 0);
    }
    void storeBoth()
    {
        storeUser();
        CZEPAdapter other(QString(), false, true);
        ASSERT_EQ(other.storeCertificate(QString::fromStdString(pki.certificateFile), QString::fromStdString(plainKey),
                                         QString()),
                  0);
    }
    // Every file below the host root that holds the text.
    QStringList filesHolding(const QByteArray &text) const
    {
        QStringList found;
        QDirIterator files(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                found << file.fileName();
        }
        return found;
    }

    ctrlsim::CClientPki pki;     // its key protected by kKeyPassword
    std::string plainKey;        // the same key without a password
    std::unique_ptr<CZEPInterface> zep;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CVYNMetadataInterface> metadata;
};

} // namespace credentialtest
