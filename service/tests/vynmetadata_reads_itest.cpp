// The metadata interface's reads: the routing of namespace names to the local records or the
// controller, and the values of missing members, records and namespaces.
#include "vynmetadata_itest_support.h"

using namespace metadatatest;

namespace {

// Reads members through the metadata interface by namespace name and checks where each value comes
// from. A name is first mapped to a record class: the agent's own namespaces are answered from
// local record files, while tasksettings is read from the controller. The tests give the two sides
// different values, or compare request counts before and after, to tell the sources apart. They
// also fix what a caller gets when a member, a record or a whole namespace is missing, which
// differs between the two routes.
class MetadataReads : public MetadataTest
{
};

// Four names have a record class of their own, and any other name in the table comes back
// unchanged. The match is case-sensitive: "Settings" is mapped, "settings" is not.
TEST_F(MetadataReads, NamespacesMapToTheirRecordClasses)
{
    const std::vector<std::pair<QString, QString>> rows = {
        {"NVVYN", "CVYNData"},           {"Settings", "CVYNSettingsData"},
        {"SystemInventory", "CSystemInventory"}, {"NvServerSettings", "CMXData"},
        {"settings", "settings"},        {"tasksettings", "tasksettings"},
        {"updatetaskqueue", "updatetaskqueue"}, {"CSomething", "CSomething"}};
    for (const auto &row : rows)
        EXPECT_EQ(CVYNMetadataInterface::getClassNameForNamespace(row.first), row.second) << row.first.toStdString();
}

// A missing file gives the empty value of each type: an empty string, false, 0 or an empty list. A
// read must not leave a default record behind, because its values could later pass for stored
// ones.
TEST_F(MetadataReads, WithoutARecordFileReadsGiveEmptyValuesAndCreateNothing)
{
    CVYNMetadataInterface &m = makeMetadata();
    // Counted after the interface is built, so requests made while setting it up don't matter.
    const size_t before = total();
    EXPECT_EQ(m.getString(kSettingsNs, QStringLiteral("RequestStatus")), QString());
    EXPECT_FALSE(m.getBool(kSettingsNs, QStringLiteral("SaveLogs")));
    EXPECT_EQ(m.getInteger(kRootNs, QStringLiteral("PollingIntervalInMinutes")), 0);
    EXPECT_TRUE(m.getHIntentList(kSettingsNs, QStringLiteral("AdditionalMessageIDs")).isEmpty());
    EXPECT_TRUE(m.getStringList(kRootNs, QStringLiteral("Capabilities")).isEmpty());
    EXPECT_EQ(m.getNumber(kRootNs, QStringLiteral("PollingIntervalInMinutes")), 0.0);
    EXPECT_FALSE(m.hasMember(kSettingsNs, QStringLiteral("RequestStatus")));
    EXPECT_FALSE(hasRecord(kVYNSettingsData));
    EXPECT_FALSE(hasRecord(kVYNData));
    EXPECT_EQ(total(), before) << "local reads ask no controller";
}

TEST_F(MetadataReads, LocalMembersAreReadFromTheRecordNotTheController)
{
    Json::Value r = rootPage();
    // The controller's page has 5 here and "Idle" as the RequestStatus, so 30 and "Staged" can
    // only come from the records.
    r["PollingIntervalInMinutes"] = 30;
    r.removeMember("NVKOLPID");
    writeRecord(kVYNData, r);
    Json::Value s = settingsPage();
    s["RequestStatus"] = "Staged";
    writeRecord(kVYNSettingsData, s);
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.getInteger(kRootNs, QStringLiteral("PollingIntervalInMinutes")), 30);
    // A record that exists but lacks the member gives this marker value, whereas without a record
    // file the same kind of read gives 0. Callers have to tell the two apart.
    EXPECT_EQ(m.getInteger(kRootNs, QStringLiteral("NVKOLPID")), -3276890) << "a missing local integer";
    EXPECT_EQ(m.getString(kRootNs, QStringLiteral("Missing")), QString());
    EXPECT_FALSE(m.getBool(kRootNs, QStringLiteral("Missing")));
    EXPECT_EQ(m.getString(kSettingsNs, QStringLiteral("RequestStatus")), QStringLiteral("Staged"));
    EXPECT_EQ(m.getStringList(kRootNs, QStringLiteral("Capabilities")), QStringList{"BundleRuntimeUpdate"});
    EXPECT_TRUE(m.hasMember(kRootNs, QStringLiteral("Mode")));
    bool ok = false;
    EXPECT_EQ(m.getNVToolsNS().getLongLong(QStringLiteral("PollingIntervalInMinutes"), ok), 30);
    EXPECT_EQ(m.getNVToolsSettingsNS().getString(QStringLiteral("RequestStatus"), ok), QStringLiteral("Staged"));
    const HSharedPtr reboot = m.getHIntent(kSettingsNs, QStringLiteral("RebootOptions"));
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->getString(QStringLiteral("Action"), ok), QStringLiteral("IfNeeded"));
}

// The unmapped name leads to a record file of its own, so the true value under "Settings" isn't
// seen through it until that second file is written.
TEST_F(MetadataReads, LowerCaseSettingsIsAClassOfItsOwn)
{
    Json::Value s = settingsPage();
    s["SaveLogs"] = true;
    writeRecord(kVYNSettingsData, s);
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_TRUE(m.getBool(kSettingsNs, QStringLiteral("SaveLogs")));
    EXPECT_FALSE(m.getBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")));
    Json::Value own(Json::objectValue);
    own["SaveLogs"] = true;
    writeRecord(QStringLiteral("settings"), own);
    EXPECT_TRUE(m.getBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")));
}

TEST_F(MetadataReads, ControllerNamespacesAreReadFromTheController)
{
    seed(kTaskSettings, parsed(R"({"TaskSettings": [], "Owner": "vyn", "Count": 3, "On": true})"));
    CVYNMetadataInterface &m = makeMetadata();
    const QString tasks = QStringLiteral("tasksettings");
    EXPECT_EQ(m.getString(tasks, QStringLiteral("Owner")), QStringLiteral("vyn"));
    EXPECT_EQ(m.getInteger(tasks, QStringLiteral("Count")), 3);
    EXPECT_TRUE(m.getBool(tasks, QStringLiteral("On")));
    // Reading a single value from a controller namespace throws when the member is missing, with
    // the same text as for a wrong type such as the string Owner read as an integer. Lists and
    // objects give an empty or null result instead.
    EXPECT_EQ(thrownBy([&] { m.getString(tasks, QStringLiteral("X")); }),
              QStringLiteral("Type mismatch when reading field X from Tesk"));
    EXPECT_EQ(thrownBy([&] { m.getInteger(tasks, QStringLiteral("Owner")); }),
              QStringLiteral("Type mismatch when reading field Owner from Tesk"));
    EXPECT_TRUE(m.getHIntentList(tasks, QStringLiteral("X")).isEmpty());
    EXPECT_TRUE(m.getStringList(tasks, QStringLiteral("X")).isEmpty());
    EXPECT_FALSE(m.getHIntent(tasks, QStringLiteral("X")));
    EXPECT_FALSE(hasRecord(tasks));
}

// When the namespace itself cannot be read there is no exception: the scalar reads give an empty
// string, 0 or false. A caller can't tell this from real values by the result alone.
TEST_F(MetadataReads, AnUnreadableControllerNamespaceGivesEmptyValues)
{
    service->script(script("GET", 500, 0, kTaskSettings));
    CVYNMetadataInterface &m = makeMetadata();
    const QString tasks = QStringLiteral("tasksettings");
    EXPECT_EQ(m.getString(tasks, QStringLiteral("Owner")), QString());
    EXPECT_EQ(m.getInteger(tasks, QStringLiteral("Count")), 0);
    EXPECT_FALSE(m.getBool(tasks, QStringLiteral("On")));
    EXPECT_FALSE(m.getHIntent(tasks, QStringLiteral("X")));
    EXPECT_TRUE(m.getHIntentList(tasks, QStringLiteral("X")).isEmpty());
}

// Even for a namespace held by the controller no request is sent, so false here doesn't mean that
// the controller lacks the member.
TEST_F(MetadataReads, HasMemberAsksOnlyTheLocalStore)
{
    CVYNMetadataInterface &m = makeMetadata();
    const size_t before = total();
    EXPECT_FALSE(m.hasMember(QStringLiteral("updatetaskqueue"), QStringLiteral("Members")));
    EXPECT_FALSE(m.hasMember(QStringLiteral("tasksettings"), QStringLiteral("TaskSettings")));
    EXPECT_EQ(total(), before);
}

TEST_F(MetadataReads, OperationModeComesFromTheControllerCache)
{
    Json::Value s = settingsPage();
    // Differs from the controller's "Offline" on purpose, to show which side answers.
    s["OperationMode"] = "Online";
    writeRecord(kVYNSettingsData, s);
    CVYNMetadataInterface &m = makeMetadata();
    EXPECT_EQ(m.getOperationMode(), QStringLiteral("Offline")) << "the controller's, not the record's";
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("operation mode: Offline")));
    // Taken after the first call has filled the cache; the second call must not add a read.
    const size_t reads = hits("GET", kSettings);
    m.getOperationMode();
    EXPECT_EQ(hits("GET", kSettings), reads) << "cached";
}

// The nullptr entry becomes an object without a MessageID, the "" entry one with an empty text.
// Both are left out and the others keep their order, so four objects give two identifiers.
TEST_F(MetadataReads, MessageIdsSkipObjectsWithoutOne)
{
    HIntentList list;
    // The element type is spelled out because it cannot be deduced from a mix of string literals
    // and nullptr.
    for (const char *id : std::initializer_list<const char *>{"VYN.1", "", nullptr, "VYN.3"}) {
        HSharedPtr item(new CHIntent(QStringLiteral("Message")));
        if (id)
            item->setString(QStringLiteral("MessageID"), QLatin1String(id));
        list.append(item);
    }
    EXPECT_EQ(CVYNMetadataInterface::extractMessageIds(list), (QStringList{"VYN.1", "VYN.3"}));
}

} // namespace
