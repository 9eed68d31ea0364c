// The STAGE command's preparation up to the state "Staging", the final-state record with its
// schedule, failed-dependency and detail rules, and the end of a run with the update manager's logs.
#include "stagecommandexecutor_itest_support.h"

#include <QFileInfo>

using namespace stagetest;

namespace {

// Used only for checks that it does not appear: a failed preparation must report its own reason,
// not fall through to this text.
const char kNotSupported[] = "Command not supported";
// Without an image the run that got past the preparation ends at the mount.
const int kMountFailed = 40;

// Fixture of the preparation tests. Most of them set the request and settings with prepare(), call
// run() and then check the result code, the console lines and the recorded settings; two tests
// call handleStageFailure() directly and one calls endRun().
class Preparation : public StageTest
{
protected:
    // The controller's additional messages, each as its identifier and its arguments ("-" for none).
    std::vector<std::string> messagesWithArgs() const
    {
        // Each entry becomes one string, so a whole list compares in one check that includes its
        // order. Identifier X with arguments /stage and 1000 gives "X [/stage] [1000]".
        std::vector<std::string> out;
        const Json::Value list = settingsNow()["AdditionalMessageIDs"];
        for (const Json::Value &entry : list) {
            // Entries with an empty identifier are left out, so they neither match nor break an
            // expected list.
            if (entry["MessageID"].asString().empty())
                continue;
            std::string text = entry["MessageID"].asString();
            // Tells a missing argument list from an empty one: without the member the text ends in
            // " -", with an empty array nothing is added. A text ending in " []" therefore means
            // one argument that is an empty string.
            if (!entry.isMember("MessageArgs"))
                text += " -";
            for (const Json::Value &arg : entry["MessageArgs"])
                text += " [" + arg.asString() + "]";
            out.push_back(text);
        }
        return out;
    }
};

TEST_F(Preparation, FinalStatesFollowTheScheduleTheFailedDependenciesAndTheDetail)
{
    const char *const retry = "StageImmediatelyAndRetryAtDeployTime";
    struct Case
    {
        int schedule; // 1 idle, 2 pending ("Waiting"), 7 in progress (active, not "Waiting")
        const char *option;
        const char *state;
        std::vector<std::string> failedComponents; // empty: no failed-dependency flag
        bool noFailedComponents;                  // the flag set with an empty list
        // In the rows below 39 brings the disk space message with the two arguments of the call,
        // while 112 brings no detail message.
        int detail;
        const char *recorded;
        std::vector<std::string> messages;
    };
    const std::string retryId = idOf("RetryStageAtScheduleTime") + " -";
    const std::string detailId = idOf("InsufficientDiskSpaceDetail") + " [/stage] [1000]";
    // With schedule 2 every outcome but "Activated" is recorded as "Scheduled", even a successful
    // "Staged"; with 1 or 7 the state stays as it came. The retry message needs the pending
    // schedule, the retry option and a failed state, whose case does not matter. Failed components
    // are reported for "StageFailed" but not for "Staged". Messages come in a fixed order: retry,
    // failed dependencies, detail.
    const Case cases[] = {
        {2, retry, "StageFailed", {}, false, 39, "Scheduled", {retryId, detailId}},
        {2, retry, "stagefailed", {}, false, 112, "Scheduled", {retryId}},
        {2, "StageAtDeployTime", "StageFailed", {}, false, 39, "Scheduled", {detailId}},
        {2, retry, "Staged", {}, false, 112, "Scheduled", {}},
        {2, retry, "Activated", {}, false, 112, "Activated", {}},
        {7, retry, "StageFailed", {}, false, 112, "StageFailed", {}},
        {1, retry, "StageFailed", {}, false, 39, "StageFailed", {detailId}},
        {1, retry, "Staged", {}, false, 112, "Staged", {}},
        {1, retry, "StageFailed", {"a.kpak", "b.kpak", "c.kpak"}, false, 39, "StageFailed",
         {idOf("FailedDependencyComponent") + " [a.kpak,b.kpak,c.kpak]", detailId}},
        {1, retry, "StageFailed", {}, true, 112, "StageFailed", {idOf("FailedDependencyComponent") + " []"}},
        {1, retry, "Staged", {"a.kpak"}, false, 112, "Staged", {}},
        {2, retry, "StageFailed", {"a.kpak"}, false, 112, "Scheduled",
         {retryId, idOf("FailedDependencyComponent") + " [a.kpak]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.schedule) + " " + c.option + " " + c.state + " " + std::to_string(c.detail));
        // Prepared anew for each case, because the components below are appended. The last row
        // relies on it: it expects "[a.kpak]" alone although the row before it added the same
        // name.
        prepare(Json::Value(), members({{"Schedule", members({{"ScheduleOptions", c.option}})}}));
        metadata->setScheduleStatus(c.schedule);
        // The flag is set apart from the list, so that the row with the flag and no component can
        // occur. It expects the message with one empty argument, not a missing message.
        executor->m_hasFailedDependencies = c.noFailedComponents || !c.failedComponents.empty();
        for (const std::string &name : c.failedComponents) {
            auto component = HSharedPtr::create();
            component->setString(QStringLiteral("ComponentFileName"), QString::fromStdString(name));
            executor->m_failedDependencyComponents << component;
        }
        // Passed by reference and rewritten by the call: "StageFailed" under a pending schedule
        // comes back as "Scheduled". It needs to be a fresh variable for each case.
        QString state = QLatin1String(c.state);
        // The number must come back unchanged even where the state is rewritten: a failure
        // recorded as "Scheduled" still returns 38.
        const int number = std::string(c.state) == "Activated" || std::string(c.state) == "Staged" ? 34 : 38;
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] {
            result = executor->handleStageFailure(state, QStringLiteral("the outcome"), number, false, c.detail,
                                                  {QStringLiteral("/stage"), QStringLiteral("1000")});
        }));
        EXPECT_EQ(result, number);
        EXPECT_EQ(state, QLatin1String(c.recorded));
        EXPECT_EQ(settingsNow()["RequestStatus"], c.recorded);
        EXPECT_EQ(messagesWithArgs(), c.messages);
        EXPECT_EQ(shown(), QStringList{"the outcome"});
    }
}

TEST_F(Preparation, AStateThatCannotBeRecordedShowsNothingAndGivesTheWritesFailure)
{
    seedAppliance(appliance("Staged"));
    // Set up before the namespace is read, so the read below still gets "Staged" and the state has
    // moved to "Pending" by the time the outcome is to be written.
    service->changeAfterReads(kAppliance, 1, {"InstallState", "State"}, "Pending");
    prepare(members({{"OperationRequestor", "NVMexar"}}));
    metadata->getZEPInterface()->readApplianceNamespace();
    QString state = QStringLiteral("StageFailed");
    int result = -1;
    console = QString::fromLocal8Bit(standardOutputOf([&] {
        result = executor->handleStageFailure(state, QStringLiteral("the outcome"), 45, false, 112, {});
    }));
    // The 17 of the refused write replaces the 45 passed in, and the outcome text is held back
    // because the state it describes was not recorded.
    EXPECT_EQ(result, 17);
    EXPECT_FALSE(shown().contains("the outcome"));
}

TEST_F(Preparation, TheNamespacesArePreparedBeforeTheStagingDirectoryIsCleared)
{
    // The same inventory goes to the service and to the local record, since the preparation has to
    // clear both and each is checked on its own.
    Json::Value inventory(Json::objectValue);
    inventory["ComponentCount"] = 3;
    seed(kInventory, inventory);
    writeRecord(kSystemInventory, inventory);
    // Leftovers of an earlier run, a boot time and a message, which must be gone or reset by the
    // time the directory is cleared.
    prepare(members({{"LastBootUptime", "20260101120000"}}),
            members({{"AdditionalMessageIDs", parsed(R"([{"MessageID": "VYN.4.7.0.Old"}])")}}));
    metadata->setScheduleStatus(2);
    Json::Value atClearing;
    // The hook takes its picture while the clearing step runs. Checking after the run would not
    // prove the order, as the values could have been reset later. Values from other resources are
    // added to the same object so that one snapshot holds them all.
    step->hook = [&] {
        atClearing = settingsNow();
        atClearing["LastBootUptime"] = service->resource(kRoot)["LastBootUptime"];
        atClearing["ComponentCount"] = service->resource(kInventory)["ComponentCount"];
        atClearing["localInventory"] = hasRecord(kSystemInventory);
    };
    EXPECT_EQ(run(), kMountFailed);
    EXPECT_EQ(step->runs, 1);
    EXPECT_FALSE(atClearing.isMember("AdditionalMessageIDs"));
    EXPECT_EQ(atClearing["LastBootUptime"], "None");
    // Holds both for a member set to null and for one removed, because reading a missing member of
    // a Json::Value also yields null.
    EXPECT_TRUE(atClearing["ComponentCount"].isNull());
    EXPECT_EQ(atClearing["localInventory"], false);
    // The pending schedule set above does not stop an on-demand run; it is announced as ignored,
    // ahead of all other console lines.
    EXPECT_EQ(shown().first(),
              "There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand stage will start");
}

TEST_F(Preparation, RebootOptionsAreNormalised)
{
    struct Case
    {
        const char *action;
        bool rewritten;
    };
    // Only the exact spellings "IfNeeded" and "No" are kept. "ifneeded" differs merely in case and
    // is still rewritten, and the delay and message are then replaced too: 120 becomes 60 and
    // "bye" becomes the standard text.
    const Case cases[] = {{"ifneeded", true}, {"Always", true}, {"Yes", true}, {"IfNeeded", false}, {"No", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        prepare(Json::Value(), members({{"RebootOptions", members({{"Action", c.action},
                                                                   {"DelaySeconds", 120},
                                                                   {"RebootMessage", "bye"}})}}));
        EXPECT_EQ(run(), kMountFailed);
        const Json::Value now = settingsNow()["RebootOptions"];
        EXPECT_EQ(now["Action"], c.rewritten ? "IfNeeded" : c.action);
        EXPECT_EQ(now["DelaySeconds"], c.rewritten ? 60 : 120);
        EXPECT_EQ(now["RebootMessage"], c.rewritten ? "Rebooting this server" : "bye");
    }
}

TEST_F(Preparation, AnApplianceRequestNotUnderstoodOrAClearingRefusedFailsTheStage)
{
    struct Case
    {
        const char *requestor;
        bool unknownMember;
        // What the clearing step returns. Both 1 and 9 lead to result 35, so the step's own number
        // is not passed on.
        int cleared;
        int result;
        const char *message;
        const char *messageId;
    };
    // The requestor decides whether an unknown member matters. "nvmexar" matches in spite of its
    // case and ends with 59, while "OS Administrator" with the same unknown member goes on to the
    // clearing and fails there with 35.
    const Case cases[] = {
        {"nvmexar", true, 0, 59, "VYN could not understand request received from NVL Mexar. Staging failed",
         "UnknownDataInNVServerSettings"},
        {"OS Administrator", true, 1, 35, "Could not clear the staging directory. Staging failed", "ClearStagingFailed"},
        {"NVMexar", false, 9, 35, "Could not clear the staging directory. Staging failed", "ClearStagingFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Json::Value request = appliance("Pending");
        if (c.unknownMember)
            request["UnknownMember"] = "?";
        seedAppliance(request);
        prepare(members({{"OperationRequestor", c.requestor}}));
        metadata->getZEPInterface()->readApplianceNamespace();
        step->result = c.cleared;
        EXPECT_EQ(run(), c.result);
        // A request that is not understood must end the run before the staging directory is
        // touched, hence no run of the step for 59.
        EXPECT_EQ(step->runs, c.result == 59 ? 0 : 1);
        EXPECT_EQ(shown().last(), c.message);
        EXPECT_EQ(settingsNow()["RequestStatus"], "StageFailed");
        EXPECT_EQ(settingsNow()["MessageID"], c.messageId);
        EXPECT_FALSE(shown().contains(kNotSupported));
    }
}

TEST_F(Preparation, TheUpdateManagersFoldersAreRemoved)
{
    const QString debug = root.make("/opt/vyn/tmp/kol/run1");
    const QString temporary = root.make("/tmp/NVKOL/session");
    // Leaves a file in the folder, so that removing it takes more than deleting an empty
    // directory.
    QFile(debug + "/debug.log").open(QIODevice::WriteOnly);
    EXPECT_EQ(run(), kMountFailed);
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/opt/vyn/tmp/kol"));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/tmp/NVKOL"));
    // Built from the parent because the folder is gone by now: absoluteFilePath() only joins the
    // path, whereas a canonical path of something missing would be empty.
    const QString canonical = QDir(root.path() + "/opt/vyn/tmp").absoluteFilePath("kol");
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("KOL debugLogDir is %1").arg(canonical)));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Removing KOL debugLogDir before the update")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Successfully removed KOL debug log dir folder")));
}

TEST_F(Preparation, StagingIsRecordedHowTheRequestRuns)
{
    for (bool inService : {false, true}) {
        SCOPED_TRACE(inService);
        prepare(Json::Value(), members({{"StageRetryCount", 0}}));
        // Made after prepare(), so the executor under test runs in the mode of this pass: as a
        // service or on demand.
        makeExecutor(inService, false, false);
        CGlobal::startStageClock();
        // Puts the started clock 50 minutes ahead. The elapsed time can be below 60000 ms at the
        // end only if the run started the clock again.
        clock.offsetMs += 3000000;
        EXPECT_EQ(run(), kMountFailed);
        // The state is searched for in the requests sent, since the failed mount overwrites it
        // before the run returns. The quotes in the pattern keep longer texts that merely contain
        // the word from matching.
        bool staging = false;
        for (const auto &patch : requestsAt("PATCH", kSettings))
            staging = staging || patch.body.find("\"Staging\"") != std::string::npos;
        EXPECT_TRUE(staging) << "recorded before the mount";
        EXPECT_EQ(settingsNow()["InstallOrStageOccurredViaMode"], inService ? "StagedInAutoMode" : "StagedInOnDemandMode");
        const QString mounting = "Mounting Baseline URI " + QString::fromStdString(settingsNow()["UriBaseline"].asString()) + "...";
        // A run in the service writes nothing to the console, not even the mount failure; on
        // demand the three lines must come in this order.
        EXPECT_EQ(shown(), inService ? QStringList()
                                     : QStringList({"Staging in progress...", mounting, "ISO Mounting failed; Staging Failed"}));
        EXPECT_FALSE(logged(CLogger::Error, QLatin1String(kNotSupported)));
        EXPECT_LT(CGlobal::stageClockElapsed(), 60000) << "the stage timer started with the preparation";
    }
}

TEST_F(Preparation, AStagingStateThatCannotBeRecordedEndsTheRun)
{
    // The appliance changing its request meanwhile.
    seedAppliance(appliance("Pending"));
    // The run starts from the "Pending" read below and finds "Staged" when it records its own
    // state, which gives 17 and the message about an unexpected change.
    service->changeAfterReads(kAppliance, 1, {"InstallState", "State"}, "Staged");
    prepare(members({{"OperationRequestor", "NVMexar"}}));
    metadata->getZEPInterface()->readApplianceNamespace();
    EXPECT_EQ(run(), 17);
    EXPECT_EQ(shown().last(),
              "Operation request was changed unexpectedly while processing previous request. stage failed");
    EXPECT_FALSE(shown().contains(kNotSupported));

    // The appliance's namespace unreadable when the state is copied to it.
    service->removeResource(kAppliance);
    prepare(members({{"OperationRequestor", "NVMexar"}}));
    // Scripted after prepare(), so that the failing reads are met by the run itself.
    service->script(script("GET", 500, 10, kAppliance));
    const int result = run();
    EXPECT_NE(result, 0);
    // The exact code is left open, but it must differ from the 17 that stands for a changed
    // request: an unreadable namespace is another failure.
    EXPECT_NE(result, 17);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to update OS Settings name space")));
    EXPECT_FALSE(shown().contains(kNotSupported));
}

TEST_F(Preparation, AStagingStateThatCannotBeWrittenIsNoSuccess)
{
    prepare(Json::Value(), members({{"StageRetryCount", 0}}));
    // A directory in the place of the lock file cannot be opened for writing, so the local record
    // cannot be written. The run must then end with 1 before it announces the staging.
    QDir().mkpath(root.path() + QStringLiteral("/opt/vyn/vital/records.lock"));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to set state & message")));
    EXPECT_FALSE(shown().contains("Staging in progress..."));
}

TEST_F(Preparation, TheEndOfARunKeepsTheUpdateManagersLogsWhenAsked)
{
    // Installed before the first run, so that the empty record there comes from SaveLogs being
    // false and not from a missing script.
    installGatherLogs(programDirectory());
    prepare(Json::Value(), members({{"SaveLogs", false}}));
    EXPECT_EQ(run(), kMountFailed);
    EXPECT_TRUE(kol->records("gatherlogs.sh").isEmpty());

    prepare(Json::Value(), members({{"SaveLogs", true}}));
    EXPECT_EQ(run(), kMountFailed);
    const QList<QJsonObject> runs = kol->records("gatherlogs.sh");
    // The records of both runs add up, so exactly one entry shows that only the second run called
    // the script. The assertion also guards the index below.
    ASSERT_EQ(runs.size(), 1);
    const QString debugDirectory = QDir(root.path() + "/opt/vyn/tmp").canonicalPath() + "/kol";
    EXPECT_EQ(runs[0].value("args").toVariant().toStringList(), QStringList({"--debuglogdir", debugDirectory}));
    EXPECT_EQ(runs[0].value("cwd").toString(), programDirectory());
    EXPECT_TRUE(QFileInfo::exists(root.path() + "/opt/vyn/tmp/logs/Stage_KOL_VYN_Logs_0001.tar.gz"));
}

TEST_F(Preparation, TheStagedUpdateManagerCollectsItsOwnLogs)
{
    struct Case
    {
        bool staged;
        bool debranded;
        bool fromStaging;
        bool debugDirectory;
    };
    // The copy that runs follows the staged flag alone. The debug directory is left out in just
    // one combination, staged and not debranded; a staged but debranded manager still gets it.
    const Case cases[] = {{false, false, false, true}, {false, true, false, true}, {true, false, true, false},
                          {true, true, true, true}};
    // The script is put in both places, so the working directory it records tells which copy was
    // called.
    installGatherLogs(programDirectory());
    installGatherLogs(staging);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.staged) + " " + std::to_string(c.debranded));
        executor->m_updateManagerStaged = c.staged;
        executor->m_debranded = c.debranded;
        // Collecting the logs must not alter the outcome: the 83 handed in comes back.
        EXPECT_EQ(executor->endRun(83), 83);
        // Records pile up over the cases, so the newest one belongs to this case.
        const QJsonObject last = kol->records("gatherlogs.sh").last();
        EXPECT_EQ(last.value("cwd").toString(), c.fromStaging ? staging : programDirectory());
        EXPECT_EQ(last.value("args").toVariant().toStringList().contains("--debuglogdir"), c.debugDirectory);
    }
}

} // namespace
