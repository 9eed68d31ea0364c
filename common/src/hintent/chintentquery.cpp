// Queries over the class tables: finders, existence and count, a general query across classes,
// and deletion of rows with their nested rows and links.
#include "hintent/chintent.h"

#include "hintent/cconditionparser.h"
#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"
#include "hintent/cpooledconnection.h"
#include "hintent/dbprint.h"
#include "hintent/dbsupport.h"

#include <QSet>

#include <sqlite3.h>

#include <memory>

namespace {

// The parts of the generated names: a column is member, "_h_" and type, so h_id is stored as
// h_id_h_LONGLONG. A result alias puts the class and "___" in front, and "_orig_" with the
// member's own name behind object types. readQueryRow takes aliases apart by the same texts that
// addSelection joins, so both sides must change together.
const QString kHId = QStringLiteral("h_id");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");
const QString kTypeSeparator = QStringLiteral("_h_");
const QString kClassSeparator = QStringLiteral("___");
const QString kOriginal = QStringLiteral("_orig_");
const QString kTokenSeparator = QStringLiteral("|$|");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// SQLite's comma form takes the offset first: offset 20 and count 10 give " LIMIT 20 , 10". A
// negative count sets no upper bound, which the removeWhere calls use by passing -1.
QString limitClause(int offset, int count)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(count);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
}

// An SQL string literal: single quotes, inner single quotes doubled.
QString sqlLiteral(QString value)
{
    // The parameter is a copy, so replace() leaves the caller's text alone. O'Neil becomes
    // 'O''Neil'; without the doubling the literal would end after the O.
    return QLatin1Char('\'') + value.replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// The comparison is exact, so a lower-case "and" is not taken as an operator and then fails as a
// token that does not have three parts.
bool isLogicalToken(const QString &token)
{
    return token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(")
        || token == QLatin1String(")");
}

// The WHERE text of a translated condition; each identifier becomes a column through resolve,
// whose empty answer fails the whole text.
template <typename Resolve>
QString whereText(const QString &translated, Resolve resolve)
{
    // Tokens are cut at blanks first, so a comparison must arrive without blanks inside it.
    // a|$|=|$|b splits into three parts and gives resolve(a), " = " and resolve(b). Callers take
    // an empty result as failure, not as a query without a condition.
    QString where;
    for (const QString &token : translated.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (isLogicalToken(token)) {
            where += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        const QStringList parts = token.split(kTokenSeparator);
        if (parts.size() != 3)
            return QString();
        const QString column = resolve(parts.at(0));
        // A leading single quote marks a literal, which the parser decodes; anything else on the
        // right side is an identifier, so two columns can be compared with each other.
        const QString value = parts.at(2).startsWith(QLatin1Char('\''))
            ? CConditionParser::decodeLiteral(parts.at(2))
            : resolve(parts.at(2));
        if (column.isEmpty() || value.isEmpty())
            return QString();
        where += column + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + value;
    }
    return where;
}

// The prototype of a class usable in a query; prints why one is not.
HSharedPtr queryPrototype(const QString &className)
{
    // The class name goes into the SQL text as a table name without quotes, so being registered is
    // not enough: it must pass isSqlName too. Callers see a null pointer for each of the refusals.
    HSharedPtr prototype = CHIntent::findPrototype(className);
    if (!prototype || !CHIntent::isSqlName(className)) {
        dbPrint("Class %s not registered or doesn't exist\n", utf8(className).constData());
        return HSharedPtr();
    }
    if (!prototype->isActiveRecord()) {
        dbPrint("Class %s is not an active record enabled class\n", utf8(className).constData());
        return HSharedPtr();
    }
    return prototype;
}

// The result can be null, and callers test it before use.
HSharedPtr newObject(const QString &className)
{
    return HSharedPtr(CHIntent::createInstance(className, false));
}

} // namespace

// An empty or unknown member falls back to h_id instead of failing, so a wrong order name changes
// the order but not which rows satisfy the condition. With a LIMIT the order also decides which of
// them come back.
QString CHIntent::orderByClause(const QString &orderMember, bool ascending) const
{
    const QString member = orderMember.isEmpty() || !hasMember(orderMember) ? kHId : orderMember;
    return QStringLiteral(" ORDER BY %1 %2").arg(columnName(member), ascending ? QLatin1String("ASC")
                                                                                : QLatin1String("DESC"));
}

namespace {

// An id query over the prototype's table: the ids (and the holder columns when asked) of the
// rows where the condition holds, ordered and limited.
QString idQuery(const CHIntent &prototype, const QString &where, int offset, int count, const QString &orderMember,
                bool ascending, bool withAttachable)
{
    // An empty condition is how the builders report a failure, so it ends in an empty query and
    // never in one over the whole table. A query that is meant to have no condition has to be
    // written elsewhere, as in findAllOrdered and removeAll.
    if (where.isEmpty() || !CHIntent::isSqlName(prototype.className()))
        return QString();
    QString columns = kIdColumn;
    // readDoomedRows finds these two columns by their names; a deletion needs them to reach the
    // row's holder.
    if (withAttachable)
        columns += QLatin1String(", attachable_type_h_STRING, attachable_id_h_LONGLONG");
    // The condition is joined on after arg() has run, because it holds caller values: a value
    // containing %1 would otherwise be taken for a placeholder by a later arg().
    return QStringLiteral("SELECT %1 FROM %2 WHERE ").arg(columns, prototype.className()) + where
        + prototype.orderByClause(orderMember, ascending) + limitClause(offset, count);
}

QString equality(const QString &column, const QString &value)
{
    return column + QLatin1String(" = ") + sqlLiteral(value);
}

} // namespace

// Makes a single equality over the member's column. The value becomes a quoted literal whatever
// the column's type, and an empty value is compared as empty text here, while
// buildSelectQueryMulti leaves such a pair out.
QString CHIntent::buildSelectQuery(const QString &member, const QString &value, int offset, int count,
                                   const QString &orderMember, bool ascending, bool withAttachable) const
{
    const QString column = columnName(member);
    if (column.isEmpty())
        return QString();
    return idQuery(*this, equality(column, value), offset, count, orderMember, ascending, withAttachable);
}

// Joins the pairs with AND. A pair with an empty value or a member without a column is left out:
// members a, b with values 1 and empty text select on a alone. When no pair remains, the joined
// text is empty and idQuery answers with an empty query.
QString CHIntent::buildSelectQueryMulti(const QStringList &members, const QStringList &values, int offset, int count,
                                        const QString &orderMember, bool ascending, bool withAttachable) const
{
    if (members.isEmpty() || values.size() != members.size())
        return QString();
    QStringList equalities;
    for (int i = 0; i < members.size(); ++i) {
        const QString column = columnName(members.at(i));
        if (!column.isEmpty() && !values.at(i).isEmpty())
            equalities << equality(column, values.at(i));
    }
    return idQuery(*this, equalities.join(QLatin1String(" AND ")), offset, count, orderMember, ascending,
                   withAttachable);
}

// Runs the condition through the parser and then through whereText. Identifiers here are plain
// member names of this object's class, unlike the Class.member references of the general query.
QString CHIntent::buildSelectQueryWhere(const QString &condition, int offset, int count, const QString &orderMember,
                                        bool ascending) const
{
    if (condition.isEmpty())
        return QString();
    const QString translated = CConditionParser(condition).parse();
    if (translated.isEmpty())
        return QString();
    const QString where = whereText(translated, [this](const QString &member) { return columnName(member); });
    return idQuery(*this, where, offset, count, orderMember, ascending, false);
}

namespace {

// The finders' common part: a registered class and the arguments given, then the id query the
// builder makes on the class's object.
template <typename Build>
bool existsBy(const QString &className, bool &ok, bool argumentsGiven, Build build)
{
    // ok starts false and is passed on to queryHasRow only when a query could be built. A false
    // answer with ok true therefore means that no row matched, and with ok false that the question
    // was not answered. The registration test comes first because the prototype is dereferenced
    // right after it.
    ok = false;
    if (!CHIntent::isClassRegistered(className) || !argumentsGiven)
        return false;
    const QString query = build(*CHIntent::findPrototype(className));
    return !query.isEmpty() && CHIntent::queryHasRow(query, ok);
}

// Makes the query on a fresh object, not on the shared prototype, because the same object is then
// filled with the row found. A null result with ok true means that nothing matched.
template <typename Build>
HSharedPtr firstBy(const QString &className, bool &ok, bool argumentsGiven, Build build)
{
    ok = false;
    if (!CHIntent::isClassRegistered(className) || !argumentsGiven)
        return HSharedPtr();
    HSharedPtr object = newObject(className);
    return object ? CHIntent::loadFromQuery(object, build(*object), ok) : HSharedPtr();
}

// An empty query needs no test of its own: loadAllFromQuery answers it with an empty list and
// leaves ok false, which tells it from a search without matches.
template <typename Build>
HIntentList allBy(const QString &className, bool &ok, bool argumentsGiven, Build build)
{
    ok = false;
    if (!CHIntent::isClassRegistered(className) || !argumentsGiven)
        return HIntentList();
    return CHIntent::loadAllFromQuery(build(*CHIntent::findPrototype(className)), className, ok);
}

} // namespace

// One row is enough to answer, hence the limit of 1.
bool CHIntent::exists(const QString &className, bool &ok, const QString &member, const QString &value)
{
    return existsBy(className, ok, !member.isEmpty() && !value.isEmpty(), [&](const CHIntent &prototype) {
        return prototype.buildSelectQuery(member, value, 0, 1, kHId, true, false);
    });
}

bool CHIntent::exists(const QString &className, bool &ok, const QStringList &members, const QStringList &values)
{
    return existsBy(className, ok, !members.isEmpty() && !values.isEmpty(), [&](const CHIntent &prototype) {
        return prototype.buildSelectQueryMulti(members, values, 0, 1, kHId, true, false);
    });
}

// Answers -1 when the class cannot be counted or the statement fails, so that 0 can mean an empty
// table. Once prepare has succeeded, every path runs through finalize.
int CHIntent::count(const QString &className)
{
    if (className.isEmpty() || !findPrototype(className) || !isSqlName(className))
        return -1;
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    CDBStatement *statement = connection->prepare(QStringLiteral("SELECT Count(*) FROM %1").arg(className));
    if (!statement)
        return -1;
    int rows = -1;
    if (!statement->execute()) {
        statement->printError(className);
    } else if (statement->columnCount() == 1) {
        bool ok = false;
        rows = statement->getInt(0, ok);
    }
    connection->finalize(statement);
    return rows;
}

// Appends to the list it is given, one Class.member text per member of the prototype, and leaves
// it unchanged when the class cannot be queried. expandSelections relies on the new entries coming
// last.
bool CHIntent::resolveQueryClass(const QString &className, QStringList &references)
{
    HSharedPtr prototype = queryPrototype(className);
    if (!prototype)
        return false;
    for (const QString &member : prototype->memberNames())
        references << className + QLatin1Char('.') + member;
    return true;
}

// Turns Class.member into the table and column of the SQL text, for example Foo.h_id into
// Foo.h_id_h_LONGLONG. Selections, conditions and GROUP BY all pass through here, so an unknown
// class or member stops the query before it reaches the database. A star is passed through as it
// is.
QString CHIntent::resolveQueryColumn(const QString &reference)
{
    const QStringList parts = reference.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString();
    const QString className = parts.at(0).trimmed();
    HSharedPtr prototype = queryPrototype(className);
    if (!prototype)
        return QString();
    const QString member = parts.at(1).trimmed();
    const QString column = member == QLatin1String("*") ? member : prototype->columnName(member);
    if (column.isEmpty()) {
        dbPrint("Variable %s not found in class %s\n", utf8(member).constData(), utf8(className).constData());
        return QString();
    }
    return prototype->className() + QLatin1Char('.') + column;
}

HSharedPtr CHIntent::loadFromQuery(const HSharedPtr &object, const QString &query, bool &ok)
{
    ok = false;
    if (!object || query.isEmpty())
        return HSharedPtr();
    CPooledConnection pooled;
    const QList<int> ids = dbReadIds(pooled.connection(), query, ok);
    if (!ok || ids.isEmpty())
        return HSharedPtr();
    // syncRow is given no id, so h_id has to be set on the object before the call.
    object->setLongLong(kHId, ids.first());
    object->syncRow(pooled.connection(), false, false);
    return object;
}

HIntentList CHIntent::loadAllFromQuery(const QString &query, const QString &className, bool &ok)
{
    ok = false;
    HIntentList objects;
    if (query.isEmpty())
        return objects;
    CPooledConnection pooled;
    // The range expression runs once, so the complete id list is read before the first object is
    // loaded over the same connection.
    for (int id : dbReadIds(pooled.connection(), query, ok)) {
        HSharedPtr object = newObject(className);
        if (!object)
            continue;
        object->setLongLong(kHId, id);
        object->syncRow(pooled.connection(), false, false);
        objects << object;
    }
    return objects;
}

HSharedPtr CHIntent::findFirst(const QString &className, bool &ok, const QString &member, const QString &value)
{
    return firstBy(className, ok, !member.isEmpty() && !value.isEmpty(), [&](const CHIntent &object) {
        return object.buildSelectQuery(member, value, 0, 1, kHId, true, false);
    });
}

HSharedPtr CHIntent::findFirst(const QString &className, bool &ok, const QStringList &members,
                               const QStringList &values)
{
    return firstBy(className, ok, !members.isEmpty() && !values.isEmpty(), [&](const CHIntent &object) {
        return object.buildSelectQueryMulti(members, values, 0, 1, kHId, true, false);
    });
}

// Without a condition, the first object is the one with the lowest h_id.
HSharedPtr CHIntent::findFirst(const QString &className, bool &ok)
{
    const HIntentList found = findAllOrdered(className, ok, 0, 1, kHId, true);
    return found.isEmpty() ? HSharedPtr() : found.first();
}

HSharedPtr CHIntent::findFirstWhere(const QString &className, bool &ok, const QString &condition)
{
    return firstBy(className, ok, !condition.isEmpty(), [&](const CHIntent &object) {
        return object.buildSelectQueryWhere(condition, 0, 1, kHId, true);
    });
}

// The offset and count go into the LIMIT clause unchecked: a count of -1 returns every match after
// the offset.
HIntentList CHIntent::findAll(const QString &className, bool &ok, const QString &member, const QString &value,
                              int offset, int count, const QString &orderMember, bool ascending)
{
    return allBy(className, ok, !member.isEmpty() && !value.isEmpty(), [&](const CHIntent &prototype) {
        return prototype.buildSelectQuery(member, value, offset, count, orderMember, ascending, false);
    });
}

HIntentList CHIntent::findAll(const QString &className, bool &ok, const QStringList &members,
                              const QStringList &values, int offset, int count, const QString &orderMember,
                              bool ascending)
{
    return allBy(className, ok, !members.isEmpty() && !values.isEmpty(), [&](const CHIntent &prototype) {
        return prototype.buildSelectQueryMulti(members, values, offset, count, orderMember, ascending, false);
    });
}

HIntentList CHIntent::findAllWhere(const QString &className, bool &ok, const QString &condition, int offset, int count,
                                   const QString &orderMember, bool ascending)
{
    return allBy(className, ok, !condition.isEmpty(), [&](const CHIntent &prototype) {
        return prototype.buildSelectQueryWhere(condition, offset, count, orderMember, ascending);
    });
}

// Writes its own statement because idQuery refuses an empty condition. The isSqlName test takes
// the place of the usual argument test, since the class name goes straight into the text.
HIntentList CHIntent::findAllOrdered(const QString &className, bool &ok, int offset, int count,
                                     const QString &orderMember, bool ascending)
{
    return allBy(className, ok, isSqlName(className), [&](const CHIntent &prototype) {
        const QString order = prototype.orderByClause(orderMember, ascending);
        if (offset == 0)
            return QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3").arg(className, order).arg(count);
        return QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3, %4")
            .arg(className, order)
            .arg(offset)
            .arg(count);
    });
}

namespace {

// The statement of a general query as it is built: select items, tables and id columns.
struct CQueryPlan {
    // The tables are kept without duplicates in the order of their first use. addedIds holds the
    // id columns the caller did not select; they are queried all the same, since the links of a
    // row's object members are looked up by its id.
    QStringList items;
    QStringList tables;
    QStringList addedIds;
};

// One selected column with the name it gets in the result objects.
struct CQuerySelection {
    // Foo.name(title) gives the reference Foo.name, the class Foo, the member name and the output
    // name title. Without parentheses the output name is the member's own.
    QString reference;
    QString className;
    QString member;
    QString outputName;
};

bool parseSelection(const QString &entry, CQuerySelection &selection)
{
    const int open = entry.indexOf(QLatin1Char('('));
    selection.reference = open < 0 ? entry : entry.left(open);
    const QStringList parts = selection.reference.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return false;
    selection.className = parts.at(0);
    selection.member = parts.at(1);
    if (open < 0) {
        selection.outputName = selection.member;
    } else {
        if (!entry.endsWith(QLatin1Char(')')))
            return false;
        // The length leaves out both parentheses: Foo.name(title) has 15 characters with the
        // opening one at 8, so mid(9, 5) gives title. Empty parentheses give an empty name, which
        // the last line refuses.
        selection.outputName = entry.mid(open + 1, entry.size() - open - 2);
    }
    return !selection.outputName.isEmpty();
}

// Blanks removed; every "Class.*" replaced by one entry per member of the class.
bool expandSelections(QStringList &selections)
{
    // The entries are changed in the list itself, which is the caller's list from query(), so the
    // caller gets it back expanded.
    for (QString &entry : selections)
        entry.remove(QLatin1Char(' '));
    for (int i = 0; i < selections.size();) {
        const QString entry = selections.at(i);
        if (!entry.contains(QLatin1Char('.')))
            return false;
        // The part in parentheses is cut off first, so an output name after a star has no effect:
        // the members appear under their own names.
        const QString reference = entry.section(QLatin1Char('('), 0, 0);
        if (reference.section(QLatin1Char('.'), 1) == QLatin1String("*")) {
            selections.removeAt(i);
            if (!CHIntent::resolveQueryClass(reference.section(QLatin1Char('.'), 0, 0), selections))
                return false;
            // removeAt has moved the next entry to this index, so it must not be skipped. Starting
            // again at 0 merely checks the earlier entries once more. The expanded members stand
            // at the end: A.* and B.x become B.x followed by the members of A.
            i = 0;
            continue;
        }
        CQuerySelection selection;
        if (!parseSelection(entry, selection))
            return false;
        ++i;
    }
    return true;
}

bool addSelection(CQueryPlan &plan, const QString &entry)
{
    CQuerySelection selection;
    // The output name becomes part of an SQL alias, so it is checked before any text is built from
    // it.
    if (!parseSelection(entry, selection) || !dbCheckName(selection.outputName, selection.className))
        return false;
    const QString column = CHIntent::resolveQueryColumn(selection.reference);
    if (column.isEmpty())
        return false;
    const QString className = column.section(QLatin1Char('.'), 0, 0);
    const QString columnPart = column.section(QLatin1Char('.'), 1);
    // The last separator counts, since a member name may contain one itself. In h_id_h_LONGLONG it
    // stands at 4, and the text from 7 on is LONGLONG.
    QString type = columnPart.mid(columnPart.lastIndexOf(kTypeSeparator) + kTypeSeparator.size());
    // This matches HINTENT and HINTENTLIST. Their link rows are looked up by the member's own
    // name, which an output name would hide: Foo.child(kid) gets the alias
    // Foo___kid_h_HINTENT_orig_child.
    if (type.contains(QLatin1String("HINTENT")))
        type += kOriginal + selection.member;
    plan.items << column + QLatin1String(" AS ") + className + kClassSeparator + selection.outputName + kTypeSeparator
            + type;
    const QString idColumn = className + QLatin1Char('.') + kIdColumn;
    // The id column is noted when a class first appears and struck out below if the caller selects
    // it. The class stays in tables, so a later selection cannot add the id again, whichever order
    // the entries come in.
    if (!plan.tables.contains(className)) {
        plan.tables << className;
        plan.addedIds << idColumn;
    }
    if (column == idColumn)
        plan.addedIds.removeAll(idColumn);
    return true;
}

// Foo.h_id_h_LONGLONG becomes Foo___h_id_h_LONGLONG. query() uses the same function to recognise
// the added columns in the result, so the two texts have to agree.
QString idAlias(QString idColumn)
{
    return idColumn.replace(QLatin1Char('.'), kClassSeparator);
}

// The statement of the general query, or empty text when it cannot be built.
QString buildQuery(QStringList &selections, const QString &condition, QString &groupBy, bool distinct, int offset,
                   int count, QStringList &addedIds)
{
    // Any part that cannot be resolved makes the whole statement empty, and query() then fails
    // without touching the database. selections and groupBy are also outputs: the first comes back
    // expanded and the second as the resolved column.
    if (selections.isEmpty())
        return QString();
    QString translated;
    if (!condition.isEmpty()) {
        translated = CConditionParser(condition).parse();
        if (translated.isEmpty())
            return QString();
    }
    if (!expandSelections(selections))
        return QString();
    CQueryPlan plan;
    for (const QString &entry : qAsConst(selections)) {
        if (!addSelection(plan, entry))
            return QString();
    }
    for (const QString &idColumn : qAsConst(plan.addedIds))
        plan.items << idColumn + QLatin1String(" AS ") + idAlias(idColumn);
    // The condition may name classes that are not selected. Those join this copy for the FROM list
    // but get no id column, as nothing is read from them.
    QStringList tables = plan.tables;
    QString where;
    if (!translated.isEmpty()) {
        where = whereText(translated, [&tables](const QString &reference) {
            const QString column = CHIntent::resolveQueryColumn(reference);
            const QString className = column.section(QLatin1Char('.'), 0, 0);
            // A class used in the condition alone must still stand in FROM, or SQLite would not
            // know its columns. The tables are joined by commas, so it is up to the condition to
            // relate their rows.
            if (!column.isEmpty() && !tables.contains(className))
                tables << className;
            return column;
        });
        // Without this stop, a condition that failed to resolve would leave out the WHERE below
        // and select every row.
        if (where.isEmpty())
            return QString();
    }
    QString sql = QLatin1String("SELECT ") + (distinct ? QLatin1String("DISTINCT ") : QLatin1String(""))
        + plan.items.join(QLatin1Char(',')) + QLatin1String(" FROM ") + tables.join(QLatin1Char(','));
    if (!where.isEmpty())
        sql += QLatin1String(" WHERE ") + where;
    if (!groupBy.isEmpty()) {
        const QString column = CHIntent::resolveQueryColumn(groupBy);
        if (column.isEmpty())
            return QString();
        groupBy = column;
        sql += QLatin1String(" GROUP BY ") + column;
    }
    // A count of -1 leaves the clause out altogether, and the offset then has no effect.
    if (count != -1)
        sql += offset == 0 ? QStringLiteral(" LIMIT %1").arg(count) : QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
    addedIds = plan.addedIds;
    return sql;
}

// An object member of a result row, loaded through the link rows of its class's row.
struct CObjectMember {
    // Two names are kept because the links are stored under the member's own name while the result
    // object uses the output name.
    QString outputName;
    QString className;
    QString member;
};

// One result row as a plain object; false when an object member cannot be loaded.
bool readQueryRow(const QSharedPointer<CDBConnection> &connection, const CDBStatement &statement,
                  const QSet<QString> &addedAliases, CHIntent &object)
{
    // Works in two passes: the first reads the columns and notes the object members, the second
    // loads their links. The links need the id of the class's row, and the added id columns stand
    // after the selected ones, so that id may not be known yet when an object member is met.
    QHash<QString, int> classIds;
    QList<CObjectMember> objectMembers;
    bool ok = false;
    for (int i = 0; i < statement.columnCount(); ++i) {
        const QString name = statement.columnName(i);
        const QString className = name.section(kClassSeparator, 0, 0);
        const QString rest = name.section(kClassSeparator, 1);
        // Takes the alias apart from the outside in: Foo___kid_h_HINTENT_orig_child gives the
        // class Foo, then the original name child, then the member kid and the type HINTENT.
        const int originalAt = rest.indexOf(kOriginal);
        const QString typed = originalAt < 0 ? rest : rest.left(originalAt);
        const QString original = originalAt < 0 ? QString() : rest.mid(originalAt + kOriginal.size());
        const int typeAt = typed.lastIndexOf(kTypeSeparator);
        const QString member = typed.left(typeAt);
        const QString type = typed.mid(typeAt + kTypeSeparator.size());
        if (type == QLatin1String("LONGLONG")) {
            const qlonglong value = statement.getInt64(i, ok);
            object.setLongLong(member, value);
            // The id is kept for the link lookup of the second pass. A column that was added for
            // this purpose has then done its work, so its member is taken out of the object again.
            if (member.contains(kHId))
                classIds.insert(className, int(value));
            if (addedAliases.contains(name))
                object.removeMember(member);
        } else if (type == QLatin1String("HINTENT")) {
            // The cell holds the class name of the child. An instance without its row is set
            // first, so that the member has the object type which the second pass tests before it
            // stores a linked child.
            std::unique_ptr<CHIntent> child(CHIntent::createInstance(statement.getString(i, ok), true));
            object.setHIntent(member, child.get(), true);
            objectMembers << CObjectMember{member, className, original};
        } else if (type == QLatin1String("HINTENTLIST")) {
            // An empty list is set first, so the member is present even when the row has no links.
            object.setHIntentList(member, HIntentList());
            objectMembers << CObjectMember{member, className, original};
        } else {
            dbReadValue(object, statement, i, member, type);
        }
    }
    for (const CObjectMember &held : qAsConst(objectMembers)) {
        HSharedPtr prototype = CHIntent::findPrototype(held.className);
        if (!prototype)
            return false;
        const QMultiMap<int, QString> links =
            prototype->selectChildLinks(connection, held.member, held.className, classIds.value(held.className), ok);
        if (!ok)
            return false;
        // The key is the child's id and the value begins with its class name. The map runs in
        // ascending key order, so children are handled by rising id.
        for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
            std::unique_ptr<CHIntent> child(
                CHIntent::createInstance(it.value().section(kTypeSeparator, 0, 0), false));
            if (!child)
                return false;
            child->setLongLong(kHId, it.key());
            // A link whose row cannot be loaded is passed over, whereas a class that cannot be
            // created fails the whole result row.
            if (!child->syncRow(connection, false, false))
                continue;
            if (object.memberType(held.outputName) == CHIntent::HIntentType)
                object.setHIntent(held.outputName, child.get(), false);
            else
                object.appendToHIntentList(held.outputName, child.get(), false);
        }
    }
    return true;
}

} // namespace

HIntentList CHIntent::query(QStringList &selections, bool &ok, const QString &condition, QString &groupBy,
                            bool distinct, int offset, int count)
{
    ok = false;
    QStringList addedIds;
    const QString sql = buildQuery(selections, condition, groupBy, distinct, offset, count, addedIds);
    if (sql.isEmpty())
        return HIntentList();
    QSet<QString> addedAliases;
    for (const QString &idColumn : qAsConst(addedIds))
        addedAliases << idAlias(idColumn);
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return HIntentList();
    HIntentList rows;
    bool good = statement->execute();
    if (!good)
        statement->printError(QString());
    // execute() already stands on the first row, so that row is read before next() is called. A
    // column count of 0 means there is none to read.
    for (bool row = good && statement->columnCount() > 0; row; row = statement->next()) {
        HSharedPtr object(new CHIntent());
        good = readQueryRow(connection, *statement, addedAliases, *object);
        if (!good)
            break;
        rows << object;
    }
    // Any last result besides DONE and ROW means that stepping ended in an error. The rows read
    // until then are dropped, so the caller gets the full result or an empty list with ok false.
    good = good && (statement->lastResult() == SQLITE_DONE || statement->lastResult() == SQLITE_ROW);
    connection->finalize(statement);
    ok = good;
    return good ? rows : HIntentList();
}

namespace {

// One row an id query selected for deletion.
struct CDoomedRow {
    // The holder's id stays -1 and its type empty when the query did not select those columns.
    int id;
    qlonglong attachableId;
    QString attachableType;
};

// The rows the id query selects, read inside the deleting transaction.
bool readDoomedRows(const QSharedPointer<CDBConnection> &connection, const QString &query, QList<CDoomedRow> &rows)
{
    // Collects the complete list and finalizes the statement before anything is deleted, so no
    // read is open on the table while its rows go.
    CDBStatement *statement = connection->prepare(query);
    if (!statement)
        return false;
    if (!statement->execute()) {
        statement->printError(QString());
        connection->finalize(statement);
        return false;
    }
    int idIndex = -1;
    int attachableIdIndex = -1;
    int attachableTypeIndex = -1;
    for (int i = 0; i < statement->columnCount(); ++i) {
        const QString name = statement->columnName(i);
        // The columns are found by name, not by position. attachable_id_h_LONGLONG does not
        // contain h_id, so this first test does not take the holder's id for the row's own.
        if (name.contains(kHId))
            idIndex = i;
        else if (name.contains(QLatin1String("attachable_id")))
            attachableIdIndex = i;
        else if (name.contains(QLatin1String("attachable_type")))
            attachableTypeIndex = i;
    }
    bool ok = false;
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        CDoomedRow doomed{statement->getInt(idIndex, ok), -1, QString()};
        if (attachableIdIndex >= 0)
            doomed.attachableId = statement->getInt64(attachableIdIndex, ok);
        if (attachableTypeIndex >= 0)
            doomed.attachableType = statement->getString(attachableTypeIndex, ok);
        if (doomed.id > 0)
            rows << doomed;
    }
    // Only DONE proves that the list is complete. After an error the answer is false, and the
    // deletion does not go ahead on part of the rows.
    const bool complete = statement->lastResult() == SQLITE_DONE;
    connection->finalize(statement);
    return complete;
}

} // namespace

bool CHIntent::deleteRowsByQuery(const HSharedPtr &prototype, const QSharedPointer<CDBConnection> &connection,
                                 const QString &query)
{
    // An empty query is a builder's failure and must not count as a successful deletion.
    if (!prototype || query.isEmpty())
        return false;
    const QString className = prototype->className();
    return dbInTransaction(*prototype, connection, true, [&]() {
        QList<CDoomedRow> rows;
        // A query that selects no rows also answers false, so deleting nothing is reported like a
        // failure.
        if (!readDoomedRows(connection, query, rows) || rows.isEmpty())
            return false;
        for (const CDoomedRow &row : qAsConst(rows)) {
            bool ok = false;
            // The member name is left empty here, where readQueryRow names a single member. The
            // nested rows go first, and the row itself is deleted after the loop over its links.
            const QMultiMap<int, QString> links =
                prototype->selectChildLinks(connection, QString(), className, row.id, ok);
            if (!ok)
                return false;
            for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
                if (!prototype->deleteChildRow(connection, it.key(), it.value().section(kTypeSeparator, 0, 0),
                                               it.value().section(kTypeSeparator, 1), row.id, className))
                    return false;
            }
            // The holder's type and id are handed on so that the link pointing to this row can be
            // removed along with it.
            if (!dbDeleteOwnRow(connection, className, row.id, row.attachableType, row.attachableId))
                return false;
        }
        return true;
    });
}

bool CHIntent::removeByQuery(const HSharedPtr &prototype, const QString &query)
{
    if (query.isEmpty())
        return false;
    CPooledConnection pooled;
    return pooled.connection()->isOpen() && deleteRowsByQuery(prototype, pooled.connection(), query);
}

// Selects with no upper limit and with the holder columns, then deletes row by row. An unknown
// member is refused before a query is built.
bool CHIntent::removeWhere(const QString &className, const QString &member, const QString &value)
{
    HSharedPtr prototype = findPrototype(className);
    if (!prototype || member.isEmpty() || !prototype->hasMember(member))
        return false;
    return removeByQuery(prototype, prototype->buildSelectQuery(member, value, 0, -1, kHId, true, true));
}

// The lists are not checked here: the builder answers empty or unequal ones with an empty query,
// which removeByQuery refuses.
bool CHIntent::removeWhere(const QString &className, const QStringList &members, const QStringList &values)
{
    HSharedPtr prototype = findPrototype(className);
    if (!prototype)
        return false;
    return removeByQuery(prototype, prototype->buildSelectQueryMulti(members, values, 0, -1, kHId, true, true));
}

// Goes through the row-by-row deletion instead of a single DELETE, because nested rows and links
// have to go too. For an empty table the answer is false.
bool CHIntent::removeAll(const QString &className)
{
    HSharedPtr prototype = findPrototype(className);
    if (!isClassRegistered(className) || !prototype || !isSqlName(className))
        return false;
    // The holder columns come along, so that a child row's link from its holder goes too.
    return removeByQuery(prototype,
                         QStringLiteral("SELECT h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG "
                                        "FROM %1")
                             .arg(className));
}
