// Whole namespaces copied into and out of the records, with the write-sync rule.
#include "jsoninterface_support.h"

#include "hintent/cvyndata.h"
#include "hintent/cvynsettingsdata.h"
#include "state/namespaceset.h"

namespace {

// Copies whole namespace objects into their stored records and back, and checks what each copy
// changes, keeps or refuses. The parameterised cases fix the rule that decides whether a write
// carrying an etag may replace a record that is not yet synced. The remaining tests cover
// validation, merging of nested objects, and reads from missing or partial records. They show that
// the inventory is replaced as a whole, while the settings and appliance records keep members the
// object does not supply.
const QString kVYN = QStringLiteral("CVYNData");
const QString kSettings = QStringLiteral("CVYNSettingsData");
const QString kMX = QStringLiteral("CMXData");
const QString kInventory = QStringLiteral("CSystemInventory");
const QString kRefused = QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the current "
                                        "write operation and wait for sync");

// Starts from the CVYNData defaults so that the object passes validation. Mode differs from the
// "ondemand" the sync cases store, which makes a completed copy visible.
CNVToolsNS rootNamespace()
{
    CNVToolsNS ns;
    ns = CVYNData();
    ns.setString("StagingDirectory", "/tmp/stagingdirectory");
    ns.setString("Mode", "autostage");
    return ns;
}

// One combination of stored flag and incoming etag. For both pointers null and an empty string
// mean different things.
struct SyncCase
{
    const char *name;
    const char *storedFlag; // JSON text of the member, null: missing
    const char *etag;       // null: absent
    int result;
};

class WriteSyncRule : public JsonStoreTest, public ::testing::WithParamInterface<SyncCase>
{};

TEST_P(WriteSyncRule, RefusesAControllerCopyOverAnUnsyncedRecord)
{
    const SyncCase &c = GetParam();
    // The closing brace is left off so that the flag can be appended. With "false" the record
    // becomes {"Mode":"ondemand","etag":"E1","isWriteSynced":false}.
    QByteArray text = R"({"Mode":"ondemand","etag":"E1")";
    if (c.storedFlag)
        text += QByteArray(",\"isWriteSynced\":") + c.storedFlag;
    writeRecord(kVYN, text + "}");
    const QByteArray before = rawRecord(kVYN);
    // Keeps absent and empty apart: a null pointer gives a null QString, while "" gives an empty
    // one that is not null. The store treats them differently, as FalseAbsent (0) and FalseEmpty
    // (127) show.
    const QString etag = c.etag ? QString::fromLatin1(c.etag) : QString();
    EXPECT_EQ(m_store.saveNVToolsNS(rootNamespace(), etag), c.result);
    // Checked in both directions: the message must appear on refusal and must not appear when the
    // copy goes through.
    EXPECT_EQ(logged(CLogger::Error, kRefused), c.result == 127);
    if (c.result == 127) {
        // A refusal must leave the record byte for byte as it was.
        EXPECT_EQ(rawRecord(kVYN), before);
        return;
    }
    bool ok = false;
    const HSharedPtr record = stored(kVYN);
    EXPECT_EQ(record->getString("Mode", ok), "autostage");
    // A completed copy leaves the record marked as synced, even where the flag was false or
    // missing before.
    EXPECT_TRUE(record->getBool("isWriteSynced", ok));
    // A null or empty etag keeps the stored E1; only one with text, such as E2, replaces it.
    EXPECT_EQ(record->getString("etag", ok), etag.isEmpty() ? QString("E1") : etag);
}

// A copy is refused when an etag is passed, even an empty one, and the stored flag is false or
// missing. Whether the etag equals the stored one makes no difference: FalseEqual passes E1
// against E1 and still gets 127. With no etag the copy goes through whatever the flag says.
INSTANTIATE_TEST_SUITE_P(
    Flags, WriteSyncRule,
    ::testing::Values(SyncCase{"TrueAbsent", "true", nullptr, 0}, SyncCase{"TrueEmpty", "true", "", 0},
                      SyncCase{"TrueEqual", "true", "E1", 0}, SyncCase{"TrueOther", "true", "E2", 0},
                      SyncCase{"FalseAbsent", "false", nullptr, 0}, SyncCase{"FalseEmpty", "false", "", 127},
                      SyncCase{"FalseEqual", "false", "E1", 127}, SyncCase{"FalseOther", "false", "E2", 127},
                      SyncCase{"MissingAbsent", nullptr, nullptr, 0}, SyncCase{"MissingEmpty", nullptr, "", 127},
                      SyncCase{"MissingEqual", nullptr, "E1", 127}, SyncCase{"MissingOther", nullptr, "E2", 127}),
    [](const auto &info) { return std::string(info.param.name); });

using NamespaceCopies = JsonStoreTest;

TEST_F(NamespaceCopies, InvalidNamespacesAreRefusedWithTheirMessage)
{
    CNVToolsNS root = rootNamespace();
    // An interval of 1 is enough to make the otherwise valid object fail validation.
    root.setLongLong("PollingIntervalInMinutes", 1);
    EXPECT_EQ(m_store.saveNVToolsNS(root, QString()), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Setting data to VYN failed as data is not valid"));
    COperatingSystemSettingsNS mx;
    mx.setString("InstallType", "FirmwareOnly");
    EXPECT_EQ(m_store.saveMXNS(mx, QString()), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Setting data to MX failed as data is not valid"));
    EXPECT_EQ(m_store.getInteger(kVYN, "PollingIntervalInMinutes"), 5) << "the first use still wrote the defaults";
}

TEST_F(NamespaceCopies, MembersMissingFromTheObjectAreWrittenWithTheMissingValues)
{
    CNVToolsNS root = rootNamespace();
    root.removeMember("Capabilities");
    root.removeMember("NVKOLPID");
    root.setString("Extra", "not copied");
    ASSERT_EQ(m_store.saveNVToolsNS(root, QString()), 0);
    // The copy walks a fixed set of members and not those of the object. A removed list is
    // therefore written as empty, a removed integer as the number below, and the unknown Extra is
    // ignored.
    EXPECT_EQ(m_store.getStringList(kVYN, "Capabilities"), QStringList());
    EXPECT_EQ(m_store.getInteger(kVYN, "NVKOLPID"), -3276890);
    EXPECT_FALSE(m_store.hasMember(kVYN, "Extra"));
}

TEST_F(NamespaceCopies, ApplianceObjectMembersAreCopiedOrKept)
{
    // The first use creates the record with its defaults. The "Uninitialized" state checked at the
    // end comes from there, since mx carries no InstallState.
    ASSERT_EQ(m_store.setString(kMX, "InstallType", "", "", false), 0);
    COperatingSystemSettingsNS mx;
    mx.setString("BaselineUri", "/rest/baseline/1");
    HSharedPtr schedule(new CHIntent("InstallSchedule"));
    schedule->setString("DateTime", "2027-01-01T00:00:00Z");
    mx.setHIntent("InstallSchedule", schedule);
    ASSERT_EQ(m_store.saveMXNS(mx, "E5"), 0);
    EXPECT_EQ(m_store.getString(kMX, "BaselineUri"), "/rest/baseline/1");
    EXPECT_EQ(m_store.getString(kMX, "etag"), "E5");
    const HSharedPtr record = stored(kMX);
    bool ok = false;
    ASSERT_TRUE(record->getHIntent("InstallSchedule", ok));
    EXPECT_EQ(record->getHIntent("InstallSchedule", ok)->getString("DateTime", ok), "2027-01-01T00:00:00Z");
    ASSERT_TRUE(record->getHIntent("InstallState", ok));
    EXPECT_EQ(record->getHIntent("InstallState", ok)->getString("State", ok), "Uninitialized");
}

TEST_F(NamespaceCopies, SettingsNestedObjectsMergeWithTheRecordsOwn)
{
    // RebootOptions is stored with a member of its own and InstallSet as an empty list, while
    // Schedule and InstallationOptions are missing. That covers both merging into an object and
    // creating one.
    writeRecord(kSettings, R"({"RequestStatus":"Idle","isWriteSynced":true,"IgnoreWarnings":true,)"
                           R"("RebootOptions":{"Action":"Never","Custom":"kept"},"InstallSet":[]})");
    CNVToolsSettingsNS settings;
    settings = CVYNSettingsData();
    // With the member gone from the source, the copy skips this object: no null message is logged
    // and nothing is created in the record.
    settings.removeMember("OptionalComponents");
    settings.setBool("IgnoreWarnings", false);
    HSharedPtr element(new CHIntent);
    element->setString("Name", "component");
    settings.setHIntentList("InstallSet", {element});
    ASSERT_EQ(m_store.saveNVToolsSettingsNS(settings, QString()), 0);
    EXPECT_TRUE(logged(CLogger::Info, "schedPtr is null"));
    EXPECT_TRUE(logged(CLogger::Info, "installOpts is null"));
    EXPECT_FALSE(logged(CLogger::Info, "rebootPtr is null"));
    EXPECT_FALSE(logged(CLogger::Info, "optionalCompsPtr is null"));
    const HSharedPtr record = stored(kSettings);
    bool ok = false;
    const HSharedPtr reboot = record->getHIntent("RebootOptions", ok);
    ASSERT_TRUE(reboot);
    // The copy's Action replaces "Never", while Custom, which the copy lacks, survives. The nested
    // object is merged, not replaced.
    EXPECT_EQ(reboot->getString("Action", ok), "IfNeeded");
    EXPECT_EQ(reboot->getLongLong("DelaySeconds", ok), 60);
    EXPECT_EQ(reboot->getString("Custom", ok), "kept");
    EXPECT_FALSE(record->hasMember("OptionalComponents"));
    ASSERT_TRUE(record->getHIntent("Schedule", ok));
    EXPECT_TRUE(record->getHIntent("Schedule", ok)->hasMember("ScheduleOptions"));
    EXPECT_TRUE(record->getBool("IgnoreWarnings", ok)) << "not copied";
    EXPECT_EQ(record->getHIntentList("InstallSet", ok).size(), 1) << "the stored empty list takes the copy";
}

TEST_F(NamespaceCopies, InventorySaveKeepsExactlyTheObjectsMembers)
{
    // Gives the record a member that the saved object lacks. It must be gone afterwards, because
    // this save replaces the record and does not merge.
    ASSERT_EQ(m_store.setString(kInventory, "NodeStatus", "OK", "", false), 0);
    CNVToolsSystemInventoryNS inventory;
    inventory.clear();
    inventory.setLongLong("ComponentCount", 3);
    EXPECT_EQ(m_store.saveSystemInventoryNS(inventory), 0);
    EXPECT_EQ(stored(kInventory)->memberNames(), QStringList{"ComponentCount"});
}

TEST_F(NamespaceCopies, InventoryOnAFreshHostGivesEmptyListsAndDefaults)
{
    CNVToolsSystemInventoryNS inventory;
    // Filling must add to the caller's object without clearing it first.
    inventory.setString("Kept", "yes");
    ASSERT_EQ(m_store.getSystemInventoryNS(inventory), 0);
    EXPECT_TRUE(exists(kInventory));
    bool ok = false;
    EXPECT_TRUE(inventory.getHIntentList("ComponentInventory", ok).isEmpty());
    // An empty list is also what a missing member could read as, so the type shows that the list
    // is really there.
    EXPECT_EQ(inventory.memberType("ComponentInventory"), CHIntent::HIntentListType);
    EXPECT_EQ(inventory.getLongLong("ComponentCount", ok), 0);
    EXPECT_FALSE(inventory.getBool("hasFailedDependency", ok));
    EXPECT_EQ(inventory.getString("Kept", ok), "yes");
    // This key is spelled differently from the one read above and appears only when the record
    // carries it, as in the next test.
    EXPECT_FALSE(inventory.hasMember("HasFailedDependencies"));
}

TEST_F(NamespaceCopies, InventoryRoundTripKeepsTheStageFlag)
{
    writeRecord(kInventory, R"({"ComponentInventory":[{"Name":"a"}],"HasFailedDependencies":true,"ComponentCount":1})");
    CNVToolsSystemInventoryNS inventory;
    ASSERT_EQ(m_store.getSystemInventoryNS(inventory), 0);
    bool ok = false;
    EXPECT_TRUE(inventory.getBool("HasFailedDependencies", ok));
    EXPECT_EQ(inventory.getHIntentList("ComponentInventory", ok).size(), 1);
    // The record exists but has neither list nor count. That gives 1, whereas a missing record is
    // first created with defaults and gives 0.
    writeRecord(kInventory, R"({"NodeStatus":"x"})");
    EXPECT_EQ(m_store.getSystemInventoryNS(inventory), 1);
}

TEST_F(NamespaceCopies, FillersCopyTheWholeRecordOrLogTheirMessage)
{
    CNVToolsNS root;
    m_store.getNVToolsNSFromDB(root);
    EXPECT_TRUE(logged(CLogger::Error, "Could not get the NV Tools values from DB"));
    // This read must not create the record, unlike getSystemInventoryNS on a fresh host.
    EXPECT_FALSE(exists(kVYN));
    writeRecord(kVYN, R"({"Mode":"autostage","etag":"E","isWriteSynced":false})");
    m_store.getNVToolsNSFromDB(root);
    bool ok = false;
    // The bookkeeping members etag and isWriteSynced are copied along with the data.
    EXPECT_EQ(root.getString("etag", ok), "E");
    EXPECT_FALSE(root.getBool("isWriteSynced", ok));
    EXPECT_TRUE(ok);
    CNamespaceSet set;
    set.settings.setString("Before", "kept");
    m_store.getNVToolsSettingsNSFromDB(set.settings);
    m_store.getMXNSFromDB(set.operatingSystemSettings);
    EXPECT_TRUE(logged(CLogger::Error, "Could not get the NV Tools Settings values from DB"));
    EXPECT_TRUE(logged(CLogger::Error, "Could not get the MX NS values from DB"));
    // A failed read leaves what the object already held.
    EXPECT_EQ(set.settings.getString("Before", ok), "kept");
}

} // namespace
