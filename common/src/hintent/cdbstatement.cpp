/*
 * Wraps a compiled SQLite statement, with m_lastResult as its state: SQLITE_OK after compiling and
 * successful binds, SQLITE_ROW on a row, SQLITE_DONE at the end, anything else after a failure.
 * Binding and execute need SQLITE_OK and the getters need SQLITE_ROW, so the order is prepare,
 * bind, execute, read, next. execute already stands on the first row, and next moves on from
 * there. A stored error blocks later binding, stepping and reading.
 */
#include "hintent/cdbstatement.h"

#include "hintent/cdbconnection.h"
#include "hintent/dbprint.h"

#include "global/clock.h"

#include <QRandomGenerator>

#include <sqlite3.h>

namespace {

// Upper bound of the pauses between retries of a busy or locked step.
const int busyRetryLimit = 60000;

bool isBusy(int result)
{
    return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

} // namespace

CDBStatement::CDBStatement() = default;

CDBStatement::CDBStatement(const QString &sql, CDBConnection *connection)
    : m_sql(sql.toUtf8()), m_connection(connection)
{
}

CDBStatement::~CDBStatement()
{
    if (m_handle)
        sqlite3_finalize(m_handle);
}

bool CDBStatement::prepare()
{
    sqlite3 *db = m_connection ? m_connection->handle() : nullptr;
    // The length includes the terminating zero, which spares SQLite a copy of the text. m_handle
    // stays null when compiling fails or the text holds no statement.
    m_lastResult = sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size() + 1, &m_handle, &m_tail);
    return m_lastResult == SQLITE_OK;
}

void CDBStatement::step()
{
    m_lastResult = sqlite3_step(m_handle);
    m_columnCount = m_lastResult == SQLITE_ROW ? sqlite3_data_count(m_handle) : 0;
}

void CDBStatement::printExecuteError() const
{
    dbPrint("Error while executing the statement  %d :: %s\n", m_lastResult,
            errorMessage().toUtf8().constData());
}

// The first step. A busy or locked step is retried after a random pause of
// 0 to 249 ms while the pauses stay within the retry limit.
bool CDBStatement::execute()
{
    // Empty SQL compiles with SQLITE_OK but gives no handle, hence both tests. A statement already
    // stepped is refused as well.
    if (m_lastResult != SQLITE_OK || !m_handle) {
        printExecuteError();
        return false;
    }
    step();
    // The last pause can start at 59999 and add 249, so the pauses sum up to 60248 ms at most.
    for (int paused = 0; isBusy(m_lastResult) && paused < busyRetryLimit;) {
        int pause = QRandomGenerator::global()->bounded(250);
        CClock::instance().sleepMilliseconds(pause);
        paused += pause;
        step();
    }
    if (m_lastResult == SQLITE_ROW || m_lastResult == SQLITE_DONE)
        return true;
    printExecuteError();
    return false;
}

bool CDBStatement::next()
{
    // After SQLITE_DONE this stops here without a step, because another sqlite3_step would run the
    // statement again from the start. Called without execute, it takes the first step itself,
    // without the busy retries.
    if (!m_handle || (m_lastResult != SQLITE_OK && m_lastResult != SQLITE_ROW))
        return false;
    step();
    if (m_lastResult == SQLITE_ROW)
        return true;
    if (m_lastResult != SQLITE_DONE)
        dbPrint("Failed getting the next row %d :: %s\n", m_lastResult, errorMessage().toUtf8().constData());
    return false;
}

bool CDBStatement::onRow(int index) const
{
    return m_handle && m_lastResult == SQLITE_ROW && index >= 0 && index < m_columnCount;
}

QString CDBStatement::columnName(int index) const
{
    if (!onRow(index))
        return QString();
    return QString::fromUtf8(sqlite3_column_name(m_handle, index));
}

int CDBStatement::columnType(int index) const
{
    // 0 is none of SQLite's type codes, which run from 1 to 5.
    return onRow(index) ? sqlite3_column_type(m_handle, index) : 0;
}

int CDBStatement::getInt(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_int(m_handle, index) : 0;
}

qint64 CDBStatement::getInt64(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_int64(m_handle, index) : 0;
}

double CDBStatement::getDouble(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_double(m_handle, index) : 0.0;
}

QString CDBStatement::getString(int index, bool &ok) const
{
    ok = onRow(index);
    if (!ok)
        return QString();
    // The text call comes before the byte count, as it may convert the value and so change its
    // length. A NULL column gives an empty string with ok true.
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(m_handle, index));
    return QString::fromUtf8(text, sqlite3_column_bytes(m_handle, index));
}

QByteArray CDBStatement::getBlob(int index, bool &ok) const
{
    ok = onRow(index);
    if (!ok)
        return QByteArray();
    const char *blob = static_cast<const char *>(sqlite3_column_blob(m_handle, index));
    return QByteArray(blob, sqlite3_column_bytes(m_handle, index));
}

int CDBStatement::parameterIndex(const QString &name) const
{
    // 0 stands for an unknown name or a refused lookup; binding to 0 fails with SQLITE_RANGE.
    if (!m_handle || m_lastResult != SQLITE_OK)
        return 0;
    return sqlite3_bind_parameter_index(m_handle, name.toUtf8().constData());
}

// A bind is refused once the statement was stepped or anything before failed.
bool CDBStatement::canBind() const
{
    return m_handle && m_lastResult == SQLITE_OK;
}

bool CDBStatement::takeBindResult(int result)
{
    // A failed bind is remembered, so that execute refuses to run with a parameter left unset.
    m_lastResult = result;
    return result == SQLITE_OK;
}

bool CDBStatement::bindInt(int index, int value)
{
    return canBind() && takeBindResult(sqlite3_bind_int(m_handle, index, value));
}

bool CDBStatement::bindInt64(int index, qint64 value)
{
    return canBind() && takeBindResult(sqlite3_bind_int64(m_handle, index, value));
}

bool CDBStatement::bindDouble(int index, double value)
{
    return canBind() && takeBindResult(sqlite3_bind_double(m_handle, index, value));
}

bool CDBStatement::bindText(int index, const char *bytes, int length)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go after the call.
    return canBind() && takeBindResult(sqlite3_bind_text(m_handle, index, bytes, length, SQLITE_TRANSIENT));
}

bool CDBStatement::bindBlob(int index, const void *bytes, int length)
{
    return canBind() && takeBindResult(sqlite3_bind_blob(m_handle, index, bytes, length, SQLITE_TRANSIENT));
}

QString CDBStatement::errorMessage() const
{
    // SQLite keeps this text per connection, so a later call on another statement can replace it.
    sqlite3 *db = m_connection ? m_connection->handle() : nullptr;
    return QString::fromUtf8(sqlite3_errmsg(db));
}

void CDBStatement::printError(const QString &prefix) const
{
    dbPrint("%s Error %d :: %s\n", prefix.toUtf8().constData(), m_lastResult, errorMessage().toUtf8().constData());
}
