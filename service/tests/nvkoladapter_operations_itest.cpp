// The stage, install and verify operations with the update manager's stand-in: their results from
// the run and the combined report, the TPM rule of install, the time-outs, the root variable, the
// leftovers that verify removes, and the return-code lines in the audit log.
#include "nvkoladapter_operations_support.h"

#include <QJsonArray>

using namespace operationstest;

namespace {

QJsonObject component(const QString &fileName, const QString &name = "Driver", const QString &version = "1.0")
{
    return QJsonObject{{"filename", fileName}, {"name", name}, {"version", version}, {"typeofcomponent", "Driver"}};
}

class Operations : public CKolOperationsTest
{
protected:
    // The time-outs are static members that outlive the fixture; without this the 700 and 300 ms
    // of one test would apply to later tests in the same process.
    void TearDown() override
    {
        CKOLTimeouts::installMs = m_installMs;
        CKOLTimeouts::installBootEnvironmentMs = m_installBootMs;
        CKolOperationsTest::TearDown();
    }
    // Takes the files of both builds, as the pattern fits KOL_ and NVKOL_ names alike; folders
    // stay.
    void removeReports() const
    {
        QDir staging(m_staging);
        for (const QString &name : staging.entryList({"*Combined_Report*"}, QDir::Files))
            staging.remove(name);
    }
    bool audited(const QString &line) const
    {
        globalLogger()->flushAuditLog();
        return COutsideLogs::anyContains(line);
    }

    // Initialised while the fixture is constructed, before a test body can shorten the time-outs,
    // so these are the values to restore.
    const int m_installMs = CKOLTimeouts::installMs;
    const int m_installBootMs = CKOLTimeouts::installBootEnvironmentMs;
};

// Exits 254 and 253 leave the caller's list alone, so "passed" is still there; exit 0 without a
// report empties the list and gives RunGeneralFailure.
TEST_F(Operations, StageGivesTheRunResultAndTheReportsComponents)
{
    tpm(false);
    struct Row
    {
        int exit;
        const char *place;
        int result;
        QStringList files;
        bool self;
    };
    // The second entry carries the agent's own product name, by which stage sets the flag and
    // hands out the file name.
    const QJsonArray components{component("a.kpak"), component("vyn-4.7.1-1.rpm", "Klar Update Tools", "4.7.1"),
                                component("b.kpak")};
    const Row rows[] = {
        {3, "reportdir", RunUpToDate, {"a.kpak", "vyn-4.7.1-1.rpm", "b.kpak"}, true},
        {1, "reportdir", RunSuccessRebootRequired, {"a.kpak", "vyn-4.7.1-1.rpm", "b.kpak"}, true},
        {0, "none", RunGeneralFailure, {}, false},
        {254, "reportdir", RunBadParameter, {"passed"}, false},
        {253, "reportdir", RunFailedToRunComponent, {"passed"}, false},
    };
    for (bool debranded : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.exit << (debranded ? " debranded" : " branded"));
            CNVKOLAdapter &kol = makeAdapter(debranded, "8.8.0");
            m_kol->setScenario(QJsonObject{{"stage", QJsonObject{{"exit", row.exit},
                                                                 {"components", components},
                                                                 {"report", QJsonObject{{"place", row.place}}}}}});
            HIntentList out{HSharedPtr(new CHIntent())};
            out[0]->setString("filename", "passed");
            bool self = false;
            QString selfFile = "passed.rpm";
            EXPECT_EQ(kol.stage(out, self, selfFile, 20000), row.result);
            EXPECT_EQ(fileNames(out), row.files);
            EXPECT_EQ(self, row.self);
            EXPECT_EQ(selfFile, row.self ? QString("vyn-4.7.1-1.rpm") : QString("passed.rpm"));
            const QJsonObject root = runs(debranded).last().value("root").toObject();
            EXPECT_EQ(root.value("name").toString(), debranded ? "KOL_ROOT" : "NVKOL_ROOT");
            EXPECT_EQ(root.value("value").toString(), m_source);
            EXPECT_TRUE(audited(QString("KOL return code while stage is : %1").arg(row.result)));
            // The row with exit 0 relies on finding no report; the one left by the exit 1 row
            // would be read instead.
            removeReports();
        }
    }
    EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::stage():"));
}

// The rule needs the TPM on, and besides that either the requestor NVMexar, in whatever case, or
// the letter T. NVMexar with T but the TPM off still gets none.
TEST_F(Operations, InstallAppliesTheTpmRuleForTheApplianceOrTheBypassFlagOnly)
{
    struct Row
    {
        const char *requestor;
        const char *settings;
        bool tpm;
        bool rule;
    };
    const Row rows[] = {
        {"nvmexar", "", true, true},           {"NVMexar", "", true, true},
        {"OS Administrator", "", true, false}, {"Tesk Relaykit", "", true, false},
        {"OS Administrator", "T", true, true}, {"NVMexar", "T", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.requestor << " [" << row.settings << "] " << row.tpm);
        settings(row.settings, row.requestor);
        tpm(row.tpm);
        CNVKOLAdapter &kol = makeAdapter(true, "8.8.0");
        m_kol->setScenario(QJsonObject{{"deploy", QJsonObject{{"exit", 1}, {"installDetails", "none"}}}});
        EXPECT_EQ(kol.install(), RunSuccessRebootRequired);
        const QJsonObject record = runs(true).last();
        // At version 8.8 the rule is a line of the text, so the arguments are the same in the six
        // rows.
        EXPECT_EQ(record.value("args").toVariant().toStringList(), (QStringList{"-inputfileenc", inputFile("deploy")}));
        EXPECT_EQ(record.value("input").toString().startsWith("TPMBYPASS=YES\n"), row.rule);
        // Null has to be recorded as such: a key that is not there reads as undefined, and isNull
        // would be false.
        EXPECT_TRUE(record.value("root").isNull());
    }
    EXPECT_TRUE(audited("KOL completed return code : 3"));
    EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::install():"));
}

TEST_F(Operations, InstallWaitsLessInTheBootEnvironment)
{
    CKOLTimeouts::installMs = 700;
    CKOLTimeouts::installBootEnvironmentMs = 300;
    for (bool boot : {false, true}) {
        SCOPED_TRACE(boot);
        CNVKOLAdapter &kol = makeAdapter(false, "8.8.0", QString(), QString(), boot);
        m_kol->setScenario(QJsonObject{{"deploy", QJsonObject{{"hang", true}}}});
        EXPECT_EQ(kol.install(), RunFailed);
        EXPECT_TRUE(logged(CLogger::Info, QString("Timeout occurred = %1 \n").arg(boot ? 300 : 700)));
    }
    EXPECT_EQ(log->messagesOf(CLogger::Info).filter("Timeout occurred").size(), 2);
    EXPECT_TRUE(audited("KOL completed return code : 1"));
}

// Entries in the report turn exit 0 or 1 into 74, and an empty report turns both into 0. Unlike
// stage, verify empties the list on a bad exit such as 254.
TEST_F(Operations, VerifyRemovesOldReportsAndTellsWhatIsLeftToInstall)
{
    // With version 7.4 this yields -tpmbypass, though the requestor is not NVMexar: the condition
    // that install sets does not hold for verify.
    tpm(true);
    struct Row
    {
        int exit;
        QJsonArray components;
        int result;
        QStringList files;
    };
    const Row rows[] = {
        {0, {}, 0, {}},
        {0, {component("raid.kpak"), component("nic.kpak")}, 74, {"raid.kpak", "nic.kpak"}},
        {1, {}, 0, {}},
        {1, {component("raid.kpak")}, 74, {"raid.kpak"}},
        {254, {component("raid.kpak")}, RunBadParameter, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.exit << " " << row.components.size());
        // A report of an earlier run under the name that the run's own report takes, and others.
        for (const char *name :
             {"KOL_Combined_Report_1.xml", "KOL_Combined_Report_1.csv", "old_KOL_Combined_Report.XML"}) {
            QFile file(m_staging + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // An inner folder makes it non-empty, so removing it takes more than a plain rmdir.
        QDir().mkpath(m_staging + "/KOL_Combined_Report_logs/inner");
        CNVKOLAdapter &kol = makeAdapter(true, "7.4.0");
        m_kol->setScenario(QJsonObject{{"verify", QJsonObject{{"exit", row.exit}, {"components", row.components}}}});
        HIntentList out{HSharedPtr(new CHIntent())};
        EXPECT_EQ(kol.verify(out), row.result);
        EXPECT_EQ(fileNames(out), row.files);
        const QJsonObject record = runs(true).last();
        EXPECT_EQ(record.value("args").toVariant().toStringList(),
                  (QStringList{"-tpmbypass", "-inputfileenc", inputFile("verify")}));
        EXPECT_TRUE(record.value("root").isNull());
        // KOL_Combined_Report_1.xml is left out, since the run's own report takes that name.
        for (const char *name :
             {"KOL_Combined_Report_1.csv", "old_KOL_Combined_Report.XML", "KOL_Combined_Report_logs"})
            EXPECT_FALSE(QFileInfo::exists(m_staging + "/" + name)) << name;
        EXPECT_TRUE(audited(QString("KOL return code while verify is : %1").arg(row.result)));
    }
    EXPECT_TRUE(logged(CLogger::Info, "combinedreport file is removed"));
    EXPECT_TRUE(logged(CLogger::Info, "combinedreport folder is removed"));
    EXPECT_TRUE(logged(CLogger::Info, " combined report files : KOL_Combined_Report_logs "));
    EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::verify():"));
}

// A report that is missing, doubled or malformed outranks exit 0, so verify does not report
// success for a system it could not judge.
TEST_F(Operations, VerifyFailsWhenTheReportIsMissingOrAmbiguous)
{
    for (const QJsonObject &report :
         {QJsonObject{{"place", "none"}}, QJsonObject{{"count", 2}}, QJsonObject{{"malformed", true}}}) {
        CNVKOLAdapter &kol = makeAdapter(false, "8.8.0");
        m_kol->setScenario(QJsonObject{{"verify", QJsonObject{{"exit", 0}, {"report", report}}}});
        HIntentList out;
        EXPECT_EQ(kol.verify(out), RunGeneralFailure);
        EXPECT_TRUE(out.isEmpty());
    }
}

} // namespace
