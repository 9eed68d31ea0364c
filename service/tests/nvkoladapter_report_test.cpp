// The update manager's combined report: finding the one report, the components to install with
// the agent's own package filtered, the inventory's types, the flags, the failed dependencies with
// the signature failures, and the pending components of a verification run.
#include "fakes.h"
#include "namespaces_logcapture.h"
#include "nvkoladapter_run_support.h"
#include "testroot.h"

#include "global/global.h"
#include "kol/nvkoladapter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// Feeds hand-made reports to readCombinedReport and to the methods that work on what it found. The
// helpers nest XML from the inside out; a test writes the result to the staging directory, calls
// read() and checks the list, the own-package outputs and the flags. getInventoryResults and
// updateActivationResults then draw on what the same adapter kept, so they come after the read.
// The exception list and the signature text come from a data file under the test root.
const char kSignatureText[] = "Signature validation failed on this component.";

// The inner text goes in unescaped, which lets elements nest; text with < or & would break the
// XML. Both arguments are filled in by one arg() call, so a %1 inside the inner text is not
// replaced in turn.
QString element(const QString &tag, const QString &inner)
{
    return QString("<%1>%2</%1>").arg(tag, inner);
}

// A needs-install entry; an empty type leaves the element out.
QString component(const QString &fileName, const QString &name = "Driver", const QString &version = "1.0",
                  const QString &type = "Driver")
{
    return element("component", element("filename", fileName) + element("name", name) + element("version", version)
                                    + (type.isEmpty() ? QString() : element("typeofcomponent", type)));
}

// Fixes the name as the file name plus " name" and the version as 2.0, which the tests expect back
// as ComponentName and VersionInBaseline.
QString failedComponent(const QString &fileName, const QString &reason)
{
    return element("component", element("filename", fileName) + element("name", fileName + " name")
                                    + element("version", "2.0")
                                    + element("failed_dependencies_list", element("failed_dependency", reason)));
}

// A report with the system section's children and the report's further sections.
QString report(const QString &system, const QString &sections = QString())
{
    return "<?xml version=\"1.0\"?>\n"
           + element("combinedreport", element("updatetobeappliedreport", element("system", system)) + sections);
}

QString needsInstall(const QString &components)
{
    return element("needs_install", components);
}

// Holds the outputs of readCombinedReport as members, so that a test can check them after read()
// has returned. m_root stands before m_fakes because that member is built from its path, and
// members are initialised in the order of declaration.
class CombinedReport : public ::testing::Test
{
protected:
    // Starts with an empty exception list and the usual signature text; a test that needs others
    // calls writeData again, which replaces the file. The newer-build check is reset here and in
    // the destructor because CGlobal's state outlasts the fixture.
    CombinedReport()
    {
        m_staging = m_root.make("/stage");
        writeData({}, kSignatureText);
        CGlobal::resetNewerBuildCheck();
    }
    ~CombinedReport() override { CGlobal::resetNewerBuildCheck(); }

    // The data file: its exception list and, unless null, its signature failure text.
    void writeData(const QStringList &exceptions, const char *signatureText) const
    {
        // An empty signature text and a missing one are different files: "" writes the key, a null
        // pointer leaves it out.
        QJsonObject data{{"VerificationExceptionList", QJsonArray::fromStringList(exceptions)}};
        if (signatureText)
            data.insert("SignatureValidationFailureText", signatureText);
        writeFile(m_root.make("/opt/vyn/data") + "/updatemanager.json", QJsonDocument(data).toJson());
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    // The default name makes a second call overwrite the first report. Another name adds a second
    // report, which readCombinedReport refuses if it fits the same build.
    void writeReport(const QString &text, const QString &name = "KOL_Combined_Report_1.xml") const
    {
        writeFile(m_staging + "/" + name, text.toUtf8());
    }

    // One read by a fresh adapter, kept in m_adapter.
    int read(bool verification, bool bootEnvironment = false, bool debranded = true)
    {
        m_adapter = std::make_unique<CNVKOLAdapter>(m_staging, m_staging, nullptr, bootEnvironment, debranded);
        // Seeds the outputs with values the read has to change or leave: one blank entry shows
        // whether the list was emptied, and "untouched" whether the file name was written.
        m_components = {HSharedPtr(new CHIntent())};
        m_own = false;
        m_ownFileName = "untouched";
        // Starts at false for a verification, which must set it when nothing is pending, and at
        // true for a staging run, which must clear it when entries are found. An output that is
        // not written therefore shows up.
        m_noComponents = !verification;
        return m_adapter->readCombinedReport(m_components, m_own, m_ownFileName, m_noComponents, verification);
    }
    bool logged(int level, const QString &message) const { return m_log.contains(level, message); }

    CTestRoot m_root;
    CLogCapture m_log;
    CHostFakes m_fakes{m_root.path()};
    QString m_staging;
    std::unique_ptr<CNVKOLAdapter> m_adapter;
    HIntentList m_components;
    bool m_own = false;
    QString m_ownFileName;
    bool m_noComponents = false;
};

// Goes twice through the same steps, for staging and for verification, adding one file at a time:
// none gives 1, the other build's report still 1, one fitting report 0, two fitting ones 1 again.
TEST_F(CombinedReport, ExactlyOneReportOfTheBuildMustBeFound)
{
    for (bool verification : {false, true}) {
        SCOPED_TRACE(verification);
        EXPECT_EQ(read(verification), 1) << "none";
        EXPECT_TRUE(m_components.isEmpty());
        EXPECT_TRUE(
            logged(CLogger::Info, QString("The combined report xml file does not exists in %1\n").arg(m_staging)));
        // The name contains KOL_Combined_Report_1.xml, so a plain search for that text would take
        // it; the debranded build must not.
        writeReport(report(needsInstall(component("a.kpak"))), "NVKOL_Combined_Report_1.xml");
        EXPECT_EQ(read(verification), 1) << "the other build's";
        EXPECT_EQ(read(verification, false, false), 0);
        writeReport(report(needsInstall(component("a.kpak"))), "kol_combined_report_1.XML");
        EXPECT_EQ(read(verification), 0) << "the name's case does not count";
        writeReport(report(needsInstall(component("b.kpak"))), "KOL_Combined_Report_2.xml");
        EXPECT_EQ(read(verification), 1) << "two";
        EXPECT_TRUE(logged(CLogger::Error, "There are multiple reports found, Staging will fail."));
        EXPECT_FALSE(m_adapter->hasFailedDependencies());
        QFile::remove(m_staging + "/KOL_Combined_Report_2.xml");
        QFile::remove(m_staging + "/kol_combined_report_1.XML");
        QFile::remove(m_staging + "/NVKOL_Combined_Report_1.xml");
    }
    // Both elements stay open, so the parser reaches the end of the file with an error, and the
    // read fails just as it does without a report.
    writeReport("<combinedreport><updatetobeappliedreport>");
    EXPECT_EQ(read(false), 1) << "malformed";
    EXPECT_TRUE(logged(
        CLogger::Info,
        QString("Error in reading the mapping file %1/KOL_Combined_Report_1.xml").arg(QDir(m_staging).absolutePath())));
}

// With a report in the default folder alone, the boot flag decides between 1 and 0. Once the
// staging directory has one too, that one is read, and the two are not counted as several reports.
TEST_F(CombinedReport, TheBootEnvironmentFallsBackToTheUpdateManagersDefaultFolder)
{
    const QString folder = m_root.make("/tmp/NVKOL/localhost");
    writeFile(folder + "/KOL_Combined_Report_7.xml", report(needsInstall(component("boot.kpak"))).toUtf8());
    EXPECT_EQ(read(false, false), 1);
    EXPECT_EQ(read(false, true), 0);
    EXPECT_EQ(fileNames(m_components), QStringList{"boot.kpak"});
    EXPECT_TRUE(logged(CLogger::Info, "The combined report xml file was not found in default path checking in "
                                      "/tmp/NVKOL/localhost path as well"));
    EXPECT_TRUE(logged(CLogger::Info, QString("Reading the report xml file %1/KOL_Combined_Report_7.xml").arg(folder)));
    writeReport(report(needsInstall(component("staged.kpak"))));
    EXPECT_EQ(read(false, true), 0);
    EXPECT_EQ(fileNames(m_components), QStringList{"staged.kpak"}) << "the staging directory comes first";
}

// Having nothing to install is no error: the read returns 0 in all five rows. An element that is
// empty or missing sets the flag, but an element with an unusable entry gives an empty list and a
// cleared flag.
TEST_F(CombinedReport, TheNeedsInstallSection)
{
    struct Row
    {
        const char *what;
        QString system;
        QStringList files;
        bool noComponents;
        const char *message;
    };
    const Row rows[] = {
        {"one component", needsInstall(component("a.kpak")), {"a.kpak"}, false, nullptr},
        {"two", needsInstall(component("a.kpak") + component("b.kpak")), {"a.kpak", "b.kpak"}, false, nullptr},
        {"empty element", needsInstall(""), {}, true, "needs to install components is empty in the combined report"},
        {"missing", element("has_failed_dependencies", "false"), {}, true,
         "needs to install components is empty in the combined report"},
        {"text component", needsInstall(element("component", "x")), {}, false,
         "There are no needs install components in the combined report"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        writeReport(report(row.system));
        EXPECT_EQ(read(false), 0);
        EXPECT_EQ(fileNames(m_components), row.files);
        EXPECT_EQ(m_noComponents, row.noComponents);
        EXPECT_FALSE(m_own);
        EXPECT_EQ(m_ownFileName, QString("untouched"));
        if (row.message) {
            EXPECT_TRUE(logged(CLogger::Info, row.message));
        }
    }
}

// Installed is 4.7.0 with release 115.el8. The version goes before the build: 4.6.0 is dropped
// although its file name says 300, and 4.7.1 is kept with 100. At equal versions the build
// decides, so 120 stays and 110 goes.
TEST_F(CombinedReport, TheAgentsOwnPackageIsStagedOnlyWhenItIsNewer)
{
    m_fakes.answer("rpm", {"-q", "--qf", "%{VERSION}\n%{RELEASE}\n", "vyn"}, "4.7.0\n115.el8\n");
    struct Row
    {
        const char *version;
        const char *fileName;
        bool kept;
    };
    const Row rows[] = {
        {"4.6.0", "vyn-4.6.0-300.linux.x86_64.rpm", false},
        {"4.7.1", "vyn-4.7.1-100.linux.x86_64.rpm", true},
        {"4.7.0-120", "vyn-4.7.0-120.linux.x86_64.rpm", true},
        {"4.7.0-110", "vyn-4.7.0-110.linux.x86_64.rpm", false},
        {"5.0.0", "vyn-5.0.0-1.linux.x86_64.rpm", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        CGlobal::resetNewerBuildCheck();
        // Only the first own package is looked at.
        const QString own = component(row.fileName, "Integrated klar update tools", row.version, "Software");
        // The second own package is 1.0.0, older than the installed one, and still stays in the
        // list. The two spellings of the product name show that a part of the name is enough and
        // that its case does not count.
        writeReport(report(needsInstall(own + component("other-vyn.rpm", "Klar Update Tools", "1.0.0"))));
        EXPECT_EQ(read(false), 0);
        const QStringList expected =
            row.kept ? QStringList{row.fileName, "other-vyn.rpm"} : QStringList{"other-vyn.rpm"};
        EXPECT_EQ(fileNames(m_components), expected);
        EXPECT_TRUE(m_own) << "the first own package left in the list";
        EXPECT_EQ(m_ownFileName, row.kept ? QString(row.fileName) : QString("other-vyn.rpm"));
        // An equality, so the message must be there for a dropped package and missing for a kept
        // one; the file name in it keeps the rows apart.
        EXPECT_EQ(
            logged(CLogger::Info,
                   QString("Skipping VYN component[%1] to block rewrite to lower build number").arg(row.fileName)),
            !row.kept);
    }
    for (bool verification : {false, true}) {
        SCOPED_TRACE(verification);
        // The report has an entry, but the filter takes it out. For a staging run that ends with
        // the flag cleared, where an empty needs_install element leaves it set.
        writeReport(report(needsInstall(component("vyn-4.6.0-1.rpm", "Klar Update Tools", "4.6.0"))));
        EXPECT_EQ(read(verification), 0);
        EXPECT_TRUE(m_components.isEmpty());
        EXPECT_FALSE(m_own);
        // Nothing is left to verify; a staging run keeps the flag cleared.
        EXPECT_EQ(m_noComponents, verification);
        EXPECT_TRUE(logged(CLogger::Info, "There are no needs install components in the combined report"));
    }
}

// Types are joined by file name. a.kpak is listed twice in the inventory and the later entry wins,
// so Software and not Firmware; B.kpak does not match b.kpak, which keeps Driver; c.kpak has no
// type on either side and gets no such member.
TEST_F(CombinedReport, TheInventoryReportsTypeReplacesTheEntrysExactlyMatched)
{
    const QString inventory =
        element("inventoryreport",
                element("component", element("filename", "a.kpak") + element("typeofcomponent", "Firmware"))
                    + element("component", element("filename", "B.kpak") + element("typeofcomponent", "Software"))
                    + element("component", element("filename", "c.kpak"))
                    + element("component", element("filename", "a.kpak") + element("typeofcomponent", "Software")));
    writeReport(
        report(needsInstall(component("a.kpak") + component("b.kpak") + component("c.kpak", "C", "1", "")), inventory));
    ASSERT_EQ(read(false), 0);
    QStringList types;
    bool found = false;
    for (const HSharedPtr &entry : m_components)
        types << entry->getString("typeofcomponent", found);
    EXPECT_EQ(types, (QStringList{"Software", "Driver", ""}));
    EXPECT_FALSE(m_components[2]->hasMember("typeofcomponent"));
    writeReport(report(needsInstall(component("a.kpak"))));
    ASSERT_EQ(read(false), 0);
    EXPECT_TRUE(logged(CLogger::Info, "There are no components in inventory report"));
    EXPECT_EQ(m_components[0]->getString("typeofcomponent", found), QString("Driver"));
    // A verification run does not look at the inventory report.
    writeReport(report(needsInstall(component("a.kpak")), inventory));
    ASSERT_EQ(read(true), 0);
    EXPECT_EQ(m_components[0]->getString("typeofcomponent", found), QString("Driver"));
}

// True and yes set a flag; 0, FALSE, an empty element and a missing one do not. The report lists
// three failed components in all four rows, so the 0 expected when the flag is down shows that the
// flag, not the section, decides.
TEST_F(CombinedReport, TheFlagsAndTheFailedDependencies)
{
    // Covers a signature reason in other capitals, an ordinary reason, and an entry with nothing
    // but a file name.
    const QString failed =
        element("faileddependencyreport",
                element("system", failedComponent("sig.kpak", "SIGNATURE validation failed on this component.")
                                      + failedComponent("dep.kpak", "Needs a newer driver")
                                      + element("component", element("filename", "bare.kpak"))));
    struct Row
    {
        const char *flag;
        const char *omitted;
        bool failedDependencies;
        bool omittedComponents;
    };
    const Row rows[] = {{"True", "yes", true, true},
                        {"0", "FALSE", false, false},
                        {"", "0", false, false},
                        {nullptr, nullptr, false, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flag ? row.flag : "missing");
        QString system = needsInstall(component("a.kpak"));
        if (row.flag)
            system += element("has_failed_dependencies", row.flag) + element("has_omitted_components", row.omitted);
        writeReport(report(system, failed));
        ASSERT_EQ(read(false), 0);
        EXPECT_EQ(m_adapter->hasFailedDependencies(), row.failedDependencies);
        EXPECT_EQ(m_adapter->hasOmittedComponents(), row.omittedComponents);
        EXPECT_EQ(m_adapter->getFailedDependencyComponents().size(), row.failedDependencies ? 3 : 0);
    }
    // A verification with no needs_install element still collects the failed dependencies.
    writeReport(report(element("has_failed_dependencies", "true"), failed));
    ASSERT_EQ(read(true), 0);
    EXPECT_TRUE(logged(CLogger::Info, "Reading 3 number of failed dependency components"));
    const HIntentList all = m_adapter->getFailedDependencyComponents();
    ASSERT_EQ(all.size(), 3);
    bool found = false;
    EXPECT_EQ(all[0]->memberNames().size(), 4);
    EXPECT_EQ(all[0]->getString("ComponentFileName", found), QString("sig.kpak"));
    EXPECT_EQ(all[0]->getString("ComponentName", found), QString("sig.kpak name"));
    EXPECT_EQ(all[0]->getString("VersionInBaseline", found), QString("2.0"));
    EXPECT_EQ(all[1]->getString("ReasonForFailedDependency", found), QString("Needs a newer driver"));
    EXPECT_EQ(all[2]->getString("ReasonForFailedDependency", found), QString()) << "no reason list";
    ASSERT_EQ(m_adapter->signatureFailedComponents().size(), 1);
    // Shared pointers are compared, so a change to the record would show in both lists.
    EXPECT_EQ(m_adapter->signatureFailedComponents()[0], all[0]) << "the same record in both lists";
    // A raised flag without its section is logged and does not fail the read.
    writeReport(report(element("has_failed_dependencies", "true")));
    ASSERT_EQ(read(false), 0);
    EXPECT_TRUE(logged(CLogger::Info, QString("Failed to read failed dependency components from report xml file %1/"
                                              "KOL_Combined_Report_1.xml")
                                          .arg(QDir(m_staging).absolutePath())));
    // Here updatetobeappliedreport is missing altogether, and the read still returns 0.
    writeReport(element("combinedreport", element("inventoryreport", "")));
    ASSERT_EQ(read(false), 0);
    EXPECT_TRUE(logged(CLogger::Info, "The content inside system tag is empty"));
}

// The data file serves to sort out signature failures and is not needed for the read itself: with
// the file gone or unparsable the read returns 0 and no component counts as a signature failure.
// With the file gone, both failed components are still listed.
TEST_F(CombinedReport, WithoutItsDataFileNoReasonIsASignatureFailure)
{
    const QString failed = element("faileddependencyreport",
                                   element("system", failedComponent("sig.kpak", kSignatureText)
                                                         + element("component", element("filename", "bare.kpak"))));
    writeReport(report(element("has_failed_dependencies", "true"), failed));
    writeData({}, "");
    ASSERT_EQ(read(false), 0);
    EXPECT_EQ(m_adapter->signatureFailedComponents().size(), 1) << "an empty text matches the empty reason";
    QFile::remove(m_root.path() + "/opt/vyn/data/updatemanager.json");
    ASSERT_EQ(read(false), 0);
    EXPECT_EQ(m_adapter->getFailedDependencyComponents().size(), 2);
    EXPECT_TRUE(m_adapter->signatureFailedComponents().isEmpty());
    const QString path = QDir::cleanPath(m_root.path() + "/opt/vyn/data/updatemanager.json");
    EXPECT_EQ(m_log.messagesOf(CLogger::Warn).filter(path).size(), 1);
    writeFile(path, "{ not json");
    ASSERT_EQ(read(false), 0);
    EXPECT_TRUE(m_adapter->signatureFailedComponents().isEmpty());
    // The count runs over the whole test: one warning for the missing file and one for the broken
    // one, so a read warns once.
    EXPECT_EQ(m_log.messagesOf(CLogger::Warn).filter(path).size(), 2);
}

// The shipped data file holds the first sentence; the update manager writes a request of its own
// right after it.
TEST_F(CombinedReport, TheShippedTextRecognisesTheUpdateManagersWholeReason)
{
    // VYN_DATA_DIR is set by the build and joined to the literal at compile time; the file is then
    // copied under the test root in place of the fixture's own.
    QFile shipped(QStringLiteral(VYN_DATA_DIR "/updatemanager.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    const QByteArray data = shipped.readAll();
    writeFile(m_root.path() + "/opt/vyn/data/updatemanager.json", data);
    const QString sentence = QJsonDocument::fromJson(data).object().value("SignatureValidationFailureText").toString();
    // Guards the cases below: with an empty sentence, cutting off its last character or turning it
    // to capitals would test nothing.
    ASSERT_FALSE(sentence.isEmpty());
    const QString whole = sentence + "Please download the component again from the web site.";
    // The text has to stand at the start of the reason, in whatever case. It does in sig.kpak,
    // which goes on after it, and in upper.kpak; dep.kpak has it behind other words, and cut.kpak
    // is one character short.
    const QString failed = element(
        "faileddependencyreport",
        element("system", failedComponent("sig.kpak", whole) + failedComponent("upper.kpak", sentence.toUpper())
                              + failedComponent("dep.kpak", "Needs a newer driver. " + sentence)
                              + failedComponent("cut.kpak", sentence.left(sentence.size() - 1))));
    writeReport(report(needsInstall(component("a.kpak")) + element("has_failed_dependencies", "true"), failed));
    ASSERT_EQ(read(false), 0);
    ASSERT_EQ(m_adapter->getFailedDependencyComponents().size(), 4);
    QStringList names;
    bool found = false;
    for (const HSharedPtr &record : m_adapter->signatureFailedComponents())
        names << record->getString("ComponentFileName", found);
    EXPECT_EQ(names, (QStringList{"sig.kpak", "upper.kpak"}));
    CNVToolsSystemInventoryNS inventory;
    EXPECT_EQ(m_adapter->getInventoryResults(inventory), 80);
}

// A file on the exception list does not count as pending but stays in the returned list. With
// sata1.kpak and raid.kpak both are handed over, raid.kpak alone is pending and the flag stays
// down; SATA1.kpak in capitals is no exception, since the names are compared exactly.
TEST_F(CombinedReport, AVerificationCountsWhatIsReallyPending)
{
    writeData({"sata1.kpak", "sata2.kpak"}, kSignatureText);
    struct Row
    {
        QStringList files;
        bool noComponents;
        QStringList pending;
    };
    const Row rows[] = {
        {{"sata1.kpak"}, true, {}},
        {{"sata1.kpak", "sata2.kpak"}, true, {}},
        {{"sata1.kpak", "raid.kpak"}, false, {"raid.kpak"}},
        {{"raid.kpak"}, false, {"raid.kpak"}},
        {{"SATA1.kpak"}, false, {"SATA1.kpak"}},
        {{"raid.kpak", "nic.kpak"}, false, {"raid.kpak", "nic.kpak"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.files.join(' ').toStdString());
        QString components;
        for (const QString &file : row.files)
            components += component(file);
        writeReport(report(needsInstall(components)));
        ASSERT_EQ(read(true), 0);
        EXPECT_EQ(fileNames(m_components), row.files) << "every entry is handed over";
        EXPECT_EQ(m_noComponents, row.noComponents);
        EXPECT_EQ(m_adapter->needsInstallFileNames(), row.pending);
        for (const QString &file : row.pending)
            EXPECT_TRUE(logged(CLogger::Info, "names of needs_install field components " + file));
    }
    EXPECT_TRUE(logged(CLogger::Info, "SATA drivers are present "));
    // A staging run records nothing as pending.
    writeReport(report(needsInstall(component("raid.kpak"))));
    // read() makes a new adapter, so the empty list comes from the staging run itself and not from
    // clearing an older one.
    ASSERT_EQ(read(false), 0);
    EXPECT_TRUE(m_adapter->needsInstallFileNames().isEmpty());
}

// ---- inventory and activation results ----

QString entry(const QString &fileName, const QString &type, const QString &installed, const QString &reboot)
{
    // An empty installed version still writes its element; the inventory then reports
    // NotInstalled.
    return element("component", element("filename", fileName) + element("name", fileName + " name")
                                    + element("version", "2.0") + element("installedversion", installed)
                                    + element("typeofcomponent", type) + element("reboot_required", reboot));
}

QString textOf(const HSharedPtr &object, const char *name)
{
    bool found = false;
    return object->getString(name, found);
}

qlonglong numberOf(const CHIntent &object, const char *name)
{
    bool found = false;
    return object.getLongLong(name, found);
}

// Type counts ignore case and need not add up to the total: of fw, drv and bios, one is firmware,
// one is a driver and Bios falls in neither count, which leaves 1 + 1 of 3. A single entry with
// "required" raises the reboot flag for the whole inventory.
TEST_F(CombinedReport, TheInventoryOfAStagingRun)
{
    writeReport(
        report(needsInstall(entry("fw.kpak", "Firmware", "", "No") + entry("drv.kpak", "driver", "1.2", "required")
                            + entry("bios.kpak", "Bios", "", "No"))
               + element("has_omitted_components", "true")));
    ASSERT_EQ(read(false), 0);
    CNVToolsSystemInventoryNS inventory;
    EXPECT_EQ(m_adapter->getInventoryResults(inventory), 0);
    EXPECT_EQ(numberOf(inventory, "ComponentCount"), 3);
    EXPECT_EQ(numberOf(inventory, "FirmwareComponentCount"), 1);
    EXPECT_EQ(numberOf(inventory, "SoftwareAndDriverComponentCount"), 1);
    bool found = false;
    EXPECT_TRUE(inventory.getBool("RebootRequiredAfterDeploy", found));
    EXPECT_TRUE(inventory.getBool("HasOmittedComponents", found));
    EXPECT_FALSE(inventory.getBool("HasFailedDependencies", found));
    // found belongs to the call just before, so this tells a member that is there and false from
    // one that is missing.
    EXPECT_TRUE(found);
    EXPECT_EQ(inventory.getString("NodeStatus", found), QString("ReadyToDeploy"));
    EXPECT_FALSE(inventory.hasMember("FailedDependencyComponents"));
    const HIntentList records = inventory.getHIntentList("ComponentInventory", found);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0]->memberNames().size(), 6);
    EXPECT_EQ(textOf(records[0], "ComponentFileName"), QString("fw.kpak"));
    EXPECT_EQ(textOf(records[0], "ComponentName"), QString("fw.kpak name"));
    EXPECT_EQ(textOf(records[0], "ComponentType"), QString("Firmware"));
    EXPECT_EQ(textOf(records[0], "VersionInBaseline"), QString("2.0"));
    EXPECT_EQ(textOf(records[0], "InstalledVersion"), QString("NotInstalled"));
    EXPECT_EQ(textOf(records[1], "InstalledVersion"), QString("1.2"));
    EXPECT_EQ(textOf(records[1], "RebootRequired"), QString("required"));
    EXPECT_EQ(textOf(records[2], "RebootRequired"), QString("No"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "In CNVKOLAdapter::getInventoryResults():"));

    // No and NO both mean no reboot, and SOFTWARE counts with the drivers.
    writeReport(
        report(needsInstall(entry("fw.kpak", "Firmware", "1", "No") + entry("sw.kpak", "SOFTWARE", "1", "NO"))));
    ASSERT_EQ(read(false), 0);
    CNVToolsSystemInventoryNS noReboot;
    EXPECT_EQ(m_adapter->getInventoryResults(noReboot), 0);
    EXPECT_FALSE(noReboot.getBool("RebootRequiredAfterDeploy", found));
    EXPECT_EQ(numberOf(noReboot, "SoftwareAndDriverComponentCount"), 1);
}

// The result is 80 with a component to install and without one. Without one, the inventory holds
// the count of 0, the two flags and the failed lists, while members about components to deploy,
// NodeStatus among them, are left out.
TEST_F(CombinedReport, FailedDependenciesReachTheInventoryAlsoWhenNothingIsLeftToInstall)
{
    const QString failed =
        element("faileddependencyreport", element("system", failedComponent("sig.kpak", kSignatureText)));
    for (bool withComponents : {true, false}) {
        SCOPED_TRACE(withComponents);
        const QString needs = withComponents ? needsInstall(entry("a.kpak", "Driver", "", "No")) : QString();
        writeReport(report(needs + element("has_failed_dependencies", "true") + element("has_omitted_components", "1"),
                           failed));
        ASSERT_EQ(read(false), 0);
        CNVToolsSystemInventoryNS inventory;
        EXPECT_EQ(m_adapter->getInventoryResults(inventory), 80);
        bool found = false;
        EXPECT_EQ(numberOf(inventory, "ComponentCount"), withComponents ? 1 : 0);
        EXPECT_TRUE(inventory.getBool("HasFailedDependencies", found));
        EXPECT_TRUE(inventory.getBool("HasOmittedComponents", found));
        const HIntentList all = inventory.getHIntentList("FailedDependencyComponents", found);
        const HIntentList signature = inventory.getHIntentList("FailedDependencyVerificationFailedComponents", found);
        ASSERT_EQ(all.size(), 1);
        ASSERT_EQ(signature.size(), 1);
        EXPECT_EQ(textOf(signature[0], "ComponentFileName"), QString("sig.kpak"));
        for (const char *member : {"NodeStatus", "FirmwareComponentCount", "SoftwareAndDriverComponentCount",
                                   "RebootRequiredAfterDeploy", "ComponentInventory"})
            EXPECT_EQ(inventory.hasMember(member), withComponents) << member;
    }
    // Nothing to install and nothing failed: 0 comes back, so the 80 above is due to the failed
    // dependencies.
    writeReport(report(element("has_failed_dependencies", "0")));
    ASSERT_EQ(read(false), 0);
    CNVToolsSystemInventoryNS nothing;
    EXPECT_EQ(m_adapter->getInventoryResults(nothing), 0);
    EXPECT_EQ(numberOf(nothing, "ComponentCount"), 0);
    EXPECT_FALSE(nothing.hasMember("FailedDependencyComponents"));
}

// An inventory of records with these file names and deployment results.
CNVToolsSystemInventoryNS inventoryOf(const QList<std::pair<QString, QString>> &records)
{
    CNVToolsSystemInventoryNS inventory;
    HIntentList list;
    for (const auto &record : records) {
        HSharedPtr item(new CHIntent());
        // A null name leaves the member out; an empty one would be written as an empty string.
        if (!record.first.isNull())
            item->setString("ComponentFileName", record.first);
        item->setString("DeploymentResult", record.second);
        list << item;
    }
    // No records means no ComponentInventory member at all, which is how the tests reach the
    // adapter's failed read of it.
    if (!list.isEmpty())
        inventory.setHIntentList("ComponentInventory", list);
    return inventory;
}

QStringList resultsOf(const CNVToolsSystemInventoryNS &inventory)
{
    bool found = false;
    QStringList results;
    for (const HSharedPtr &item : inventory.getHIntentList("ComponentInventory", found))
        results << textOf(item, "DeploymentResult");
    return results;
}

// Both spellings of "reboot required" become Success, unless the component is still pending from
// the verification read at the start. a.kpak is, so it keeps its result; b.kpak changes, and
// Failed stays as it is. With skipped set, or with the boot adapter, a.kpak becomes Success as
// well.
TEST_F(CombinedReport, ActivationMarksTheActivatedComponentsSuccessful)
{
    writeReport(report(needsInstall(component("a.kpak") + component("other.kpak"))));
    // Run as a verification, since a staging run records no pending files; the rows without boot
    // use the adapter kept here.
    ASSERT_EQ(read(true), 0) << "a verification that left a.kpak pending";
    const QList<std::pair<QString, QString>> records = {{"a.kpak", "SuccessRebootRequired"},
                                                        {"b.kpak", "success, reboot required to activate new version"},
                                                        {"c.kpak", "Failed"}};
    struct Row
    {
        bool skipped;
        bool boot;
        QList<std::pair<QString, QString>> records;
        // 1 stands for no records at all, or for skipped set with nothing to mark; the same Failed
        // record without skipped gives 0.
        int result;
        QStringList results;
    };
    const Row rows[] = {
        {false, false, records, 0, {"SuccessRebootRequired", "Success", "Failed"}},
        {false, false, {{"c.kpak", "Failed"}}, 0, {"Failed"}},
        {true, false, records, 0, {"Success", "Success", "Failed"}},
        {false, true, records, 0, {"Success", "Success", "Failed"}},
        {true, false, {{"c.kpak", "Failed"}}, 1, {"Failed"}},
        {false, false, {}, 1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.skipped << row.boot << " " << row.records.size());
        // Has read no report, so it knows nothing of the pending a.kpak.
        const CNVKOLAdapter boot(m_staging, m_staging, nullptr, true, true);
        const CNVKOLAdapter &adapter = row.boot ? boot : *m_adapter;
        CNVToolsSystemInventoryNS inventory = inventoryOf(row.records);
        EXPECT_EQ(adapter.updateActivationResults(inventory, row.skipped), row.result);
        EXPECT_EQ(resultsOf(inventory), row.results);
        bool found = false;
        // Set even in the rows that return 1.
        EXPECT_EQ(inventory.getString("NodeStatus", found), QString("Success"));
    }
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Failed to read ComponentInventory from systeminventory"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Component Inventory is getting updated after activation\n"));
}

// Looks up the recorded file names in the staging directory without regard to case: komp.exe is
// met by KOMP.EXE. vyn-4.7.1.rpm is not there and gives 1 until the exclusion list names it, again
// whatever the case. A record without a name and an inventory without records give 1 too.
TEST_F(CombinedReport, TheInventorysComponentsMustStillBeStaged)
{
    // The content does not matter; empty files are enough because the names are compared.
    writeFile(m_staging + "/KOMP.EXE", "");
    writeFile(m_staging + "/a.kpak", "");
    const CNVKOLAdapter adapter(m_staging, m_staging, nullptr, false, true);
    struct Row
    {
        QList<std::pair<QString, QString>> records;
        QStringList exclusions;
        int result;
    };
    const Row rows[] = {
        {{{"komp.exe", ""}, {"a.kpak", ""}}, {}, 0},
        {{{"komp.exe", ""}, {"vyn-4.7.1.rpm", ""}}, {}, 1},
        {{{"komp.exe", ""}, {"vyn-4.7.1.rpm", ""}}, {"VYN-4.7.1.RPM"}, 0},
        {{{QString(), ""}}, {}, 1},
        {{}, {}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.records.size());
        EXPECT_EQ(adapter.compareComponents(inventoryOf(row.records), row.exclusions), row.result);
    }
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Skipping component since it is present in exclusion list\n"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "one or more components are missing in staging directory\n"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "all the components are present in staging directory\n"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "component names :komp.exe\n"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Failed to read ComponentInventory from systeminventory"));
}

} // namespace
