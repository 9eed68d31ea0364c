// The old-database table copy: version records with nested objects read from an old-layout
// database by its own columns and inserted as new rows into the current one.
#include "migration_support.h"

namespace {

// Builds an old-layout and a new SQLite database from SQL text, runs loadOldTables() on the first
// and copyTables() on the second, and checks the outcome with further SQL. schema() and rows()
// each take one variable part, so a case can spoil a single column or child type and leave the
// rest valid. The fixture's copy() runs both steps on one sequence object while it moves the
// shared connection pool from the old file to the new one.
QString table(const QString &name, const QString &columns)
{
    // The first five columns are the same in each table, so an INSERT has to give those five
    // values before the table's own. The _polymorphic table ties a parent row to a child row by
    // child type and member name.
    return QStringLiteral("CREATE TABLE %1 (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
                          "update_at_h_STRING TEXT, %2);"
                          "CREATE TABLE %1_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT "
                          "NULL, child_id INTEGER NOT NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);")
        .arg(name, columns);
}

// Three levels: the record, its endpoint object, the endpoint's list of ports.
QString schema(const QString &recordColumn = QStringLiteral("tags_h_STRINGLIST TEXT"))
{
    // recordColumn has to stay the last column, because rows() inserts by position and its tenth
    // value, such as a|$|b, belongs there.
    return table("CVYNTeskDetails", "teskname_h_STRING TEXT, providertype_h_LONGLONG INTEGER, isread_h_BOOL VARCHAR(6), "
                                    "endpoint_h_HINTENT TEXT, " + recordColumn)
        + table("COldEndpoint", "address_h_STRING TEXT, ports_h_HINTENTLIST TEXT")
        + table("COldPort", "number_h_LONGLONG INTEGER, secure_h_BOOL VARCHAR(6), weights_h_DOUBLELIST TEXT");
}

QString rows(const QString &portType = QStringLiteral("COldPort"))
{
    // Record 1 links to endpoint 7, which links to ports 1 and 2; record 2 has no endpoint.
    // portType replaces the child type in the first port link only.
    return QStringLiteral(
               "INSERT INTO CVYNTeskDetails VALUES (1, -1, '', 't', 't', 'localtesk', 3, 'TRUE', 'COldEndpoint', 'a|$|b');"
               "INSERT INTO CVYNTeskDetails VALUES (2, -1, '', 't', 't', 'other', 0, 'FALSE', '', '');"
               "INSERT INTO CVYNTeskDetails_polymorphic VALUES (1, 1, 7, 'COldEndpoint', 'endpoint');"
               "INSERT INTO COldEndpoint VALUES (7, 1, 'CVYNTeskDetails', 't', 't', '10.0.0.1', 'COldPort');"
               "INSERT INTO COldEndpoint_polymorphic VALUES (1, 7, 1, '%1', 'ports');"
               "INSERT INTO COldEndpoint_polymorphic VALUES (2, 7, 2, 'COldPort', 'ports');"
               "INSERT INTO COldPort VALUES (1, 7, 'COldEndpoint', 't', 't', 443, 'TRUE', '0.5|$|2');"
               "INSERT INTO COldPort VALUES (2, 7, 'COldEndpoint', 't', 't', 623, 'FALSE', '');")
        .arg(portType);
}

class TableCopy : public MigrationTest
{
protected:
    QString oldPath() const { return m_root.path() + "/old.pdb"; }
    QString newPath() const { return m_root.path() + "/new.pdb"; }
    QString inNew(const QString &sql) const { return sqliteTool(newPath(), sql); }
    QString counts() const
    {
        // The order is records, endpoints, ports, record links, endpoint links. Each of these
        // tables has to exist, or the whole query fails.
        return inNew("SELECT (SELECT count(*) FROM CVYNTeskDetails) || ' ' || (SELECT count(*) FROM COldEndpoint) || ' ' "
                     "|| (SELECT count(*) FROM COldPort) || ' ' || (SELECT count(*) FROM CVYNTeskDetails_polymorphic) "
                     "|| ' ' || (SELECT count(*) FROM COldEndpoint_polymorphic);");
    }

    // Reads the old database, then copies into the new one; the read's and the copy's results.
    std::pair<bool, int> copy(HIntentList &read)
    {
        CMigrationSequence sequence;
        CDBConnectionPool::instance()->setDatabase(oldPath());
        const bool loaded = sequence.loadOldTables(read);
        CDBConnectionPool::instance()->reset();
        CDBConnectionPool::instance()->setDatabase(newPath());
        // The copy also runs after a failed read, so the refused cases can check that nothing gets
        // written then.
        const int copied = sequence.copyTables();
        CDBConnectionPool::instance()->reset();
        return {loaded, copied};
    }
};

TEST_F(TableCopy, AThreeLevelTreeIsCopiedAsNewRows)
{
    sqliteTool(oldPath(), schema() + rows());
    // The new database holds a row already: the copies get ids of their own.
    sqliteTool(newPath(), schema() + "INSERT INTO COldPort VALUES (1, -1, '', 't', 't', 1, 'FALSE', '');");
    HIntentList read;
    EXPECT_EQ(copy(read), std::make_pair(true, 1));
    // Only the top-level records are in the list; endpoint and ports are reached through their
    // record.
    ASSERT_EQ(read.size(), 2);
    bool ok = false;
    EXPECT_EQ(read.at(0)->getHIntent("endpoint", ok)->getHIntentList("ports", ok).size(), 2);
    // The third number is 3 because the port stored beforehand stays beside the two copied ones.
    EXPECT_EQ(counts(), "2 1 3 1 2");
    // The column separator | also occurs inside the list separator |$|, so the first line reads
    // localtesk, 3, TRUE, the list a|$|b, and -1 for a record without a parent. The empty list of
    // the second record leaves two bars together.
    EXPECT_EQ(inNew("SELECT teskname_h_STRING, providertype_h_LONGLONG, isread_h_BOOL, tags_h_STRINGLIST, "
                    "attachable_id_h_LONGLONG FROM CVYNTeskDetails ORDER BY h_id_h_LONGLONG;"),
              "localtesk|3|TRUE|a|$|b|-1\nother|0|FALSE||-1");
    EXPECT_EQ(inNew("SELECT number_h_LONGLONG, secure_h_BOOL, weights_h_DOUBLELIST, attachable_type_h_STRING FROM "
                    "COldPort WHERE h_id_h_LONGLONG > 1 ORDER BY 1;"),
              "443|TRUE|0.5|$|2|COldEndpoint\n623|FALSE||COldEndpoint");
    // The links tie the new rows together.
    EXPECT_EQ(inNew("SELECT count(*) FROM COldEndpoint_polymorphic l JOIN COldPort p ON p.h_id_h_LONGLONG = l.child_id "
                    "JOIN COldEndpoint e ON e.h_id_h_LONGLONG = l.parent_id WHERE l.child_name = 'ports';"),
              "2");
    // Had the link kept the old child id 7 while the endpoint row got a new id, this join would
    // find nothing.
    EXPECT_EQ(inNew("SELECT e.address_h_STRING FROM CVYNTeskDetails_polymorphic l JOIN COldEndpoint e ON "
                    "e.h_id_h_LONGLONG = l.child_id JOIN CVYNTeskDetails r ON r.h_id_h_LONGLONG = l.parent_id "
                    "WHERE r.teskname_h_STRING = 'localtesk';"),
              "10.0.0.1");
    EXPECT_TRUE(m_root.logged("Successfully transfered and saved data for CVYNTeskDetails"));
}

// In all three cases the read fails and the list stays empty, yet copyTables() gives 1; the next
// test shows 0 for a save that failed.
TEST_F(TableCopy, NamesThatAreNotIdentifiersAreRefused)
{
    const struct {
        const char *name;
        // SQLite takes double-quoted text as one name, so the first case really creates a single
        // column called tags; DROP TABLE COldPort_h_STRING.
        QString old;
        const char *error;
    } cases[] = {
        {"column", schema("\"tags; DROP TABLE COldPort_h_STRING\" TEXT") + rows(),
         "ERROR :: Table CVYNTeskDetails has the column tags; DROP TABLE COldPort_h_STRING, which cannot be copied."},
        {"child type", schema() + rows("COldPort WHERE 1"), "ERROR :: Table COldEndpoint links child types that cannot be copied."},
        {"missing table", "CREATE TABLE other (x TEXT);", "ERROR :: Table CVYNTeskDetails does not exist."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one pair of file names; without the removal CREATE TABLE would meet the
        // tables of the case before.
        QFile::remove(oldPath());
        QFile::remove(newPath());
        sqliteTool(oldPath(), c.old);
        sqliteTool(newPath(), schema());
        HIntentList read;
        EXPECT_EQ(copy(read), std::make_pair(false, 1));
        EXPECT_TRUE(read.isEmpty());
        EXPECT_TRUE(m_root.logged(c.error));
        // Zeros also prove that all five tables are still there, COldPort included.
        EXPECT_EQ(counts(), "0 0 0 0 0");
    }
}

TEST_F(TableCopy, AFailedInsertIsRolledBackAndEndsTheCopy)
{
    sqliteTool(oldPath(), schema() + rows());
    // COldPort is left out here, so the insert can only fail at the third level, below the record
    // and its endpoint.
    sqliteTool(newPath(), table("CVYNTeskDetails", "teskname_h_STRING TEXT, providertype_h_LONGLONG INTEGER, "
                                                   "isread_h_BOOL VARCHAR(6), endpoint_h_HINTENT TEXT, tags_h_STRINGLIST TEXT")
                              + table("COldEndpoint", "address_h_STRING TEXT, ports_h_HINTENTLIST TEXT"));
    HIntentList read;
    EXPECT_EQ(copy(read), std::make_pair(true, 0));
    EXPECT_TRUE(m_root.logged("ERROR :: to save data for CVYNTeskDetails"));
    // counts() would fail on the absent COldPort table. The sum is 0 only when no record, endpoint
    // or link remains, and that includes the second record, which has no ports.
    EXPECT_EQ(inNew("SELECT (SELECT count(*) FROM CVYNTeskDetails) + (SELECT count(*) FROM COldEndpoint) + "
                    "(SELECT count(*) FROM CVYNTeskDetails_polymorphic);"),
              "0");
}

} // namespace
