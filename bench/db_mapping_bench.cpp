// Saving and reloading 10,000 records through the table mapping beside the same inserts and
// selects run by the sqlite3 tool in one transaction, on a database laid out by the mapping.
#include "hintent/cdbconnectionpool.h"
#include "hintent/chintent.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Compares storing and reloading one holder with its list of records through the mapping with a
// hand-written SQL script doing equivalent work. Both sides start from a new CBenchDatabase in
// every iteration, whose tables the mapping creates, and both take their names from recordName().
// The script repeats the values of holderOfRecords() and the mapping's table and column names, so
// a change to the fields, the values or the class names has to be made in both places.
const int kRecords = 10000;

class CBenchRecord : public CHIntentInheritor
{
public:
    CBenchRecord()
    {
        // This name, the registrar's and the table name in toolScript() have to agree.
        setClassName(QStringLiteral("CBenchRecord"));
        // A field's name and type make up its column in toolScript(): "name" set as a string is
        // name_h_STRING there, "size" is size_h_LONGLONG.
        setString("name", "");
        setLongLong("size", 0);
        setDouble("ratio", 0.0);
        setBool("enabled", false);
        setStringList("tags", {});
        enableActiveRecord();
    }
    CHIntent *clone() const override { return new CBenchRecord(*this); }
    CHIntent *create() const override { return new CBenchRecord; }
};
const CHIntentRegistrar<CBenchRecord> recordRegistrar(QStringLiteral("CBenchRecord"));

class CBenchHolder : public CHIntentInheritor
{
public:
    CBenchHolder()
    {
        setClassName(QStringLiteral("CBenchHolder"));
        setString("label", "");
        // The children are linked through rows of CBenchHolder_polymorphic, which give the
        // parent's id, the child's id and type, and this list's name.
        setHIntentList("records", {});
        enableActiveRecord();
    }
    CHIntent *clone() const override { return new CBenchHolder(*this); }
    CHIntent *create() const override { return new CBenchHolder; }
};
const CHIntentRegistrar<CBenchHolder> holderRegistrar(QStringLiteral("CBenchHolder"));

QString recordName(int i)
{
    return QStringLiteral("component-%1.bin").arg(i);
}

CBenchHolder holderOfRecords()
{
    CBenchHolder holder;
    holder.setString("label", "inventory");
    for (int i = 0; i < kRecords; ++i) {
        CBenchRecord record;
        record.setString("name", recordName(i));
        record.setLongLong("size", 1048576LL + i);
        record.setDouble("ratio", i / 7.0);
        record.setBool("enabled", i % 2 == 0);
        record.setStringList("tags", {"firmware", "rack-12"});
        holder.appendToHIntentList("records", &record);
    }
    return holder;
}

// A fresh database file with the mapping's tables; the pool points at it.
class CBenchDatabase
{
public:
    CBenchDatabase() : m_path(m_dir.path() + "/bench.pdb")
    {
        // The pool is one shared instance, so the database has to be chosen before the tables are
        // created, and only one CBenchDatabase can be in use at a time.
        CDBConnectionPool::instance()->setDatabase(m_path);
        CHIntent::createAllTables();
    }
    // The body runs before m_dir is destroyed, so the pool is reset while the database file still
    // exists.
    ~CBenchDatabase() { CDBConnectionPool::instance()->reset(); }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

void BM_MappingSaveAndReload(benchmark::State &state)
{
    const CBenchHolder source = holderOfRecords();
    for (auto _ : state) {
        state.PauseTiming();
        {
            CBenchDatabase database;
            CBenchHolder holder = source;
            CBenchHolder reloaded;
            state.ResumeTiming();
            const int id = holder.save(-1, "");
            // The reloaded holder starts with nothing but the id, so the 10,000 records counted
            // below can only come from the database.
            reloaded.setLongLong("h_id", id);
            const bool reloadedAll = reloaded.update(false) == id && reloaded.listSize("records") == kRecords;
            state.PauseTiming();
            if (id <= 0 || !reloadedAll)
                state.SkipWithError("the mapping did not store and reload the records");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MappingSaveAndReload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The statements the mapping runs, as one script for the sqlite3 tool.
QString toolScript()
{
    QString script;
    QTextStream out(&script);
    const QString now = QStringLiteral("Jan-01-2024 10:00:00:000 am");
    out << "BEGIN IMMEDIATE;\n"
        << "INSERT INTO CBenchHolder (label_h_STRING,records_h_HINTENTLIST,attachable_id_h_LONGLONG,"
           "attachable_type_h_STRING,created_at_h_STRING,update_at_h_STRING) VALUES('inventory','CBenchRecord',-1,'','"
        << now << "','" << now << "');\n";
    // Row ids start at 1 in a fresh database, while records count from 0, hence the shifts: i = 1
    // stands for record 0, with size 1048575 + 1 = 1048576, ratio 0 and enabled TRUE, as 0 is
    // even. The inserts give no id, so the links to parent 1 and child i hold only on empty
    // tables.
    for (int i = 1; i <= kRecords; ++i) {
        out << "INSERT INTO CBenchRecord (name_h_STRING,size_h_LONGLONG,ratio_h_DOUBLE,enabled_h_BOOL,"
               "tags_h_STRINGLIST,attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
               "update_at_h_STRING) VALUES('"
            << recordName(i - 1) << "'," << 1048575LL + i << ',' << (i - 1) / 7.0 << ",'"
            << (i % 2 ? "TRUE" : "FALSE") << "','firmware|$|rack-12',1,'CBenchHolder','" << now << "','" << now
            << "');\n"
            << "INSERT INTO CBenchHolder_polymorphic (parent_id,child_id,child_type,child_name) VALUES(1," << i
            << ",'CBenchRecord','records');\n";
    }
    out << "COMMIT;\n"
        << "SELECT * FROM CBenchHolder WHERE h_id_h_LONGLONG = 1;\n"
        << "SELECT child_id, child_type, child_name FROM CBenchHolder_polymorphic WHERE parent_id = 1;\n";
    // Records are read back one by one, with a lookup of their own children that finds no rows,
    // since the script links none to them.
    for (int i = 1; i <= kRecords; ++i) {
        out << "SELECT * FROM CBenchRecord WHERE h_id_h_LONGLONG = " << i << ";\n"
            << "SELECT child_id, child_type, child_name FROM CBenchRecord_polymorphic WHERE parent_id = " << i
            << ";\n";
    }
    return script;
}

void BM_ToolInsertsAndSelects(benchmark::State &state)
{
    QTemporaryDir scripts;
    const QString scriptPath = scripts.path() + "/script.sql";
    QFile file(scriptPath);
    file.open(QIODevice::WriteOnly);
    file.write(toolScript().toUtf8());
    // Closing writes out buffered data, so the tool finds the whole script when it opens the file.
    file.close();
    for (auto _ : state) {
        state.PauseTiming();
        CBenchDatabase database;
        // The database object is needed here only for its file and tables; the pool is reset
        // before the tool opens the same file.
        CDBConnectionPool::instance()->reset();
        QProcess tool;
        tool.setStandardInputFile(scriptPath);
        tool.setStandardOutputFile(QProcess::nullDevice());
        state.ResumeTiming();
        // The measured time includes starting the process and parsing the script, and the selected
        // rows are formatted but go to the null device.
        tool.start("sqlite3", {database.path()});
        if (!tool.waitForFinished(120000) || tool.exitCode() != 0)
            state.SkipWithError("sqlite3 failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ToolInsertsAndSelects)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
