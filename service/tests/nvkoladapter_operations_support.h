// The adapter's operations against the simulator and the update manager's stand-in: the settings in
// the local records, the TPM state in the SMBIOS table, the controller credentials that the adapter
// holds, and an adapter whose version the stand-in gave.
#pragma once

#include "handoverclock.h"
#include "nvkoladapter_run_support.h"
#include "vynmetadata_itest_support.h"

#include "kol/nvkoladapter.h"
#include "smbios.h"

#include <QJsonArray>
#include <QJsonObject>

#include <fstream>

namespace operationstest {

using namespace metadatatest;

const char kStagingSetting[] = "/data/stage";

class CKolOperationsTest : public MetadataTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    void SetUp() override
    {
        MetadataTest::SetUp();
        m_staging = root.make("/stage");
        m_source = root.make("/image/kol");
        CStagedUpdateManager(m_staging, false);
        CStagedUpdateManager(m_staging, true);
        m_clock = std::make_unique<CHandOverClock>();
        m_clock->passSleepsAfter(5);
        m_outside = std::make_unique<COutsideLogCapture>();
        m_kol = std::make_unique<CKolFake>(root.path());
        settings("");
    }
    void TearDown() override
    {
        m_adapter.reset();
        m_kol.reset();
        m_outside.reset();
        m_clock.reset();
        MetadataTest::TearDown();
    }

    // The local records with these options, by letter: S SoftwareOnly, F FirmwareOnly, R Rewrite,
    // D Downgrade, X DirectDeploy, W IgnoreWarnings, T TpmByPassFlag, E an empty StagingDirectory.
    void settings(const std::string &letters, const std::string &requestor = "OS Administrator",
                  const std::string &stagingSetting = kStagingSetting, const std::string &ownComponent = "")
    {
        const auto has = [&letters](char letter) { return letters.find(letter) != std::string::npos; };
        Json::Value r = rootPage(has('E') ? "" : stagingSetting);
        r["OperationRequestor"] = requestor;
        r["VYNCompName"] = ownComponent;
        r["isWriteSynced"] = true;
        Json::Value s = settingsPage();
        Json::Value options(Json::objectValue);
        options["SoftwareOnly"] = has('S');
        options["FirmwareOnly"] = has('F');
        options["Rewrite"] = has('R');
        options["Downgrade"] = has('D');
        s["InstallationOptions"] = options;
        s["DirectDeploy"] = has('X');
        s["IgnoreWarnings"] = has('W');
        s["TpmByPassFlag"] = has('T');
        s["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        writeRecord(kVYNSettingsData, s);
    }

    // The SMBIOS table, read again: an OEM record whose status byte tells a TPM enabled and present,
    // or not.
    void tpm(bool enabledAndPresent) const
    {
        std::string table(31, '\0');
        table.replace(0, 4, "_SM_");
        table += std::string("\xE0\x05\x00\x01", 4) + char(enabledAndPresent ? 1 : 0) + std::string(2, '\0');
        const QString path = root.make(QStringLiteral("/vmfs/devices/char/mem")) + QStringLiteral("/smbios");
        std::ofstream(path.toStdString(), std::ios::binary) << table;
        nvsrv::Smbios::Instance().Load();
    }

    // A new adapter on a new metadata interface whose controller adapter holds these credentials;
    // its version from the stand-in's "-v" ("" for a version without a minor part).
    CNVKOLAdapter &makeAdapter(bool debranded, const QString &version, const QString &user = QString(),
                               const QString &password = QString(), bool bootEnvironment = false)
    {
        return makeAdapterFor(m_source, debranded, version, user, password, bootEnvironment);
    }
    CNVKOLAdapter &makeAdapterFor(const QString &source, bool debranded, const QString &version,
                                  const QString &user = QString(), const QString &password = QString(),
                                  bool bootEnvironment = false)
    {
        m_adapter.reset();
        CVYNMetadataInterface &m = makeMetadata();
        if (!user.isEmpty() || !password.isEmpty())
            adapter->setTeskCredentials(user, password);
        m_adapter = std::make_unique<CNVKOLAdapter>(m_staging, source, &m, bootEnvironment, debranded);
        m_kol->setScenario(version.isEmpty() ? QJsonObject{{"versionOutput", "Klar Update Manager 9"}}
                                             : QJsonObject{{"version", version}});
        EXPECT_EQ(m_adapter->getKOLVersion(), 0);
        EXPECT_EQ(m_adapter->kolVersion(), version.section('.', 0, 1));
        return *m_adapter;
    }

    // The stand-in's calls of the build's program.
    QList<QJsonObject> runs(bool debranded) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &call : m_kol->records(debranded ? "kol_bin_x64" : "nvkol_bin_x64")) {
            if (call.value("args").toArray() != QJsonArray{"-v"})
                found << call;
        }
        return found;
    }
    QString inputFile(const char *operation) const { return m_staging + "/" + operation + "inputfile.txt"; }
    bool logged(int level, const QString &message) const { return log->contains(level, message); }

    QString m_staging;
    QString m_source;
    std::unique_ptr<CHandOverClock> m_clock;
    std::unique_ptr<COutsideLogCapture> m_outside;
    std::unique_ptr<CKolFake> m_kol;
    std::unique_ptr<CNVKOLAdapter> m_adapter;
};

} // namespace operationstest
