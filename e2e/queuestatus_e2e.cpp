// STATUS run by the program against the simulator while a controller-queued update is pending: the
// report's state section without the baseline lines, then the queue and repository inventory.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kSettings;

// One pending agent item on the queue, its component in the repository.
const QByteArray kScenario = R"({
  "resources": [
    {"@odata.id": "/redfish/v1/UpdateService/ComponentRepository/1/", "Filename": "nic-driver.zip",
     "Version": "2.1.0", "Criticality": "Recommended", "Activates": "AfterReboot"},
    {"@odata.id": "/redfish/v1/UpdateService/ComponentRepository/",
     "Members": [{"@odata.id": "/redfish/v1/UpdateService/ComponentRepository/1/"}], "Members@odata.count": 1}],
  "taskQueue": [{"Name": "NIC driver", "Filename": "nic-driver.zip", "Command": "ApplyUpdate", "State": "Pending",
                 "UpdatableBy": ["RuntimeAgent"]}]})";

class QueueStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.startSimulator(kScenario);
        // A first run registers the agent and writes its tree.
        ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")}).status, 0);
        ASSERT_TRUE(host.patchResource(kSettings, QJsonObject{{"EnableTeskQueuedUpdates", true}}));
    }

    CAgentHost host;
};

TEST_F(QueueStatus, TheStateSectionThenTheQueueInventoryWhateverTheSilentFlag)
{
    for (const QStringList &arguments : {QStringList{"-status"}, QStringList{"-status", "--silent"}}) {
        const CRun run = host.run(arguments);
        EXPECT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
        const int state = run.out.indexOf(QLatin1String("Staging Directory......"));
        const int inventory = run.out.indexOf(QLatin1String("[ INVENTORY REPORT ]"));
        EXPECT_GE(state, 0) << run.out.toStdString();
        EXPECT_GT(inventory, state) << run.out.toStdString();
        EXPECT_FALSE(run.out.contains(QLatin1String("Baseline URI"))) << run.out.toStdString();
        for (const char *line : {"ComponentCountInTeskTaskQueue...........: 1", "VYNUpdateableComponents.................: 1",
                                 "RebootRequiredAfterDeploy...............: yes",
                                 "ComponentFileName.......................: nic-driver.zip",
                                 "ComponentName...........................: NIC driver",
                                 "VersionInTeskTaskQueue..................: 2.1.0",
                                 "State...................................: Pending"})
            EXPECT_TRUE(run.out.contains(QLatin1String(line))) << line << "\n" << run.out.toStdString();
    }
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 86.")), 0);
}

} // namespace
