// The update manager's version query through its stand-in, and the gate that the controller's
// security state puts on versions below 8.1, against the simulator.
#include "nvkoladapter_run_support.h"
#include "zepadapter_itest_support.h"

#include "kol/nvkoladapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace {

using namespace adaptertest;
using namespace sessiontest;

// A state the agent has no text for: the read fails.
const int kUnreadableState = 0;

class VersionQuery : public CAdapterTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    void TearDown() override
    {
        // Both statics outlive the fixture. Without putting them back, a row that cleared the flag
        // or the test that lowered the limit to 300 ms would change the tests that run after it.
        CGlobal::s_supportedController = true;
        CKOLTimeouts::versionQueryMs = m_limit;
        m_metadata.reset();
        m_zep.reset();
        CAdapterTest::TearDown();
    }

    // The version query of the build on a controller in that security state; the adapter is kept.
    int query(const QString &output, bool debranded = true, int state = Production)
    {
        m_kol.setScenario(QJsonObject{{"versionOutput", output}});
        return queryAsScripted(debranded, state);
    }
    int queryAsScripted(bool debranded, int state)
    {
        sim->controller().setSecurityState(state);
        // The old metadata object was built on the raw pointer in m_zep, and the next assignment
        // destroys that CZEPInterface, so the metadata has to go first. TearDown keeps the same
        // order.
        m_metadata.reset();
        m_zep = std::make_unique<CZEPInterface>(&make(), false, false);
        m_metadata = std::make_unique<CVYNMetadataInterface>(m_zep.get(), nullptr);
        const QString staging = root.make(debranded ? "/stage/debranded" : "/stage/branded");
        // An x64 directory left by an earlier query of the same build is kept as it is. The
        // execution-error test depends on this: it deletes the program but not the directory, so
        // its next query finds nothing to run instead of a freshly staged program.
        if (!QFileInfo::exists(staging + "/x64"))
            CStagedUpdateManager(staging, debranded);
        m_adapter = std::make_unique<CNVKOLAdapter>(staging, staging, m_metadata.get(), false, debranded);
        return m_adapter->getKOLVersion();
    }

    CKolFake m_kol{root.path()};
    // Read while the fixture is built, before a test body can lower the limit.
    const int m_limit = CKOLTimeouts::versionQueryMs;
    std::unique_ptr<CZEPInterface> m_zep;
    std::unique_ptr<CVYNMetadataInterface> m_metadata;
    std::unique_ptr<CNVKOLAdapter> m_adapter;
};

// Result and stored version are separate: 7.3.9 gives 49 yet leaves "7.3" in kolVersion(), while a
// bare "9" gives 0 and an empty version, having no minor part. The log line carries the number in
// full. The default Production state keeps the security gate out of these rows.
TEST_F(VersionQuery, TheVersionFollowsTheUpdateManagersName)
{
    struct Row
    {
        const char *output;
        int result;
        const char *version;
        const char *logged;
    };
    const Row rows[] = {
        {"Klar Update Manager 7.4.0", 0, "7.4", "7.4.0"},
        {"Klar Update Manager 7.3.9", 49, "7.3", "7.3.9"},
        {"  klar update manager 10.0\n", 0, "10.0", "10.0"},
        {"Klar Update Manager 9", 0, "", "9"},
        {"Klar Update Manager 8.0", 0, "8.0", "8.0"},
        {"Klar Update Manager 8.1.2", 0, "8.1", "8.1.2"},
        {"Klar Update Manager", 49, "", ""},
        // Without the name there is no version, not the one that follows as many characters as the
        // name has.
        {"Update engine vers 8.8.0", 49, "", ""},
        {"", 49, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(query(row.output), row.result);
        EXPECT_EQ(m_adapter->kolVersion(), QString(row.version));
        // The log grows from row to row, so the last match belongs to this query. Where no number
        // was found, trimmed() takes off the blank behind the colon.
        const QStringList lines = log->messagesOf(CLogger::Info).filter(QRegularExpression("^KOL version :"));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), QString("KOL version : %1").arg(row.logged).trimmed());
    }
}

TEST_F(VersionQuery, AProgramThatCannotRunGivesTheBuildsExecutionError)
{
    // The hanging case lasts as long as this limit, once for either build.
    CKOLTimeouts::versionQueryMs = 300;
    for (bool debranded : {false, true}) {
        SCOPED_TRACE(debranded);
        const int expected = debranded ? CNVKOLAdapter::KOLExecutionError : CNVKOLAdapter::NVKOLExecutionError;
        m_kol.setScenario(QJsonObject{{"versionHang", true}});
        EXPECT_EQ(queryAsScripted(debranded, Production), expected) << "past the limit";
        EXPECT_TRUE(m_adapter->kolVersion().isEmpty());
        QFile::remove(root.path() + (debranded ? "/stage/debranded/x64/kol_bin_x64" : "/stage/branded/x64/nvkol_bin_x64"));
        EXPECT_EQ(queryAsScripted(debranded, Production), expected) << "missing";
    }
}

// In HighSecurity 8.0 gives 108, but with s_supportedController false the same row gives 0: the
// gate applies to supported controllers. A lone "9" is refused too, although nine is above 8.1,
// because the comparison has no major.minor version to work with.
TEST_F(VersionQuery, VersionsBelow81RunOnlyInProductionOrWhereTheStateCannotBeRead)
{
    struct Row
    {
        const char *version;
        int state;
        bool supportedController;
        int result;
    };
    const Row rows[] = {
        {"8.0", HighSecurity, true, 108},
        {"8.0", Production, true, 0},
        {"8.0", kUnreadableState, true, 0},
        {"8.1", Fips, true, 0},
        {"8.2.1", Cnsa, true, 0},
        {"7.9", HighSecurity, true, 108},
        {"7.9", Production, true, 0},
        {"7.9", kUnreadableState, true, 0},
        {"9", HighSecurity, true, 108}, // no minor part: no version to compare
        {"8.0", HighSecurity, false, 0},
        {"7.9", Fips, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.version << " state " << row.state << " supported "
                                        << row.supportedController);
        CGlobal::s_supportedController = row.supportedController;
        EXPECT_EQ(query(QString("Klar Update Manager %1").arg(row.version), true, row.state), row.result);
    }
}

} // namespace
