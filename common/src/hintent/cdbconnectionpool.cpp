#include "hintent/cdbconnectionpool.h"

#include "hintent/cdbstatement.h"
#include "hintent/dbprint.h"

#include <QMutexLocker>

CDBConnectionPool *CDBConnectionPool::instance()
{
    static CDBConnectionPool pool;
    return &pool;
}

CDBConnectionPool::CDBConnectionPool() = default;

CDBConnectionPool::~CDBConnectionPool() = default;

void CDBConnectionPool::setDatabase(const QString &path)
{
    if (path != m_path) {
        QMutexLocker lock(&m_mutex);
        m_idle.clear();
    }
    m_path = path;
    m_writeAheadLog = enableWriteAheadLog();
    if (!m_writeAheadLog)
        dbPrint("Failed to enable WAL journal mode\n");
}

QSharedPointer<CDBConnection> CDBConnectionPool::getConnection()
{
    QMutexLocker lock(&m_mutex);
    if (!m_idle.isEmpty())
        return m_idle.takeFirst();
    QSharedPointer<CDBConnection> connection(new CDBConnection(m_path));
    connection->open();
    return connection;
}

void CDBConnectionPool::releaseConnection(QSharedPointer<CDBConnection> &connection, bool discard)
{
    // A connection whose open failed is dropped, so that the next one opens afresh.
    if (discard || !connection || !connection->openSucceeded())
        return;
    QMutexLocker lock(&m_mutex);
    connection->shrinkMemory();
    connection->finalizeAll();
    m_idle.append(connection);
}

void CDBConnectionPool::reset()
{
    m_path.clear();
    m_writeAheadLog = false;
    m_idle = QList<QSharedPointer<CDBConnection>>();
}

namespace {

// Runs one pragma on the connection; with an expected value, its answer must match.
bool runPragma(CDBConnection &connection, const QString &sql, const QString &expected = QString())
{
    CDBStatement *statement = connection.prepare(sql);
    if (!statement)
        return false;
    bool good = statement->execute();
    if (good && !expected.isEmpty() && statement->columnCount() > 0) {
        bool ok = false;
        good = statement->getString(0, ok).toLower() == expected;
    }
    connection.finalize(statement);
    return good;
}

} // namespace

// The journal mode holds for the file; the cache size only for this checking connection.
bool CDBConnectionPool::enableWriteAheadLog()
{
    QSharedPointer<CDBConnection> connection = getConnection();
    return runPragma(*connection, "PRAGMA journal_mode = WAL") && runPragma(*connection, "PRAGMA journal_mode", "wal")
        && runPragma(*connection, "PRAGMA cache_size = 10000")
        && runPragma(*connection, "PRAGMA cache_size", "10000");
}
