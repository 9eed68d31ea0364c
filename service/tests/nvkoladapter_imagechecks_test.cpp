// The adapter's checks of what a command has in hand: the bundle XML of a baseline image and its
// version, the database temporary files of a folder tree, and the update manager's files in the
// staging directory.
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "kol/nvkoladapter.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The image folder is the adapter's second argument, which is how getKDPVersion finds the bundle
// without being given a path.
class ImageChecks : public ::testing::Test
{
protected:
    static void writeFile(const QString &path, const QByteArray &bytes = QByteArray())
    {
        // Missing parent folders are created, so tests can name deep paths directly.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    bool logged(int level, const QString &message) const { return m_log.contains(level, message); }

    CTestRoot m_root;
    CLogCapture m_log;
    QString m_image = m_root.make("/image/packages");
    CNVKOLAdapter m_adapter{m_root.make("/stage"), m_image, nullptr, false, true};
};

TEST_F(ImageChecks, TheFirstBundleXmlByNameMakesAKdpImage)
{
    // The text "passed" shows whether a failed call wrote to its output argument.
    QString path = "passed";
    EXPECT_FALSE(m_adapter.findBundleXmlFile(m_image, path));
    EXPECT_EQ(path, QString("passed"));
    EXPECT_EQ(m_adapter.checkKDPImage(m_image), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Bundle XML file is not found in this ISO; ISO is not a valid KDP"));
    writeFile(m_image + "/BP002.XML");
    // The hidden file would sort first if it counted; the result below shows that it is skipped.
    writeFile(m_image + "/.bp000.xml");
    ASSERT_TRUE(m_adapter.findBundleXmlFile(m_image, path));
    EXPECT_EQ(path, m_image + "/BP002.XML");
    // In a plain byte order "BP002.XML" would come before "bp001.xml", so the change of result
    // shows that names are sorted without regard to case.
    writeFile(m_image + "/bp001.xml");
    ASSERT_TRUE(m_adapter.findBundleXmlFile(m_image, path));
    EXPECT_EQ(path, m_image + "/bp001.xml");
    EXPECT_EQ(m_adapter.checkKDPImage(m_image), 0);
}

TEST_F(ImageChecks, TheVersionAndRevisionOfTheBundleXml)
{
    struct Row
    {
        const char *xml;
        int result;
        const char *version;
        const char *message;
    };
    // A revision follows the value after a space, and an empty one adds nothing, not even the
    // space. Text inside the element does not count as a version, and two version elements are
    // refused rather than the first being taken.
    const Row rows[] = {
        {R"(<bundle><version value="2023.09.0"/></bundle>)", 0, "2023.09.0", nullptr},
        {R"(<bundle><version value="2023.09.0" revision="1"/></bundle>)", 0, "2023.09.0 1", nullptr},
        {R"(<bundle><version value="2023.09.0" revision=""/></bundle>)", 0, "2023.09.0", nullptr},
        {R"(<bundle><version>2023.09.0</version></bundle>)", 1, "passed", "version field is empty in xml file %1"},
        {R"(<bundle><version value="1"/><version value="2"/></bundle>)", 1, "passed",
         "version field is empty in xml file %1"},
        {R"(<bundle><version value="1"/>)", 1, "passed", "Failed to read the contents of file %1"},
    };
    const QString path = m_image + "/bp001.xml";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.xml);
        writeFile(path, row.xml);
        QString version = "passed";
        EXPECT_EQ(m_adapter.getKDPVersion(version), row.result);
        EXPECT_EQ(version, QString(row.version));
        if (row.message) {
            // Both failures return 1, so the level is picked by the message: a file that cannot be
            // parsed is an error, an empty version field is just information.
            EXPECT_TRUE(m_log.contains(row.result == 1 && QString(row.message).startsWith("Failed") ? CLogger::Error
                                                                                                    : CLogger::Info,
                                       QString(row.message).arg(path)));
        }
    }
    writeFile(path, R"(<bundle><version value="2023.09.0" revision="1"/></bundle>)");
    QString version;
    ASSERT_EQ(m_adapter.getKDPVersion(version), 0);
    EXPECT_TRUE(logged(CLogger::Info, QString("Bundle XML file is : %1 and KDP version is : 2023.09.0 1").arg(path)));
    // Without any bundle XML the version text must stay untouched as well.
    QFile::remove(path);
    version = "passed";
    EXPECT_EQ(m_adapter.getKDPVersion(version), 1);
    EXPECT_EQ(version, QString("passed"));
}

TEST_F(ImageChecks, DatabaseTempFilesGoWithoutAModeChangeOrALinkFollowed)
{
    const QString tree = m_root.make("/tmp/NVKOL");
    EXPECT_TRUE(m_adapter.removeDatabaseTempFiles(tree)) << "nothing to remove";
    writeFile(tree + "/a.pdb-wal");
    writeFile(tree + "/a.pdb", "database");
    writeFile(tree + "/sub/deeper/b.pdb-shm");
    // This folder carries a matching name to show that the pattern applies to files and links, not
    // to folders.
    QDir().mkpath(tree + "/x.pdb-wal");
    // A link to a file outside, and a linked folder that leads elsewhere.
    const QString outside = m_root.make("/elsewhere");
    writeFile(outside + "/target", "keep me");
    // The mode is set to a known value so that the end of the test can prove that removing the
    // link did not change its target.
    ASSERT_EQ(::chmod((outside + "/target").toLocal8Bit().constData(), 0640), 0);
    writeFile(outside + "/d.pdb-wal");
    ASSERT_TRUE(QFile::link(outside + "/target", tree + "/c.pdb-wal"));
    // The target of this link does not exist, yet the link itself has to be removed.
    ASSERT_TRUE(QFile::link(outside + "/gone", tree + "/dangling.pdb-shm"));
    ASSERT_TRUE(QFile::link(outside, tree + "/linked"));
    EXPECT_TRUE(m_adapter.removeDatabaseTempFiles(tree));
    // exists() follows links and would call a dangling link absent, so isSymLink() is needed to
    // show that the link itself is gone.
    for (const char *name : {"a.pdb-wal", "sub/deeper/b.pdb-shm", "c.pdb-wal", "dangling.pdb-shm"})
        EXPECT_FALSE(QFileInfo(tree + "/" + name).isSymLink() || QFileInfo::exists(tree + "/" + name)) << name;
    EXPECT_TRUE(QFileInfo::exists(tree + "/a.pdb"));
    EXPECT_TRUE(QFileInfo(tree + "/x.pdb-wal").isDir()) << "a folder is not a temporary file";
    EXPECT_TRUE(QFileInfo::exists(outside + "/d.pdb-wal")) << "the linked folder is not entered";
    QFile target(outside + "/target");
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("keep me"));
    struct stat info;
    ASSERT_EQ(::stat((outside + "/target").toLocal8Bit().constData(), &info), 0);
    // The mask drops the file type bits and compares just the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ImageChecks, TheUpdateManagersFilesMayLieInTheStagingDirectoryX64OrRest)
{
    for (bool debranded : {false, true}) {
        SCOPED_TRACE(debranded);
        const QString staging = m_root.make(debranded ? "/debranded" : "/branded");
        const CNVKOLAdapter adapter(staging, staging, nullptr, false, debranded);
        const QStringList required = adapter.requiredFiles();
        EXPECT_EQ(adapter.compareNVKOLFiles(), 1);
        // The last line names the first required file, so the check stops there instead of listing
        // all that are missing.
        EXPECT_TRUE(m_log.messagesOf(CLogger::Info).last().startsWith(QString("KOL Files : %1").arg(required[0])))
            << "the first missing file's line is the last";
        const QString folders[] = {"", "/x64", "/x64/rest"};
        // The files are dealt out in turn: 0 to the staging directory, 1 to x64, 2 to x64/rest, 3
        // to the staging directory again. The names are in capitals, so the search must ignore
        // case.
        for (int i = 0; i < required.size(); ++i)
            writeFile(staging + folders[i % 3] + "/" + required[i].toUpper());
        EXPECT_EQ(adapter.compareNVKOLFiles(), 0);
        // The same formula finds the last file again; for the branded list of five that is index
        // 4, and 4 % 3 = 1 leads to x64. A single missing file is enough to make the check return
        // 1.
        QFile::remove(staging + folders[(required.size() - 1) % 3] + "/" + required.last().toUpper());
        EXPECT_EQ(adapter.compareNVKOLFiles(), 1);
        EXPECT_TRUE(logged(CLogger::Info, QString("KOL Files : %1\n").arg(required.last())));
        EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::compareNVKOLFiles():"));
    }
}

} // namespace
