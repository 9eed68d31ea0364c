// The start-up migration: the version record made to exist and to carry the running version,
// from the record file, an older state database, or a first start.
#include "migration_support.h"
#include "unopenablefile.h"

#include <sys/stat.h>
#include <utime.h>

namespace {

// These tests run migrateLocalState over prepared contents of the vital directory and check the
// record file, the database file, the log and the result. A record with content only gets the
// running version 4.7.0.; a missing or empty one is filled from the database, or with defaults
// where the database has no row. Work starts only once the lock is held, and the record is written
// even in some runs that then fail on the database. The result is 0 on success and 1 on failure.
// The last test checks the version comparison by itself.
class LocalState : public MigrationTest
{
protected:
    // Builds a new sequence for each call, so a second call depends only on what the first left on
    // disk and in process-wide state, much like a restart.
    int start()
    {
        CMigrationSequence sequence;
        return sequence.migrateLocalState();
    }
};

TEST_F(LocalState, RecordWithContentGetsTheVersionAndTheDatabaseIsNotOpened)
{
    writeRecord(teskDetails("kept", "4.6.0."));
    makeDatabase(databasePath(), teskDetails("fromdb", "4.5.0."));
    const QByteArray database = readWholeFile(databasePath());
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
    EXPECT_EQ(member("username"), "kept");
    EXPECT_EQ(readWholeFile(databasePath()), database);
    // SQLite keeps this side file next to a database in write-ahead mode; together with the
    // unchanged bytes, its absence shows that the database was left alone.
    EXPECT_FALSE(QFileInfo::exists(databasePath() + "-wal"));
    EXPECT_FALSE(m_root.logged("The JSON file is empty"));
}

TEST_F(LocalState, MissingOrEmptyRecordIsMadeFromTheDatabase)
{
    const struct {
        const char *name;
        bool emptyFile;
        bool withRow;
        bool withTable;
        const char *user;
    } cases[] = {
        {"missing record, database row", false, true, true, "fromdb"},
        {"zero-byte record, database row", true, true, true, "fromdb"},
        {"database without row", false, false, true, ""},
        {"database without the table", false, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first, because the previous pass left a filled record that would
        // end the search before the database is read.
        QFile::remove(recordPath());
        QFile::remove(databasePath());
        if (c.emptyFile)
            m_root.write("opt/vyn/vital/CVYNTeskDetails.json", "");
        if (c.withTable)
            makeDatabase(databasePath(), c.withRow ? teskDetails("fromdb", "2.6.0.") : HSharedPtr());
        else
            sqliteTool(databasePath(), "CREATE TABLE other (x TEXT);");
        EXPECT_EQ(start(), 0);
        EXPECT_EQ(member("teskname"), "localtesk");
        EXPECT_EQ(member("username"), c.user);
        EXPECT_EQ(member("password"), c.withRow ? "0a1b2c" : "");
        EXPECT_EQ(member("vynversionDB"), "4.7.0.");
        // The database stays, switched to write-ahead logging.
        EXPECT_EQ(sqliteTool(databasePath(), "PRAGMA journal_mode;"), "wal");
        // Reading an older database must not add the missing table to it.
        EXPECT_EQ(sqliteTool(databasePath(), "SELECT count(*) FROM sqlite_master WHERE name='CVYNTeskDetails';"),
                  c.withTable ? "1" : "0");
        EXPECT_TRUE(m_root.logged("The JSON file is empty"));
        // The pool is not left pointing at the older database, whereas a first start leaves it set
        // to the new one.
        EXPECT_EQ(CDBConnectionPool::instance()->database(), QString());
    }
    EXPECT_TRUE(m_root.logged("No entry in the DB..adding default values"));
    EXPECT_TRUE(m_root.logged("updated the JSON file"));
}

TEST_F(LocalState, ADamagedDatabaseFailsTheStartAndLeavesOnlyTheMissingRecordWritten)
{
    // 4096 bytes without an SQLite header: the file exists and opens, but reading it as a database
    // fails. It must stay byte for byte as it was.
    const QByteArray damage(4096, 'x');
    m_root.write("opt/vyn/vital/vyn.pdb", damage);
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(m_root.logged("The state database " + databasePath() + " cannot be read: file is not a database"));
    EXPECT_EQ(readWholeFile(databasePath()), damage);
    EXPECT_EQ(member("teskname"), "localtesk");
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
}

TEST_F(LocalState, FirstStartCreatesTheDatabaseAndTheDefaultRecord)
{
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(member("teskname"), "localtesk");
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
    // The new table has no row; the default values go into the record file only.
    EXPECT_EQ(sqliteTool(databasePath(), "SELECT count(*) FROM CVYNTeskDetails;"), "0");
    EXPECT_EQ(sqliteTool(databasePath(), "SELECT count(*) FROM sqlite_master WHERE name='CVYNTeskDetails_polymorphic';"),
              "1");
    EXPECT_TRUE(QFileInfo::exists(m_root.path() + "/opt/vyn/tmp/database.log"));
    EXPECT_TRUE(m_root.logged("No previous version of VYN DB detected to migrate"));
    EXPECT_TRUE(m_root.logged("written to JSON file"));
    EXPECT_EQ(CDBConnectionPool::instance()->database(), databasePath());
}

TEST_F(LocalState, ASecondStartLeavesTheRecordFileUntouched)
{
    ASSERT_EQ(start(), 0);
    // Access and modification time are set far in the past, so that even a rewrite with identical
    // bytes would show as a newer time.
    const struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(::utime(QFile::encodeName(recordPath()).constData(), &old), 0);
    const QByteArray before = recordBytes();
    const QByteArray database = readWholeFile(databasePath());
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(recordBytes(), before);
    EXPECT_EQ(QFileInfo(recordPath()).lastModified().toSecsSinceEpoch(), 1000000000);
    EXPECT_EQ(readWholeFile(databasePath()), database);
}

TEST_F(LocalState, LeftoverTemporariesOfTheRecordAreRemovedByItsSave)
{
    // The name is that of the record plus a dot and six characters, as an interrupted save leaves
    // it. Its content must not be taken for the record, which is missing here and so gets saved.
    m_root.write("opt/vyn/vital/CVYNTeskDetails.json.Ab3dE9", "{\"password\":\"half\"}");
    EXPECT_EQ(start(), 0);
    EXPECT_FALSE(QFileInfo::exists(recordPath() + ".Ab3dE9"));
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
}

TEST_F(LocalState, ARecordThatExistsButCannotBeReadIsNotReplaced)
{
    makeDatabase(databasePath(), teskDetails("fromdb", "2.6.0."));
    // Something unreadable at the record's path is not the same as no record: the start fails
    // although the database holds a usable row, since filling in from there would replace what is
    // present.
    ASSERT_TRUE(makeUnopenableFile(recordPath()));
    EXPECT_EQ(start(), 1);
    EXPECT_FALSE(QFileInfo(recordPath()).isFile()) << "left as it is";
    EXPECT_TRUE(m_root.logged("The record file " + recordPath() + " cannot be read"));
}

TEST_F(LocalState, EveryRecordKeepsNoTemporaryAndOnlyItsNewestSetAsideCopy)
{
    writeRecord(teskDetails("kept", "4.7.0."));
    // Of the set-aside copies of one record, the latest modification time decides, not the number
    // at the end: ".corrupt.1" at 2500 outlives ".corrupt" at 2000 and ".corrupt.2" at 1000.
    // CMXData is judged separately, so its only copy stays despite its age. The text file stays
    // because it is no record, even with a suffix like that of a temporary.
    const struct {
        const char *name;
        qint64 written; // seconds since the epoch
        bool kept;
    } files[] = {
        {"CVYNData.json.Ab3dE9", 3000, false},
        {"CVYNSettingsData.json.xY12ab", 3000, false},
        {"CVYNData.json.corrupt", 2000, false},
        {"CVYNData.json.corrupt.1", 2500, true},
        {"CVYNData.json.corrupt.2", 1000, false},
        {"CMXData.json.corrupt.3", 1000, true},
        {"CMXData.json", 1000, true},
        {"notes.txt.Ab3dE9", 1000, true},
    };
    for (const auto &f : files) {
        const QString path = m_root.write(QStringLiteral("opt/vyn/vital/") + f.name, "{}");
        // Set after the writing, which would otherwise leave the current time on each file.
        const struct utimbuf times = {time_t(f.written), time_t(f.written)};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
    EXPECT_EQ(start(), 0);
    for (const auto &f : files)
        EXPECT_EQ(QFileInfo::exists(m_vital + "/" + f.name), f.kept) << f.name;
    EXPECT_EQ(member("username"), "kept");
}

TEST_F(LocalState, ARecordThatCannotBeLockedFailsTheStart)
{
    const struct {
        const char *name;
        void (*spoil)(const QString &vital);
    } cases[] = {
        {"no vital directory", [](const QString &vital) { QDir(vital).removeRecursively(); }},
        {"lock file in the way", [](const QString &vital) { QDir().mkpath(vital + "/records.lock"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(m_vital);
        EXPECT_EQ(start(), 1);
        EXPECT_FALSE(QFileInfo::exists(recordPath()));
        // Neither file may appear, because without the lock nothing may be created.
        EXPECT_FALSE(QFileInfo::exists(databasePath()));
        EXPECT_TRUE(m_root.logged("Unable to lock records.lock"));
        // Restores an empty directory for the next case, which also clears a directory standing at
        // the lock file's path.
        QDir(m_vital).removeRecursively();
        QDir().mkpath(m_vital);
    }
}

TEST_F(LocalState, ADatabaseThatCannotBeSetUpFailsTheStart)
{
    // The lock is had; the database file cannot be made where its link points.
    ASSERT_TRUE(QFile::link(m_root.path() + "/missing/vyn.pdb", databasePath()));
    EXPECT_EQ(start(), 1);
    // The record is saved before the database is set up, and the later failure does not take it
    // back.
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
    EXPECT_TRUE(m_root.logged("Failed to set up the state database"));
}

TEST(VersionRule, RunningVersionMustBeAboveTheFoundOne)
{
    const struct {
        const char *running;
        const char *found;
        bool allowed;
    } cases[] = {
        {"4.7.0.", "4.6.0.12", true},  {"4.7.0.", "4.7.0.99", false}, {"4.7.0.", "10.0.0", false},
        {"4.7.0.", "4.7.0.", false},   {"4.7.0.", "4a.9.9", true},    {"4a.7.0", "1.0.0", false},
        {"4.7.0.", "4.6", true},       {"4.7.0.", "", true},          {"4.7.1", "4.7.0.5", true},
    };
    CMigrationSequence sequence;
    for (const auto &c : cases)
        EXPECT_EQ(sequence.isMigrationAllowed(c.running, c.found), c.allowed) << c.running << " over " << c.found;
}

} // namespace
