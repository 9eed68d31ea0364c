// The start-up operations against the simulator: records rebuilt from their defaults, the provider
// synchronisation and its migration, the installing backup and the commands run on the service's
// own behalf.
#include "nvtoolsapplication_itest_support.h"

#include "hintent/cnvtoolssysteminventoryns.h"
#include "config/setcommandexecutor.h"
#include "taskqueue/teskqueuedupdateexecutor.h"

#include "consoleoutput.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace apptest;

// Agent root type one minor version behind the 4_7_0 that the tests below treat as current;
// olderProvider seeds it to provoke a migration.
const char kOldType[] = "#VYN.v4_6_0.VYN";
// Agent paths, without the host root: file access puts root.path() in front, while the import
// messages name them as they stand here. A self-update migration imports this first one, a plain
// migration the one in the vital directory.
const QString kSelfUpdateBackup = QStringLiteral("/opt/vyn/tmp/backup_cfg_selfupdate.dat");
const QString kVitalBackup = QStringLiteral("/opt/vyn/vital/backup_cfg.dat");
const QString kOldBackup = QStringLiteral("/opt/vyn/tmp/backup_cfg.dat");
const QString kInstallingBackup = QStringLiteral("/opt/vyn/config/backup_cfg_installing.dat");

// While it lives, the calling thread alone lacks the right to override file permissions, so that a
// directory without write permission stops it although the tests run as root.
class CWithoutPermissionOverride
{
public:
    // The scope of the object is the scope of the restriction, so keep it around just the call
    // under test. The destructor raises the capability again without looking at what was effective
    // before.
    CWithoutPermissionOverride() { setOverride(false); }
    ~CWithoutPermissionOverride() { setOverride(true); }
    CWithoutPermissionOverride(const CWithoutPermissionOverride &) = delete;
    CWithoutPermissionOverride &operator=(const CWithoutPermissionOverride &) = delete;

private:
    // Reads the thread's capability sets, changes one bit of the effective set and writes them
    // back. The permitted set stays as read, and that is what lets the destructor raise the bit
    // again.
    static void setOverride(bool on)
    {
        // Version 3 of the interface passes each set as two 32-bit halves, hence the array of two
        // below; pid 0 means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return;
        // CAP_DAC_OVERRIDE is capability 1, so the mask is 1u << 1 = 2 and lies in data[0], which
        // covers capabilities 0 to 31.
        const __u32 bit = 1u << CAP_DAC_OVERRIDE;
        data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
        syscall(SYS_capset, &header, data);
    }
};

// An import run: the file as the agent names it, whether the system inventory was imported too,
// and the flags the run is started with.
struct CImportRun
{
    // Path below the host root, compared literally with the rest of the "Importing from config
    // file" message.
    QString file;
    // Seen in the log as an inventory message that follows the run's reading message.
    bool everything;
    // This flag and the next are inputs for starting a run; expectImports compares just the file
    // and the inventory flag.
    bool service;
    bool bootEnvironment;
};

// A backup export: the file's agent path (below the host root) and whether it holds the internal state.
struct CExportRun
{
    // expectExports puts the host root in front before comparing, because the export messages
    // carry the full host path, unlike those of the imports.
    QString file;
    bool fullState;
};

// A configuration file the imports read.
const QByteArray kReadableBackup("# settings\n");
// A file the reader refuses: a value before any keyword.
const QByteArray kUnreadableBackup("Mode=autostage\n");

// Judges the start-up operations from outside: by their results, the records on disk, the
// simulator's resources and request counts, and the log. The import and export checks read the log
// from mark onwards, so a test with several cases restarts the journal for each case.
class ApplicationStartUp : public AppTest
{
protected:
    // Forgets the log entries so far.
    void restartJournal() { mark = entries().size(); }
    // The log entries since the last restart, white space removed.
    QStringList recentMessages() const
    {
        QStringList found;
        for (const auto &entry : entries().mid(mark))
            found << squeezed(entry.second);
        return found;
    }
    // The IMPORTCONFIG runs since the last restart, in order, with the file they read and whether
    // they imported the system inventory.
    void expectImports(const QList<CImportRun> &expected) const
    {
        // The messages are compared without white space, so the prefix is squeezed in the same
        // way; what follows it in a message is the file name.
        const QString reading = squeezed(QStringLiteral("Importing from config file "));
        QList<QPair<QString, bool>> runs;
        for (const QString &message : recentMessages()) {
            // A reading message opens a run, and a later inventory message belongs to the run
            // opened last. Reading, inventory, reading thus gives two runs, the first with true
            // and the second with false. An inventory message before the first run is ignored.
            if (message.startsWith(reading))
                runs.append({message.mid(reading.size()), false});
            else if (!runs.isEmpty() && message == squeezed(QStringLiteral("Importing system inventory content")))
                runs.last().second = true;
        }
        // The sizes must agree before the loop indexes both lists. A fatal assertion leaves just
        // this helper, and the calling test goes on.
        ASSERT_EQ(runs.size(), expected.size());
        for (int index = 0; index < runs.size(); ++index) {
            EXPECT_EQ(runs[index].first, expected[index].file);
            EXPECT_EQ(runs[index].second, expected[index].everything) << expected[index].file.toStdString();
        }
    }
    // The backup exports since the last restart, in order, written or failed; a written one holds
    // the internal state as asked.
    void expectExports(const QList<CExportRun> &expected) const
    {
        // Both patterns match squeezed text: "Exported to /x/a.dat successfully" arrives as
        // "Exportedto/x/a.datsuccessfully" and captures "/x/a.dat". A change in the wording of
        // either message makes the exports disappear from the count.
        static const QRegularExpression done(QStringLiteral("^Exportedto(.*)successfully$"));
        static const QRegularExpression failed(QStringLiteral("^Failedtoexport:Unabletocreate(.*)file$"));
        QStringList files;
        QList<bool> written;
        for (const QString &message : recentMessages()) {
            const QRegularExpressionMatch ok = done.match(message);
            const QRegularExpressionMatch refused = failed.match(message);
            // Failed attempts are listed too, so a test can demand that an export was tried
            // although it wrote nothing.
            if (ok.hasMatch() || refused.hasMatch()) {
                files << (ok.hasMatch() ? ok : refused).captured(1);
                written << ok.hasMatch();
            }
        }
        ASSERT_EQ(files.size(), expected.size()) << files.join(' ').toStdString();
        for (int index = 0; index < files.size(); ++index) {
            const CExportRun &e = expected[index];
            EXPECT_EQ(files[index], root.path() + e.file);
            // The file is read now and not at the time of its message, so after two exports to one
            // path both entries are judged by the final content. A failed export has no content to
            // judge.
            if (written[index]) {
                EXPECT_EQ(contents(e.file).startsWith("[<ISSELFUPDATE>]"), e.fullState) << e.file.toStdString();
            }
        }
    }
    void writeFile(const QString &path, const QByteArray &text) const
    {
        // Opening a QFile creates the file but not its directories, so the parent path has to
        // exist first.
        root.make(QFileInfo(path).path());
        QFile file(root.path() + path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // The service installed and running, so that an imported automatic mode registers nothing anew.
    void serviceRunning() const
    {
        writeFile(QStringLiteral("/opt/vyn/bin/vynd.sh"), "#!/bin/sh\n");
        // The pid is that of the test process itself, so it belongs to a live process for as long
        // as the test runs.
        writeFile(QStringLiteral("/var/run/vmware/daemon-vyn-vyn.pid"), QByteArray::number(qint64(::getpid())));
    }
    // The flag selects the content, not the permissions: a file that is not readable here can be
    // opened, but the import refuses its text.
    void touch(const QString &path, bool readable = true) const
    {
        writeFile(path, readable ? kReadableBackup : kUnreadableBackup);
    }
    QByteArray contents(const QString &path) const
    {
        QFile file(root.path() + path);
        // A missing file and an empty one both give an empty array; use exists() where the
        // difference matters.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool exists(const QString &path) const { return QFileInfo::exists(root.path() + path); }
    // The agent's root resource of an older version, with the given root members.
    void olderProvider(const Json::Value &members = Json::Value(Json::objectValue))
    {
        service->setAgentRootType(kOldType);
        // The given members replace those of the same name on the simulator's page or are added to
        // it; the other members stay.
        Json::Value r = rootPage();
        for (const std::string &name : members.getMemberNames())
            r[name] = members[name];
        seed(kRoot, r);
    }
    // One upload of the message registry per provider registration.
    size_t registryUploads() const
    {
        // The count runs from the start of the simulator's request log, so tests note it
        // beforehand and compare the difference.
        return hits("PUT", "/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/");
    }
    // A setting that a reset of the records would lose.
    static Json::Value interval42()
    {
        Json::Value members;
        members["PollingIntervalInMinutes"] = 42;
        return members;
    }
    // Index of the first log entry that recentMessages returns. It stays 0 unless a test restarts
    // the journal, and then the checks cover the whole log, set-up included.
    int mark = 0;

    std::string providerLink() const
    {
        // Reads the collection as it is now. A migration deletes this member, so a test that
        // counts the DELETE afterwards must fetch the link before it starts the run.
        return service->resource(kProviders)["Members"][0]["@odata.id"].asString();
    }
};

TEST_F(ApplicationStartUp, DeletedRecordsComeBackOnTheNextTickOfARunThatInitialisedThem)
{
    CNVTOOLSApplication &a = makeApp();
    a.pollOnce();
    // QFile::remove fails for a missing file, so these assertions also prove that the records
    // existed after the first tick. They are deleted under the living application, which has to
    // notice the loss by itself.
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory})
        ASSERT_TRUE(QFile::remove(recordPath(cls))) << cls.toStdString();
    clock.advance(5000);
    a.pollOnce();

    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory})
        EXPECT_TRUE(hasRecord(cls)) << cls.toStdString();
    EXPECT_EQ(record(kVYNData)["StagingDirectory"].asString(), "/opt/vyn/tmp/stagingdirectory");
    EXPECT_EQ(record(kVYNData)["Mode"].asString(), "autostage");
    EXPECT_EQ(record(kVYNSettingsData)["RebootOptions"]["DelaySeconds"].asInt(), 60);
    EXPECT_TRUE(loggedInfo("The VYN DB has been initialized with default Schema values"));
    EXPECT_TRUE(loggedInfo("The VYN Settings DB has been initialized with default Schema values"));
    EXPECT_TRUE(loggedInfo("initializing System Inventory Db"));
    EXPECT_FALSE(logged(CLogger::Error, "Failed to initialize DB with default Schema values"));
}

TEST_F(ApplicationStartUp, MissingDefaultsLeaveTheRecordsMissing)
{
    // Both the defaults and the records built from them have to go: with a record still in place
    // there would be nothing to rebuild, and with the defaults present it would come back.
    QFile::remove(dataFile("VYN_Mk10.json"));
    QFile::remove(dataFile("VYNSettings.json"));
    QFile::remove(recordPath(kVYNData));
    QFile::remove(recordPath(kVYNSettingsData));
    makeApp().initialiseDatabases();

    EXPECT_FALSE(hasRecord(kVYNData));
    EXPECT_FALSE(hasRecord(kVYNSettingsData));
    EXPECT_TRUE(loggedInfo("Could not get the HIntent content from schema file"));
}

TEST_F(ApplicationStartUp, DefaultsFileMustHoldAJsonObject)
{
    CNVTOOLSApplication &a = makeApp();
    CNVToolsNS object;
    // A marker for the object's content: it must survive each failed load and vanish with the
    // successful one, which shows that a load replaces the object and does not merge into it.
    object.setString(QStringLiteral("Kept"), QStringLiteral("yes"));
    const QString path = root.path() + QStringLiteral("/defaults.json");
    // The first text is valid JSON but an array, the second breaks off inside an object. Both must
    // be refused.
    for (const QByteArray &text : {QByteArray("[1, 2]"), QByteArray("{\"Mode\": ")}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes the buffered text, so the loader opens a complete file.
        file.close();
        // The result is an error flag: true means that nothing was loaded, false that the defaults
        // are in the object.
        EXPECT_TRUE(a.loadDefaultsFromSchemaFile(path, object)) << text.toStdString();
    }
    EXPECT_TRUE(a.loadDefaultsFromSchemaFile(root.path() + QStringLiteral("/missing.json"), object));
    EXPECT_TRUE(object.hasMember(QStringLiteral("Kept")));
    EXPECT_FALSE(a.loadDefaultsFromSchemaFile(dataFile("VYN_Mk10.json"), object));
    EXPECT_FALSE(object.hasMember(QStringLiteral("Kept")));
    EXPECT_TRUE(object.hasMember(QStringLiteral("PollingIntervalInMinutes")));
}

TEST_F(ApplicationStartUp, CurrentProviderIsNotMigrated)
{
    // The version is written in two ways, with underscores after a "v" or with dots, and both must
    // count as current. The result 1 stands for no migration, 0 for a completed one.
    for (const char *type : {"#VYN.v4_7_0.VYN", "#VYN.4.7.0.VYN"}) {
        service->setAgentRootType(type);
        seed(kRoot, rootPage());
        EXPECT_EQ(makeApp().syncProviderInfo(true), 1) << type;
        app.reset();
    }
    // Asked after the loop, so one check covers both spellings.
    EXPECT_EQ(hits("DELETE", providerLink()), 0u);
    EXPECT_TRUE(loggedInfo("The provider type from ZEP is #VYN.v4_7_0.VYN and the nvvynversion is 4_7_0"));
}

TEST_F(ApplicationStartUp, SelfUpdateMigrationExportsRemovesResetsRegistersAndImports)
{
    Json::Value members = interval42();
    members["IsSelfUpdate"] = true;
    olderProvider(members);
    // The flag and the interval are set in the local record as well as on the controller, so both
    // sides agree before the migration starts.
    setRecordMember(kVYNData, "IsSelfUpdate", true);
    setRecordMember(kVYNData, "PollingIntervalInMinutes", 42);
    // This plain text is overwritten by the migration's own export; the check below finds the
    // internal state marker at the start of the file.
    touch(kSelfUpdateBackup);
    serviceRunning();
    // Taken before the run, because the removal takes this member out of the collection.
    const std::string provider = providerLink();
    const size_t registered = registryUploads();

    EXPECT_EQ(makeApp().syncProviderInfo(true), 0);

    EXPECT_EQ(hits("DELETE", provider), 1u);
    EXPECT_EQ(registryUploads(), registered + 1);
    const int exported = positionOf("Exported to " + root.path() + kSelfUpdateBackup + " successfully");
    const int removing = positionOf("Provider Migration: Removing VYN external provider");
    const int removed = positionOf("Successfully removed VYN external Provider");
    const int importing = positionOf("Importing settings from backup");
    const int importRun = positionOf("Importing configuration settings");
    const int imported = positionOf("Imported settings from backup successfully");
    // The lower bound matters: a missing message has a negative position, which would otherwise
    // pass as the earliest. Once the first position is at least 0, the strict chain forces the
    // later messages to exist too. The export must come before the removal, since the reset loses
    // the settings that the import brings back.
    EXPECT_TRUE(0 <= exported && exported < removing && removing < removed && removed < importing
                && importing < importRun && importRun < imported);
    // The self-update file holds the internal state, the regular backup in the vital directory
    // does not.
    expectExports({{kSelfUpdateBackup, true}, {kVitalBackup, false}});
    expectImports({{kSelfUpdateBackup, true, true, false}}); // a self-update imports the inventory too
    EXPECT_EQ(service->resource(kRoot)["PollingIntervalInMinutes"].asInt(), 42) << "the backup restored it";
    EXPECT_TRUE(loggedInfo("Self Update flag on ZEP is 1"));
    // The flag was true on both sides before the run and must be cleared on both, or the next
    // start would see a self-update again.
    EXPECT_FALSE(record(kVYNData)["IsSelfUpdate"].asBool());
    EXPECT_FALSE(service->resource(kRoot)["IsSelfUpdate"].asBool());
}

TEST_F(ApplicationStartUp, FailedRemovalResetsNothing)
{
    olderProvider(interval42());
    touch(kVitalBackup);
    setRecordMember(kVYNData, "PollingIntervalInMinutes", 42);
    // The controller refuses the removal. The old provider then stays registered, so the record
    // has to keep its 42 as well.
    service->script(script("DELETE", 500, 3, providerLink()));

    EXPECT_NE(makeApp().syncProviderInfo(true), 0);

    EXPECT_TRUE(logged(CLogger::Error, "Failed to remove the VYN external Provider"));
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"].asInt(), 42);
    EXPECT_FALSE(loggedInfo("Importing settings from backup"));
    // A backup was already there, so none is written before the removal; compare the test without
    // any backup, where the export comes first.
    expectExports({});
    expectImports({});
}

TEST_F(ApplicationStartUp, ARemovalAnsweredWithoutContentMigrates)
{
    olderProvider(interval42());
    touch(kVitalBackup);
    // A success answer without a body must count as a removal just like one with a body.
    service->answerDeletesWithoutContent(true);
    const std::string provider = providerLink();

    EXPECT_EQ(makeApp().syncProviderInfo(true), 0);

    EXPECT_EQ(hits("DELETE", provider), 1u);
    EXPECT_FALSE(logged(CLogger::Error, "Failed to remove the VYN external Provider"));
    EXPECT_TRUE(loggedInfo("Successfully removed VYN external Provider"));
    EXPECT_TRUE(loggedInfo("Imported settings from backup successfully"));
    expectImports({{kVitalBackup, false, false, false}});
}

TEST_F(ApplicationStartUp, MigrationWithoutAnyBackupExportsFirst)
{
    olderProvider();
    serviceRunning();
    const std::string provider = providerLink();

    EXPECT_EQ(makeApp().syncProviderInfo(false), 0);

    EXPECT_EQ(hits("DELETE", provider), 1u);
    // With no backup on disk the settings would be lost with the provider, so the export has to be
    // in the log before the removal is.
    const int exported = positionOf("Exported to " + root.path() + kVitalBackup + " successfully");
    EXPECT_TRUE(0 <= exported && exported < positionOf("Successfully removed VYN external Provider"));
    EXPECT_TRUE(positionOf("Importing settings from backup") < positionOf("Importing configuration settings"));
    EXPECT_TRUE(loggedInfo("Imported settings from backup successfully"));
    // Two exports go to the same path in this run, and the single import reads that file without
    // the system inventory.
    expectExports({{kVitalBackup, false}, {kVitalBackup, false}});
    expectImports({{kVitalBackup, false, false, false}});
}

TEST_F(ApplicationStartUp, FailedExportStopsTheMigrationBeforeTheRemoval)
{
    olderProvider(interval42());
    const std::string provider = providerLink();
    setRecordMember(kVYNData, "PollingIntervalInMinutes", 42);
    CNVTOOLSApplication &a = makeApp();
    QString etag;
    // The controller session and the records the migration reads exist beforehand.
    a.metadataInterface()->getNVVYNProviderType(etag);
    CNVToolsSystemInventoryNS inventory;
    a.metadataInterface()->getSystemInventoryNS(inventory);
    const QString vital = root.path() + QStringLiteral("/opt/vyn/vital");
    // Creating a file needs write permission on its directory, opening an existing one does not.
    // With the lock file made in advance, the directory's protection hits the export and not the
    // locking of the records.
    QFile lock(vital + QStringLiteral("/records.lock"));
    // Append creates a missing file and leaves the content of an existing one alone.
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Append));
    lock.close();
    const QFile::Permissions permissions = QFile::permissions(vital);
    // The directory can still be listed and entered but takes no new files, so reading the records
    // works while creating backup_cfg.dat fails.
    ASSERT_TRUE(QFile::setPermissions(vital, QFile::ReadOwner | QFile::ExeOwner));
    int result = -1;
    {
        // Root would ignore the directory's permissions, so the override is dropped for this one
        // call and is back at the end of the block.
        CWithoutPermissionOverride unprivileged;
        result = a.syncProviderInfo(true);
    }

    // Put back before the checks, so that later writes to the directory work again.
    QFile::setPermissions(vital, permissions);

    EXPECT_EQ(result, 1);
    // The inventory record was created before the directory was locked, so the failure under test
    // is that of the export alone.
    EXPECT_FALSE(logged(CLogger::Error, "Failed to write the record file " + vital + "/CSystemInventory.json"));

    EXPECT_EQ(hits("DELETE", provider), 0u);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"].asInt(), 42);
    EXPECT_EQ(loggedCount(CLogger::Error, "Provider Migration: no configuration backup exists and the export to "
                                          "/opt/vyn/vital/backup_cfg.dat failed; the VYN external provider is not "
                                          "removed"),
              1);
    // The failed attempt counts as one export; its content is not examined.
    expectExports({{kVitalBackup, false}});
    expectImports({});
}

TEST_F(ApplicationStartUp, ProviderBelow250ImportsTheOldBackupOfTheLogDirectory)
{
    Json::Value members;
    // 2.4.1 lies below the 250 bound named in the log, and the version is set on the controller
    // and in the record alike.
    members["ServiceVersion"] = "2.4.1";
    olderProvider(members);
    setRecordMember(kVYNData, "ServiceVersion", "2.4.1");
    // The content is one the reader refuses, so the import is attempted and fails. The attempt
    // still appears in expectImports, because the file is named in the log before its text is
    // refused.
    touch(kOldBackup, false);

    EXPECT_EQ(makeApp().syncProviderInfo(true), 1);

    EXPECT_TRUE(loggedInfo("Provider version is lower than 250"));
    EXPECT_TRUE(loggedInfo("Unable to import settings from backup"));
    expectImports({{kOldBackup, false, true, false}});
}

TEST_F(ApplicationStartUp, EmptyProviderTypeMigratesNothing)
{
    // An empty type says nothing about the provider's age, so it must not be taken for an old one
    // and lead to a removal.
    service->setAgentRootType("");
    seed(kRoot, rootPage());

    EXPECT_EQ(makeApp().syncProviderInfo(true), 1);

    EXPECT_TRUE(loggedInfo("Could not read provider type from TESK"));
    EXPECT_EQ(hits("DELETE", providerLink()), 0u);
}

TEST_F(ApplicationStartUp, OfflineOutsideTheBootEnvironmentSkipsTheETagComparisonAndRecreatesTheNamespaces)
{
    struct Case
    {
        const char *operationMode;
        bool bootEnvironment;
        bool offlineOutsideBoot;
    };
    // The second case is the one that counts as offline outside the boot environment, and its
    // lower case spelling must be recognised. The third is offline too, but the boot environment
    // makes it behave like the online one.
    for (const Case &c : {Case{"Online", false, false}, Case{"offline", false, true}, Case{"Offline", true, false}}) {
        Json::Value s = settingsPage();
        s["OperationMode"] = c.operationMode;
        seed(kSettings, s);
        Json::Value r = rootPage();
        r["PollingIntervalInMinutes"] = 42;
        seed(kRoot, r);
        // The record's ETag differs from the controller's, and the intervals differ as well, 42
        // there and 5 here, so the final value shows the direction of the copy. Online, 42 reaches
        // the record; offline outside the boot environment, the record's 5 reaches the controller
        // with one new registration.
        setRecordMember(kVYNData, "etag", "W/\"other\"");
        setRecordMember(kVYNData, "PollingIntervalInMinutes", 5);
        const size_t registered = registryUploads();

        EXPECT_EQ(makeApp(c.bootEnvironment).syncProviderInfo(true), 1);

        EXPECT_EQ(registryUploads(), registered + (c.offlineOutsideBoot ? 1 : 0)) << c.operationMode;
        EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"].asInt(), c.offlineOutsideBoot ? 5 : 42)
            << c.operationMode << " " << c.bootEnvironment;
        EXPECT_EQ(service->resource(kRoot)["PollingIntervalInMinutes"].asInt(), c.offlineOutsideBoot ? 5 : 42)
            << c.operationMode << " " << c.bootEnvironment;
        app.reset();
    }
}

TEST_F(ApplicationStartUp, InstallingBackupImportedOnlyWhenNotRegisteredAndSetAsideAfterAFailedImport)
{
    struct Case
    {
        bool registered;
        bool readable;
        int expected;
        bool setAside;
    };
    // Registered: no import, result 1. Not registered with a readable file: imported, result 0.
    // Not registered with a refused file: result 1, and the file is kept under the name with
    // ".failed".
    for (const Case &c : {Case{true, true, 1, false}, Case{false, true, 0, false}, Case{false, false, 1, true}}) {
        touch(kInstallingBackup, c.readable);
        // Clears what an earlier case may have left, so that the check for a file set aside speaks
        // for this case alone.
        QFile::remove(root.path() + kInstallingBackup + ".failed");
        if (c.setAside)
            writeFile(kInstallingBackup + ".failed", "an older failed backup");
        // Deletes the provider in the simulator, which makes the coming run see an unregistered
        // one.
        if (!c.registered)
            serve("DELETE", providerLink());
        // Each case counts its own imports, so those of the case before must drop out of the
        // journal.
        restartJournal();
        CNVTOOLSApplication &a = makeApp();
        const auto restore = [&] {
            return restoreSettingsFromInstallingBackup(true, a.metadataInterface(), a.zepAdapter(), a.zepInterface(),
                                                       false);
        };

        EXPECT_EQ(restore(), c.expected) << c.registered << " " << c.readable;
        // The file is gone in each case, also when the provider is registered and nothing was
        // imported; otherwise a later start could import outdated settings.
        EXPECT_FALSE(exists(kInstallingBackup));
        EXPECT_EQ(restore(), 1) << "the next preparation finds nothing to import";
        if (c.registered)
            expectImports({});
        else
            expectImports({{kInstallingBackup, true, true, false}});
        // Checked after both calls, so the second one must not disturb the file set aside. The
        // import check above likewise covers both and proves that the second call read nothing.
        EXPECT_EQ(exists(kInstallingBackup + ".failed"), c.setAside);
        if (c.setAside) {
            EXPECT_EQ(contents(kInstallingBackup + ".failed"), kUnreadableBackup)
                << "the older one replaced";
        }
        app.reset();
    }
    // These counts span the three cases: one success from the second, one failure from the third,
    // none from the registered one.
    EXPECT_EQ(loggedCount(CLogger::Info, "Imported settings from backup successfully"), 1);
    EXPECT_EQ(loggedCount(CLogger::Info, "Unable to import settings from backup"), 1);
    EXPECT_EQ(loggedCount(CLogger::Error, "The configuration import from /opt/vyn/config/backup_cfg_installing.dat "
                                          "failed; the file is kept as "
                                          "/opt/vyn/config/backup_cfg_installing.dat.failed"),
              1);
}

TEST_F(ApplicationStartUp, RecoveryRunsDeployFinishAsTheService)
{
    const QString marker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
    // The marker is empty: its presence alone asks for the recovery.
    writeFile(marker, QByteArray());
    setRecordMember(kVYNSettingsData, "RequestStatus", "Installing");
    // The request status is Installing in the record and on the controller, as after an
    // installation that was cut short.
    Json::Value s = service->resource(kSettings);
    s["RequestStatus"] = "Installing";
    seed(kSettings, s);

    int result = 0;
    // The result is carried out through the reference, since the helper returns the captured
    // console text.
    const QByteArray console = standardOutputOf([&] { result = makeApp().recoverInitialisation(); });
    EXPECT_EQ(result, 1) << "no update manager pid recorded";
    EXPECT_TRUE(loggedInfo("Performing recovery of initialisation"));
    // The marker goes although the recovery answered 1, so a failing recovery is not repeated at
    // each start.
    EXPECT_FALSE(exists(marker));
    EXPECT_TRUE(logged(CLogger::Error, "Invalid KOL pid found"));
    EXPECT_FALSE(console.contains("Invalid KOL pid found")) << "the service shows nothing";
}

TEST_F(ApplicationStartUp, AutoStageModeRunsSet)
{
    setRecordMember(kVYNData, "ServiceState", "Running"); // no register step
    CNVTOOLSApplication &a = makeApp();
    const QByteArray console = standardOutputOf(
        [&] { setAutoStageMode(a.metadataInterface(), a.zepAdapter(), a.zepInterface(), false, false); });

    EXPECT_TRUE(loggedInfo("command object is created successfully \n"));
    EXPECT_FALSE(console.contains("Exported to")) << "the backup runs silent";
    EXPECT_TRUE(console.contains("Mode already set to autostage")) << "an on-demand, not silent run";
    expectExports({{kVitalBackup, false}});
}

TEST_F(ApplicationStartUp, SettingsImportAndQueuedUpdateAnswerTheirCommandsResults)
{
    CNVTOOLSApplication &a = makeApp();
    // The list supplies the arguments and afterwards the expected runs. Its two entries differ in
    // each flag, so a mixed-up argument would show, for instance as an inventory import from the
    // second file.
    const QList<CImportRun> imports{{kVitalBackup, true, false, false}, {kOldBackup, false, true, true}};
    for (const CImportRun &c : imports) {
        touch(c.file);
        const QByteArray console = standardOutputOf([&] {
            EXPECT_EQ(importSettingsFromBackup(c.service, a.metadataInterface(), a.zepAdapter(), a.zepInterface(),
                                               c.bootEnvironment, c.file, c.everything),
                      0);
        });
        EXPECT_TRUE(console.isEmpty()) << "the import runs silent";
    }
    EXPECT_EQ(loggedCount(CLogger::Info, "Imported settings from backup successfully"), 2);
    expectImports(imports);

    // With the first argument false no executor is created, and the answer is 1 without a walk of
    // the queue.
    EXPECT_EQ(runTeskQueuedUpdate(false, a.metadataInterface(), a.zepAdapter(), a.zepInterface(), false,
                                  QStringLiteral("3")),
              1);
    EXPECT_TRUE(loggedInfo("teskqueuedupdate command executor object creation failed"));
    // The queued update is carried out: its result is the walk's, here over an empty queue.
    EXPECT_EQ(runTeskQueuedUpdate(true, a.metadataInterface(), a.zepAdapter(), a.zepInterface(), false,
                                  QStringLiteral("3")),
              0);
    EXPECT_TRUE(loggedInfo("teskqueuedupdate object creation successful"));
}

TEST_F(ApplicationStartUp, StartupSelfUpdateDecision)
{
    struct Case
    {
        const char *mode;
        bool selfUpdate;
        const char *type;
        bool expected;
    };
    // The first row alone meets the three conditions: on-demand mode in whatever case, the flag
    // set, and the current type. The fourth row shows that the dotted spelling, current for the
    // migration, does not count here.
    const Case cases[] = {
        {"OnDemand", true, "#VYN.v4_7_0.VYN", true},  {"autostage", true, "#VYN.v4_7_0.VYN", false},
        {"ondemand", false, "#VYN.v4_7_0.VYN", false}, {"ondemand", true, "#VYN.4.7.0.VYN", false},
        {"ondemand", true, kOldType, false},
    };
    for (const Case &c : cases) {
        setRecordMember(kVYNData, "Mode", c.mode);
        setRecordMember(kVYNData, "IsSelfUpdate", c.selfUpdate);
        service->setAgentRootType(c.type);
        seed(kRoot, rootPage());
        EXPECT_EQ(makeApp().isStartupSelfUpdate(), c.expected) << c.mode << " " << c.selfUpdate << " " << c.type;
        app.reset();
    }
    // Without the record the mode falls back to autostage, which rules out a start-up self-update
    // just as in the second row.
    QFile::remove(recordPath(kVYNData));
    EXPECT_FALSE(makeApp().isStartupSelfUpdate());
    EXPECT_TRUE(loggedInfo("Mode value could not be retrieved. Setting the value to autostage."));
}

} // namespace
