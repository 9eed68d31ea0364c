/*
 * Checks how CHIntent objects are turned into SQLite tables: creation, upgrade in place, listing,
 * dropping, and the form in which members are bound. Each test points the shared connection pool
 * at a new file and resets it afterwards. The classes write through the pool, while the tests look
 * at the file with the separate sqlite3 tool, which sees only what was committed. A member becomes
 * a column named after it, the marker _h_ and its type, and each stored class also gets a second
 * table ending in _polymorphic.
 */
#include "db_records.h"

#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"

#include <gtest/gtest.h>

namespace {

// A class whose name is no SQL identifier: its table is refused.
class CBadName : public CHIntentInheritor
{
public:
    // The leading digit makes the class name invalid as a table name. Being an active record is
    // what brings the class into createAllTables, where the refusal happens.
    CBadName()
    {
        setClassName(QStringLiteral("9Bad"));
        setString("x", "");
        enableActiveRecord();
    }
    CHIntent *clone() const override { return new CBadName(*this); }
    CHIntent *create() const override { return new CBadName; }
};
// Registers at program start, so this class is among the registered names for every test here, not
// just for one.
const CHIntentRegistrar<CBadName> badNameRegistrar(QStringLiteral("9Bad"));

// The pool outlives the tests, so TearDown resets it before root goes; otherwise the next test
// could meet a connection to the earlier file.
class DbTable : public testing::Test
{
protected:
    void SetUp() override { CDBConnectionPool::instance()->setDatabase(path); }
    void TearDown() override { CDBConnectionPool::instance()->reset(); }
    QString sql(const QString &text) const { return sqliteTool(path, text); }

    CTestRoot root;
    QString path = root.path() + "/vyn.pdb";
};

// The test classes' tables with their columns (sorted: the member map has no order), then
// their indexes with theirs.
const char *const schemaQuery =
    "SELECT m.name || ': ' || (SELECT group_concat(c, ', ') FROM (SELECT p.name || ' ' || p.type || "
    "CASE WHEN p.\"notnull\" THEN ' NOT NULL' ELSE '' END || CASE WHEN p.pk THEN ' PK' ELSE '' END AS c "
    "FROM pragma_table_info(m.name) p ORDER BY p.name)) FROM sqlite_master m WHERE m.type = 'table' "
    "AND (m.name LIKE 'CDb%' OR m.name LIKE 'sqlite%') "
    "UNION ALL SELECT x.name || ' ON ' || x.tbl_name || (SELECT CASE WHEN l.\"unique\" THEN ' UNIQUE' ELSE '' END "
    "FROM pragma_index_list(x.tbl_name) l WHERE l.name = x.name) || ': ' || (SELECT group_concat(name, ', ') "
    "FROM (SELECT name FROM pragma_index_info(x.name) ORDER BY name)) FROM sqlite_master x "
    "WHERE x.type = 'index' AND x.sql IS NOT NULL AND x.name LIKE 'CDb%' ORDER BY 1";

// The expected answer to schemaQuery, one line for each table or index. Capitals sort before small
// letters, hence Mode before attachable. The last line has a blank before its comma because the
// query joins name, blank and type, and the columns of sqlite_sequence have no type: "name " and
// "seq " give "name , seq " before trimming.
const char *const goldenSchema =
    "CDbHolder: Mode_h_STRING TEXT, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
    "codes_h_INTLIST TEXT, created_at_h_STRING TEXT, detail_h_HINTENT TEXT, flags_h_BOOLLIST TEXT, h_id_h_LONGLONG "
    "INTEGER PK, items_h_HINTENTLIST TEXT, ratios_h_DOUBLELIST TEXT, tags_h_STRINGLIST TEXT, update_at_h_STRING TEXT\n"
    "CDbHolder_index_ONE ON CDbHolder_polymorphic: child_name, parent_id\n"
    "CDbHolder_index_THREE ON CDbHolder_polymorphic: child_id, child_type, parent_id\n"
    "CDbHolder_index_TWO ON CDbHolder_polymorphic: parent_id\n"
    "CDbHolder_polymorphic: child_id INTEGER NOT NULL, child_name TEXT NOT NULL, child_type TEXT NOT NULL, h_id "
    "INTEGER PK, parent_id INTEGER NOT NULL\n"
    "CDbItem: attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
    "enabled_h_BOOL VARCHAR(6), h_id_h_LONGLONG INTEGER PK, leaf_h_HINTENT TEXT, name_h_STRING TEXT, "
    "size_h_LONGLONG INTEGER, update_at_h_STRING TEXT\n"
    "CDbItem_index_ONE ON CDbItem_polymorphic: child_name, parent_id\n"
    "CDbItem_index_THREE ON CDbItem_polymorphic: child_id, child_type, parent_id\n"
    "CDbItem_index_TWO ON CDbItem_polymorphic: parent_id\n"
    "CDbItem_polymorphic: child_id INTEGER NOT NULL, child_name TEXT NOT NULL, child_type TEXT NOT NULL, h_id "
    "INTEGER PK, parent_id INTEGER NOT NULL\n"
    "CDbKeyed: attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
    "h_id_h_LONGLONG INTEGER PK, serial_h_STRING TEXT NOT NULL, slot_h_LONGLONG INTEGER, update_at_h_STRING TEXT\n"
    "CDbKeyed_index ON CDbKeyed UNIQUE: serial_h_STRING\n"
    "CDbKeyed_index_ONE ON CDbKeyed_polymorphic: child_name, parent_id\n"
    "CDbKeyed_index_THREE ON CDbKeyed_polymorphic: child_id, child_type, parent_id\n"
    "CDbKeyed_index_TWO ON CDbKeyed_polymorphic: parent_id\n"
    "CDbKeyed_polymorphic: child_id INTEGER NOT NULL, child_name TEXT NOT NULL, child_type TEXT NOT NULL, h_id "
    "INTEGER PK, parent_id INTEGER NOT NULL\n"
    "CDbLeaf: attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
    "h_id_h_LONGLONG INTEGER PK, label_h_STRING TEXT, update_at_h_STRING TEXT, weight_h_DOUBLE DOUBLE\n"
    "CDbLeaf_index_ONE ON CDbLeaf_polymorphic: child_name, parent_id\n"
    "CDbLeaf_index_THREE ON CDbLeaf_polymorphic: child_id, child_type, parent_id\n"
    "CDbLeaf_index_TWO ON CDbLeaf_polymorphic: parent_id\n"
    "CDbLeaf_polymorphic: child_id INTEGER NOT NULL, child_name TEXT NOT NULL, child_type TEXT NOT NULL, h_id "
    "INTEGER PK, parent_id INTEGER NOT NULL\n"
    "CDbSettings: Mode_h_STRING TEXT, PollingIntervalInMinutes_h_LONGLONG INTEGER, attachable_id_h_LONGLONG "
    "INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, h_id_h_LONGLONG INTEGER PK, "
    "update_at_h_STRING TEXT\n"
    "CDbSettings_index_ONE ON CDbSettings_polymorphic: child_name, parent_id\n"
    "CDbSettings_index_THREE ON CDbSettings_polymorphic: child_id, child_type, parent_id\n"
    "CDbSettings_index_TWO ON CDbSettings_polymorphic: parent_id\n"
    "CDbSettings_polymorphic: child_id INTEGER NOT NULL, child_name TEXT NOT NULL, child_type TEXT NOT NULL, h_id "
    "INTEGER PK, parent_id INTEGER NOT NULL\n"
    "sqlite_sequence: name , seq";

TEST_F(DbTable, CreateAllTablesGivesTheGoldenSchema)
{
    // One refused class makes the whole answer false, yet the tables of the other classes are
    // still created, as the schema below shows.
    std::string out = printedBy([] { EXPECT_FALSE(CHIntent::createAllTables()); });
    EXPECT_NE(out.find("9Bad Error 1 :: invalid SQL name 9Bad\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error creating table for class 9Bad\n"), std::string::npos) << out;
    EXPECT_EQ(sql(schemaQuery).toStdString(), goldenSchema);
    for (const QString &name : CHIntent::registeredClassNames()) {
        // A class that is stored has exactly two entries, its table and the _polymorphic one. 9Bad
        // is an active record as well but was refused, so it must have none, like the classes that
        // are not stored.
        const bool stored = CHIntent::findPrototype(name)->isActiveRecord() && name != "9Bad";
        EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name IN ('" + name + "', '" + name + "_polymorphic')"),
                  stored ? "2" : "0")
            << name.toStdString();
    }
}

TEST_F(DbTable, ASecondCreateOnlyReadsTheColumns)
{
    ASSERT_TRUE(CDbSettings().createTable());
    const QString before = sql(schemaQuery);
    std::string out = printedBy([] { EXPECT_TRUE(CDbSettings().createTable()); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(sql(schemaQuery), before);
}

TEST_F(DbTable, ANewMemberIsAddedToTheTableInPlace)
{
    // An older CDbItem table without the columns for enabled and leaf, holding one row. Compared
    // with the golden schema, seven of the nine columns are there.
    sql("CREATE TABLE CDbItem (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, name_h_STRING TEXT, "
        "size_h_LONGLONG INTEGER, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
        "created_at_h_STRING TEXT, update_at_h_STRING TEXT);"
        "INSERT INTO CDbItem (name_h_STRING, size_h_LONGLONG) VALUES ('old', 3);");
    ASSERT_TRUE(CDbItem().createTable());
    // The old row keeps its values and reads 0 in both new columns, since they are added with a
    // default of 0.
    EXPECT_EQ(sql("SELECT name_h_STRING, size_h_LONGLONG, enabled_h_BOOL, leaf_h_HINTENT FROM CDbItem"), "old|3|0|0");
    EXPECT_EQ(sql("SELECT type, dflt_value FROM pragma_table_info('CDbItem') WHERE name = 'enabled_h_BOOL'"),
              "VARCHAR(6)|0");
}

// The table has the polling interval as STRING while the class holds a LONGLONG. The mismatch is
// only printed: createTable still succeeds, and the count of seven shows that no second column was
// added.
TEST_F(DbTable, AChangedMemberTypeIsReportedAndLeftAlone)
{
    sql("CREATE TABLE CDbSettings (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, Mode_h_STRING TEXT, "
        "PollingIntervalInMinutes_h_STRING TEXT, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
        "created_at_h_STRING TEXT, update_at_h_STRING TEXT)");
    std::string out = printedBy([] { EXPECT_TRUE(CDbSettings().createTable()); });
    EXPECT_EQ(out, "Error CDbSettings data mismatch for variable PollingIntervalInMinutes got STRING type from table\n");
    EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('CDbSettings')"), "7");
}

// The member a_h_b gives the column a_h_b_h_STRING, which holds the marker twice. The first create
// works, but the second does not recognise the column, tries to add it again and fails on the
// duplicate.
TEST_F(DbTable, AMemberNamedWithTheTypeMarkerCannotBeUpgraded)
{
    CDbSettings odd;
    odd.setString("a_h_b", "");
    ASSERT_TRUE(odd.createTable());
    std::string out = printedBy([&] { EXPECT_FALSE(odd.createTable()); });
    EXPECT_NE(out.find("duplicate column name: a_h_b_h_STRING"), std::string::npos) << out;
}

TEST_F(DbTable, AMemberNameThatIsNoIdentifierIsRefused)
{
    CDbSettings odd;
    odd.setString("x) ; DROP TABLE y; --", "");
    std::string out = printedBy([&] { EXPECT_FALSE(odd.createTable()); });
    EXPECT_EQ(out, "CDbSettings Error 1 :: invalid SQL name x) ; DROP TABLE y; --\n");
    // The name is refused before any table is made, so the file has not even the class's own
    // table.
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master"), "0");
}

// The _polymorphic table already exists with a foreign layout, so an index on parent_id can't be
// made. The class's own table must go with the failure: only the table put there beforehand is
// left.
TEST_F(DbTable, AFailedCreateLeavesNothingBehind)
{
    sql("CREATE TABLE CDbKeyed_polymorphic (x)");
    std::string out = printedBy([] { EXPECT_FALSE(CDbKeyed().createTable()); });
    EXPECT_NE(out.find("CDbKeyed Error 1 :: no such column: parent_id\n"), std::string::npos) << out;
    EXPECT_EQ(sql("SELECT group_concat(name) FROM sqlite_master"), "CDbKeyed_polymorphic");
}

TEST_F(DbTable, ListAndDropTables)
{
    EXPECT_TRUE(CHIntent::listTables().isEmpty());
    ASSERT_TRUE(CDbSettings().createTable());
    QStringList tables = CHIntent::listTables();
    tables.sort();
    // Sorted first because the list comes in no promised order. SQLite itself adds sqlite_sequence
    // as soon as a table uses AUTOINCREMENT.
    EXPECT_EQ(tables, QStringList({"CDbSettings", "CDbSettings_polymorphic", "sqlite_sequence"}));
    // The missing table comes first on purpose: the answer is false, but the names after it are
    // still dropped.
    std::string out = printedBy([] { EXPECT_FALSE(CHIntent::dropTable({"Missing", "CDbSettings"})); });
    EXPECT_EQ(out, "Error while executing the statement  1 :: no such table: Missing\n"
                   "Missing Error 1 :: no such table: Missing\n");
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE name = 'CDbSettings'"), "");
}

// A list cut short would look like a complete one, so a scan that breaks off must give an empty
// list. The check of struck() shows that the failure really happened during the scan.
TEST_F(DbTable, ATableListThatFailsPartWayListsNothing)
{
    ASSERT_TRUE(CDbSettings().createTable());
    CScanFailure failure(path, "sqlite_master");
    std::string out = printedBy([] { EXPECT_EQ(CHIntent::listTables(), QStringList()); });
    EXPECT_TRUE(failure.struck());
    EXPECT_NE(out.find("Failed getting the next row 9 :: interrupted\n"), std::string::npos) << out;
}

// Only the presence of a row counts, so SELECT 0 is true although its value is 0. The answer false
// is ambiguous without ok, which tells an empty result from a failed query.
TEST_F(DbTable, QueryHasRow)
{
    bool ok = false;
    EXPECT_TRUE(CHIntent::queryHasRow("SELECT 0", ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::queryHasRow("SELECT 1 WHERE 0", ok));
    EXPECT_TRUE(ok);
    std::string out = printedBy([&] { EXPECT_FALSE(CHIntent::queryHasRow("SELECT * FROM nowhere", ok)); });
    EXPECT_FALSE(ok);
    // The second line begins with a blank because the class name that normally stands before
    // "Error" is empty here.
    EXPECT_EQ(out, "Error while executing the statement  1 :: no such table: nowhere\n"
                   " Error 1 :: no such table: nowhere\n");
}

struct Encoding {
    const char *member;
    QVariant value;
    const char *stored;
};

// Binds each member to SELECT ? and reads it back, which shows the stored form without needing a
// table. Lists are joined with |$|, so {1, -2} becomes 1|$|-2. A single bool is stored as TRUE,
// but bools in a list as 1 and 0.
TEST_F(DbTable, ValuesAreBoundInTheirStoredForm)
{
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::instance()->getConnection();
    CHIntent object("CEncoded");
    object.setBool("b", true);
    object.setStringList("sl", {"a", "b c"});
    object.setIntList("il", {1, -2, 1LL << 40});
    object.setDoubleList("dl", {3.14159265, 0.1, 1e-7});
    object.setBoolList("bl", {true, false});
    const CDbLeaf child;
    object.setHIntent("h", &child);
    // The two children have different classes, yet the stored value below is only CDbItem, the
    // class of the first.
    object.setHIntentList("hl", {HSharedPtr(new CDbItem), HSharedPtr(new CDbLeaf)});
    object.setString("s", "it's");
    const char *const expected[][2] = {{"b", "TRUE"},        {"sl", "a|$|b c"},          {"il", "1|$|-2|$|1099511627776"},
                                       {"bl", "1|$|0"},       {"dl", "3.14159265|$|0.1|$|1e-07"},
                                       {"h", "CDbLeaf"},      {"hl", "CDbItem"},         {"s", "it's"}};
    for (const auto &row : expected) {
        CDBStatement *statement = connection->prepare("SELECT ?");
        ASSERT_TRUE(object.toSqlValue(row[0], 1, statement, nullptr)) << row[0];
        ASSERT_TRUE(statement->execute());
        bool ok = false;
        EXPECT_EQ(statement->getString(0, ok).toStdString(), row[1]);
        connection->finalize(statement);
    }
    EXPECT_EQ(object.sqlColumnType("b"), "VARCHAR(6)");
    EXPECT_EQ(object.columnName("dl"), "dl_h_DOUBLELIST");
    // An unknown member has no column, which is told by an empty name and not by an error.
    EXPECT_EQ(object.columnName("missing"), "");
}

} // namespace
