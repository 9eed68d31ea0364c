// The store's operations for appliance requests and the root record's bookkeeping.
#include "jsoninterface_support.h"

#include "global/clock.h"

namespace {

// Exercises the store operations that turn an appliance request into settings, and those that keep
// the root record's requestor, time and provider type. Most tests write JSON into the CMXData
// record, call one operation, and read the outcome back from CVYNData or CVYNSettingsData together
// with the log. The install type cases and the message id check work on objects in memory and need
// no record.
const QString kVYN = QStringLiteral("CVYNData");
const QString kMX = QStringLiteral("CMXData");

using ApplianceRequests = JsonStoreTest;

// One appliance request and the four flags expected from it; name only labels the generated test.
struct InstallTypeCase
{
    const char *name;
    const char *appliance; // JSON of the appliance record
    bool downgrade, firmwareOnly, rewrite, softwareOnly;
};

class InstallType : public JsonStoreTest, public ::testing::WithParamInterface<InstallTypeCase>
{};

TEST_P(InstallType, BecomesTheSettingsInstallationOptions)
{
    const InstallTypeCase &c = GetParam();
    const HSharedPtr appliance = CHIntent::fromJson(c.appliance);
    CHIntent settings;
    settings.setString("RequestStatus", "Pending");
    // Works on the two objects alone. The settings object starts without InstallationOptions, so
    // the call has to create it.
    CJsonInterface::applyApplianceInstallType(*appliance, settings);
    bool ok = false;
    const HSharedPtr options = settings.getHIntent("InstallationOptions", ok);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->getBool("Downgrade", ok), c.downgrade);
    EXPECT_EQ(options->getBool("FirmwareOnly", ok), c.firmwareOnly);
    EXPECT_EQ(options->getBool("Rewrite", ok), c.rewrite);
    EXPECT_EQ(options->getBool("SoftwareOnly", ok), c.softwareOnly);
}

// ForceInstall alone turns on both Downgrade and Rewrite, as in ForcedDrivers. Explicit flags win
// over it: NewerFlags has ForceInstall true but Rewrite false, and Rewrite stays false.
// FirmwareAndOSDrivers sets the firmware and the software flag together.
INSTANTIATE_TEST_SUITE_P(
    Requests, InstallType,
    ::testing::Values(
        InstallTypeCase{"FirmwareOnly", R"({"InstallType":"FirmwareOnly"})", false, true, false, false},
        InstallTypeCase{"ForcedDrivers", R"({"InstallType":"FirmwareAndOSDrivers","ForceInstall":true})", true, true,
                        true, true},
        InstallTypeCase{"NewerFlags", R"({"InstallType":"FirmwareOnlyOffline","Downgrade":true,"Rewrite":false,)"
                                      R"("ForceInstall":true})",
                        true, true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ApplianceRequests, TheRequestorFollowsTheAppliancesState)
{
    writeRecord(kMX, R"({"BaselineUri":"","InstallState":{"State":"Pending"}})");
    ASSERT_EQ(m_store.setOperationRequestor("E7", false), 0);
    EXPECT_EQ(m_store.getString(kVYN, "OperationRequestor"), "NVMexar");
    EXPECT_EQ(m_store.getString(kVYN, "etag"), "E7");
    EXPECT_FALSE(m_store.getBool(kVYN, "isWriteSynced"));
    // Without an InstallState the requestor falls back to the administrator. The empty etag also
    // means the true passed below is not stored, so isWriteSynced keeps the false from the first
    // call.
    writeRecord(kMX, R"({"BaselineUri":""})");
    ASSERT_EQ(m_store.setOperationRequestor("", true), 0);
    EXPECT_TRUE(logged(CLogger::Info, "Unable to read from nvserversettings"));
    EXPECT_EQ(m_store.getString(kVYN, "OperationRequestor"), "OS Administrator") << "appliance record not initialised";
    EXPECT_FALSE(m_store.getBool(kVYN, "isWriteSynced")) << "no etag, flag kept";
}

TEST_F(ApplianceRequests, RootRecordBookkeeping)
{
    m_store.setLastOperationTime();
    EXPECT_TRUE(logged(CLogger::Info, "Last Operation Time is set to " + m_store.getString(kVYN, "LastOperationTime")));
    EXPECT_TRUE(m_store.getString(kVYN, "LastOperationTime").endsWith("Z"));
    EXPECT_EQ(m_store.getNVVYNProviderType(), "");
    writeRecord(kVYN, R"({"Type":"Plain"})");
    EXPECT_EQ(m_store.getNVVYNProviderType(), "Plain");
    // With both members present, @odata.type takes precedence over Type.
    writeRecord(kVYN, R"({"Type":"Plain","@odata.type":"#Provider.v1"})");
    EXPECT_EQ(m_store.getNVVYNProviderType(), "#Provider.v1");
    HSharedPtr a(new CHIntent), b(new CHIntent), c(new CHIntent);
    a->setString("MessageID", "M1");
    b->setString("MessageID", "");
    c->setString("MessageID", "M3");
    // The entry with an empty id and the null pointer are both skipped, so four entries give two
    // ids.
    EXPECT_EQ(CJsonInterface::extractMessageIds({a, b, HSharedPtr(), c}), QStringList({"M1", "M3"}));
}

} // namespace

namespace {

TEST_F(ApplianceRequests, TheAppliancesScheduleSetsTheStatusAndFillsTheSchedule)
{
    writeRecord(QStringLiteral("CVYNSettingsData"), R"({"Schedule":{"DateTime":"","ScheduleStatus":"Idle"}})");
    CHIntent schedule("Schedule");
    // No appliance schedule has been written yet, so the status passed in is not used and the
    // schedule goes back to Idle, number 1.
    m_store.updateMXInstallSchedule("Pending", schedule);
    EXPECT_TRUE(logged(CLogger::Info, "Schedule State reset to  Idle"));
    EXPECT_EQ(m_store.getScheduleStatus(), 1);
    writeRecord(kMX, R"({"InstallSchedule":{"DateTime":"2027-03-01T08:00:00Z","ScheduleOptions":"StageImmediately"}})");
    // Now a schedule is found, so the same call applies Pending. The number becomes 2, while the
    // text stored for it is "Waiting".
    m_store.updateMXInstallSchedule("Pending", schedule);
    EXPECT_TRUE(logged(CLogger::Info, "Schedule info available with Datetime=2027-03-01T08:00:00Z and "
                                      "ScheduleOption=StageImmediately."));
    EXPECT_EQ(m_store.getScheduleStatus(), 2);
    bool ok = false;
    EXPECT_EQ(schedule.getString("DateTime", ok), "2027-03-01T08:00:00Z");
    EXPECT_EQ(schedule.getString("ScheduleOptions", ok), "StageImmediately");
    // The appliance record has no Recurrence; the call supplies the 1 itself.
    EXPECT_EQ(schedule.getLongLong("Recurrence", ok), 1);
    EXPECT_EQ(schedule.getString("ScheduleStatus", ok), "Waiting");
    // The caller's object and the stored record must agree, so the status is checked in both.
    EXPECT_EQ(m_store.getHIntent(QStringLiteral("CVYNSettingsData"), "Schedule")->getString("ScheduleStatus", ok),
              "Waiting");
}

const QString kSettings = QStringLiteral("CVYNSettingsData");

TEST_F(ApplianceRequests, ImportingTheRequestCopiesItIntoTheSettingsRecord)
{
    // The request has an offline install type, explicit flags and a failed state, but no
    // InstallSchedule, so one import covers the renamed status, the mode, the options and the
    // schedule reset.
    writeRecord(kMX, R"({"BaselineUri":"https://repo/b1","InstallType":"FirmwareOnlyOffline","Downgrade":true,)"
                     R"("Rewrite":false,"InstallState":{"State":"ActivationFailed",)"
                     R"("AdditionalMessageIDs":[{"MessageID":"M1"}]}})");
    ASSERT_EQ(m_store.importApplianceRequest(), 0);
    // The state is translated and not copied: ActivationFailed in the request becomes
    // ActivateFailed in the settings.
    EXPECT_EQ(m_store.getString(kSettings, "RequestStatus"), "ActivateFailed");
    // The request has no such member; the import turns it on itself.
    EXPECT_TRUE(m_store.getBool(kSettings, "IgnoreWarnings"));
    EXPECT_EQ(m_store.getString(kSettings, "UriBaseline"), "https://repo/b1");
    // Neither a baseline version nor a top-level MessageID is in the request, and both read as
    // empty afterwards.
    EXPECT_EQ(m_store.getString(kSettings, "UriBaselineVersion"), "");
    EXPECT_EQ(m_store.getString(kSettings, "MessageID"), "");
    EXPECT_EQ(CJsonInterface::extractMessageIds(m_store.getHIntentList(kSettings, "AdditionalMessageIDs")),
              QStringList({"M1"}));
    EXPECT_EQ(m_store.getString(kSettings, "OperationMode"), "Offline");
    EXPECT_TRUE(logged(CLogger::Info, "Tesk Interface : Set the Operation mode to Offline"));
    const HSharedPtr options = m_store.getHIntent(kSettings, "InstallationOptions");
    ASSERT_TRUE(options);
    bool ok = false;
    EXPECT_TRUE(options->getBool("Downgrade", ok));
    EXPECT_FALSE(options->getBool("Rewrite", ok));
    EXPECT_TRUE(logged(CLogger::Info, "Schedule State reset to  Idle"));
    EXPECT_EQ(m_store.getScheduleStatus(), 1);
}

TEST_F(ApplianceRequests, ImportingTheRequestStateTakesNoBaseline)
{
    writeRecord(kMX, R"({"BaselineUri":"https://repo/b1","InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})");
    ASSERT_EQ(m_store.importApplianceRequestState(), 0);
    EXPECT_EQ(m_store.getString(kSettings, "RequestStatus"), "Pending");
    // The request does carry a baseline, but this narrower import leaves it out, unlike
    // importApplianceRequest above.
    EXPECT_EQ(m_store.getString(kSettings, "UriBaseline"), "None");
    EXPECT_EQ(m_store.getString(kSettings, "OperationMode"), "Online");
    EXPECT_TRUE(logged(CLogger::Info, "Tesk Interface : Set the Operation mode to Online"));
}

TEST_F(ApplianceRequests, ImportingWithoutAnInstallStateChangesNothing)
{
    // The appliance record exists but lacks InstallState, which is enough to stop the import with
    // 1 before the settings are touched.
    writeRecord(kMX, R"({"BaselineUri":""})");
    writeRecord(kSettings, R"({"RequestStatus":"Idle"})");
    EXPECT_EQ(m_store.importApplianceRequest(), 1);
    EXPECT_EQ(m_store.getString(kSettings, "RequestStatus"), "Idle");
    EXPECT_TRUE(logged(CLogger::Warn, "Could not get Install state from MX namespace"));
}

} // namespace
