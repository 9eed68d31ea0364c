// The fake baseline image against the real security checks and build probe.
#include "fakes.h"
#include "kdpimage.h"
#include "testroot.h"

#include "global/global.h"
#include "hintent/chintent.h"
#include "kol/nvkoladapter.h"
#include "platform/securityutilitylinux.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

// Builds fake baseline images of both builds and puts them through the real signature checks, the
// version and build probes, the bundle reader and SQLite. For the file checks an image is created
// first, stage() copies its update manager files into m_stage, and the security utility then
// verifies that copy. Tests that go through both builds share m_stage, so they empty it at the
// start of each round; otherwise files of one build could be taken for the other's.
class UpdateManagerImageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The library search goes through the host root: load before one is set.
        ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    }

    UpdateManagerImageTest()
    {
        // The members are already built when this body runs, so the root stands, and the directory
        // is made before the temp directory is initialised.
        m_root.make("/opt/vyn/tmp");
        CGlobal::initTempDirectory();
    }

    static CKdpImageOptions build(bool debranded)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        // The two components differ in every value, so one image covers both variants; 4096 comes
        // back as the size of fw_bios.kpak in a later test.
        options.components = {{"fw_bios.kpak", 4096, 1, true}, {"sw_agent.kpak", 100, 2, false}};
        return options;
    }

    // The update manager's files laid out in the staging directory as the stage command copies them.
    QString stage(const CKdpImage &image) const
    {
        // The companion programs share the part before "bin_x64": kol_bin_x64 gives "kol_" and so
        // kol_service_x64, while nvkol_bin_x64 gives "nvkol_".
        const QString name = image.programName();
        const QString prefix = name.left(name.indexOf("bin_x64"));
        const QStringList files{"gatherlogs.sh",          "nvoncfg",           name, "libnvoncfg64.so",
                                prefix + "drop_table_x64", prefix + "migration_x64", prefix + "service_x64",
                                "*kol*_b*.txt"};
        const QString source = image.sourceDirectory();
        // The same list serves the top folder and x64, and each supplies the names it holds:
        // gatherlogs.sh lies at the top, the program in x64.
        EXPECT_TRUE(CGlobal::copyDirectory(source, m_stage, files, false, true, false, {}, 0));
        EXPECT_TRUE(CGlobal::copyDirectory(source + "/x64", m_stage + "/x64", files, false, true, false, {}, 0));
        // The signature files move to the top of the stage, without their assets/signature
        // folders. Both pairs are listed since the builds differ: the tests look for
        // kol_aggr_linux64 in the debranded image and kol_linux64 in the branded one.
        EXPECT_TRUE(CGlobal::copyDirectory(source + "/assets/signature", m_stage,
                                           {"kol_linux64.hash", "kol_linux64.compsig", "kol_aggr_linux64.hash",
                                            "kol_aggr_linux64.compsig"},
                                           false, false, false, {}, 0));
        return m_stage;
    }

    // The root comes first because the fakes and the stage path are made from it.
    CTestRoot m_root;
    CHostFakes m_fakes{m_root.path()};
    QString m_stage = m_root.path() + "/stage";
};

TEST_F(UpdateManagerImageTest, BothBuildsPassTheRealChecks)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded ? "debranded" : "branded");
        QDir(m_stage).removeRecursively();
        const CKdpImage image(debranded ? "/media/nvvynvmediaiso" : "/mnt/boot", kdpTestKey(), build(debranded));
        CSecurityUtilityLinux utility;
        EXPECT_EQ(utility.verifyUpdateManagerFiles(stage(image)), 0);
        EXPECT_EQ(utility.verifyComponents(image.sourceDirectory()), 0);
        QStringList versions;
        EXPECT_EQ(CGlobal::readKOLVersion(image.sourceDirectory(), versions), debranded ? 77 : 78);
        EXPECT_EQ(CNVKOLAdapter::isDebrandedKOL(image.sourceDirectory()), debranded);
        // The build must be recognised from the staged copy as well as from the image.
        EXPECT_EQ(CNVKOLAdapter::isDebrandedKOL(m_stage), debranded);

        // One byte appended to the staged program must turn the result from 0 to 1. This comes
        // last because it spoils the stage, and the file is closed first so that the byte is on
        // disk when the check reads it.
        QFile program(m_stage + "/x64/" + image.programName());
        ASSERT_TRUE(program.open(QIODevice::Append));
        program.write("x");
        program.close();
        EXPECT_EQ(utility.verifyUpdateManagerFiles(m_stage), 1);
    }
}

TEST_F(UpdateManagerImageTest, ABadSignatureFailsTheCheck)
{
    for (bool debranded : {true, false}) {
        QDir(m_stage).removeRecursively();
        CKdpImageOptions options = build(debranded);
        options.badSignature = true;
        // The number gives each round its own mount point, ending in 1 for the debranded build and
        // 0 for the branded one.
        const CKdpImage image("/media/nvvynvmediaiso" + QString::number(debranded), kdpTestKey(), options);
        EXPECT_EQ(CSecurityUtilityLinux().verifyUpdateManagerFiles(stage(image)), 1) << debranded;
    }
}

TEST_F(UpdateManagerImageTest, TheBuildsDifferInTheirFiles)
{
    const CKdpImage debranded("/media/a", kdpTestKey(), build(true));
    const QString top = debranded.sourceDirectory();
    for (const char *name : {"gatherlogs.sh", "kol880_b12.txt", "x64/kol_bin_x64", "x64/kol_service_x64",
                             "x64/rest/teskrest", "x64/rest/redfish.conf", "x64/quibdriver/quib.ko",
                             "assets/signature/kol_aggr_linux64.hash", "assets/signature/kol_aggr_linux64.compsig",
                             "zorl_en.qm", "bp_baseline.xml", "fw_bios.kpak.compsig", "fw_bios_conf/settings.conf",
                             "sw_agent.kpak.1.compsig"})
        EXPECT_TRUE(QFileInfo::exists(top + "/" + name)) << name;
    EXPECT_TRUE(QFileInfo(top + "/x64/kol_bin_x64").isExecutable());
    EXPECT_FALSE(QFileInfo(top + "/x64/kol_bin_x64").isSymLink());
    EXPECT_EQ(QFileInfo(top + "/fw_bios.kpak").size(), 4096);
    // securityDirectory() is static and thus shared by both images, so the debranded build's key
    // file is checked before the branded image is created.
    EXPECT_TRUE(QFileInfo::exists(CKdpImage::securityDirectory() + "/NEWTESK5.pem"));

    CKdpImageOptions options = build(false);
    // The package folder is appended to the mount point, which makes the source directory end in
    // /media/b/nv/swpackages.
    options.packageFolder = "nv/swpackages";
    options.bundleRevision = "A01";
    const CKdpImage branded("/media/b", kdpTestKey(), options);
    EXPECT_TRUE(branded.sourceDirectory().endsWith("/media/b/nv/swpackages"));
    EXPECT_TRUE(QFileInfo::exists(branded.sourceDirectory() + "/assets/signature/kol_linux64.hash"));
    EXPECT_TRUE(QFileInfo::exists(branded.sourceDirectory() + "/x64/nvkol_bin_x64"));
    EXPECT_FALSE(QFileInfo::exists(branded.sourceDirectory() + "/x64/rest"));
    EXPECT_TRUE(QFileInfo::exists(CKdpImage::securityDirectory() + "/TESK5.rsa"));
    const HSharedPtr bundle = CHIntent::fromXmlFile(branded.sourceDirectory() + "/bp_baseline.xml");
    ASSERT_TRUE(bundle);
    bool found = false;
    // XML attributes are read back under their name plus "__attr". Only the revision was set
    // above; the version value is the image's default.
    const HSharedPtr version = bundle->getHIntent("version", found);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->getString("value__attr", found), "2024.10.0");
    EXPECT_EQ(version->getString("revision__attr", found), "A01");
}

TEST_F(UpdateManagerImageTest, FaultsOnRequest)
{
    CKdpImageOptions options = build(true);
    options.missingProgram = true;
    options.bundleXml = false;
    options.secondMountPoint = true;
    const CKdpImage image("/media/nvvynvmediaiso", kdpTestKey(), options);
    // programPath() still names the place where the program would be, even though the option left
    // the file out.
    EXPECT_FALSE(QFileInfo::exists(image.programPath()));
    EXPECT_TRUE(QDir(image.sourceDirectory()).entryList({"bp*.xml"}).isEmpty());
    // The size is asserted, not just expected, because at(1) needs a second entry.
    ASSERT_EQ(image.mountPoints().size(), 2);
    EXPECT_TRUE(QFileInfo(image.mountPoints().at(1)).isDir());
}

TEST_F(UpdateManagerImageTest, TheComponentDatabaseHoldsTheNamedRows)
{
    CKdpImageOptions options = build(false);
    // Each table is given as its name, its columns and its rows. Both rows carry the id 1, so the
    // join below links them, and "a:sd:b" matches the pattern %:sd:%.
    options.baselineDb = {{"CComponent", {"h_id_h_LONGLONG", "component_file_name_h_STRING"}, {{1, "fw_bios.kpak"}}},
                          {"CSWKey", {"attachable_id_h_LONGLONG", "sw_key_expected_path_h_STRING"}, {{1, "a:sd:b"}}}};
    const CKdpImage image("/media/nvvynvmediaiso", kdpTestKey(), options);
    sqlite3 *db = nullptr;
    // Opened read-only, SQLite reports a missing file as an error instead of creating an empty
    // database.
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(image.sourceDirectory() + "/db/BaselineDB.pdb").constData(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT component_file_name_h_STRING FROM CComponent JOIN CSWKey ON "
                                 "attachable_id_h_LONGLONG = h_id_h_LONGLONG WHERE sw_key_expected_path_h_STRING "
                                 "LIKE '%:sd:%'",
                                 -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    // The text belongs to the statement and is gone once that is finalized, so it is compared
    // first. The statement is finalized before the close, which would otherwise return SQLITE_BUSY
    // and leave the database open.
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(query, 0)), "fw_bios.kpak");
    sqlite3_finalize(query);
    sqlite3_close(db);
}

} // namespace
