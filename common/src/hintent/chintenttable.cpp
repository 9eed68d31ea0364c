// Table mapping of active-record objects: column names and types, value encoding, table
// creation and upgrade, and the small statement and transaction operations.
#include "hintent/chintent.h"

#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"
#include "hintent/cpooledconnection.h"
#include "hintent/dbprint.h"
#include "hintent/dbsupport.h"

#include <QLocale>

#include <sqlite3.h>

namespace {

// Stands between the items of a list kept in one column, so an int list of 1, 2 and 3 is stored as
// 1|$|2|$|3. Rows already stored contain it, so a change here alters what they mean.
const QString kListSeparator = QStringLiteral("|$|");
// Joins a member's name to its type word in a column name: a LongLong member age gets the column
// age_h_LONGLONG. The table thus records each member's type, which checkTableSchema compares with
// the class.
const QString kTypeSeparator = QStringLiteral("_h_");
const QString kHId = QStringLiteral("h_id");

// Compares by ASCII range because QChar::isLetter would also accept letters of other scripts.
bool isNameStart(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || c == QLatin1Char('_');
}

bool isNameChar(QChar c)
{
    return isNameStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

template <class List, class Format>
QString joinItems(const List &items, Format format)
{
    QStringList pieces;
    pieces.reserve(items.size());
    for (const auto &item : items)
        pieces << format(item);
    return pieces.join(kListSeparator);
}

// The class name of the first element a list holds; empty for a list of none.
QString firstClassName(const HIntentList &list)
{
    // Null elements are passed over, so a list of null, A and B gives the class name of A.
    for (const HSharedPtr &element : list) {
        if (element)
            return element->className();
    }
    return QString();
}

// The text a member value is stored as in a TEXT or VARCHAR column; ok false for a type
// that has no column.
QString sqlText(const QVariant &value, bool &ok)
{
    // Cleared again just for an unsupported type, so the empty text of a null object still counts
    // as a value to store.
    ok = true;
    const int type = value.userType();
    if (type == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    if (type == QMetaType::QString)
        return value.toString();
    if (type == QMetaType::QStringList)
        return value.toStringList().join(kListSeparator);
    if (type == CHIntent::IntListType)
        return joinItems(value.value<IntList>(), [](qlonglong item) { return QString::number(item); });
    if (type == CHIntent::DoubleListType) {
        return joinItems(value.value<DoubleList>(), [](double item) {
            // The shortest digits that read back to the same double, so 0.1 is stored as 0.1
            // without a tail of rounding digits.
            return QString::number(item, 'g', QLocale::FloatingPointShortest);
        });
    }
    // Items in a list are 1 and 0, while a single bool is TRUE or FALSE; code that reads or
    // compares columns has to keep the two apart.
    if (type == CHIntent::BoolListType)
        return joinItems(value.value<BoolList>(), [](bool item) { return QString(item ? '1' : '0'); });
    // The column of an object member holds the class name alone; the object's own members are not
    // stored through this value.
    if (type == CHIntent::HIntentType) {
        HSharedPtr object = value.value<HSharedPtr>();
        return object ? object->className() : QString();
    }
    if (type == CHIntent::HIntentListType)
        return firstClassName(value.value<HIntentList>());
    ok = false;
    return QString();
}

// The class table, its unique index and its link table with the link indexes.
bool createNewTable(const CHIntent &object, const QSharedPointer<CDBConnection> &connection)
{
    // Runs inside the transaction that createTable has begun. A statement that fails rolls it back
    // through executeStatement, so the caller does not roll back again after a false return.
    const QString className = object.className();
    QStringList columns;
    QStringList uniqueColumns;
    for (const QString &member : object.memberNames()) {
        const QString column = object.columnName(member);
        columns << column + QLatin1Char(' ') + object.sqlColumnType(member);
        if (object.uniqueKeyMembers().contains(member))
            uniqueColumns << column;
    }
    QStringList statements;
    statements << QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (").arg(className) + columns.join(QLatin1Char(','))
            + QLatin1Char(')');
    // An index needs at least one column, so a class without unique key members gets no unique
    // index.
    if (!uniqueColumns.isEmpty()) {
        statements << QStringLiteral("CREATE UNIQUE INDEX %1_index ON %2 (").arg(className, className)
                + uniqueColumns.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    // QString::arg replaces each occurrence of the lowest marker, so the index statements name %1
    // twice but take the class name once: class Order gives the table Order_polymorphic and the
    // index Order_index_ONE on it.
    statements << QStringLiteral("CREATE TABLE IF NOT EXISTS %1_polymorphic ( h_id INTEGER PRIMARY KEY "
                                 "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT "
                                 "NOT NULL,child_name TEXT NOT NULL)")
                      .arg(className)
               << QStringLiteral("CREATE INDEX IF NOT EXISTS %1_index_ONE ON %1_polymorphic ( parent_id ,child_name)")
                      .arg(className)
               << QStringLiteral("CREATE INDEX IF NOT EXISTS %1_index_TWO ON %1_polymorphic ( parent_id )").arg(className)
               << QStringLiteral("CREATE INDEX IF NOT EXISTS %1_index_THREE ON %1_polymorphic ( parent_id "
                                 ",child_id,child_type)")
                      .arg(className);
    // The order of the list matters: each table is created before the indexes that refer to it.
    for (const QString &sql : qAsConst(statements)) {
        if (!object.executeStatement(connection, sql, true))
            return false;
    }
    return true;
}

} // namespace

// Names go into the SQL text as they are, because SQLite cannot bind an identifier as a parameter.
// The name a1 passes; 1a, a-b and the empty name do not.
bool CHIntent::isSqlName(const QString &name)
{
    if (name.isEmpty() || !isNameStart(name.at(0)))
        return false;
    for (QChar c : name) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

// These words are part of stored column names, so changing one makes existing columns look
// mismatched in checkTableSchema. An empty result means that the type has no column.
QString CHIntent::typeNameFromTypeId(int typeId)
{
    switch (typeId) {
    case QMetaType::LongLong:
        return QStringLiteral("LONGLONG");
    case QMetaType::Bool:
        return QStringLiteral("BOOL");
    case QMetaType::Double:
        return QStringLiteral("DOUBLE");
    case QMetaType::QString:
        return QStringLiteral("STRING");
    case QMetaType::QStringList:
        return QStringLiteral("STRINGLIST");
    default:
        break;
    }
    if (typeId == HIntentType)
        return QStringLiteral("HINTENT");
    if (typeId == HIntentListType)
        return QStringLiteral("HINTENTLIST");
    if (typeId == IntListType)
        return QStringLiteral("INTLIST");
    if (typeId == DoubleListType)
        return QStringLiteral("DOUBLELIST");
    if (typeId == BoolListType)
        return QStringLiteral("BOOLLIST");
    return QString();
}

// A caller that already holds the value can pass it and spare the lookup. An absent member, an
// unusable name or a type without a word gives an empty string, at which checkTableSchema skips
// the member.
QString CHIntent::columnName(const QString &name, const QVariant *value) const
{
    if (!value)
        value = findMember(name);
    if (!value || !isSqlName(name))
        return QString();
    const QString word = typeNameFromTypeId(value->userType());
    return word.isEmpty() ? QString() : name + kTypeSeparator + word;
}

QString CHIntent::sqlColumnType(const QString &name, const QVariant *value) const
{
    if (!value)
        value = findMember(name);
    if (!value)
        return QString();
    const int type = value->userType();
    QString sqlType;
    // SQLite accepts AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY, which then
    // serves as the row id; other integers are plain INTEGER columns.
    if (type == QMetaType::LongLong)
        sqlType = name == kHId ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT") : QStringLiteral("INTEGER");
    else if (type == QMetaType::Bool)
        sqlType = QStringLiteral("VARCHAR(6)");
    else if (type == QMetaType::Double)
        sqlType = QStringLiteral("DOUBLE");
    else if (!typeNameFromTypeId(type).isEmpty())
        sqlType = QStringLiteral("TEXT");
    else
        return QString();
    // SQLite treats nulls as distinct in a unique index, so a nullable key column would let
    // duplicates in. checkTableSchema later reads this mark to tell which key columns the table
    // already has.
    if (m_uniqueKeyMembers.contains(name))
        sqlType += QLatin1String(" NOT NULL");
    return sqlType;
}

// Integers and doubles are bound as numbers and the rest as UTF-8 text, in line with the types
// sqlColumnType declares. A missing member or a null statement returns false with nothing bound.
bool CHIntent::toSqlValue(const QString &name, int index, CDBStatement *statement, const QVariant *value) const
{
    if (!value)
        value = findMember(name);
    if (!value || !statement)
        return false;
    const int type = value->userType();
    if (type == QMetaType::LongLong)
        return statement->bindInt64(index, value->toLongLong());
    if (type == QMetaType::Double)
        return statement->bindDouble(index, value->toDouble());
    bool ok = false;
    const QByteArray text = sqlText(*value, ok).toUtf8();
    // Testing ok first keeps an unsupported type from being bound as an empty text. The size
    // counts UTF-8 bytes, not characters.
    return ok && statement->bindText(index, text.constData(), text.size());
}

bool CHIntent::beginOrCommit(const QSharedPointer<CDBConnection> &connection, bool begin) const
{
    // A write transaction takes the write lock at its start, so that a busy database is
    // waited for before anything is read.
    return dbRun(connection, begin ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("COMMIT"), {}, m_className);
}

bool CHIntent::rollback(const QSharedPointer<CDBConnection> &connection) const
{
    return dbRun(connection, QStringLiteral("ROLLBACK"), {}, m_className);
}

// With rollbackOnFailure a failed statement ends the whole transaction, including the caller's
// earlier work. A null connection or empty SQL returns false before anything runs, so no rollback
// happens then.
bool CHIntent::executeStatement(const QSharedPointer<CDBConnection> &connection, const QString &sql,
                                bool rollbackOnFailure) const
{
    if (!connection || sql.isEmpty())
        return false;
    if (dbRun(connection, sql, {}, m_className))
        return true;
    if (rollbackOnFailure)
        rollback(connection);
    return false;
}

// Returns 0 when no columns can be read, which is taken as no table, 1 when an upgrade statement
// fails and 2 when the table is ready. Its statements run without rollback, which leaves
// createTable to end the transaction.
int CHIntent::checkTableSchema(const QSharedPointer<CDBConnection> &connection)
{
    CDBStatement *statement = connection->prepare(QStringLiteral("pragma table_info( %1 )").arg(m_className));
    if (!statement || !statement->execute() || statement->columnCount() == 0) {
        if (statement)
            connection->finalize(statement);
        return 0;
    }
    int nameIndex = -1;
    int notNullIndex = -1;
    for (int i = 0; i < statement->columnCount(); ++i) {
        if (statement->columnName(i) == QLatin1String("name"))
            nameIndex = i;
        else if (statement->columnName(i) == QLatin1String("notnull"))
            notNullIndex = i;
    }
    // Both lists shrink as columns are read: what stays in missing has no column yet, and what
    // stays in uniqueKeys has no NOT NULL column and so calls for a new index.
    QStringList missing = memberNames();
    QStringList uniqueKeys = m_uniqueKeyMembers;
    QStringList notNullColumns;
    // execute has already moved to the first row, so the row is read before next is called.
    do {
        bool ok = false;
        const QString column = statement->getString(nameIndex, ok);
        const bool notNull = statement->getInt(notNullIndex, ok) != 0;
        QString member;
        QString word;
        dbSplitColumn(column, member, word);
        // removeOne comes first, so a column that belongs to no current member is not compared. A
        // mismatch is reported but does not stop the upgrade, and the column keeps its old type.
        if (missing.removeOne(member) && typeIdFromTypeName(word) != memberType(member)) {
            dbPrint("Error %s data mismatch for variable %s got %s type from table\n", m_className.toUtf8().constData(),
                    member.toUtf8().constData(), word.toUtf8().constData());
        }
        if (notNull) {
            uniqueKeys.removeAll(member);
            notNullColumns << column;
        }
    } while (statement->next());
    connection->finalize(statement);

    for (const QString &member : qAsConst(missing)) {
        const QString column = columnName(member);
        if (column.isEmpty())
            continue;
        // SQLite refuses to add a NOT NULL column without a non-null default; existing rows get 0
        // in the new column.
        const QString sql = QLatin1String("ALTER TABLE ") + m_className + QLatin1String(" ADD COLUMN ") + column
            + QLatin1Char(' ') + sqlColumnType(member) + QLatin1String(" DEFAULT ") + QLatin1Char('0');
        if (!executeStatement(connection, sql, false))
            return 1;
    }
    if (uniqueKeys.isEmpty())
        return 2;
    // SQLite cannot change the columns of an existing index, so it is dropped and built again.
    if (!executeStatement(connection, QStringLiteral("DROP INDEX IF EXISTS %1_index").arg(m_className), false))
        return 1;
    QStringList indexColumns;
    for (const QString &member : qAsConst(uniqueKeys)) {
        const QString column = columnName(member);
        if (!column.isEmpty())
            indexColumns << column;
    }
    // The key columns already present join the new ones, so the index spans the whole key: with a
    // in the table and b just added, it covers b and a.
    indexColumns << notNullColumns;
    const QString sql = QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1_index ON %2 (").arg(m_className, m_className)
        + indexColumns.join(QLatin1Char(',')) + QLatin1Char(')');
    return executeStatement(connection, sql, false) ? 2 : 1;
}

bool CHIntent::createTable()
{
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    auto create = [&]() {
        // Names are checked before BEGIN, so a bad one fails with no transaction open.
        if (!dbCheckName(m_className, m_className))
            return false;
        for (const QString &member : memberNames()) {
            if (!dbCheckName(member, m_className))
                return false;
        }
        if (!beginOrCommit(connection, true))
            return false;
        const int schema = checkTableSchema(connection);
        if (schema == 1) {
            rollback(connection);
            return false;
        }
        // No rollback here, unlike the branch above: createNewTable has already done it through
        // executeStatement.
        if (schema == 0 && !createNewTable(*this, connection))
            return false;
        return beginOrCommit(connection, false);
    };
    if (create())
        return true;
    // After a failure, such as a COMMIT that did not go through, the connection may still be
    // inside a transaction, so it is dropped.
    pooled.drop();
    return false;
}

// A class that fails does not keep the others from getting their tables; false means that at least
// one failed.
bool CHIntent::createAllTables()
{
    bool created = true;
    for (const QString &name : registeredClassNames()) {
        HSharedPtr prototype = findPrototype(name);
        if (!prototype || !prototype->isActiveRecord())
            continue;
        if (!prototype->createTable()) {
            dbPrint("Error creating table for class %s\n", prototype->className().toUtf8().constData());
            created = false;
        }
    }
    return created;
}

// The result includes SQLite's own sqlite_sequence table once a table with AUTOINCREMENT exists.
QStringList CHIntent::listTables()
{
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    CDBStatement *statement =
        connection->prepare(QStringLiteral("SELECT Name FROM sqlite_master WHERE type = '%1'").arg(QLatin1String("table")));
    if (!statement)
        return QStringList();
    QStringList tables;
    bool good = statement->execute();
    if (!good)
        statement->printError(QStringLiteral("sqlite_master"));
    for (bool row = good && statement->columnCount() > 0; row; row = statement->next()) {
        bool ok = false;
        tables << statement->getString(0, ok);
    }
    // A scan that fails part-way lists no table rather than some.
    good = good && statement->lastResult() == SQLITE_DONE;
    connection->finalize(statement);
    return good ? tables : QStringList();
}

// Each table is dropped by a separate statement outside a common transaction, so a failure leaves
// the other drops in force. The _polymorphic link table of a class stays unless it is listed too.
bool CHIntent::dropTable(const QStringList &tableNames)
{
    bool dropped = true;
    for (const QString &table : tableNames) {
        CPooledConnection pooled;
        if (!dbCheckName(table, table) || !dbRun(pooled.connection(), QStringLiteral("DROP TABLE %1").arg(table), {}, table))
            dropped = false;
    }
    return dropped;
}

// ok tells whether the query ran; without it a false result could mean either a failure or no
// matching row.
bool CHIntent::queryHasRow(const QString &sql, bool &ok)
{
    ok = false;
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return false;
    bool hasRow = false;
    if (!statement->execute()) {
        statement->printError(QString());
    } else {
        ok = true;
        bool read = false;
        hasRow = statement->columnCount() > 0 && statement->getInt(0, read) >= 0;
    }
    connection->finalize(statement);
    return hasRow;
}
