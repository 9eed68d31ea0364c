// The metadata interface when the controller stops answering after its namespaces were read: a
// second interface over the same records stands for a second agent process. Nothing read earlier
// in the run is stored over the local records, a failed read is never a sync that worked, and a
// local change reaches the controller once it answers again.
#include "vynmetadata_itest_support.h"

#include "constants/constants.h"

using namespace metadatatest;

namespace {

// Stops the simulator or scripts error answers around syncs and writes, then compares the return
// code, the local record file and the controller's resource. The path is usually the same:
// warmService fills the interface's cache, the fault sets in, a sync or write runs, and the fault
// is lifted to see what reaches the controller. The isWriteSynced flag in a settings record
// carries the state across these steps: false marks the record as ahead, and the next sync that
// reaches the controller pushes it. Tests that start the simulator again call beginRun before that
// sync.
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kUriBaseline = QStringLiteral("UriBaseline");
const char kNewBaseline[] = "http://new/baseline.iso";
const QString kSettingsUnreadable =
    QStringLiteral("In SyncFromZEPToDB(): Unable to read NVTOOLS SETTINGS NS, sync operation failed");
const QString kSettingsSynced = QStringLiteral("In SyncFromZEPToDB(): Sync of NVTOOLS SETTINGS NS is successful");

// Another agent process: its own controller interface and record store over the same files.
struct COtherProcess
{
    // The adapter is shared with the service's side and not owned here, while the controller
    // interface is new, so nothing the service has cached is visible to this process. The members
    // are built in declaration order, and metadata takes the addresses of the two before it, so it
    // has to stay last.
    explicit COtherProcess(CZEPAdapter *adapter) : zep(adapter, false, false), json(false, true, adapter) {}
    CZEPInterface zep;
    CJsonInterface json;
    CVYNMetadataInterface metadata{&zep, &json};
};

class MetadataFailedReads : public MetadataTest
{
protected:
    // The service's interface after a sync that worked: every namespace in its cache.
    CVYNMetadataInterface &warmService()
    {
        writeRecords();
        CVYNMetadataInterface &m = makeMetadata();
        // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. A
        // failed warm-up therefore doesn't stop the calling test.
        EXPECT_EQ(m.syncFromZEPToDB(true, false), 0);
        return m;
    }
    // The settings as the controller holds them, with another baseline.
    static CNVToolsSettingsNS settingsWithNewBaseline()
    {
        CNVToolsSettingsNS ns;
        // Starts from the full seeded page, so a whole-namespace write differs from the controller
        // in the baseline alone.
        ns = *CHIntent::fromJsonValue(settingsPage());
        ns.setString(kUriBaseline, QLatin1String(kNewBaseline));
        return ns;
    }
    Json::Value settingsNow() const { return service->resource(kSettings); }
};

// The service's cache still holds the old baseline while the other process has put a newer one
// into the shared record. A sync that fell back on that cache would overwrite the newer value and
// lose the change.
TEST_F(MetadataFailedReads, AStaleCacheIsNotStoredOverARecordThatIsAhead)
{
    CVYNMetadataInterface &serviceSide = warmService();
    sim->stop();
    COtherProcess onDemand(adapter.get());
    CNVToolsSettingsNS ns = settingsWithNewBaseline();
    // Gives 0 although the controller is stopped: the local save is enough for success, and the
    // false flag keeps note of the push that is still owed.
    EXPECT_EQ(onDemand.metadata.setNVToolsSettingsNS(ns), 0);
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    // A count and not a plain search, since the sync in warmService may already have logged this
    // message. After the failed sync the number has to be the same.
    const int synced = loggedCount(CLogger::Info, kSettingsSynced);

    EXPECT_NE(serviceSide.syncFromZEPToDB(true, false), 0);
    EXPECT_EQ(record(kVYNSettingsData)[kUriBaseline.toStdString()], kNewBaseline);
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    EXPECT_TRUE(logged(CLogger::Error, kSettingsUnreadable));
    EXPECT_EQ(loggedCount(CLogger::Info, kSettingsSynced), synced);

    ASSERT_TRUE(sim->start());
    serviceSide.beginRun();
    EXPECT_EQ(serviceSide.syncFromZEPToDB(true, false), 0);
    EXPECT_EQ(settingsNow()[kUriBaseline.toStdString()], kNewBaseline) << "the change reached the controller";
    EXPECT_EQ(record(kVYNSettingsData)[kUriBaseline.toStdString()], kNewBaseline);
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], true);
}

// The cache holds the RequestStatus "Idle" from the warm sync, and the record then gets
// "InstallFailed". Both directions of the appliance sync run with the controller stopped, and
// neither may bring "Idle" back.
TEST_F(MetadataFailedReads, TheApplianceSyncAfterAStateWriteKeepsTheState)
{
    CVYNMetadataInterface &m = warmService();
    sim->stop();
    EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, QStringLiteral("InstallFailed")), 0);
    EXPECT_NE(m.syncNVToolsToMX(false, false), 0);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "InstallFailed");
    EXPECT_NE(m.syncMXToNVTools(true), 0);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "InstallFailed");

    ASSERT_TRUE(sim->start());
    m.beginRun();
    // The result is left unchecked here; what counts is that the state arrives at the controller.
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(settingsNow()["RequestStatus"], "InstallFailed") << "the final state reached the controller";
}

TEST_F(MetadataFailedReads, TheReadBackOfAFirstStartStoresOnlyWhatItRead)
{
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.initializeZEPNamespaces(true), 0);
    for (const QString &cls : {kVYNData, kVYNSettingsData})
        ASSERT_TRUE(QFile::remove(recordPath(cls)));
    // A first start again in a run whose controller interface holds the namespaces.
    sim->stop();
    CJsonInterface records(false, true, adapter.get());
    // Built over the same controller interface, so its cache from the first initialisation is
    // still filled while both record files are gone. Records that reappeared now could only come
    // from that cache.
    CVYNMetadataInterface again(m.getZEPInterface(), &records);
    EXPECT_NE(again.initializeZEPNamespaces(true), 0);
    EXPECT_FALSE(hasRecord(kVYNData)) << "nothing from the cache";
    EXPECT_FALSE(hasRecord(kVYNSettingsData));
}

TEST_F(MetadataFailedReads, ASyncWithAFailedReadIsAFailure)
{
    CVYNMetadataInterface &m = warmService();
    // Taken after the warm sync, so that its inventory reads are not counted.
    const size_t gets = hits("GET", kInventory);
    sim->stop();
    EXPECT_NE(m.syncFromZEPToDB(true, false), 0);
    EXPECT_NE(m.syncFromZEP(true, false, false, false), 0);
    EXPECT_NE(m.syncFromZEPToDB(false, false), 0) << "the forced inventory read failed";
    EXPECT_EQ(hits("GET", kInventory), gets);
}

// The parameter is the path of the resource whose reads fail; the other pages go on answering.
class MetadataUnreadableRow : public MetadataFailedReads, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(MetadataUnreadableRow, FailsTheSyncWhileTheRestAnswers)
{
    CVYNMetadataInterface &m = warmService();
    // The std::string makes this a comparison of the text; two plain char pointers would be
    // compared by address.
    const Json::Value before = record(GetParam() == std::string(kRoot) ? kVYNData : kVYNSettingsData);
    // The large repeat count keeps the page failing through every retry of the sync, so no later
    // try can succeed.
    service->script(script("GET", 500, 1000, GetParam()));
    EXPECT_NE(m.syncFromZEPToDB(true, false), 0);
    EXPECT_EQ(record(GetParam() == std::string(kRoot) ? kVYNData : kVYNSettingsData), before);
}

INSTANTIATE_TEST_SUITE_P(OwnRows, MetadataUnreadableRow, ::testing::Values(kRoot, kSettings));

// The second argument of the sync is true, so the appliance page is asked for, and it is absent in
// all four cases. Only one combination makes that a failure: an appliance as manager without
// mini-ISO. With "None", with the cloud service or under mini-ISO the same absence still gives 0.
TEST_F(MetadataFailedReads, TheApplianceRowCountsOnlyWhereAnApplianceManagesTheServer)
{
    struct Case
    {
        const char *name;
        const char *manager;
        bool miniIso;
        bool failure;
    };
    const Case cases[] = {{"no appliance, page absent", "None", false, false},
                          {"appliance, page absent", "NVL Mexar", false, true},
                          {"mini-ISO", "NVL Mexar", true, false},
                          {"SKL", vynconst::kValueCloudService, false, false}};
    service->removeResource(kAppliance);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        manageBy(c.manager);
        writeRecords();
        CVYNMetadataInterface &m = makeMetadata(c.miniIso);
        EXPECT_EQ(m.syncFromZEPToDB(true, true) != 0, c.failure);
    }
}

// A missing page leaves the mirror's content and its true flag alone, so a later sync can go on
// copying the appliance's values.
TEST_F(MetadataFailedReads, OneFailedApplianceReadDoesNotFreezeTheMirror)
{
    writeRecords();
    seedAppliance(appliance("Pending"));
    CVYNMetadataInterface &m = makeMetadata();
    m.syncFromZEPToDB(false, true);
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/baseline.iso");
    service->removeResource(kAppliance);
    m.syncFromZEPToDB(false, true);
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/baseline.iso") << "left as it was";
    EXPECT_EQ(record(kMXData)["isWriteSynced"], true);

    // A mirror a failed read marked unsynchronised on disk takes the page again.
    Json::Value mx = record(kMXData);
    // For this mirror false doesn't mean that local changes wait to be pushed, as it does for the
    // settings: the appliance's page still replaces the record.
    mx["isWriteSynced"] = false;
    writeRecord(kMXData, mx);
    Json::Value page = appliance("Pending");
    page["BaselineUri"] = "http://appliance/newer.iso";
    seedAppliance(page);
    m.syncFromZEPToDB(false, true);
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/newer.iso");
    page["BaselineUri"] = "http://appliance/newest.iso";
    seedAppliance(page);
    // The sync in the other direction refreshes the mirror from the page too.
    m.syncNVToolsToMX(false, false);
    EXPECT_EQ(record(kMXData)["BaselineUri"], "http://appliance/newest.iso");
}

// ---- the write-sync bookkeeping of single-member and whole-namespace writes ----

// A controller stopped, or answering the write with a server error.
class MetadataUnsentWrite : public MetadataFailedReads, public ::testing::WithParamInterface<bool>
{
};

// With the parameter true the simulator is stopped, with false the writes get status 500. Either
// way the single-member write gives 0, lands locally and leaves the record marked ahead.
TEST_P(MetadataUnsentWrite, IsPushedAtTheNextSync)
{
    const bool stopped = GetParam();
    CVYNMetadataInterface &m = warmService();
    if (stopped)
        sim->stop();
    else
        service->script(script("PATCH", 500, 3, kSettings)); // each of the adapter's tries
    EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, QStringLiteral("InstallFailed")), 0);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "InstallFailed");
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    if (stopped) {
        ASSERT_TRUE(sim->start());
    }
    // The controller still has the old state at this point, so the "InstallFailed" seen later can
    // only come from the push in the sync.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    m.beginRun();
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(settingsNow()["RequestStatus"], "InstallFailed");
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "InstallFailed");
}

INSTANTIATE_TEST_SUITE_P(Faults, MetadataUnsentWrite, ::testing::Bool());

// Unlike a stopped controller or a 500, a 400 is handed back to the caller as BadRequest. The flag
// is tried with both starting values, because a refused write may neither mark a synchronised
// record as ahead nor clear the mark of one that is.
TEST_F(MetadataFailedReads, ASingleWriteTheControllerRefusedGivesItsCodeAndKeepsTheFlag)
{
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced);
        CVYNMetadataInterface &m = warmService();
        Json::Value s = record(kVYNSettingsData);
        s["isWriteSynced"] = synced;
        writeRecord(kVYNSettingsData, s);
        service->script(script("PATCH", 400, 3, kSettings)); // each of the adapter's tries
        EXPECT_EQ(m.setString(kSettingsNs, kRequestStatus, QStringLiteral("InstallFailed")),
                  int(CRedfishLib::BadRequest));
        EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], synced);
    }
}

// The baseline was saved while the controller was stopped and is still owed. The MessageID write
// that follows is accepted, but it carries only its own member; setting the flag to true then
// would keep the baseline from ever being pushed.
TEST_F(MetadataFailedReads, AnAcceptedWriteDoesNotMarkARecordAheadSynchronised)
{
    CVYNMetadataInterface &m = warmService();
    sim->stop();
    CNVToolsSettingsNS ns = settingsWithNewBaseline();
    EXPECT_EQ(m.setNVToolsSettingsNS(ns), 0);
    ASSERT_TRUE(sim->start());
    EXPECT_EQ(m.setString(kSettingsNs, QStringLiteral("MessageID"), QStringLiteral("VYN.4.7.0.Staging")), 0);
    EXPECT_EQ(settingsNow()["MessageID"], "VYN.4.7.0.Staging");
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    m.setScheduleStatus(CZEPInterface::ScheduleWaitingForDeploy);
    // A second accepted write, by another method, has to leave the mark alone as well.
    EXPECT_EQ(m.updateLastOperationTime(), 0);
    EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], false);
    m.beginRun();
    m.syncFromZEPToDB(true, false);
    EXPECT_EQ(settingsNow()[kUriBaseline.toStdString()], kNewBaseline);
    EXPECT_EQ(record(kVYNSettingsData)[kUriBaseline.toStdString()], kNewBaseline);
}

// The local save comes before the request to the controller. With the interval 1 the save is
// refused, so the record keeps 5 and its true flag, and the number of PUT requests doesn't grow.
TEST_F(MetadataFailedReads, AWholeWriteTheLocalSaveRefusesFailsAndMarksNothing)
{
    CVYNMetadataInterface &m = warmService();
    const size_t puts = hits("PUT", kRoot);
    CNVToolsNS ns;
    ns = *CHIntent::fromJsonValue(rootPage());
    ns.setLongLong(QStringLiteral("PollingIntervalInMinutes"), 1);
    EXPECT_NE(m.setNVToolsNS(ns), 0);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 5);
    EXPECT_EQ(record(kVYNData)["isWriteSynced"], true);
    EXPECT_EQ(hits("PUT", kRoot), puts);
}

} // namespace
