// Record classes of the database tests: a settings-like class, a keyed class and a three-level
// tree (holder, items, leaves), each registered like the agent's own records.
#pragma once

#include "hintent/cdbconnectionpool.h"
#include "hintent/chintent.h"
#include "hintent/cpooledconnection.h"

#include "db_support.h"
#include "testroot.h"

#include <gtest/gtest.h>

#define DB_RECORD(Name, body)                                                \
    class Name : public CHIntentInheritor                                    \
    {                                                                        \
    public:                                                                  \
        Name()                                                               \
        {                                                                    \
            setClassName(QStringLiteral(#Name));                             \
            body;                                                            \
            enableActiveRecord();                                            \
        }                                                                    \
        CHIntent *clone() const override { return new Name(*this); }         \
        CHIntent *create() const override { return new Name; }              \
    };                                                                       \
    static const CHIntentRegistrar<Name> Name##Registrar(QStringLiteral(#Name))

DB_RECORD(CDbSettings, setString("Mode", "AutoStage"); setLongLong("PollingIntervalInMinutes", 5));

DB_RECORD(CDbKeyed, setString("serial", ""); setLongLong("slot", 0); addUniqueKeyMember("serial"));

DB_RECORD(CDbLeaf, setString("label", ""); setDouble("weight", 0.0));

DB_RECORD(CDbItem, setString("name", ""); setLongLong("size", 0); setBool("enabled", false);
          const CDbLeaf child; setHIntent("leaf", &child));

DB_RECORD(CDbHolder, setString("Mode", "AutoStage"); setStringList("tags", {}); setIntList("codes", {});
          setDoubleList("ratios", {}); setBoolList("flags", {}); const CDbItem child; setHIntent("detail", &child);
          setHIntentList("items", {}));

// A temporary state database behind the pool, with the tables of every registered class.
class DbRecords : public testing::Test
{
protected:
    void SetUp() override
    {
        CDBConnectionPool::instance()->setDatabase(path);
        ASSERT_TRUE(CHIntent::createAllTables());
    }
    void TearDown() override { CDBConnectionPool::instance()->reset(); }

    // The sqlite3 tool's answer on the test database.
    QString sql(const QString &text) const { return sqliteTool(path, text); }
    int rows(const QString &table) const { return sql("SELECT count(*) FROM " + table).toInt(); }

    CTestRoot root;
    QString path = root.path() + "/vyn.pdb";
};

// Makes the pool's connection fail the step after the first row of the next statement whose SQL
// holds the given text, as a read error or an interruption in the middle of a scan would.
class CScanFailure
{
public:
    CScanFailure(const QString &database, const QString &sqlText) : m_sqlText(sqlText.toUtf8())
    {
        // One connection in the pool, so that the next unit of work gets the one watched here.
        CDBConnectionPool::instance()->reset();
        CDBConnectionPool::instance()->setDatabase(database);
        CPooledConnection pooled;
        m_connection = pooled.connection();
        sqlite3_trace_v2(m_connection->handle(), SQLITE_TRACE_ROW, &CScanFailure::onRow, this);
    }
    ~CScanFailure()
    {
        if (m_connection->handle())
            sqlite3_trace_v2(m_connection->handle(), 0, nullptr, nullptr);
    }
    CScanFailure(const CScanFailure &) = delete;
    CScanFailure &operator=(const CScanFailure &) = delete;
    bool struck() const { return m_struck; }

private:
    // The row is handed out; the interruption ends the statement's next step.
    static int onRow(unsigned, void *self, void *statement, void *)
    {
        auto *failure = static_cast<CScanFailure *>(self);
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
        if (failure->m_struck || !sql || !QByteArray(sql).contains(failure->m_sqlText))
            return 0;
        failure->m_struck = true;
        sqlite3_interrupt(failure->m_connection->handle());
        return 0;
    }

    QSharedPointer<CDBConnection> m_connection;
    QByteArray m_sqlText;
    bool m_struck = false;
};

inline CDbLeaf leaf(const QString &label, double weight)
{
    CDbLeaf object;
    object.setString("label", label);
    object.setDouble("weight", weight);
    return object;
}

inline CDbItem item(const QString &name, qlonglong size, const QString &leafLabel)
{
    CDbItem object;
    object.setString("name", name);
    object.setLongLong("size", size);
    object.setBool("enabled", true);
    const CDbLeaf child = leaf(leafLabel, size / 2.0);
    object.setHIntent("leaf", &child);
    return object;
}

inline int hId(const CHIntent &object)
{
    bool ok = false;
    return object.getInt("h_id", ok);
}
