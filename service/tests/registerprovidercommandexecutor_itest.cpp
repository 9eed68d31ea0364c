// The provider registration step against the simulator: a forced registration each run, the
// initial values from the data files or from the local records without their bookkeeping members.
#include "vynmetadata_itest_support.h"

#include "config/registerprovidercommandexecutor.h"

using namespace metadatatest;

namespace {

class RegisterProvider : public AgentRecordsTest
{
protected:
    // Runs the step once with its standard output captured. The result starts at -1, which no test
    // expects, so a step that never ran cannot pass for one that returned 0 or 1.
    int runStep()
    {
        CRegisterProviderCommandExecutor step(false, false, metadata.get());
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = step.execute(); }));
        return result;
    }
    // The body of the last PUT of that page.
    Json::Value lastPut(const std::string &path) const
    {
        // Stays null when there was no such PUT. A null value has no members, so a check that a
        // member is absent would then pass for the wrong reason; the caller also has to check a
        // value that must be there.
        Json::Value body;
        for (const auto &r : requests())
            if (r.method == "PUT" && ctrlsim::CRedfishService::normalise(r.target) == ctrlsim::CRedfishService::normalise(path))
                Json::Reader().parse(r.body, body);
        return body;
    }

    QString console;
};

TEST_F(RegisterProvider, EachRunRegistersAgainInFull)
{
    // The second run finds the provider already registered by the first and must still send both
    // pages in full. The counts are taken anew in each round because the simulator's request list
    // keeps growing.
    for (int run = 1; run <= 2; ++run) {
        const size_t posts = registrations();
        const size_t rootPuts = hits("PUT", kRoot);
        const size_t settingsPuts = hits("PUT", kSettings);
        EXPECT_EQ(runStep(), 0);
        EXPECT_GT(registrations(), posts) << run; // over an existing provider the refused POST is tried again
        EXPECT_EQ(hits("PUT", kRoot), rootPuts + 1) << run;
        EXPECT_EQ(hits("PUT", kSettings), settingsPuts + 1) << run;
    }
    EXPECT_EQ(console, QString());
    // Two in total, one for each run.
    EXPECT_EQ(loggedCount(CLogger::Info, QStringLiteral("Performing provider registration")), 2);
}

TEST_F(RegisterProvider, TheLocalRecordsAreSentWithoutTheirBookkeepingMembers)
{
    // Starts from the existing record and changes a few members, so the rest of it stays as the
    // fixture left it.
    Json::Value local = record(kVYNData);
    local["PollingIntervalInMinutes"] = 77;
    local["etag"] = "\"9\"";
    // False here and true in the settings record below, so the member has to be dropped whatever
    // its value.
    local["isWriteSynced"] = false;
    writeRecord(kVYNData, local);
    Json::Value settings = record(kVYNSettingsData);
    settings["SaveLogs"] = true;
    settings["etag"] = "\"4\"";
    settings["isWriteSynced"] = true;
    writeRecord(kVYNSettingsData, settings);
    EXPECT_EQ(runStep(), 0);
    const Json::Value sentRoot = lastPut(kRoot);
    const Json::Value sentSettings = lastPut(kSettings);
    // The changed values prove that the local records were the source, and also that lastPut()
    // found a body, without which the absence checks below would mean nothing.
    EXPECT_EQ(sentRoot["PollingIntervalInMinutes"], 77);
    EXPECT_EQ(sentSettings["SaveLogs"], true);
    for (const Json::Value *sent : {&sentRoot, &sentSettings}) {
        EXPECT_FALSE(sent->isMember("etag"));
        EXPECT_FALSE(sent->isMember("isWriteSynced"));
    }
}

// With both sources of the root page's values gone the step returns 1 and sends no registration
// POST, but it still refreshes the local records from the controller.
TEST_F(RegisterProvider, WithoutLocalRecordAndInitialValuesNothingIsRegisteredButTheRecordsAreReadBack)
{
    QFile::remove(recordPath(kVYNData));
    // Asserted because the file has to exist beforehand: if the name were wrong, the initial
    // values would still be there and the test would check another case.
    ASSERT_TRUE(QFile::remove(dataFile(QStringLiteral("VYN_Mk10.json"))));
    const size_t posts = registrations();
    EXPECT_EQ(runStep(), 1);
    EXPECT_EQ(registrations(), posts);
    // The record was deleted above, so its presence now can only come from the step.
    EXPECT_TRUE(hasRecord(kVYNData)) << "read back from the controller";
    EXPECT_EQ(record(kVYNData)["StagingDirectory"], service->resource(kRoot)["StagingDirectory"]);
}

} // namespace
