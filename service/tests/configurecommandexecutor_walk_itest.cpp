// CONFIGURE's gate and its walk over the task settings against the simulator, the program run scripted.
#include "configurecommandexecutor_itest_support.h"

using namespace configuretest;

namespace {

// Picks the tasks that CONFIGURE's options ask for, runs their programs by order number and writes
// each state change back to the controller. A test seeds a task list, builds an executor with
// configure() and runs it. The executor notes in ran the list index of each task whose program was
// started, and fails those named in failing. taskWrites() then shows which namespaces were written
// and in what order, and stateOf() shows the state left on the controller.
class ConfigureWalk : public ConfigureTest
{
protected:
    // Each PATCH of either task-settings namespace, in order: "agent" or "appliance".
    std::vector<std::string> taskWrites() const
    {
        std::vector<std::string> writes;
        for (const auto &r : requests()) {
            // Both sides are normalised, so two spellings of one path compare equal. A PATCH to
            // another resource is left out of the list.
            const std::string path = ctrlsim::CRedfishService::normalise(r.target);
            if (r.method != "PATCH")
                continue;
            if (path == ctrlsim::CRedfishService::normalise(kTaskSettings))
                writes.push_back("agent");
            else if (path == ctrlsim::CRedfishService::normalise(kApplianceTasks))
                writes.push_back("appliance");
        }
        return writes;
    }
};

} // namespace

TEST_F(ConfigureWalk, OutsideTheBootEnvironmentNothingIsLookedAt)
{
    seedTasks(usualTasks());
    // Taken after the seeding, so that only requests made by the run itself can change it.
    const size_t before = total();
    // The last argument puts the executor outside the boot environment. Options and stage are both
    // given, so neither of them gets past the gate.
    auto executor = configure({"options=bios,localstorage", "stage"}, false);
    EXPECT_EQ(run(*executor), 1);
    EXPECT_EQ(output, QByteArray("Configure Command, Mode is recognised as Online. Will not continue\n"));
    EXPECT_TRUE(logs(CLogger::Info, "Configure Command, Mode is recognised as Online. Will not continue"));
    EXPECT_EQ(total(), before) << "no request";
    EXPECT_TRUE(executor->ran.empty());
    EXPECT_TRUE(fakes->calls("mount").isEmpty()) << "no staging";
}

TEST_F(ConfigureWalk, WithoutOptionOrStageNothingIsDone)
{
    seedTasks(usualTasks());
    const size_t before = total();
    // serversettings only chooses which list is used. Without options or stage there is no work,
    // and the result is 1.
    EXPECT_EQ(run({"serversettings"}), 1);
    EXPECT_TRUE(logs(CLogger::Info, "None of the flags are set. Configure operation will not do anything."));
    EXPECT_EQ(total(), before);
}

TEST_F(ConfigureWalk, StageWithOptionsRunsOnlyTheStaging)
{
    seedTasks(usualTasks());
    auto executor = configure({"options=bios,localstorage", "stage"});
    // The stage parameter wins over the options. Its own failure gives the result, and the
    // requested tasks are not tried afterwards.
    EXPECT_EQ(run(*executor), 1) << "nothing to stage from";
    EXPECT_TRUE(executor->ran.empty());
    EXPECT_TRUE(taskWrites().empty());
    EXPECT_TRUE(logs(CLogger::Info, "No mount points available for usb"));
}

TEST_F(ConfigureWalk, TasksRunByOrderAndType)
{
    struct Row
    {
        const char *name;
        Json::Value tasks;
        QStringList parameters;
        std::vector<int> ran;
        int result;
    };
    // The numbers in ran are list positions, not order numbers. Orders 5, 5 and 3 run as 2, 0, 1:
    // the lowest order first, equal orders as they stand in the list. Types match in any case, in
    // the list as in the options. A list whose tasks are all of a type not requested still gives
    // 0, while a list with no readable order gives 1.
    const Row rows[] = {
        {"orders 2 and 1 run as 1, 2", usualTasks(), {"options=bios,localstorage"}, {1, 0}, 0},
        {"one order, list order",
         taskList({{"STORAGE", 5}, {"BIOS", 5}, {"BIOS", 3}}),
         {"options=BIOS,LocalStorage"},
         {2, 0, 1},
         0},
        {"bios in lower case", taskList({{"bios", 1}}), {"options=Bios"}, {0}, 0},
        {"storage not requested", usualTasks(), {"options=bios"}, {0}, 0},
        {"only BIOS tasks for local storage", taskList({{"BIOS", 1}, {"bios", 2}}), {"options=localstorage"}, {}, 0},
        {"another type passed over", taskList({{"RAID", 1}, {"STORAGE", 2}}), {"options=bios,localstorage"}, {1}, 0},
        {"no readable order", taskList({}), {"options=bios"}, {}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        seedTasks(r.tasks);
        makeInterface();
        auto executor = configure(r.parameters);
        EXPECT_EQ(run(*executor), r.result);
        EXPECT_EQ(executor->ran, r.ran);
        for (int index : r.ran)
            EXPECT_EQ(stateOf(index), "Activated") << index;
    }
}

TEST_F(ConfigureWalk, TasksWithoutTypeOrOrderAreLeftOut)
{
    // Each of the four tasks lacks something else: the type, an order that can be read as a
    // number, the baseline settings, the whole property object. None is usable, so the result is
    // 1, as for an empty list.
    Json::Value tasks = taskList({{"BIOS", 1}, {"BIOS", 2}, {"BIOS", 3}, {"BIOS", 4}});
    tasks[0]["Properties"]["BaselineSettings"].removeMember("Type");
    Json::Value unreadable(Json::objectValue);
    unreadable["First"] = true;
    tasks[1]["Properties"]["BaselineSettings"]["Order"] = unreadable;
    tasks[2]["Properties"].removeMember("BaselineSettings");
    tasks[3].removeMember("Properties");
    seedTasks(tasks);
    auto executor = configure({"options=bios"});
    EXPECT_EQ(run(*executor), 1);
    EXPECT_TRUE(executor->ran.empty());
    EXPECT_TRUE(taskWrites().empty()) << "nothing written";
}

TEST_F(ConfigureWalk, AnUnreadableListGivesOne)
{
    // Enough failures that repeating the read does not help.
    service->script(script("GET", 500, 20, kTaskSettings));
    auto executor = configure({"options=bios,localstorage"});
    EXPECT_EQ(run(*executor), 1);
    EXPECT_TRUE(executor->ran.empty());
    EXPECT_TRUE(taskWrites().empty());
}

TEST_F(ConfigureWalk, TheFirstFailingProgramEndsTheWalk)
{
    seedTasks(taskList({{"STORAGE", 1}, {"BIOS", 2}, {"BIOS", 3}}));
    auto executor = configure({"options=bios,localstorage"});
    // The number is a list index, here the BIOS task of order 2. The STORAGE task before it keeps
    // its success, and the task after it is never started.
    executor->failing = {1};
    EXPECT_EQ(run(*executor), 1);
    EXPECT_EQ(executor->ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(stateOf(0), "Activated");
    EXPECT_EQ(stateOf(1), "Failed");
    EXPECT_EQ(tasksNow()[1]["Properties"]["TaskResults"]["MessageID"].asString(), "BiosSettingFailApplySettings");
    EXPECT_EQ(stateOf(2), "Pending");
}

TEST_F(ConfigureWalk, ASecondRunSkipsEveryFinishedTask)
{
    seedTasks(usualTasks());
    EXPECT_EQ(run({"options=bios,localstorage"}), 0);
    makeInterface();
    // Counted after the first run, whose own writes must not be mistaken for writes of the second.
    const size_t writes = taskWrites().size();
    auto again = configure({"options=bios,localstorage"});
    EXPECT_EQ(run(*again), 0);
    EXPECT_TRUE(again->ran.empty());
    // Skipped tasks are still visited by order, so STORAGE with order 1 is reported before BIOS
    // with order 2. Skipping everything counts as success.
    EXPECT_EQ(output, QByteArray("No configuration requested for STORAGE; skipping configuration for STORAGE\n"
                                 "No configuration requested for BIOS; skipping configuration for BIOS\n"));
    EXPECT_TRUE(logs(CLogger::Info, "No configuration requested for BIOS; skipping configuration for BIOS"));
    EXPECT_EQ(taskWrites().size(), writes) << "nothing written";
}

TEST_F(ConfigureWalk, ATaskWithoutResultsEndsTheWalk)
{
    Json::Value tasks = taskList({{"BIOS", 1}, {"STORAGE", 2}});
    // The type and order are still readable, so this task is chosen and not left out. The missing
    // results are noticed only when its turn comes, and that ends the walk before the STORAGE
    // task.
    tasks[0]["Properties"].removeMember("TaskResults");
    seedTasks(tasks);
    auto executor = configure({"options=bios,localstorage"});
    EXPECT_EQ(run(*executor), 1);
    EXPECT_TRUE(logs(CLogger::Info, "Unable to read TaskResults and BaselineSettings from TaskSettings"));
    EXPECT_TRUE(executor->ran.empty());
    EXPECT_EQ(stateOf(1), "Pending");
}

TEST_F(ConfigureWalk, EveryChangeWritesTheListAndExportsIt)
{
    seedTasks(usualTasks());
    // The appliance's list starts out different, one task instead of two, so that a full export
    // can be told from an untouched list.
    seedApplianceTasks(taskList({{"BIOS", 9}}));
    auto executor = configure({"options=localstorage"});
    EXPECT_EQ(run(*executor), 0);
    // One task changes state twice, to Running and to Activated. Each change goes to the agent's
    // namespace first and is then exported to the appliance's.
    EXPECT_EQ(taskWrites(), (std::vector<std::string>{"agent", "appliance", "agent", "appliance"}));
    const auto agentWrites = requestsAt("PATCH", kTaskSettings);
    ASSERT_EQ(agentWrites.size(), 2u);
    const Json::Value first = parsed(agentWrites[0].body)["TaskSettings"];
    ASSERT_EQ(first.size(), 2u) << "the whole list";
    EXPECT_EQ(first[1]["Properties"]["TaskResults"]["TaskState"].asString(), "Running");
    // Compared as a JSON value and not through asString(), which would turn a null into an empty
    // string as well.
    EXPECT_EQ(first[1]["Properties"]["TaskResults"]["MessageID"], Json::Value(""));
    EXPECT_EQ(first[0]["Properties"]["TaskResults"]["TaskState"].asString(), "Pending");
    const Json::Value exported = lastBody("PATCH", kApplianceTasks)["TaskSettings"];
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[1]["Properties"]["TaskResults"]["TaskState"].asString(), "Activated");
    EXPECT_EQ(exported[1]["Properties"]["TaskResults"]["MessageID"].asString(), "Success");
}

TEST_F(ConfigureWalk, ServerSettingsReadAndWriteTheAppliancesList)
{
    // The two lists differ, so using the agent's by mistake would show: it holds no BIOS task to
    // run.
    seedTasks(taskList({{"STORAGE", 1}}));
    seedApplianceTasks(usualTasks());
    auto executor = configure({"options=bios", "serversettings"});
    EXPECT_EQ(run(*executor), 0);
    EXPECT_EQ(executor->ran, std::vector<int>{0});
    EXPECT_GE(requestsAt("GET", kApplianceTasks).size(), 1u) << "read from the controller";
    // With serversettings the appliance's list is both source and target, so each of the two
    // changes is one write and there is no export.
    EXPECT_EQ(taskWrites(), (std::vector<std::string>{"appliance", "appliance"}));
    EXPECT_EQ(stateOf(0, kApplianceTasks), "Activated");
    EXPECT_EQ(stateOf(1, kApplianceTasks), "Pending");
    EXPECT_EQ(stateOf(0), "Pending") << "the agent's list untouched";
}

TEST_F(ConfigureWalk, AProgramThatCannotBeReadFailsItsTaskAndEndsTheWalk)
{
    seedTasks(usualTasks());
    auto executor = configure({"options=bios,localstorage"});
    // The executor now has to read the program itself, and there is none to read. The STORAGE task
    // of order 1 is the first to need one, so it fails and the BIOS task stays Pending.
    executor->scripted = false;
    EXPECT_EQ(run(*executor), 1);
    EXPECT_EQ(stateOf(1), "Failed");
    EXPECT_EQ(tasksNow()[1]["Properties"]["TaskResults"]["MessageID"].asString(), "ScriptReadFromBlobFailed");
    EXPECT_EQ(stateOf(0), "Pending");
}
