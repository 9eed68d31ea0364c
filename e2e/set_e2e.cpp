// SET run by the program against the simulator: the console lines in their order, the exit status,
// the values on the controller and in the local records, and what a masked address keeps out.
#include "agenthost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::expectInOrder;
using e2e::kRoot;
using e2e::kSettings;

const QString kLog = QStringLiteral("vyn");

class Set : public ::testing::Test
{
protected:
    void SetUp() override { host.startSimulator(); }

    CRun set(const QStringList &parameters) { return host.run(QStringList{QStringLiteral("-set")} + parameters); }

    // A first run registers the agent and writes its tree; then the controller's pages get the members.
    void prepare(const QJsonObject &agent, const QJsonObject &settings)
    {
        ASSERT_EQ(set({QStringLiteral("savelogs=true")}).status, 0);
        if (!agent.isEmpty()) {
            ASSERT_TRUE(host.patchResource(kRoot, agent));
        }
        if (!settings.isEmpty()) {
            ASSERT_TRUE(host.patchResource(kSettings, settings));
        }
    }

    CAgentHost host;
};

TEST_F(Set, SettingsOfBothNamespacesAreShownInOrderStoredOnBothSidesAndBackedUp)
{
    const CRun run = set({QStringLiteral("savelogs=TRUE"), QStringLiteral("action=always"),
                          QStringLiteral("force=firmware,downgrade"), QStringLiteral("pollingintervalinminutes=10")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Set SaveLogs: True\n"), QStringLiteral("Set RebootAction: Always\n"),
                            QStringLiteral("RebootOptions settings will take effect during the next activation operation\n"),
                            QStringLiteral("Set ForceOptions: firmware,downgrade\n"),
                            QStringLiteral("Force options will take effect during next stage/deploy operation\n"),
                            QStringLiteral("Set PollingIntervalInMinutes : 10\n")});

    for (const QJsonObject &settings : {host.resource(kSettings), host.record(QStringLiteral("CVYNSettingsData"))}) {
        EXPECT_TRUE(settings.value(QStringLiteral("SaveLogs")).toBool());
        EXPECT_EQ(settings.value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("Action")).toString(),
                  QStringLiteral("Always"));
        const QJsonObject force = settings.value(QStringLiteral("InstallationOptions")).toObject();
        EXPECT_TRUE(force.value(QStringLiteral("FirmwareOnly")).toBool());
        EXPECT_TRUE(force.value(QStringLiteral("Downgrade")).toBool());
        EXPECT_FALSE(force.value(QStringLiteral("Rewrite")).toBool());
    }
    for (const QJsonObject &agent : {host.resource(kRoot), host.record(QStringLiteral("CVYNData"))})
        EXPECT_EQ(agent.value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 10);

    // The backup export ran after the writes: its file, or the stand-in's line while the export is one.
    const bool exported =
        QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/vital/backup_cfg.dat")))
        || host.logIndex(kLog, QStringLiteral("Command not supported"))
               > host.logIndex(kLog, QStringLiteral("Set PollingIntervalInMinutes : 10"));
    EXPECT_TRUE(exported) << host.log(kLog).toStdString();
}

TEST_F(Set, ForceIsRefusedWhileStagingAndTheOtherSettingIsStillWritten)
{
    prepare({}, {{QStringLiteral("RequestStatus"), QStringLiteral("Staging")}});
    // A stage in progress holds the run lock; without it "Staging" is an interrupted stage to repair.
    const int runLock = ::open(QFile::encodeName(host.hostPath(QStringLiteral("/opt/vyn/vital/run.lock"))).constData(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(runLock, 0);
    ASSERT_EQ(::flock(runLock, LOCK_EX), 0);
    const CRun run = set({QStringLiteral("force=all"), QStringLiteral("savelogs=false")});
    ::close(runLock);
    EXPECT_EQ(run.status, 1) << "the refusal tells: " << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the Staging state\n"),
                            QStringLiteral("Set SaveLogs: False\n")});
    EXPECT_FALSE(run.out.contains(QStringLiteral("Set ForceOptions")));
    const QJsonObject settings = host.resource(kSettings);
    EXPECT_FALSE(settings.value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_FALSE(settings.value(QStringLiteral("InstallationOptions")).toObject().value(QStringLiteral("Rewrite")).toBool());
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Staging"));
}

TEST_F(Set, ABaselineAddressWithAPasswordIsShownMaskedAndTheSecretIsNowhere)
{
    prepare({{QStringLiteral("Mode"), QStringLiteral("OnDemand")}}, {});
    const QString secret = QStringLiteral("secret");
    const CRun run = set({QStringLiteral("baselineuri=https://u:%1@h/k.iso").arg(secret)});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out,
                  {QStringLiteral("Set Baseline URI: https://<********>h/k.iso\n"),
                   QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take effect\n")});
    EXPECT_FALSE(run.out.contains(secret));
    EXPECT_FALSE(run.err.contains(secret));
    for (const QString &file : QDir(host.hostPath(QStringLiteral("/opt/vyn/tmp"))).entryList({"*.log"}, QDir::Files)) {
        QFile log(host.hostPath(QStringLiteral("/opt/vyn/tmp/") + file));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(log.readAll().contains(secret.toUtf8())) << file.toStdString();
    }
    EXPECT_FALSE(host.blackboxText().contains(secret));
    // The controller needs the whole address to insert the image.
    EXPECT_EQ(host.resource(kSettings).value(QStringLiteral("UriBaseline")).toString(),
              QStringLiteral("https://u:%1@h/k.iso").arg(secret));
    EXPECT_EQ(host.resource(kSettings).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Pending"));
}

class StagingDirectoryChange : public Set
{
protected:
    void SetUp() override
    {
        Set::SetUp();
        prepare({}, {});
        initial = stored();
    }
    CRun importStaging(const QString &path)
    {
        host.writeFile(QStringLiteral("/configs/staging.dat"), "[<STAGINGDIRECTORY>]\n" + path.toUtf8() + "\n");
        return host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/staging.dat")});
    }
    void stageAt(const QString &path)
    {
        const CRun run = set({QStringLiteral("stagingdirectory=") + path});
        ASSERT_EQ(run.status, 0) << run.out.toStdString();
        ASSERT_EQ(stored(), path);
    }
    void storeState(const char *state)
    {
        ASSERT_TRUE(host.patchResource(kSettings, {{QStringLiteral("RequestStatus"), QLatin1String(state)}}));
    }
    QString stored() { return host.member(kRoot, QStringLiteral("StagingDirectory")); }
    bool exists(const QString &path) const { return QFileInfo::exists(host.hostPath(path)); }

    QString initial;
};

TEST_F(StagingDirectoryChange, TheCurrentDirectoryWrittenAnotherWayIsReportedAndKeptWithItsContents)
{
    stageAt(QStringLiteral("/var/tmp/s2"));
    host.writeFile(QStringLiteral("/var/tmp/s2/component.zip"), "component");
    ASSERT_TRUE(
        QFile::link(host.hostPath(QStringLiteral("/var/tmp/s2")), host.hostPath(QStringLiteral("/var/tmp/l2"))));
    struct Case
    {
        const char *spelling;
        bool imported;
    };
    const Case cases[] = {{"/var/tmp/s2/", true}, {"/var/tmp//s2", true}, {"/var/tmp/./s2", true},
                          {"/var/tmp/l2", true},  {"/var/tmp/s2/", false}, {"/var/tmp/l2", false}};
    for (const Case &c : cases) {
        const QString spelling = QLatin1String(c.spelling);
        SCOPED_TRACE(spelling.toStdString() + (c.imported ? " imported" : " set"));
        const CRun run = c.imported ? importStaging(spelling) : set({QStringLiteral("stagingdirectory=") + spelling});
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
        EXPECT_TRUE(e2e::shown(run, QStringLiteral("Set StagingDirectory: ") + spelling)) << run.out.toStdString();
        EXPECT_FALSE(run.out.contains(QStringLiteral("Previous staging directory"))) << run.out.toStdString();
        EXPECT_EQ(host.fileBytes(QStringLiteral("/var/tmp/s2/component.zip")), "component");
        EXPECT_EQ(stored(), QStringLiteral("/var/tmp/s2"));
    }
}

TEST_F(StagingDirectoryChange, ADirectoryInsideTheCurrentOneOrHoldingItIsRefusedBeforeAnythingIsMadeOrCopied)
{
    stageAt(QStringLiteral("/var/tmp/s1/inner"));
    host.writeFile(QStringLiteral("/var/tmp/s1/inner/comp.zip"), "component");
    struct Case
    {
        const char *state;
        const char *path;
        const char *refusal;
    };
    const Case cases[] = {
        {"Staged", "/var/tmp/s1/inner/sub", "Target directory cannot lie inside the current staging directory"},
        {"Idle", "/var/tmp/s1/inner/sub", "Target directory cannot lie inside the current staging directory"},
        {"Staged", "/var/tmp/s1", "Target directory cannot hold the current staging directory"},
        {"Idle", "/var/tmp/s1", "Target directory cannot hold the current staging directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.path);
        storeState(c.state);
        const CRun run = set({QStringLiteral("stagingdirectory=") + QLatin1String(c.path)});
        EXPECT_EQ(run.status, 1) << run.out.toStdString();
        EXPECT_TRUE(e2e::shown(run, QStringLiteral("Failed to set StagingDirectory: ") + QLatin1String(c.refusal)))
            << run.out.toStdString();
        EXPECT_FALSE(exists(QStringLiteral("/var/tmp/s1/inner/sub")));
        EXPECT_EQ(QDir(host.hostPath(QStringLiteral("/var/tmp/s1"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("inner")});
        EXPECT_EQ(host.fileBytes(QStringLiteral("/var/tmp/s1/inner/comp.zip")), "component");
        EXPECT_EQ(stored(), QStringLiteral("/var/tmp/s1/inner"));
    }
}

// A system tree or a folder the administrator filled is never taken with its contents nor removed
// as the previous staging directory; a directory the agent made is.
TEST_F(StagingDirectoryChange, OnlyADirectoryTheAgentMadeIsRemovedAsThePreviousOne)
{
    host.writeFile(QStringLiteral("/usr/lib/libkeep.so"), "keep");
    host.writeFile(QStringLiteral("/var/tmp/admin/data.txt"), "keep");
    const CRun system = importStaging(QStringLiteral("/usr/lib"));
    EXPECT_TRUE(e2e::shown(system, QStringLiteral("Failed to set StagingDirectory: Target directory cannot be a system "
                                                  "directory")))
        << system.out.toStdString();
    const CRun full = importStaging(QStringLiteral("/var/tmp/admin"));
    EXPECT_TRUE(e2e::shown(full, QStringLiteral("Failed to set StagingDirectory: Target directory is not empty")))
        << full.out.toStdString();
    EXPECT_EQ(stored(), initial);

    // Written by the controller side, the agent never made them.
    struct Case
    {
        const char *previous;
        const char *next;
        QString line;
    };
    const Case cases[] = {
        {"/usr/lib", "/var/tmp/s3", "Failed to remove previous staging directory /usr/lib"},
        {"/var/tmp/admin", "/var/tmp/s4", "Previous staging directory /var/tmp/admin was not created by VYN and is "
                                          "left in place"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.previous);
        ASSERT_TRUE(host.patchResource(kRoot, {{QStringLiteral("StagingDirectory"), QLatin1String(c.previous)}}));
        const CRun run = set({QStringLiteral("stagingdirectory=") + QLatin1String(c.next)});
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
        EXPECT_TRUE(e2e::shown(run, c.line)) << run.out.toStdString();
        EXPECT_EQ(stored(), QLatin1String(c.next));
    }
    EXPECT_EQ(host.fileBytes(QStringLiteral("/usr/lib/libkeep.so")), "keep");
    EXPECT_EQ(host.fileBytes(QStringLiteral("/var/tmp/admin/data.txt")), "keep");

    const CRun next = set({QStringLiteral("stagingdirectory=/var/tmp/s5")});
    EXPECT_TRUE(e2e::shown(next, QStringLiteral("Previous staging directory /var/tmp/s4 deleted")))
        << next.out.toStdString();
    EXPECT_FALSE(exists(QStringLiteral("/var/tmp/s4")));
}

// ".." segments that climb above the host root never reach a directory outside it.
TEST_F(StagingDirectoryChange, APathClimbingAboveTheRootIsRefusedAndNothingOutsideIsMade)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString climbing = QStringLiteral("/") + QStringLiteral("../").repeated(40) + outside.path().mid(1);
    const CRun staged = set({QStringLiteral("stagingdirectory=") + climbing + QStringLiteral("/s")});
    EXPECT_NE(staged.status, 0) << staged.out.toStdString();
    EXPECT_EQ(stored(), initial);
    const CRun exported = host.run({QStringLiteral("-exportconfig"), climbing + QStringLiteral("/x.dat")});
    EXPECT_NE(exported.status, 0) << exported.out.toStdString();
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(StagingDirectoryChange, ARefusedSettingExitsWith1AndTheOthersStayApplied)
{
    host.writeFile(QStringLiteral("/var/tmp/full/x.bin"), "x");
    struct Case
    {
        const char *path;
        const char *refusal;
    };
    const Case cases[] = {
        {"/etc", "Target directory cannot be a system directory"},
        {"/var/tmp/full", "Target directory is not empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const CRun run =
            set({QStringLiteral("stagingdirectory=") + QLatin1String(c.path), QStringLiteral("savelogs=false")});
        EXPECT_EQ(run.status, 1) << run.out.toStdString();
        expectInOrder(run.out, {QStringLiteral("Set SaveLogs: False\n"),
                                QStringLiteral("Failed to set StagingDirectory: %1\n").arg(QLatin1String(c.refusal))});
        EXPECT_FALSE(host.resource(kSettings).value(QStringLiteral("SaveLogs")).toBool());
        EXPECT_EQ(stored(), initial);
        ASSERT_EQ(set({QStringLiteral("savelogs=true")}).status, 0);
    }
}

} // namespace
