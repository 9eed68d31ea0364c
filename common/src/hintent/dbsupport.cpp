/*
 * Runs SQL for the object mapping and translates between columns and object members. Writes go
 * through dbRun(), which binds values, executes and finalizes; dbReadIds() does the same for id
 * queries, but steps through the rows. Column names carry the member name and a type word, which
 * dbSplitColumn() separates and dbReadValue() uses to choose the setter. A per-thread write time
 * lets all rows of one write share a timestamp.
 */
#include "hintent/dbsupport.h"

#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"
#include "hintent/dbprint.h"

#include "global/clock.h"
#include "logger/loggerprivate.h"

#include <sqlite3.h>

namespace {

// An item that contains this text itself is read back as two items.
const QString kListSeparator = QStringLiteral("|$|");

// Converts each piece of a stored list with the given function; empty text gives an empty list.
template <class List, class Read>
List readItems(const QString &text, Read read)
{
    List items;
    for (const QString &piece : dbSplitList(text))
        items << read(piece);
    return items;
}

} // namespace

bool dbBindValues(CDBStatement *statement, const QVariantList &values)
{
    // SQLite numbers parameters from 1, hence i + 1 below. The first failed bind ends the loop.
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values.at(i);
        const int type = value.userType();
        bool bound = false;
        // Other types go as their text, so a plain bool would be bound as "true", which
        // dbReadValue() does not take for true; pass "TRUE" instead.
        if (type == QMetaType::Int || type == QMetaType::LongLong) {
            bound = statement->bindInt64(i + 1, value.toLongLong());
        } else {
            const QByteArray text = value.toString().toUtf8();
            bound = statement->bindText(i + 1, text.constData(), text.size());
        }
        if (!bound)
            return false;
    }
    return true;
}

bool dbRun(const QSharedPointer<CDBConnection> &connection, const QString &sql, const QVariantList &values,
           const QString &prefix)
{
    if (!connection || sql.isEmpty())
        return false;
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return false;
    // A failed bind skips the execution. The error is printed while the statement still exists,
    // and both outcomes reach finalize().
    bool done = dbBindValues(statement, values) && statement->execute();
    if (!done)
        statement->printError(prefix);
    connection->finalize(statement);
    return done;
}

// Table names are put into the SQL text, as parameters can stand only for values, so they need
// this check first.
bool dbCheckName(const QString &name, const QString &prefix)
{
    if (CHIntent::isSqlName(name))
        return true;
    dbPrint("%s Error 1 :: invalid SQL name %s\n", prefix.toUtf8().constData(), name.toUtf8().constData());
    return false;
}

namespace {

// One per thread, so simultaneous writes on different threads keep their own times.
thread_local QString t_writeTime;

} // namespace

QString dbTimestamp()
{
    return t_writeTime.isEmpty() ? CLoggerPrivate::formatTime(CClock::instance().now()) : t_writeTime;
}

// Put the returned text back when the write ends; an empty one makes dbTimestamp() read the clock
// again.
QString dbSetWriteTime(const QString &time)
{
    QString previous = t_writeTime;
    t_writeTime = time;
    return previous;
}

// "h_id_h_LONGLONG" gives "h_id" and "LONGLONG"; a name without marker becomes the member, with an
// empty word.
void dbSplitColumn(const QString &column, QString &member, QString &word)
{
    static const QString marker = QStringLiteral("_h_");
    const int first = column.indexOf(marker);
    if (first < 0) {
        member = column;
        word.clear();
        return;
    }
    // A third piece is cut off: in "a_h_X_h_B" the markers are at 1 and 5, so one character from
    // position 4, "X", is the word. Without a second marker, -1 takes the rest.
    const int second = column.indexOf(marker, first + marker.size());
    member = column.left(first);
    word = column.mid(first + marker.size(), second < 0 ? -1 : second - first - marker.size());
}

QStringList dbSplitList(const QString &text)
{
    // Splitting an empty text would give one empty item instead of none.
    return text.isEmpty() ? QStringList() : text.split(kListSeparator);
}

bool dbReadValue(CHIntent &object, const CDBStatement &statement, int index, const QString &member,
                 const QString &word)
{
    bool ok = false;
    if (word == QLatin1String("LONGLONG")) {
        object.setLongLong(member, statement.getInt64(index, ok));
        return true;
    }
    if (word == QLatin1String("DOUBLE")) {
        object.setDouble(member, statement.getDouble(index, ok));
        return true;
    }
    const QString text = statement.getString(index, ok);
    // A single bool is true only for exactly "TRUE", but bool lists hold numbers: "0|$|1" gives
    // false and true.
    if (word == QLatin1String("BOOL"))
        object.setBool(member, text == QLatin1String("TRUE"));
    else if (word == QLatin1String("STRING"))
        object.setString(member, text);
    else if (word == QLatin1String("STRINGLIST"))
        object.setStringList(member, dbSplitList(text));
    else if (word == QLatin1String("INTLIST"))
        object.setIntList(member, readItems<IntList>(text, [](const QString &piece) { return piece.toLongLong(); }));
    else if (word == QLatin1String("DOUBLELIST"))
        object.setDoubleList(member, readItems<DoubleList>(text, [](const QString &piece) { return piece.toDouble(); }));
    else if (word == QLatin1String("BOOLLIST"))
        object.setBoolList(member, readItems<BoolList>(text, [](const QString &piece) { return piece.toInt() != 0; }));
    else
        return false;
    return true;
}

bool dbRequireChange(const QSharedPointer<CDBConnection> &connection, const QString &className, int id)
{
    // An UPDATE or DELETE that matches no row still succeeds in SQLite. The count belongs to the
    // connection's latest write, so call this before another one.
    if (sqlite3_changes(connection->handle()) > 0)
        return true;
    dbPrint("%s Error %d :: no row with h_id %d\n", className.toUtf8().constData(), SQLITE_NOTFOUND, id);
    return false;
}

bool dbDeleteOwnRow(const QSharedPointer<CDBConnection> &connection, const QString &className, int id,
                    const QString &attachableType, qlonglong attachableId)
{
    // An empty type or the id -1 means that no holder exists.
    if (!attachableType.isEmpty() && attachableId != -1) {
        if (!dbCheckName(attachableType, className)
            || !dbRun(connection,
                      QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=? AND child_id=? AND child_type=?")
                          .arg(attachableType),
                      {attachableId, id, className}, className))
            return false;
    }
    // The first failure stops the sequence but does not undo earlier deletions; that takes a
    // surrounding transaction.
    return dbRun(connection, QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=?").arg(className), {id},
                 className)
        && dbRun(connection, QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=?").arg(className), {id}, className);
}

// Unlike dbRun(), this needs a non-null connection.
QList<int> dbReadIds(const QSharedPointer<CDBConnection> &connection, const QString &query, bool &ok)
{
    ok = false;
    QList<int> ids;
    CDBStatement *statement = connection->prepare(query);
    if (!statement)
        return ids;
    if (!statement->execute()) {
        statement->printError(QString());
        connection->finalize(statement);
        return ids;
    }
    ok = true;
    // The first row is read before next() is called, as execute() already stands on it.
    for (bool row = statement->columnCount() > 0; row && ok; row = statement->next())
        ids << statement->getInt(0, ok);
    // The loop also ends when a step fails; only SQLITE_DONE shows that all rows were seen. A
    // partial list is thrown away.
    ok = ok && statement->lastResult() == SQLITE_DONE;
    connection->finalize(statement);
    return ok ? ids : QList<int>();
}
