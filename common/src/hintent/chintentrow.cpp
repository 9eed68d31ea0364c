// Row persistence of active-record objects: save, update, reload and remove of a whole tree,
// nested objects as rows of their own class tables tied to their holder by link rows.
#include "hintent/chintent.h"

#include "hintent/cdbconnection.h"
#include "hintent/cdbstatement.h"
#include "hintent/cpooledconnection.h"
#include "hintent/dbprint.h"
#include "hintent/dbsupport.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <sqlite3.h>
#include <typeinfo>

namespace {

const QString kHId = QStringLiteral("h_id");
const QString kAttachableId = QStringLiteral("attachable_id");
const QString kAttachableType = QStringLiteral("attachable_type");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kUpdateAt = QStringLiteral("update_at");
// Joins child class and member name in a link key; the same mark stands between member and type
// word in a column name, as in h_id_h_LONGLONG.
const QString kTypeSeparator = QStringLiteral("_h_");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

QString typeName(const CHIntent &object)
{
    const char *mangled = typeid(object).name();
    int status = 0;
    // __cxa_demangle() allocates its result with malloc, so the pointer is released with
    // std::free. If demangling fails, the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

// The row id held in "h_id", or -1 when it cannot be read. The value -1 means "no row yet" and
// decides between INSERT and UPDATE in save(), update() and insertChildren().
int rowId(const CHIntent &object)
{
    bool ok = false;
    const qlonglong id = object.getLongLong(kHId, ok);
    return ok ? int(id) : -1;
}

// The nested objects a member holds: its object, or the non-null elements of its list.
HIntentList nestedObjects(const CHIntent &object, const QString &member)
{
    bool ok = false;
    const int type = object.memberType(member);
    if (type == CHIntent::HIntentType) {
        HSharedPtr child = object.getHIntent(member, ok);
        return child ? HIntentList{child} : HIntentList();
    }
    // Null elements are dropped here, so positions in the result can differ from those in the
    // member's own list: {a, null, b} gives {a, b}, with b at index 1.
    HIntentList children;
    if (type == CHIntent::HIntentListType) {
        for (const HSharedPtr &element : object.getHIntentList(member, ok)) {
            if (element)
                children << element;
        }
    }
    return children;
}

bool isNestedMember(const CHIntent &object, const QString &member)
{
    const int type = object.memberType(member);
    return type == CHIntent::HIntentType || type == CHIntent::HIntentListType;
}

// The reserved members of every object of a tree, to put back when a write fails.
class CReservedSnapshot
{
public:
    // The whole tree is copied on construction, so the snapshot must be taken before the write
    // touches any object. The root gets an empty keep pointer because its caller owns it.
    explicit CReservedSnapshot(CHIntent &root) { take(&root, HSharedPtr()); }

    void restore() const
    {
        for (const Entry &entry : m_entries) {
            for (auto it = entry.values.constBegin(); it != entry.values.constEnd(); ++it) {
                // The member is looked up again instead of keeping a pointer from take(), and one
                // that is no longer there is skipped.
                QVariant *member = entry.object->findMember(it.key());
                if (member)
                    *member = it.value();
            }
        }
    }

private:
    struct Entry {
        CHIntent *object;
        // Holds a nested object alive until restore(), even if its holder lets go of it during the
        // write; the raw object pointer relies on this.
        HSharedPtr keep;
        QHash<QString, QVariant> values;
    };

    void take(CHIntent *object, const HSharedPtr &keep)
    {
        Entry entry{object, keep, {}};
        for (const QString &name : {kHId, kAttachableId, kAttachableType, kCreatedAt, kUpdateAt}) {
            if (const QVariant *value = object->findMember(name))
                entry.values.insert(name, *value);
        }
        m_entries << entry;
        for (const QString &member : object->memberNames()) {
            for (const HSharedPtr &child : nestedObjects(*object, member))
                take(child.data(), child);
        }
    }

    QList<Entry> m_entries;
};

// Runs one write of the tree, every row stamped with the same time; a failure puts the
// reserved members back as they were.
template <typename Write>
auto withRestoreOnFailure(CHIntent &object, Write write) -> decltype(write())
{
    // The snapshot comes first, since write() changes ids, holder fields and timestamps as it goes
    // down the tree. Rolling back the database alone would leave objects with ids of rows that do
    // not exist.
    CReservedSnapshot snapshot(object);
    const QString outerTime = dbSetWriteTime(dbTimestamp());
    auto result = write();
    dbSetWriteTime(outerTime);
    // Works for both result types in use: a row id, where 0 means failure, and a bool.
    if (!result)
        snapshot.restore();
    return result;
}

// Builds the value stored per child id in the link maps: class "Item" in member "parts" gives
// "Item_h_parts". The class is part of it because ids are unique only within one class table, so
// two children of different classes may share an id.
QString linkKey(const QString &childClass, const QString &memberName)
{
    return childClass + kTypeSeparator + memberName;
}

// Child class and member name of a link key.
QPair<QString, QString> splitLinkKey(const QString &key)
{
    // Cuts at the first separator, so "Item_h_parts" gives "Item" and "parts".
    const int at = key.indexOf(kTypeSeparator);
    return {key.left(at), key.mid(at + kTypeSeparator.size())};
}

// Every name of the object reaches SQL: the class name and each member's column.
bool checkColumns(const CHIntent &object)
{
    const QString className = object.className();
    if (!dbCheckName(className, className))
        return false;
    for (const QString &member : object.memberNames()) {
        if (!dbCheckName(member, className))
            return false;
        if (object.columnName(member).isEmpty()) {
            dbPrint("%s Error %d :: member %s has no column type\n", utf8(className).constData(), SQLITE_MISMATCH,
                    utf8(member).constData());
            return false;
        }
    }
    return true;
}

// The members stored in the row's columns, "h_id" aside, in one fixed order.
QList<QPair<QString, const QVariant *>> rowMembers(const CHIntent &object)
{
    QList<QPair<QString, const QVariant *>> members;
    for (const QString &name : object.memberNames()) {
        if (name != kHId)
            members << qMakePair(name, static_cast<const QVariant *>(object.findMember(name)));
    }
    return members;
}

// Binds the members in order to the parameters 1, 2, ... and executes the statement.
bool bindAndExecute(const CHIntent &object, CDBStatement *statement,
                    const QList<QPair<QString, const QVariant *>> &members, int extraId = -1)
{
    for (int i = 0; i < members.size(); ++i) {
        if (!object.toSqlValue(members.at(i).first, i + 1, statement, members.at(i).second))
            return false;
    }
    // The id takes the parameter after the last member: with five members they fill 1 to 5 and the
    // id goes to 6, the "?" of the WHERE clause. An extraId of -1 means the statement has no such
    // parameter.
    if (extraId != -1 && !statement->bindInt64(members.size() + 1, extraId))
        return false;
    return statement->execute();
}

// Reads one column into the member by the column's type word; the setters' type rules apply.
void readColumn(CHIntent &object, const CDBStatement &statement, int index, const QString &member,
                const QString &word, const CHIntent::RowMaker &make)
{
    if (dbReadValue(object, statement, index, member, word))
        return;
    bool ok = false;
    if (word == QLatin1String("HINTENT")) {
        // The column's text is handed to the maker as a class name and gives an empty object. Its
        // content comes later, when reloadRow() follows the link row and reads the child's own
        // row.
        HSharedPtr child = make(statement.getString(index, ok));
        if (child)
            object.setHIntent(member, child, false);
    } else if (word == QLatin1String("HINTENTLIST")) {
        // The list is emptied here and its elements are collected from the link rows. A list
        // without links thus ends up empty instead of keeping its old elements.
        object.setHIntentList(member, HIntentList());
    }
}

QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1Char(','));
}

// Writes the nested objects of one member and reconciles the member's links: objects without a
// row are inserted, linked ones written, others re-linked, and rows no longer held deleted.
bool syncChildren(CHIntent &holder, const QSharedPointer<CDBConnection> &connection, const QString &member, int id)
{
    bool ok = false;
    QMultiMap<int, QString> links = holder.selectChildLinks(connection, member, holder.className(), id, ok);
    if (!ok)
        return false;
    for (const HSharedPtr &child : nestedObjects(holder, member)) {
        const int childId = rowId(*child);
        const QString key = linkKey(child->className(), member);
        if (childId != -1 && links.contains(childId, key)) {
            if (!child->syncRow(connection, true, false))
                return false;
            // Must happen for each object that was written: whatever is left in the map after this
            // loop is deleted as no longer held.
            links.remove(childId, key);
        } else if (!holder.insertChildren(connection, child, holder.className(), id, member)) {
            return false;
        }
    }
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        if (!holder.deleteChildRow(connection, it.key(), splitLinkKey(it.value()).first, member, id, holder.className()))
            return false;
    }
    return true;
}

// Reads the object's row into its members, then its nested objects through the links; the
// elements read for list members are handed back for the object to adopt.
int reloadRow(CHIntent &object, const QSharedPointer<CDBConnection> &connection,
              QHash<QString, HIntentList> &elements, const CHIntent::RowMaker &make)
{
    const QString className = object.className();
    if (!dbCheckName(className, className))
        return 0;
    const int id = rowId(object);
    CDBStatement *statement =
        connection->prepare(QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = ?").arg(className));
    if (!statement)
        return 0;
    if (!statement->bindInt64(1, id) || !statement->execute()) {
        statement->printError(QString());
        connection->finalize(statement);
        return 0;
    }
    // A SELECT that matches nothing still executes without error, so the column count tells
    // whether a row was read. It is taken before the statement is finalized.
    const bool found = statement->columnCount() > 0;
    QString member;
    QString word;
    for (int i = 0; i < statement->columnCount(); ++i) {
        dbSplitColumn(statement->columnName(i), member, word);
        // Columns the object has no member for are skipped, so a table may have more columns than
        // the class has members.
        if (object.hasMember(member))
            readColumn(object, *statement, i, member, word, make);
    }
    connection->finalize(statement);
    if (!found)
        return 0;
    bool ok = false;
    // An empty member name asks for the links of all members at once. The map is sorted by child
    // id, so list elements are rebuilt in ascending id order.
    const QMultiMap<int, QString> links = object.selectChildLinks(connection, QString(), className, id, ok);
    if (!ok)
        return 0;
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        const auto link = splitLinkKey(it.value());
        const int type = object.memberType(link.second);
        if (type == CHIntent::HIntentType) {
            // readColumn() has already put an empty object into this member; a null one means none
            // could be made, and the link is passed over.
            HSharedPtr child = object.getHIntent(link.second, ok);
            if (!child)
                continue;
            // The id has to be set first, because readRowTree() finds the child's row by its
            // "h_id". The call then recurses into the child's own links.
            child->setLongLong(kHId, it.key());
            child->readRowTree(connection, make);
        } else if (type == CHIntent::HIntentListType) {
            HSharedPtr child = make(link.first);
            // The maker must deliver exactly the linked class. An unregistered name gives null and
            // a prototype under another name gives a different class; either fails the whole
            // reload.
            if (!child || child->className() != link.first)
                return 0;
            child->setLongLong(kHId, it.key());
            // Appended whatever its own reload gives: a link whose row is gone still shows.
            child->readRowTree(connection, make);
            elements[link.second] << child;
        }
    }
    return id;
}

} // namespace

// Checks the object against its registered prototype: same class name, same number of members,
// same member types. Nested objects are checked recursively, so a bad object deep in the tree
// stops save() and update() before a connection is taken or a row written.
bool CHIntent::validateForSave() const
{
    if (!isClassRegistered(m_className)) {
        dbPrint("Save failed : class %s is not registered with CHIntent\n", utf8(m_className).constData());
        return false;
    }
    HSharedPtr prototype = findPrototype(m_className);
    // A prototype may be registered under a name other than its own class name. Such an object can
    // be created but not saved, since the name also selects the table.
    if (prototype->className() != m_className) {
        dbPrint("Save failed : Original class name %s is different from the registered class name %s\n",
                utf8(prototype->className()).constData(), utf8(m_className).constData());
        return false;
    }
    const QStringList prototypeMembers = prototype->memberNames();
    if (!prototypeMembers.isEmpty() && prototypeMembers.size() != m_members.size()) {
        dbPrint("%s", utf8(QStringLiteral("Save failed : Original registered members list:\n %1 \n Current saveing "
                                          "members list: \n %2 \n")
                               .arg(prototypeMembers.join(QLatin1Char('\n')), memberNames().join(QLatin1Char('\n'))))
                          .constData());
        return false;
    }
    for (const QString &member : prototypeMembers) {
        if (!hasMember(member) || memberType(member) != prototype->memberType(member)) {
            dbPrint("Save failed : %s registered member %s type is different from the saving member type\n",
                    utf8(m_className).constData(), utf8(member).constData());
            return false;
        }
        const HIntentList children = nestedObjects(*this, member);
        for (int i = 0; i < children.size(); ++i) {
            const CHIntent &child = *children.at(i);
            // Elements of one list must share the C++ type of the first. The index printed below
            // counts non-null elements only.
            const CHIntent &first = *children.first();
            if (!child.validateForSave())
                return false;
            if (typeid(child) != typeid(first)) {
                dbPrint("Save failed : HIntent array %s has mismatched objects. Array start with = %s got one %s at "
                        "index %d\n",
                        utf8(member).constData(), utf8(typeName(first)).constData(), utf8(typeName(child)).constData(),
                        i);
                return false;
            }
        }
    }
    // Matters for a prototype without members, which skips the count check and the loop above: the
    // object then passes only if it has no members either.
    return prototypeMembers.size() == m_members.size();
}

int CHIntent::save(int attachableId, const QString &attachableType)
{
    if (!validateForSave())
        return 0;
    // An object that has a row is updated instead, and update() in turn sends one without a row
    // here. Both test the same id, so the two cannot call each other endlessly.
    if (rowId(*this) != -1)
        return update(true);
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    return withRestoreOnFailure(*this, [&]() {
        // With an attachable type insertRow runs in its caller's transaction: the top level owns one.
        return dbInTransaction(*this, connection, !attachableType.isEmpty(),
                               [&]() { return insertRow(connection, attachableId, attachableType); });
    });
}

int CHIntent::update(bool write)
{
    if (!validateForSave())
        return 0;
    if (rowId(*this) == -1)
        return write ? save(-1, QString()) : 0;
    CPooledConnection pooled;
    // A reload goes without snapshot and write time, as it stores nothing. The object must already
    // have a row, or 0 was returned above.
    if (!write)
        return syncRow(pooled.connection(), false, false);
    return withRestoreOnFailure(*this, [&]() { return syncRow(pooled.connection(), true, true); });
}

bool CHIntent::remove()
{
    CPooledConnection pooled;
    return withRestoreOnFailure(*this, [&]() { return deleteRow(pooled.connection(), true); });
}

int CHIntent::insertRow(const QSharedPointer<CDBConnection> &connection, int attachableId,
                        const QString &attachableType)
{
    // A nested insert comes with its holder's class name and therefore passes false, which leaves
    // its row to the transaction of the outermost write.
    return dbInTransaction(*this, connection, attachableType.isEmpty(), [&]() -> int {
        if (!checkColumns(*this))
            return 0;
        // The reserved members are stored in the row like the others, so they are set before
        // rowMembers() collects the values.
        setLongLong(kAttachableId, attachableId);
        setString(kAttachableType, attachableType);
        const QString now = dbTimestamp();
        setString(kCreatedAt, now);
        setString(kUpdateAt, now);
        const auto members = rowMembers(*this);
        QStringList columns;
        for (const auto &member : members)
            columns << columnName(member.first, member.second);
        const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                                .arg(m_className, columns.join(QLatin1Char(',')), placeholders(columns.size()));
        CDBStatement *statement = connection->prepare(sql);
        if (!statement)
            return 0;
        const bool inserted = bindAndExecute(*this, statement, members);
        if (!inserted)
            statement->printError(m_className);
        connection->finalize(statement);
        if (!inserted)
            return 0;
        // Has to be read before any child is inserted, because each INSERT on this connection
        // replaces the last row id. The children need it as their parent_id.
        const int id = int(sqlite3_last_insert_rowid(connection->handle()));
        setLongLong(kHId, id);
        for (const QString &member : memberNames()) {
            for (const HSharedPtr &child : nestedObjects(*this, member)) {
                if (!insertChildren(connection, child, m_className, id, member))
                    return 0;
            }
        }
        return id;
    });
}

// Stores a child and then adds the link row that ties it to the holder. A child without a row is
// inserted; one that has a row is given the new holder and updated together with its own children.
// The link comes last because it needs the child's id, and an id below 1 reports that storing the
// child failed.
bool CHIntent::insertChildren(const QSharedPointer<CDBConnection> &connection, const HSharedPtr &child,
                              const QString &holderClass, int holderId, const QString &memberName)
{
    if (!child || !dbCheckName(holderClass, m_className))
        return false;
    int childId = 0;
    if (rowId(*child) == -1) {
        childId = child->insertRow(connection, holderId, holderClass);
    } else {
        child->setLongLong(kAttachableId, holderId);
        child->setString(kAttachableType, holderClass);
        childId = child->syncRow(connection, true, false);
    }
    if (childId < 1)
        return false;
    return dbRun(connection,
                 QStringLiteral("INSERT INTO %1_polymorphic (parent_id,child_id,child_type,child_name) VALUES(?,?,?,?);")
                     .arg(holderClass),
                 {holderId, childId, child->className(), memberName}, m_className);
}

int CHIntent::syncRow(const QSharedPointer<CDBConnection> &connection, bool write, bool ownTransaction)
{
    if (!write)
        return readRowTree(connection, [](const QString &className) {
            // With generic set to false an unregistered class gives null, not a plain CHIntent,
            // which lets reloadRow() notice it. The shared pointer takes over the new object.
            return HSharedPtr(CHIntent::createInstance(className, false));
        });
    return dbInTransaction(*this, connection, ownTransaction, [&]() -> int {
        if (!checkColumns(*this))
            return 0;
        const int id = rowId(*this);
        setString(kUpdateAt, dbTimestamp());
        const auto members = rowMembers(*this);
        QStringList terms;
        for (const auto &member : members)
            terms << columnName(member.first, member.second) + QLatin1String("=?");
        CDBStatement *statement = connection->prepare(
            QStringLiteral("UPDATE %1 SET %2 WHERE h_id_h_LONGLONG=?").arg(m_className, terms.join(QLatin1Char(','))));
        if (!statement)
            return 0;
        bool updated = bindAndExecute(*this, statement, members, id);
        if (!updated)
            statement->printError(m_className);
        connection->finalize(statement);
        // An UPDATE whose id matches no row is no error for SQLite, so the change is checked
        // separately, before the children issue statements of their own.
        if (!updated || !dbRequireChange(connection, m_className, id))
            return 0;
        for (const QString &member : memberNames()) {
            // Asks for the member's type and not whether it holds anything: an emptied member must
            // still reach syncChildren(), or the rows it used to hold would never be deleted.
            if (isNestedMember(*this, member) && !syncChildren(*this, connection, member, id))
                return 0;
        }
        return id;
    });
}

int CHIntent::readRowTree(const QSharedPointer<CDBConnection> &connection, const RowMaker &make)
{
    QHash<QString, HIntentList> elements;
    const int id = reloadRow(*this, connection, elements, make);
    // The lists are adopted only after a successful reload; with an id of 0 the loop ends at once
    // and the collected elements are dropped.
    for (auto it = elements.constBegin(); id && it != elements.constEnd(); ++it)
        adoptHIntentList(it.key(), it.value());
    return id;
}

// Maps each linked child id to its "class_h_member" key, for one member or, with an empty
// memberName, for all. The caller must look at ok, because an empty map can mean either no links
// or a failed query.
QMultiMap<int, QString> CHIntent::selectChildLinks(const QSharedPointer<CDBConnection> &connection,
                                                   const QString &memberName, const QString &className, int rowId,
                                                   bool &ok) const
{
    // An object without a row cannot have links, so this counts as success with an empty map.
    ok = true;
    if (className.isEmpty() || rowId < 1)
        return {};
    ok = false;
    if (!dbCheckName(className, m_className))
        return {};
    QString sql = QStringLiteral("SELECT child_id , child_type, child_name FROM  %1_polymorphic WHERE parent_id=?");
    QVariantList values{rowId};
    if (!memberName.isEmpty()) {
        sql = QStringLiteral("SELECT child_id , child_type , child_name FROM  %1_polymorphic WHERE parent_id=? AND "
                             "child_name=?");
        values << memberName;
    }
    CDBStatement *statement = connection->prepare(sql.arg(className));
    if (!statement)
        return {};
    QMultiMap<int, QString> links;
    bool good = dbBindValues(statement, values) && statement->execute();
    if (!good)
        statement->printError(m_className);
    // execute() already stands on the first row, so the body runs before next() is called.
    for (bool row = good && statement->columnCount() > 0; row; row = statement->next()) {
        bool read = false;
        const int childId = statement->getInt(0, read);
        const QString childType = statement->getString(1, read);
        const QString childName = statement->getString(2, read);
        if (childId == 0 || childType.isEmpty() || childName.isEmpty())
            continue;
        // The child's class names a table: a stored name that is no SQL name is refused.
        if (!dbCheckName(childType, m_className)) {
            good = false;
            break;
        }
        links.insert(childId, linkKey(childType, childName));
    }
    // Leaving the loop may mean the end of the rows or an error midway; only SQLITE_DONE proves
    // the first. A partial map would make syncChildren() take linked children for unlinked ones.
    good = good && statement->lastResult() == SQLITE_DONE;
    connection->finalize(statement);
    ok = good;
    return good ? links : QMultiMap<int, QString>();
}

// Deletes a stored subtree by ids alone, for rows no object in memory stands for. It works from
// the bottom up: if A 1 holds B 5 and B 5 holds C 9, deleting B 5 first removes C's row 9 and the
// link 5-9 in B_polymorphic, then B's row 5 and the link 1-5 in A_polymorphic.
bool CHIntent::deleteChildRow(const QSharedPointer<CDBConnection> &connection, int childId, const QString &childClass,
                              const QString &, int holderId, const QString &holderClass)
{
    if (!dbCheckName(childClass, m_className) || !dbCheckName(holderClass, m_className))
        return false;
    bool ok = false;
    const QMultiMap<int, QString> links = selectChildLinks(connection, QString(), childClass, childId, ok);
    if (!ok)
        return false;
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        const auto link = splitLinkKey(it.value());
        if (!deleteChildRow(connection, it.key(), link.first, link.second, childId, childClass))
            return false;
    }
    return dbRun(connection, QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=?").arg(childClass), {childId},
                 m_className)
        && dbRun(connection, QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=? AND child_id=?").arg(holderClass),
                 {holderId, childId}, m_className);
}

// Deletes held objects through their own deleteRow(), so their reserved members are reset as well,
// and then whatever the link table still lists. Without a row of its own, the object skips the
// link query and its own DELETE, but held children that have rows are still deleted.
bool CHIntent::deleteRow(const QSharedPointer<CDBConnection> &connection, bool ownTransaction)
{
    return dbInTransaction(*this, connection, ownTransaction, [&]() -> bool {
        if (!dbCheckName(m_className, m_className))
            return false;
        const int id = rowId(*this);
        bool ok = true;
        QMultiMap<int, QString> links;
        if (id >= 1)
            links = selectChildLinks(connection, QString(), m_className, id, ok);
        if (!ok)
            return false;
        for (const QString &member : memberNames()) {
            for (const HSharedPtr &child : nestedObjects(*this, member)) {
                // Kept in a variable because child->deleteRow() ends by initialising the child's
                // reserved members, while the id is still needed to strike the link.
                const int childId = rowId(*child);
                if (childId < 1)
                    continue;
                if (!child->deleteRow(connection, false))
                    return false;
                // Keeps the loop below from deleting the same child a second time; it is left with
                // links to rows that no held object covers.
                links.remove(childId, linkKey(child->className(), member));
            }
        }
        for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
            const auto link = splitLinkKey(it.value());
            if (!deleteChildRow(connection, it.key(), link.first, link.second, id, m_className))
                return false;
        }
        bool read = false;
        if (id >= 1
            && !dbDeleteOwnRow(connection, m_className, id, getString(kAttachableType, read),
                               getLongLong(kAttachableId, read)))
            return false;
        // Comes last, since the id and the holder fields are needed up to the DELETE above. If a
        // later step of the surrounding delete fails, the snapshot taken in remove() puts these
        // members back.
        initReservedMembers();
        return true;
    });
}
