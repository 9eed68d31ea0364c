// The update manager's execution-details files: the newest one's error code, and their removal.
#include "namespaces_logcapture.h"
#include "signing.h"
#include "testroot.h"

#include "kol/nvkoladapter.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

struct CDetailsFile
{
    const char *name;
    QByteArray xml;
    // A larger age means an older file: put() subtracts it from the fixture's start time.
    int age; // seconds before now
};

QByteArray localhostError(const char *code)
{
    return QByteArray("<node><name>localhost</name><error><code>") + code + "</code></error></node>";
}

// The inner text is inserted as markup, so a case can leave out the start-up flag, the error
// report or the node results.
QByteArray details(const QByteArray &inner)
{
    return "<?xml version=\"1.0\"?>\n<executiondetails>" + inner + "</executiondetails>\n";
}

QByteArray nodeDetails(const QByteArray &nodes)
{
    return details("<startuperror>false</startuperror><noderesults>" + nodes + "</noderesults>");
}

struct CDetailsCase
{
    const char *label;
    QList<CDetailsFile> files;
    QString code;
    // An empty text means that the case does not check the log.
    QString logged; // an entry naming the newest file in place of %1, or none
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// CDetailsCase. Failures then show the label instead of a dump of the struct.
void PrintTo(const CDetailsCase &row, std::ostream *out) { *out << row.label; }

// It stands before kCases because objects in one source file are initialised in order, and the
// table copies it.
const CDetailsFile kOlder{"KOL_Execution_Details_a.xml", nodeDetails(localhostError("101")), 20};

// Two cases give the newer time once to the later name and once to the earlier one, so age must
// decide before name. Of the nodes 11, remote 99 and 12, the last localhost gives "12". The cut to
// 60 bytes ends just after the "<" of the closing startuperror tag: 22 for the XML line, 18 and 14
// for two opening tags, 5 for "false" and 1 more. Replacing "false" with "True" makes the missing
// report matter, and the node's code 11 is then not used.
const QList<CDetailsCase> kCases{
    {"no file", {}, "", ""},
    {"newer name is newer",
     {kOlder, {"KOL_Execution_Details_b.xml", nodeDetails(localhostError("202")), 10}},
     "202",
     "[INFO] KOL_Execution_Details xml %1 exists."},
    {"older name is newer",
     {{"KOL_Execution_Details_a.xml", nodeDetails(localhostError("101")), 5},
      {"kol_execution_details_b.XML", nodeDetails(localhostError("202")), 10}},
     "101",
     ""},
    {"start-up error wins",
     {{"KOL_Execution_Details.xml",
       details("<startuperror>true</startuperror><errorreport><errorcode>EC17</errorcode></errorreport>"
               "<noderesults>" + localhostError("9") + "</noderesults>"),
       1}},
     "EC17",
     ""},
    {"localhost in capitals",
     {{"KOL_Execution_Details.xml",
       nodeDetails("<node><name>LOCALHOST</name><error><code>42</code></error></node>"), 1}},
     "42",
     ""},
    {"localhost without error",
     {{"KOL_Execution_Details.xml",
       nodeDetails("<node><name>localhost</name><status_code>a.b</status_code></node>"), 1}},
     "",
     "[INFO] <error> element does not exist in file %1 for localhost node."},
    {"other node skipped, second localhost decides",
     {{"KOL_Execution_Details.xml",
       nodeDetails(localhostError("11") + "<node><name>remote</name><error><code>99</code></error></node>"
                   + localhostError("12")),
       1}},
     "12",
     ""},
    {"half-written file",
     {{"KOL_Execution_Details.xml", nodeDetails(localhostError("11")).left(60), 1}},
     "",
     "[WARN] Error in reading the file or the file  %1 is not xml formatted file."},
    {"start-up error without report",
     {{"KOL_Execution_Details.xml", nodeDetails(localhostError("11")).replace("false", "True"), 1}},
     "",
     "[INFO] <errorreport> element does not exist in file %1"},
    {"no node results",
     {{"KOL_Execution_Details.xml", details("<startuperror>0</startuperror>"), 1}},
     "",
     "[INFO] <noderesults> element does not exist in file %1"},
};

// The parameterised test and the plain ones share this fixture; put() sets modification times
// itself so that no test has to wait for the clock.
class ExecutionDetailsTest : public ::testing::TestWithParam<CDetailsCase>
{
protected:
    QString put(const CDetailsFile &file)
    {
        const QString path = writeBytes(m_directory + "/" + file.name, file.xml);
        // Qt sets a file time only through an open file. The contents are written beforehand,
        // since a later write would move the time again.
        QFile handle(path);
        EXPECT_TRUE(handle.open(QIODevice::ReadWrite));
        // Ages count from one moment fixed per test, so two files with the same age get exactly
        // the same time. The test of equal times relies on that.
        EXPECT_TRUE(handle.setFileTime(m_now.addSecs(-file.age), QFileDevice::FileModificationTime));
        return path;
    }

    // White space is not compared: the log wraps long lines.
    bool logged(QString wanted) const
    {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        wanted.remove(space);
        const QStringList entries = m_log.entries();
        // The entry is taken by value because remove() changes it. The whole entry must match,
        // including its level in brackets, not just a part of it.
        return std::any_of(entries.begin(), entries.end(), [&](QString entry) { return entry.remove(space) == wanted; });
    }

    // The order of these members matters: the directory and the adapter are initialised from
    // m_root, so it must be declared before them.
    CTestRoot m_root;
    CLogCapture m_log;
    QString m_directory = m_root.make("/var/log/kol");
    QDateTime m_now = QDateTime::currentDateTime();
    CNVKOLAdapter m_adapter{m_root.path() + "/stage", m_root.path() + "/stage", nullptr, false, true};
};

TEST_P(ExecutionDetailsTest, ReadsTheNewestFile)
{
    QString newest;
    int newestAge = 0;
    for (const CDetailsFile &file : GetParam().files) {
        const QString path = put(file);
        // The expected file is worked out from the ages alone, and without files it stays empty,
        // which is also what the adapter must return.
        if (newest.isEmpty() || file.age < newestAge) {
            newest = path;
            newestAge = file.age;
        }
    }
    EXPECT_EQ(CNVKOLAdapter::latestExecutionDetailsFile(), newest);
    EXPECT_EQ(m_adapter.getExecutionDetailsError(), GetParam().code);
    if (!GetParam().logged.isEmpty()) {
        EXPECT_TRUE(logged(GetParam().logged.arg(newest))) << m_log.entries().join("\n").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExecutionDetailsTest, ::testing::ValuesIn(kCases));

// The plain tests on this fixture have no parameter, so they must not call GetParam.
TEST_F(ExecutionDetailsTest, EqualTimesGoByName)
{
    // The later name is written first, so neither the order of writing nor the time can explain
    // the result; the first name in the alphabet wins.
    put({"KOL_Execution_Details_b.xml", nodeDetails(localhostError("2")), 3});
    put({"KOL_Execution_Details_a.xml", nodeDetails(localhostError("1")), 3});
    EXPECT_EQ(m_adapter.getExecutionDetailsError(), "1");
}

TEST_F(ExecutionDetailsTest, NewestDirectoryCountsAndReadsAsUnreadable)
{
    put(kOlder);
    // The folder has just been made, so it is newer than kOlder, which is set back 20 seconds. It
    // is chosen and cannot be read, and the adapter does not fall back to the older file's 101.
    const QString folder = m_root.make("/var/log/kol/KOL_Execution_Details_dir.xml");
    EXPECT_EQ(CNVKOLAdapter::latestExecutionDetailsFile(), folder);
    EXPECT_EQ(m_adapter.getExecutionDetailsError(), "");
}

TEST_F(ExecutionDetailsTest, RemovalWithoutFilesSucceeds)
{
    EXPECT_EQ(m_adapter.removeExecutionDetailsFiles(), 0);
    // A log directory that does not exist counts as nothing to remove, not as a failure.
    QDir(m_directory).removeRecursively();
    EXPECT_EQ(m_adapter.removeExecutionDetailsFiles(), 0);
}

TEST_F(ExecutionDetailsTest, RemovalTakesEveryMatchingFile)
{
    put(kOlder);
    const QString readOnly = put({"kol_execution_details_2.XML", "<x/>", 1});
    // On Linux, deleting depends on the rights to the folder, not to the file, so a read-only file
    // must go too. Its name also differs in case from the usual pattern.
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
    const QString other = writeBytes(m_directory + "/KOL_Combined_Report_1.xml", "<x/>");
    EXPECT_EQ(m_adapter.removeExecutionDetailsFiles(), 0);
    EXPECT_EQ(QDir(m_directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"KOL_Combined_Report_1.xml"});
    EXPECT_TRUE(QFile::exists(other));
}

TEST_F(ExecutionDetailsTest, AnUnremovableEntryLeavesTheOthersRemoved)
{
    // A folder with a matching name cannot be removed as a file. It sorts before the two real
    // files, so the removal has to go on after a failure and still report 1 at the end.
    m_root.make("/var/log/kol/KOL_Execution_Details_a.xml");
    put({"KOL_Execution_Details_b.xml", "<x/>", 1});
    put({"KOL_Execution_Details_c.xml", "<x/>", 1});
    EXPECT_EQ(m_adapter.removeExecutionDetailsFiles(), 1);
    EXPECT_EQ(QDir(m_directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"KOL_Execution_Details_a.xml"});
}

TEST(NVKOLAdapterTest, RequiredFilesFollowTheBuild)
{
    const CNVKOLAdapter branded("/s", "/s", nullptr, false, false);
    EXPECT_EQ(branded.requiredFiles(),
              (QStringList{"nvoncfg", "nvkol_bin_x64", "libnvoncfg64.so", "nvkol_service_x64", "gatherlogs.sh"}));
    // Both flags differ from the first adapter, so this compares two whole lists and does not show
    // which flag adds the last three names.
    const CNVKOLAdapter debranded("/s", "/s", nullptr, true, true);
    EXPECT_EQ(debranded.requiredFiles(), (QStringList{"nvoncfg", "kol_bin_x64", "libnvoncfg64.so", "kol_service_x64",
                                                      "gatherlogs.sh", "teskrest", "teskrest_quib.so", "redfish.conf"}));
    EXPECT_FALSE(debranded.hasFailedDependencies());
    EXPECT_TRUE(debranded.getFailedDependencyComponents().isEmpty());
}

} // namespace
