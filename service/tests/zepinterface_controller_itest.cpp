// The namespace cache and its typed access, the update mode from the controller's task queue,
// the controller clock with its retries and the schedule states, against the simulator.
#include "zepinterface_itest_support.h"

#include <cmath>
#include <limits>

using namespace interfacetest;

// ---- the cache ----

TEST_F(ZepInterface, ANamespaceIsReadOnceUntilInvalidated)
{
    // The first access loads the whole namespace, so the second member comes from the cache and
    // the GET count stays at 1.
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    EXPECT_EQ(z.getString(QStringLiteral("Settings"), QStringLiteral("OperationMode"), tag), QStringLiteral("Offline"));
    EXPECT_EQ(z.getString(QStringLiteral("Settings"), QStringLiteral("UriBaseline"), tag),
              QStringLiteral("http://repo/baseline.iso"));
    EXPECT_EQ(hits("GET", kSettings), 1u);
    // Invalidating only drops the cached state; the request goes out with the next access.
    z.invalidateNamespace(QStringLiteral("Settings"));
    z.getString(QStringLiteral("Settings"), QStringLiteral("OperationMode"), tag);
    EXPECT_EQ(hits("GET", kSettings), 2u);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("Settings"), tag, true), 0) << "a forced read goes out";
    EXPECT_EQ(hits("GET", kSettings), 3u);
}

TEST_F(ZepInterface, ARootAnsweredWithoutContentGetsItsDefaultsAndCountsAsCached)
{
    CZEPInterface &z = makeInterface();
    CNVToolsNS held;
    held = CVYNData();
    // Writes the root namespace first and then drops it from the cache, so the read below has to
    // ask the controller. The PUT count is taken after this write and does not include it.
    ASSERT_EQ(z.setVYNNamespace(held, tag), 0);
    z.invalidateNamespace(QStringLiteral("NVVYN"));
    service->script(script("GET", 204, 1, kRoot));
    const size_t puts = hits("PUT", kRoot);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NVVYN"), tag), 0);
    EXPECT_EQ(hits("PUT", kRoot), puts + 1);
    EXPECT_EQ(service->resource(kRoot)["ServiceVersion"], "4.7.0.");
    // The defaults just sent serve as the cached content, so a further read causes no GET.
    const size_t reads = hits("GET", kRoot);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NVVYN"), tag), 0);
    EXPECT_EQ(hits("GET", kRoot), reads);
}

// On a fresh interface (nothing cached) a namespace answered without content is PUT with the
// members of its local record when one is kept, the administrator's values, else with those of
// its defaults file; the cache holds what was sent.
TEST_F(ZepInterface, ANamespaceWithoutContentOnAFreshInterfaceGetsItsDefaults)
{
    // Each row names one member whose value tells where the content came from: fromFile is
    // expected without a local record, fromRecord with one. The null for NodeStatus stands for a
    // missing member, since reading an absent member of a const Json::Value gives null.
    struct Row
    {
        const char *ns;
        std::string path;
        QString recordClass;
        Json::Value record; // kept locally, with its synchronisation marks
        const char *member;
        Json::Value fromFile, fromRecord;
    };
    Json::Value rootRecord = jsonOf(CVYNData());
    rootRecord["PollingIntervalInMinutes"] = 45;
    Json::Value settingsRecord = jsonOf(CVYNSettingsData());
    settingsRecord["OperationMode"] = "Offline";
    Json::Value inventoryRecord(Json::objectValue);
    inventoryRecord["ComponentInventory"] = Json::Value(Json::arrayValue);
    inventoryRecord["NodeStatus"] = "Healthy";
    const Row rows[] = {
        {"NVVYN", kRoot, QStringLiteral("CVYNData"), rootRecord, "PollingIntervalInMinutes", 5, 45},
        {"Settings", kSettings, QStringLiteral("CVYNSettingsData"), settingsRecord, "OperationMode", "Online",
         "Offline"},
        {"SystemInventory", kInventory, QStringLiteral("CSystemInventory"), inventoryRecord, "NodeStatus",
         Json::Value(), "Healthy"},
    };
    // The rounds without a record come first, because the record files written in the second round
    // stay on disk for the rest of the test.
    for (const bool kept : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.ns << (kept ? " with its local record" : " from the defaults file"));
            if (kept) {
                Json::Value stored = r.record;
                // These two marks belong to the local copy and must be stripped before the PUT,
                // which is checked further down.
                stored["etag"] = "W/\"local\"";
                stored["isWriteSynced"] = true;
                QFile file(root.path() + QStringLiteral("/opt/vyn/vital/") + r.recordClass + QStringLiteral(".json"));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(QByteArray::fromStdString(Json::writeString(Json::StreamWriterBuilder(), stored)));
            }
            // One answer without content for the read below. The interface is made anew for each
            // row, so no earlier row can have filled its cache.
            service->script(script("GET", 204, 1, r.path));
            CZEPInterface &z = makeInterface();
            const size_t puts = hits("PUT", r.path);
            int result = -1;
            // Captures standard output, since filling in defaults is a normal course and must not
            // print the diagnosis that the empty task settings below do.
            const QByteArray printed =
                standardOutputOf([&] { result = z.readNamespaceCached(QLatin1String(r.ns), tag); });
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(printed.isEmpty()) << printed.toStdString();
            ASSERT_EQ(hits("PUT", r.path), puts + 1);
            const Json::Value sent = lastBody("PUT", r.path);
            EXPECT_EQ(sent[r.member], kept ? r.fromRecord : r.fromFile);
            EXPECT_FALSE(sent.isMember("etag") || sent.isMember("isWriteSynced"));
            const size_t reads = hits("GET", r.path);
            // Reads through the cache and compares with the body that was sent; the unchanged GET
            // count proves that the value did not come from the controller.
            EXPECT_EQ(jsonOf(z.getNamespaceObject(QLatin1String(r.ns)))[r.member], sent[r.member]);
            EXPECT_EQ(hits("GET", r.path), reads) << "it counts as cached";
        }
    }
}

// Task settings have no defaults to fall back on: the read fails with 20, nothing is PUT, and a
// diagnosis goes to standard output.
TEST_F(ZepInterface, AnEmptyTaskSettingsNamespaceIsAFailureWithTheDiagnosis)
{
    CZEPInterface &z = makeInterface();
    int result = 0;
    const QByteArray printed =
        standardOutputOf([&] { result = z.readNamespaceCached(QStringLiteral("tasksettings"), tag); });
    EXPECT_EQ(result, 20);
    EXPECT_EQ(hits("PUT", kTaskSettings), 0u);
    EXPECT_FALSE(printed.isEmpty());
}

// Both conditions end the appliance read with 0 and an info line but without a request. A result
// of 0 therefore does not mean that the namespace holds data.
TEST_F(ZepInterface, MiniIsoAndCloudManagementStopTheApplianceRead)
{
    CZEPInterface &z = makeInterface(true, true);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    EXPECT_EQ(infoLines(QStringLiteral("In miniiso, MX sync stopped")), 1);
    EXPECT_EQ(hits("GET", kAppliance), 0u);
    // The second call logs the line again, so the skipped read was not marked as cached and the
    // condition is tested anew.
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    EXPECT_EQ(infoLines(QStringLiteral("In miniiso, MX sync stopped")), 2) << "nothing counts as read";

    manageBy("Skyloom");
    CZEPInterface &cloud = makeInterface();
    EXPECT_EQ(cloud.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    EXPECT_EQ(infoLines(QStringLiteral("External Manager is SKL , MX sync stopped")), 1);
    EXPECT_EQ(hits("GET", kAppliance), 0u);
}

// The failure is remembered: the first read returns an error, the next one returns 0 without a
// request. A caller that needs to know about the failure must look at the first result.
TEST_F(ZepInterface, AFailedApplianceReadIsReportedOnceUntilInvalidated)
{
    service->removeResource(kAppliance);
    CZEPInterface &z = makeInterface();
    EXPECT_NE(z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    const size_t reads = hits("GET", kAppliance);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    EXPECT_EQ(hits("GET", kAppliance), reads);
    // Invalidating forgets the failure too, so the resource seeded on the next line is found.
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    seedAppliance(appliance("Installed"));
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag), 0);
    EXPECT_EQ(z.getString(QStringLiteral("NvServerSettings"), QStringLiteral("BaselineUri"), tag),
              QStringLiteral("http://appliance/baseline.iso"));
}

// The service root tells who manages the server. As long as it is not the appliance the answer may
// change, so each read asks again; once it is, the answer is kept. The appliance's task list
// itself is not fetched in either state.
TEST_F(ZepInterface, ApplianceTaskSettingsAreCheckedUntilTheApplianceManagesTheServer)
{
    CZEPInterface &z = makeInterface();
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("mxtasksettings"), tag), 0);
    const size_t unmanaged = hits("GET", kServiceRoot);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("mxtasksettings"), tag), 0);
    EXPECT_GT(hits("GET", kServiceRoot), unmanaged) << "checked again while not managed";

    manageBy("NVL Mexar");
    // The first read after the change is the one that notices the manager, so the count to compare
    // with is taken after it.
    z.readNamespaceCached(QStringLiteral("mxtasksettings"), tag);
    const size_t managed = hits("GET", kServiceRoot);
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("mxtasksettings"), tag), 0);
    EXPECT_EQ(hits("GET", kServiceRoot), managed);
    EXPECT_EQ(hits("GET", kApplianceTasks), 0u);
}

// ---- typed access ----

TEST_F(ZepInterface, ScalarReadsThrowForMissingMembersAndObjectReadsDoNot)
{
    // A scalar has no value that could stand for "missing", so the scalar getters throw. An object
    // gives a null pointer and the lists come back empty instead.
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    const QString ns = QStringLiteral("Settings");
    EXPECT_EQ(thrownBy([&] { z.getInteger(ns, QStringLiteral("Missing"), tag); }),
              QStringLiteral("Type mismatch when reading field Missing from Tesk"));
    // OperationMode exists but holds text; a wrong type gives the same message as a missing
    // member.
    EXPECT_EQ(thrownBy([&] { z.getDouble(ns, QStringLiteral("OperationMode"), tag); }),
              QStringLiteral("Type mismatch when reading field OperationMode from Tesk"));
    // An empty member name has a message of its own, and the empty name leaves two spaces in it.
    EXPECT_EQ(thrownBy([&] { z.getString(ns, QString(), tag); }),
              QStringLiteral("Field  is missing while reading from Tesk"));
    EXPECT_TRUE(z.getBool(ns, QStringLiteral("EnableTeskQueuedUpdates"), tag));
    EXPECT_TRUE(z.getHIntent(ns, QStringLiteral("Missing"), tag).isNull());
    EXPECT_TRUE(z.getHIntentList(ns, QStringLiteral("Missing"), tag).isEmpty());
    EXPECT_TRUE(z.getStringList(ns, QStringLiteral("Missing"), tag).isEmpty());

    Json::Value without = settings();
    without.removeMember("EnableTeskQueuedUpdates");
    seed(kSettings, without);
    // The cache still holds the old copy with the member in it, so without this the getter would
    // find the value and not throw.
    z.invalidateNamespace(ns);
    EXPECT_EQ(thrownBy([&] { z.getBool(ns, QStringLiteral("EnableTeskQueuedUpdates"), tag); }),
              QStringLiteral("Type mismatch when reading field EnableTeskQueuedUpdates from Tesk"));
}

TEST_F(ZepInterface, AFailedReadGivesTheEmptyValues)
{
    CZEPInterface &z = makeInterface();
    // Three failing answers are needed because one read tries its request three times; with fewer
    // the last try would succeed.
    service->script(script("GET", 500, 3, kSettings));
    // The read prints a diagnosis, which is captured here to keep it out of the test output. A
    // failed read gives an empty text and not the exception of a missing member.
    standardOutputOf([&] {
        EXPECT_EQ(z.getString(QStringLiteral("Settings"), QStringLiteral("OperationMode"), tag), QString());
    });
    // An unknown namespace behaves like a failed read for the getters, and setting a value in it
    // reports 0 although nothing is stored.
    EXPECT_EQ(z.getInteger(QStringLiteral("NoSuch"), QStringLiteral("x"), tag), 0);
    EXPECT_EQ(z.setString(QStringLiteral("NoSuch"), QStringLiteral("x"), QStringLiteral("y"), tag), 0);
    EXPECT_TRUE(z.getNamespaceObject(QStringLiteral("NoSuch")).memberNames().isEmpty());
}

// Reads and writes are both covered by one count of all requests, taken after the interface is
// made so that its own start-up requests do not matter.
TEST_F(ZepInterface, AnUnknownNamespaceSendsNothing)
{
    CZEPInterface &z = makeInterface();
    const size_t before = total();
    EXPECT_EQ(z.readNamespaceCached(QStringLiteral("settings"), tag), 0) << "names compare with case";
    EXPECT_EQ(z.getString(QStringLiteral("Other"), QStringLiteral("x"), tag), QString());
    EXPECT_FALSE(z.getBool(QStringLiteral("Other"), QStringLiteral("x"), tag));
    EXPECT_EQ(z.setBool(QStringLiteral("Other"), QStringLiteral("x"), true, tag), 0);
    EXPECT_TRUE(z.getNamespaceObject(QStringLiteral("Other")).memberNames().isEmpty());
    EXPECT_EQ(total(), before);
}

TEST_F(ZepInterface, UnchangedScalarsAreNotSentObjectsAlwaysAre)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    const QString ns = QStringLiteral("Settings");
    // The value equals the one in the cache, so the call succeeds without a PATCH. The first
    // setter also loads the namespace to have something to compare with.
    EXPECT_EQ(z.setString(ns, QStringLiteral("OperationMode"), QStringLiteral("Offline"), tag), 0);
    EXPECT_EQ(z.setBool(ns, QStringLiteral("EnableTeskQueuedUpdates"), true, tag), 0);
    EXPECT_EQ(hits("PATCH", kSettings), 0u);

    EXPECT_EQ(z.setString(ns, QStringLiteral("OperationMode"), QStringLiteral("Online"), tag), 0);
    EXPECT_EQ(hits("PATCH", kSettings), 1u);
    const Json::Value body = lastBody("PATCH", kSettings);
    // The body carries the changed member alone, so other members changed on the controller in the
    // meantime are not overwritten.
    EXPECT_EQ(body.getMemberNames(), std::vector<std::string>{"OperationMode"});
    EXPECT_EQ(body["OperationMode"].asString(), "Online");

    HSharedPtr schedule(new CHIntent);
    schedule->setString(QStringLiteral("StartTime"), QStringLiteral("2026-12-27T01:00:00Z"));
    // Objects are not compared with the cache: the same schedule set twice is sent twice, which
    // takes the count from 1 to 3.
    EXPECT_EQ(z.setHIntent(ns, QStringLiteral("Schedule"), schedule, tag), 0);
    EXPECT_EQ(z.setHIntent(ns, QStringLiteral("Schedule"), schedule, tag), 0);
    EXPECT_EQ(hits("PATCH", kSettings), 3u);
    EXPECT_EQ(lastBody("PATCH", kSettings)["Schedule"]["StartTime"].asString(), "2026-12-27T01:00:00Z");

    // A NaN is unequal to itself, so the comparison with the cached value never finds it
    // unchanged. Two calls take the count from 3 to 5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    z.setDouble(ns, QStringLiteral("Progress"), nan, tag);
    z.setDouble(ns, QStringLiteral("Progress"), nan, tag);
    EXPECT_EQ(hits("PATCH", kSettings), 5u) << "a NaN is always written";
}

TEST_F(ZepInterface, TaskSettingsArePatchedByMemberAndTheInventoryPutWhole)
{
    seed(kTaskSettings, parsed(R"({"TaskSettings": [], "Owner": "vyn"})"));
    // ComponentInventory is not touched by the test; it is there to show whether a write of Status
    // carries the rest along.
    Json::Value inventory = parsed(R"({"ComponentInventory": [{"Name": "bios"}], "Status": "Old"})");
    seed(kInventory, inventory);
    CZEPInterface &z = makeInterface();

    EXPECT_EQ(z.setString(QStringLiteral("tasksettings"), QStringLiteral("Owner"), QStringLiteral("agent"), tag), 0);
    EXPECT_EQ(lastBody("PATCH", kTaskSettings).getMemberNames(), std::vector<std::string>{"Owner"});
    // The write went into the cache as well, and into this namespace only: the appliance's task
    // settings checked next stay empty.
    bool ok = false;
    EXPECT_EQ(z.getNamespaceObject(QStringLiteral("tasksettings")).getString(QStringLiteral("Owner"), ok),
              QStringLiteral("agent"));
    EXPECT_TRUE(z.getNamespaceObject(QStringLiteral("mxtasksettings")).memberNames().isEmpty());

    // The inventory is replaced as a whole, so the setter has to load it first. A PUT with Status
    // alone would lose the component list.
    EXPECT_EQ(z.setString(QStringLiteral("SystemInventory"), QStringLiteral("Status"), QStringLiteral("New"), tag), 0);
    EXPECT_EQ(hits("PATCH", kInventory), 0u);
    const Json::Value put = lastBody("PUT", kInventory);
    EXPECT_EQ(put["Status"].asString(), "New");
    EXPECT_EQ(put["ComponentInventory"][0]["Name"].asString(), "bios");
}

TEST_F(ZepInterface, ARefusedWriteLeavesTheCacheAsTheControllerHoldsIt)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    const QString ns = QStringLiteral("Settings");
    // Fills the cache with the controller's value before the refusal, so that there is something
    // to restore.
    z.getString(ns, QStringLiteral("OperationMode"), tag);
    // Three refusals use up the three request tries of one write, and the status 400 comes back as
    // 21.
    service->script(script("PATCH", 400, 3, kSettings));
    EXPECT_EQ(z.setString(ns, QStringLiteral("OperationMode"), QStringLiteral("Online"), tag), 21);
    EXPECT_EQ(z.getString(ns, QStringLiteral("OperationMode"), tag), QStringLiteral("Offline"));
    service->script(script("PATCH", 400, 3, kSettings));
    // The same for a member that did not exist before: it must vanish from the cache again and not
    // stay behind with an old or empty value.
    EXPECT_EQ(z.setString(ns, QStringLiteral("Added"), QStringLiteral("x"), tag), 21);
    EXPECT_FALSE(z.getNamespaceObject(ns).hasMember(QStringLiteral("Added")));
    EXPECT_EQ(z.getString(ns, QStringLiteral("UriBaseline"), tag), QStringLiteral("http://repo/baseline.iso"));

    // Had the cache kept Online from the refused write, this call would see an unchanged value and
    // send nothing, and the controller would stay at Offline.
    const size_t patches = hits("PATCH", kSettings);
    EXPECT_EQ(z.setString(ns, QStringLiteral("OperationMode"), QStringLiteral("Online"), tag), 0);
    EXPECT_EQ(hits("PATCH", kSettings), patches + 1) << "the same value is sent again";
    EXPECT_EQ(service->resource(kSettings)["OperationMode"].asString(), "Online");
    EXPECT_EQ(z.getString(ns, QStringLiteral("OperationMode"), tag), QStringLiteral("Online"));
}

// An empty array reads back as a text list: a list of objects replaces it, a clash of any other
// kind is refused with a warning and nothing is sent.
TEST_F(ZepInterface, AnObjectListReplacesAnEmptyListReadBack)
{
    Json::Value s = settings();
    s["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
    seed(kSettings, s);
    CZEPInterface &z = makeInterface();
    const QString ns = QStringLiteral("Settings");
    const QString member = QStringLiteral("AdditionalMessageIDs");
    HSharedPtr entry(new CHIntent);
    entry->setString(QStringLiteral("MessageID"), QStringLiteral("VYN.4.7.0.Progress"));
    // The cached member has the type of a text list here, since an empty array does not show what
    // it would hold. The setter accepts the change of type because the list is empty.
    EXPECT_EQ(z.setHIntentList(ns, member, HIntentList{entry}, tag), 0);
    EXPECT_EQ(lastBody("PATCH", kSettings)["AdditionalMessageIDs"][0]["MessageID"].asString(), "VYN.4.7.0.Progress");
    EXPECT_EQ(service->resource(kSettings)["AdditionalMessageIDs"][0]["MessageID"].asString(), "VYN.4.7.0.Progress");
    EXPECT_EQ(z.getNamespaceObject(ns).memberType(member), CHIntent::HIntentListType);

    const size_t patches = hits("PATCH", kSettings);
    // Text does not fit the object list now in the cache. The call returns 1 before a request is
    // made, and the member keeps its type and content.
    EXPECT_EQ(z.setString(ns, member, QStringLiteral("x"), tag), 1);
    EXPECT_EQ(hits("PATCH", kSettings), patches);
    EXPECT_EQ(z.getNamespaceObject(ns).memberType(member), CHIntent::HIntentListType);
    EXPECT_EQ(log->messagesOf(CLogger::Warn)
                  .filter(QStringLiteral("The member AdditionalMessageIDs of the namespace Settings is not written"))
                  .size(),
              1);
}

TEST_F(ZepInterface, TheInventoryCopyNeedsASuccessfulRead)
{
    CZEPInterface &z = makeInterface();
    service->script(script("GET", 500, 3, kInventory));
    // The marker shows whether the target object was touched: it survives the failed read and is
    // gone after the successful one, which replaces the whole content and does not merge.
    CNVToolsSystemInventoryNS out;
    out.setString(QStringLiteral("Marker"), QStringLiteral("kept"));
    standardOutputOf([&] { EXPECT_EQ(z.getSystemInventoryNamespace(out, tag), 1); });
    EXPECT_TRUE(out.hasMember(QStringLiteral("Marker")));

    seed(kInventory, parsed(R"({"ComponentInventory": []})"));
    EXPECT_EQ(z.getSystemInventoryNamespace(out, tag), 0);
    EXPECT_FALSE(out.hasMember(QStringLiteral("Marker")));
    EXPECT_TRUE(out.hasMember(QStringLiteral("ComponentInventory")));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Reading from the System Inventory ZEP")));
}

TEST_F(ZepInterface, LastOperationTimeIsUtcWithATrailingZ)
{
    seed(kRoot, jsonOf(CVYNData()));
    CZEPInterface &z = makeInterface();
    QDateTime before = QDateTime::currentDateTimeUtc();
    // Drops the milliseconds, because the time sent has whole seconds only. A call at 10:00:00.700
    // sends 10:00:00, which would otherwise lie before the start of the test.
    before.setTime(QTime(before.time().hour(), before.time().minute(), before.time().second()));
    EXPECT_EQ(z.setLastOperationTime(tag), 0);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QString sent = QString::fromStdString(lastBody("PATCH", kRoot)["LastOperationTime"].asString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(sent).hasMatch())
        << sent.toStdString();
    // The trailing Z makes Qt parse the text as UTC, so it can be compared with the two UTC times
    // around the call.
    const QDateTime sentTime = QDateTime::fromString(sent, Qt::ISODate);
    EXPECT_TRUE(sentTime >= before && sentTime <= after) << sent.toStdString() << " taken during the call";
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Last Operation Time is set to ") + sent));
}

TEST_F(ZepInterface, ApplianceTaskListIsImportedOnlyWhenValid)
{
    // An entry that passes the check, with baseline settings and a task state. The refused row has
    // an entry too, but its Properties are empty.
    const char kTask[] = R"({"Properties": {"BaselineSettings": {"Type": "bios", "ProgramName": "flash", "Order": 1},
                                            "TaskResults": {"TaskState": "Pending"}}})";
    struct Row
    {
        const char *name;
        std::string body;
        bool imported;
    };
    const Row rows[] = {
        {"refused list", R"({"TaskSettings": [{"Properties": {}}]})", false},
        {"missing list", R"({"Other": 1})", false},
        {"valid list", std::string(R"({"TaskSettings": [)") + kTask + "]}", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts each row with a fresh simulator and log, as the request counts and the search for
        // the warning would otherwise include the rows before.
        TearDown();
        SetUp();
        Json::Value tasks = parsed(r.body);
        // The simulator stores a resource under the path given in its own @odata.id. The member is
        // added to this copy only, not to the namespace handed to the interface below.
        tasks["@odata.id"] = kApplianceTasks;
        service->putResource(tasks);
        CZEPInterface &z = makeInterface();
        CMXTaskSettingsNS given;
        given.copyFrom(*CHIntent::fromJson(QString::fromStdString(r.body)));
        z.setApplianceTaskSettingsNamespace(given, tag);
        // The import reports 0 for a refused list as well. Only the warning and the absent PUT
        // tell that nothing was taken over.
        EXPECT_EQ(z.importApplianceTaskSettings(), 0);
        EXPECT_EQ(hits("PUT", kTaskSettings), r.imported ? 1u : 0u);
        EXPECT_EQ(logged(QStringLiteral("[WARN] Invalid data found in nvserversetting/tasksettings")), !r.imported);
        if (r.imported) {
            const Json::Value put = service->resource(kTaskSettings);
            EXPECT_EQ(put["TaskSettings"][0]["Properties"]["BaselineSettings"]["ProgramName"].asString(), "flash");
        }
    }
}

// ---- update mode ----

TEST_F(ZepInterface, UpdateModeFollowsTheQueueAndTheRequestingSide)
{
    // An install state of "-" removes the appliance resource, while an empty text keeps the
    // resource with no usable state. The mode is expected from both checkUpdateMode and
    // getUpdateMode.
    struct Row
    {
        const char *name;
        Json::Value settings;
        std::string installState; // "-": no appliance resource
        std::vector<std::string> states;
        int mode;
        bool quarrin;
    };
    // The first open entry decides: InProgress gives 88, Pending gives 86 in any letter case. With
    // finished entries only, the message in Settings chooses between 89 for completed and 87 for
    // any other. An appliance with an install state overrides Settings: a pending reboot gives 87
    // and Installed gives 89, even with a failed task. An update flag that is off or an empty
    // queue gives 84.
    const Row rows[] = {
        {"switched off, pending item", settings(false), "-", {"Pending"}, 84, true},
        {"in progress first", settings(), "-", {"InProgress", "Pending"}, 88, false},
        {"pending first", settings(), "-", {"Pending", "InProgress"}, 86, false},
        {"lower case pending", settings(), "-", {"pending"}, 86, false},
        {"done, completed message", settings(), "-", {"Completed"}, 89, false},
        {"done, other message", settings(true, "TeskQueuedUpdateFailed"), "-", {"Completed"}, 87, false},
        {"done, empty message", settings(true, ""), "-", {"Completed"}, 87, false},
        {"appliance, reboot pending", settings(false), "InstalledPendingReboot", {"Completed"}, 87, false},
        {"appliance, installed", settings(false), "Installed", {"Failed"}, 89, false},
        {"appliance uninitialised uses Settings", settings(false), "Uninitialized", {"Pending"}, 84, true},
        {"appliance without install state uses Settings", settings(true), "", {"Pending"}, 86, false},
        {"empty queue", settings(), "-", {}, 84, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        seed(kSettings, r.settings);
        if (r.installState == "-")
            service->removeResource(kAppliance);
        else
            seedAppliance(appliance(r.installState, true));
        queue->setStates(r.states);
        CZEPInterface &z = makeInterface();
        // Loads the appliance's request before the mode is worked out. In the rows without the
        // resource this fails, and the result is ignored on purpose since Settings then decides.
        z.readNamespaceCached(QStringLiteral("NvServerSettings"), tag);
        EXPECT_EQ(z.checkUpdateMode(), r.mode);
        EXPECT_EQ(z.getUpdateMode(), r.mode);
        EXPECT_EQ(z.hasTaskQueueEntries(), !r.states.empty());
        // The modes 86 to 89 count as queued updates; 84 does not, even when the queue has
        // entries.
        EXPECT_EQ(z.isQueuedUpdateMode(), r.mode >= 86 && r.mode <= 89);
        EXPECT_EQ(logged(QStringLiteral("[INFO] Tesk queued update flag is : 0 in quarrin mode.")), r.quarrin);
        // The number of entries is known before their details are fetched, so an empty queue saves
        // the larger expanded read.
        EXPECT_EQ(hits("GET", kExpanded), r.states.empty() ? 0u : 1u);
        EXPECT_TRUE(logged(QStringLiteral("[INFO] Tesk Task Queue contains %1 number of entries.").arg(r.states.size())));
    }
}

TEST_F(ZepInterface, ABaselineOfNoneCountsAsEmpty)
{
    service->removeResource(kAppliance);
    // With a real baseline address a pending item gives 86 as well, so the log line below is what
    // shows that the text "none" was taken as empty.
    seed(kSettings, settings(true, "TeskQueuedUpdateCompleted", "none"));
    queue->setStates({"Pending"});
    CZEPInterface &z = makeInterface();
    EXPECT_EQ(z.checkUpdateMode(), 86);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Baseline URI empty is : true.")));
}

// 85 is also the mode of an interface that was never checked. The call leaves before it logs or
// sends anything.
TEST_F(ZepInterface, WithoutRedfishTheModeIsUncheckedAndNothingIsSent)
{
    CZEPInterface &z = makeInterface(false);
    const size_t before = total();
    const int entries = log->entries().size();
    EXPECT_EQ(z.checkUpdateMode(), 85);
    EXPECT_EQ(total(), before);
    EXPECT_EQ(log->entries().size(), entries);
}

// The faults cover a broken connection, an error status, and two bodies that are no JSON object.
// Each is repeated three times to outlast the request tries of one read.
TEST_F(ZepInterface, AFailedExpandedReadGivesTheGeneralFailure)
{
    struct Row
    {
        const char *name;
        ctrlsim::CTaskQueueFault fault;
    };
    const Row rows[] = {
        {"broken exchange", {0, "", true, 3}},
        {"500 three times", {500, "", false, 3}},
        {"200 without a brace", {200, "not an object", false, 3}},
        {"a brace that does not parse", {200, "{ \"Members\": [", false, 3}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        service->removeResource(kAppliance);
        seed(kSettings, settings());
        queue->setStates({"Pending"});
        queue->fail(true, r.fault);
        CZEPInterface &z = makeInterface();
        EXPECT_EQ(z.checkUpdateMode(), 1);
        // The failure result 1 lies outside the queued modes. The queue still counts as filled,
        // because the number of entries came from a request that succeeded.
        EXPECT_FALSE(z.isQueuedUpdateMode());
        EXPECT_TRUE(z.hasTaskQueueEntries());
        EXPECT_FALSE(logged(QStringLiteral("[INFO] Tesk queued update flag is : 1.")));
    }
}

TEST_F(ZepInterface, InstallTypeBecomesInstallationOptions)
{
    // The first flags describe the request, the last four the options expected from it.
    struct Row
    {
        const char *name;
        bool newer, force;
        const char *type;
        bool rewrite, downgrade, firmwareOnly, softwareOnly;
    };
    // With an older appliance Rewrite and Downgrade follow ForceInstall, but a software-only
    // request clears all four options even when forced. With a newer one they are false and true
    // whether forced or not. Types are compared without regard to case, and the offline variant
    // counts as firmware only. Forced firmware and drivers set both of the "only" options.
    const Row rows[] = {
        {"forced, older appliance, firmware and drivers", false, true, "FirmwareAndOSDrivers", true, true, true, true},
        {"forced, older appliance, firmware only offline", false, true, "firmwareonlyoffline", true, true, true, false},
        {"forced, older appliance, software only", false, true, "SoftwareOnly", false, false, false, false},
        {"not forced, older appliance, firmware only", false, false, "FirmwareOnly", false, false, true, false},
        {"not forced, older appliance, firmware and drivers", false, false, "FirmwareAndOSDrivers", false, false, false,
         false},
        {"newer appliance, firmware and drivers", true, true, "FirmwareAndOSDrivers", false, true, false, false},
        {"newer appliance, firmware only", true, false, "FirmwareOnly", false, true, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        Json::Value request = appliance("Installed", true, r.newer);
        request["InstallType"] = r.type;
        request["ForceInstall"] = r.force;
        seedAppliance(request);
        CZEPInterface &z = makeInterface();
        CHIntent source;
        // The source is made from the same JSON that was seeded, so the argument and the
        // appliance's resource agree.
        source.copyFrom(*CHIntent::fromJson(QString::fromStdString(Json::writeString(Json::StreamWriterBuilder(), request))));
        CHIntent options;
        EXPECT_EQ(z.getInstallType(source, options), 0);
        bool ok = false;
        EXPECT_EQ(options.getBool(QStringLiteral("Rewrite"), ok), r.rewrite);
        EXPECT_EQ(options.getBool(QStringLiteral("Downgrade"), ok), r.downgrade);
        EXPECT_EQ(options.getBool(QStringLiteral("FirmwareOnly"), ok), r.firmwareOnly);
        EXPECT_EQ(options.getBool(QStringLiteral("SoftwareOnly"), ok), r.softwareOnly);
        // Tells the newer form of the request from the older one.
        EXPECT_EQ(z.hasDowngradeAndRewrite(), r.newer);
    }
}

// ---- clock and schedule ----

TEST_F(ZepInterface, TheClockIsAskedAgainAfterTenSeconds)
{
    CZEPInterface &z = makeInterface();
    // The three refusals are used up by the first read, so the second one, after the wait, gets
    // the real time.
    service->script(script("GET", 404, 3, kDateTime)); // one read with its request tries
    const QString now = z.getControllerDateTime(tag);
    EXPECT_FALSE(now.isEmpty());
    EXPECT_EQ(sleepsOf(10000), 1u);
    EXPECT_EQ(count(QStringLiteral("[INFO] Try # 1 was unsuccessful to get the current Tesk DateTime, will retry after "
                                   "10 seconds again.")),
              1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Successfully retrieved the Tesk DateTime, Current Tesk DateTime = ") + now + QLatin1Char('.')));
}

TEST_F(ZepInterface, AClockThatNeverAnswersGivesAnEmptyTextAfterThreeTries)
{
    CZEPInterface &z = makeInterface();
    // Nine refusals are three reads with three request tries each. With fewer, a late try would
    // succeed and the text would not be empty.
    service->script(script("GET", 404, 9, kDateTime));
    EXPECT_EQ(z.getControllerDateTime(tag), QString());
    // There are waits after the first and second read only; after the last one nothing follows
    // that would be worth waiting for.
    EXPECT_EQ(sleepsOf(10000), 2u);
    for (int attempt : {1, 2})
        EXPECT_TRUE(logged(QStringLiteral("[INFO] Try # %1 was unsuccessful to get the current Tesk DateTime, will retry "
                                          "after 10 seconds again.")
                               .arg(attempt)));
    // The last try is logged as an error and without the promise of a retry.
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Try # 3 was unsuccessful to get the current Tesk DateTime, unable get the "
                                      "current Tesk DateTime after 3 attempts.")));
    EXPECT_EQ(hits("GET", kDateTime), 9u) << "three reads of three request tries each";
}

// Numbers outside the known states, here 9 and -1, fall back to Idle and count as not waiting.
// State 7 counts as waiting although its status text says that it is in progress, so callers must
// not derive one from the other.
TEST(ZepInterfaceSchedule, StateNamesAndStatusTexts)
{
    struct Row
    {
        int state;
        const char *name, *status;
        bool waiting;
    };
    const Row rows[] = {
        {0, "Idle", "Idle", false},
        {1, "Idle", "Idle", false},
        {2, "Pending", "Waiting", true},
        {3, "CouldNotHonor", "Missed", false},
        {4, "WaitingForStageAndDeploy", "Waiting", true},
        {5, "WaitingForRetryStageAndDeploy", "Waiting", true},
        {6, "WaitingForDeploy", "Waiting", true},
        {7, "ScheduleDeployInProgress", "In Progress", true},
        {8, "Completed", "Completed", false},
        {9, "Idle", "Idle", false},
        {-1, "Idle", "Idle", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.state);
        EXPECT_EQ(CZEPInterface::getScheduleStateText(r.state), QLatin1String(r.name));
        EXPECT_EQ(CZEPInterface::scheduleStatusText(r.state), QLatin1String(r.status));
        EXPECT_EQ(CZEPInterface::isWaitingState(r.state), r.waiting);
    }
    // A new interface answers these getters from its own members and needs no adapter, hence the
    // null pointer. Its schedule state is 1, not 0, though both read as Idle, and its update mode
    // is the unchecked 85.
    CZEPInterface fresh(nullptr, false, false);
    EXPECT_EQ(fresh.getScheduleState(), 1);
    EXPECT_EQ(fresh.getScheduleStatusText(), QStringLiteral("Idle"));
    EXPECT_FALSE(fresh.isScheduleWaiting());
    EXPECT_EQ(fresh.getUpdateMode(), 85);
    EXPECT_FALSE(fresh.hasTaskQueueEntries());
}
