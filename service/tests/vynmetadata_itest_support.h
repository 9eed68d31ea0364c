// The metadata interface's tests against the simulator: the real adapter, controller interface
// and record store in a temporary host root, the agent registered with its pages seeded, and the
// local records read back.
#pragma once

#include "zepinterface_itest_support.h"

#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include <QFile>
#include <QFileInfo>

namespace metadatatest {

using namespace interfacetest;

const char kProviders[] = "/redfish/v1/Providers/";
const QString kRootNs = QStringLiteral("NVVYN");
const QString kSettingsNs = QStringLiteral("Settings");
const QString kInventoryNs = QStringLiteral("SystemInventory");
const QString kVYNData = QStringLiteral("CVYNData");
const QString kVYNSettingsData = QStringLiteral("CVYNSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kMXData = QStringLiteral("CMXData");

// The root fixture: the defaults with a staging directory of the test's own.
inline Json::Value rootPage(const std::string &stagingDirectory = "/opt/vyn/tmp/stagingdirectory")
{
    Json::Value r = jsonOf(CVYNData());
    r.removeMember("etag");
    r.removeMember("isWriteSynced");
    r["StagingDirectory"] = stagingDirectory;
    return r;
}

inline Json::Value settingsPage()
{
    Json::Value s = settings();
    s.removeMember("etag");
    s.removeMember("isWriteSynced");
    return s;
}

class MetadataTest : public ZepInterface
{
protected:
    void SetUp() override
    {
        ZepInterface::SetUp();
        seed(kRoot, rootPage());
        seed(kSettings, settingsPage());
        seed(kInventory, Json::Value(Json::objectValue));
    }
    void TearDown() override
    {
        metadata.reset();
        json.reset();
        ZepInterface::TearDown();
    }

    CVYNMetadataInterface &makeMetadata(bool miniIso = false)
    {
        CZEPInterface &z = makeInterface(true, miniIso);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(&z, json.get());
        return *metadata;
    }

    // A local record written as the given JSON.
    void writeRecord(const QString &cls, const Json::Value &body) const
    {
        Json::StreamWriterBuilder b;
        QFile file(recordPath(cls));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(Json::writeString(b, body)));
    }
    // The local records of the root and settings as the controller holds them, synchronised.
    void writeRecords()
    {
        Json::Value r = rootPage();
        r["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        Json::Value s = settingsPage();
        s["isWriteSynced"] = true;
        writeRecord(kVYNSettingsData, s);
    }
    QString recordPath(const QString &cls) const { return root.path() + QStringLiteral("/opt/vyn/vital/") + cls + ".json"; }
    bool hasRecord(const QString &cls) const { return QFileInfo::exists(recordPath(cls)); }
    // The stored record; null when there is none.
    Json::Value record(const QString &cls) const
    {
        QFile file(recordPath(cls));
        return file.open(QIODevice::ReadOnly) ? parsed(file.readAll().toStdString()) : Json::Value();
    }
    bool logged(int level, const QString &message) const { return log->contains(level, message); }
    int loggedCount(int level, const QString &message) const { return log->messagesOf(level).count(message); }
    size_t registrations() const { return hits("POST", kProviders); }
    // The agent's tree gone until the next provider registration.
    void loseTree() { service->loseAgentTree(); }

    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CVYNMetadataInterface> metadata;
};

// The agent alone on the controller (no appliance page), the local records as the controller holds
// them and a metadata interface over them.
class AgentRecordsTest : public MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        service->removeResource(kAppliance);
        writeRecords();
        makeMetadata();
    }
};

} // namespace metadatatest
