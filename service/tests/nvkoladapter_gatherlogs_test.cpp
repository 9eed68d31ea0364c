// The update manager's log collection script: which script runs, its arguments, the archive's new
// name and the log folder's retention.
#include "kolfake.h"
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "global/global.h"
#include "kol/nvkoladapter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <utime.h>

#include <gtest/gtest.h>

namespace {

class GatherLogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        programDirectory = root.make("/opt/vyn/bin");
        managerDirectory = root.make("/opt/vyn/tmp/stagingdirectory");
        CGlobal::initLogDirectory();
    }
    // Copying keeps the permissions, so the copy can be run like the original. QFile::copy does
    // not overwrite, so a directory can take the script once per test.
    void install(const QString &directory) { ASSERT_TRUE(QFile::copy(CKolFake::program(), directory + "/gatherlogs.sh")); }
    QStringList argsOfRun(int i) const { return kol.records("gatherlogs.sh").at(i).value("args").toVariant().toStringList(); }
    QString cwdOfRun(int i) const { return kol.records("gatherlogs.sh").at(i).value("cwd").toString(); }

    CTestRoot root;
    CLogCapture log;
    CKolFake kol{root.path()};
    QString programDirectory;
    QString managerDirectory;
};

TEST_F(GatherLogsTest, ScriptChoice)
{
    QString archive = "unchanged";
    // With no script in either directory nothing is run, and the caller's archive text stays as it
    // was.
    EXPECT_FALSE(gatherlogs("Stage", true, false, managerDirectory, archive, false, false));
    EXPECT_EQ(archive, "unchanged");
    EXPECT_TRUE(kol.records().isEmpty());
    EXPECT_TRUE(log.contains(CLogger::Warn, "Unable to collect logs ; gatherlogs file doesn't exist \n"));

    install(programDirectory);
    // The manager's directory is asked for but has no script yet, so the one in the program
    // directory is used.
    EXPECT_TRUE(gatherlogs("Stage", true, false, managerDirectory, archive, false, false));
    EXPECT_EQ(cwdOfRun(0), programDirectory);
    install(managerDirectory);
    // Both directories have the script now, and the second argument chooses: false takes the
    // program directory, true the manager's.
    EXPECT_TRUE(gatherlogs("Stage", false, false, managerDirectory, archive, false, false));
    EXPECT_EQ(cwdOfRun(1), programDirectory);
    EXPECT_TRUE(gatherlogs("Stage", true, false, managerDirectory, archive, false, false));
    EXPECT_EQ(cwdOfRun(2), managerDirectory);
    // The name the script gave its archive gets the first argument and an underscore in front.
    EXPECT_EQ(archive, managerDirectory + "/Stage_KOL_VYN_Logs_0001.tar.gz");
    EXPECT_TRUE(QFileInfo::exists(archive));
    EXPECT_EQ(argsOfRun(2), QStringList());
}

TEST_F(GatherLogsTest, Arguments)
{
    install(managerDirectory);
    QString archive;
    const QString temp = root.make("/opt/vyn/tmp");
    EXPECT_TRUE(gatherlogs("Verify", true, false, managerDirectory, archive, true, true));
    // The last two arguments each add their own part: here both are set, while the second call
    // leaves out the first of them and loses -vynlogs.
    EXPECT_EQ(argsOfRun(0), QStringList({"--debuglogdir", QDir(temp).canonicalPath() + "/kol", "-vynlogs"}));
    // The staging directory is moved out with the script inside it before the temporary folder is
    // deleted; otherwise the script would go too.
    QDir(temp).rename("stagingdirectory", "../staging");
    const QString moved = root.path() + "/opt/vyn/staging";
    QDir(temp).removeRecursively();
    // With the temporary folder gone, the directory passed in becomes the base of the debug log
    // path.
    EXPECT_TRUE(gatherlogs("Verify", true, false, moved, archive, false, true));
    EXPECT_EQ(argsOfRun(1), QStringList({"--debuglogdir", moved + "/kol"}));
    EXPECT_TRUE(log.contains(CLogger::Info, QString("TEMP path is empty passing %1 as debuglogdir to gatherlog").arg(moved)));
}

TEST_F(GatherLogsTest, ArchiveFailures)
{
    install(managerDirectory);
    const int saved = CToolTimeouts::gatherLogsScriptMs;
    // One second keeps the hanging script from holding up the test. The limit is shared by the
    // whole process, so it is put back below, and the loop uses EXPECT so that a failure cannot
    // skip that.
    CToolTimeouts::gatherLogsScriptMs = 1000;
    // The three scripts make no archive, make one whose name is not recognised, and do not end
    // before the time limit.
    const QList<QJsonObject> scripts{QJsonObject{{"archive", false}, {"stdout", "no archive made"}},
                                     QJsonObject{{"archive", "OTHER_Logs_1.tar.gz"}},
                                     QJsonObject{{"hang", true}}};
    for (const QJsonObject &s : scripts) {
        kol.setScenario(QJsonObject{{"gatherlogs", s}});
        QString archive = "unchanged";
        EXPECT_FALSE(gatherlogs("Deploy", true, true, managerDirectory, archive, false, false));
        EXPECT_EQ(archive, "unchanged");
    }
    CToolTimeouts::gatherLogsScriptMs = saved;
    EXPECT_TRUE(log.contains(CLogger::Warn, "Error while locating logs file \n"));
    EXPECT_TRUE(log.contains(CLogger::Warn, "Error while running gatherlogs process"));
}

TEST_F(GatherLogsTest, ZipArchiveStaysInPlace)
{
    install(managerDirectory);
    // A zip with another name is recognised as well and gets the same kind of prefix; the path
    // returned must lead to a real file beside the script.
    kol.setScenario(QJsonObject{{"gatherlogs", QJsonObject{{"archive", "NVKOL_Logs_7.zip"}}}});
    QString archive;
    EXPECT_TRUE(gatherlogs("Deploy", true, true, managerDirectory, archive, false, false));
    EXPECT_EQ(archive, managerDirectory + "/Deploy_NVKOL_Logs_7.zip");
    EXPECT_TRUE(QFileInfo::exists(archive));
}

TEST_F(GatherLogsTest, LogFolderKeepsTheNewestSix)
{
    install(managerDirectory);
    const QString folder = root.make("/opt/vyn/tmp/logs");
    const QDateTime now = QDateTime::currentDateTime();
    const QStringList older{"Stage_KOL_VYN_Logs_a.tar.gz", "Verify_KOL_VYN_Logs_b.zip", "Deploy_KOL_VYN_Logs_c.tar.gz",
                            "Stage_KOL_VYN_Logs_d.tar.gz", "Verify_KOL_VYN_Logs_e.tar.gz", "Stage_KOL_VYN_Logs_f.zip",
                            "Deploy_KOL_VYN_Logs_g.tar.gz"};
    // The files are 10 seconds apart, from 1000 seconds old for the first to 940 for the last, so
    // their age follows the list and not the alphabet.
    for (int i = 0; i < older.size(); ++i) {
        const QString path = folder + "/" + older[i];
        // The temporary QFile closes at the end of the statement, before the time is set.
        QFile(path).open(QIODevice::WriteOnly);
        const utimbuf times{now.addSecs(-1000 + i * 10).toSecsSinceEpoch(), now.addSecs(-1000 + i * 10).toSecsSinceEpoch()};
        ::utime(QFile::encodeName(path).constData(), &times);
    }
    QFile(folder + "/unrelated.txt").open(QIODevice::WriteOnly);
    QString archive;
    EXPECT_TRUE(gatherlogs("Stage", true, true, managerDirectory, archive, false, false));
    // The archive has been moved to the log folder, so the path handed back no longer has a file
    // behind it.
    EXPECT_FALSE(QFileInfo::exists(archive));
    // Seven old archives and the new one make eight. Keeping six drops the two oldest, which
    // mid(2) leaves out; the unrelated text file is neither counted nor removed.
    QStringList expected = older.mid(2);
    expected << "Stage_KOL_VYN_Logs_0001.tar.gz" << "unrelated.txt";
    expected.sort();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
    EXPECT_TRUE(log.contains(CLogger::Info, QString("Gatherlogs copied to %1 directory successfully\n").arg(folder)));
}

} // namespace
