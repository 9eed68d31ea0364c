// CHIntent: the record type of the agent, a named bag of typed members that may nest further records.
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <string>

namespace Json {
class Value;
}

// Table mapping
class CDBConnection;
class CDBStatement;

// XML forms
QT_FORWARD_DECLARE_CLASS(QXmlStreamReader)
QT_FORWARD_DECLARE_CLASS(QXmlStreamWriter)

class CHIntent;

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qlonglong> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

Q_DECLARE_METATYPE(HSharedPtr)

class CHIntent
{
public:
    // Type ids of the member value types: the scalar ones are fixed, the five registered ones are
    // assigned by registerValueTypes during static initialisation.
    enum ScalarType {
        LongLongType = QMetaType::LongLong,
        BoolType = QMetaType::Bool,
        DoubleType = QMetaType::Double,
        StringType = QMetaType::QString,
        StringListType = QMetaType::QStringList
    };
    static int HIntentType;
    static int HIntentListType;
    static int IntListType;
    static int DoubleListType;
    static int BoolListType;
    static void registerValueTypes();

    CHIntent();
    explicit CHIntent(const QString &className);
    CHIntent(const CHIntent &other);
    virtual CHIntent &operator=(const CHIntent &other);
    virtual ~CHIntent();
    virtual CHIntent *clone() const;
    virtual CHIntent *create() const;

    // Row persistence of active-record objects (chintentrow.cpp).
    virtual int save(int attachableId, const QString &attachableType);
    virtual int update(bool write);
    virtual bool remove();

    // Identity
    void setClassName(const QString &name) { m_className = name; }
    QString className() const { return m_className; }
    void setParent(CHIntent *parent) { m_parent = parent; }
    CHIntent *parent() const { return m_parent; }
    bool isActiveRecord() const { return m_activeRecord; }
    QStringList uniqueKeyMembers() const { return m_uniqueKeyMembers; }
    bool addUniqueKeyMember(const QString &name);

    // Member queries
    QVariant *findMember(const QString &name) const;
    bool hasMember(const QString &name) const { return m_members.contains(name); }
    int memberType(const QString &name) const;
    QStringList memberNames() const { return m_members.keys(); }
    int listSize(const QString &name) const;

    // Scalar getters: the value, converted as QVariant converts; the default with ok false otherwise.
    qlonglong getLongLong(const QString &name, bool &ok) const;
    int getInt(const QString &name, bool &ok) const;
    bool getBool(const QString &name, bool &ok) const;
    double getDouble(const QString &name, bool &ok) const;
    QString getString(const QString &name, bool &ok) const;
    QStringList getStringList(const QString &name, bool &ok) const;

    // List getters: only for a member of exactly that type.
    IntList getIntList(const QString &name, bool &ok) const;
    DoubleList getDoubleList(const QString &name, bool &ok) const;
    BoolList getBoolList(const QString &name, bool &ok) const;
    HIntentList getHIntentList(const QString &name, bool &ok) const;

    QString getStringListItem(const QString &name, int index, bool &ok) const;
    qlonglong getIntListItem(const QString &name, int index, bool &ok) const;
    double getDoubleListItem(const QString &name, int index, bool &ok) const;
    bool getBoolListItem(const QString &name, int index, bool &ok) const;
    HSharedPtr getHIntentListItem(const QString &name, int index, bool &ok) const;

    // The stored object itself, shared, not copied.
    HSharedPtr getHIntent(const QString &name, bool &ok) const;
    HSharedPtr getHIntent(const QString &name) const;
    HSharedPtr getHIntentByPath(const QStringList &path) const;

    // Setters: create the member or replace a member of the same type; LONGLONG and DOUBLE stand in
    // for each other; any other type clash, or an empty name, is refused.
    bool setLongLong(const QString &name, qlonglong value);
    bool setDouble(const QString &name, double value);
    bool setBool(const QString &name, bool value);
    bool setString(const QString &name, const QString &value);
    bool setString(const QString &name, const char *value);
    bool setString(const QString &name, const std::string &value);
    bool setStringList(const QString &name, const QStringList &value);
    bool setIntList(const QString &name, const IntList &value);
    bool setDoubleList(const QString &name, const DoubleList &value);
    bool setBoolList(const QString &name, const BoolList &value);

    bool appendToStringList(const QString &name, const QString &value);
    bool appendToIntList(const QString &name, qlonglong value);
    bool appendToDoubleList(const QString &name, double value);
    bool appendToBoolList(const QString &name, bool value);

    // Nested objects are stored as clones whose parent is this object.
    bool setHIntent(const QString &name, const CHIntent *object, bool resetReserved = false);
    bool setHIntent(const QString &name, const HSharedPtr &object, bool resetReserved = false);
    bool setHIntentList(const QString &name, const HIntentList &list, bool resetReserved = false);
    bool appendToHIntentList(const QString &name, const HSharedPtr &object, bool resetReserved = false);
    bool appendToHIntentList(const QString &name, const CHIntent *object, bool resetReserved = false);

    // As the two list setters, but a text list and an object list replace each other: a JSON
    // reader cannot tell the kind of an empty array and types it as a text list.
    bool replaceStringList(const QString &name, const QStringList &value);
    bool replaceHIntentList(const QString &name, const HIntentList &list, bool resetReserved = false);

    // Readers hand over an object they built and hold alone: stored as it is, not copied, under
    // the setters' type rule, with this object as its parent.
    bool adoptHIntent(const QString &name, const HSharedPtr &object);
    bool adoptHIntentList(const QString &name, const HIntentList &list);
    bool adoptIntoHIntentList(const QString &name, const HSharedPtr &object);

    bool removeMember(const QString &name);
    bool removeListItem(const QString &name, int index);
    void clear();
    bool convertMemberType(const QString &name, int typeId);
    bool convertMemberToList(const QString &name);

    // Reserved members of the table mapping
    static bool isReservedMember(const QString &name);
    void initReservedMembers();
    void enableActiveRecord();
    void removeReservedMembers();
    void resetReservedMembersRecursively();

    // Copies
    void copyFrom(const CHIntent &other);
    bool copyMembersTo(const HSharedPtr &target, const QStringList &skipMembers = QStringList()) const;
    static bool copyMembersTo(const HSharedPtr &source, const HSharedPtr &target,
                              const QStringList &skipMembers = QStringList());

    static int typeIdFromTypeName(const QString &typeName);

    // Class registry
    static void registerClass(const QString &className, const HSharedPtr &prototype);
    static CHIntent *createInstance(const QString &className, bool generic);
    static HSharedPtr findPrototype(const QString &className);
    static bool isClassRegistered(const QString &className);
    static QStringList registeredClassNames();
    static void dumpRegisteredClasses();

    // JSON text
    QString toJsonText() const;
    void writeJson(QString &out) const;
    static QString escapeJsonString(const QString &text);
    static HSharedPtr fromJson(const QString &text);
    static HSharedPtr fromJsonValue(const Json::Value &value, const QString &className = QStringLiteral("anonymous"));

    // Record files "/opt/vyn/vital/<name>.json". A file that is not a JSON object is set aside
    // only by a thread holding the records lock. A load finds the record, none (no file, an empty
    // one, or one set aside), or a file that exists but cannot be opened or read (an ERROR; the
    // file stays as it is).
    enum RecordLoad { RecordLoaded, RecordAbsent, RecordUnreadable };
    static HSharedPtr loadFromJsonFile(const QString &name, bool &ok);
    static HSharedPtr loadFromJsonFile(const QString &name, RecordLoad &outcome);
    static void saveToJsonFile(const HSharedPtr &object, const QString &name, bool &ok);
    static bool removeJsonFile(const QString &name);
    static QString jsonFilePath(const QString &name);

    // XML forms (chintentxml.cpp): the attribute form of ordinary XML, the typed form of any object,
    // and the plain form into registered record classes. A null result stands for no object.
    QString toXml(bool attributeForm) const;
    static HSharedPtr fromXmlFile(const QString &path);
    static HSharedPtr fromXml(const QString &text);
    static HSharedPtr fromTypedXml(const QString &text);
    static HSharedPtr fromPlainXml(const QString &text);
    static HSharedPtr fromXmlReader(QXmlStreamReader &reader, bool attributeForm);
    void writeXmlAttributeForm(QXmlStreamWriter &writer, const QString &elementName = QString()) const;
    void writeXmlAttributes(QXmlStreamWriter &writer) const;
    void writeXmlTypedForm(QXmlStreamWriter &writer) const;
    static HSharedPtr readXmlAttributeForm(QXmlStreamReader &reader, QString &elementName, CHIntent *parent,
                                           bool &error);
    static HSharedPtr readXmlTypedForm(QXmlStreamReader &reader, QString &elementName, bool &error);
    static void readXmlTypedListMember(QXmlStreamReader &reader, const QString &typeWord, const QString &elementName,
                                       const QString &memberName, CHIntent *target, bool &error);
    static HSharedPtr readXmlPlainForm(QXmlStreamReader &reader, QString &elementName, CHIntent *parent,
                                       bool &error);

    // Table mapping (chintenttable.cpp): one table per class, one column per member, a link
    // table per holder class. Names reach SQL only when they are plain SQL identifiers.
    static bool isSqlName(const QString &name);
    static QString typeNameFromTypeId(int typeId);
    QString columnName(const QString &name, const QVariant *value = nullptr) const;
    QString sqlColumnType(const QString &name, const QVariant *value = nullptr) const;
    bool toSqlValue(const QString &name, int index, CDBStatement *statement, const QVariant *value) const;
    bool beginOrCommit(const QSharedPointer<CDBConnection> &connection, bool begin) const;
    bool rollback(const QSharedPointer<CDBConnection> &connection) const;
    bool executeStatement(const QSharedPointer<CDBConnection> &connection, const QString &sql,
                          bool rollbackOnFailure) const;
    int checkTableSchema(const QSharedPointer<CDBConnection> &connection);
    bool createTable();
    static bool createAllTables();
    static QStringList listTables();
    static bool dropTable(const QStringList &tableNames);
    static bool queryHasRow(const QString &sql, bool &ok);

    // Row persistence (chintentrow.cpp)
    bool validateForSave() const;
    int insertRow(const QSharedPointer<CDBConnection> &connection, int attachableId, const QString &attachableType);
    bool insertChildren(const QSharedPointer<CDBConnection> &connection, const HSharedPtr &child,
                        const QString &holderClass, int holderId, const QString &memberName);
    int syncRow(const QSharedPointer<CDBConnection> &connection, bool write, bool ownTransaction);
    // Makes the object that a stored row of the named class is read into; null for a class it does not know.
    using RowMaker = std::function<HSharedPtr(const QString &className)>;
    // Reads the row that h_id names into the members this object has, and its nested rows through
    // the links into objects that make gives. The row id, or 0 when the row cannot be read.
    int readRowTree(const QSharedPointer<CDBConnection> &connection, const RowMaker &make);
    // Child row id to child class "_h_" member name; ok false when the links cannot be read.
    QMultiMap<int, QString> selectChildLinks(const QSharedPointer<CDBConnection> &connection,
                                             const QString &memberName, const QString &className, int rowId,
                                             bool &ok) const;
    bool deleteChildRow(const QSharedPointer<CDBConnection> &connection, int childId, const QString &childClass,
                        const QString &memberName, int holderId, const QString &holderClass);
    bool deleteRow(const QSharedPointer<CDBConnection> &connection, bool ownTransaction);

    // Queries (chintentquery.cpp)
    QString orderByClause(const QString &orderMember, bool ascending) const;
    QString buildSelectQuery(const QString &member, const QString &value, int offset, int count,
                             const QString &orderMember, bool ascending, bool withAttachable) const;
    QString buildSelectQueryMulti(const QStringList &members, const QStringList &values, int offset, int count,
                                  const QString &orderMember, bool ascending, bool withAttachable) const;
    QString buildSelectQueryWhere(const QString &condition, int offset, int count, const QString &orderMember,
                                  bool ascending) const;
    static bool exists(const QString &className, bool &ok, const QString &member, const QString &value);
    static bool exists(const QString &className, bool &ok, const QStringList &members, const QStringList &values);
    static int count(const QString &className);
    static bool resolveQueryClass(const QString &className, QStringList &references);
    static QString resolveQueryColumn(const QString &reference);
    static HSharedPtr loadFromQuery(const HSharedPtr &object, const QString &query, bool &ok);
    static HIntentList loadAllFromQuery(const QString &query, const QString &className, bool &ok);
    static HSharedPtr findFirst(const QString &className, bool &ok, const QString &member, const QString &value);
    static HSharedPtr findFirst(const QString &className, bool &ok, const QStringList &members,
                                const QStringList &values);
    static HSharedPtr findFirst(const QString &className, bool &ok);
    static HSharedPtr findFirstWhere(const QString &className, bool &ok, const QString &condition);
    static HIntentList findAll(const QString &className, bool &ok, const QString &member, const QString &value,
                               int offset, int count, const QString &orderMember, bool ascending);
    static HIntentList findAll(const QString &className, bool &ok, const QStringList &members,
                               const QStringList &values, int offset, int count, const QString &orderMember,
                               bool ascending);
    static HIntentList findAllWhere(const QString &className, bool &ok, const QString &condition, int offset,
                                    int count, const QString &orderMember, bool ascending);
    static HIntentList findAllOrdered(const QString &className, bool &ok, int offset, int count,
                                      const QString &orderMember, bool ascending);
    static HIntentList query(QStringList &selections, bool &ok, const QString &condition, QString &groupBy,
                             bool distinct, int offset, int count);
    static bool deleteRowsByQuery(const HSharedPtr &prototype, const QSharedPointer<CDBConnection> &connection,
                                  const QString &query);
    static bool removeByQuery(const HSharedPtr &prototype, const QString &query);
    static bool removeWhere(const QString &className, const QString &member, const QString &value);
    static bool removeWhere(const QString &className, const QStringList &members, const QStringList &values);
    static bool removeAll(const QString &className);

private:
    template <class T> bool setValue(const QString &name, const T &value);
    template <class List> bool appendValue(const QString &name, const typename List::value_type &value);
    template <class List>
    typename List::value_type listItem(const QString &name, int index, const typename List::value_type &fallback,
                                       bool &ok) const;
    HSharedPtr adoptClone(const CHIntent &object, bool resetReserved);
    class CJsonNames;
    static CHIntent *readJsonObject(const Json::Value &value, const QString &className, CJsonNames &names);
    void readJsonArray(const QString &name, const Json::Value &array, CJsonNames &names);

    QHash<QString, QVariant *> m_members;
    CHIntent *m_parent = nullptr;
    QString m_className;
    bool m_activeRecord = false;
    QStringList m_uniqueKeyMembers;
};

// The base of every record class and namespace object: such a class supplies its destructor,
// clone and create.
class CHIntentInheritor : public CHIntent
{
public:
    using CHIntent::CHIntent;
    CHIntent *clone() const override = 0;
    CHIntent *create() const override = 0;
};

// One static object per record class: builds the class's prototype and registers it by name.
template <class T>
class CHIntentRegistrar
{
public:
    explicit CHIntentRegistrar(const QString &className) : m_prototype(new T)
    {
        CHIntent::registerClass(className, m_prototype);
    }

private:
    HSharedPtr m_prototype;
};
