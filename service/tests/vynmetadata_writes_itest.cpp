// The metadata interface's writes against the simulator: the controller first, the local record
// after with its synchronisation members, the namespaces re-created on 72, whole namespaces, the
// ETag bookkeeping and the first start's namespace creation.
#include "vynmetadata_itest_support.h"
#include "unopenablefile.h"

using namespace metadatatest;

namespace {

const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kStaging = QStringLiteral("Staging");
const QString kWriteFailed = QStringLiteral("Unable to perform set string in ZEP for Settings");

class MetadataWrites : public MetadataTest
{
protected:
    // Records as the controller holds them, the settings one marked unsynchronised or not.
    CVYNMetadataInterface &prepare(bool settingsSynced = true)
    {
        writeRecords();
        Json::Value s = record(kVYNSettingsData);
        s["isWriteSynced"] = settingsSynced;
        writeRecord(kVYNSettingsData, s);
        CVYNMetadataInterface &m = makeMetadata();
        // The settings page is read once here, so the adapter already holds a copy to compare a
        // later write with. Without it, a test that counts requests would also count this first
        // read.
        m.getZEPInterface()->readNamespaceCached(kSettingsNs, tag);
        return m;
    }
    Json::Value settingsNow() const { return service->resource(kSettings); }
};

TEST_F(MetadataWrites, AnUnchangedValueSendsNothingAndLeavesTheFlag)
{
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staging";
    seed(kSettings, s);
    for (const bool synced : {false, true}) {
        CVYNMetadataInterface &m = prepare(synced);
        // Counted after prepare(), whose own requests would otherwise be taken for the write's.
        const size_t before = total();
        EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
        EXPECT_EQ(total(), before);
        EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staging");
        // Both starting values are tried because a skipped write proves nothing about the
        // controller: it must neither clear a true flag nor set a false one.
        EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], synced);
    }
}

TEST_F(MetadataWrites, AcceptedWritesReachBothSidesWithTheirEtag)
{
    CVYNMetadataInterface &m = prepare();
    EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
    EXPECT_EQ(m.setBool(kSettingsNs, QStringLiteral("SaveLogs"), false), 0);
    EXPECT_EQ(m.setInteger(kRootNs, QStringLiteral("PollingIntervalInMinutes"), 45), 0);
    // A nested object is sent as one member. Together with the string, boolean and integer writes
    // before it, this covers the setters for each kind of value on the same path.
    HSharedPtr reboot(new CHIntent(QStringLiteral("RebootOptions")));
    reboot->setString(QStringLiteral("Action"), QStringLiteral("Never"));
    reboot->setLongLong(QStringLiteral("DelaySeconds"), 5);
    reboot->setString(QStringLiteral("RebootMessage"), QStringLiteral("bye"));
    EXPECT_EQ(m.setHIntent(kSettingsNs, QStringLiteral("RebootOptions"), reboot), 0);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Staging");
    EXPECT_EQ(s["SaveLogs"], false);
    EXPECT_EQ(s["RebootOptions"]["Action"], "Never");
    EXPECT_EQ(service->resource(kRoot)["PollingIntervalInMinutes"], 45);
    const Json::Value local = record(kVYNSettingsData);
    EXPECT_EQ(local["RequestStatus"], "Staging");
    EXPECT_EQ(local["SaveLogs"], false);
    EXPECT_EQ(local["RebootOptions"]["Action"], "Never");
    EXPECT_EQ(local["isWriteSynced"], true);
    // The ETag's value is the controller's choice, so only its presence is checked.
    EXPECT_FALSE(local["etag"].asString().empty());
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 45);
}

TEST_F(MetadataWrites, AStoppedControllerLeavesTheValueLocalAndTheRecordAhead)
{
    for (const bool synced : {false, true}) {
        CVYNMetadataInterface &m = prepare(synced);
        sim->stop();
        // The log is kept over both rounds, so the failure is counted as a difference of one.
        const int failures = loggedCount(CLogger::Error, kWriteFailed);
        // The caller gets 0 although nothing was sent successfully: the value is stored locally
        // and the false flag keeps it for a later push. A caller cannot tell from the result that
        // the controller lacks it.
        EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
        EXPECT_EQ(loggedCount(CLogger::Error, kWriteFailed), failures + 1);
        EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staging");
        EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
        ASSERT_TRUE(sim->start());
        // The controller never saw the write. This is also what the second round needs, since a
        // page already at Staging would make its write an unchanged one.
        EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    }
    // Another value than the refused one, so that the write has something to send whether it is
    // compared with the page or with the record.
    EXPECT_EQ(metadata->setString(kSettingsNs, kRequestStatus, QStringLiteral("Staged")), 0) << "restarted";
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
}

TEST_F(MetadataWrites, A72ReCreatesTheNamespacesAndTriesOnceMore)
{
    CVYNMetadataInterface &m = prepare();
    loseTree();
    EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
    EXPECT_EQ(registrations(), 2u) << "the fixture's and the re-creation";
    // Traced: three tries fail on the lost tree, the namespaces are registered again, and the
    // single further PATCH succeeds, 3 + 1 = 4. The re-creation leaves no failure in the log,
    // because the caller's write did arrive.
    EXPECT_EQ(hits("PATCH", kSettings), 4u) << "the adapter's three tries, then one more after the re-creation";
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staging");
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], true);
    EXPECT_EQ(loggedCount(CLogger::Error, kWriteFailed), 0);
}

// The re-creation puts the root from its record, which holds a mode the controller's page lacked:
// a later write of the page's old value is sent, not skipped against the copy read before.
TEST_F(MetadataWrites, AfterTheReCreationAWriteIsComparedWithThePagesPut)
{
    CVYNMetadataInterface &m = prepare();
    Json::Value r = record(kVYNData);
    r["Mode"] = "ondemand";
    // The false flag lets the record's Mode win in the re-creation. With a synchronised record the
    // page's value would be kept, as ARegistrationOverSynchronisedRecordsLeavesThemAsThePagesItPut
    // shows.
    r["isWriteSynced"] = false;
    writeRecord(kVYNData, r);
    // Puts the root's page into the cache with its mode from before the loss; this is the outdated
    // copy the later write must not be compared with.
    m.getZEPInterface()->readNamespaceCached(kRootNs, tag);
    loseTree();
    ASSERT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
    ASSERT_EQ(service->resource(kRoot)["Mode"], "ondemand");
    // Traced: the cached page said autostage, the re-creation put ondemand, and now autostage is
    // written. Compared with the old copy it would look unchanged and be skipped, and the
    // controller would stay at ondemand.
    EXPECT_EQ(m.setString(kRootNs, QStringLiteral("Mode"), QStringLiteral("autostage")), 0);
    EXPECT_EQ(service->resource(kRoot)["Mode"], "autostage");
}

TEST_F(MetadataWrites, ASecond72IsAPlainFailure)
{
    CVYNMetadataInterface &m = prepare();
    loseTree();
    // Refusing the provider's POST makes the re-creation itself fail, so the second round meets
    // the lost tree again.
    service->script(script("POST", 500, 10, kProviders));
    EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, kStaging), 0);
    // The write is tried again even though the re-creation failed, giving 3 + 3 = 6. The second 72
    // must not start another re-creation, or a controller that stays without the tree would keep
    // the call going.
    EXPECT_EQ(hits("PATCH", kSettings), 6u) << "the adapter's three tries twice, no third round";
    EXPECT_EQ(loggedCount(CLogger::Error, kWriteFailed), 1);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staging");
}

TEST_F(MetadataWrites, AWriteToTheTaskSettingsReachesTheControllerAndGivesOne)
{
    seed(kTaskSettings, parsed(R"({"TaskSettings": [], "Owner": "vyn"})"));
    CVYNMetadataInterface &m = prepare();
    // The result is 1 although the controller took the value, because this namespace has no local
    // record to store it in. The result therefore speaks of the local side and must not be read as
    // a refusal.
    EXPECT_EQ(m.setString(QStringLiteral("tasksettings"), QStringLiteral("Owner"), QStringLiteral("agent")), 1);
    EXPECT_EQ(service->resource(kTaskSettings)["Owner"], "agent");
    EXPECT_FALSE(hasRecord(QStringLiteral("tasksettings")));
}

TEST_F(MetadataWrites, AWholeSettingsWriteStripsTheSyncMembers)
{
    CVYNMetadataInterface &m = prepare();
    CNVToolsSettingsNS ns;
    ns = *CHIntent::fromJsonValue(settingsPage());
    ns.setString(kRequestStatus, QStringLiteral("Staged"));
    // The synchronisation members belong to the local record and are not part of the resource.
    // They are set here to values that would be noticed if they got through to the controller or
    // back into the record.
    ns.setString(QStringLiteral("etag"), QStringLiteral("\"99\""));
    ns.setBool(QStringLiteral("isWriteSynced"), false);
    EXPECT_EQ(m.setNVToolsSettingsNS(ns), 0);
    // The setter removes them from the caller's own object, not from a copy. Code that needs them
    // after the call has to save them first.
    EXPECT_FALSE(ns.hasMember(QStringLiteral("etag")));
    EXPECT_FALSE(ns.hasMember(QStringLiteral("isWriteSynced")));
    const Json::Value body = lastBody("PUT", kSettings);
    EXPECT_EQ(body["RequestStatus"], "Staged");
    EXPECT_FALSE(body.isMember("etag"));
    EXPECT_FALSE(body.isMember("isWriteSynced"));
    const Json::Value local = record(kVYNSettingsData);
    EXPECT_EQ(local["RequestStatus"], "Staged");
    // The false passed in must not survive: the record's flag tells how this write went, and the
    // controller accepted it.
    EXPECT_EQ(local["isWriteSynced"], true);
    EXPECT_FALSE(local["etag"].asString().empty()) << "the controller's new ETag";
}

TEST_F(MetadataWrites, ARefusedWholeNamespaceWriteMarksTheRecordUnsynchronised)
{
    CVYNMetadataInterface &m = prepare();
    // Ten refusals are more than the adapter's tries for a single write, so the PUT fails for
    // good.
    service->script(script("PUT", 500, 10, kRoot));
    CNVToolsNS ns;
    ns = *CHIntent::fromJsonValue(rootPage());
    ns.setLongLong(QStringLiteral("PollingIntervalInMinutes"), 60);
    // As with single members, a refused root or settings write gives 0 once the record holds it.
    // The log and the flag are what tell the difference.
    EXPECT_EQ(m.setNVToolsNS(ns), 0);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to set NV Tools in ZEP")));
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 60);
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], false);
}

// A whole namespace the controller refuses reaches its record in one write, already marked ahead:
// no version of the record holds the new values as the controller's, which a run stopped between
// two writes would leave for the next sync to overwrite with the controller's older page.
TEST_F(MetadataWrites, ARefusedWholeWriteReachesTheRecordInOneWriteMarkedAhead)
{
    CVYNMetadataInterface &m = prepare();
    // Counts the stores of one record by the log line that names its file. It is the only way here
    // to tell a single write from two whose final content is the same.
    const auto writes = [this](const QString &cls) {
        return loggedCount(CLogger::Info,
                           QStringLiteral("Writing to Metadata in File: %1").arg(CHIntent::jsonFilePath(cls)));
    };
    service->script(script("PUT", 500, 10, kRoot));
    service->script(script("PUT", 500, 10, kSettings));
    CNVToolsNS root;
    root = *CHIntent::fromJsonValue(rootPage());
    root.setLongLong(QStringLiteral("PollingIntervalInMinutes"), 60);
    CNVToolsSettingsNS settings;
    settings = *CHIntent::fromJsonValue(settingsPage());
    settings.setBool(QStringLiteral("SaveLogs"), false);
    const struct
    {
        QString cls;
        // The two setters take different namespace types, so each row wraps its call in a function
        // without arguments.
        std::function<int()> write;
        const char *member;
        Json::Value value;
    } rows[] = {{kVYNData, [&] { return m.setNVToolsNS(root); }, "PollingIntervalInMinutes", 60},
                {kVYNSettingsData, [&] { return m.setNVToolsSettingsNS(settings); }, "SaveLogs", false}};
    for (const auto &row : rows) {
        const int before = writes(row.cls);
        EXPECT_EQ(row.write(), 0) << row.cls.toStdString();
        // Exactly one store. A second one would mean that for a moment the record held the new
        // value without being marked ahead.
        EXPECT_EQ(writes(row.cls), before + 1) << row.cls.toStdString();
        EXPECT_EQ(record(row.cls)[row.member], row.value);
        EXPECT_EQ(record(row.cls)["isWriteSynced"], false);
        // The whole namespace was passed, yet the list holds just the changed member, for instance
        // only PollingIntervalInMinutes for the root. A later push relies on this so as not to
        // send the other values over newer ones.
        Json::Value ahead(Json::arrayValue);
        ahead.append(row.member);
        EXPECT_EQ(record(row.cls)["aheadMembers"], ahead) << "the member the write changed";
    }
}

// Another process syncs while the whole root is being written: its read of the controller is
// answered with the older page, which it stores when the record is as it was before its read. The
// record ends with the written value all the same.
TEST_F(MetadataWrites, AWholeWriteKeepsItsValueAgainstASyncThatReadTheOlderPage)
{
    CVYNMetadataInterface &m = prepare();
    const CNVToolsNS older = m.getNVToolsNS();
    // A second interface to the same records stands in for the other process; it shares nothing
    // with the metadata object but the adapter and the files.
    CJsonInterface otherProcess(false, true, adapter.get());
    // Stays at -1 if the handler never runs, so the later check for 0 also proves that the
    // competing save took place.
    int savedByTheSync = -1;
    service->addHandler("PUT", kRoot, [&](ctrlsim::CRedfishService &, ctrlsim::CRedfishService::CContext &) {
        // The record's text is taken at this very moment, so the save's comparison finds it
        // unchanged and the older page is stored. This is the worst case: the guard against newer
        // records cannot help here.
        savedByTheSync = otherProcess.saveNVToolsNS(older, QStringLiteral("\"1\""),
                                                   CJsonInterface::recordText(kVYNData));
        return false;
    });
    CNVToolsNS ns = older;
    ns.setLongLong(QStringLiteral("PollingIntervalInMinutes"), 7);
    // Traced: the PUT with 7 arrives, the handler stores the older namespace in the record, the
    // controller accepts the 7, and the setter then writes 7 to the record. Storing the record
    // only before the PUT would leave the older value there.
    EXPECT_EQ(m.setNVToolsNS(ns), 0);
    EXPECT_EQ(savedByTheSync, 0);
    EXPECT_EQ(service->resource(kRoot)["PollingIntervalInMinutes"], 7);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 7);
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], true);
}

// A whole namespace built from its record, which keeps none of the resource's own members (its
// identity and type): the controller's page keeps them beside the values written.
TEST_F(MetadataWrites, AWholeWriteFromTheRecordKeepsTheResourcesOwnMembers)
{
    // Adds the identity and type members to a page. They are seeded on the controller and compared
    // at the end with the same values, so both pages can be checked in one loop.
    const auto identified = [](Json::Value page, const char *link, const std::string &schema, const char *id,
                               const char *name) {
        page["@odata.context"] = "/redfish/v1/$metadata#" + schema + "." + schema;
        page["@odata.id"] = link;
        page["@odata.type"] = "#" + schema + ".v4_7_0." + schema;
        page["Id"] = id;
        page["Name"] = name;
        return page;
    };
    const Json::Value r = identified(rootPage(), kRoot, "VYN", "NVVYN", "VYN");
    const Json::Value s = identified(settingsPage(), kSettings, "VYNSettings", "Settings", "VYN Settings");
    seed(kRoot, r);
    seed(kSettings, s);
    CVYNMetadataInterface &m = prepare();
    // The object comes from the record and therefore lacks the members added above. Sent as it is,
    // the PUT would replace the page and drop them, so the write has to bring them over from the
    // controller's page.
    CNVToolsNS root = m.getNVToolsNS();
    root.setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    EXPECT_EQ(m.setNVToolsNS(root), 0);
    CNVToolsSettingsNS settings = m.getNVToolsSettingsNS();
    settings.setBool(QStringLiteral("SaveLogs"), false);
    EXPECT_EQ(m.setNVToolsSettingsNS(settings), 0);
    for (const auto &page : {std::make_pair(kRoot, r), std::make_pair(kSettings, s)}) {
        // Each page is compared with what was seeded, member by member, after a write that named
        // none of these.
        for (const char *member : {"@odata.context", "@odata.id", "@odata.type", "Id", "Name"})
            EXPECT_EQ(service->resource(page.first)[member], page.second[member]) << page.first << " " << member;
    }
    EXPECT_EQ(service->resource(kRoot)["Mode"], "ondemand");
    EXPECT_EQ(settingsNow()["SaveLogs"], false);
}

TEST_F(MetadataWrites, TheInventoryWriteGivesTheControllersAnswer)
{
    CVYNMetadataInterface &m = prepare();
    CNVToolsSystemInventoryNS ns;
    ns.setString(QStringLiteral("NodeStatus"), QStringLiteral("Ready"));
    EXPECT_EQ(m.setSystemInventoryNS(ns), 0);
    EXPECT_EQ(service->resource(kInventory)["NodeStatus"], "Ready");
    EXPECT_EQ(record(kSystemInventory)["NodeStatus"], "Ready");
    service->script(script("PUT", 500, 10, kInventory));
    ns.setString(QStringLiteral("NodeStatus"), QStringLiteral("Busy"));
    // Unlike the root and settings setters, this one passes the controller's refusal to the
    // caller. The record still takes the value, so an error here does not mean that nothing was
    // stored.
    EXPECT_NE(m.setSystemInventoryNS(ns), 0);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to set NV Tools System Inventory in ZEP")));
    EXPECT_EQ(record(kSystemInventory)["NodeStatus"], "Busy");
}

TEST_F(MetadataWrites, TheEtagIsKeptOnlyWhenNewAndNotEmpty)
{
    CVYNMetadataInterface &m = prepare();
    Json::Value r = record(kVYNData);
    r["etag"] = "\"7\"";
    // Starts at false so that an update which also marked the record as synchronised would show.
    r["isWriteSynced"] = false;
    writeRecord(kVYNData, r);
    // An empty ETag is what a caller holds when none was received. Storing it would lose the 7 the
    // record has.
    m.updateEtagInDB(kVYNData, QString());
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("The ETAG value is Empty, not updated on DB")));
    m.updateEtagInDB(kVYNData, QStringLiteral("\"7\""));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("The ETAG value has not changed, not updated on DB")));
    // The whole record is compared, so neither of the two calls above may have changed any member.
    EXPECT_EQ(record(kVYNData), r) << "unchanged, the flag still false";
    m.updateEtagInDB(kVYNData, QStringLiteral("\"8\""));
    EXPECT_EQ(record(kVYNData)["etag"], "\"8\"");
    // A new ETag says which version of the page is known, not that the local values were sent.
    // Setting the flag here would cancel a pending push.
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], false) << "the flag as it was";
}

TEST_F(MetadataWrites, ARefusedScheduleStatusIsStillStoredLocally)
{
    CVYNMetadataInterface &m = prepare();
    service->script(script("PATCH", 500, 10, kSettings));
    m.setScheduleStatus(CZEPInterface::ScheduleWaitingForDeploy);
    // The getter gives the new state although the controller refused it, so later steps of the
    // same run go by the local schedule.
    EXPECT_EQ(m.getScheduleStatus(), CZEPInterface::ScheduleWaitingForDeploy);
    // The state is stored as text inside the nested Schedule object, not as the enumeration's
    // number.
    EXPECT_EQ(record(kVYNSettingsData)["Schedule"]["ScheduleStatus"], "Waiting");
    EXPECT_NE(settingsNow()["Schedule"]["ScheduleStatus"], "Waiting");
}

TEST_F(MetadataWrites, ClearingTheInventoryDeletesTheLocalRecordWhateverTheController)
{
    CVYNMetadataInterface &m = prepare();
    Json::Value inventory(Json::objectValue);
    inventory["NodeStatus"] = "Ready";
    seed(kInventory, inventory);
    writeRecord(kSystemInventory, inventory);
    // The clearing sends a PUT, which is refused here. The local record must go all the same,
    // while the controller keeps Ready: the two sides differ afterwards and only the log tells of
    // it.
    service->script(script("PUT", 500, 10, kInventory));
    m.clearSystemInventory();
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to clear System Inventory in ZEP")));
    EXPECT_FALSE(hasRecord(kSystemInventory));
    EXPECT_EQ(service->resource(kInventory)["NodeStatus"], "Ready");
}

TEST_F(MetadataWrites, AProgressMessageLandsOnBothSides)
{
    CVYNMetadataInterface &m = prepare();
    EXPECT_EQ(m.setAdditionalMessage(QStringLiteral("VYN.4.7.0.Staging"), QStringLiteral("a,b"), true), 0);
    const Json::Value ids = settingsNow()["AdditionalMessageIDs"];
    // The list has ten entries after a single message, with the new one in front. Readers must not
    // take the list's length for the number of messages.
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids[0]["MessageID"], "VYN.4.7.0.Staging");
    // The arguments come as one text and are split at the comma: "a,b" gives two entries.
    EXPECT_EQ(ids[0]["MessageArgs"].size(), 2u);
    EXPECT_EQ(record(kVYNSettingsData)["AdditionalMessageIDs"], ids);
}

TEST_F(MetadataWrites, ARefusedRequestResetLeavesTheRecordUnsynchronisedButReset)
{
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staged";
    seed(kSettings, s);
    CVYNMetadataInterface &m = prepare();
    Json::Value local = record(kVYNSettingsData);
    // The record is set to Staged as well, so the reset has something to change on both sides and
    // the Idle found later cannot stem from the preparation.
    local["RequestStatus"] = "Staged";
    writeRecord(kVYNSettingsData, local);
    // A hundred refusals cover every try, however many requests the reset makes.
    service->script(script("PATCH", 500, 100, kSettings));
    EXPECT_EQ(m.resetRequestStatus(), 0);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Idle");
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
}

TEST_F(MetadataWrites, AResetNamespaceIsReadAfreshAndItsRecordGone)
{
    CVYNMetadataInterface &m = prepare();
    const size_t reads = hits("GET", kSettings);
    // Both copies have to go, the record and the page held by the adapter. If the page stayed
    // cached, the getter below would answer without a request and the read count would not rise.
    m.resetNamespace(kSettingsNs);
    EXPECT_FALSE(hasRecord(kVYNSettingsData));
    m.getOperationMode();
    EXPECT_EQ(hits("GET", kSettings), reads + 1);
}

TEST_F(MetadataWrites, AFirstStartWithoutTheRootDefaultsRegistersNothing)
{
    // No local records exist in this test, so with the defaults file gone nothing is left from
    // which the root could be registered.
    ASSERT_TRUE(QFile::remove(dataFile(QStringLiteral("VYN_Mk10.json"))));
    Json::Value r = rootPage();
    r["PollingIntervalInMinutes"] = 20;
    seed(kRoot, r);
    const size_t puts = hits("PUT", kRoot);
    CVYNMetadataInterface &m = makeMetadata();
    // The call reports 1 and sends nothing, but still fills the records from the pages the
    // controller has: the interval becomes the seeded 20.
    EXPECT_EQ(m.initializeZEPNamespaces(true), 1);
    // Cleaned in the same way as the logged path, since joining the root and the absolute path
    // could leave a doubled separator and the texts would not match.
    const QString path = QDir::cleanPath(root.path() + QStringLiteral("/opt/vyn/data/VYN_Mk10.json"));
    EXPECT_EQ(loggedCount(CLogger::Info, QStringLiteral("Failed to read initial values from %1").arg(path)), 1);
    EXPECT_EQ(registrations(), 1u) << "only the fixture's own";
    EXPECT_EQ(hits("PUT", kRoot), puts);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 20);
    // Offline here, while the same member ends as Online once the defaults are registered in
    // AFirstStartRegistersTheDefaults.
    EXPECT_EQ(record(kVYNSettingsData)["OperationMode"], "Offline");
    EXPECT_TRUE(hasRecord(kSystemInventory));
}

TEST_F(MetadataWrites, ALocalRecordThatCannotBeReadRegistersNothing)
{
    for (const QString &cls : {kVYNData, kVYNSettingsData}) {
        SCOPED_TRACE(cls.toStdString());
        writeRecords();
        QFile::remove(recordPath(cls));
        // The record exists but cannot be opened, which must not be treated like a missing one.
        // Falling back to the defaults would put them over the controller's pages and lose the
        // local values for good.
        ASSERT_TRUE(makeUnopenableFile(recordPath(cls)));
        const size_t puts = hits("PUT", kRoot) + hits("PUT", kSettings);
        CVYNMetadataInterface &m = makeMetadata();
        EXPECT_EQ(m.initializeZEPNamespaces(true), 1);
        EXPECT_EQ(registrations(), 1u) << "only the fixture's own";
        EXPECT_EQ(hits("PUT", kRoot) + hits("PUT", kSettings), puts);
        // Still not a regular file, so the failed start has not replaced it with a new record.
        EXPECT_FALSE(QFileInfo(recordPath(cls)).isFile()) << "left as it is";
        // Removed so that the next round, which makes the other record unreadable, starts with
        // this one readable again.
        QFile::remove(recordPath(cls));
    }
}

TEST_F(MetadataWrites, TheDefaultsFilesPassTheirNamespaceChecks)
{
    CNVToolsNS root;
    // Asserted because a file that was not read would leave the object without its values, and the
    // check after it would judge the wrong thing.
    ASSERT_EQ(CZEPAdapter::getHIntentFromJSONFile(dataFile(QStringLiteral("VYN_Mk10.json")), root), 0);
    EXPECT_TRUE(root.validate());
    CNVToolsSettingsNS settings;
    ASSERT_EQ(CZEPAdapter::getHIntentFromJSONFile(dataFile(QStringLiteral("VYNSettings_Mk10.json")), settings), 0);
    EXPECT_TRUE(settings.validate());
}

TEST_F(MetadataWrites, AFirstStartRegistersTheDefaults)
{
    // No records are written first, which is what makes this a first start: the defaults files are
    // the source for the registration.
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.initializeZEPNamespaces(true), 0);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("nvvynschemafile: %1")
                                          .arg(QDir::cleanPath(root.path() + "/opt/vyn/data/VYN_Mk10.json"))));
    // One registration is the fixture's own, so any further one comes from this call.
    EXPECT_GT(registrations(), 1u);
    // The request's body is checked as well as the records, because the records could hold the
    // defaults without their having been sent.
    const Json::Value rootBody = lastBody("PUT", kRoot);
    EXPECT_EQ(rootBody["Mode"], "autostage");
    EXPECT_EQ(lastBody("PUT", kSettings)["RequestStatus"], "Idle");
    EXPECT_EQ(record(kVYNData)["Mode"], "autostage");
    EXPECT_EQ(record(kVYNSettingsData)["OperationMode"], "Online");
}

// The controller took the provider's POST and went away before the pages: the next command finds
// them without content and creates each, the task settings too, with the registries and schemas.
TEST_F(MetadataWrites, ARegistrationCutOffAfterTheProvidersPostIsCompletedByTheNextCommand)
{
    writeRecords();
    loseTree();
    // Only the provider is posted again after the loss, which leaves the controller in the state
    // of a registration that got no further than this.
    serve("POST", kProviders, R"({"Name":"vyn"})");
    CVYNMetadataInterface &m = makeMetadata();
    QString etag;
    // The first command already meets the incomplete registration, and the type it reports has to
    // be the one of the root that exists afterwards.
    EXPECT_EQ(m.getNVVYNProviderType(etag), QString::fromStdString(service->resource(kRoot)["@odata.type"].asString()));
    EXPECT_EQ(m.syncFromZEPToDB(true, false), 0);
    const Json::Value tasks = service->resource(kTaskSettings)["TaskSettings"];
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["Properties"]["BaselineSettings"]["ProgramName"], "BiosSettings");
    // The completion is shared by the pages found empty. Were it repeated for each of them, the
    // task settings and the uploads below would be sent several times.
    EXPECT_EQ(hits("PUT", kTaskSettings), 1u) << "once, though three pages answered without content";
    EXPECT_EQ(hits("PUT", "/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/"), 1u);
    EXPECT_EQ(hits("PUT", "/redfish/v1/schemastore/en/VYNTaskSettings.v4_7_0.json/"), 1u);
    EXPECT_EQ(service->resource(kSettings)["RequestStatus"], "Idle");
    EXPECT_TRUE(service->resource(kInventory).isObject());
}

// The controller took the provider and its first pages and went away before the task settings, and
// the undo failed too: its recovery file is kept. The next command creates the missing page before the
// recovery's uploads; without a recovery file it sends nothing to the page.
TEST_F(MetadataWrites, ARegistrationCutOffBeforeTheTaskSettingsIsCompletedByTheNextCommand)
{
    const QString recoveryFile = root.path() + QStringLiteral("/opt/vyn/data/VYNRegisterSequence.json");
    // The round without the file has to come first: the request counts and the created page
    // outlast a round, so after the other one the zeros could no longer hold.
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "recovery file kept" : "no recovery file");
        if (pending) {
            QFile f(recoveryFile);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(R"({"RegisterSequence": 2})");
        }
        // A new object for each round, made after the file is in place, so it stands for the next
        // command started after the interruption.
        CVYNMetadataInterface &m = makeMetadata();
        QString etag;
        EXPECT_FALSE(m.getNVVYNProviderType(etag).isEmpty());
        // With the file kept, the page is created and gets its two entries; without it, the page
        // is left alone and stays empty. The file alone decides, as the controller is in the same
        // state at the start of both.
        EXPECT_EQ(hits("PUT", kTaskSettings), pending ? 1u : 0u);
        EXPECT_EQ(service->resource(kTaskSettings)["TaskSettings"].size(), pending ? 2u : 0u);
        EXPECT_EQ(hits("PUT", "/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/"), pending ? 1u : 0u);
        // A finished recovery removes its file. If it stayed, each later command would repeat the
        // uploads.
        EXPECT_FALSE(QFile::exists(recoveryFile));
    }
}

// Records the controller had taken all of, whose pages changed there since: the registration keeps
// the pages' values, and the records take them, so that what a command reads next is what it put.
TEST_F(MetadataWrites, ARegistrationOverSynchronisedRecordsLeavesThemAsThePagesItPut)
{
    writeRecords();
    // Changed after writeRecords() while the records keep their state, so these pages are newer
    // than records that claim no local change.
    Json::Value r = rootPage();
    r["Mode"] = "ondemand";
    seed(kRoot, r);
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Installing";
    seed(kSettings, s);
    CVYNMetadataInterface &m = makeMetadata();
    // The registration puts the pages again, but for synchronised records it takes the values from
    // the controller. Using the records would set Mode and RequestStatus back, in the second case
    // while an installation is reported as running.
    EXPECT_EQ(m.initializeZEPNamespaces(true), 0);
    EXPECT_EQ(service->resource(kRoot)["Mode"], "ondemand");
    EXPECT_EQ(settingsNow()["RequestStatus"], "Installing");
    EXPECT_EQ(record(kVYNData)["Mode"], "ondemand");
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Installing");
    // Read through the metadata object too, since a copy held from before the registration could
    // still give the older status.
    EXPECT_EQ(m.getString(kSettingsNs, kRequestStatus), "Installing");
}

// A record ahead of the controller: the registration carries its values.
TEST_F(MetadataWrites, WithLocalRecordsTheRegistrationCarriesThemWithoutSyncMembers)
{
    writeRecords();
    Json::Value r = record(kVYNData);
    r["PollingIntervalInMinutes"] = 99;
    r["etag"] = "\"5\"";
    // This flag turns the rule of the test before round: the record is ahead, so its 99 goes to
    // the controller instead of the page's value coming back.
    r["isWriteSynced"] = false;
    writeRecord(kVYNData, r);
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.initializeZEPNamespaces(true), 0);
    const Json::Value body = lastBody("PUT", kRoot);
    EXPECT_EQ(body["PollingIntervalInMinutes"], 99);
    // The record's ETag and flag are local bookkeeping and must be left out of the body sent to
    // the controller.
    EXPECT_FALSE(body.isMember("etag"));
    EXPECT_FALSE(body.isMember("isWriteSynced"));
    // The whole record is compared, the old ETag and the false flag included, so the registration
    // does not by itself mark the record as synchronised.
    EXPECT_EQ(record(kVYNData), r) << "the local records are not changed";
}

} // namespace
