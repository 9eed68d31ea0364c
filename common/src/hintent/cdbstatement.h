// One prepared SQLite statement, compiled on and owned by a CDBConnection.
#pragma once

#include <QByteArray>
#include <QString>

// Declares a statement whose values are read and bound by position, where columns count from 0 and
// parameters from 1. The getters report through ok whether a row and that column were there. Since
// it keeps a plain pointer to its connection, it must not outlive it.
struct sqlite3_stmt;
class CDBConnection;

class CDBStatement
{
public:
    CDBStatement();
    CDBStatement(const QString &sql, CDBConnection *connection);
    ~CDBStatement();
    CDBStatement(const CDBStatement &) = delete;
    CDBStatement &operator=(const CDBStatement &) = delete;

    bool prepare();
    bool execute();
    bool next();

    int columnCount() const { return m_columnCount; }
    QString columnName(int index) const;
    int columnType(int index) const;

    int getInt(int index, bool &ok) const;
    qint64 getInt64(int index, bool &ok) const;
    double getDouble(int index, bool &ok) const;
    QString getString(int index, bool &ok) const;
    QByteArray getBlob(int index, bool &ok) const;

    int parameterIndex(const QString &name) const;
    bool bindInt(int index, int value);
    bool bindInt64(int index, qint64 value);
    bool bindDouble(int index, double value);
    bool bindText(int index, const char *bytes, int length);
    bool bindBlob(int index, const void *bytes, int length);

    int lastResult() const { return m_lastResult; }
    QString errorMessage() const;
    void printError(const QString &prefix) const;

    int id() const { return m_id; }
    void setId(int id) { m_id = id; }

private:
    bool onRow(int index) const;
    bool canBind() const;
    bool takeBindResult(int result);
    void step();
    void printExecuteError() const;

    // Kept for the statement's life because m_tail points into these bytes.
    QByteArray m_sql;
    sqlite3_stmt *m_handle = nullptr;
    CDBConnection *m_connection = nullptr;
    int m_id = 0;
    // 0 equals SQLITE_OK, so a statement not yet compiled is told apart by its null m_handle.
    int m_lastResult = 0;
    // Columns of the current row; 0 when the last step gave no row.
    int m_columnCount = 0;
    const char *m_tail = nullptr;
};
