// The self discovery query over a baseline database of 10,000 components with 20,000 software keys
// and a components folder of 10,000 files, beside the sqlite3 tool running the same two SQL texts
// plus one listing of the folder (the floor).
#include "hintent/cdbconnectionpool.h"
#include "kol/selfdiscoverysql.h"
#include "kol/stagecommandexecutor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace {

// Builds a database and a folder whose correct answer can be counted in advance, then times two
// ways of querying them. baseline() creates the single CBaseline on first use, ahead of the timed
// loops, so filling it is not measured and both benchmarks read the same data. A failure while
// building ends up in ok(), which BM_SelfDiscoveryQuery checks after its loop together with the
// number of components found.
const int kComponents = 10000;
// Counts two things at once: the components without a file of their own name, and the files no
// component names. The folder therefore still holds 10,000 files.
const int kUnknownFiles = 500;

// Used for the database rows and for the files alike, so the names match exactly. 7 gives
// component_00007.kpak and 8 gives component_00008.rpm.
QString componentName(int i)
{
    return QStringLiteral("component_%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(i % 2 ? "kpak" : "rpm");
}

// Two keys a component: every tenth discovered by ":sd:", every tenth by firmware and a marker.
QString keyPath(int i, int key)
{
    // Component 10 gets the ":sd:" path as its first key, and component 15 the firmware path as
    // its second. The remainders 0 and 5 never meet, so no component is discovered twice: 1,000 of
    // each kind.
    if (key == 0 && i % 10 == 0)
        return QStringLiteral("/opt/tools:sd:/probe%1").arg(i);
    if (key == 1 && i % 10 == 5)
        return QStringLiteral("firmware/pci:INTEL_NIC:%1").arg(i);
    return QStringLiteral("/usr/lib/driver%1/key%2").arg(i).arg(key);
}

bool execute(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool insertRows(sqlite3 *db)
{
    sqlite3_stmt *component = nullptr;
    sqlite3_stmt *key = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO CComponent VALUES (?, ?)", -1, &component, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO CSWKey VALUES (?, ?)", -1, &key, nullptr);
    // A failed prepare leaves its statement null; the loop is then skipped, and finalizing a null
    // statement does nothing.
    bool ok = component && key;
    for (int i = 0; ok && i < kComponents; ++i) {
        const QByteArray name = componentName(i).toUtf8();
        sqlite3_bind_int64(component, 1, i + 1);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. The length -1 reads up to
        // the terminating zero that QByteArray supplies.
        sqlite3_bind_text(component, 2, name.constData(), -1, SQLITE_TRANSIENT);
        // A stepped statement must be reset before new values can be bound, since both statements
        // are reused for all rows.
        ok = sqlite3_step(component) == SQLITE_DONE && sqlite3_reset(component) == SQLITE_OK;
        for (int k = 0; ok && k < 2; ++k) {
            const QByteArray path = keyPath(i, k).toUtf8();
            sqlite3_bind_int64(key, 1, i + 1);
            sqlite3_bind_text(key, 2, path.constData(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(key) == SQLITE_DONE && sqlite3_reset(key) == SQLITE_OK;
        }
    }
    // Needed on failure too: sqlite3_close refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(component);
    sqlite3_finalize(key);
    return ok;
}

// The database and the folder: all but the last 500 components as files, and 500 files it does not name.
class CBaseline
{
public:
    CBaseline() : m_database(m_dir.path() + "/BaselineDB.pdb"), m_folder(m_dir.path() + "/packages")
    {
        sqlite3 *db = nullptr;
        // The chain stops at the first failure. One transaction holds all 30,000 inserts; without
        // it each would be committed, and synced to disk, on its own.
        m_ok = sqlite3_open(QFile::encodeName(m_database).constData(), &db) == SQLITE_OK
               && execute(db, "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER, component_file_name_h_STRING TEXT)")
               && execute(db, "CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, sw_key_expected_path_h_STRING TEXT)")
               && execute(db, "BEGIN") && insertRows(db) && execute(db, "COMMIT");
        sqlite3_close(db);
        QDir().mkpath(m_folder);
        for (int i = 0; m_ok && i < kComponents; ++i) {
            // Indexes 0 to 9499 keep the component's name, and 9500 to 9999 get the "extra_"
            // prefix. Opening for writing is enough to create the empty file.
            QFile file(m_folder + "/" + (i < kComponents - kUnknownFiles ? componentName(i) : "extra_" + componentName(i)));
            m_ok = file.open(QIODevice::WriteOnly);
        }
    }
    bool ok() const { return m_ok; }
    QString database() const { return m_database; }
    QString folder() const { return m_folder; }

private:
    // Must stay declared before the two paths, whose initialisers read its path. Its destructor
    // removes the database and the folder.
    QTemporaryDir m_dir;
    QString m_database;
    QString m_folder;
    bool m_ok = false;
};

const CBaseline &baseline()
{
    static const CBaseline b;
    return b;
}

void BM_SelfDiscoveryQuery(benchmark::State &state)
{
    const CBaseline &b = baseline();
    size_t found = 0;
    for (auto _ : state) {
        QStringList components;
        if (CStageCommandExecutor::getSelfDiscoveryComponents(components, b.database(), b.folder()) != 0)
            state.SkipWithError("the query failed");
        found = size_t(components.size());
    }
    CDBConnectionPool::instance()->reset();
    // 2 * 10000 / 10 gives 2,000 discovered components. The last 500 contain 100 of them, which
    // have no file and drop out, and the 500 unknown files are added: 2,400 expected.
    if (!b.ok() || found != size_t(2 * kComponents / 10 - kUnknownFiles / 5 + kUnknownFiles))
        state.SkipWithError("unexpected result");
    state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_SelfDiscoveryQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolQueriesAndListing(benchmark::State &state)
{
    const CBaseline &b = baseline();
    const QByteArray script =
        (selfdiscoverysql::selfDiscoveryQuery() + ";\n" + selfdiscoverysql::kKnownComponentsQuery + ";\n").toUtf8();
    for (auto _ : state) {
        QProcess tool;
        tool.start("sqlite3", {b.database()});
        tool.write(script);
        // Signals end of input; without it sqlite3 would keep waiting for more statements and the
        // wait below would run into its timeout.
        tool.closeWriteChannel();
        if (!tool.waitForFinished(120000) || tool.exitCode() != 0 || tool.readAllStandardOutput().isEmpty())
            state.SkipWithError("sqlite3 failed");
        // The listing's result is not used, so DoNotOptimize keeps it from being discarded.
        // Unsorted leaves out the cost of ordering 10,000 names.
        benchmark::DoNotOptimize(QDir(b.folder()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted));
    }
    state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_ToolQueriesAndListing)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
