// Statement helpers shared by the table mapping, the rows and the queries of CHIntent.
#pragma once

#include "hintent/chintent.h"

#include <QSharedPointer>
#include <QString>
#include <QVariantList>

class CDBConnection;
class CDBStatement;

// Binds the values in order to the parameters 1, 2, ...: integers as 64-bit integers,
// everything else as UTF-8 text.
bool dbBindValues(CDBStatement *statement, const QVariantList &values);

// Prepares, binds, executes and finalizes one statement; a failure gives an error report
// with the prefix.
bool dbRun(const QSharedPointer<CDBConnection> &connection, const QString &sql, const QVariantList &values,
           const QString &prefix);

// Prints "<prefix> Error 1 :: invalid SQL name <name>" and gives false unless the name is a
// plain SQL identifier.
bool dbCheckName(const QString &name, const QString &prefix);

// Reads a column into the member by the column's type word for the eight value types;
// false for a nested-object word or an unknown one, which set nothing.
bool dbReadValue(CHIntent &object, const CDBStatement &statement, int index, const QString &member,
                 const QString &word);

// The ids the query's first column gives; ok false, and no ids, when it cannot be run to its end.
QList<int> dbReadIds(const QSharedPointer<CDBConnection> &connection, const QString &query, bool &ok);

// The member name and type word of a column name: its first two pieces between "_h_" markers.
void dbSplitColumn(const QString &column, QString &member, QString &word);

// The text of a stored list split at the list separator; empty text gives an empty list.
QStringList dbSplitList(const QString &text);

// False, with an error report, when the last write changed no row.
bool dbRequireChange(const QSharedPointer<CDBConnection> &connection, const QString &className, int id);

// Deletes a row, its own link rows and the link from its holder, when it has one.
bool dbDeleteOwnRow(const QSharedPointer<CDBConnection> &connection, const QString &className, int id,
                    const QString &attachableType, qlonglong attachableId);

// The local time in the layout of the created_at and update_at members; inside a top-level
// write, the one time at which that write started.
QString dbTimestamp();

// Makes time the write time of the calling thread and gives the previous one back.
QString dbSetWriteTime(const QString &time);

// Runs work inside a transaction of its own when own is set: a zero result is rolled back,
// any other committed; without own the work runs in the caller's transaction.
template <typename Work>
auto dbInTransaction(const CHIntent &object, const QSharedPointer<CDBConnection> &connection, bool own, Work work)
    -> decltype(work())
{
    if (own && !object.beginOrCommit(connection, true))
        return {};
    auto result = work();
    if (!own)
        return result;
    if (!result || !object.beginOrCommit(connection, false)) {
        object.rollback(connection);
        return {};
    }
    return result;
}
