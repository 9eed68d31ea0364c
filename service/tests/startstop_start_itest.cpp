// START: its gate over the request state, the on-demand mode, the service's states before and
// after the start request, and the audit records.
#include "startstop_itest_support.h"

#include <numeric>

namespace {

using namespace startstoptest;

// Runs START against scripted service states and checks the result, the console, the audit records
// and the number of state reads and start requests. The command passes the request-state gate,
// then the mode check, then reads the state; only a stopped service gets a start request, followed
// by a 20 s wait and a second read that decides the outcome. In the scripts 9 is running, 10
// stopped, 11 files missing, 13 start pending and 14 stop pending. A refusal by the gate or the
// mode comes before the first state read.
const QString kRunning = QStringLiteral("VYN Service is already running");

TEST_F(StartStop, StartGateOverTheRequestState)
{
    struct Row
    {
        const char *status;
        bool selfUpdate;
        bool taskQueueMode;
        bool allowed;
    };
    // Staging passes only in task queue mode and Installing only during a self-update, whatever
    // its case; the other states listed pass without either flag.
    const Row rows[] = {
        {"Staging", false, false, false},   {"Staging", false, true, true},     {"Pending", false, false, true},
        {"Activating", false, false, true}, {"Installing", true, false, true},  {"installing", true, false, true},
        {"Installing", false, false, false}, {"Staged", false, false, true},    {"Idle", false, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.status << " self-update " << r.selfUpdate << " task queue " << r.taskQueueMode);
        setStatus(r.status);
        setLocal(kVYNData, "IsSelfUpdate", r.selfUpdate);
        // A running service ends an allowed START at its first read with result 0, so the gate is
        // tested without a start request.
        auto manager = scripted({9});
        if (r.allowed) {
            EXPECT_EQ(runStart(manager, r.taskQueueMode), 0);
            EXPECT_EQ(shown(), QStringList{kRunning});
        } else {
            EXPECT_EQ(runStart(manager, r.taskQueueMode), 1);
            EXPECT_EQ(shown(), QStringList{QStringLiteral("Current deploy status is %1. start command is not allowed")
                                               .arg(QLatin1String(r.status))});
            EXPECT_EQ(manager->reads, 0);
        }
        EXPECT_EQ(manager->starts, 0);
    }
}

TEST_F(StartStop, StartIsRefusedInOnDemandMode)
{
    setLocal(kVYNData, "Mode", "ondemand");
    // A stopped service, so without the mode check this run would go on to request a start.
    auto manager = scripted({10});
    EXPECT_EQ(runStart(manager), 1);
    EXPECT_EQ(shown(), QStringList{"This operation is not allowed as the mode is onDemand"});
    EXPECT_EQ(manager->reads, 0);
    EXPECT_TRUE(audit.texts().isEmpty());
}

TEST_F(StartStop, StartSkipsGateAndModeWhenTheVersionCheckFails)
{
    // Has to come first: it seeds the local records anew and would wipe the status and mode set
    // below. Either of those would refuse START on a controller that passes the version check.
    useOldController();
    setStatus("Staging");
    setLocal(kVYNData, "Mode", "ondemand");
    auto manager = scripted({10, 9});
    EXPECT_EQ(runStart(manager), 0);
    EXPECT_EQ(manager->starts, 1);
    EXPECT_EQ(shown(), QStringList{"VYN Service started successfully"});
}

TEST_F(StartStop, StartByTheServiceStates)
{
    // The audit record keeps the line break, while the console shows the text on one line, hence
    // simplified() in the expected output.
    const QString accepted =
        QStringLiteral("VYN Service accepted the start request successfully\nCheck the service status after some time");
    struct Row
    {
        const char *name;
        // The first entry answers the read before the request, the second the read after the wait.
        // With {10, 13} the service is still starting, which counts as accepted with result 0;
        // {10, 10} is a failure.
        std::deque<int> states;
        int startResult;
        int result;
        int starts;
        QString shown;
        QStringList records;
    };
    const Row rows[] = {
        {"running", {9}, 0, 0, 0, kRunning, {}},
        {"files missing",
         {11},
         0,
         1,
         0,
         "Failed to get details of VYN Service; VYN may not be registered as a service",
         {}},
        {"start pending already", {13}, 0, 1, 0, "", {}},
        {"stop pending", {14}, 0, 1, 0, "", {}},
        {"request fails", {10}, 1, 1, 1, "Failed to start VYN Service", {"VYN failed to start its service"}},
        {"started", {10, 9}, 0, 0, 1, "VYN Service started successfully", {"VYN Service started successfully"}},
        {"accepted", {10, 13}, 0, 0, 1, accepted.simplified(), {accepted}},
        {"still stopped", {10, 10}, 0, 1, 1, "Failed to start VYN Service", {"VYN failed to start its service"}},
        {"files gone", {10, 11}, 0, 1, 1, "Failed to start VYN Service", {"VYN failed to start its service"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // One fixture serves all the rows and its audit list keeps growing, so only the records
        // added by this row are compared.
        const int before = audit.texts().size();
        clock.sleeps.clear();
        auto manager = scripted(r.states);
        manager->startResult = r.startResult;
        EXPECT_EQ(runStart(manager), r.result);
        EXPECT_EQ(manager->starts, r.starts);
        EXPECT_EQ(shown(), r.shown.isEmpty() ? QStringList() : QStringList{r.shown});
        EXPECT_EQ(audit.texts().mid(before), r.records);
        // A refused request is reported at once; the 20 s are spent only after one that was taken.
        const bool waited = r.starts == 1 && r.startResult == 0;
        // The sum is compared, so the wait may be split into sleeps of any length.
        EXPECT_EQ(std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0), waited ? 20000 : 0);
    }
}

TEST_F(StartStop, StartFailuresAreLoggedByKind)
{
    // The same text is logged at two levels: Error when the request itself fails, Info when it was
    // taken but the service is still stopped afterwards.
    auto refused = scripted({10});
    refused->startResult = 1;
    runStart(refused);
    EXPECT_TRUE(logged(CLogger::Error, "Failed to start VYN Service"));
    runStart(scripted({10, 10}));
    EXPECT_TRUE(logged(CLogger::Info, "Failed to start VYN Service"));
}

TEST_F(StartStop, NullServiceManagerIsRefused)
{
    const char *text = "Uninitialized pointer of type CNVToolsServiceManagerSharedPtr";
    try {
        CStartCommandExecutor(false, false, nullptr, metadata.get(), adapter.get(), false);
        // FAIL returns from the test without throwing, so the handler below cannot swallow it.
        FAIL() << "START took a null manager";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), text);
    }
    try {
        CStopCommandExecutor(false, false, nullptr, adapter.get(), metadata.get());
        FAIL() << "STOP took a null manager";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), text);
    }
}

} // namespace
