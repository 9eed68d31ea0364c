// The metadata interface's smaller operations against the simulator: the staging directory's
// check and repair in the temporary host root, the schedule texts, the update mode and the
// forwards to the controller interface and the adapter.
#include "vynmetadata_itest_support.h"

using namespace metadatatest;

namespace {

// Checks the staging directory's validation and repair, the schedule and update mode, and the
// calls passed on to the adapter. For the staging directory, isStagingDirectoryValid only answers
// and hands out the path, while validateStagingDirectory creates a missing directory and writes
// the outcome to IsStagingPathValid and MessageID on the controller and in the local records. The
// prepare method has to run first, since it puts matching pages on both sides before the interface
// is built. The other tests call one small operation after another and check the value and the
// logged message.
const QString kFailed = QStringLiteral("StagingDirectoryValidationFailed");

class MetadataForwards : public MetadataTest
{
protected:
    // The local root record and the controller's root with that staging directory; the settings
    // with that message identifier on both sides.
    CVYNMetadataInterface &prepare(const std::string &stagingDirectory, const std::string &messageId = "None")
    {
        Json::Value r = rootPage(stagingDirectory);
        // False exactly when the message is the staging failure, so each test starts from a state
        // in which the two members agree.
        r["IsStagingPathValid"] = !(messageId == kFailed.toStdString());
        seed(kRoot, r);
        // Added only after the page was seeded: the flag belongs to the local record and is not
        // part of the controller's page.
        r["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        Json::Value s = settingsPage();
        s["MessageID"] = messageId;
        seed(kSettings, s);
        s["isWriteSynced"] = true;
        writeRecord(kVYNSettingsData, s);
        return makeMetadata();
    }
};

// The four paths are a relative one, one with a trailing slash, one with a doubled slash and one
// with a "." component. Each is refused for its form and not rewritten into a clean one.
TEST_F(MetadataForwards, StagingDirectoriesThatAreNotCleanAndAbsoluteAreRefused)
{
    for (const char *stored : {"stagingdirectory", "/opt/vyn/stage/", "/opt//vyn/stage", "/opt/vyn/./stage"}) {
        SCOPED_TRACE(stored);
        // The real directory exists, so the refusal cannot come from a missing directory.
        root.make(QStringLiteral("/opt/vyn/stage"));
        CVYNMetadataInterface &m = prepare(stored);
        QString path;
        EXPECT_FALSE(m.isStagingDirectoryValid(path));
        EXPECT_TRUE(path.isEmpty());
        EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Staging dir path %1 is not an absolute path").arg(stored)));
        m.validateStagingDirectory();
        // The two spaces are right: the path stays empty after a refusal, so nothing stands
        // between "path" and "is".
        EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Staging dir path  is not valid")));
        EXPECT_EQ(service->resource(kRoot)["IsStagingPathValid"], false);
        EXPECT_EQ(record(kVYNData)["IsStagingPathValid"], false);
        EXPECT_EQ(service->resource(kSettings)["MessageID"], kFailed.toStdString());
        EXPECT_EQ(record(kVYNSettingsData)["MessageID"], kFailed.toStdString());
        EXPECT_EQ(record(kVYNData)["StagingDirectory"], stored) << "never changed";
    }
}

// Starts from a recorded failure. The check alone returns false but still gives the path and
// creates nothing; the validation then makes the directory, sets IsStagingPathValid to true and
// empties the failure message on both sides.
TEST_F(MetadataForwards, AMissingAbsoluteDirectoryIsCreatedAndTheOldFailureCleared)
{
    CVYNMetadataInterface &m = prepare("/opt/vyn/newstage", kFailed.toStdString());
    QString path;
    EXPECT_FALSE(m.isStagingDirectoryValid(path));
    EXPECT_EQ(path, QStringLiteral("/opt/vyn/newstage"));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Staging dir path /opt/vyn/newstage does not exist")));
    m.validateStagingDirectory();
    EXPECT_TRUE(QFileInfo(root.path() + QStringLiteral("/opt/vyn/newstage")).isDir());
    EXPECT_EQ(service->resource(kRoot)["IsStagingPathValid"], true);
    EXPECT_EQ(record(kVYNData)["IsStagingPathValid"], true);
    EXPECT_EQ(service->resource(kSettings)["MessageID"], "");
    EXPECT_EQ(record(kVYNSettingsData)["MessageID"], "");
    EXPECT_TRUE(m.isStagingDirectoryValid(path));
}

// A regular file already has the directory's name, so the path is well formed but the directory
// cannot be created. The outcome on the controller is the same as for a malformed path.
TEST_F(MetadataForwards, AFileInTheWayFailsTheCreation)
{
    root.make(QStringLiteral("/opt/vyn"));
    QFile blocker(root.path() + QStringLiteral("/opt/vyn/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CVYNMetadataInterface &m = prepare("/opt/vyn/blocked");
    m.validateStagingDirectory();
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Creation of staging dir /opt/vyn/blocked failed")));
    EXPECT_EQ(service->resource(kRoot)["IsStagingPathValid"], false);
    EXPECT_EQ(service->resource(kSettings)["MessageID"], kFailed.toStdString());
}

// Only the staging failure's own message is cleared on success. A message from another operation
// has to survive, or its result would be lost.
TEST_F(MetadataForwards, AValidDirectoryKeepsAnotherMessage)
{
    root.make(QStringLiteral("/opt/vyn/stage"));
    CVYNMetadataInterface &m = prepare("/opt/vyn/stage", "VYN.4.7.0.StageFailed");
    m.validateStagingDirectory();
    EXPECT_EQ(service->resource(kRoot)["IsStagingPathValid"], true);
    EXPECT_EQ(service->resource(kSettings)["MessageID"], "VYN.4.7.0.StageFailed");
    EXPECT_EQ(record(kVYNSettingsData)["MessageID"], "VYN.4.7.0.StageFailed");
}

// The controller's root page, seeded in SetUp, does have a StagingDirectory. The check still
// fails, because it reads the local record alone.
TEST_F(MetadataForwards, AMissingStagingMemberIsNotFetched)
{
    Json::Value r = rootPage();
    r.removeMember("StagingDirectory");
    writeRecord(kVYNData, r);
    CVYNMetadataInterface &m = makeMetadata();
    QString path;
    EXPECT_FALSE(m.isStagingDirectoryValid(path));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Staging dir path from nvvyn namespace could not be fetched")));
}

TEST_F(MetadataForwards, ScheduleStatusTexts)
{
    // Both 0 and 1 read as "Idle", and so do 9 and -1, so a number without a text of its own never
    // gives an empty string.
    const std::vector<std::pair<int, QString>> rows = {
        {0, "Idle"}, {1, "Idle"}, {2, "Pending"}, {5, "WaitingForRetryStageAndDeploy"}, {8, "Completed"}, {9, "Idle"}, {-1, "Idle"}};
    for (const auto &row : rows)
        EXPECT_EQ(CVYNMetadataInterface::scheduleStatusText(row.first), row.second) << row.first;
}

// Without a stored schedule the status is 1 and not active. Setting it to in progress changes the
// active answer and the text together, while the missing date and options give empty strings.
TEST_F(MetadataForwards, TheScheduleOfTheRecordStore)
{
    writeRecords();
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.getScheduleStatus(), 1);
    EXPECT_FALSE(m.isScheduleActive());
    m.setScheduleStatus(CZEPInterface::ScheduleDeployInProgress);
    EXPECT_TRUE(m.isScheduleActive());
    EXPECT_EQ(m.getMXScheduleStatusText(), QStringLiteral("In Progress"));
    EXPECT_EQ(m.getScheduledDateTime(), QString());
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to read scheduled date-time from DB")));
    EXPECT_EQ(m.getScheduleOptions(), QString());
}

TEST_F(MetadataForwards, AFailedUpdateModeCheckIsLoggedOnce)
{
    service->removeResource(kAppliance);
    queue->setStates({"Pending"});
    queue->fail(true, {500, "", false, 3});
    CVYNMetadataInterface &m = makeMetadata();
    // The failed check returns 1 and leaves the update mode at 1, so it is not taken for a queued
    // update even though the task queue has an entry.
    EXPECT_EQ(m.checkUpdateMode(), 1);
    EXPECT_EQ(loggedCount(CLogger::Error, QStringLiteral("Unable to check update mode from ZEP")), 1);
    EXPECT_EQ(m.getUpdateMode(), 1);
    EXPECT_FALSE(m.isQueuedUpdateMode());
    EXPECT_TRUE(m.hasTaskQueueEntries());
    // The scripted queue failure is used up by now, so this check finds the pending entry. The
    // error count stays at 1, since a check that works logs none.
    EXPECT_EQ(m.checkUpdateMode(), CZEPInterface::QueuedUpdatePending);
    EXPECT_TRUE(m.isQueuedUpdateMode());
    EXPECT_EQ(loggedCount(CLogger::Error, QStringLiteral("Unable to check update mode from ZEP")), 1);
}

// A separate fixture, because the suite-wide setup runs once before the first test object exists;
// loading the library in SetUp would come too late.
class MetadataCredentials : public MetadataTest
{
protected:
    // Before any host root: the crypto library is looked for below it.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
};

TEST_F(MetadataCredentials, TheForwardsReachTheAdapterAndTheCache)
{
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.getZEPAdapter(), adapter.get());
    int generation = 0;
    float firmware = 0;
    EXPECT_EQ(m.getTeskVersion(generation, firmware, false), 0);
    EXPECT_EQ(generation, 5);
    EXPECT_EQ(m.checkControllerVersion(), 0);
    EXPECT_FALSE(m.isManagedBySKL());
    EXPECT_FALSE(m.getControllerDateTime().isEmpty());
    EXPECT_EQ(m.storeTeskCredentials(QStringLiteral("operator"), QStringLiteral("pa55word")), 0);
    bool ok = false;
    const HSharedPtr details = CHIntent::loadFromJsonFile(QStringLiteral("CVYNTeskDetails"), ok);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->getString(QStringLiteral("username"), ok), QStringLiteral("operator"));
    // The user name is stored as it is, but the password must not be readable in the file.
    EXPECT_FALSE(details->getString(QStringLiteral("password"), ok).contains(QStringLiteral("pa55word")));
    m.setTeskCredentials(QStringLiteral("admin2"), QStringLiteral("other"));
    QString user, password;
    // Asks the adapter directly, to show that the new credentials went through the interface and
    // were not just kept in it.
    adapter->getTeskCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("admin2"));
    EXPECT_EQ(m.removeTeskCredentials(), 0);
    seed(kTaskSettings, parsed(R"({"TaskSettings": [], "Owner": "vyn"})"));
    EXPECT_EQ(m.getTaskSettingsNS().getString(QStringLiteral("Owner"), ok), QStringLiteral("vyn"));
}

// Both the date-time page and the manager's page fail, so neither can supply a time. The caller
// gets an empty string and no exception.
TEST_F(MetadataForwards, AControllerDateTimeThatCannotBeReadIsLogged)
{
    CVYNMetadataInterface &m = makeMetadata();
    service->script(script("GET", 500, 100, kDateTime));
    service->script(script("GET", 500, 100, "/redfish/v1/Managers/1/"));
    EXPECT_EQ(m.getControllerDateTime(), QString());
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Unable to query current Tesk time from DB")));
}

} // namespace
