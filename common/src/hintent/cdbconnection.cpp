/*
 * Opens one SQLite file and owns the statements compiled on it, keyed by a running id.
 * m_openResult steers the class: -1 means not opened, other values are the result of the open
 * call, so a failed open still counts as open until close releases its handle. prepare hands out a
 * borrowed pointer, which finalize, finalizeAll and close make invalid. prepare and finalize take
 * the non-recursive mutex, so neither may be called while it is held.
 */
#include "hintent/cdbconnection.h"

#include "hintent/cdbstatement.h"
#include "hintent/dbprint.h"

#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const notInitialized = "ERROR :: Database not yet initialized";

bool isInMemory(const QByteArray &path)
{
    return path == ":memory:";
}

// Database files hold credentials: a missing file is created owner-only before
// SQLite opens it, and its journal files take the same mode from it.
void createPrivateFile(const QByteArray &path)
{
    if (isInMemory(path))
        return;
    // O_EXCL makes this fail on an existing file, which is then left alone here;
    // restrictPermissions sets its mode after the open.
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void restrictPermissions(const QByteArray &path)
{
    if (isInMemory(path))
        return;
    int result = ::chmod(path.constData(), 0600);
    if (result != 0)
        dbPrint("Failed to change permissions on nvkol.pdb to read-only. error: %d", result);
}

} // namespace

CDBConnection::CDBConnection() = default;

CDBConnection::CDBConnection(const QString &path) : m_path(path)
{
}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    close();
}

bool CDBConnection::open()
{
    // An earlier attempt, even a failed one, blocks another open until close has put m_openResult
    // back to -1.
    if (m_path.isEmpty() || m_openResult != -1)
        return false;
    const QByteArray path = m_path.toUtf8();
    createPrivateFile(path);
    m_openResult = sqlite3_open_v2(path.constData(), &m_handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (m_openResult != SQLITE_OK) {
        dbPrint("ERROR %d :: %s\n", m_openResult, sqlite3_errmsg(m_handle));
        return false;
    }
    restrictPermissions(path);
    return true;
}

bool CDBConnection::close()
{
    if (m_openResult == -1)
        return true;
    // Finalizing the statements comes first, since sqlite3_close answers SQLITE_BUSY while a
    // statement is still alive. After a failed close the handle and m_openResult stay, so the call
    // can be repeated.
    m_statements.clear();
    int result = sqlite3_close(m_handle);
    if (result == SQLITE_BUSY) {
        dbPrint("Warning :: Sqlite database at %s is busy. Please try again.\n", m_path.toUtf8().constData());
        return false;
    }
    if (result != SQLITE_OK) {
        dbPrint("ERROR %d :: %s\n", result, sqlite3_errmsg(m_handle));
        return false;
    }
    m_handle = nullptr;
    m_openResult = -1;
    return true;
}

CDBStatement *CDBConnection::prepare(const QString &sql)
{
    if (m_openResult == -1) {
        dbPrint("%s", notInitialized);
        return nullptr;
    }
    QMutexLocker lock(&m_mutex);
    auto statement = std::make_unique<CDBStatement>(sql, this);
    CDBStatement *raw = statement.get();
    // The id has to be set before the insert, as finalize finds the statement by it.
    raw->setId(++m_lastId);
    m_statements[raw->id()] = std::move(statement);
    raw->prepare();
    return raw;
}

bool CDBConnection::finalize(CDBStatement *&statement)
{
    QMutexLocker lock(&m_mutex);
    if (!statement || m_openResult == -1) {
        dbPrint("%s", notInitialized);
        return false;
    }
    // Ids count per connection, so a statement of another connection can carry the same one; the
    // pointer comparison turns it away. The statement must still be alive, because its id is read.
    auto found = m_statements.find(statement->id());
    if (found == m_statements.end() || found->second.get() != statement)
        return false;
    m_statements.erase(found);
    statement = nullptr;
    return true;
}

void CDBConnection::finalizeAll()
{
    if (m_openResult != -1)
        m_statements.clear();
}

// Only a connection that opened has memory of its own to give back.
void CDBConnection::shrinkMemory()
{
    if (!openSucceeded())
        return;
    // prepare gives null only while m_openResult is -1, which the check above excludes.
    CDBStatement *statement = prepare("PRAGMA shrink_memory");
    if (!statement->execute())
        dbPrint("Warning :: Failed to shrink memory");
    finalize(statement);
}

int CDBConnection::backupTo(const QString &targetPath)
{
    if (targetPath.isEmpty())
        return 1;
    if (m_openResult != SQLITE_OK) {
        dbPrint("%s", notInitialized);
        return SQLITE_MISUSE;
    }
    const QByteArray path = targetPath.toUtf8();
    createPrivateFile(path);
    sqlite3 *target = nullptr;
    int result = sqlite3_open(path.constData(), &target);
    if (result == SQLITE_OK) {
        restrictPermissions(path);
        sqlite3_backup *backup = sqlite3_backup_init(target, "main", m_handle, "main");
        if (backup) {
            // -1 copies all pages in one step. Errors of the backup calls are kept in the target
            // connection, where sqlite3_errcode reads them below, also when the init returned
            // null.
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        result = sqlite3_errcode(target);
    }
    // SQLite may allocate a handle even for a failed open, so the target is closed on either path.
    sqlite3_close(target);
    return result;
}

namespace {

template <typename Read>
void printCounters(const char *const (&labels)[10], Read read)
{
    // A label's position is the SQLite counter number it is printed for, so the order of both
    // label arrays matters.
    for (int counter = 0; counter < 10; ++counter) {
        int current = 0;
        int highest = 0;
        read(counter, &current, &highest);
        dbPrint("%s :: pCurrent=%d , Max reached = %d\n", labels[counter], current, highest);
    }
}

} // namespace

void CDBConnection::printMemoryStatistics() const
{
    static const char *const labels[10] = {"Memory used", "Pagecache used", "Pagecache overflow", "Scratch used",
                                           "Scratch overflow", "Malloc size", "Parser stack", "Pagecache size",
                                           "Scratch size", "Malloc count"};
    dbPrint("SQLlite usage statistics\n");
    dbPrint("---------------------------\n");
    printCounters(labels, [](int counter, int *current, int *highest) {
        sqlite3_status(counter, current, highest, 0);
    });
}

void CDBConnection::printDatabaseStatistics() const
{
    if (m_openResult == -1) {
        dbPrint("Database not yet initialized");
        return;
    }
    static const char *const labels[10] = {"Lookaside used", "Cache used", "Schema overflow", "Statements used",
                                           "Lookaside hit", "Lookaside miss size", "Lookaside miss full",
                                           "Cache hit", "Cache miss", "Cache write"};
    dbPrint("Database usage statistics for file %s\n", m_path.toUtf8().constData());
    dbPrint("-----------------------------------------\n");
    printCounters(labels, [this](int counter, int *current, int *highest) {
        sqlite3_db_status(m_handle, counter, current, highest, 0);
    });
}
