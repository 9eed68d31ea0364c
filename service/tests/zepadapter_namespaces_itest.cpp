// The adapter's namespaces and resources against the simulator's agent tree, appliance
// resources and task queue: links, validated reads and the codes they pass on, single-member
// patches, the default root resource and the initial task settings.
#include "zepadapter_itest_support.h"

#include "ctrlsim/taskqueue.h"

#include "global/global.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/ctasksettingsns.h"
#include "hintent/ctesktaskqueuens.h"
#include "hintent/cvyndata.h"
#include "hintent/cvynsettingsdata.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

using namespace adaptertest;
using namespace sessiontest;

namespace {

// Both links end in a slash, as the Redfish targets sent by the adapter do. The tests use them as
// expected targets, as paths for scripted answers and as keys into the service's resources.
const char kRoot[] = "/redfish/v1/systems/1/nvvyn/";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/Settings/";

// Each test gets a new instance, so the service starts without the agent's provider. A test that
// needs stored agent resources calls registerAgent() first, and one that checks the codes for an
// absent provider does so before that call. Adapters come from make(), and their effect is checked
// at both ends: in the object or code the caller gets, and in the requests and resources the
// service holds.
class AdapterNamespaces : public CAdapterTest
{
protected:
    void SetUp() override
    {
        CAdapterTest::SetUp();
        root.make(QStringLiteral("/opt/vyn/vital"));
    }
    // The agent's provider registered: its tree answers from now on.
    void registerAgent()
    {
        // The POST goes straight to the service, not through an adapter, and the caller is excused
        // from a token, so no login is needed. A failed ASSERT here ends only this helper, not the
        // test that called it.
        ctrlsim::CHttpRequestSeen post;
        post.method = "POST";
        post.target = "/redfish/v1/Providers/";
        post.version = "HTTP/1.1";
        post.body = R"({"Name":"vyn"})";
        post.headers.emplace_back("X-VOLK-ZEP-PROVIDER-ID", "VYN-PROVIDER");
        ctrlsim::CRedfishCaller caller;
        caller.tokenRequired = false;
        ASSERT_EQ(service->handle(post, caller).status, 201);
    }
    Json::Value agentResource(const std::string &path) const { return service->resource(path); }
    // A root resource and settings that their checks accept: the records' defaults.
    static CNVToolsNS validRoot()
    {
        // Assigning a default record fills the namespace object. Later checks count on its
        // PollingIntervalInMinutes of 5, and tests change or remove single members to get a
        // refused or incomplete resource.
        CNVToolsNS ns;
        ns = CVYNData();
        return ns;
    }
    static CNVToolsSettingsNS validSettings()
    {
        CNVToolsSettingsNS ns;
        ns = CVYNSettingsData();
        return ns;
    }
    // The empty string stands for no request so far, since back() on an empty container is
    // undefined.
    std::string lastTarget() const { return requests().empty() ? std::string() : requests().back().target; }
    // The next GETs answered 200 with the body: one for an answer with "{", which ends the tries.
    void scriptGet(const std::string &path, const std::string &body, int times = 1)
    {
        // The script applies to GETs of this one path. Pass as many answers as the adapter makes
        // tries: with too few, a later try gets the stored resource instead of the scripted body.
        ctrlsim::CRedfishScript s = script("GET", 200, times, path);
        s.body = body;
        service->script(s);
    }

    // Receives the tag from reads and writes. A test that compares the tag of a write with that of
    // a read keeps the first in a variable of its own.
    QString etag;
};

TEST_F(AdapterNamespaces, NamesAndSubNamesGiveTheirLinks)
{
    struct Row
    {
        bool redfish;
        const char *name, *subName;
        std::string link;
    };
    // The irregular rows matter most. The sub-name mxtasksettings becomes tasksettings in whatever
    // case it is given, NvServerSettings lies beside nvvyn and not below it, and the links outside
    // Redfish mode start with /rest and have no final slash.
    const Row rows[] = {
        {true, "", "", kRoot},
        {true, "Settings", "", kSettings},
        {true, "SystemInventory", "", "/redfish/v1/systems/1/nvvyn/SystemInventory/"},
        {true, "tasksettings", "", "/redfish/v1/systems/1/nvvyn/tasksettings/"},
        {true, "DeployResults", "", "/redfish/v1/systems/1/nvvyn/DeployResults/"},
        {true, "NvServerSettings", "", "/redfish/v1/systems/1/nvserversettings/"},
        {true, "NvServerSettings", "firmwaredriverbaselinesettings",
         "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/"},
        {true, "NvServerSettings", "mxtasksettings", "/redfish/v1/systems/1/nvserversettings/tasksettings/"},
        {true, "NvServerSettings", "MXTaskSettings", "/redfish/v1/systems/1/nvserversettings/tasksettings/"},
        {true, "updatetaskqueue", "", "/redfish/v1/updateService/updatetaskqueue/"},
        {false, "", "", "/rest/v1/systems/1/nvvyn"},
        {false, "Settings", "", "/rest/v1/systems/1/nvvyn/Settings"},
        {false, "NvServerSettings", "mxTaskSettings", "/rest/v1/systems/1/nvserversettings/tasksettings"},
        {false, "NvServerSettings", "firmwaredriverbaselinesettings",
         "/rest/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings"},
    };
    // The codes of these reads are ignored: no provider is registered, and the target is recorded
    // whether or not the read succeeds.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.redfish << " " << r.name << " " << r.subName);
        CZEPAdapter &a = make(r.redfish);
        CHIntent object;
        a.readNamespace(QLatin1String(r.name), object, etag, QLatin1String(r.subName));
        EXPECT_EQ(lastTarget(), r.link);
    }
    // A write names the task queue under the root resource; the appliance's task settings as read.
    CZEPAdapter &a = make();
    CHIntent body;
    body.setString("A", "a");
    a.writeNamespace(body, QStringLiteral("NvServerSettings"), QStringLiteral("rawpatch"), etag,
                     QStringLiteral("MXTaskSettings"));
    // One more request follows the PATCH, so the PATCH is the last but one and lastTarget() would
    // look at the wrong request.
    EXPECT_EQ(requests()[requests().size() - 2].method + " " + requests()[requests().size() - 2].target,
              "PATCH /redfish/v1/systems/1/nvserversettings/tasksettings/");
    a.writeNamespace(body, QStringLiteral("updatetaskqueue"), QStringLiteral("rawput"), etag);
    EXPECT_EQ(lastTarget(), "/redfish/v1/systems/1/nvvyn/updatetaskqueue/");
}

// The steps build on each other: no provider, a provider without resources, a stored resource that
// the check refuses, then a valid one. Moving registerAgent() up would turn the first NotFound
// into NoContent.
TEST_F(AdapterNamespaces, ValidatedReadsPassOnTheirCodes)
{
    CZEPAdapter &a = make();
    CNVToolsNS rootObject;
    rootObject.setString("Kept", "yes");
    CNVToolsSettingsNS settings;
    EXPECT_EQ(a.getVYNNamespace(rootObject, etag), CRedfishLib::NotFound);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to get data from vyn name space")));
    // The root read passes NotFound on, but the settings read gives 1 for the same absent
    // provider, the same code it gives below for a body without a usable object.
    EXPECT_EQ(a.getSettingsNamespace(settings, etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to get data from vyn settings name space")));

    registerAgent();
    EXPECT_EQ(a.getVYNNamespace(rootObject, etag), CRedfishLib::NoContent);
    CTaskSettingsNS tasks;
    EXPECT_EQ(a.getTaskSettingsNamespace(tasks, etag), CRedfishLib::NoContent);

    // A root resource that its check refuses leaves the caller's object.
    CNVToolsNS refused = validRoot();
    // This is the one difference from the resource accepted further down, so it is the interval
    // that decides: 1 is refused, 5 is accepted.
    refused.setLongLong("PollingIntervalInMinutes", 1);
    CHIntent plain;
    plain = refused;
    QString written;
    // Written as a plain object under the empty name, which is the root resource. The write
    // returns 0, so the bad interval gets into the store and it is the read that has to refuse it.
    ASSERT_EQ(a.writeNamespace(plain, QString(), QStringLiteral("rawput"), written), 0);
    EXPECT_EQ(a.getVYNNamespace(rootObject, etag), 1);
    bool ok = false;
    EXPECT_EQ(rootObject.getString("Kept", ok), QStringLiteral("yes"));

    CNVToolsNS good = validRoot();
    ASSERT_EQ(a.putVYNNamespace(good, written), 0);
    EXPECT_EQ(a.getVYNNamespace(rootObject, etag), 0);
    // A successful read replaces the caller's object as a whole and does not merge into it, so
    // members set beforehand are gone.
    EXPECT_FALSE(rootObject.hasMember("Kept"));
    EXPECT_EQ(etag, written);
    EXPECT_EQ(rootObject.getLongLong("PollingIntervalInMinutes", ok), 5);

    // Answers without an object: a body that is not JSON, and "{}".
    ASSERT_EQ(a.putSettingsNamespace(validSettings(), written), 0);
    settings.setString("Kept", "yes");
    // The text has no "{", so the adapter tries again and all three answers are needed. Valid
    // settings were stored just before, and a try past the script would find them and succeed.
    scriptGet(kSettings, "not json", 3);
    EXPECT_EQ(a.getSettingsNamespace(settings, etag), 1);
    scriptGet(kSettings, "{}");
    EXPECT_EQ(a.getSettingsNamespace(settings, etag), 1);
    EXPECT_EQ(settings.getString("Kept", ok), QStringLiteral("yes"));
}

// Three outcomes for the caller's pointer: a failed request leaves it, an answer with "{" but no
// usable object clears it, and an answer without "{" gives NotJson and leaves it. Callers must
// look at the code before they use the pointer.
TEST_F(AdapterNamespaces, ResourceReadsByLink)
{
    CZEPAdapter &a = make();
    CResourceReader &reader = a;
    HSharedPtr object(new CHIntent);
    const HSharedPtr before = object;
    EXPECT_EQ(reader.getResource(QLatin1String(kSettings), object, etag), CRedfishLib::NotFound);
    EXPECT_EQ(object, before) << "a failed request leaves the pointer";

    registerAgent();
    scriptGet(kSettings, "{}");
    EXPECT_EQ(reader.getResource(QLatin1String(kSettings), object, etag), 1);
    EXPECT_TRUE(object.isNull());
    // The "{" ends the tries although the JSON after it is broken, so one scripted answer is
    // enough and the code is 1, not NotJson.
    scriptGet(kSettings, "garbage {\"broken\": ");
    object = before;
    EXPECT_EQ(a.readResource(QLatin1String(kSettings), object, etag), 1);
    EXPECT_TRUE(object.isNull());
    scriptGet(kSettings, "no object at all", 3);
    object = before;
    EXPECT_EQ(a.readResource(QLatin1String(kSettings), object, etag), CRedfishLib::NotJson);
    EXPECT_EQ(object, before);

    CHIntent body;
    body.setString("Name", "put");
    EXPECT_EQ(a.putResource(body, QLatin1String(kSettings), etag), 0);
    body.setString("Other", "patched");
    // With "Name" out of the patch body, the "put" read back below can only come from the earlier
    // PUT. This shows that the patch merges: "put" and "patched" are both in the resource.
    body.removeMember("Name");
    EXPECT_EQ(a.patchResource(body, QLatin1String(kSettings), etag), 0);
    ASSERT_EQ(reader.getResource(QLatin1String(kSettings), object, etag), 0);
    bool ok = false;
    EXPECT_EQ(object->getString("Name", ok) + object->getString("Other", ok), QStringLiteral("putpatched"));
}

TEST_F(AdapterNamespaces, SingleMemberPatches)
{
    registerAgent();
    CZEPAdapter &a = make();
    ASSERT_EQ(a.putVYNNamespace(validRoot(), etag), 0);
    CHIntent source;
    source.setString("Mode", "ondemand");
    // The count is also the index of the next request. The two refused patches send nothing, so
    // requests()[sent] is the accepted PATCH itself.
    const size_t sent = requests().size();
    EXPECT_EQ(a.patchSettingsField(source, QStringLiteral("Absent"), 3, etag), 1);
    // The number gives the type the member must be held as: "Mode", set with setString, is refused
    // with 5 and accepted with 3.
    EXPECT_EQ(a.patchVYNField(source, QStringLiteral("Mode"), 5, etag), 1) << "held as another type";
    EXPECT_EQ(requests().size(), sent) << "nothing was sent";

    EXPECT_EQ(a.patchVYNField(source, QStringLiteral("Mode"), 3, etag), 0);
    EXPECT_EQ(requests()[sent].body, R"({"Mode":"ondemand"})");
    EXPECT_EQ(agentResource(kRoot)["Mode"], "ondemand");
    // The interval from the earlier PUT is still there, so the patch changed "Mode" without
    // replacing the resource.
    EXPECT_EQ(agentResource(kRoot)["PollingIntervalInMinutes"], 5);

    source.setString("BaselineUri", "http://kdp.iso");
    EXPECT_EQ(a.patchServerSettingsField(source, QStringLiteral("BaselineUri"), 3, etag), 0);
    COperatingSystemSettingsNS baseline;
    EXPECT_EQ(a.getServerSettingsNamespace(baseline, etag), 0);
    bool ok = false;
    EXPECT_EQ(baseline.getString("BaselineUri", ok), QStringLiteral("http://kdp.iso"));

    CMXTaskSettingsNS tasks;
    // Read first, because the patch sends the whole object: it then carries the appliance's own
    // values together with the added "Note".
    EXPECT_EQ(a.getApplianceTaskSettingsNamespace(tasks, etag), 0);
    tasks.setString("Note", "sent whole");
    EXPECT_EQ(a.patchApplianceTaskSettings(tasks, etag), 0);
    EXPECT_EQ(service->resource("/redfish/v1/systems/1/nvserversettings/tasksettings")["Note"], "sent whole");
}

TEST_F(AdapterNamespaces, TheDefaultRootResource)
{
    registerAgent();
    CZEPAdapter &a = make();
    // One member is removed and another set to an unusual value, so the stored resource shows
    // which of them the adapter filled in or overwrote. Without a local record "/stage" gives way
    // to the default directory.
    CNVToolsNS object = validRoot();
    object.removeMember("ServiceVersion");
    object.setString("StagingDirectory", "/stage");
    // Without a local root record: the default staging directory as well.
    EXPECT_EQ(a.putDefaultVYNNamespace(object, etag), 0);
    EXPECT_EQ(agentResource(kRoot)["ServiceVersion"], "4.7.0.");
    EXPECT_EQ(agentResource(kRoot)["StagingDirectory"].asString(),
              CVYNData::defaultStagingDirectory().toStdString());
    EXPECT_EQ(CVYNData::defaultStagingDirectory(), QStringLiteral("/opt/vyn/tmp/stagingdirectory"));

    // With one: only "ServiceVersion" besides what the caller put in the object.
    bool ok = false;
    // The existence of this record is what switches the behaviour: from here on the caller's
    // "/stage" is kept.
    CHIntent::saveToJsonFile(HSharedPtr(new CVYNData), QStringLiteral("CVYNData"), ok);
    ASSERT_TRUE(ok);
    // Built anew so that nothing the first call may have left in the object affects the second.
    object = validRoot();
    object.removeMember("ServiceVersion");
    object.setString("StagingDirectory", "/stage");
    EXPECT_EQ(a.putDefaultVYNNamespace(object, etag), 0);
    EXPECT_EQ(agentResource(kRoot)["StagingDirectory"], "/stage");
    EXPECT_EQ(agentResource(kRoot)["ServiceVersion"], "4.7.0.");

    // An interval of 0 fails the check before anything is sent, so the request count stays the
    // same and the stored resource is untouched.
    object.setLongLong("PollingIntervalInMinutes", 0);
    const size_t sent = requests().size();
    EXPECT_EQ(a.putDefaultVYNNamespace(object, etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to put into nvvyn name space")));
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(AdapterNamespaces, TheInitialTaskSettings)
{
    registerAgent();
    CZEPAdapter &a = make();
    CTaskSettingsNS tasks;
    const QString data = root.path() + QStringLiteral("/opt/vyn/data");
    // The fixture has already supplied this file, so its removal must succeed. It also clears the
    // way for the copy below, as QFile::copy does not overwrite an existing file.
    ASSERT_TRUE(QFile::remove(data + QStringLiteral("/VYNTasksettings.json")));
    const size_t sent = requests().size();
    EXPECT_EQ(a.putInitialTaskSettings(tasks), 1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to read initial values from %1/VYNTasksettings.json").arg(data)));
    EXPECT_EQ(requests().size(), sent);

    ASSERT_TRUE(QFile::copy(QStringLiteral(VYN_DATA_DIR "/VYNTasksettings.json"), data + QStringLiteral("/VYNTasksettings.json")));
    // The object passes its own check even now, which points to the missing file, not to
    // validation, as the cause of the 1 above.
    EXPECT_TRUE(tasks.validate());
    EXPECT_EQ(a.putInitialTaskSettings(tasks), 0);
    const Json::Value stored = agentResource("/redfish/v1/systems/1/nvvyn/tasksettings/");
    EXPECT_EQ(stored["TaskSettings"].size(), 2u);
    CTaskSettingsNS read;
    EXPECT_EQ(a.getTaskSettingsNamespace(read, etag), 0);
    bool ok = false;
    EXPECT_EQ(read.getHIntentList("TaskSettings", ok).size(), 2);
}

TEST_F(AdapterNamespaces, TheTaskQueueAndTheInventory)
{
    CTESKTaskQueueNS queue;
    queue.setString("Kept", "yes");
    // Outside Redfish mode the read is skipped but still returns 0, so a caller cannot tell from
    // the code that the queue was filled. The object keeps what it had.
    EXPECT_EQ(make(false).getTaskQueueNamespace(queue, etag), 0);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Skip reading Tesk Task Queue as system is not a Mk10 system")));
    EXPECT_TRUE(requests().empty()) << "no request outside Redfish mode";
    bool ok = false;
    EXPECT_EQ(queue.getString("Kept", ok), QStringLiteral("yes"));

    registerAgent();
    // A named object lives to the end of the test. An unnamed temporary would be destroyed at the
    // end of this statement, before the queue is read.
    const ctrlsim::CTaskQueue served(*service);
    CZEPAdapter &a = make();
    EXPECT_EQ(a.getTaskQueueNamespace(queue, etag), 0);
    EXPECT_TRUE(queue.hasMember("Members"));
    EXPECT_FALSE(queue.hasMember("Kept"));

    CNVToolsSystemInventoryNS inventory;
    // The inventory is passed in without any member set by the test, yet the context is found when
    // it is read back below.
    EXPECT_EQ(a.putDefaultSystemInventory(inventory, etag), 0);
    CNVToolsSystemInventoryNS read;
    EXPECT_EQ(a.getSystemInventoryNamespace(read, etag), 0);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Reading from SystemInventory ZEP")));
    EXPECT_EQ(read.getString("@odata.context", ok), QStringLiteral("/redfish/v1/$metadata#vyn.vyn/"));
    CHIntent results;
    results.setString("Result", "ok");
    EXPECT_EQ(a.putDeployResultsNamespace(results, etag), 0);
    CHIntent deployResults;
    EXPECT_EQ(a.getDeployResultsNamespace(deployResults, etag), 0);
    EXPECT_EQ(deployResults.getString("Result", ok), QStringLiteral("ok"));
}

} // namespace
