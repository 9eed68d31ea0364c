/*
 * Drives the SQLite wrapper against real database files: CDBStatement on a small table,
 * CDBConnection on opening, closing, file modes, backup and statistics. A statement goes through
 * prepare, optional binds, execute, which already stands on the first row, then getters and next,
 * and finalize by the connection that prepared it. Errors are kept in the statement and printed on
 * standard output, so the tests capture that output and compare it. The lock tests add a second
 * process that holds the write lock while an insert retries.
 */
#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"

#include "global/clock.h"

#include "db_support.h"
#include "testroot.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

class DbStatement : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connection.open());
        run("CREATE TABLE t (i INTEGER, d DOUBLE, s TEXT, b BLOB)");
        run("INSERT INTO t VALUES (7, 2.5, 'zwölf', x'00ff')");
    }

    // An ASSERT only leaves this helper, not its caller. A failure during SetUp still keeps the
    // test body from running, but one in a call from a test body lets that body go on.
    void run(const QString &sql)
    {
        CDBStatement *statement = connection.prepare(sql);
        ASSERT_NE(statement, nullptr);
        ASSERT_TRUE(statement->execute()) << sql.toStdString();
        ASSERT_TRUE(connection.finalize(statement));
    }

    CTestRoot root;
    // The order of these members matters: path is built from root, and connection from path.
    QString path = root.path() + "/test.pdb";
    CDBConnection connection{path};
};

TEST_F(DbStatement, ReadsEveryColumnTypeOfARow)
{
    // No next() is needed before reading: execute itself steps to the first row.
    CDBStatement *statement = connection.prepare("SELECT i, d, s, b FROM t");
    ASSERT_TRUE(statement->execute());
    ASSERT_EQ(statement->columnCount(), 4);
    bool ok = false;
    EXPECT_EQ(statement->getInt(0, ok), 7);
    EXPECT_TRUE(ok);
    EXPECT_EQ(statement->getInt64(0, ok), 7);
    EXPECT_DOUBLE_EQ(statement->getDouble(1, ok), 2.5);
    EXPECT_EQ(statement->getString(2, ok), QString::fromUtf8("zwölf"));
    // The length is given because the first byte is zero; taken as a C string, the expected value
    // would be empty.
    EXPECT_EQ(statement->getBlob(3, ok), QByteArray("\x00\xff", 2));
    EXPECT_EQ(statement->columnName(2), "s");
    EXPECT_EQ(statement->columnType(0), SQLITE_INTEGER);
    EXPECT_EQ(statement->columnType(3), SQLITE_BLOB);
    // The table holds one row, so this step runs off the end. After it the statement has no
    // current row and reports no columns.
    EXPECT_FALSE(statement->next());
    EXPECT_EQ(statement->lastResult(), SQLITE_DONE);
    EXPECT_EQ(statement->columnCount(), 0);
    connection.finalize(statement);
}

TEST_F(DbStatement, GettersOutsideTheRowGiveZeroValues)
{
    CDBStatement *statement = connection.prepare("SELECT i, s FROM t");
    ASSERT_TRUE(statement->execute());
    for (int index : {-1, 2}) {
        // The query has columns 0 and 1, so -1 and 2 are the nearest indexes outside. Setting ok
        // to true before each getter proves that this getter cleared it.
        bool ok = true;
        EXPECT_EQ(statement->getInt(index, ok), 0);
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_EQ(statement->getInt64(index, ok), 0);
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_EQ(statement->getDouble(index, ok), 0.0);
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_TRUE(statement->getString(index, ok).isEmpty());
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_TRUE(statement->getBlob(index, ok).isEmpty());
        EXPECT_FALSE(ok);
        EXPECT_TRUE(statement->columnName(index).isEmpty());
        // Zero is none of SQLite's type codes, which start at 1 for SQLITE_INTEGER, so it can't be
        // mistaken for a real type.
        EXPECT_EQ(statement->columnType(index), 0);
    }
    connection.finalize(statement);
}

TEST_F(DbStatement, NoRowsMeansNoColumnsAndASilentNext)
{
    CDBStatement *statement = connection.prepare("SELECT i FROM t WHERE i = 99");
    // A query without rows still executes successfully; only the column count of 0 tells that
    // there is nothing to read.
    ASSERT_TRUE(statement->execute());
    EXPECT_EQ(statement->columnCount(), 0);
    std::string out = printedBy([&] { EXPECT_FALSE(statement->next()); });
    EXPECT_EQ(out, "");
    bool ok = true;
    statement->getInt(0, ok);
    EXPECT_FALSE(ok);
    connection.finalize(statement);
}

// A statement runs once. A second execute fails and prints the result the first one left: 100 for
// a row, 101 for done.
TEST_F(DbStatement, ASecondExecuteReportsTheLastResult)
{
    struct Case {
        const char *sql;
        int code;
    };
    for (const Case &c : {Case{"SELECT i FROM t", SQLITE_ROW}, Case{"SELECT i FROM t WHERE i = 0", SQLITE_DONE}}) {
        CDBStatement *statement = connection.prepare(c.sql);
        ASSERT_TRUE(statement->execute());
        std::string out = printedBy([&] { EXPECT_FALSE(statement->execute()); });
        // Searching backwards from position 0 can match only at the start, so this compares the
        // beginning and leaves SQLite's own wording after it open.
        EXPECT_EQ(out.rfind("Error while executing the statement  " + std::to_string(c.code) + " :: ", 0), 0u) << out;
        connection.finalize(statement);
    }
}

TEST_F(DbStatement, BindsAreRefusedOnceStepped)
{
    CDBStatement *statement = connection.prepare("SELECT i FROM t WHERE i = ?");
    ASSERT_TRUE(statement->bindInt(1, 7));
    ASSERT_TRUE(statement->execute());
    EXPECT_EQ(statement->columnCount(), 1);
    EXPECT_FALSE(statement->bindInt(1, 8));
    EXPECT_FALSE(statement->bindText(1, "x", 1));
    // The refused binds leave the earlier result in place; a bind passed on to SQLite at this
    // point would have been answered with a misuse code.
    EXPECT_EQ(statement->lastResult(), SQLITE_ROW);
    connection.finalize(statement);
}

// Parameters count from 1 and this statement has one, so 0 and 2 are both out of range. The
// failure sticks: a correct bind afterwards is refused too, and execute reports the same code 25,
// SQLITE_RANGE.
TEST_F(DbStatement, ABindOutOfRangeFailsTheStatement)
{
    for (int index : {0, 2}) {
        CDBStatement *statement = connection.prepare("INSERT INTO t (i) VALUES (?)");
        EXPECT_FALSE(statement->bindInt64(index, 1));
        EXPECT_EQ(statement->lastResult(), SQLITE_RANGE);
        EXPECT_FALSE(statement->bindInt64(1, 1));
        std::string out = printedBy([&] { EXPECT_FALSE(statement->execute()); });
        EXPECT_EQ(out.rfind("Error while executing the statement  25 :: ", 0), 0u) << out;
        connection.finalize(statement);
    }
}

TEST_F(DbStatement, BoundValuesAreStoredAsGiven)
{
    CDBStatement *insert = connection.prepare("INSERT INTO t VALUES (:i, :d, :s, :b)");
    // Named parameters are numbered in order of appearance, so :s is the third. Zero means that
    // there is no such name.
    ASSERT_EQ(insert->parameterIndex(":s"), 3);
    EXPECT_EQ(insert->parameterIndex(":missing"), 0);
    // The apostrophe would end a quoted SQL literal, and the umlauts take two bytes each in UTF-8,
    // which is why the length passed below is that of the bytes.
    const QByteArray text = QString::fromUtf8("it's ünïcode").toUtf8();
    ASSERT_TRUE(insert->bindInt64(1, 1LL << 40));
    ASSERT_TRUE(insert->bindDouble(2, 0.1));
    ASSERT_TRUE(insert->bindText(3, text.constData(), text.size()));
    ASSERT_TRUE(insert->bindBlob(4, "\x01\x02", 2));
    ASSERT_TRUE(insert->execute());
    // Once executed, the statement no longer looks up names: even the known :s gives 0.
    EXPECT_EQ(insert->parameterIndex(":s"), 0);
    connection.finalize(insert);

    // SetUp's row has i = 7, so the condition picks only the row with 1099511627776, a value that
    // needs more than 32 bits.
    CDBStatement *select = connection.prepare("SELECT i, d, s, b FROM t WHERE i > 100");
    ASSERT_TRUE(select->execute());
    bool ok = false;
    EXPECT_EQ(select->getInt64(0, ok), 1LL << 40);
    EXPECT_EQ(select->getDouble(1, ok), 0.1);
    EXPECT_EQ(select->getString(2, ok), QString::fromUtf8(text));
    EXPECT_EQ(select->getBlob(3, ok), QByteArray("\x01\x02"));
    connection.finalize(select);
}

// Bad SQL gives a statement that carries its error, not a null pointer, so callers learn of it
// from lastResult or execute. Finalize takes such a statement too and sets the caller's pointer to
// null.
TEST_F(DbStatement, ASyntaxErrorStillGivesAStatement)
{
    CDBStatement *statement = connection.prepare("SELEKT nothing");
    ASSERT_NE(statement, nullptr);
    EXPECT_EQ(statement->lastResult(), SQLITE_ERROR);
    EXPECT_EQ(statement->parameterIndex(":x"), 0);
    std::string out = printedBy([&] { EXPECT_FALSE(statement->execute()); });
    EXPECT_EQ(out, "Error while executing the statement  1 :: near \"SELEKT\": syntax error\n");
    out = printedBy([&] { statement->printError("CVYNData"); });
    EXPECT_EQ(out, "CVYNData Error 1 :: near \"SELEKT\": syntax error\n");
    EXPECT_TRUE(connection.finalize(statement));
    EXPECT_EQ(statement, nullptr);
}

TEST_F(DbStatement, FinalizeTakesOnlyItsOwnStatements)
{
    CDBConnection other(root.path() + "/other.pdb");
    ASSERT_TRUE(other.open());
    CDBStatement *foreign = other.prepare("SELECT 1");
    CDBStatement *kept = foreign;
    EXPECT_FALSE(connection.finalize(foreign));
    // A refused finalize must leave the pointer as it was, or the owning connection could no
    // longer release the statement.
    EXPECT_EQ(foreign, kept);
    CDBStatement *none = nullptr;
    EXPECT_EQ(printedBy([&] { EXPECT_FALSE(connection.finalize(none)); }), "ERROR :: Database not yet initialized");
    EXPECT_TRUE(other.finalize(foreign));
}

// The sqlite3 tool holds the write lock for two seconds while our insert waits for it.
class DbBusy : public DbStatement
{
protected:
    void lockForTwoSeconds()
    {
        holder.start("sqlite3", {path});
        ASSERT_TRUE(holder.waitForStarted());
        // BEGIN IMMEDIATE takes the write lock at once rather than at the insert. The tool gets a
        // timeout of its own because the probe in waitUntilLocked may hold that lock for a moment.
        holder.write(".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO t (i) VALUES (1);\n.shell sleep 2\nCOMMIT;\n");
        holder.waitForBytesWritten();
        holder.closeWriteChannel();
        // Without this wait the test's insert could run before the tool has the lock, and nothing
        // would be tested.
        waitUntilLocked();
    }

    // Tries to take the write lock itself until SQLite answers busy, which means that the tool has
    // it. The probe has no busy timeout, so each try answers at once.
    void waitUntilLocked()
    {
        sqlite3 *probe = nullptr;
        sqlite3_open(path.toUtf8().constData(), &probe);
        QDeadlineTimer deadline(10000);
        bool locked = false;
        while (!locked && !deadline.hasExpired()) {
            locked = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
            // A BEGIN that succeeded must be undone straight away, or the probe would keep the
            // tool from its lock. After a busy answer there is no transaction and the error is
            // ignored.
            sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        // Closed before the ASSERT, which would leave the function and leak the handle.
        sqlite3_close(probe);
        ASSERT_TRUE(locked);
    }

    void TearDown() override { holder.waitForFinished(10000); }

    QProcess holder;
};

TEST_F(DbBusy, ALockedDatabaseIsWaitedFor)
{
    // Must come before the lock is taken, since changing the journal mode needs the database for
    // itself.
    run("PRAGMA journal_mode = WAL");
    lockForTwoSeconds();
    CDBStatement *insert = connection.prepare("INSERT INTO t (i) VALUES (2)");
    std::string out = printedBy([&] { EXPECT_TRUE(insert->execute()); });
    EXPECT_EQ(out, "");
    connection.finalize(insert);
    // The condition leaves out SetUp's 7. Both rows are there, so the insert waited for the tool's
    // commit instead of failing.
    EXPECT_EQ(sqliteTool(path, "SELECT group_concat(i) FROM t WHERE i < 3"), "1,2");
}

// Adds up the requested sleeps instead of waiting, so a minute of retries passes while the tool
// still holds its two-second lock.
class NoWaitClock : public CClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int milliseconds) override { slept += milliseconds; }
    long long slept = 0;
};

TEST_F(DbBusy, RetriesEndAfterTheRetryLimit)
{
    lockForTwoSeconds();
    NoWaitClock clock;
    CClock::setInstance(&clock);
    CDBStatement *insert = connection.prepare("INSERT INTO t (i) VALUES (2)");
    std::string out = printedBy([&] { EXPECT_FALSE(insert->execute()); });
    // The instance is a global pointer to a local object, so it is taken out before that object
    // ends.
    CClock::setInstance(nullptr);
    EXPECT_EQ(out, "Error while executing the statement  5 :: database is locked\n");
    EXPECT_GE(clock.slept, 60000);
    // The retries stop once a minute has been slept; the last sleep may overshoot it by less than
    // 250 ms.
    EXPECT_LT(clock.slept, 60250);
    connection.finalize(insert);
}

TEST(DbConnection, OpenRefusesAnEmptyPathAndASecondAttempt)
{
    CDBConnection empty;
    EXPECT_EQ(printedBy([&] { EXPECT_FALSE(empty.open()); }), "");
    EXPECT_FALSE(empty.isOpen());
    EXPECT_TRUE(empty.close());

    CTestRoot root;
    CDBConnection connection(root.path() + "/a.pdb");
    ASSERT_TRUE(connection.open());
    EXPECT_FALSE(connection.open());
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(connection.isOpen());
}

// A failed open still counts as open until close is called, because SQLite normally hands out a
// handle even then. Until that close a further open is refused.
TEST(DbConnection, AnOpenThatFailsMustStillBeClosed)
{
    CTestRoot root;
    CDBConnection connection(root.path() + "/missing/dir/a.pdb");
    std::string out = printedBy([&] { EXPECT_FALSE(connection.open()); });
    EXPECT_EQ(out, "ERROR 14 :: unable to open database file\n");
    EXPECT_TRUE(connection.isOpen());
    EXPECT_FALSE(connection.open());
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(connection.isOpen());
}

TEST(DbConnection, PrepareBeforeOpenIsRefused)
{
    CDBConnection connection("unused.pdb");
    // Starts as a non-null dummy that is never dereferenced, so the null below must come from
    // prepare.
    CDBStatement *statement = reinterpret_cast<CDBStatement *>(1);
    std::string out = printedBy([&] { statement = connection.prepare("SELECT 1"); });
    EXPECT_EQ(statement, nullptr);
    EXPECT_EQ(out, "ERROR :: Database not yet initialized");
    EXPECT_EQ(printedBy([&] { connection.printDatabaseStatistics(); }), "Database not yet initialized");
    EXPECT_FALSE(QFileInfo::exists("unused.pdb"));
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(path.toUtf8().constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

TEST(DbConnection, DatabaseJournalAndBackupAreOwnerOnly)
{
    CTestRoot root;
    const QString path = root.path() + "/vyn.pdb";
    CDBConnection connection(path);
    ASSERT_TRUE(connection.open());
    for (const char *sql : {"PRAGMA journal_mode = WAL", "CREATE TABLE t (x TEXT)", "INSERT INTO t VALUES ('kept')"}) {
        CDBStatement *statement = connection.prepare(sql);
        ASSERT_TRUE(statement->execute());
        connection.finalize(statement);
    }
    // SQLite keeps the -wal and -shm files beside the database while it is in use, so the modes
    // are read with the connection still open.
    for (const QString &file : {path, path + "-wal", path + "-shm"})
        EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();

    EXPECT_EQ(connection.backupTo(""), 1);
    const QString copy = root.path() + "/copy.pdb";
    EXPECT_EQ(connection.backupTo(copy), SQLITE_OK);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(sqliteTool(copy, "SELECT x FROM t"), "kept");
}

TEST(DbConnection, StatisticsPrintTenCounters)
{
    CTestRoot root;
    CDBConnection connection(root.path() + "/s.pdb");
    ASSERT_TRUE(connection.open());
    std::string memory = printedBy([&] { connection.printMemoryStatistics(); });
    EXPECT_EQ(memory.rfind("SQLlite usage statistics\n---------------------------\nMemory used :: pCurrent=", 0), 0u);
    EXPECT_NE(memory.find("\nMalloc count :: pCurrent="), std::string::npos);
    std::string database = printedBy([&] { connection.printDatabaseStatistics(); });
    EXPECT_NE(database.find("-----------------------------------------\nLookaside used :: pCurrent="), std::string::npos);
    EXPECT_NE(database.find("\nCache write :: pCurrent="), std::string::npos);
    // Counting the line breaks fixes the number of lines printed, so a counter added or dropped
    // fails here.
    EXPECT_EQ(std::count(database.begin(), database.end(), '\n'), 12);
}

} // namespace
