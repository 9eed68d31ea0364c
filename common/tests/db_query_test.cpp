/*
 * Writes records through CHIntent's save into a temporary SQLite database and reads, counts or
 * removes them through its static calls. The DbRecords fixture points the connection pool at a new
 * database and creates the tables before a test body runs, so row counts and ids start from
 * nothing. Results come back in two parts, the object or list returned and an ok flag, and the
 * tests check both to tell an empty answer from a failed call. The last test does without the
 * fixture and puts the pool on a database with an older column set.
 */
#include "db_records.h"

#include "global/global.h"
#include "hintent/cvynteskdetails.h"

#include <gtest/gtest.h>

namespace {

class DbQuery : public DbRecords
{
protected:
    // Returns the new row's h_id, which tests compare with what the finders return. The -1 and ""
    // passed to save mean that no other object holds this one.
    int saveSettings(const QString &mode, qlonglong interval)
    {
        CDbSettings settings;
        settings.setString("Mode", mode);
        settings.setLongLong("PollingIntervalInMinutes", interval);
        return settings.save(-1, "");
    }

    // One call writes a holder, three items (detail, first, second) and three leaves, which also
    // makes three link rows in CDbHolder_polymorphic and three in CDbItem_polymorphic. The removal
    // tests count from these numbers.
    int saveTree()
    {
        CDbHolder holder;
        holder.setString("Mode", "AutoDeploy");
        const CDbItem detail = item("detail", 4, "detail-leaf");
        holder.setHIntent("detail", &detail);
        for (const char *name : {"first", "second"}) {
            const CDbItem element = item(name, 1, QString(name) + "-leaf");
            holder.appendToHIntentList("items", &element);
        }
        return holder.save(-1, "");
    }

    // Keeps the order of the list, so it can also check sorted results. The ok flag of the single
    // reads is not looked at; a failed read would show up as a wrong string.
    static QStringList modes(const HIntentList &objects)
    {
        QStringList found;
        bool ok = false;
        for (const HSharedPtr &object : objects)
            found << object->getString("Mode", ok);
        return found;
    }
};

TEST_F(DbQuery, FindFirstByAMemberValue)
{
    saveSettings("AutoStage", 5);
    const int id = saveSettings("it's 'quoted'", 10);
    bool ok = false;
    // The quotes inside the value must reach the comparison unchanged: the row found has to be the
    // second one, by its id and its interval of 10.
    HSharedPtr found = CHIntent::findFirst("CDbSettings", ok, "Mode", "it's 'quoted'");
    ASSERT_TRUE(found);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hId(*found), id);
    EXPECT_EQ(found->getLongLong("PollingIntervalInMinutes", ok), 10);
    // The finder builds an object of the registered class, not a plain CHIntent, so callers can
    // cast the result.
    EXPECT_NE(dynamic_cast<CDbSettings *>(found.data()), nullptr);

    // A null result has two meanings. With ok true the query ran and matched no row, as here,
    // where "it's" is only the start of a stored value; with ok false the query was refused.
    EXPECT_FALSE(CHIntent::findFirst("CDbSettings", ok, "Mode", "it's"));
    EXPECT_TRUE(ok);
    // An empty search value is refused without printing anything. The flag was true before this
    // call, so the false that follows comes from it.
    std::string out = printedBy([&] { EXPECT_FALSE(CHIntent::findFirst("CDbSettings", ok, "Mode", "")); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(CHIntent::findFirst("CUnknown", ok, "Mode", "x"));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(CHIntent::findFirst("CDbSettings", ok, "Missing", "x"));
    EXPECT_FALSE(ok);
}

TEST_F(DbQuery, FindFirstLoadsTheNestedObjects)
{
    const int id = saveTree();
    bool ok = false;
    HSharedPtr found = CHIntent::findFirst("CDbHolder", ok, "Mode", "AutoDeploy");
    ASSERT_TRUE(found);
    EXPECT_EQ(hId(*found), id);
    // The path goes from holder to detail to leaf, so one call has loaded all three levels.
    EXPECT_EQ(found->getHIntent("detail")->getHIntent("leaf")->getString("label", ok), "detail-leaf");
    EXPECT_EQ(found->listSize("items"), 2);
    // Without a member and value the finder takes the first row of the class.
    found = CHIntent::findFirst("CDbHolder", ok);
    ASSERT_TRUE(found);
    EXPECT_EQ(hId(*found), id);
}

TEST_F(DbQuery, FindersOverSeveralPairsAndConditions)
{
    // The intervals 5, 15, 30 and 60 differ, so they identify the rows where two modes are equal.
    // The last mode holds a percent sign, blanks and the |$| text that separates stored list
    // elements, to show that a condition value may contain them.
    saveSettings("AutoStage", 5);
    saveSettings("AutoDeploy", 15);
    saveSettings("AutoDeploy", 30);
    saveSettings("50%20 |$| off", 60);
    bool ok = false;
    EXPECT_EQ(modes(CHIntent::findAll("CDbSettings", ok, "Mode", "AutoDeploy", 0, 10, "PollingIntervalInMinutes",
                                      false)),
              QStringList({"AutoDeploy", "AutoDeploy"}));
    // Pairs are joined with "and": two rows have the mode AutoDeploy, but only one of them also
    // has the interval 30.
    HSharedPtr found =
        CHIntent::findFirst("CDbSettings", ok, QStringList{"Mode", "PollingIntervalInMinutes"}, {"AutoDeploy", "30"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getLongLong("PollingIntervalInMinutes", ok), 30);

    // Values stand in braces, members are bare names. SQLite's LIKE ignores ASCII case, so {auto%}
    // fits the three Auto rows; the interval test drops the one with 5, and the "or" adds the row
    // with 60. Sorted ascending this gives 15, 30, 60.
    const HIntentList where = CHIntent::findAllWhere(
        "CDbSettings", ok, "(Mode like {auto%} and PollingIntervalInMinutes > {10}) or Mode = {50%20 |$| off}", 0, 10,
        "PollingIntervalInMinutes", true);
    EXPECT_TRUE(ok);
    bool read = false;
    QStringList intervals;
    for (const HSharedPtr &object : where)
        intervals << QString::number(object->getLongLong("PollingIntervalInMinutes", read));
    EXPECT_EQ(intervals, QStringList({"15", "30", "60"}));

    found = CHIntent::findFirstWhere("CDbSettings", ok, "Mode = {50%20 |$| off}");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getString("Mode", ok), "50%20 |$| off");

    // Skips one row and takes two: of 5, 15, 30, 60 that leaves 15 and 30, both AutoDeploy.
    EXPECT_EQ(modes(CHIntent::findAllOrdered("CDbSettings", ok, 1, 2, "PollingIntervalInMinutes", true)),
              QStringList({"AutoDeploy", "AutoDeploy"}));
    // The condition stops after the equals sign. The parser reports the text where it gave up, and
    // the call returns an empty list with ok false.
    std::string out = printedBy([&] { EXPECT_TRUE(CHIntent::findAllWhere("CDbSettings", ok, "Mode =", 0, 5, "", true).isEmpty()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Error parsing ident/value at Mode \n");
}

TEST_F(DbQuery, AScanThatFailsPartWayIsAnError)
{
    // The scan is broken on the step after its first row, so there must be more rows to come.
    for (const char *mode : {"AutoStage", "AutoDeploy", "OnDemand"})
        ASSERT_GT(saveSettings(mode, 5), 0);
    // The text has to occur in the SQL of the query below, or the failure never strikes. It is set
    // up after the saves because its constructor resets the pool and then watches the one
    // connection the query will get.
    CScanFailure failure(path, "ORDER BY h_id_h_LONGLONG");
    bool ok = true;
    std::string out = printedBy([&] {
        // One row was already read when the scan broke. It must not be returned as if it were the
        // complete answer, so the list is empty.
        EXPECT_TRUE(CHIntent::loadAllFromQuery("SELECT h_id_h_LONGLONG FROM CDbSettings ORDER BY h_id_h_LONGLONG",
                                               "CDbSettings", ok)
                        .isEmpty());
    });
    EXPECT_TRUE(failure.struck());
    EXPECT_FALSE(ok);
    // 9 is SQLite's result code for an interrupted statement.
    EXPECT_NE(out.find("Failed getting the next row 9 :: interrupted\n"), std::string::npos) << out;
}

TEST_F(DbQuery, IdQueryTexts)
{
    CDbSettings settings;
    // An unknown sort member falls back to h_id instead of failing, and the direction asked for
    // still holds.
    EXPECT_EQ(settings.orderByClause("Nope", false), " ORDER BY h_id_h_LONGLONG DESC");
    // The exact texts matter here, blanks included. A quote in the value is doubled, and an offset
    // of 0 leaves only the row count in LIMIT.
    EXPECT_EQ(settings.buildSelectQuery("Mode", "it's", 0, 5, "", true, false),
              "SELECT h_id_h_LONGLONG FROM CDbSettings WHERE Mode_h_STRING = 'it''s' ORDER BY h_id_h_LONGLONG ASC "
              "LIMIT 5 ");
    // The last argument adds the two attachable columns, and an offset of 3 puts both numbers into
    // LIMIT.
    EXPECT_EQ(settings.buildSelectQuery("Mode", "x", 3, 5, "PollingIntervalInMinutes", false, true),
              "SELECT h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG FROM CDbSettings WHERE "
              "Mode_h_STRING = 'x' ORDER BY PollingIntervalInMinutes_h_LONGLONG DESC LIMIT 3 , 5");
    // An empty text is how the builders report a query they cannot make, here for an unknown
    // member and below for two names with only one value.
    EXPECT_EQ(settings.buildSelectQuery("Missing", "x", 0, 5, "", true, false), "");
    EXPECT_EQ(settings.buildSelectQueryMulti({"Mode", "PollingIntervalInMinutes"}, {"x"}, 0, 1, "", true, false), "");
    // An empty value in a list of pairs drops its pair: Mode is left out of the condition and only
    // the interval is compared.
    EXPECT_EQ(settings.buildSelectQueryMulti({"Mode", "PollingIntervalInMinutes"}, {"", "5"}, 0, 1, "", true, false),
              "SELECT h_id_h_LONGLONG FROM CDbSettings WHERE PollingIntervalInMinutes_h_LONGLONG = '5' ORDER BY "
              "h_id_h_LONGLONG ASC LIMIT 1 ");
    // A bare name on the right side is taken as a member and becomes its column, so two columns
    // are compared. An unknown name there makes the whole text empty.
    EXPECT_EQ(settings.buildSelectQueryWhere("Mode = PollingIntervalInMinutes", 0, 1, "", true),
              "SELECT h_id_h_LONGLONG FROM CDbSettings WHERE Mode_h_STRING = PollingIntervalInMinutes_h_LONGLONG "
              "ORDER BY h_id_h_LONGLONG ASC LIMIT 1 ");
    EXPECT_EQ(settings.buildSelectQueryWhere("Mode = Unknown", 0, 1, "", true), "");
}

TEST_F(DbQuery, ExistsAndCount)
{
    EXPECT_EQ(CHIntent::count("CDbSettings"), 0);
    // -1 sets an unknown class apart from a known class with no rows, which counts 0.
    EXPECT_EQ(CHIntent::count("CUnknown"), -1);
    saveSettings("it's", 5);
    saveSettings("other", 5);
    EXPECT_EQ(CHIntent::count("CDbSettings"), 2);
    bool ok = false;
    EXPECT_TRUE(CHIntent::exists("CDbSettings", ok, "Mode", "it's"));
    EXPECT_TRUE(ok);
    // The comparison is for the whole value: "it" does not match "it's". No match is still a
    // successful call, so ok stays true.
    EXPECT_FALSE(CHIntent::exists("CDbSettings", ok, "Mode", "it"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(CHIntent::exists("CDbSettings", ok, QStringList{"Mode", "PollingIntervalInMinutes"}, {"other", "5"}));
    // The mode fits but the interval does not, and both pairs must hold.
    EXPECT_FALSE(CHIntent::exists("CDbSettings", ok, QStringList{"Mode", "PollingIntervalInMinutes"}, {"other", "6"}));
    EXPECT_FALSE(CHIntent::exists("CDbSettings", ok, "", "x"));
    EXPECT_FALSE(ok);
}

TEST_F(DbQuery, RemoveWhereTakesEveryMatchingRow)
{
    // The rows are made by one SQL statement because 10050 single saves would be slow. They carry
    // an empty attachable type and -1, like objects saved without a holder.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
        "INSERT INTO CDbSettings (Mode_h_STRING, attachable_type_h_STRING, attachable_id_h_LONGLONG) "
        "SELECT 'it''s', '', -1 FROM n");
    saveSettings("kept", 1);
    EXPECT_TRUE(CHIntent::removeWhere("CDbSettings", "Mode", "it's"));
    // Only the other mode is left, so the removal went through all 10050 matches and did not stop
    // at some number of rows.
    EXPECT_EQ(sql("SELECT group_concat(Mode_h_STRING) FROM CDbSettings"), "kept");
    // False covers both cases: no row matched, as here after the first removal, and a member that
    // does not exist, as in the next line.
    EXPECT_FALSE(CHIntent::removeWhere("CDbSettings", "Mode", "it's"));
    EXPECT_FALSE(CHIntent::removeWhere("CDbSettings", "Missing", "x"));
}

TEST_F(DbQuery, RemovingRowsTakesTheirTreesAndLinks)
{
    saveTree();
    const int second = saveTree();
    // Two trees hold 2 holders, 6 items and 6 leaves. Removing the item named first from each
    // takes its leaf, its link to that leaf and the holder's link to it, so 4 remain in each of
    // the four tables.
    EXPECT_TRUE(CHIntent::removeWhere("CDbItem", "name", "first"));
    EXPECT_EQ(rows("CDbItem"), 4);
    EXPECT_EQ(rows("CDbLeaf"), 4);
    EXPECT_EQ(rows("CDbHolder_polymorphic"), 4);
    EXPECT_EQ(rows("CDbItem_polymorphic"), 4);

    // The second tree now has a holder and two items. Removing the holder takes them along and
    // leaves the first tree's 1 holder and 2 items.
    EXPECT_TRUE(CHIntent::removeWhere("CDbHolder", QStringList{"h_id"}, {QString::number(second)}));
    EXPECT_EQ(rows("CDbHolder"), 1);
    EXPECT_EQ(rows("CDbItem"), 2);
    EXPECT_EQ(rows("CDbItem_polymorphic"), 2);

    // Removing leaves directly also deletes the links by which items point to them.
    EXPECT_TRUE(CHIntent::removeAll("CDbLeaf"));
    EXPECT_EQ(rows("CDbItem_polymorphic"), 0);
    EXPECT_TRUE(CHIntent::removeAll("CDbHolder"));
    EXPECT_EQ(rows("CDbHolder") + rows("CDbItem") + rows("CDbHolder_polymorphic"), 0);
    // With no rows left to remove the answer is false, the same as for an unknown class.
    EXPECT_FALSE(CHIntent::removeAll("CDbHolder"));
    EXPECT_FALSE(CHIntent::removeAll("CUnknown"));
}

TEST_F(DbQuery, GeneralQueryExpandsAndRenames)
{
    saveSettings("AutoStage", 5);
    saveSettings("OnDemand", 10);
    // The list is passed by reference and rewritten: the star is replaced by one entry for each
    // member of the class, so the caller can see what was selected.
    QStringList selections{"CDbSettings.*"};
    QString group;
    bool ok = false;
    HIntentList found = CHIntent::query(selections, ok, "", group, false, 0, -1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(selections.size(), CDbSettings().memberNames().size());
    EXPECT_TRUE(selections.contains("CDbSettings.PollingIntervalInMinutes"));
    ASSERT_EQ(found.size(), 2);
    // Result rows are plain CHIntent objects, not CDbSettings, since one row can mix members of
    // several classes.
    EXPECT_EQ(found.first()->className(), "CHIntent");
    EXPECT_TRUE(found.first()->hasMember("h_id"));

    // The name in parentheses becomes the member name in the result. Only the row with interval 10
    // passes the condition, as 5 is not above 7.
    selections = QStringList{"CDbSettings.Mode (label)"};
    found = CHIntent::query(selections, ok, "CDbSettings.PollingIntervalInMinutes > {7}", group, false, 0, 1);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first()->memberNames(), QStringList({"label"}));
    EXPECT_EQ(found.first()->getString("label", ok), "OnDemand");

    selections = QStringList{"CDbSettings.Mode", "CDbKeyed.serial"};
    CDbKeyed keyed;
    keyed.setString("serial", "A");
    ASSERT_GT(keyed.save(-1, ""), 0);
    // A new object is needed here. Saving the stored one again would update row A instead of
    // adding row B.
    keyed = CDbKeyed();
    keyed.setString("serial", "B");
    ASSERT_GT(keyed.save(-1, ""), 0);
    // Nothing ties the two classes together, so each settings row is paired with each keyed row: 2
    // times 2 gives 4.
    EXPECT_EQ(CHIntent::query(selections, ok, "", group, true, 0, -1).size(), 4);
    EXPECT_TRUE(ok);

    selections = QStringList{"CDbSettings.Mode"};
    group = "CDbSettings.Mode";
    // CDbKeyed appears only in the condition and is still brought into the query. The two settings
    // rows pair with the one serial A, and grouping by their different modes keeps two rows.
    found = CHIntent::query(selections, ok, "CDbKeyed.serial = {A}", group, false, 0, -1);
    EXPECT_TRUE(ok);
    // The group text is rewritten too, from the member name to the column name.
    EXPECT_EQ(group, "CDbSettings.Mode_h_STRING");
    EXPECT_EQ(found.size(), 2);
}

TEST_F(DbQuery, GeneralQueryLoadsObjectMembers)
{
    saveTree();
    // Both selections are object members. The one with a name in parentheses appears as d, the
    // other keeps its member name leaf.
    QStringList selections{"CDbHolder.detail(d)", "CDbItem.leaf"};
    QString group;
    bool ok = false;
    // One holder combined with the one item named second gives a single row.
    const HIntentList found = CHIntent::query(selections, ok, "CDbItem.name = {second}", group, false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(found.size(), 1);
    const HSharedPtr row = found.first();
    QStringList members = row->memberNames();
    members.sort();
    EXPECT_EQ(members, QStringList({"d", "leaf"}));
    EXPECT_EQ(row->getHIntent("d")->getString("name", ok), "detail");
    // The two leaves come from different items, detail and second, so a mix-up between the
    // selected objects would show in the labels.
    EXPECT_EQ(row->getHIntent("d")->getHIntent("leaf")->getString("label", ok), "detail-leaf");
    EXPECT_EQ(row->getHIntent("leaf")->getString("label", ok), "second-leaf");
}

TEST_F(DbQuery, GeneralQueryRefusesBadReferences)
{
    struct Case {
        QStringList selections;
        const char *condition;
        const char *printed;
    };
    // Cases with an empty printed text are refused silently: no selection at all, a class without
    // a member, and a condition member without its class. The others name what was wrong.
    const Case cases[] = {
        {{}, "", ""},
        {{"CDbSettings"}, "", ""},
        {{"CUnknown.Mode"}, "", "Class CUnknown not registered or doesn't exist\n"},
        {{"CDbSettings.Nope"}, "", "Variable Nope not found in class CDbSettings\n"},
        {{"CDbSettings.Mode(x-y)"}, "", "CDbSettings Error 1 :: invalid SQL name x-y\n"},
        {{"CDbSettings.Mode(a,b)"}, "", "CDbSettings Error 1 :: invalid SQL name a,b\n"},
        {{"CDbSettings.Mode"}, "CDbSettings.Mode = {x", "Error parsing ident/value at CDbSettings.Mode = {\n"},
        {{"CDbSettings.Mode"}, "Mode = {x}", ""},
    };
    for (const Case &c : cases) {
        // The query may rewrite the selections, so it gets a copy and the table of cases stays
        // constant.
        QStringList selections = c.selections;
        QString group;
        // Starts as true so that the false checked below can only come from the call.
        bool ok = true;
        std::string out = printedBy([&] {
            EXPECT_TRUE(CHIntent::query(selections, ok, c.condition, group, false, 0, -1).isEmpty());
        });
        EXPECT_FALSE(ok) << c.condition;
        EXPECT_EQ(out, c.printed);
    }
}

// A state database of an older version: its own column set, credentials row included.
const char *const olderDatabase =
    "CREATE TABLE CVYNTeskDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, teskname_h_STRING TEXT,"
    " username_h_STRING TEXT, password_h_STRING TEXT, providertype_h_LONGLONG INTEGER, isread_h_BOOL VARCHAR(6),"
    " retired_h_STRING TEXT, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT,"
    " created_at_h_STRING TEXT, update_at_h_STRING TEXT);"
    "CREATE TABLE CVYNTeskDetails_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER NOT NULL,"
    "child_id INTEGER NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL);"
    "INSERT INTO CVYNTeskDetails (teskname_h_STRING, username_h_STRING, password_h_STRING, providertype_h_LONGLONG,"
    " isread_h_BOOL, retired_h_STRING, attachable_id_h_LONGLONG, attachable_type_h_STRING, created_at_h_STRING,"
    " update_at_h_STRING) VALUES ('othertesk', 'nobody', '', 1, 'FALSE', 'x', -1, '', '', ''),"
    " ('localtesk', 'admin', 'c2VjcmV0', 2, 'TRUE', 'x', -1, '', 'Mar-01-2023 10:00:00:000 am', '');";

TEST(DbOlderDatabase, ControllerDetailsAreFoundByTheirName)
{
    CTestRoot root;
    const QString path = CGlobal::hostPath("/opt/vyn/vital/vyn.pdb");
    root.make("/opt/vyn/vital");
    // The tables come from the older script alone. CHIntent::createAllTables is not called, so the
    // lookup has to cope with columns that differ from the class.
    sqliteTool(path, olderDatabase);
    CDBConnectionPool::instance()->setDatabase(path);
    bool ok = false;
    HSharedPtr details = CHIntent::findFirst("CVYNTeskDetails", ok, "teskname", "localtesk");
    // The pool is reset before the first assertion that can end the test, so a failure cannot
    // leave later tests on this database.
    CDBConnectionPool::instance()->reset();
    ASSERT_TRUE(details);
    EXPECT_TRUE(ok);
    EXPECT_NE(dynamic_cast<CVYNTeskDetails *>(details.data()), nullptr);
    // The script inserts localtesk second, and the ids count up from 1.
    EXPECT_EQ(hId(*details), 2);
    EXPECT_EQ(details->getString("username", ok), "admin");
    EXPECT_EQ(details->getString("password", ok), "c2VjcmV0");
    EXPECT_EQ(details->getLongLong("providertype", ok), 2);
    EXPECT_TRUE(details->getBool("isread", ok));
    // The old table has no column for this member, so it keeps the value a new object has. The
    // reverse case follows: the column retired has no member in the class and is left out.
    EXPECT_EQ(details->getString("vynversionDB", ok), CVYNTeskDetails().getString("vynversionDB", ok));
    EXPECT_FALSE(details->hasMember("retired"));
    EXPECT_EQ(details->getString("created_at", ok), "Mar-01-2023 10:00:00:000 am");
}

} // namespace
