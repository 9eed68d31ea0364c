// STAGE run by the program against the simulator, the host fakes, a fake baseline image and the fake
// update manager: the controller-queued road that needs no stage, and whole stages online (the image
// inserted as virtual media and mounted by the host) and in the boot environment.
#include "agenthost.h"

#include "kdpimage.h"
#include "kolfake.h"
#include "mounttable.h"

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kInventory;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;

const QString kDvd = QStringLiteral("/redfish/v1/managers/1/virtualmedia/2");
const char kUri[] = "http://admin:Secr3tPass@images.example/kdp/baseline.iso";
const char kMaskedUri[] = "http://<********>images.example/kdp/baseline.iso";

class Stage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.startSimulator();
        // A first run registers the agent and writes its tree.
        ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=false")}).status, 0);
        QDir().mkpath(host.hostPath(kStaging));
    }
    void TearDown() override { ::unsetenv("SOLVANE"); }

    // The admission settings a stage takes its road with, on the controller.
    void pinSettings(const QString &operationMode, bool queuedUpdates)
    {
        ASSERT_TRUE(host.patchResource(kRoot, {{"Mode", "ondemand"}, {"StagingDirectory", kStaging},
                                                    {"OperationRequestor", "VYN"}}));
        ASSERT_TRUE(host.patchResource(kSettings, {{"RequestStatus", "Pending"},
                                                   {"OperationMode", operationMode},
                                                   {"UpdateSubOperationAllowed", "Stage"},
                                                   {"UriBaseline", kUri},
                                                   {"StageRetryCount", 0},
                                                   {"SaveLogs", false},
                                                   {"EnableTeskQueuedUpdates", queuedUpdates}}));
    }
    // One queue entry whose expanded read fails: the update mode is 1 and the image is staged.
    void failingQueue()
    {
        ASSERT_EQ(host.simulatorCommand("queue Pending"), QByteArray("queued"));
        ASSERT_EQ(host.simulatorCommand("queuefail 1000"), QByteArray("failing"));
    }
    static CKdpImageOptions debrandedImage()
    {
        CKdpImageOptions options;
        options.components = {{"a.kpak", 2048, 1, true}, {"b.kpak", 1024, 1, false}};
        return options;
    }

    CAgentHost host;
    CKolFake kol{host.root()};
};

TEST_F(Stage, AQueuedUpdateNeedsNoStage)
{
    pinSettings(QStringLiteral("Online"), true);
    ASSERT_EQ(host.simulatorCommand("queue Pending"), QByteArray("queued"));
    const CRun run = host.run({QStringLiteral("-stage")}, 240000);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("Tesk queued updates mode is enabled, staging operation is not required\n"))
        << run.out.toStdString();
}

TEST_F(Stage, TheDebrandedImageIsStagedFromTheVirtualMedia)
{
    pinSettings(QStringLiteral("Online"), false);
    failingQueue();
    const CKdpImage image(QStringLiteral("/run/media/KDP"), kdpTestKey(), debrandedImage());
    CMountTable table(host.hostPath("/mtab"));
    table.setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
    const QJsonObject media{{"device", "sr1"}, {"mountTable", table.path()}, {"imageDir", host.hostPath("/run/media/KDP")}};
    ASSERT_EQ(host.simulatorCommand("hostmedia " + QJsonDocument(media).toJson(QJsonDocument::Compact)),
              QByteArray("attached"));
    // Only a.kpak applies.
    kol.setScenario(QJsonObject{
        {"version", "8.8.0"},
        {"stage", QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}},
                                                        QJsonObject{{"filename", "b.kpak"}, {"install", false}}}}}}});

    const CRun run = host.run({QStringLiteral("-stage")}, 240000);
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    for (const QString &line : {QStringLiteral("Staging in progress...\n"),
                                QStringLiteral("Mounting Baseline URI %1...\n").arg(kMaskedUri),
                                QStringLiteral("Analyzing applicable components...\n")})
        EXPECT_TRUE(run.out.contains(line)) << line.toStdString() << " in:\n" << run.out.toStdString();
    // The staging directory as the agent resolved its setting below the host root, once.
    static const QRegularExpression stagedLine(QStringLiteral("Staged 1 components to \\[(.*)\\]\n"));
    const QString staging = stagedLine.match(run.out).captured(1);
    ASSERT_EQ(staging, host.hostPath(kStaging)) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("Secr3tPass"));
    EXPECT_FALSE(host.log(QStringLiteral("vyn")).contains("Secr3tPass"));
    for (const QJsonObject &settings : {host.resource(kSettings), host.record(QStringLiteral("CVYNSettingsData"))}) {
        EXPECT_EQ(settings.value("RequestStatus").toString(), "Staged");
        EXPECT_EQ(settings.value("MessageID").toString(), "Success");
    }
    EXPECT_TRUE(QFileInfo::exists(staging + "/a.kpak"));
    EXPECT_TRUE(QFileInfo::exists(staging + "/bp_baseline.xml"));
    EXPECT_TRUE(QFileInfo::exists(staging + "/x64/kol_bin_x64"));
    EXPECT_FALSE(QFileInfo::exists(staging + "/b.kpak"));
    EXPECT_EQ(host.resource(kInventory).value("ComponentCount").toInt(), 1);
    EXPECT_TRUE(host.resource(kDvd).value("Image").isNull()) << "ejected";
    const QString log = host.log(QStringLiteral("vyn"));
    EXPECT_TRUE(log.contains("VirtualMediaMountSuccesfull")) << "progress 115";
    EXPECT_TRUE(log.contains("LaunchKOLStaging")) << "progress 118";
}

TEST_F(Stage, TheBootEnvironmentUsesItsImageAndFindsNothingToApply)
{
    pinSettings(QStringLiteral("Offline"), false);
    failingQueue();
    const CKdpImage image(QStringLiteral("/mnt/boot"), kdpTestKey(), debrandedImage());
    kol.setScenario(QJsonObject{{"version", "8.8.0"},
                                {"stage", QJsonObject{{"exit", 3},
                                                      {"components", QJsonArray{QJsonObject{{"filename", "a.kpak"},
                                                                                            {"install", false}}}}}}});
    ::setenv("SOLVANE", "1", 1);
    const CRun run = host.run({QStringLiteral("-stage")}, 240000);
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("No applicable components found\n")) << run.out.toStdString();
    EXPECT_EQ(host.member(kSettings, "RequestStatus"), "Activated");
    EXPECT_TRUE(host.resource(kDvd).value("Image").isNull()) << "no virtual media request";
    EXPECT_FALSE(host.log(QStringLiteral("vyn")).contains("Mounting Baseline URI"));
}

} // namespace
