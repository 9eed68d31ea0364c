// The record store's single-member reads and writes, the resets, the additional message and the
// first-use initialisation of each record class.
#include "jsoninterface_support.h"
#include "unopenablefile.h"

#include "namespaces/nvtoolsns.h"

#include <QDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory nobody may write into, root included (immutable), or writable again.
bool setWritable(const QString &dir, bool writable)
{
    const QByteArray name = QFile::encodeName(dir);
    // Permission bits do not hold root back, so chmod serves only other users. Mode 0500 still
    // allows listing and opening, which keeps the existing records readable.
    if (::geteuid() != 0)
        return ::chmod(name.constData(), writable ? 0700 : 0500) == 0;
    // The inode flags are changed through a descriptor. Opening read-only also works while the
    // directory is immutable, so the same path can undo the change.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the immutable bit changes; the other flags go back as they were read. If reading them
    // failed, done is already false and this value is never written.
    flags = writable ? (flags & ~FS_IMMUTABLE_FL) : (flags | FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        ::close(fd);
    return done;
}

// A class name is also the file name: CVYNData is stored as CVYNData.json in the vital directory.
const QString kVYN = QStringLiteral("CVYNData");
const QString kSettings = QStringLiteral("CVYNSettingsData");
const QString kMX = QStringLiteral("CMXData");

// One content of the record file; name becomes the suffix of the generated test's name.
struct ReadCase
{
    const char *name;
    const char *content; // null: no file
};

class RecordReads : public JsonStoreTest, public ::testing::WithParamInterface<ReadCase>
{};

// Without a loadable record the getters fall back to an empty string, 0, false or an empty list.
// The integer fallback differs from the one for a member missing in a good record, which is
// -3276890.
TEST_P(RecordReads, UnloadableRecordsReadAsMissingAndCreateNothing)
{
    if (GetParam().content)
        writeRecord(kVYN, GetParam().content);
    EXPECT_FALSE(m_store.hasRecordFile(kVYN));
    EXPECT_FALSE(m_store.hasMember(kVYN, "Mode"));
    EXPECT_EQ(m_store.getString(kVYN, "Mode"), QString());
    EXPECT_EQ(m_store.getInteger(kVYN, "PollingIntervalInMinutes"), 0);
    EXPECT_FALSE(m_store.getBool(kVYN, "IsSelfUpdate"));
    EXPECT_TRUE(m_store.getHIntentList(kVYN, "List").isEmpty());
    EXPECT_TRUE(m_store.getStringList(kVYN, "Capabilities").isEmpty());
    EXPECT_EQ(m_store.getNumber(kVYN, "PollingIntervalInMinutes"), 0.0);
    // Fails only if the file exists although this case wrote none; the other cases put it there
    // themselves.
    EXPECT_FALSE(exists(kVYN) && !GetParam().content) << "a read created the record file";
    EXPECT_FALSE(exists(kSettings));
}

INSTANTIATE_TEST_SUITE_P(Contents, RecordReads,
                         ::testing::Values(ReadCase{"Missing", nullptr}, ReadCase{"Empty", ""},
                                           ReadCase{"Null", "null"}, ReadCase{"NotJson", "{\"Mode\": "}),
                         [](const auto &info) { return std::string(info.param.name); });

using RecordStore = JsonStoreTest;

TEST_F(RecordStore, AGoodRecordReadsEachTypeAndMissingMembers)
{
    writeRecord(kVYN, R"({"Mode":"autostage","PollingIntervalInMinutes":7,"IsSelfUpdate":true,)"
                      R"("Ratio":2.25,"Capabilities":["A","B"],"List":[{"MessageID":"M1"}]})");
    EXPECT_TRUE(m_store.hasRecordFile(kVYN));
    EXPECT_TRUE(m_store.hasMember(kVYN, "Capabilities"));
    EXPECT_FALSE(m_store.hasMember(kVYN, "Verify"));
    EXPECT_EQ(m_store.getString(kVYN, "Mode"), "autostage");
    EXPECT_EQ(m_store.getInteger(kVYN, "PollingIntervalInMinutes"), 7);
    // This value tells an absent member from an unloadable record, which reads as 0.
    EXPECT_EQ(m_store.getInteger(kVYN, "Missing"), -3276890);
    EXPECT_TRUE(m_store.getBool(kVYN, "IsSelfUpdate"));
    EXPECT_EQ(m_store.getStringList(kVYN, "Capabilities"), QStringList({"A", "B"}));
    ASSERT_EQ(m_store.getHIntentList(kVYN, "List").size(), 1);
    // getNumber drops the fraction: the stored 2.25 reads as 2.0.
    EXPECT_EQ(m_store.getNumber(kVYN, "Ratio"), 2.0);
    EXPECT_EQ(m_store.getNumber(kVYN, "Missing"), -3276890.0);
}

TEST_F(RecordStore, AWriteWithAnETagAndSyncedSetsAllThreeInOneRewrite)
{
    writeRecord(kVYN, R"({"Mode":"ondemand","etag":"old","isWriteSynced":false})");
    ASSERT_EQ(m_store.setString(kVYN, "Mode", "autostage", "W/\"7\"", true), 0);
    const HSharedPtr record = stored(kVYN);
    bool ok = false;
    EXPECT_EQ(record->getString("Mode", ok), "autostage");
    EXPECT_EQ(record->getString("etag", ok), "W/\"7\"");
    EXPECT_TRUE(record->getBool("isWriteSynced", ok));
    // The log line appears once per rewrite of the file, so a count of 1 shows that member, etag
    // and flag went out together and no reader could meet one without the others.
    EXPECT_EQ(loggedCount(CLogger::Info, "Writing to Metadata in File: " + recordPath(kVYN)), 1);
}

// An empty etag and a false synced argument mean "leave as stored", not "clear".
TEST_F(RecordStore, AnUnsyncedWriteWithoutETagKeepsTheStoredFlags)
{
    writeRecord(kVYN, R"({"Mode":"ondemand","etag":"old","isWriteSynced":false})");
    ASSERT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 0);
    bool ok = false;
    EXPECT_EQ(stored(kVYN)->getString("etag", ok), "old");
    EXPECT_FALSE(stored(kVYN)->getBool("isWriteSynced", ok));
    // ok shows that the flag is really stored as false and is not just the result for a missing
    // member.
    EXPECT_TRUE(ok);
}

TEST_F(RecordStore, EachWriteStoresItsTypeAndATypeClashKeepsTheMember)
{
    writeRecord(kVYN, R"({"Count":3,"Mode":"x"})");
    EXPECT_EQ(m_store.setInteger(kVYN, "Interval", 9, "", false), 0);
    EXPECT_EQ(m_store.setBool(kVYN, "Flag", true, "", false), 0);
    EXPECT_EQ(m_store.setNumber(kVYN, "Ratio", 1.5, "", false), 0);
    // Count holds an integer, so the string is dropped with a warning, yet the call gives 0 and
    // still stores the etag. A result of 0 therefore does not prove that the member changed.
    EXPECT_EQ(m_store.setString(kVYN, "Count", "text", "e1", true), 0);
    const HSharedPtr record = stored(kVYN);
    bool ok = false;
    EXPECT_EQ(record->getLongLong("Interval", ok), 9);
    EXPECT_TRUE(record->getBool("Flag", ok));
    EXPECT_EQ(record->getDouble("Ratio", ok), 1.5);
    EXPECT_EQ(record->memberType("Count"), int(CHIntent::LongLongType));
    EXPECT_EQ(record->getString("etag", ok), "e1");
    EXPECT_EQ(m_log.messagesOf(CLogger::Warn).size(), 1);
    EXPECT_TRUE(m_log.messagesOf(CLogger::Warn).value(0).contains("Count"));
    EXPECT_TRUE(m_log.messagesOf(CLogger::Warn).value(0).contains(kVYN));
}

// These two names have no record of their own: the write is refused with 1 before any file
// appears.
TEST_F(RecordStore, AWriteToAClassWithoutRecordGivesOneAndCreatesNothing)
{
    EXPECT_EQ(m_store.setBool("Settings", "SaveLogs", true, "", false), 1);
    EXPECT_EQ(m_store.setString("tasksettings", "A", "b", "", false), 1);
    EXPECT_EQ(QDir(m_vital).entryList({"*.json"}, QDir::Files), QStringList());
}

TEST_F(RecordStore, AnUnwritableVitalDirectoryGivesOneAndNamesTheFile)
{
    writeRecord(kVYN, R"({"Mode":"ondemand"})");
    // Shows that the record loads beforehand, so the later failure can only come from the
    // directory.
    ASSERT_EQ(m_store.getString(kVYN, "Mode"), "ondemand");
    ASSERT_EQ(m_store.setString(kVYN, "Mode", "ondemand", "", false), 0); // the lock file now exists
    ASSERT_TRUE(setWritable(m_vital, false));
    EXPECT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 1);
    // Made writable again before the remaining checks, since the temporary root could not be
    // cleared while its directory is locked. The check above is an EXPECT, so its failure does not
    // skip this line.
    ASSERT_TRUE(setWritable(m_vital, true));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to write the record file " + recordPath(kVYN)));
    // The failed write left the old record whole.
    EXPECT_EQ(m_store.getString(kVYN, "Mode"), "ondemand");
}

// resetRecord deletes the file of whatever name it gets. For a class with first-use defaults it
// also makes the next write initialise again, which is how ServiceState comes back below.
TEST_F(RecordStore, ResetRecordClearsOnlyAFlaggedClassAndDeletesAnyFile)
{
    ASSERT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 0);
    writeRecord("anything", "{}");
    m_store.resetRecord("anything");
    EXPECT_FALSE(exists("anything"));
    EXPECT_TRUE(exists(kVYN));
    m_store.resetRecord(kVYN);
    EXPECT_FALSE(exists(kVYN));
    ASSERT_EQ(m_store.setString(kVYN, "Verify", "x", "", false), 0);
    EXPECT_EQ(m_store.getString(kVYN, "ServiceState"), "Disabled");
    EXPECT_EQ(m_store.getString(kVYN, "Verify"), "x");
    EXPECT_EQ(m_store.resetSystemInventory(), 1);
}

TEST_F(RecordStore, ResetRequestStatusEmptiesTheRequestMembersAfterAnAdditionalMessage)
{
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Staging", "", false), 0);
    ASSERT_EQ(m_store.setString(kSettings, "MessageID", "M9", "", false), 0);
    // Leaves the progress message in the list member, which the reset must then empty as well.
    m_store.setAdditionalMessage("VYN0001", {"a"}, false);
    EXPECT_EQ(m_store.resetRequestStatus(), 0);
    const HSharedPtr record = stored(kSettings);
    bool ok = false;
    EXPECT_EQ(record->getString("RequestStatus", ok), "Idle");
    EXPECT_EQ(record->getString("MessageID", ok), "");
    EXPECT_EQ(record->getString("UriBaseline", ok), "None");
    EXPECT_EQ(record->getString("UriBaselineVersion", ok), "");
    EXPECT_EQ(record->listSize("AdditionalMessageIDs"), 0);
    // The list stays in the record as an empty array; a size of 0 alone would not show that the
    // member is still there.
    EXPECT_TRUE(rawRecord(kSettings).contains("\"AdditionalMessageIDs\":[]"));
    // A write of the wrong type would be dropped with a warning, so a quiet log shows that the
    // reset's values were accepted.
    EXPECT_TRUE(m_log.messagesOf(CLogger::Warn).isEmpty());
}

// The list the controller gets: the message with its arguments first, the rest empty.
TEST_F(RecordStore, AdditionalMessageKeepsOneMessage)
{
    m_store.setAdditionalMessage("VYN0001", {}, false);
    EXPECT_FALSE(exists(kSettings)) << "the message initialises nothing";
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Staging", "e", true), 0);
    m_store.setAdditionalMessage("VYN0001", {}, false);
    // The argument is split at its comma: "x,y" is read back as the two arguments x and y.
    m_store.setAdditionalMessage("VYN0002", {"x,y"}, true);
    const HIntentList list = m_store.getHIntentList(kSettings, "AdditionalMessageIDs");
    // The list has a fixed length of ten: the new message takes the first place and nine entries
    // have an empty MessageID, so VYN0001 is gone.
    ASSERT_EQ(list.size(), 10);
    bool ok = false;
    EXPECT_EQ(list.at(0)->getString("MessageID", ok), "VYN0002");
    EXPECT_EQ(list.at(0)->getStringList("MessageArgs", ok), (QStringList{"x", "y"}));
    for (const HSharedPtr &entry : list.mid(1))
        EXPECT_EQ(entry->getString("MessageID", ok), "");
    // Neither message call touched the etag stored by the write before them.
    EXPECT_EQ(m_store.getString(kSettings, "etag"), "e");
}

// The same member is filled in two ways: setHIntentList stores just the entries given, here two,
// while setAdditionalMessage brings it back to ten. Neither may be refused because of what the
// other left.
TEST_F(RecordStore, AnObjectListReplacesTheProgressMessageAndBack)
{
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Staging", "", false), 0);
    m_store.setAdditionalMessage("VYN0001", {}, false);
    HSharedPtr message(new CHIntent);
    message->setString("MessageID", "VYN0003");
    ASSERT_EQ(m_store.setHIntentList(kSettings, "AdditionalMessageIDs", {message, message}, "", false), 0);
    const HIntentList list = m_store.getHIntentList(kSettings, "AdditionalMessageIDs");
    ASSERT_EQ(list.size(), 2);
    bool ok = false;
    EXPECT_EQ(list.at(0)->getString("MessageID", ok), "VYN0003");
    m_store.setAdditionalMessage("VYN0004", {}, false);
    ASSERT_EQ(m_store.getHIntentList(kSettings, "AdditionalMessageIDs").size(), 10);
    EXPECT_EQ(m_store.getHIntentList(kSettings, "AdditionalMessageIDs").at(0)->getString("MessageID", ok), "VYN0004");
}

// ---- first-use initialisation ----

TEST_F(RecordStore, TheFirstWriteOnAFreshHostWritesEveryDefaultThenTheMember)
{
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Staging", "", false), 0);
    EXPECT_TRUE(logged(CLogger::Info, "baseline URI: None"));
    const HSharedPtr record = stored(kSettings);
    bool ok = false;
    EXPECT_EQ(record->getString("RequestStatus", ok), "Staging");
    EXPECT_EQ(record->getString("UriBaseline", ok), "None");
    EXPECT_EQ(record->getLongLong("StageRetryCount", ok), 2);
    // The default is true, and the false passed with the write does not clear it.
    EXPECT_TRUE(record->getBool("isWriteSynced", ok));
    ASSERT_TRUE(record->getHIntent("RebootOptions", ok));
    EXPECT_EQ(record->getHIntent("RebootOptions", ok)->getString("Action", ok), "IfNeeded");
    // Two rewrites: first the defaults, then the record with RequestStatus changed from its
    // default to Staging.
    EXPECT_EQ(loggedCount(CLogger::Info, "Writing to Metadata in File: " + recordPath(kSettings)), 2);
}

// Initialisation is remembered per class in the store, not worked out from the file on each write.
// A record that disappears later is therefore not rebuilt until resetRecord clears that memory.
TEST_F(RecordStore, InitialisationRunsOncePerClassAndAgainAfterAReset)
{
    writeRecord(kMX, R"({"BaselineUri":""})");
    ASSERT_EQ(m_store.setString(kMX, "InstallType", "FirmwareOnly", "", false), 0);
    ASSERT_EQ(m_store.setString(kMX, "InstallType", "FirmwareOnly", "", false), 0);
    // Two writes, one message: the second write skipped the initialisation.
    EXPECT_EQ(loggedCount(CLogger::Info, "MX DB already initialised"), 1);
    EXPECT_FALSE(m_store.hasMember(kMX, "InstallState")) << "a loading record is left as it is";
    QFile::remove(recordPath(kMX));
    // The class counts as initialised, so the missing file makes the write fail instead of
    // bringing the defaults back.
    EXPECT_EQ(m_store.setString(kMX, "InstallType", "x", "", false), 1);
    EXPECT_FALSE(exists(kMX));
    m_store.resetRecord(kMX);
    ASSERT_EQ(m_store.setString(kMX, "InstallType", "x", "", false), 0);
    EXPECT_TRUE(m_store.hasMember(kMX, "InstallState"));
}

// A file that can be read but not parsed counts as no record: the defaults replace it, then the
// member is set. A file that cannot be opened is treated differently, as the next test shows.
TEST_F(RecordStore, ARecordThatIsNotJsonIsReplacedByTheDefaults)
{
    writeRecord(kVYN, "not json");
    ASSERT_EQ(m_store.setInteger(kVYN, "NVKOLPID", 42, "", false), 0);
    EXPECT_EQ(m_store.getInteger(kVYN, "NVKOLPID"), 42);
    EXPECT_EQ(m_store.getInteger(kVYN, "PollingIntervalInMinutes"), 5);
}

TEST_F(RecordStore, AnExistingRecordThatCannotBeReadIsNeverReplacedByTheDefaults)
{
    // The path exists but opening it fails, so the store cannot know what the record holds and
    // must not overwrite it.
    ASSERT_TRUE(makeUnopenableFile(recordPath(kVYN)));
    EXPECT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 1);
    CNVToolsNS ns;
    ns = *CHIntent::fromJson(R"({"Mode":"autostage","PollingIntervalInMinutes":5})");
    EXPECT_EQ(m_store.saveNVToolsNS(ns, "\"1\""), 1) << "a failure, not the write-sync rule's refusal";
    EXPECT_TRUE(m_store.isRecordUnreadable(kVYN));
    // Writing the defaults would have put a regular file at this path.
    EXPECT_FALSE(QFileInfo(recordPath(kVYN)).isFile()) << "the file is left as it is";
    EXPECT_TRUE(
        logged(CLogger::Error, "The record file " + recordPath(kVYN) + " cannot be read: No such device or address"));
    EXPECT_EQ(loggedCount(CLogger::Info, "Writing to Metadata in File: " + recordPath(kVYN)), 0);

    // Once it reads again, the first use is tried again.
    ASSERT_TRUE(QFile::remove(recordPath(kVYN)));
    // The failed attempts did not mark the class as initialised, so this write creates the
    // defaults first. Compare the MX record above, where the file vanished after a successful
    // initialisation and the write gave 1.
    EXPECT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 0);
    EXPECT_EQ(m_store.getInteger(kVYN, "PollingIntervalInMinutes"), 5);
}

// Initialisation covers only the class being written: two other classes get their records here
// while CVYNData stays absent until its own first write.
TEST_F(RecordStore, TheFirstWriteOfAnotherClassLeavesTheRootRecordToItsOwnFirstWrite)
{
    ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Staging", "", false), 0);
    ASSERT_EQ(m_store.setString(kMX, "InstallType", "FirmwareOnly", "", false), 0);
    EXPECT_FALSE(exists(kVYN));
    ASSERT_EQ(m_store.setString(kVYN, "Mode", "autostage", "", false), 0);
    EXPECT_EQ(m_store.getString(kVYN, "ServiceState"), "Disabled");
}

TEST_F(RecordStore, TheInitialisationsCalledDirectlyLeaveALoadingRecord)
{
    writeRecord(kSettings, R"({"RequestStatus":"Staged"})");
    m_store.initVYNSettingsDB();
    m_store.initSystemInventoryDB();
    // The first call creates the inventory record; the second finds it and only logs that.
    m_store.initSystemInventoryDB();
    EXPECT_EQ(m_store.getString(kSettings, "RequestStatus"), "Staged");
    EXPECT_TRUE(logged(CLogger::Info, "VYNSettings DB already initialised"));
    EXPECT_TRUE(logged(CLogger::Info, "The System Inventory DB has already been initialized"));
    EXPECT_TRUE(m_store.hasMember("CSystemInventory", "ComponentInventory"));
}

} // namespace
