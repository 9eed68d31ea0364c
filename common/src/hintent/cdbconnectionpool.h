// The process-wide pool of connections over one database file.
#pragma once

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include "hintent/cdbconnection.h"

// Lends out connections from one shared instance: getConnection reuses an idle one or opens a new
// one, and releaseConnection takes an opened one back after finalizing its statements, so
// statement pointers must not be used after that. setDatabase has to come first to set the path.
class CDBConnectionPool
{
public:
    static CDBConnectionPool *instance();

    virtual ~CDBConnectionPool();
    CDBConnectionPool(const CDBConnectionPool &) = delete;
    CDBConnectionPool &operator=(const CDBConnectionPool &) = delete;

    void setDatabase(const QString &path);
    QString database() const { return m_path; }
    bool isWriteAheadLogEnabled() const { return m_writeAheadLog; }

    QSharedPointer<CDBConnection> getConnection();
    void releaseConnection(QSharedPointer<CDBConnection> &connection, bool discard);
    void reset();
    bool enableWriteAheadLog();

private:
    CDBConnectionPool();

    QList<QSharedPointer<CDBConnection>> m_idle;
    QString m_path;
    bool m_writeAheadLog = false;
    QMutex m_mutex;
};
