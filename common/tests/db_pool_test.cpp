/*
 * Drives the process-wide connection pool through choosing a database, taking connections, giving
 * them back and resetting. Identity is checked by comparing pointers, which shows whether a
 * connection was reused or replaced. The pool outlives each test, so the fixture resets it
 * afterwards and no test inherits a database or idle connections.
 */
#include "hintent/cdbconnectionpool.h"
#include "hintent/cdbstatement.h"

#include "db_support.h"
#include "testroot.h"

#include <QDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

class DbPool : public testing::Test
{
protected:
    // Runs before the fixture's members are destroyed, so the pool is reset while the test root
    // still exists.
    void TearDown() override { pool->reset(); }

    CTestRoot root;
    CDBConnectionPool *pool = CDBConnectionPool::instance();
};

TEST_F(DbPool, IsOneProcessWidePool)
{
    EXPECT_EQ(CDBConnectionPool::instance(), pool);
}

TEST_F(DbPool, TurnsOnWriteAheadLoggingForTheFile)
{
    const QString path = root.path() + "/vyn.pdb";
    EXPECT_EQ(printedBy([&] { pool->setDatabase(path); }), "");
    EXPECT_TRUE(pool->isWriteAheadLogEnabled());
    // Write-ahead logging is stored in the database file, so a separate reader sees it as well.
    EXPECT_EQ(sqliteTool(path, "PRAGMA journal_mode"), "wal");
}

TEST_F(DbPool, GivesBackConnectionsOldestFirst)
{
    pool->setDatabase(root.path() + "/vyn.pdb");
    QSharedPointer<CDBConnection> first = pool->getConnection();
    QSharedPointer<CDBConnection> second = pool->getConnection();
    ASSERT_NE(first, second);
    EXPECT_TRUE(first->isOpen());
    CDBConnection *firstRaw = first.data();
    CDBConnection *secondRaw = second.data();
    pool->releaseConnection(first, false);
    pool->releaseConnection(second, false);
    // The first connection is taken and not released, so the next call has to deliver the second
    // one.
    EXPECT_EQ(pool->getConnection().data(), firstRaw);
    EXPECT_EQ(pool->getConnection().data(), secondRaw);
}

TEST_F(DbPool, AGivenBackConnectionHasNoStatementsLeft)
{
    pool->setDatabase(root.path() + "/vyn.pdb");
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    // Left without finalize on purpose: giving the connection back has to clean it up.
    CDBStatement *open = connection->prepare("SELECT 1");
    ASSERT_TRUE(open->execute());
    pool->releaseConnection(connection, false);
    QSharedPointer<CDBConnection> again = pool->getConnection();
    ASSERT_EQ(again, connection);
    // With a null statement SQLite returns the connection's first prepared statement, so null
    // means that none is left.
    EXPECT_EQ(sqlite3_next_stmt(again->handle(), nullptr), nullptr);
}

TEST_F(DbPool, ADiscardedConnectionIsNotReused)
{
    pool->setDatabase(root.path() + "/vyn.pdb");
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    // Holds the old object alive, so a new connection cannot land at the same address and look
    // like a reused one.
    QSharedPointer<CDBConnection> kept = connection;
    pool->releaseConnection(connection, true);
    EXPECT_NE(pool->getConnection(), kept);
}

TEST_F(DbPool, AConnectionWhoseOpenFailedIsNotKept)
{
    // The directory does not exist yet, and SQLite creates a missing file but no directories, so
    // the open fails.
    const QString directory = root.path() + "/vital";
    printedBy([&] { pool->setDatabase(directory + "/vyn.pdb"); });
    QSharedPointer<CDBConnection> failed;
    printedBy([&] { failed = pool->getConnection(); });
    ASSERT_FALSE(failed->openSucceeded());
    // Given back without the discard flag, yet it must not return: once the directory exists, a
    // reused failed connection would break the checks below.
    pool->releaseConnection(failed, false);
    ASSERT_TRUE(QDir().mkpath(directory));
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    EXPECT_TRUE(connection->openSucceeded());
    CDBStatement *statement = connection->prepare("SELECT 1");
    EXPECT_TRUE(statement->execute());
    connection->finalize(statement);
}

TEST_F(DbPool, WithoutADatabaseConnectionsAreNotOpen)
{
    // Makes the starting state explicit instead of relying on the test before.
    pool->reset();
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    EXPECT_FALSE(connection->isOpen());
    CDBStatement *statement = nullptr;
    EXPECT_EQ(printedBy([&] { statement = connection->prepare("SELECT 1"); }), "ERROR :: Database not yet initialized");
    EXPECT_EQ(statement, nullptr);
}

TEST_F(DbPool, AnotherDatabaseDropsTheIdleConnections)
{
    pool->setDatabase(root.path() + "/first.pdb");
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    pool->releaseConnection(connection, false);
    pool->setDatabase(root.path() + "/second.pdb");
    // The idle connection still belonged to first.pdb; handing it out would send queries to the
    // wrong file.
    EXPECT_EQ(pool->getConnection()->path(), root.path() + "/second.pdb");
}

TEST_F(DbPool, AJournalThatStaysOffIsReportedAndTheFileStillWorks)
{
    // An in-memory database cannot use write-ahead logging, which makes the switch fail while
    // statements still run.
    std::string out = printedBy([&] { pool->setDatabase(":memory:"); });
    EXPECT_EQ(out, "Failed to enable WAL journal mode\n");
    EXPECT_FALSE(pool->isWriteAheadLogEnabled());
    QSharedPointer<CDBConnection> connection = pool->getConnection();
    CDBStatement *statement = connection->prepare("SELECT 1");
    EXPECT_TRUE(statement->execute());
    connection->finalize(statement);
}

TEST_F(DbPool, ResetForgetsTheDatabase)
{
    pool->setDatabase(root.path() + "/vyn.pdb");
    pool->reset();
    EXPECT_TRUE(pool->database().isEmpty());
    EXPECT_FALSE(pool->isWriteAheadLogEnabled());
    // After a reset the pool still hands out a connection object, but one that is not open.
    EXPECT_FALSE(pool->getConnection()->isOpen());
}

} // namespace
