// The queued update run by the program against the simulator: an agent item whose bundle lies in
// the simulator's repository installed through the esxcli fake on DEPLOY and by the service, a
// firmware item that asks for the reboot on DEPLOYREBOOT, and the agent's own item completed by the
// deploy finish of its new version.
#include "agenthost.h"
#include "zipbuilder.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <csignal>

namespace {

using e2e::CAgentHost;
using e2e::CHostOptions;
using e2e::CRun;
using e2e::kRebootCommand;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;

// The trailing slash belongs to the form the agent uses when it patches the item; itemState()
// derives the other form for reading.
const QString kItem = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/1/");
const QString kComponent = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/1/");
const QByteArray kBundle = "esxbundle_1.2.3.4-1OEM.700_77.zip";
// Three words, which is why the deploy test drops three with mid(3) to see only the arguments that
// follow.
const QStringList kApply{"software", "component", "apply"};
// The answer the esxcli fake gives to an install. The deploy test looks for this same text in the
// item's ResultLog, so the output is followed from the command to the controller.
const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: esxbundle_1.2.3.4\n";

CHostOptions esxi703()
{
    CHostOptions options;
    options.osVersion = QStringLiteral("7.0.3");
    return options;
}

// Item 1 in that state, due by the controller's clock, over component 1 that the roles update.
QJsonObject queueItem(const QString &fileName, const QJsonArray &roles)
{
    // The time window is fixed, so the item is due only while the simulated controller's clock
    // lies between StartAfter and Expire. ResultLog starts empty because the agent writes its
    // claim mark there, and Component must match the identifier of the repository entry.
    return QJsonObject{{"@odata.id", kItem},
                       {"Name", "Item 1"},
                       {"Filename", fileName},
                       {"Command", "ApplyUpdate"},
                       {"State", "Pending"},
                       {"UpdatableBy", roles},
                       {"ExecutionTimeoutMinutes", 30},
                       {"StartAfter", "2023-12-01T00:00:00+00:00"},
                       {"Expire", "2024-12-31T00:00:00+00:00"},
                       {"ResultLog", ""},
                       {"Component", kComponent}};
}

QJsonObject repositoryComponent(const QString &fileName, const QJsonArray &roles)
{
    // File name and roles come from the same arguments as the queue item, so the two descriptions
    // cannot disagree. prepare() replaces the name given here.
    return QJsonObject{{"@odata.id", kComponent},
                       {"Name", "Bundle"},
                       {"Filename", fileName},
                       {"Version", "1.2.3"},
                       {"UpdatableBy", roles},
                       {"SizeBytes", 4096},
                       {"ExecutionParameters", ""},
                       {"Configuration", ""}};
}

class Queue : public ::testing::Test
{
protected:
    // The version is part of the host's options, so it has to be passed in the constructor and not
    // set in prepare().
    Queue() : host(esxi703()) {}

    // The simulator with the item (changed so) over its component and the repository directory, the
    // agent registered, then queued updates enabled for the administrator.
    void prepare(const QString &fileName, const QJsonArray &roles, const QJsonObject &agent = QJsonObject(),
                 const QJsonObject &itemChanges = QJsonObject(),
                 const QString &componentName = QStringLiteral("Bundle"))
    {
        // The same directory that offerBundle() fills. prepare() does not put a bundle there, so a
        // test that expects a download calls offerBundle() as well.
        const QString repository = host.hostPath(QStringLiteral("/repository"));
        QJsonObject item = queueItem(fileName, roles);
        // Inserting under an existing key replaces its value: a change of State to InProgress
        // overrides the Pending from queueItem(), while members not named keep their defaults.
        for (auto member = itemChanges.begin(); member != itemChanges.end(); ++member)
            item.insert(member.key(), member.value());
        QJsonObject component = repositoryComponent(fileName, roles);
        component.insert(QStringLiteral("Name"), componentName);
        // The item is given both as a resource and as an entry of the task queue, while the
        // component is a resource only.
        const QJsonObject scenario{{"repository", repository},
                                   {"resources", QJsonArray{item, component}},
                                   {"taskQueue", QJsonArray{item}}};
        // The order matters from here on: the simulator and the fakes' answers must stand before
        // the first program run, and that run registers the agent before its resources are
        // patched.
        host.startSimulator(QJsonDocument(scenario).toJson());
        answerHost();
        ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")}).status, 0);
        QJsonObject root{
            {"OperationRequestor", "OS Administrator"}, {"Mode", "ondemand"}, {"StagingDirectory", kStaging}};
        // Works like the item changes: Mode AutoDeploy, for example, replaces the on-demand
        // default, and IsSelfUpdate is added beside the defaults.
        for (auto member = agent.begin(); member != agent.end(); ++member)
            root.insert(member.key(), member.value());
        ASSERT_TRUE(host.patchResource(kRoot, root));
        // Queued updates are switched on last, after the setup run, so the run under test is the
        // first one started with the setting in place.
        ASSERT_TRUE(host.patchResource(kSettings, QJsonObject{{"EnableTeskQueuedUpdates", true},
                                                              {"OperationMode", "Online"},
                                                              {"RequestStatus", "Idle"}}));
    }
    // No update manager running, an hour of uptime, the reboot request taken, every bundle checked
    // and installed.
    void answerHost()
    {
        CHostFakes &fakes = host.fakes();
        host.answerProcesses();
        host.answerUptime(3600);
        host.answerReboot();
        // The answer has the heading and no row, so the listing names no component.
        fakes.answer(QStringLiteral("esxcli"), {"software", "sources", "component", "list", "-d", "*"},
                     QByteArray("Name  Version\n"));
        // The single star stands for all remaining arguments: the recorded install call has two
        // after these words, "-d" and the bundle's path.
        fakes.answer(QStringLiteral("esxcli"), kApply + QStringList{"*"}, kFinished);
    }
    // comp.zip with the bundle and its metadata in the simulator's repository.
    void offerBundle()
    {
        QDir().mkpath(host.hostPath(QStringLiteral("/repository")));
        CZipBuilder zip(host.hostPath(QStringLiteral("/repository/comp.zip")));
        // The content is a plain word and not a real bundle, which is enough because the install
        // goes to the fake.
        ASSERT_TRUE(zip.add(kBundle, "bundle"));
        ASSERT_TRUE(zip.add("metadata.zip", "metadata"));
        // Closing is checked too, since the archive must be complete before the simulator can hand
        // it out.
        ASSERT_TRUE(zip.close());
    }
    // The command is matched by its leading words, and the calls come back with their full
    // argument lists. An empty result therefore means that the command was not run with any
    // arguments.
    QList<QStringList> esxcliCalls(const QStringList &command) const
    {
        return host.calls(QStringLiteral("esxcli"), command);
    }
    // Reads by the lower-case path without the trailing slash, here
    // "/redfish/v1/updateservice/updatetaskqueue/1". The value comes from the controller's side,
    // so it shows what the agent really stored.
    QString itemState() { return host.member(kItem.toLower().chopped(1), QStringLiteral("State")); }

    CAgentHost host;
};

TEST_F(Queue, DeployInstallsTheDueAgentItemFromTheRepository)
{
    offerBundle();
    prepare(QStringLiteral("comp.zip"), QJsonArray{"RuntimeAgent"});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 86.")), 0);
    // Equality pins the whole output, so an extra line such as the banner would fail. The empty
    // brackets go with the component's empty ExecutionParameters.
    EXPECT_EQ(run.out, QStringLiteral("Downloading component comp.zip to staging directory\n"
                                      "Downloading component comp.zip to staging directory successful\n"
                                      "Deploying component (comp.zip) with parameters ()\n"
                                      "Component (comp.zip) deployment completed with (Success)\n"));

    const QList<QJsonObject> bodies = host.requestBodies(QStringLiteral("PATCH"), kItem);
    // Two writes are expected: the claim before the install and the result after it. The size is
    // asserted because both entries are subscripted below.
    ASSERT_EQ(bodies.size(), 2) << run.out.toStdString();
    // The claim is compared as a whole body, so it may change nothing but the state and the mark.
    // The second body also holds the log text and is checked member by member.
    EXPECT_EQ(bodies[0], (QJsonObject{{"State", "InProgress"}, {"ResultLog", "!VYN!"}}));
    EXPECT_EQ(bodies[1].value(QStringLiteral("State")).toString(), QStringLiteral("Complete"));
    EXPECT_EQ(bodies[1].value(QStringLiteral("Result")).toObject(), (QJsonObject{{"MessageId", "Success"}}));
    EXPECT_TRUE(bodies[1].value(QStringLiteral("ResultLog")).toString().contains(QLatin1String(kFinished)));
    EXPECT_EQ(itemState(), QStringLiteral("Complete"));
    // The outcome has to reach two places, the settings on the controller and the agent's local
    // record of them, and they must agree.
    EXPECT_EQ(host.member(kSettings, QStringLiteral("MessageID")), QStringLiteral("TeskQueuedUpdateCompleted"));
    EXPECT_EQ(host.record(QStringLiteral("CVYNSettingsData")).value(QStringLiteral("MessageID")).toString(),
              QStringLiteral("TeskQueuedUpdateCompleted"));

    const QString staging = host.hostPath(kStaging);
    ASSERT_EQ(esxcliCalls(kApply).size(), 1);
    // The archive is unpacked into a directory named after it without its suffix, so comp.zip
    // gives comp. Of its two entries the bundle is the one passed to esxcli, and metadata.zip is
    // not.
    EXPECT_EQ(esxcliCalls(kApply).first().mid(3), QStringList({"-d", staging + "/comp/" + kBundle}));
    // Both the downloaded archive and its unpacked directory must be gone after the install, while
    // the log checked below lies outside staging and remains.
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("/comp.zip")));
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("/comp")));
    EXPECT_TRUE(QFile(host.hostPath(QStringLiteral("/opt/vyn/tmp/localhost/comp.log"))).size() > 0);
    EXPECT_TRUE(esxcliCalls(kRebootCommand).isEmpty());
}

TEST_F(Queue, DeployRebootAsksForTheRebootAFirmwareItemNeeds)
{
    // There is no offerBundle() here: the item's only role is Uefi, so the agent has nothing to
    // download and the repository can stay without the file.
    prepare(QStringLiteral("bios.bin"), QJsonArray{"Uefi"});
    const CRun run = host.run({QStringLiteral("-deployreboot")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Updating the component bios.bin requires reboot\n"
                                      "There is a Component exists in the Tesk Repository which will be deployed "
                                      "by UEFI after a reboot.\n"
                                      "Processing reset server request\n"
                                      "System is going to be rebooted in 60 seconds\n"));
    EXPECT_EQ(host.member(kSettings, QStringLiteral("MessageID")), QStringLiteral("TeskQueuedUpdateRebootRequired"));
    // The agent must not claim or complete an item that another role installs; it only reports the
    // needed reboot in its settings.
    EXPECT_TRUE(host.requestBodies(QStringLiteral("PATCH"), kItem).isEmpty());
    // Comparing the full list proves one single request. Its delay of 60 is the number of seconds
    // announced on the console.
    const QList<QStringList> reboot{kRebootCommand + QStringList{"-d", "60", "-r", "Rebooting this server"}};
    EXPECT_EQ(esxcliCalls(kRebootCommand), reboot);
    EXPECT_TRUE(esxcliCalls(kApply).isEmpty());
}

TEST_F(Queue, TheServiceInAutomaticDeployCompletesTheDueItemOnItsFirstTick)
{
    offerBundle();
    prepare(QStringLiteral("comp.zip"), QJsonArray{"RuntimeAgent"}, QJsonObject{{"Mode", "AutoDeploy"}});
    // The service runs until it is told to stop, so it is started as a separate process and
    // watched, where host.run() waits for a result. Its output is forwarded to the test's own.
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(host.program(), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(10000));
    const bool completed = CAgentHost::waitFor([this] { return itemState() == QLatin1String("Complete"); }, 120000);
    // A plain expectation, so that after a timeout the test still goes on to stop the service and
    // does not leave through an early return.
    EXPECT_TRUE(completed) << host.log(QStringLiteral("vynservice")).toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vynservice"), QStringLiteral("Mode of update is detected as 86.")), 0);
    EXPECT_EQ(esxcliCalls(kApply).size(), 1);
    ::kill(pid_t(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(120000)); // its stop steps take far longer on a loaded machine
    // A process killed by an unhandled SIGTERM would be reported as CrashExit. A normal exit with
    // code 0 shows that the service took the signal and ended by itself.
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
}

// The agent's own package installed by an earlier walk, which claimed its item: the deploy finish of
// the new version in mode 88 completes the item once the initialisation removed the recovery marker;
// without the marker the initialisation fails and the walk does not run.
TEST_F(Queue, DeployFinishCompletesTheAgentsOwnItemOnlyAfterTheInitialisation)
{
    // The item starts as an earlier walk would leave it: InProgress with the claim mark in its
    // log. IsSelfUpdate and the component's name mark it as the agent's own package.
    prepare(QStringLiteral("own.zip"), QJsonArray{"RuntimeAgent"}, QJsonObject{{"IsSelfUpdate", true}},
            QJsonObject{{"State", "InProgress"}, {"ResultLog", "!VYN!"}}, QStringLiteral("Klar Update Tools"));
    // prepare() set the flag on the controller; this sets it in the local record as well, after
    // the setup run has finished.
    host.setRecordMembers(QStringLiteral("CVYNData"), QJsonObject{{"IsSelfUpdate", true}});
    const QStringList finish{QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")};
    CRun run = host.run(finish);
    EXPECT_EQ(run.status, 1) << run.out.toStdString() << run.err.toStdString();
    // The failed start must leave the claimed item as it was, so that the second run can still
    // find and complete it.
    EXPECT_TRUE(host.requestBodies(QStringLiteral("PATCH"), kItem).isEmpty());
    EXPECT_EQ(itemState(), QStringLiteral("InProgress"));

    const QString marker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
    // An assertion inside writeFile() would only leave that function, so the macro is needed to
    // end the test when the marker could not be written.
    ASSERT_NO_FATAL_FAILURE(host.writeFile(marker));
    run = host.run(finish);
    EXPECT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
    // The marker serves one initialisation: the program removes it.
    EXPECT_FALSE(QFile::exists(host.hostPath(marker)));
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("update mode is detected as : 88")), 0);
    const QList<QJsonObject> bodies = host.requestBodies(QStringLiteral("PATCH"), kItem);
    // One write, where a full deploy makes two, because the claim was already in place. The list
    // spans both runs, and the first one added nothing.
    ASSERT_EQ(bodies.size(), 1) << run.out.toStdString();
    EXPECT_EQ(bodies[0].value(QStringLiteral("State")).toString(), QStringLiteral("Complete"));
    EXPECT_EQ(bodies[0].value(QStringLiteral("Result")).toObject(), (QJsonObject{{"MessageId", "Success"}}));
    EXPECT_EQ(itemState(), QStringLiteral("Complete"));
    // The flag on the controller must be cleared with the item. A member that is absent reads as
    // false too.
    EXPECT_FALSE(host.resource(kRoot).value(QStringLiteral("IsSelfUpdate")).toBool());
    // The package counts as installed before the test begins, so the finish only reports and must
    // not install again.
    EXPECT_TRUE(esxcliCalls(kApply).isEmpty());
}

} // namespace
