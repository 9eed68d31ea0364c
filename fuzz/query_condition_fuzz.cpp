// The query-condition parser through the finders that run what it builds: every statement
// is read-only (an authorizer on each connection of the process refuses anything else while an
// input runs) and the database is unchanged afterwards.
#include "fuzzsupport.h"

#include "hintent/ccomponentinventory.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/chintent.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace {

// True only while the finders run. With it off, authorize lets everything through, which the table
// creation and the saves in fillDatabase need.
bool s_guarding = false;
bool s_refused = false;

// The pool sets up each connection it opens with these.
bool isSetupPragma(const char *name)
{
    return name && (!std::strcmp(name, "journal_mode") || !std::strcmp(name, "cache_size")
                    || !std::strcmp(name, "shrink_memory"));
}

int authorize(void *, int action, const char *first, const char *, const char *, const char *)
{
    if (!s_guarding)
        return SQLITE_OK;
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_PRAGMA:
        if (isSetupPragma(first))
            return SQLITE_OK;
        break;
    default:
        break;
    }
    // A finder may report a denial as an ordinary failed query, so the refusal is also recorded
    // here for the check after the finders. Nothing sets it back to false.
    s_refused = true;
    return SQLITE_DENY;
}

// SQLite runs this inside each open of a connection once it is registered as an automatic
// extension. Any result but SQLITE_OK would make that open fail.
int guardConnection(sqlite3 *db, const char **, const sqlite3_api_routines *)
{
    sqlite3_set_authorizer(db, authorize, nullptr);
    return SQLITE_OK;
}

std::string databasePath()
{
    return fuzz::hostRoot() + "/state.db";
}

// A connection of our own: its data version changes when another connection commits.
sqlite3 *s_observer = nullptr;

sqlite3_int64 dataVersion()
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(s_observer, "PRAGMA data_version", -1, &statement, nullptr);
    // The result of the prepare is not looked at: when it fails, statement stays null and this
    // check stops the run.
    fuzz::require(statement && sqlite3_step(statement) == SQLITE_ROW, "the data version is read");
    const sqlite3_int64 version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return version;
}

void fillDatabase()
{
    CDBConnectionPool::instance()->setDatabase(QString::fromStdString(databasePath()));
    fuzz::require(CHIntent::createAllTables(), "the tables are made");
    // The third name holds a single quote, so the stored values include one that has to be escaped
    // in SQL text.
    for (const char *name : {"bios", "nic", "it's"}) {
        CComponentInventory component;
        component.setString("ComponentName", name);
        component.setString("ComponentType", "FW");
        fuzz::require(component.save(-1, "") > 0, "a record is saved");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    // This comes before fillDatabase because an automatic extension reaches only connections
    // opened after it is registered; one opened earlier would run without the authorizer.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(guardConnection));
    fillDatabase();
    fuzz::require(sqlite3_open_v2(databasePath().c_str(), &s_observer, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                  "the database opens for reading");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString condition = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const sqlite3_int64 before = dataVersion();
    s_guarding = true;
    bool ok = false;
    CHIntent::findAllWhere(QStringLiteral("CComponentInventory"), ok, condition, 0, 10, QString(), true);
    // The value of ok is not checked after these calls, since a condition that is rejected is a
    // valid outcome; only writes count as failures.
    CHIntent::findFirstWhere(QStringLiteral("CComponentInventory"), ok, condition);
    QStringList selections{QStringLiteral("CComponentInventory.*")};
    QString groupBy;
    CHIntent::query(selections, ok, condition, groupBy, false, 0, 10);
    // The guard comes down before the second dataVersion call for the same reason the first one
    // precedes it.
    s_guarding = false;
    fuzz::require(!s_refused, "every statement built is read-only");
    fuzz::require(dataVersion() == before, "the database is unchanged");
    return 0;
}
