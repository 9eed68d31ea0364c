// The settings record's nested objects, other records' objects, and the schedule status.
#include "jsoninterface_support.h"

namespace {

// Reads and writes the objects nested in a record, and the schedule status kept both as a number
// and as text. Settings objects are handled field by field and may depend on one marker field
// being present, while other records store and return the object as it is. The status tests set a
// number, then compare the number read back with the text written into the stored schedule.
const QString kSettings = QStringLiteral("CVYNSettingsData");
const QString kMX = QStringLiteral("CMXData");

using NestedObjects = JsonStoreTest;

// Gives a visible "<null>" for a missing object, so a comparison fails with a readable value and
// does not dereference a null pointer.
QString text(const HSharedPtr &object, const QString &key)
{
    bool ok = false;
    return object ? object->getString(key, ok) : QStringLiteral("<null>");
}

TEST_F(NestedObjects, SettingsObjectsTravelFieldByField)
{
    // Writing one member creates the record with its defaults, which supply the reboot values
    // checked below.
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Idle", "", false), 0);
    const HSharedPtr reboot = m_store.getHIntent(kSettings, "RebootOptions");
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->className(), "RebootOptions");
    EXPECT_EQ(text(reboot, "Action"), "IfNeeded");
    bool ok = false;
    EXPECT_EQ(reboot->getLongLong("DelaySeconds", ok), 60);
    EXPECT_EQ(text(reboot, "RebootMessage"), "Rebooting this server");
    // A key the settings record does not hold still gives an object, named after the key but
    // without members. Null comes back only when the record itself is missing, as the last check
    // shows.
    const HSharedPtr other = m_store.getHIntent(kSettings, "SaveLogs");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->className(), "SaveLogs");
    EXPECT_TRUE(other->memberNames().isEmpty());
    EXPECT_FALSE(m_store.getHIntent("CVYNData", "Anything")) << "no record";
}

TEST_F(NestedObjects, AScheduleWithoutItsMarkerReadsEmpty)
{
    // The schedule has a type and options but no DateTime, so reading it as an object gives no
    // members, while getScheduleOptions still finds its single field.
    writeRecord(kSettings, R"({"Schedule":{"ScheduleType":"Once","ScheduleOptions":"StageImmediately"}})");
    EXPECT_TRUE(m_store.getHIntent(kSettings, "Schedule")->memberNames().isEmpty());
    EXPECT_EQ(m_store.getScheduleOptions(), "StageImmediately");
    EXPECT_EQ(m_store.getScheduledDateTime(), "");
    // Empty but not null: the record exists and only the time is missing. Without any settings
    // record the result is null.
    EXPECT_FALSE(m_store.getScheduledDateTime().isNull());
}

TEST_F(NestedObjects, OtherRecordsHandOutTheirStoredObject)
{
    writeRecord(kMX, R"({"InstallState":{"State":"Pending"}})");
    EXPECT_EQ(text(m_store.getHIntent(kMX, "InstallState"), "State"), "Pending");
    // Outside the settings record a missing object is null and not an empty object.
    EXPECT_FALSE(m_store.getHIntent(kMX, "InstallSchedule"));
}

TEST_F(NestedObjects, SettingAnObjectNeedsItsMarker)
{
    writeRecord(kSettings, R"({"RebootOptions":{"Action":"Never","Extra":"kept"},"isWriteSynced":false})");
    HSharedPtr value(new CHIntent("RebootOptions"));
    value->setLongLong("DelaySeconds", 120);
    // The value has no Action, which is the marker here. The call still returns 0, so success does
    // not prove that the object was stored.
    ASSERT_EQ(m_store.setHIntent(kSettings, "RebootOptions", value, "", false), 0);
    EXPECT_EQ(text(m_store.getHIntent(kSettings, "RebootOptions"), "Action"), "Never") << "no marker, nothing stored";
    value->setString("Action", "Always");
    ASSERT_EQ(m_store.setHIntent(kSettings, "RebootOptions", value, "E3", true), 0);
    bool ok = false;
    // The this-> is needed because the new local has the same name as the method and already hides
    // it in its own initialiser.
    const HSharedPtr stored = this->stored(kSettings)->getHIntent("RebootOptions", ok);
    EXPECT_EQ(text(stored, "Action"), "Always");
    EXPECT_EQ(stored->getLongLong("DelaySeconds", ok), 120);
    // A known field missing from the value is written as empty, while the unknown Extra in the
    // record is left alone.
    EXPECT_EQ(text(stored, "RebootMessage"), "");
    EXPECT_EQ(text(stored, "Extra"), "kept");
    EXPECT_EQ(m_store.getString(kSettings, "etag"), "E3");
    HSharedPtr components(new CHIntent("OptionalComponents"));
    components->setBool("QDA", true);
    // No marker is needed here: the record has no such object, so it is created and the null
    // message is logged.
    ASSERT_EQ(m_store.setHIntent(kSettings, "OptionalComponents", components, "", false), 0);
    EXPECT_TRUE(logged(CLogger::Info, "optionalPtr is null"));
    EXPECT_TRUE(this->stored(kSettings)->getHIntent("OptionalComponents", ok)->getBool("QDA", ok));
}

TEST_F(NestedObjects, AnyOtherSettingsKeyOnlyUpdatesTheFlags)
{
    writeRecord(kSettings, R"({"isWriteSynced":false})");
    HSharedPtr list(new CHIntent("InstallSet"));
    list->setString("Name", "x");
    // Returns 0 and sets the flag, yet the object is dropped because this settings key is not one
    // the call stores.
    ASSERT_EQ(m_store.setHIntent(kSettings, "InstallSet", list, "", true), 0);
    EXPECT_TRUE(m_store.getBool(kSettings, "isWriteSynced"));
    EXPECT_FALSE(m_store.hasMember(kSettings, "InstallSet"));
    // The same object under another record is stored whole.
    ASSERT_EQ(m_store.setHIntent(kMX, "InstallState", list, "", false), 0);
    EXPECT_EQ(text(m_store.getHIntent(kMX, "InstallState"), "Name"), "x");
}

// One status number with its own name, the coarser text stored for the appliance, and whether the
// schedule counts as active.
struct StatusCase
{
    int number;
    const char *name;
    const char *applianceText;
    bool active;
};

class ScheduleStatus : public JsonStoreTest, public ::testing::WithParamInterface<StatusCase>
{};

TEST_P(ScheduleStatus, CachesTheNumberAndStoresTheApplianceText)
{
    const StatusCase &c = GetParam();
    writeRecord(kSettings, R"({"Schedule":{"DateTime":"2027-02-01T10:00:00Z","ScheduleStatus":"Idle"}})");
    // Reading first makes the store take 1 from the stored "Idle", so the set below has to replace
    // a number already in use.
    EXPECT_EQ(m_store.getScheduleStatus(), 1);
    m_store.setScheduleStatus(c.number);
    // The stored text cannot give this number back: 2, 4, 5 and 6 are all written as "Waiting". It
    // has to come from the cached value.
    EXPECT_EQ(m_store.getScheduleStatus(), c.number);
    EXPECT_EQ(m_store.isScheduleActive(), c.active);
    EXPECT_EQ(m_store.getMXScheduleStatusText(), c.applianceText);
    EXPECT_EQ(CJsonInterface::scheduleStatusText(c.number), c.name);
    EXPECT_EQ(text(m_store.getHIntent(kSettings, "Schedule"), "ScheduleStatus"), c.applianceText);
    EXPECT_TRUE(logged(CLogger::Info, QString("Schedule status set = %1. retCode=0").arg(c.applianceText)));
}

// Numbers 2 and 4 to 7 are active. The 9 lies outside the named range: both texts fall back to
// Idle, but the number itself is still returned as 9.
INSTANTIATE_TEST_SUITE_P(Numbers, ScheduleStatus,
                         ::testing::Values(StatusCase{1, "Idle", "Idle", false},
                                           StatusCase{2, "Pending", "Waiting", true},
                                           StatusCase{3, "CouldNotHonor", "Missed", false},
                                           StatusCase{4, "WaitingForStageAndDeploy", "Waiting", true},
                                           StatusCase{5, "WaitingForRetryStageAndDeploy", "Waiting", true},
                                           StatusCase{6, "WaitingForDeploy", "Waiting", true},
                                           StatusCase{7, "ScheduleDeployInProgress", "In Progress", true},
                                           StatusCase{8, "Completed", "Completed", false},
                                           StatusCase{9, "Idle", "Idle", false}));

TEST_F(NestedObjects, AStatusWithNowhereToGoIsAnError)
{
    // Two ways to have no usable schedule: none at all, and one that holds only its type. Each
    // must log the error once, which gives the count of 2 below.
    for (const char *record : {R"({"RequestStatus":"Idle"})", R"({"Schedule":{"ScheduleType":"Once"}})"}) {
        SCOPED_TRACE(record);
        writeRecord(kSettings, record);
        m_store.setScheduleStatus(6);
        EXPECT_EQ(rawRecord(kSettings), QByteArray(record)) << "nothing stored";
    }
    EXPECT_EQ(loggedCount(CLogger::Error, "Schedule is null in VYN settings unable to set status = Waiting."), 2);
    EXPECT_TRUE(m_log.messagesOf(CLogger::Info).filter("Schedule status set").isEmpty());
}

TEST_F(NestedObjects, WithoutSettingsRecordTheScheduleReadsItsDefaults)
{
    m_store.setScheduleStatus(2);
    // With no settings record at all the same message is logged as information, not as an error.
    EXPECT_TRUE(logged(CLogger::Info, "Schedule is null in VYN settings unable to set status = Waiting."));
    EXPECT_EQ(m_store.getScheduleOptions(), "StageImmediatelyAndRetryAtDeployTime");
    EXPECT_TRUE(m_store.getScheduledDateTime().isNull());
    // The time is logged only when one was read from a record.
    EXPECT_TRUE(m_log.messagesOf(CLogger::Info).filter("Schedule time").isEmpty());
    writeRecord(kSettings, R"({"Schedule":{"DateTime":"2027-02-01T10:00:00Z"}})");
    EXPECT_EQ(m_store.getScheduledDateTime(), "2027-02-01T10:00:00Z");
    EXPECT_TRUE(logged(CLogger::Info, "Schedule time read from DB = 2027-02-01T10:00:00Z."));
    // Once a schedule is stored without options the answer is empty; the default above applies
    // only while there is no record.
    EXPECT_EQ(m_store.getScheduleOptions(), "");
}

} // namespace
