/*
 * Implements a record of named, typed members, held as heap-allocated QVariants that the record
 * owns. A member keeps its type: setters create it or overwrite a value of the same type and
 * otherwise return false, except that whole numbers and doubles convert. Getters that find no
 * suitable value return a default and set ok to false. Nested records are shared pointers; set and
 * append methods store clones, adopt methods the given object, and both make this record the
 * parent. Copying is deep. Records with m_activeRecord set carry reserved members, which can be
 * reset when a clone is stored.
 */
#include "hintent/chintent.h"

#include <cmath>
#include <limits>

// These stay 0 until registerValueTypes has run; the code below compares with lookup functions
// such as hintentType() instead, which do not depend on the order of static initialisation.
int CHIntent::HIntentType = 0;
int CHIntent::HIntentListType = 0;
int CHIntent::IntListType = 0;
int CHIntent::DoubleListType = 0;
int CHIntent::BoolListType = 0;

void CHIntent::registerValueTypes()
{
    HIntentType = qRegisterMetaType<HSharedPtr>("HSharedPtr");
    HIntentListType = qRegisterMetaType<HIntentList>("HIntentList");
    IntListType = qRegisterMetaType<IntList>("IntList");
    DoubleListType = qRegisterMetaType<DoubleList>("DoubleList");
    BoolListType = qRegisterMetaType<BoolList>("BoolList");
}

namespace {

const bool s_valueTypesRegistered = (CHIntent::registerValueTypes(), true);

// Constants of literal types only: record prototypes of other units use them during static initialisation.
// The length comes from the array, as strlen is no constant expression for every compiler.
template <int N>
constexpr QLatin1String latin1(const char (&text)[N])
{
    // N counts the terminating zero: "h_id" is an array of 5, giving length 4.
    return QLatin1String(text, N - 1);
}

constexpr QLatin1String kHId = latin1("h_id");
constexpr QLatin1String kAttachableId = latin1("attachable_id");
constexpr QLatin1String kAttachableType = latin1("attachable_type");
constexpr QLatin1String kCreatedAt = latin1("created_at");
constexpr QLatin1String kUpdateAt = latin1("update_at");

// These are returned together with ok false; as a member can hold the same number, ok has to be
// tested, not the value.
const qlonglong kLongLongDefault = -3276890;
const double kDoubleDefault = -65335.0;
const qlonglong kIntItemDefault = -32768;

// The whole part of a double, clamped to the 64-bit range (a plain cast of a value outside it is undefined).
qlonglong wholePart(double value)
{
    // Both range comparisons are false for NaN, so it has to be caught first.
    if (std::isnan(value))
        return 0;
    // As a double this constant rounds up to 2^63, the first value that no longer fits; 2.9 passes
    // both limits and becomes 2, and -2.9 becomes -2.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<qlonglong>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<qlonglong>::min();
    return qlonglong(value);
}

// Type ids looked up on use, valid also before this unit's static initialisation has run.
int hintentType() { return qMetaTypeId<HSharedPtr>(); }
int hintentListType() { return qMetaTypeId<HIntentList>(); }
int intListType() { return qMetaTypeId<IntList>(); }
int doubleListType() { return qMetaTypeId<DoubleList>(); }
int boolListType() { return qMetaTypeId<BoolList>(); }

bool isScalarType(int type)
{
    // Types that the scalar getters and convertMemberType may turn into one another; members of
    // the unique key are limited to them too.
    return type == QMetaType::LongLong || type == QMetaType::Bool || type == QMetaType::Double
           || type == QMetaType::QString;
}

// The cast is unchecked, so callers compare userType with T first.
template <class T> const T &stored(const QVariant *v) { return *static_cast<const T *>(v->constData()); }
// data() detaches the QVariant first, so a write does not reach another QVariant sharing the same
// contents.
template <class T> T &storedMutable(QVariant *v) { return *static_cast<T *>(v->data()); }

} // namespace

CHIntent::CHIntent() : m_className(QStringLiteral("CHIntent")) {}

CHIntent::CHIntent(const QString &className) : m_className(className) {}

CHIntent::CHIntent(const CHIntent &other) { copyFrom(other); }

CHIntent &CHIntent::operator=(const CHIntent &other)
{
    // Without this test clear would empty the source before the copy.
    if (this == &other)
        return *this;
    clear();
    copyFrom(other);
    return *this;
}

CHIntent::~CHIntent() { clear(); }

// Derived records override this to create their own class, so that adoptClone keeps the dynamic
// type of a nested record.
CHIntent *CHIntent::clone() const { return new CHIntent(*this); }

CHIntent *CHIntent::create() const { return new CHIntent(); }

bool CHIntent::addUniqueKeyMember(const QString &name)
{
    // The member must already exist with a scalar type, so keys are added after the members; a
    // second add of the same name is refused.
    if (!isScalarType(memberType(name)) || m_uniqueKeyMembers.contains(name))
        return false;
    m_uniqueKeyMembers.append(name);
    return true;
}

QVariant *CHIntent::findMember(const QString &name) const
{
    // The result still belongs to the map and ends with removeMember or clear.
    if (name.isEmpty() || m_members.isEmpty())
        return nullptr;
    return m_members.value(name, nullptr);
}

int CHIntent::memberType(const QString &name) const
{
    const QVariant *v = findMember(name);
    return v ? v->userType() : 0;
}

int CHIntent::listSize(const QString &name) const
{
    const QVariant *v = findMember(name);
    // -1 sets a missing or non-list member apart from an empty list, which gives 0.
    if (!v)
        return -1;
    int type = v->userType();
    if (type == QMetaType::QStringList)
        return stored<QStringList>(v).size();
    if (type == intListType())
        return stored<IntList>(v).size();
    if (type == doubleListType())
        return stored<DoubleList>(v).size();
    if (type == boolListType())
        return stored<BoolList>(v).size();
    if (type == hintentListType())
        return stored<HIntentList>(v).size();
    return -1;
}

// ---- getters ----

namespace {

// A scalar value of the member, converted as QVariant converts; lists and records never convert.
template <class T>
T scalarValue(const QVariant *v, int targetType, const T &fallback, bool &ok)
{
    ok = false;
    if (!v)
        return fallback;
    int type = v->userType();
    if (type == targetType) {
        ok = true;
        return stored<T>(v);
    }
    if (!isScalarType(type))
        return fallback;
    // ok only tells that the member is scalar, not that its text could be read: "abc" asked for as
    // a whole number gives 0 with ok true.
    ok = true;
    return v->value<T>();
}

} // namespace

qlonglong CHIntent::getLongLong(const QString &name, bool &ok) const
{
    return scalarValue<qlonglong>(findMember(name), QMetaType::LongLong, kLongLongDefault, ok);
}

int CHIntent::getInt(const QString &name, bool &ok) const { return int(getLongLong(name, ok)); }

bool CHIntent::getBool(const QString &name, bool &ok) const
{
    return scalarValue<bool>(findMember(name), QMetaType::Bool, false, ok);
}

double CHIntent::getDouble(const QString &name, bool &ok) const
{
    return scalarValue<double>(findMember(name), QMetaType::Double, kDoubleDefault, ok);
}

QString CHIntent::getString(const QString &name, bool &ok) const
{
    const QVariant *v = findMember(name);
    // A text list with one entry reads like plain text; with none or several the result is empty,
    // still with ok true.
    if (v && v->userType() == QMetaType::QStringList) {
        ok = true;
        const QStringList &list = stored<QStringList>(v);
        return list.size() == 1 ? list.first() : QString();
    }
    return scalarValue<QString>(v, QMetaType::QString, QString(), ok);
}

namespace {

template <class T>
T exactValue(const QVariant *v, int type, bool &ok)
{
    ok = v && v->userType() == type;
    return ok ? stored<T>(v) : T();
}

} // namespace

QStringList CHIntent::getStringList(const QString &name, bool &ok) const
{
    return exactValue<QStringList>(findMember(name), QMetaType::QStringList, ok);
}

IntList CHIntent::getIntList(const QString &name, bool &ok) const
{
    return exactValue<IntList>(findMember(name), intListType(), ok);
}

DoubleList CHIntent::getDoubleList(const QString &name, bool &ok) const
{
    return exactValue<DoubleList>(findMember(name), doubleListType(), ok);
}

BoolList CHIntent::getBoolList(const QString &name, bool &ok) const
{
    return exactValue<BoolList>(findMember(name), boolListType(), ok);
}

HIntentList CHIntent::getHIntentList(const QString &name, bool &ok) const
{
    // The list is copied but its pointers still lead to the stored records, so changes made
    // through them show up in this record.
    return exactValue<HIntentList>(findMember(name), hintentListType(), ok);
}

// Serves the item getters, with List naming the exact member type. A missing member, another type
// or an index outside 0 to size - 1 yields the fallback and ok false.
template <class List>
typename List::value_type CHIntent::listItem(const QString &name, int index,
                                             const typename List::value_type &fallback, bool &ok) const
{
    const QVariant *v = findMember(name);
    ok = false;
    if (!v || v->userType() != qMetaTypeId<List>())
        return fallback;
    const List &list = stored<List>(v);
    if (index < 0 || index >= list.size())
        return fallback;
    ok = true;
    return list.at(index);
}

QString CHIntent::getStringListItem(const QString &name, int index, bool &ok) const
{
    return listItem<QStringList>(name, index, QString(), ok);
}

qlonglong CHIntent::getIntListItem(const QString &name, int index, bool &ok) const
{
    return listItem<IntList>(name, index, kIntItemDefault, ok);
}

double CHIntent::getDoubleListItem(const QString &name, int index, bool &ok) const
{
    return listItem<DoubleList>(name, index, kDoubleDefault, ok);
}

bool CHIntent::getBoolListItem(const QString &name, int index, bool &ok) const
{
    return listItem<BoolList>(name, index, false, ok);
}

HSharedPtr CHIntent::getHIntentListItem(const QString &name, int index, bool &ok) const
{
    return listItem<HIntentList>(name, index, HSharedPtr(), ok);
}

HSharedPtr CHIntent::getHIntent(const QString &name, bool &ok) const
{
    return exactValue<HSharedPtr>(findMember(name), hintentType(), ok);
}

HSharedPtr CHIntent::getHIntent(const QString &name) const
{
    bool ok;
    return getHIntent(name, ok);
}

HSharedPtr CHIntent::getHIntentByPath(const QStringList &path) const
{
    if (path.isEmpty())
        return HSharedPtr();
    // For the path Outer, Inner this reads Outer here and Inner in that record; a missing step
    // leaves null, which ends the loop and becomes the result.
    HSharedPtr current = getHIntent(path.first());
    for (int i = 1; current && i < path.size(); ++i)
        current = current->getHIntent(path.at(i));
    return current;
}

// ---- setters ----

namespace {

// Fills a member slot found or just made (null) in the member map, under the setters' type rule.
template <class T>
bool storeIn(QVariant *&slot, const T &value)
{
    // A null slot is an entry the caller's m_members[name] has just inserted; it is filled at
    // once, so no null stays in the map.
    if (!slot) {
        slot = new QVariant(qMetaTypeId<T>(), &value);
        return true;
    }
    // A slot of another type is refused and keeps its value; convertMemberType or removeMember
    // must come first to change the type.
    if (slot->userType() != qMetaTypeId<T>())
        return false;
    storedMutable<T>(slot) = value;
    return true;
}

} // namespace

// The empty name is turned away before m_members[name] can insert an entry for it.
template <class T>
bool CHIntent::setValue(const QString &name, const T &value)
{
    return !name.isEmpty() && storeIn(m_members[name], value);
}

// LONGLONG and DOUBLE members stand in for each other; the member keeps its type.
bool CHIntent::setLongLong(const QString &name, qlonglong value)
{
    if (name.isEmpty())
        return false;
    QVariant *&slot = m_members[name];
    if (slot && slot->userType() == QMetaType::Double)
        return storeIn(slot, double(value));
    return storeIn(slot, value);
}

bool CHIntent::setDouble(const QString &name, double value)
{
    if (name.isEmpty())
        return false;
    QVariant *&slot = m_members[name];
    // Writing 2.9 into a whole-number member stores 2, since the member's type wins over the
    // value's.
    if (slot && slot->userType() == QMetaType::LongLong)
        return storeIn(slot, wholePart(value));
    return storeIn(slot, value);
}

bool CHIntent::setBool(const QString &name, bool value) { return setValue<bool>(name, value); }

bool CHIntent::setString(const QString &name, const QString &value) { return setValue<QString>(name, value); }

bool CHIntent::setString(const QString &name, const char *value)
{
    return setValue<QString>(name, value ? QString::fromUtf8(value) : QString());
}

bool CHIntent::setString(const QString &name, const std::string &value)
{
    return setValue<QString>(name, QString::fromStdString(value));
}

bool CHIntent::setStringList(const QString &name, const QStringList &value)
{
    return setValue<QStringList>(name, value);
}

bool CHIntent::setIntList(const QString &name, const IntList &value) { return setValue<IntList>(name, value); }

bool CHIntent::setDoubleList(const QString &name, const DoubleList &value)
{
    return setValue<DoubleList>(name, value);
}

bool CHIntent::setBoolList(const QString &name, const BoolList &value) { return setValue<BoolList>(name, value); }

// Unlike the setters, appending does not create a member: the list must exist with exactly this
// type.
template <class List>
bool CHIntent::appendValue(const QString &name, const typename List::value_type &value)
{
    QVariant *v = findMember(name);
    if (!v || v->userType() != qMetaTypeId<List>())
        return false;
    storedMutable<List>(v).append(value);
    return true;
}

bool CHIntent::appendToStringList(const QString &name, const QString &value)
{
    return appendValue<QStringList>(name, value);
}

bool CHIntent::appendToIntList(const QString &name, qlonglong value) { return appendValue<IntList>(name, value); }

bool CHIntent::appendToDoubleList(const QString &name, double value) { return appendValue<DoubleList>(name, value); }

bool CHIntent::appendToBoolList(const QString &name, bool value) { return appendValue<BoolList>(name, value); }

// ---- nested objects ----

HSharedPtr CHIntent::adoptClone(const CHIntent &object, bool resetReserved)
{
    HSharedPtr copy(object.clone());
    // The clone took over the parent of its source, so it is set anew. initReservedMembers below
    // touches the clone itself; records nested in it keep their reserved values.
    copy->m_parent = this;
    if (resetReserved && copy->m_activeRecord)
        copy->initReservedMembers();
    return copy;
}

bool CHIntent::adoptHIntent(const QString &name, const HSharedPtr &object)
{
    // The given object itself is stored, without a clone, and its parent changes only when the
    // store succeeded.
    if (!object || !setValue<HSharedPtr>(name, object))
        return false;
    object->m_parent = this;
    return true;
}

bool CHIntent::adoptHIntentList(const QString &name, const HIntentList &list)
{
    if (!setValue<HIntentList>(name, list))
        return false;
    // Items are dereferenced without a test, so the list must not hold null pointers.
    for (const HSharedPtr &item : list)
        item->m_parent = this;
    return true;
}

bool CHIntent::adoptIntoHIntentList(const QString &name, const HSharedPtr &object)
{
    QVariant *v = findMember(name);
    if (!object || !v || v->userType() != hintentListType())
        return false;
    storedMutable<HIntentList>(v).append(object);
    object->m_parent = this;
    return true;
}

bool CHIntent::setHIntent(const QString &name, const CHIntent *object, bool resetReserved)
{
    if (name.isEmpty() || !object)
        return false;
    const QVariant *v = findMember(name);
    if (v && v->userType() != hintentType())
        return false;
    // The clone is finished before the old record is released, so the record already stored under
    // this name may be passed in.
    return setValue<HSharedPtr>(name, adoptClone(*object, resetReserved));
}

bool CHIntent::setHIntent(const QString &name, const HSharedPtr &object, bool resetReserved)
{
    return setHIntent(name, object.data(), resetReserved);
}

bool CHIntent::setHIntentList(const QString &name, const HIntentList &list, bool resetReserved)
{
    if (name.isEmpty())
        return false;
    const QVariant *v = findMember(name);
    if (v && v->userType() != hintentListType())
        return false;
    HIntentList copies;
    copies.reserve(list.size());
    for (const HSharedPtr &item : list) {
        // Null items are dropped, so a list of three with one null is stored as two.
        if (item)
            copies.append(adoptClone(*item, resetReserved));
    }
    return setValue<HIntentList>(name, copies);
}

bool CHIntent::appendToHIntentList(const QString &name, const CHIntent *object, bool resetReserved)
{
    QVariant *v = findMember(name);
    if (!object || !v || v->userType() != hintentListType())
        return false;
    storedMutable<HIntentList>(v).append(adoptClone(*object, resetReserved));
    return true;
}

bool CHIntent::appendToHIntentList(const QString &name, const HSharedPtr &object, bool resetReserved)
{
    return appendToHIntentList(name, object.data(), resetReserved);
}

// ---- removing, clearing, converting ----

bool CHIntent::replaceStringList(const QString &name, const QStringList &value)
{
    // Only a record list makes way; a member of another type stays, and setStringList refuses it
    // unless it is a text list.
    if (memberType(name) == hintentListType())
        removeMember(name);
    return setStringList(name, value);
}

bool CHIntent::replaceHIntentList(const QString &name, const HIntentList &list, bool resetReserved)
{
    if (memberType(name) == StringListType)
        removeMember(name);
    return setHIntentList(name, list, resetReserved);
}

bool CHIntent::removeMember(const QString &name)
{
    QVariant *v = findMember(name);
    if (!v)
        return false;
    // m_uniqueKeyMembers is not touched, so a member that convertMemberType removes and inserts
    // again remains part of the key.
    m_members.remove(name);
    delete v;
    return true;
}

namespace {

template <class List> bool removeItem(QVariant *v, int index)
{
    List &list = storedMutable<List>(v);
    if (index < 0 || index >= list.size())
        return false;
    list.removeAt(index);
    return true;
}

} // namespace

bool CHIntent::removeListItem(const QString &name, int index)
{
    QVariant *v = findMember(name);
    if (!v)
        return false;
    int type = v->userType();
    if (type == QMetaType::QStringList)
        return removeItem<QStringList>(v, index);
    if (type == intListType())
        return removeItem<IntList>(v, index);
    if (type == doubleListType())
        return removeItem<DoubleList>(v, index);
    if (type == boolListType())
        return removeItem<BoolList>(v, index);
    if (type == hintentListType())
        return removeItem<HIntentList>(v, index);
    return false;
}

void CHIntent::clear()
{
    // The map holds plain pointers, so the values are deleted before the entries go.
    // m_activeRecord and m_uniqueKeyMembers stay as they are; in operator= copyFrom overwrites
    // them next.
    qDeleteAll(m_members);
    m_members.clear();
    m_className = QString();
    m_parent = nullptr;
}

bool CHIntent::convertMemberType(const QString &name, int typeId)
{
    int type = memberType(name);
    if (type == 0)
        return false;
    if (type == typeId)
        return true;
    if (!isScalarType(type) || !isScalarType(typeId))
        return false;
    // ok needs no test, as both types are known to be scalar. The text 12 converted to LongLong
    // gives 12, and text without a number gives 0.
    bool ok;
    QVariant converted;
    switch (typeId) {
    case QMetaType::LongLong: converted = getLongLong(name, ok); break;
    case QMetaType::Bool: converted = getBool(name, ok); break;
    case QMetaType::Double: converted = getDouble(name, ok); break;
    default: converted = getString(name, ok); break;
    }
    // The old value is removed after it was read; a setter could not do this, because it keeps the
    // existing type.
    removeMember(name);
    m_members.insert(name, new QVariant(converted));
    return true;
}

bool CHIntent::convertMemberToList(const QString &name)
{
    const QVariant *v = findMember(name);
    if (!v)
        return false;
    int type = v->userType();
    QVariant list;
    if (type == hintentType()) {
        // This copy of the pointer keeps the record alive, as removeMember deletes the QVariant
        // that held it. A null record becomes an empty list.
        HSharedPtr object = stored<HSharedPtr>(v);
        removeMember(name);
        return adoptHIntentList(name, object ? HIntentList{object} : HIntentList());
    }
    // The value is copied into the list before removeMember deletes v. A member that is a list
    // already ends in the last branch with false.
    if (type == QMetaType::Double)
        list = QVariant::fromValue(DoubleList{stored<double>(v)});
    else if (type == QMetaType::QString)
        list = QVariant::fromValue(QStringList{stored<QString>(v)});
    else if (type == QMetaType::LongLong)
        list = QVariant::fromValue(IntList{stored<qlonglong>(v)});
    else if (type == QMetaType::Bool)
        list = QVariant::fromValue(BoolList{stored<bool>(v)});
    else
        return false;
    removeMember(name);
    m_members.insert(name, new QVariant(list));
    return true;
}

// ---- reserved members ----

bool CHIntent::isReservedMember(const QString &name)
{
    return name == kHId || name == kAttachableId || name == kAttachableType || name == kCreatedAt
           || name == kUpdateAt;
}

void CHIntent::initReservedMembers()
{
    setLongLong(kHId, -1);
    setLongLong(kAttachableId, -1);
    setString(kAttachableType, QString());
    setString(kCreatedAt, QString());
    setString(kUpdateAt, QString());
}

void CHIntent::enableActiveRecord()
{
    // The flag makes later clones and resets include these members; without it they are left
    // alone.
    initReservedMembers();
    m_activeRecord = true;
}

void CHIntent::removeReservedMembers()
{
    // m_activeRecord stays set, so a later reset creates these members again.
    for (QLatin1String name : {kHId, kAttachableId, kAttachableType, kCreatedAt, kUpdateAt})
        removeMember(name);
}

void CHIntent::resetReservedMembersRecursively()
{
    // Nested records are visited even when this one has no reserved members of its own, as each
    // decides by its own flag.
    for (QVariant *v : qAsConst(m_members)) {
        int type = v->userType();
        if (type == hintentType()) {
            if (const HSharedPtr &object = stored<HSharedPtr>(v))
                object->resetReservedMembersRecursively();
        } else if (type == hintentListType()) {
            for (const HSharedPtr &item : stored<HIntentList>(v)) {
                if (item)
                    item->resetReservedMembersRecursively();
            }
        }
    }
    // This waits until the loop is done, because it can insert members and would disturb the
    // running iteration.
    if (m_activeRecord)
        initReservedMembers();
}

// ---- copies ----

void CHIntent::copyFrom(const CHIntent &other)
{
    if (this == &other)
        return;
    // For a nested clone this is only provisional: adoptClone replaces it with the new owner.
    m_parent = other.m_parent;
    m_className = other.m_className;
    m_activeRecord = other.m_activeRecord;
    m_uniqueKeyMembers = other.m_uniqueKeyMembers;
    for (auto it = other.m_members.constBegin(); it != other.m_members.constEnd(); ++it) {
        const QVariant *v = it.value();
        QVariant *copy;
        if (v->userType() == hintentType()) {
            const HSharedPtr &object = stored<HSharedPtr>(v);
            // false keeps the reserved values, so a copy has the same h_id as its source all the
            // way down.
            copy = new QVariant(QVariant::fromValue(object ? adoptClone(*object, false) : HSharedPtr()));
        } else if (v->userType() == hintentListType()) {
            HIntentList copies;
            for (const HSharedPtr &item : stored<HIntentList>(v)) {
                if (item)
                    copies.append(adoptClone(*item, false));
            }
            copy = new QVariant(QVariant::fromValue(copies));
        } else {
            copy = new QVariant(*v);
        }
        // insert would overwrite the pointer and lose the old value, so that is deleted first.
        // Members the source lacks are kept, which is why operator= clears beforehand.
        delete m_members.value(it.key(), nullptr);
        m_members.insert(it.key(), copy);
    }
}

bool CHIntent::copyMembersTo(const HSharedPtr &target, const QStringList &skipMembers) const
{
    if (!target)
        return false;
    bool any = false;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const QString &name = it.key();
        // With members h_id, Name and Name__attr, only Name is copied.
        if (isReservedMember(name) || name.contains(QLatin1String("__attr")) || skipMembers.contains(name))
            continue;
        // True tells that a member passed the filter, not that the target took it: the setters
        // refuse a target member of another type, and their answers are not used.
        any = true;
        const QVariant *v = it.value();
        int type = v->userType();
        if (type == QMetaType::LongLong)
            target->setLongLong(name, stored<qlonglong>(v));
        else if (type == QMetaType::Bool)
            target->setBool(name, stored<bool>(v));
        else if (type == QMetaType::Double)
            target->setDouble(name, stored<double>(v));
        else if (type == QMetaType::QString)
            target->setString(name, stored<QString>(v));
        else if (type == QMetaType::QStringList)
            target->setStringList(name, stored<QStringList>(v));
        else if (type == intListType())
            target->setIntList(name, stored<IntList>(v));
        else if (type == doubleListType())
            target->setDoubleList(name, stored<DoubleList>(v));
        else if (type == boolListType())
            target->setBoolList(name, stored<BoolList>(v));
        else if (type == hintentType())
            target->setHIntent(name, stored<HSharedPtr>(v), true);
        else if (type == hintentListType())
            target->setHIntentList(name, stored<HIntentList>(v), true);
    }
    return any;
}

bool CHIntent::copyMembersTo(const HSharedPtr &source, const HSharedPtr &target, const QStringList &skipMembers)
{
    return source && source->copyMembersTo(target, skipMembers);
}

int CHIntent::typeIdFromTypeName(const QString &typeName)
{
    const QString word = typeName.trimmed().toUpper();
    const QHash<QString, int> types = {
        {QStringLiteral("LONGLONG"), QMetaType::LongLong},
        {QStringLiteral("BOOL"), QMetaType::Bool},
        {QStringLiteral("DOUBLE"), QMetaType::Double},
        {QStringLiteral("STRING"), QMetaType::QString},
        {QStringLiteral("STRINGLIST"), QMetaType::QStringList},
        {QStringLiteral("INTLIST"), intListType()},
        {QStringLiteral("DOUBLELIST"), doubleListType()},
        {QStringLiteral("BOOLLIST"), boolListType()},
        {QStringLiteral("HINTENT"), hintentType()},
        {QStringLiteral("HINTENTLIST"), hintentListType()},
    };
    // 0, the value memberType gives for a missing member, stands for an unknown name; " bool " is
    // trimmed and capitalised to BOOL first.
    return types.value(word, 0);
}
