// STATUS in task-queue mode: the status report, then the queue's update items matched against the
// component repository, printed whole whatever the service and silent flags say.
#include "deploy_itest_support.h"
#include "teskupdatetask_itest_support.h"

#include "taskqueue/quarrinstatuscommandexecutor.h"

#include <gtest/gtest.h>

namespace {

using namespace deploytest;
using namespace tasktest;

// Checks the status command's console text for the task queue by comparing it, character for
// character, with text built by the helpers here. Each test fills the repository and the queue,
// runs the executor through inventory(), which cuts the output at the inventory header, and
// expects summary() followed by one block() for each update item. Padding, order and blank lines
// therefore all count. Both collections must be filled before inventory() is called, since the
// executor reads them during that run.
const QString kInventoryStart = QStringLiteral("\n--------------------\n[ INVENTORY REPORT ]\n");

// Dots fill the label to 40 characters, then come ": " and the value filled with spaces to 40,
// which makes 82 before the newline. leftJustified does not cut longer text, so a 60-character
// value gives a line of 102.
QString pair(const QString &label, const QString &value)
{
    return label.leftJustified(40, QLatin1Char('.')) + QStringLiteral(": ") + value.leftJustified(40) + QLatin1Char('\n');
}

// The values are given by position. The tests count "RuntimeAgent" under agent, "Uefi" under uefi
// and "Bmc" under controller, and an item with two of these roles adds to both, so the three need
// not sum to components.
struct Counts
{
    int components, agent, uefi, controller;
    const char *reboot;
};

QString summary(const Counts &c)
{
    return kInventoryStart + QStringLiteral("--------------------\n\n") +
           pair(QStringLiteral("ComponentCountInTeskTaskQueue"), QString::number(c.components)) +
           pair(QStringLiteral("VYNUpdateableComponents"), QString::number(c.agent)) +
           pair(QStringLiteral("UEFIUpdateableComponents"), QString::number(c.uefi)) +
           pair(QStringLiteral("TeskUpdateableComponents"), QString::number(c.controller)) +
           pair(QStringLiteral("RebootRequiredAfterDeploy"), QLatin1String(c.reboot));
}

// The expected fields of one item, by position. Name, state and updatableBy follow the queue item,
// while reboot, version and criticality come from the repository component with the same file name
// and are empty when none was matched.
struct Block
{
    const char *file, *name, *reboot, *version, *state, *criticality, *updatableBy;
};

QString block(int n, const Block &b)
{
    return QStringLiteral("\nComponent %1)\n\n").arg(n) + pair(QStringLiteral("ComponentFileName"), QLatin1String(b.file)) +
           pair(QStringLiteral("ComponentName"), QLatin1String(b.name)) +
           pair(QStringLiteral("RebootRequired"), QLatin1String(b.reboot)) +
           pair(QStringLiteral("VersionInTeskTaskQueue"), QLatin1String(b.version)) +
           pair(QStringLiteral("State"), QLatin1String(b.state)) +
           pair(QStringLiteral("Criticality"), QLatin1String(b.criticality)) +
           pair(QStringLiteral("UpdatableBy"), QLatin1String(b.updatableBy));
}

// A null command removes the member, which gives an item without any command. A file name replaces
// the one item() sets, so that two items can name the same file.
Json::Value queueItem(int n, const char *command, const Json::Value &updatableBy, const char *file = nullptr)
{
    Json::Value i = item(n, n);
    if (command)
        i["Command"] = command;
    else
        i.removeMember("Command");
    i["UpdatableBy"] = updatableBy;
    if (file)
        i["Filename"] = file;
    return i;
}

// Gives the role list as a JSON array, the usual form. A test that wants the plain string form
// passes the string to queueItem() directly.
Json::Value roles(std::initializer_list<const char *> names)
{
    Json::Value v(Json::arrayValue);
    for (const char *n : names)
        v.append(n);
    return v;
}

Json::Value repositoryComponent(int n, const Json::Value &activates, const char *file = nullptr)
{
    Json::Value c = component(n);
    // A JSON null means the member is missing altogether, not present with a null value.
    if (activates.isNull())
        c.removeMember("Activates");
    else
        c["Activates"] = activates;
    if (file)
        c["Filename"] = file;
    return c;
}

class QueueStatusTest : public DeployTest
{
protected:
    // The count is passed apart from the items so that a test can make the two disagree.
    void setQueue(const std::vector<Json::Value> &items, const Json::Value &count)
    {
        queue->setMembers(items, count);
    }
    void setQueue(const std::vector<Json::Value> &items) { setQueue(items, Json::UInt(items.size())); }
    void setRepository(const std::vector<Json::Value> &components, const Json::Value &count)
    {
        putCollection(*service, kRepository, components, count);
    }
    void setRepository(const std::vector<Json::Value> &components)
    {
        setRepository(components, Json::UInt(components.size()));
    }
    // The inventory part of a run's output.
    QString inventory(bool service = false, bool silent = false)
    {
        CQuarrinStatusCommandExecutor status(service, silent, metadata.get(), false, false);
        EXPECT_EQ(run(status), 0);
        const int at = console.indexOf(kInventoryStart);
        EXPECT_GE(at, 0) << console.toStdString();
        // Without the header the failure is already recorded above, and the empty string keeps
        // mid(-1) from returning the whole console as if it were the report.
        return at < 0 ? QString() : console.mid(at);
    }
    // An item missing from the repository and a repository that was not read print the same empty
    // fields. This error line in the log is what tells the two apart.
    int mismatches() const
    {
        return loggedCount(CLogger::Error, QStringLiteral("The component mentioned in the update queue is not present in "
                                                          "the component repository"));
    }
};

// One update item is present in both rounds, yet a count of zero or null makes the report show
// none.
TEST_F(QueueStatusTest, AnEmptyQueueShowsNoComponentsButTheRepositoryIsRead)
{
    setRepository({repositoryComponent(1, "AfterReboot")});
    for (const Json::Value &count : {Json::Value(0), Json::Value()}) {
        setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"}))}, count);
        // Requests add up over the two rounds, so each round is measured from its own start. One
        // more GET shows that the repository is read even when the queue counts as empty.
        const size_t before = requestsAt("GET", kRepository).size();
        EXPECT_EQ(inventory(), summary({0, 0, 0, 0, "no"})) << count;
        EXPECT_EQ(requestsAt("GET", kRepository).size(), before + 1) << count;
    }
}

TEST_F(QueueStatusTest, TheCountOnlyDecidesWhetherTheMembersAreRead)
{
    setRepository({repositoryComponent(1, "Immediately"), repositoryComponent(2, "immediately"),
                   repositoryComponent(3, "Immediately")});
    // The count says 2 but three items follow, and all three are reported: the printed number
    // comes from the items read. The three spellings of the command also show that its case does
    // not matter.
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"})), queueItem(2, "applyupdate", roles({"Bmc"})),
              queueItem(3, "APPLYUPDATE", roles({"Uefi"}))},
             2);
    EXPECT_EQ(inventory(), summary({3, 1, 1, 1, "no"}) +
                               block(1, {"component1.zip", "Item 1", "no", "1.0.1", "Pending", "Recommended", "RuntimeAgent"}) +
                               block(2, {"component2.zip", "Item 2", "no", "1.0.2", "Pending", "Recommended", "Bmc"}) +
                               block(3, {"component3.zip", "Item 3", "no", "1.0.3", "Pending", "Recommended", "Uefi"}));
    EXPECT_EQ(mismatches(), 0);

    // The component is there but the count is 0, so item 1 gets no version, criticality or reboot
    // value, although its file name would match.
    setRepository({repositoryComponent(1, "AfterReboot")}, 0);
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"}))});
    EXPECT_EQ(inventory(), summary({1, 1, 0, 0, "no"}) +
                               block(1, {"component1.zip", "Item 1", "", "", "Pending", "", "RuntimeAgent"}))
        << "a repository counting none is not read";
}

// Items 4 to 6 carry an agent role but no update command, so they are neither counted nor printed.
// Of the three left, item 1 adds one to agent, item 2 one each to uefi and controller, and item 3
// nothing, because "runtimeagent" differs in case. That gives 3, 1, 1, 1.
TEST_F(QueueStatusTest, OnlyUpdateItemsAreCountedAndRolesAreExact)
{
    setRepository({repositoryComponent(1, "AfterReboot"), repositoryComponent(2, "Immediately"),
                   repositoryComponent(3, "Immediately")});
    // Here UpdatableBy is a plain string instead of an array, and it must count and print in the
    // same way.
    Json::Value single = queueItem(1, "ApplyUpdate", "RuntimeAgent");
    setQueue({single, queueItem(2, "ApplyUpdate", roles({"Uefi", "Bmc"})), queueItem(3, "ApplyUpdate", roles({"runtimeagent"})),
              queueItem(4, "ResetServer", roles({"RuntimeAgent"})), queueItem(5, "Wait", roles({"RuntimeAgent"})),
              queueItem(6, nullptr, roles({"RuntimeAgent"}))});
    EXPECT_EQ(inventory(), summary({3, 1, 1, 1, "yes"}) +
                               block(1, {"component1.zip", "Item 1", "yes", "1.0.1", "Pending", "Recommended", "RuntimeAgent"}) +
                               block(2, {"component2.zip", "Item 2", "no", "1.0.2", "Pending", "Recommended", "Uefi,Bmc"}) +
                               block(3, {"component3.zip", "Item 3", "no", "1.0.3", "Pending", "Recommended", "runtimeagent"}));
}

// The role counts still see both items, one for the agent and one for the controller, but both
// blocks print the name, state and role of the second.
TEST_F(QueueStatusTest, ItemsOfOneFileNameShowTheLastItemsValues)
{
    setRepository({repositoryComponent(1, "Immediately")});
    Json::Value second = queueItem(2, "ApplyUpdate", roles({"Bmc"}), "component1.zip");
    second["State"] = "InProgress";
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"})), second});
    // The version stays 1.0.1 because it belongs to the repository's component1.zip, while "Item
    // 2", "InProgress" and "Bmc" come from the later queue item.
    const Block last{"component1.zip", "Item 2", "no", "1.0.1", "InProgress", "Recommended", "Bmc"};
    EXPECT_EQ(inventory(), summary({2, 1, 0, 1, "no"}) + block(1, last) + block(2, last));
}

TEST_F(QueueStatusTest, AComponentThatDoesNotActivateAtOnceNeedsAReboot)
{
    // Component 1 has no Activates at all, which counts as needing a reboot and turns the summary
    // to "yes". Component 7 offers item 3's file name in capitals only, so item 3 stays unmatched.
    setRepository({repositoryComponent(1, Json::Value()), repositoryComponent(2, "immediately"),
                   repositoryComponent(7, "AfterReboot", "COMPONENT3.ZIP")});
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"})), queueItem(2, "ApplyUpdate", roles({"RuntimeAgent"})),
              queueItem(3, "ApplyUpdate", roles({"RuntimeAgent"}))});
    EXPECT_EQ(inventory(), summary({3, 3, 0, 0, "yes"}) +
                               block(1, {"component1.zip", "Item 1", "yes", "1.0.1", "Pending", "Recommended", "RuntimeAgent"}) +
                               block(2, {"component2.zip", "Item 2", "no", "1.0.2", "Pending", "Recommended", "RuntimeAgent"}) +
                               block(3, {"component3.zip", "Item 3", "", "", "Pending", "", "RuntimeAgent"}));
    EXPECT_EQ(mismatches(), 1) << "the file name differing in case only is no match";
}

TEST_F(QueueStatusTest, EveryLabelAndValueLineIsAtLeast82Characters)
{
    Json::Value longName = queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"}));
    longName["Name"] = std::string(60, 'n');
    setQueue({longName});
    setRepository({repositoryComponent(1, "AfterReboot")});
    const QStringList lines = inventory().split(QLatin1Char('\n'));
    int pairs = 0;
    for (const QString &line : lines) {
        // Headers, dashes, "Component 1)" and blank lines hold no ": " and are passed over.
        if (!line.contains(QLatin1String(": ")))
            continue;
        ++pairs;
        EXPECT_GE(line.size(), 82) << line.toStdString();
    }
    // Five summary lines and seven lines for the single component.
    EXPECT_EQ(pairs, 12);
    // The label has 29 characters and 11 dots, and the value "1" is followed by 39 spaces to fill
    // its 40.
    EXPECT_TRUE(lines.contains(QStringLiteral("ComponentCountInTeskTaskQueue...........: 1") + QString(39, QLatin1Char(' '))));
    EXPECT_TRUE(lines.contains(QStringLiteral("ComponentName...........................: ") + QString(60, QLatin1Char('n'))));
}

TEST_F(QueueStatusTest, AFailedReadLeavesThatCollectionUnread)
{
    setRepository({repositoryComponent(1, "AfterReboot")});
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"}))});
    // The queue is requested with its members expanded, so the scripted path must carry the same
    // query to match. A queue that cannot be read is reported like an empty one, and the run still
    // returns 0.
    service->script(sessiontest::script("GET", 500, 3, std::string(kQueue) + "?$expand=."));
    EXPECT_EQ(inventory(), summary({0, 0, 0, 0, "no"}));

    // Now the queue is read and the repository fails. The item is still counted and printed, only
    // without its repository fields.
    service->script(sessiontest::script("GET", 500, 3, kRepository));
    EXPECT_EQ(inventory(), summary({1, 1, 0, 0, "no"}) +
                               block(1, {"component1.zip", "Item 1", "", "", "Pending", "", "RuntimeAgent"}));
    EXPECT_EQ(mismatches(), 0) << "an unread repository names no mismatch";
}

TEST_F(QueueStatusTest, BothReportsPrintWhateverTheServiceAndSilentFlagsSay)
{
    setRepository({repositoryComponent(1, "AfterReboot")});
    setQueue({queueItem(1, "ApplyUpdate", roles({"RuntimeAgent"}))});
    // inventory() also checks that the header was found, so the comparisons below cannot pass on
    // two empty texts.
    const QString shown = inventory();
    EXPECT_EQ(inventory(true, false), shown);
    EXPECT_EQ(inventory(false, true), shown);
    CQuarrinStatusCommandExecutor status(false, false, metadata.get(), false, true);
    EXPECT_TRUE(status.isCommandAllowed());
}

} // namespace
