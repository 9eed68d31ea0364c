// A connection of the process-wide pool for one unit of work, given back when the unit ends.
#pragma once

#include "hintent/cdbconnection.h"
#include "hintent/cdbconnectionpool.h"

#include <QSharedPointer>

#include <sqlite3.h>

class CPooledConnection
{
public:
    CPooledConnection() : m_connection(CDBConnectionPool::instance()->getConnection()) {}
    ~CPooledConnection()
    {
        // A connection left inside a transaction is closed, which rolls the transaction back.
        bool inTransaction = m_connection->handle() && !sqlite3_get_autocommit(m_connection->handle());
        CDBConnectionPool::instance()->releaseConnection(m_connection, m_dropped || inTransaction);
    }
    CPooledConnection(const CPooledConnection &) = delete;
    CPooledConnection &operator=(const CPooledConnection &) = delete;

    const QSharedPointer<CDBConnection> &connection() const { return m_connection; }
    // The connection is closed instead of given back.
    void drop() { m_dropped = true; }

private:
    QSharedPointer<CDBConnection> m_connection;
    bool m_dropped = false;
};
