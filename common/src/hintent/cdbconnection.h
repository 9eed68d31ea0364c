// One SQLite database connection and the statements compiled on it.
#pragma once

#include <QMutex>
#include <QString>

#include <map>
#include <memory>

struct sqlite3;
class CDBStatement;

class CDBConnection
{
public:
    CDBConnection();
    explicit CDBConnection(const QString &path);
    virtual ~CDBConnection();
    CDBConnection(const CDBConnection &) = delete;
    CDBConnection &operator=(const CDBConnection &) = delete;

    bool open();
    bool close();
    bool isOpen() const { return m_openResult != -1; }
    // The SQLite open succeeded (SQLITE_OK); isOpen is true after a failed one too.
    bool openSucceeded() const { return m_openResult == 0; }
    sqlite3 *handle() const { return m_handle; }

    QString path() const { return m_path; }
    void setPath(const QString &path) { m_path = path; }

    // The statement stays owned by the connection; a failed compile is returned too.
    CDBStatement *prepare(const QString &sql);
    bool finalize(CDBStatement *&statement);
    void finalizeAll();

    void shrinkMemory();
    int backupTo(const QString &targetPath);
    void printMemoryStatistics() const;
    void printDatabaseStatistics() const;

private:
    QString m_path;
    sqlite3 *m_handle = nullptr;
    std::map<int, std::unique_ptr<CDBStatement>> m_statements;
    int m_lastId = 0;
    int m_openResult = -1;
    QMutex m_mutex;
};
