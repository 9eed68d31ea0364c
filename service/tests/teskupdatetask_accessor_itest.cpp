// The update-task accessor against the simulator: items and their components read into local
// records, the component's tries, downloads from the repository and item patches.
#include "teskupdatetask_itest_support.h"

#include "taskqueue/teskupdatetask.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace tasktest;

// Each request of the adapter is tried this often, this far apart, also on a 404.
const int kAdapterTries = 3;
// accessorSleeps tells the two kinds of pause apart by this value alone. It works as long as the
// accessor's own pause, 5000 ms here, has a different length.
const int kAdapterPauseMs = 2000;

// The accessor is tested through the real adapter, so each expected request count and pause
// includes the adapter's own repeated tries.
class TaskAccessorTest : public CAdapterTest
{
protected:
    // The accessor takes the adapter as a plain pointer, so it is created after make and released
    // before the base class tears down.
    void SetUp() override
    {
        CAdapterTest::SetUp();
        make();
        accessor = std::make_unique<CTESKUpdateTask>(adapter.get());
    }
    void TearDown() override
    {
        accessor.reset();
        CAdapterTest::TearDown();
    }

    // The record of item 1 and component 1 as the accessor makes them.
    static Json::Value expectedRecord()
    {
        // The base that each table row edits. State 1 is Pending, activates 2 is AfterReboot and
        // citicality 2 is Recommended. The member names are compared exactly as written here,
        // including their mixed case and spelling.
        Json::Value c;
        c["id"] = "C" + componentLink(1);
        c["name"] = "Component 1";
        c["filename"] = "component1.zip";
        c["version"] = "1.0.1";
        c["locked"] = false;
        c["componenttype"] = "Software";
        c["componenturi"] = "https://repository.example/component1.zip";
        c["activates"] = 2;
        // The component's role is translated while the item's role below stays RuntimeAgent, so
        // the two lists differ although both resources name the same role.
        c["updatableby"].append("KOL/VYN");
        c["citicality"] = 2;
        c["sizebytes"] = 4096;
        c["deviceguid"] = "d5a2e0c2-0000-4000-8000-000000000001";
        c["targetguids"].append("target-1");
        c["executionparameters"] = "-s";
        Json::Value r;
        r["id"] = "T" + itemLink(1);
        r["name"] = "Item 1";
        r["Filename"] = "component1.zip";
        r["executiontimeoutminutes"] = 90;
        r["state"] = 1;
        r["updatableby"].append("RuntimeAgent");
        r["command"] = "ApplyUpdate";
        r["uri"] = itemLink(1);
        r["date"] = "2024-05-01T08:00:00+00:00";
        r["modified"] = "2024-05-01T09:00:00+00:00";
        r["scheduledatetime"] = "2024-05-01T10:00:00+00:00";
        r["CurrentTime"] = "2024-05-01T10:30:00+00:00";
        r["StartAfter"] = "2024-05-01T10:00:00+00:00";
        r["Expire"] = "2024-05-02T10:00:00+00:00";
        r["waittimeseconds"] = "0";
        r["component"] = c;
        return r;
    }

    // The accessor's own waits between component tries, without the adapter's between its tries.
    std::vector<int> accessorSleeps()
    {
        std::vector<int> own;
        for (int ms : sleeps.sleeps())
            if (ms != kAdapterPauseMs)
                own.push_back(ms);
        return own;
    }

    // The record is passed by reference because a read replaces the object it points to and does
    // not fill the existing one.
    int read(HSharedPtr &record) { return accessor->readTaskItem(QString::fromStdString(itemLink(1)), record); }

    std::unique_ptr<CTESKUpdateTask> accessor;
};

// The first function edits the resources before they are put on the simulator, the second makes
// the matching edit to the full expected record. A row therefore states only its difference, and a
// side effect on another member still fails the comparison.
struct RecordRow
{
    const char *name;
    std::function<void(Json::Value &item, Json::Value &component)> change;
    std::function<void(Json::Value &record)> expect;
};

TEST_F(TaskAccessorTest, ItemsAndComponentsBecomeLocalRecords)
{
    using J = Json::Value;
    const auto one = [](const char *text) {
        J list(Json::arrayValue);
        list.append(text);
        return list;
    };
    // Missing values are not treated alike. Most absent or empty texts are left out of the record,
    // but missing execution parameters become an empty text, and a missing, zero or negative
    // time-out becomes 0. An empty state is left out, while an unknown one is kept as 0.
    const RecordRow rows[] = {
        {"every member", [](J &, J &) {}, [](J &) {}},
        {"state in lower case", [](J &i, J &) { i["State"] = "complete"; }, [](J &r) { r["state"] = 3; }},
        {"unknown state", [](J &i, J &) { i["State"] = "Cancelled"; }, [](J &r) { r["state"] = 0; }},
        {"empty state", [](J &i, J &) { i["State"] = ""; }, [](J &r) { r.removeMember("state"); }},
        {"negative timeout", [](J &i, J &) { i["ExecutionTimeoutMinutes"] = -5; },
         [](J &r) { r["executiontimeoutminutes"] = 0; }},
        {"zero timeout", [](J &i, J &) { i["ExecutionTimeoutMinutes"] = 0; },
         [](J &r) { r["executiontimeoutminutes"] = 0; }},
        {"no timeout", [](J &i, J &) { i.removeMember("ExecutionTimeoutMinutes"); },
         [](J &r) { r["executiontimeoutminutes"] = 0; }},
        {"one role as a string",
         [](J &i, J &c) {
             // A single text is accepted in place of a list, and the record holds a list with one
             // entry in both cases.
             i["UpdatableBy"] = "RuntimeAgent";
             c["UpdatableBy"] = "RuntimeAgent";
         },
         [&](J &r) {
             r["updatableby"] = one("RuntimeAgent");
             r["component"]["updatableby"] = one("KOL/VYN");
         }},
        {"controller role in any case",
         [&](J &, J &c) {
             // Only the controller role is translated, to TESK and whatever its case; Uefi beside
             // it passes through unchanged and the order is kept.
             c["UpdatableBy"] = one("bmc");
             c["UpdatableBy"].append("Uefi");
         },
         [&](J &r) {
             r["component"]["updatableby"] = one("TESK");
             r["component"]["updatableby"].append("Uefi");
         }},
        {"no roles", [](J &i, J &c) { i.removeMember("UpdatableBy"); c["UpdatableBy"] = Json::Value(Json::arrayValue); },
         [](J &r) {
             r.removeMember("updatableby");
             r["component"].removeMember("updatableby");
         }},
        {"no execution parameters", [](J &, J &c) { c.removeMember("ExecutionParameters"); },
         [](J &r) { r["component"]["executionparameters"] = ""; }},
        {"empty execution parameters", [](J &, J &c) { c["ExecutionParameters"] = ""; },
         [](J &r) { r["component"]["executionparameters"] = ""; }},
        {"one target as a string", [](J &, J &c) { c["Targets"] = "target-x"; },
         [&](J &r) { r["component"]["targetguids"] = one("target-x"); }},
        {"activates and criticality in any case",
         [](J &, J &c) {
             c["Activates"] = "immediately";
             c["Criticality"] = "CRITICAL";
         },
         [](J &r) {
             r["component"]["activates"] = 1;
             r["component"]["citicality"] = 3;
         }},
        {"unknown activation and criticality",
         [](J &, J &c) {
             c["Activates"] = "Sometimes";
             c["Criticality"] = "Urgent";
         },
         [](J &r) {
             r["component"]["activates"] = 0;
             r["component"]["citicality"] = 0;
         }},
        {"result and log",
         [](J &i, J &) {
             i["ResultLog"] = "!VYN!";
             i["Result"]["MessageId"] = "Success";
         },
         [](J &r) {
             r["resultlog"] = "!VYN!";
             r["result"]["MessageId"] = "Success";
         }},
        {"empty and missing texts",
         [](J &i, J &c) {
             i["Name"] = "";
             i.removeMember("Expire");
             i.removeMember("WaitTimeSeconds");
             c.removeMember("Locked");
             c.removeMember("SizeBytes");
             // A number where a text is expected is kept as its text, "7", and not dropped like
             // the missing members above.
             c["Version"] = 7;
         },
         [](J &r) {
             r.removeMember("name");
             r.removeMember("Expire");
             r.removeMember("waittimeseconds");
             r["component"].removeMember("locked");
             r["component"].removeMember("sizebytes");
             r["component"]["version"] = "7";
         }},
        {"a wait in seconds", [](J &i, J &) { i["WaitTimeSeconds"] = 120; },
         [](J &r) { r["waittimeseconds"] = "120"; }},
        {"component as a reference", [](J &i, J &) { i["Component"] = parsed("{\"@odata.id\":\"" + componentLink(1) + "\"}"); },
         [](J &) {}},
        {"no component", [](J &i, J &) { i.removeMember("Component"); }, [](J &r) { r.removeMember("component"); }},
    };
    // Both resources are put again for each row, so nothing of the previous row's edits remains.
    // The component is there even when the item does not refer to it, which shows that it is read
    // only through the item's link.
    for (const RecordRow &row : rows) {
        Json::Value i = item(1, 1);
        Json::Value c = component(1);
        row.change(i, c);
        service->putResource(i);
        service->putResource(c);
        Json::Value expected = expectedRecord();
        row.expect(expected);
        HSharedPtr record;
        EXPECT_EQ(read(record), 0) << row.name;
        EXPECT_EQ(jsonOf(record), expected) << row.name << "\n" << record->toJsonText().toStdString();
    }
}

// Reading a text ignores case and gives 0 for an unknown or empty one. The way back gives the
// exact spelling of the table.
TEST_F(TaskAccessorTest, ConversionsCompareWithoutCaseAndGiveTheTablesTexts)
{
    const std::pair<const char *, int> states[] = {{"Pending", 1}, {"inprogress", 2}, {"COMPLETE", 3}, {"Expired", 4},
                                                   {"exception", 5}, {"Cancelled", 0}, {"", 0}};
    for (const auto &[text, number] : states)
        EXPECT_EQ(CTESKUpdateTask::parseTaskState(QLatin1String(text)), number) << text;
    const std::pair<const char *, int> activates[] = {{"IMMEDIATELY", 1}, {"afterreboot", 2}, {"AfterDeviceReset", 3},
                                                      {"afterhardpowercycle", 4}, {"Never", 0}};
    for (const auto &[text, number] : activates)
        EXPECT_EQ(CTESKUpdateTask::parseActivates(QLatin1String(text)), number) << text;
    const std::pair<const char *, int> criticalities[] = {{"optional", 1}, {"Recommended", 2}, {"CRITICAL", 3},
                                                          {"Urgent", 0}};
    for (const auto &[text, number] : criticalities)
        EXPECT_EQ(CTESKUpdateTask::parseCriticality(QLatin1String(text)), number) << text;

    // The entries at both ends matter: 0 and the first number past the table give the unknown
    // text, as does -1 below. It is "Unknown" for states but "unknown" in lower case for the other
    // two tables.
    const QStringList stateTexts{"Unknown", "Pending", "InProgress", "Complete", "Expired", "Exception", "Unknown"};
    for (int n = 0; n <= 6; ++n)
        EXPECT_EQ(CTESKUpdateTask::taskStateToString(n), stateTexts[n]) << n;
    EXPECT_EQ(CTESKUpdateTask::taskStateToString(-1), "Unknown");
    const QStringList activatesTexts{"unknown", "Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle",
                                     "unknown"};
    for (int n = 0; n <= 5; ++n)
        EXPECT_EQ(CTESKUpdateTask::activatesToString(n), activatesTexts[n]) << n;
    const QStringList criticalityTexts{"unknown", "Optional", "Recommended", "Critical", "unknown"};
    for (int n = 0; n <= 4; ++n)
        EXPECT_EQ(CTESKUpdateTask::criticalityToString(n), criticalityTexts[n]) << n;
}

// Two layers of tries multiply: the accessor asks 5 times and the adapter sends each of these 3
// times, which makes 15 requests. Between 5 tries there are 4 pauses of 5 seconds, so none follows
// the last one.
TEST_F(TaskAccessorTest, AComponentThatStaysMissingIsTriedFiveTimes)
{
    service->putResource(item(1, 1));
    service->putResource(component(1));
    service->script(sessiontest::script("GET", 404, 5 * kAdapterTries, componentLink(1)));
    HSharedPtr record;
    // The missing component decides the return code, but the item's own members are still
    // delivered, as the last comparison shows. A caller can get 72 together with a usable record.
    EXPECT_EQ(read(record), 72);
    EXPECT_EQ(requestsAt("GET", componentLink(1)).size(), 5u * kAdapterTries);
    EXPECT_EQ(accessorSleeps(), std::vector<int>(4, 5000));
    QStringList retries;
    for (const QString &message : log->messagesOf(CLogger::Error))
        if (message.startsWith(QLatin1String("Component URI")))
            retries << message.trimmed();
    QStringList expected;
    // The waited time in the text is the running total: 5, 10, 15 and 20 seconds for retries 1 to
    // 4. The fifth failure logs no retry.
    for (int n = 1; n <= 4; ++n)
        expected << QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited time=%3")
                        .arg(QString::fromStdString(componentLink(1)))
                        .arg(n)
                        .arg(n * 5);
    EXPECT_EQ(retries, expected);
    Json::Value withoutComponent = expectedRecord();
    withoutComponent.removeMember("component");
    EXPECT_EQ(jsonOf(record), withoutComponent);
}

TEST_F(TaskAccessorTest, AComponentFoundAtTheLastTryIsKept)
{
    service->putResource(item(1, 1));
    service->putResource(component(1));
    // 4 * 3 = 12 answers of 404 use up the first four tries, so the first request of the fifth one
    // succeeds. One more refusal would already be absorbed by the adapter.
    service->script(sessiontest::script("GET", 404, 4 * kAdapterTries, componentLink(1)));
    HSharedPtr record;
    EXPECT_EQ(read(record), 0);
    EXPECT_EQ(accessorSleeps(), std::vector<int>(4, 5000));
    EXPECT_EQ(jsonOf(record), expectedRecord());
}

// Each read makes a new record, so no member of an earlier item can appear in a later one, and a
// holder of the earlier record keeps it unchanged.
TEST_F(TaskAccessorTest, EveryReadStartsFromAnEmptyRecord)
{
    Json::Value first = item(1, 1);
    first["ResultLog"] = "!VYN!";
    service->putResource(first);
    service->putResource(component(1));
    HSharedPtr record;
    ASSERT_EQ(read(record), 0);
    const HSharedPtr held = record;
    // Replaces the whole resource, leaving only the link and the state. The record then has just
    // the id, the uri, the state and a time-out of 0, the one member that is filled in without a
    // source.
    service->putResource(parsed("{\"@odata.id\":\"" + itemLink(1) + "\",\"State\":\"Complete\"}"));
    ASSERT_EQ(read(record), 0);
    EXPECT_EQ(jsonOf(record), parsed("{\"id\":\"T" + itemLink(1) + "\",\"uri\":\"" + itemLink(1)
                                     + "\",\"state\":3,\"executiontimeoutminutes\":0}"));
    EXPECT_TRUE(held->hasMember(QStringLiteral("resultlog")));

    // Three answers cover exactly one round of the adapter. A result of 72 thus also shows that
    // the accessor does not repeat an item read as it does a component read.
    service->script(sessiontest::script("GET", 404, kAdapterTries, itemLink(1)));
    EXPECT_EQ(read(record), 72);
    // Even after a failure the record exists and is empty, so a caller can look into it without
    // checking for null.
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->memberNames().isEmpty());

    service->script(sessiontest::script("GET", 500, kAdapterTries, itemLink(1)));
    EXPECT_NE(read(record), 0);
    EXPECT_TRUE(record->memberNames().isEmpty());
}

// Unlike an item read, this one fills a record that belongs to the caller. On failure the record
// keeps its earlier content instead of being emptied.
TEST_F(TaskAccessorTest, AFailedComponentReadLeavesTheComponentAlone)
{
    service->script(sessiontest::script("GET", 404, kAdapterTries, componentLink(1)));
    const HSharedPtr kept = HSharedPtr::create();
    kept->setString(QStringLiteral("name"), QStringLiteral("kept"));
    EXPECT_EQ(accessor->readRepositoryComponent(QString::fromStdString(componentLink(1)), kept), 72);
    EXPECT_EQ(jsonOf(kept), parsed("{\"name\":\"kept\"}"));
}

// The name must be a single path element. An empty name or target, a parent or absolute path, a
// subdirectory, the two dot names and an embedded null character are all refused with 1.
TEST_F(TaskAccessorTest, DownloadsOnlyPlainFileNames)
{
    const QString repository = root.make(QStringLiteral("/repository"));
    QFile file(repository + QStringLiteral("/component1.zip"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 5003 bytes with a distinct ending, so that a download cut short or padded would not compare
    // equal.
    const QByteArray bytes = QByteArray(5000, 'z') + "end";
    file.write(bytes);
    file.close();
    sim->controller().info().setRepositoryDirectory(repository.toStdString());
    const QString staging = root.make(QStringLiteral("/staging"));
    const QString target = QStringLiteral("/staging/component1.zip");

    const std::pair<QString, QString> refused[] = {
        {QString(), target},        {QStringLiteral("component1.zip"), QString()},
        {QStringLiteral("../x"), target}, {QStringLiteral("/etc/x"), target},
        {QStringLiteral("a/b"), target},  {QStringLiteral(".."), target},
        {QStringLiteral("."), target},    {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), target},
    };
    for (const auto &[name, path] : refused)
        EXPECT_EQ(accessor->downloadComponent(name, path), 1) << name.toStdString();
    // The refusal comes before the download is announced in the log, not from a failed transfer.
    // The plain name of a file the repository does not have passes this check and still ends with
    // 1 further down.
    EXPECT_FALSE(log->entries().join(QLatin1Char('\n')).contains(QLatin1String("Performing component download")));
    EXPECT_FALSE(QFile::exists(staging + QStringLiteral("/component1.zip")));

    EXPECT_EQ(accessor->downloadComponent(QStringLiteral("component1.zip"), target), 0);
    QFile downloaded(staging + QStringLiteral("/component1.zip"));
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), bytes);

    EXPECT_EQ(accessor->downloadComponent(QStringLiteral("missing.zip"), QStringLiteral("/staging/missing.zip")), 1);
}

// Checks the body that was sent and then the resource that results. The name is not part of the
// patch and has to survive it, because a patch changes only the members it carries.
TEST_F(TaskAccessorTest, PatchesSendTheBodyAsGiven)
{
    service->putResource(item(1, 1));
    const HSharedPtr body = HSharedPtr::create();
    body->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
    body->setString(QStringLiteral("ResultLog"), QStringLiteral("!VYN!"));
    EXPECT_EQ(accessor->patchTaskItem(QString::fromStdString(itemLink(1)), body), 0);
    const auto patches = requestsAt("PATCH", itemLink(1));
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(parsed(patches[0].body), parsed("{\"State\":\"InProgress\",\"ResultLog\":\"!VYN!\"}"));
    const Json::Value held = service->resource(itemLink(1));
    EXPECT_EQ(held["State"], "InProgress");
    EXPECT_EQ(held["ResultLog"], "!VYN!");
    EXPECT_EQ(held["Name"], "Item 1");
}

// An accessor made without an adapter answers 1 to each of its requests instead of using a null
// pointer. The item read still replaces the null record with an empty one, which the later calls
// then use.
TEST(TaskAccessorWithoutAdapter, RefusesEveryRequest)
{
    CTESKUpdateTask accessor;
    HSharedPtr record;
    EXPECT_EQ(accessor.readTaskItem(QStringLiteral("/x"), record), 1);
    ASSERT_TRUE(record);
    EXPECT_EQ(accessor.readRepositoryComponent(QStringLiteral("/x"), record), 1);
    EXPECT_EQ(accessor.downloadComponent(QStringLiteral("a.zip"), QStringLiteral("/t/a.zip")), 1);
    EXPECT_EQ(accessor.patchTaskItem(QStringLiteral("/x"), record), 1);
}

} // namespace
