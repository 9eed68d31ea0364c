// The metadata interface's synchronisation against the simulator: the controller's namespaces
// copied into the local records, the local records pushed back when they are ahead (once per run
// while the controller refuses them), the appliance exchange and the root's type.
#include "vynmetadata_itest_support.h"

#include <utility>

using namespace metadatatest;

namespace {

// The tests compare these texts word for word with the log, so a changed message in the sync has
// to be changed here too. The failure text also serves as a counter: it is logged on each sync
// that leaves the settings record ahead, not on each push.
const QString kSettingsWriteFailed =
    QStringLiteral("In SyncFromZEPToDB(): Unable to write NVTOOLS SETTINGS NS, DB operation failed");
const QString kSettingsSynced = QStringLiteral("In SyncFromZEPToDB(): Sync of NVTOOLS SETTINGS NS is successful");
const QString kRootSynced = QStringLiteral("In SyncFromZEPToDB(): Sync of NVTOOLS NS is successful");

class MetadataSync : public MetadataTest
{
protected:
    // Local records as the controller holds them, then the settings record ahead of it: its
    // request state changed and marked unsynchronised.
    CVYNMetadataInterface &prepareAhead()
    {
        // The settings record is read back and changed in two members rather than built anew, so
        // RequestStatus is the one value in which it differs from what writeRecords() stored. The
        // false flag is what makes the next sync push instead of copying the page over the record.
        writeRecords();
        Json::Value s = record(kVYNSettingsData);
        s["RequestStatus"] = "Staged";
        s["isWriteSynced"] = false;
        writeRecord(kVYNSettingsData, s);
        return makeMetadata();
    }
    // Reads the simulator's own resource and not the metadata object, so a value that reached only
    // a cache or a record cannot pass for one on the controller.
    Json::Value settingsNow() const { return service->resource(kSettings); }
    // Each push of the local records writes the root page once.
    size_t pushes() const { return hits("PUT", kRoot) - seeds; }
    // One PUT of the root is already counted before a test acts, so pushes() starts at 1 - 1 = 0.
    // The subtraction is unsigned: without that first PUT it would wrap to a huge number. A test
    // that seeds the root again takes its own count first, as
    // APushSendsWhatWasWrittenLocallyOverTheControllersNewerPages does.
    const size_t seeds = 1;
};

TEST_F(MetadataSync, ALocalRecordAheadIsPushedThenTheFreshCopyStored)
{
    CVYNMetadataInterface &m = prepareAhead();
    // Confirms that the two sides differ before the sync; otherwise the later check for Staged
    // would prove nothing about the push.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    // The first argument selects the root, settings and inventory rows, the second the appliance
    // row.
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(pushes(), 1u);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staged") << "the local change reached the controller";
    // The appliance's record is among those marked although the sync was not asked for the
    // appliance: this comes with the push. A sync without one leaves no appliance record at all,
    // as TheTicksFlagsStoreRootSettingsAndInventoryButNotTheAppliance checks.
    for (const QString &cls : {kVYNData, kVYNSettingsData, kMXData})
        EXPECT_EQ(record(cls)["isWriteSynced"], true) << cls.toStdString();
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staged");
    EXPECT_TRUE(logged(CLogger::Info, kSettingsSynced));
}

// Members written while the controller refused them are pushed over the controller's pages, which
// keep their own members and the values the appliance changed meanwhile.
TEST_F(MetadataSync, APushSendsWhatWasWrittenLocallyOverTheControllersNewerPages)
{
    writeRecords();
    // The pages are changed after writeRecords(), so the records lack these values. Whatever the
    // push sends must therefore not be a plain copy of a record, or Mode and UriBaseline would
    // fall back to their older values.
    Json::Value r = rootPage();
    r["@odata.context"] = "/redfish/v1/$metadata#VYN.VYN";
    r["Id"] = "NVVYN";
    r["Name"] = "VYN";
    r["Mode"] = "ondemand";
    seed(kRoot, r);
    Json::Value s = settingsPage();
    s["UriBaseline"] = "http://appliance/newer.iso";
    seed(kSettings, s);
    CVYNMetadataInterface &m = makeMetadata();
    const struct
    {
        const char *page;
        QString ns;
        const char *member;
        const char *value;
    } written[] = {{kRoot, kRootNs, "LastBootUptime", "2026-12-27 10:00:00"},
                   {kSettings, kSettingsNs, "RequestStatus", "Staged"}};
    for (const auto &w : written) {
        // Three refusals use up the adapter's three tries for one write. The script is then spent,
        // so the push later in the test is answered normally.
        service->script(script("PATCH", 500, 3, w.page));
        // A refused write still gives 0, because the value is kept in the local record and only
        // waits for a push.
        EXPECT_EQ(m.setString(w.ns, QLatin1String(w.member), QLatin1String(w.value)), 0);
    }
    // The push depends on this flag. If the refused write had not cleared it, the sync would copy
    // the controller's page and the checks below would fail for another reason.
    ASSERT_EQ(record(kVYNData)["isWriteSynced"], false);
    // Counted here because the fixture's seeding and the one above may already have written the
    // root; the push is measured as the difference.
    const size_t rootWrites = hits("PUT", kRoot);

    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(hits("PUT", kRoot), rootWrites + 1) << "one push";
    for (const auto &w : written)
        EXPECT_EQ(service->resource(w.page)[w.member], w.value) << w.member;
    const Json::Value root = service->resource(kRoot);
    // None of these members was written locally, so they can come only from the controller's page
    // onto which the push lays its changes.
    for (const char *member : {"@odata.context", "Id", "Name", "Mode"})
        EXPECT_EQ(root[member], r[member]) << member;
    EXPECT_EQ(settingsNow()["UriBaseline"], "http://appliance/newer.iso");
    EXPECT_EQ(record(kVYNData)["Mode"], "ondemand");
    EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"], "http://appliance/newer.iso");
    for (const QString &cls : {kVYNData, kVYNSettingsData}) {
        EXPECT_EQ(record(cls)["isWriteSynced"], true) << cls.toStdString();
        // The list of members that are ahead has to go together with the flag. A leftover list
        // would name values the controller already has.
        EXPECT_FALSE(record(cls).isMember("aheadMembers")) << cls.toStdString();
    }
}

// A whole namespace written from a record older than the controller's page while the controller did
// not answer: the push sends what the write changed, not the older values it carried along.
TEST_F(MetadataSync, APushAfterAWholeWriteSendsOnlyWhatTheWriteChanged)
{
    writeRecords();
    Json::Value r = rootPage();
    r["Mode"] = "ondemand";
    seed(kRoot, r);
    CVYNMetadataInterface &m = makeMetadata();
    // The namespace object carries every value of the record, the older Mode included. Only
    // ServiceState is changed on it, so the whole write holds one new value and one outdated one.
    CNVToolsNS ns = m.getNVToolsNS();
    ns.setString(QStringLiteral("ServiceState"), QStringLiteral("Running"));
    service->script(script("PUT", 500, 3, kRoot));
    EXPECT_EQ(m.setNVToolsNS(ns), 0);
    ASSERT_EQ(record(kVYNData)["isWriteSynced"], false);

    m.syncFromZEPToDB(true, false);
    // Traced: the refused write carried ServiceState Running and the record's older Mode, but only
    // ServiceState differed from the record. The push sends that one, the page keeps Mode
    // ondemand, and the copy back brings ondemand into the record.
    EXPECT_EQ(service->resource(kRoot)["ServiceState"], "Running");
    EXPECT_EQ(service->resource(kRoot)["Mode"], "ondemand");
    EXPECT_EQ(record(kVYNData)["Mode"], "ondemand");
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], true);
}

// Another process writes the root record while this sync reads the controller: the copy the read
// brings is the older one and leaves the record alone; the next sync, with nothing written
// meanwhile, stores the controller's page again.
TEST_F(MetadataSync, ARecordWrittenDuringTheReadKeepsItsValueUntilTheNextSync)
{
    writeRecords();
    CVYNMetadataInterface &m = makeMetadata();
    bool written = false;
    // The handler runs while the controller is answering the read, which places the other
    // process's write between the start of the sync's read and its store. Returning false leaves
    // the answer itself to the simulator.
    service->addHandler("GET", kRoot, [&](ctrlsim::CRedfishService &, ctrlsim::CRedfishService::CContext &) {
        // The exchange gives the former value, so the record is written on the first GET only.
        // Without this, the second sync would meet a new write as well and would keep 7 again.
        if (!std::exchange(written, true)) {
            Json::Value r = record(kVYNData);
            // Only the value changes and the synchronisation flag stays as it was, so the next
            // sync takes the record as a copy to refresh and not as a local change to push.
            r["PollingIntervalInMinutes"] = 7;
            writeRecord(kVYNData, r);
        }
        return false;
    });
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 7);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("In SyncFromZEPToDB(): CVYNData changed while it was read; the "
                                                     "newer record is kept")));
    EXPECT_TRUE(logged(CLogger::Info, kSettingsSynced)) << "the settings row is copied as before";

    // Nothing is written during this read, so the controller's 5 replaces the 7.
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 5);
    EXPECT_TRUE(logged(CLogger::Info, kRootSynced));
}

TEST_F(MetadataSync, AFailedPushKeepsTheLocalChangeAndRunsOncePerRun)
{
    CVYNMetadataInterface &m = prepareAhead();
    // A thousand refusals outlast every try in this test, so each push fails at the settings. The
    // root is not scripted and is still written, which is why pushes() can count the attempts.
    service->script(script("PUT", 500, 1000, kSettings));
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(pushes(), 1u);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staged") << "not overwritten by the controller's copy";
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    EXPECT_EQ(loggedCount(CLogger::Error, kSettingsWriteFailed), 1);
    // A failed push must not undo anything on the controller: the provider and both pages remain
    // although the settings were refused.
    EXPECT_EQ(service->resource(kProviders)["Members"].size(), 1u) << "the provider stays";
    EXPECT_TRUE(service->hasResource(kRoot));
    EXPECT_TRUE(service->hasResource(kSettings));

    m.syncFromZEP(true, false, false, false);
    EXPECT_EQ(pushes(), 1u) << "no second push in the same run";
    // The second sync logs the failure again without having pushed. The record is still ahead, so
    // it is neither sent nor overwritten.
    EXPECT_EQ(loggedCount(CLogger::Error, kSettingsWriteFailed), 2);
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);

    // A new run permits one more push. The settings are still refused, so the count goes from 1 to
    // 2 and the record keeps Staged.
    m.beginRun();
    m.syncFromZEP(true, false, false, false);
    EXPECT_EQ(pushes(), 2u) << "the next run pushes once more";
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staged");
}

TEST_F(MetadataSync, AnInvalidRootKeepsTheRecordAndTheSettingsRowStillRuns)
{
    writeRecords();
    Json::Value r = rootPage();
    // An interval of 1 makes the root fail its check although the controller answers normally. The
    // settings page stays valid, so the test shows that one row's failure does not end the sync.
    r["PollingIntervalInMinutes"] = 1;
    seed(kRoot, r);
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staging";
    seed(kSettings, s);
    CVYNMetadataInterface &m = makeMetadata();
    m.syncFromZEPToDB(true, false);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("In SyncFromZEPToDB(): Unable to read NVTOOLS NS, sync operation failed")));
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 5);
    // The record keeps its value but is left marked unsynchronised, since no valid page confirmed
    // it.
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], false);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staging");
    EXPECT_TRUE(logged(CLogger::Info, kSettingsSynced));
}

// Pages that answer without content are written from the local records, so the copy back into
// the records keeps the administrator's values.
TEST_F(MetadataSync, PagesWithoutContentGetTheLocalRecordsAndTheCopyKeepsThem)
{
    writeRecords();
    Json::Value r = record(kVYNData);
    r["PollingIntervalInMinutes"] = 45;
    writeRecord(kVYNData, r);
    Json::Value s = record(kVYNSettingsData);
    s["UriBaseline"] = "http://admin/baseline.iso";
    writeRecord(kVYNSettingsData, s);
    Json::Value inventory(Json::objectValue);
    inventory["ComponentInventory"] = Json::Value(Json::arrayValue);
    inventory["NodeStatus"] = "Local";
    writeRecord(kSystemInventory, inventory);
    // Each page answers without content once. After the local record has been put there, the next
    // GET returns real content, and that is what the sync stores.
    for (const char *page : {kRoot, kSettings, kInventory})
        service->script(script("GET", 204, 1, page));
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.syncFromZEPToDB(true, false), 0);
    EXPECT_TRUE(logged(CLogger::Info, kRootSynced));
    EXPECT_TRUE(logged(CLogger::Info, kSettingsSynced));
    // The value 45 must be on both sides. If the copy ran before the page was filled, or the page
    // were filled with defaults, the record would lose it.
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 45);
    EXPECT_EQ(service->resource(kRoot)["PollingIntervalInMinutes"], 45);
    EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"], "http://admin/baseline.iso");
    EXPECT_EQ(service->resource(kSettings)["UriBaseline"], "http://admin/baseline.iso");
    EXPECT_EQ(record(kSystemInventory)["NodeStatus"], "Local");
    EXPECT_EQ(service->resource(kInventory)["NodeStatus"], "Local");
}

TEST_F(MetadataSync, AnUnreachableControllerLeavesTheInventory)
{
    writeRecords();
    Json::Value inventory(Json::objectValue);
    inventory["NodeStatus"] = "Local";
    writeRecord(kSystemInventory, inventory);
    CVYNMetadataInterface &m = makeMetadata();
    sim->stop();
    // Both rows are asked for and the sync reports 1. The whole inventory record is compared
    // afterwards, so not even a synchronisation member may have been added to it.
    EXPECT_EQ(m.syncFromZEPToDB(true, true), 1);
    EXPECT_EQ(record(kSystemInventory), inventory);
}

TEST_F(MetadataSync, TheTicksFlagsStoreRootSettingsAndInventoryButNotTheAppliance)
{
    Json::Value inventory(Json::objectValue);
    inventory["NodeStatus"] = "Ready";
    seed(kInventory, inventory);
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staged";
    seed(kSettings, s);
    writeRecords();
    CVYNMetadataInterface &m = makeMetadata();
    // Only the first flag is set. The missing GET shows that the appliance is not even read, which
    // is stronger than the missing record alone.
    EXPECT_EQ(m.syncFromZEP(true, false, false, false), 0);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Inside syncFromZEP")));
    EXPECT_TRUE(logged(CLogger::Info, kRootSynced));
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staged");
    EXPECT_EQ(record(kSystemInventory)["NodeStatus"], "Ready");
    EXPECT_EQ(hits("GET", kAppliance), 0u);
    EXPECT_FALSE(hasRecord(kMXData));
}

TEST_F(MetadataSync, TheTaskQueueAloneTouchesNoRecord)
{
    queue->setStates({"Pending"});
    CVYNMetadataInterface &m = makeMetadata();
    // The third flag reads the task queue and nothing else. No records are written beforehand, so
    // any record found afterwards would have been created by this call.
    EXPECT_EQ(m.syncFromZEP(false, false, true, false), 0);
    EXPECT_GE(hits("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/"), 1u);
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory, kMXData})
        EXPECT_FALSE(hasRecord(cls)) << cls.toStdString();
}

TEST_F(MetadataSync, TheApplianceRowStoresItsResourceOrKeepsTheRecord)
{
    writeRecords();
    seedAppliance(appliance("Pending"));
    CVYNMetadataInterface &m = makeMetadata();
    m.syncFromZEPToDB(false, true);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("In SyncFromZEPToDB(): Sync of MX NS is successful")));
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/baseline.iso");
    // The second sync finds no appliance resource. It has to report the error and keep the address
    // stored by the first one, not clear the record.
    service->removeResource(kAppliance);
    m.syncFromZEPToDB(false, true);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("In SyncFromZEPToDB(): Unable to read MX NS, sync operation failed")));
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/baseline.iso");
}

TEST_F(MetadataSync, AFailedApplianceSyncStillRefreshesTheRecords)
{
    writeRecords();
    Json::Value r = rootPage();
    r["OperationRequestor"] = "NVMexar";
    seed(kRoot, r);
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staging";
    seed(kSettings, s);
    seedAppliance(appliance("Pending"));
    // PATCH and PUT are both refused, so the exchange has no way to change the appliance. It must
    // return an error and still refresh the local records from what can be read.
    service->script(script("PATCH", 500, 100, kAppliance));
    service->script(script("PUT", 500, 100, kAppliance));
    CVYNMetadataInterface &m = makeMetadata();
    const int result = m.syncNVToolsToMX(true, false);
    EXPECT_NE(result, 0);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to sync NV Tools to MX in Quarrin mode in ZEP")));
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/baseline.iso");
    // Compared with the controller's present value rather than with Staging: the two sides must
    // agree whatever status the exchange left there.
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], settingsNow()["RequestStatus"]);
}

TEST_F(MetadataSync, TheProviderTypeAfterTheRootWasLost)
{
    for (const std::string type : {"#VYN.v4_7_0.VYN", "#VYN.VYN"}) {
        SCOPED_TRACE(type);
        writeRecords();
        CVYNMetadataInterface &m = makeMetadata();
        // The type is set before the tree is lost, so the root registered again carries it. Both
        // the versioned and the plain form have to come back unchanged.
        service->setAgentRootType(type);
        loseTree();
        // The log grows over both rounds, so the 72 is counted relative to this point. Exactly one
        // more means that the query re-created the root and did not fail a second time.
        const int retCodes = loggedCount(CLogger::Info, QStringLiteral("RetCode: 72"));
        QString etag;
        EXPECT_EQ(m.getNVVYNProviderType(etag), QString::fromStdString(type));
        EXPECT_EQ(loggedCount(CLogger::Info, QStringLiteral("RetCode: 72")), retCodes + 1);
    }
}

// A state write without messages clears them on the controller only: the settings copy brings the
// record's list to the controller's, so that the local readers see no messages of an older request.
TEST_F(MetadataSync, TheSettingsCopyTakesTheControllersAdditionalMessages)
{
    const QString key = QStringLiteral("AdditionalMessageIDs");
    Json::Value older(Json::arrayValue);
    older.append(Json::Value(Json::objectValue))["MessageID"] = "VYN.4.7.0.KolRunningInstanceFound";
    Json::Value current(Json::arrayValue);
    current.append(Json::Value(Json::objectValue))["MessageID"] = "VYN.4.7.0.Success";
    for (const bool cleared : {true, false}) {
        writeRecords();
        Json::Value s = record(kVYNSettingsData);
        s[key.toStdString()] = older;
        writeRecord(kVYNSettingsData, s);
        Json::Value page = settingsPage();
        // The list is removed in both rounds and put back only when not cleared. In the cleared
        // round the member is absent, which must empty the record's list rather than leave the
        // older message in it.
        page.removeMember(key.toStdString());
        if (!cleared)
            page[key.toStdString()] = current;
        seed(kSettings, page);
        CVYNMetadataInterface &m = makeMetadata();
        m.syncFromZEPToDB(true, false);
        EXPECT_EQ(CVYNMetadataInterface::extractMessageIds(m.getHIntentList(kSettingsNs, key)),
                  cleared ? QStringList() : QStringList{QStringLiteral("VYN.4.7.0.Success")})
            << (cleared ? "cleared" : "replaced");
    }
}

TEST_F(MetadataSync, TheApplianceRequestIsTakenIntoTheRecords)
{
    writeRecords();
    Json::Value r = rootPage();
    r["OperationRequestor"] = "NVMexar";
    seed(kRoot, r);
    seedAppliance(appliance("Pending"));
    CVYNMetadataInterface &m = makeMetadata();
    // The appliance's page is read into the interface before the exchange; syncMXToNVTools() is
    // then called on the same metadata object.
    m.getZEPInterface()->readApplianceNamespace();
    EXPECT_EQ(m.syncMXToNVTools(true), 0);
    EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"], settingsNow()["UriBaseline"]);
    // The schedule must read the same through the metadata object and through the controller
    // interface once the request has been taken over.
    EXPECT_EQ(m.getScheduleStatus(), m.getZEPInterface()->getScheduleState());
}

} // namespace
