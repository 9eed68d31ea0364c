// The self discovery components of a baseline image: its component database queried, the result held
// against the image's components folder.
#include "kdpimage.h"
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "hintent/cdbconnectionpool.h"
#include "kol/stagecommandexecutor.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// The order must match the rows that build() appends: the id first, then the text.
const QStringList kComponentColumns{"h_id_h_LONGLONG", "component_file_name_h_STRING"};
const QStringList kKeyColumns{"attachable_id_h_LONGLONG", "sw_key_expected_path_h_STRING"};
// Tried in lower case in the key paths below, although several are written in capitals here, so
// the selection has to ignore case.
const QStringList kMarkers{"QLOGIC", "EMULEX", "BROCADE", "NIC",    "INTEL_NIC", "NETXEN_NIC", "TAPE",
                           "SEP",    "BPM",    "broadcom", "sashba", "lom",       "legacy",     "sactrl"};

const char kKnownQuery[] = "select DISTINCT component_file_name_h_STRING FROM CComponent where "
                           "component_file_name_h_STRING like \"%.rpm\" OR component_file_name_h_STRING like \"%.kpak\"";

// A component of the database with the expected paths of its keys; file: whether the folder holds it.
struct CComponentRow
{
    // Each expected path becomes a key row of its own. With no path the component has no key, so a
    // query joining both tables cannot find it.
    QString name;
    QStringList keyPaths;
    bool file = true;
};

class SelfDiscovery : public ::testing::Test
{
protected:
    // The pool is a single instance that outlives a test; without the reset the next test could
    // start on the database of an image that is gone.
    void TearDown() override { CDBConnectionPool::instance()->reset(); }

    // An image whose database holds the rows, its folder their files and the extra files.
    void build(const QList<CComponentRow> &rows, const QStringList &extraFiles = {})
    {
        CKdpTable components{"CComponent", kComponentColumns, {}};
        CKdpTable keys{"CSWKey", kKeyColumns, {}};
        CKdpImageOptions options;
        // Ids start at 1 and link the tables: the keys of the first row carry attachable id 1.
        for (int id = 1; id <= rows.size(); ++id) {
            const CComponentRow &row = rows.at(id - 1);
            components.rows << QVariantList{id, row.name};
            for (const QString &path : row.keyPaths)
                keys.rows << QVariantList{id, path};
            // A row without its file exists in the database alone, which is how a component
            // missing from the folder is made.
            if (row.file)
                options.components << CKdpComponent{row.name};
        }
        for (const QString &name : extraFiles)
            options.components << CKdpComponent{name};
        options.baselineDb = {components, keys};
        make(options);
    }
    void make(const CKdpImageOptions &options)
    {
        image = std::make_unique<CKdpImage>("/media/nvvynvmediaiso", kdpTestKey(), options);
        database = image->sourceDirectory() + "/db/BaselineDB.pdb";
    }
    int query(QStringList &components) const
    {
        return CStageCommandExecutor::getSelfDiscoveryComponents(components, database, image->sourceDirectory());
    }
    QStringList errors() const { return log.messagesOf(CLogger::Error); }
    // The log wraps long entries at blanks: compared without white space.
    static QString bare(QString text) { return text.remove(QRegularExpression("\\s")); }

    CTestRoot root;
    CLogCapture log;
    std::unique_ptr<CKdpImage> image;
    QString database;
};

} // namespace

TEST_F(SelfDiscovery, SelectedComponentsPresentThenUnknownFiles)
{
    // Two ways to be selected are tried: ":sd:" in any case, and a firmware path with a marker.
    // The "gone" rows match but have no file, so they are dropped. "fwonly.kpak" and "nokey.rpm"
    // are not selected, yet the database knows them, so they are not unknown files either.
    // "sd.zip" has the wrong suffix.
    QList<CComponentRow> rows{{"sd.rpm", {"/usr/x:sd:/y"}},
                              {"SDCAPS.RPM", {"a:SD:b"}},
                              {"gone1.rpm", {":sd:"}, false},
                              {"gone2.kpak", {":sd:"}, false},
                              {"gone3.rpm", {":sd:"}, false},
                              {"Case.rpm", {":sd:"}, false},
                              {"fwonly.kpak", {"c:/Firmware/bios"}},
                              {"nokey.rpm", {}},
                              {"sd.zip", {":sd:"}}};
    QStringList selected{"sd.rpm", "SDCAPS.RPM"};
    for (const QString &marker : kMarkers) {
        rows << CComponentRow{"fw_" + marker + ".kpak", {"FIRMWARE/dev:" + marker.toLower() + "/1"}};
        selected << "fw_" + marker + ".kpak";
    }
    // "case.rpm" counts as unknown because the database holds "Case.rpm": names are compared with
    // their case. The suffix is not, so "new.KPAK" is taken while "notes.txt" is passed over.
    build(rows, {"case.rpm", "new.KPAK", "a_new.rpm", "notes.txt"});
    // A directory with a package's suffix must not be listed as a file.
    QDir().mkpath(image->sourceDirectory() + "/folder.rpm");

    // An earlier entry must be gone after success; the checks below leave no room for it.
    QStringList components{"earlier.rpm"};
    EXPECT_EQ(query(components), 0);
    ASSERT_GE(components.size(), selected.size());
    const QStringList first = components.mid(0, selected.size());
    // Compared as sets, since the order of the selected components is not fixed here, unlike that
    // of the unknown files after them.
    EXPECT_EQ(QSet<QString>(first.begin(), first.end()), QSet<QString>(selected.begin(), selected.end()));
    EXPECT_EQ(components.mid(selected.size()), (QStringList{"a_new.rpm", "case.rpm", "new.KPAK"}))
        << "the folder's unknown files in name order, case ignored";
    EXPECT_TRUE(errors().isEmpty());
}

TEST_F(SelfDiscovery, DatabaseWithoutTheTables)
{
    CKdpImageOptions options;
    options.baselineDb = {{"CVersion", {"version_h_STRING"}, {{"1"}}}};
    options.components = {{"a.rpm"}};
    make(options);
    QStringList components{"kept"};
    EXPECT_EQ(query(components), 1);
    // On failure the caller's list stays as it was, in contrast to the replaced list of a
    // successful query.
    EXPECT_EQ(components, QStringList{"kept"});
    // Two errors mean that the second query is tried even after the first has failed.
    ASSERT_EQ(errors().size(), 2);
    EXPECT_TRUE(bare(errors().at(0)).startsWith(bare("Unable to execute the statement: select DISTINCT "
                                                     "[CComponent].component_file_name_h_STRING FROM CComponent,CSWKey "
                                                     "where [CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG "
                                                     "AND ([CComponent].component_file_name_h_STRING like \"%.rpm\"")));
    EXPECT_TRUE(log.contains(CLogger::Error, QString("Unable to execute the statement: ") + kKnownQuery));
}

TEST_F(SelfDiscovery, FolderWithoutPackages)
{
    // The selected component has no file and the text file is no package: an empty result, but
    // still success.
    build({{"sd.rpm", {":sd:"}, false}}, {"readme.txt"});
    QStringList components;
    EXPECT_EQ(query(components), 0);
    EXPECT_TRUE(components.isEmpty());
}

TEST_F(SelfDiscovery, FileThatIsNoDatabase)
{
    build({});
    // Overwrites the database of a complete image, so that only its content is wrong and not its
    // path. Both statements then fail, as they do when the tables are missing.
    writeBytes(database, "not a database, only text\n");
    QStringList components;
    EXPECT_EQ(query(components), 1);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_EQ(errors().size(), 2);
}

TEST_F(SelfDiscovery, PoolStaysOnTheGivenFile)
{
    build({{"sd.rpm", {":sd:"}}});
    QStringList components;
    ASSERT_EQ(query(components), 0);
    EXPECT_EQ(components, QStringList{"sd.rpm"});
    // The query leaves the pool set to the image's database instead of restoring an earlier one,
    // so later connections open the same file.
    EXPECT_EQ(CDBConnectionPool::instance()->database(), database);
    EXPECT_EQ(CDBConnectionPool::instance()->getConnection()->path(), database);
}
