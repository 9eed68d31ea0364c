// The migration from a previous installation: version-named directories beside the installation,
// the one to migrate from, the record carried over by copy or by conversion, and the clean-up.
#include "migration_support.h"

namespace {

// These tests place version-named directories beside the installation and run
// migrateFromPreviousInstall over them. Directories holding vyn.pdb are looked for first, and
// those holding only the record file count only if no database is found. The version comes from
// the directory name and selects the way: below 2.7 the database is converted into the current
// record, from 2.7 on the record file is copied into the directory 4_7_0_. The old directory is
// removed only after success. Finding nothing and refusing a version both return 0, while a failed
// conversion or copy returns 1 and leaves the old directory in place.
class PreviousInstall : public MigrationTest
{
protected:
    QString base() const { return m_root.path() + "/opt/vyn/"; }
    QString installation(const QString &name) const { return base() + name; }

    // A null row gives a database that has the table but no entry in it.
    void withDatabase(const QString &name, const HSharedPtr &row) const
    {
        makeDatabase(installation(name) + "/vyn.pdb", row);
    }
    // The record says 2.7.0. whatever the directory is called, so a test that depends on the
    // version does so through the directory name.
    void withRecord(const QString &name, const QString &user) const
    {
        m_root.write("opt/vyn/" + name + "/CVYNTeskDetails.json", teskDetails(user, "2.7.0.")->toJsonText().toUtf8());
    }
    int migrate()
    {
        CMigrationSequence sequence;
        return sequence.migrateFromPreviousInstall();
    }
};

TEST_F(PreviousInstall, NothingFoundWritesOnlyAMissingDefaultRecord)
{
    // Names that are not four numbers do not count.
    withDatabase("2_6_0", teskDetails("u", "2.6.0."));
    withDatabase("2_6_0_x", teskDetails("u", "2.6.0."));
    EXPECT_EQ(migrate(), 0);
    EXPECT_EQ(member("teskname"), "localtesk");
    EXPECT_EQ(member("username"), "");
    EXPECT_TRUE(m_root.logged("No previous version of VYN detected to migrate, migration is not needed."));
    EXPECT_TRUE(m_root.logged("Created JSON file with default values."));
    writeRecord(teskDetails("mine", "4.6.0."));
    const QByteArray before = recordBytes();
    EXPECT_EQ(migrate(), 0);
    // Without a migration an existing record is not touched at all; even its version stays 4.6.0.
    EXPECT_EQ(recordBytes(), before);
    EXPECT_TRUE(QDir(installation("2_6_0")).exists());
    EXPECT_TRUE(QDir(installation("2_6_0_x")).exists());
}

TEST_F(PreviousInstall, DatabaseOfAnOldVersionIsConvertedAndTheDirectoriesRemoved)
{
    withDatabase("2_6_0_45", teskDetails("u26", "2.6.0."));
    withRecord("10_1_0_3", "u10");
    writeRecord(teskDetails("current", "4.7.0."));
    EXPECT_EQ(migrate(), 0);
    EXPECT_EQ(member("username"), "u26");
    // The value from the old database replaces that of the current record, as the user name does.
    EXPECT_EQ(member("password"), "0a1b2c");
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
    EXPECT_FALSE(QFileInfo::exists(installation("2_6_0_45")));
    // Found only by the record file, whose search does not run when a database is found.
    EXPECT_TRUE(QFileInfo::exists(installation("10_1_0_3")));
    // The conversion makes this directory itself; the copying of a record needs it to be there
    // already.
    EXPECT_TRUE(QDir(installation("4_7_0_")).exists());
    EXPECT_TRUE(m_root.logged("Found a DB file in 2_6_0_45 directory."));
    EXPECT_FALSE(m_root.logged("Found a DB file in 10_1_0_3 directory."));
    EXPECT_TRUE(m_root.logged("Migration will be done from 2.6.0.45 to 4.7.0."));
    EXPECT_TRUE(m_root.logged("Updated the version in the JSON file"));
}

TEST_F(PreviousInstall, DatabaseWithoutTheRowGivesTheDefaultsOnlyWhereNoRecordIs)
{
    for (bool recordPresent : {false, true}) {
        SCOPED_TRACE(recordPresent);
        QFile::remove(recordPath());
        if (recordPresent)
            writeRecord(teskDetails("mine", "4.7.0."));
        // Needed in each pass, since the successful migration before it removed the directory.
        withDatabase("2_6_0_45", HSharedPtr());
        EXPECT_EQ(migrate(), 0);
        // An old database without a row has nothing to carry over, so it must not overwrite the
        // user name of a present record with the empty default.
        EXPECT_EQ(member("username"), recordPresent ? "mine" : "");
        EXPECT_EQ(member("teskname"), "localtesk");
        EXPECT_FALSE(QFileInfo::exists(installation("2_6_0_45")));
    }
    EXPECT_TRUE(m_root.logged("updated the JSON file"));
    EXPECT_TRUE(m_root.logged("VYN DB already initialised"));
}

TEST_F(PreviousInstall, DirectoriesAreFoundInNameOrderAndComparedAsNumbers)
{
    for (const char *name : {"4_6_0_9", "4_6_0_10", "2_6_0", "2_6_0_x", "10_0_0_1x"})
        withDatabase(name, HSharedPtr());
    // A proper version name, but without the file searched for, so it is not in the result.
    m_root.make("/opt/vyn/1_2_3_4");
    CMigrationSequence sequence;
    const QStringList found = sequence.findVersionDirectories(QDir(base()), "vyn.pdb");
    // Text order puts "4_6_0_10" first, because '1' sorts before '9'. The name ending in "1x" is
    // dropped, as its last part is not a number.
    EXPECT_EQ(found, QStringList({"4_6_0_10", "4_6_0_9"}));
    // 10 beats 9 in either order of the list. 2_06_0_1 and 2_6_0_1 are equal as numbers, and the
    // first one stays. 0_0_0_0 is not above zero and so gives the empty text, just as an empty
    // list does.
    const struct {
        QStringList names;
        const char *highest;
    } cases[] = {
        {{"4_6_0_10", "4_6_0_9"}, "4_6_0_10"},
        {{"4_6_0_9", "4_6_0_10"}, "4_6_0_10"},
        {{"2_06_0_1", "2_6_0_1"}, "2_06_0_1"},
        {{"0_0_0_0"}, ""},
        {{}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sequence.findHighestVersion(c.names), c.highest) << c.names.join(' ').toStdString();
    EXPECT_TRUE(m_root.logged("2. Version 4_6_0_9 exists."));
}

TEST_F(PreviousInstall, TheVersionFileNamesThePreferredDirectory)
{
    const QString versionFile = m_root.path() + "/opt/vyn/tmp/vynversion.txt";
    const struct {
        const char *text;
        const char *chosen;
    } cases[] = {
        {"4.6.0.9", "4_6_0_9"}, {"4.6.0.9\n", "4_6_0_9"}, {" 4.6.0.9 \r\n", "4_6_0_9"},
        {"", "4_6_0_10"},       {"9.9.9.9", "4_6_0_10"},  {nullptr, "4_6_0_10"},
    };
    CMigrationSequence sequence;
    for (const auto &c : cases) {
        // Without this the case with no file would still read the text of the case before it.
        QFile::remove(versionFile);
        if (c.text)
            m_root.write("opt/vyn/tmp/vynversion.txt", c.text);
        EXPECT_EQ(sequence.readPreviousVersion({"4_6_0_10", "4_6_0_9"}), c.chosen) << (c.text ? c.text : "(none)");
    }
}

TEST_F(PreviousInstall, VersionBelow270)
{
    const struct {
        const char *version;
        bool below;
    } cases[] = {{"2.6.0.45", true}, {"2.7.0.1", false}, {"1.9", true}, {"3.0.0.0", false}, {"x.y", true}};
    CMigrationSequence sequence;
    for (const auto &c : cases)
        EXPECT_EQ(sequence.isVersionBelow270(c.version), c.below) << c.version;
    EXPECT_TRUE(m_root.logged("major = 2 minor=6"));
}

TEST_F(PreviousInstall, ANewerOrEqualPreviousVersionIsRefused)
{
    withDatabase("4_7_0_1", teskDetails("u", "4.7.0."));
    EXPECT_EQ(migrate(), 0);
    EXPECT_TRUE(m_root.logged("Migration not allowed from 4.7.0.1 to 4.7.0."));
    EXPECT_TRUE(QDir(installation("4_7_0_1")).exists());
    EXPECT_FALSE(QFileInfo::exists(recordPath()));
}

TEST_F(PreviousInstall, AnOldVersionFoundOnlyByItsRecordKeepsItsDirectory)
{
    withRecord("2_5_0_1", "u25");
    // Version 2.5 calls for a conversion, but there is no database to convert, so the run fails
    // although a record file is present.
    EXPECT_EQ(migrate(), 1);
    // SQLite by default creates a missing file on opening; the failed attempt must not leave an
    // empty database behind.
    EXPECT_FALSE(QFileInfo::exists(installation("2_5_0_1") + "/vyn.pdb"));
    EXPECT_TRUE(QFileInfo::exists(installation("2_5_0_1") + "/CVYNTeskDetails.json"));
    EXPECT_FALSE(QFileInfo::exists(recordPath()));
}

TEST_F(PreviousInstall, ARecordOf27OrLaterIsCopiedIntoTheNewVersionDirectory)
{
    withRecord("2_7_0_5", "u27");
    writeRecord(teskDetails("mine", "4.6.0."));
    // Without the new version directory the copy fails: everything stays.
    EXPECT_EQ(migrate(), 1);
    EXPECT_TRUE(QDir(installation("2_7_0_5")).exists());
    // The version is raised only after the copy has worked, so a failed run can be repeated.
    EXPECT_EQ(member("vynversionDB"), "4.6.0.");
    EXPECT_FALSE(m_root.logged("File copied successfully"));

    m_root.make("/opt/vyn/4_7_0_");
    EXPECT_EQ(migrate(), 0);
    EXPECT_TRUE(m_root.logged("Version is greater than or equal to 270"));
    EXPECT_TRUE(m_root.logged("File copied successfully"));
    bool ok = false;
    HSharedPtr copied = CHIntent::fromJson(QString::fromUtf8(readWholeFile(installation("4_7_0_") + "/CVYNTeskDetails.json")));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->getString("username", ok), "u27");
    // The copy goes to the version directory alone; the current record keeps its own user and only
    // gets the new version.
    EXPECT_EQ(member("username"), "mine");
    EXPECT_EQ(member("vynversionDB"), "4.7.0.");
    EXPECT_FALSE(QFileInfo::exists(installation("2_7_0_5")));
}

TEST_F(PreviousInstall, ALinkInARemovedDirectoryIsRemovedAsALink)
{
    withDatabase("2_6_0_45", teskDetails("u26", "2.6.0."));
    m_root.write("elsewhere/keep", "precious");
    ASSERT_TRUE(QFile::link(m_root.path() + "/elsewhere", installation("2_6_0_45") + "/outside"));
    EXPECT_EQ(migrate(), 0);
    EXPECT_FALSE(QFileInfo::exists(installation("2_6_0_45")));
    // The clean-up has to remove the link itself; following it would delete files outside the
    // installation.
    EXPECT_EQ(readWholeFile(m_root.path() + "/elsewhere/keep"), "precious");
}

TEST_F(PreviousInstall, AnOldDatabaseThatCannotBeReadKeepsTheInstallationAndFails)
{
    struct Case
    {
        const char *name;
        bool recordPresent;
    };
    // Runs without and with a current record, as neither state may turn an unreadable database
    // into a success.
    for (const Case c : {Case{"no record", false}, Case{"record present", true}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(recordPath());
        if (c.recordPresent)
            writeRecord(teskDetails("mine", "4.7.0."));
        // An absent record is held as empty bytes, so one comparison covers both "still absent"
        // and "unchanged".
        const QByteArray before = QFileInfo::exists(recordPath()) ? recordBytes() : QByteArray();
        const QString damaged = m_root.write("opt/vyn/2_6_0_45/vyn.pdb", QByteArray(4096, 'x'));
        m_root.write("opt/vyn/2_6_0_45/other", "kept");
        EXPECT_EQ(migrate(), 1);
        EXPECT_EQ(QFileInfo::exists(recordPath()) ? recordBytes() : QByteArray(), before)
            << "no default record written";
        EXPECT_EQ(readWholeFile(damaged), QByteArray(4096, 'x'));
        EXPECT_EQ(readWholeFile(installation("2_6_0_45") + "/other"), "kept");
    }
    EXPECT_TRUE(m_root.logged("The state database " + installation("2_6_0_45") + "/vyn.pdb cannot be read: "
                              "file is not a database"));
    // Unreadable is kept apart from readable without a row: only the latter leads to defaults and
    // to the removal of the directory.
    EXPECT_FALSE(m_root.logged("No entry in the DB..adding default values"));
}

TEST_F(PreviousInstall, AVersionNamedLinkIsNoPreviousInstallation)
{
    makeDatabase(m_root.path() + "/elsewhere/vyn.pdb", teskDetails("u26", "2.6.0."));
    m_root.write("elsewhere/keep", "precious");
    // The name fits and the target holds a convertible database, so only the check for a link
    // keeps it out of the search. The run then ends as if nothing had been found, with both link
    // and target left in place.
    ASSERT_TRUE(QFile::link(m_root.path() + "/elsewhere", installation("2_6_0_45")));
    EXPECT_EQ(migrate(), 0);
    EXPECT_TRUE(m_root.logged("2_6_0_45 is a link, not a previous installation."));
    EXPECT_TRUE(m_root.logged("No previous version of VYN detected to migrate, migration is not needed."));
    EXPECT_EQ(readWholeFile(m_root.path() + "/elsewhere/keep"), "precious");
    EXPECT_TRUE(QFileInfo::exists(m_root.path() + "/elsewhere/vyn.pdb"));
    EXPECT_TRUE(QFileInfo(installation("2_6_0_45")).isSymLink());
}

} // namespace
