#include "migrationsequence/migrationsequence.h"

#include "constants/constants.h"
#include "global/global.h"
#include "hintent/cdbconnection.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/cdbstatement.h"
#include "hintent/cpooledconnection.h"
#include "hintent/crecordslock.h"
#include "hintent/cvynteskdetails.h"
#include "hintent/dbsupport.h"
#include "logger/logger.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <sqlite3.h>

#include <vector>

namespace {

const QString kRecordName = QStringLiteral("CVYNTeskDetails");
const QString kVersionMember = QStringLiteral("vynversionDB");
const QString kDatabaseFile = QStringLiteral("vyn.pdb");
const QString kVersionFile = QStringLiteral("vynversion.txt");

void logInfo(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
}

QString runningVersion() { return QString::fromLatin1(vynconst::kVersionRecord); }

// The first count sections of a version text, read as decimal numbers; a missing or
// non-numeric section reads 0.
std::vector<long long> versionFields(const QString &text, QChar separator, int count)
{
    const QStringList sections = text.split(separator);
    std::vector<long long> fields;
    for (int i = 0; i < count; ++i)
        fields.push_back(i < sections.size() ? sections.at(i).toLongLong(nullptr, 10) : 0);
    return fields;
}

QString dotted(QString version) { return version.replace(QLatin1Char('_'), QLatin1Char('.')); }

// The version record, or null when there is none; unreadable: its file exists but cannot be read
// (it must then not be replaced).
HSharedPtr loadRecord(bool &unreadable)
{
    CHIntent::RecordLoad outcome = CHIntent::RecordAbsent;
    HSharedPtr record = CHIntent::loadFromJsonFile(kRecordName, outcome);
    unreadable = outcome == CHIntent::RecordUnreadable;
    return outcome == CHIntent::RecordLoaded ? record : HSharedPtr();
}

HSharedPtr defaultRecord() { return HSharedPtr(new CVYNTeskDetails); }

// Writes the record under the lock the caller holds, clearing what crashed saves left first.
int saveRecord(const CRecordsLock &lock, const HSharedPtr &record, const QString &message)
{
    lock.removeLeftoverTemporaries(kRecordName);
    bool ok = false;
    CHIntent::saveToJsonFile(record, kRecordName, ok);
    if (!ok)
        return 1;
    if (!message.isEmpty())
        logInfo(message);
    return 0;
}

// The record is rewritten only when it carries another version.
int updateVersion(const CRecordsLock &lock, const HSharedPtr &record)
{
    bool ok = false;
    if (record->getString(kVersionMember, ok) == runningVersion())
        return 0;
    record->setString(kVersionMember, runningVersion());
    return saveRecord(lock, record, QString());
}

// A neutral value of the type for a member of a table's prototype; false for an unknown type.
bool setNeutralValue(CHIntent &object, const QString &member, int type)
{
    switch (type) {
    case QMetaType::LongLong: return object.setLongLong(member, 0);
    case QMetaType::Bool: return object.setBool(member, false);
    case QMetaType::Double: return object.setDouble(member, 0.0);
    case QMetaType::QString: return object.setString(member, QString());
    case QMetaType::QStringList: return object.setStringList(member, QStringList());
    default: break;
    }
    if (type == CHIntent::IntListType)
        return object.setIntList(member, IntList());
    if (type == CHIntent::DoubleListType)
        return object.setDoubleList(member, DoubleList());
    if (type == CHIntent::BoolListType)
        return object.setBoolList(member, BoolList());
    // A nested object of no class: a row that links none keeps nothing of it.
    if (type == CHIntent::HIntentType)
        return object.setHIntent(member, HSharedPtr(new CHIntent(QString())));
    if (type == CHIntent::HIntentListType)
        return object.setHIntentList(member, HIntentList());
    return false;
}

} // namespace

CMigrationSequence::CMigrationSequence() = default;

CMigrationSequence::~CMigrationSequence() = default;

bool CMigrationSequence::isMigrationAllowed(const QString &runningVersion, const QString &foundVersion) const
{
    return versionFields(runningVersion, QLatin1Char('.'), 3) > versionFields(foundVersion, QLatin1Char('.'), 3);
}

// ---- at start-up ----

int CMigrationSequence::migrateLocalState()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    m_version = runningVersion();
    m_baseDirectory = QDir(CGlobal::hostPath(QStringLiteral("/opt/vyn/vital")));
    const QString databasePath = m_baseDirectory.absolutePath() + QLatin1Char('/') + kDatabaseFile;
    const bool databaseExisted = QFileInfo::exists(databasePath);
    {
        CRecordsLock lock;
        if (!lock.isHeld())
            return 1;
        lock.removeStartLeftovers();
        bool unreadable = false;
        if (HSharedPtr record = loadRecord(unreadable))
            return updateVersion(lock, record);
        if (unreadable)
            return 1;
    }
    logInfo(QStringLiteral("The JSON file is empty"));
    return databaseExisted ? convertDatabase(databasePath, WhenPresent::UpdateVersion, QString(), true)
                           : createDatabase(databasePath);
}

int CMigrationSequence::storeRecord(const HSharedPtr &object, WhenPresent whenPresent, const QString &storedMessage,
                                    const QString &presentMessage)
{
    CRecordsLock lock;
    if (!lock.isHeld())
        return 1;
    bool unreadable = false;
    HSharedPtr record = loadRecord(unreadable);
    if (unreadable)
        return 1;
    if (record && !presentMessage.isEmpty())
        logInfo(presentMessage);
    if (record && whenPresent == WhenPresent::Keep)
        return 0;
    if (record && whenPresent == WhenPresent::UpdateVersion)
        return updateVersion(lock, record);
    return object ? saveRecord(lock, object, storedMessage) : 0;
}

namespace {

// SQLite's account of why the record's row could not be read from the database at the path;
// empty when the database reads and merely lacks the record's table.
QString databaseError(const QString &path)
{
    sqlite3 *handle = nullptr;
    sqlite3_stmt *statement = nullptr;
    const QByteArray query = "SELECT count(*) FROM sqlite_master WHERE name = '" + kRecordName.toLatin1() + "'";
    QString message;
    if (sqlite3_open_v2(path.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(handle, query.constData(), -1, &statement, nullptr) != SQLITE_OK
        || sqlite3_step(statement) != SQLITE_ROW)
        message = QString::fromUtf8(sqlite3_errmsg(handle));
    else if (sqlite3_column_int(statement, 0) != 0)
        message = QStringLiteral("the record's table cannot be read");
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return message;
}

// The database's row of the record, null when it holds none; false, with an ERROR, when the
// database the pool points at cannot be read.
bool findLocalRow(const QString &databasePath, HSharedPtr &row)
{
    bool ok = false;
    row = CHIntent::findFirst(kRecordName, ok, QStringLiteral("teskname"), QStringLiteral("localtesk"));
    if (ok)
        return true;
    const QString error = databaseError(databasePath);
    if (error.isEmpty())
        return true;
    VYN_LOG(CLogger::Error,
            QStringLiteral("The state database %1 cannot be read: %2").arg(QDir::cleanPath(databasePath), error));
    return false;
}

} // namespace

// The database row becomes the record file, or the defaults when it holds none; when a record
// is there by now, the row does as whenPresent says and the defaults are not written. A database
// that cannot be read gives 1; the defaults then go where no record is only when asked.
int CMigrationSequence::convertDatabase(const QString &databasePath, WhenPresent whenPresent,
                                        const QString &versionMessage, bool defaultsWhenUnreadable)
{
    CDBConnectionPool::instance()->setDatabase(databasePath);
    HSharedPtr row;
    const bool readable = findLocalRow(databasePath, row);
    int result = 1;
    if (row) {
        if (row->setString(kVersionMember, m_version) && !versionMessage.isEmpty())
            logInfo(versionMessage);
        result = storeRecord(row, whenPresent, QString(), QString());
    } else if (readable || defaultsWhenUnreadable) {
        logInfo(QStringLiteral("No entry in the DB..adding default values"));
        result = storeRecord(defaultRecord(), WhenPresent::Keep, QStringLiteral("updated the JSON file"),
                             QStringLiteral("VYN DB already initialised"));
    }
    CDBConnectionPool::instance()->reset();
    return readable ? result : 1;
}

int CMigrationSequence::createDatabase(const QString &databasePath)
{
    logInfo(QStringLiteral("No previous version of VYN DB detected to migrate"));
    const int database = CGlobal::initDatabase();
    CDBConnectionPool::instance()->setDatabase(databasePath);
    HSharedPtr row;
    const bool readable = findLocalRow(databasePath, row);
    int result;
    if (row) {
        result = migrateNewRow(row, databasePath);
    } else {
        logInfo(QStringLiteral("No entry in the DB..adding default values"));
        result = storeRecord(defaultRecord(), WhenPresent::UpdateVersion, QStringLiteral("written to JSON file"),
                             QStringLiteral("JSON file is already present, updating the version"));
    }
    return database != 0 || !readable ? 1 : result;
}

// A row that another process put into the new database: it becomes the record file when the
// version rule allows, and the database then goes.
int CMigrationSequence::migrateNewRow(const HSharedPtr &row, const QString &databasePath)
{
    bool ok = false;
    const QString stored = row->getString(kVersionMember, ok);
    if (stored.isEmpty()) {
        logInfo(QStringLiteral("l_vynVersionFromDB is empty"));
        return 0;
    }
    logInfo(QStringLiteral("l_vynVersionFromDB is %1").arg(stored));
    if (!isMigrationAllowed(dotted(m_version), dotted(stored))) {
        logInfo(QStringLiteral("Migration not allowed from %1 to %2.").arg(stored, m_version));
        return 0;
    }
    logInfo(QStringLiteral("DB Migration allowed"));
    row->setString(kVersionMember, m_version);
    const int result = storeRecord(row, WhenPresent::UpdateVersion, QString(), QString());
    if (result == 0 && CGlobal::removeFile(databasePath))
        logInfo(QStringLiteral("Deleted DB file"));
    return result;
}

// ---- from a previous installation ----

QStringList CMigrationSequence::findVersionDirectories(const QDir &directory, const QString &fileName) const
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+_[0-9]+_[0-9]+_[0-9]+$"));
    QStringList found;
    for (const QString &name : directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!pattern.match(name).hasMatch() || !QFileInfo::exists(directory.filePath(name + '/' + fileName)))
            continue;
        // A link is no previous installation: its target is never emptied.
        if (QFileInfo(directory.filePath(name)).isSymLink()) {
            logInfo(QStringLiteral("%1 is a link, not a previous installation.").arg(name));
            continue;
        }
        logInfo(QStringLiteral("Found a DB file in %1 directory.").arg(name));
        found << name;
    }
    return found;
}

QString CMigrationSequence::findHighestVersion(const QStringList &names) const
{
    std::vector<long long> best(4, 0);
    QString result;
    for (int i = 0; i < names.size(); ++i) {
        logInfo(QStringLiteral("%1. Version %2 exists.").arg(i + 1).arg(names.at(i)));
        const std::vector<long long> fields = versionFields(names.at(i), QLatin1Char('_'), 4);
        if (fields > best) {
            best = fields;
            result = names.at(i);
        }
    }
    return result;
}

QString CMigrationSequence::readPreviousVersion(const QStringList &names) const
{
    QString text;
    CGlobal::readFileContents(text, CGlobal::logDirectory().filePath(kVersionFile));
    // Trimmed: a version file written with a line end still names its directory.
    const QString preferred = text.trimmed().replace(QLatin1Char('.'), QLatin1Char('_'));
    if (!preferred.isEmpty() && names.contains(preferred))
        return preferred;
    return findHighestVersion(names);
}

bool CMigrationSequence::isVersionBelow270(const QString &version) const
{
    const std::vector<long long> fields = versionFields(version, QLatin1Char('.'), 2);
    logInfo(QStringLiteral("major = %1 minor=%2").arg(fields[0]).arg(fields[1]));
    return fields[0] < 2 || (fields[0] == 2 && fields[1] < 7);
}

int CMigrationSequence::migrateFromPreviousInstall()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    m_version = runningVersion();
    const QString base = CGlobal::programDirectory().absolutePath() + QStringLiteral("/../");
    m_baseDirectory = QDir(base);
    const QString newVersionDirectory = base + QLatin1String(vynconst::kVersionDirectory);
    QStringList found = findVersionDirectories(m_baseDirectory, kDatabaseFile);
    if (found.isEmpty())
        found = findVersionDirectories(m_baseDirectory, kRecordName + QStringLiteral(".json"));
    const QString previous = found.isEmpty() ? QString() : readPreviousVersion(found);
    if (previous.isEmpty()) {
        logInfo(QStringLiteral("No previous version of VYN detected to migrate, migration is not needed."));
        return storeRecord(defaultRecord(), WhenPresent::Keep, QStringLiteral("Created JSON file with default values."),
                           QString());
    }
    const QString previousVersion = dotted(previous);
    if (!isMigrationAllowed(m_version, previousVersion)) {
        logInfo(QStringLiteral("Migration not allowed from %1 to %2.").arg(previousVersion, m_version));
        return 0;
    }
    const int carried = isVersionBelow270(previousVersion)
        ? convertPreviousDatabase(base + previous + QLatin1Char('/') + kDatabaseFile, previousVersion)
        : copyPreviousRecord(base, previous, newVersionDirectory);
    if (carried != 0) {
        logInfo(QStringLiteral("The record was not carried over; the previous installations are kept"));
        return 1;
    }
    int result = 0;
    for (const QString &name : qAsConst(found)) {
        const QString directory = base + name;
        if (QFileInfo::exists(directory) && !CGlobal::removeDirectory(directory)) {
            VYN_LOG(CLogger::Error, QStringLiteral("Could not remove the previous installation %1").arg(directory));
            result = 1;
        }
    }
    return result;
}

int CMigrationSequence::copyPreviousRecord(const QString &installationBase, const QString &previousVersion,
                                           const QString &newVersionDirectory)
{
    logInfo(QStringLiteral("Version is greater than or equal to 270"));
    const QString fileName = kRecordName + QStringLiteral(".json");
    const QString source = installationBase + previousVersion + QLatin1Char('/') + fileName;
    const QString target = QDir(newVersionDirectory).absolutePath() + QLatin1Char('/') + fileName;
    logInfo(QStringLiteral("Paths are %1 %2").arg(source, target));
    if (!CGlobal::copyFile(source, target, false))
        return 1;
    logInfo(QStringLiteral("File copied successfully"));
    return storeRecord(HSharedPtr(), WhenPresent::UpdateVersion, QString(), QString());
}

int CMigrationSequence::convertPreviousDatabase(const QString &databasePath, const QString &previousVersion)
{
    logInfo(QStringLiteral("Migration will be done from %1 to %2").arg(previousVersion, m_version));
    // Opening a database that is not there would create one.
    if (!QFileInfo::exists(databasePath)) {
        logInfo(QStringLiteral("The previous database %1 does not exist").arg(databasePath));
        return 1;
    }
    CGlobal::createVersionDirectory();
    return convertDatabase(databasePath, WhenPresent::Replace, QStringLiteral("Updated the version in the JSON file"),
                           false);
}

// ---- the old-database table copy ----

namespace {

// The prototype of a class from its table's columns: null, with its ERROR, when the table is
// missing or a column name is not an identifier or of no known type.
HSharedPtr prototypeFromColumns(const QSharedPointer<CDBConnection> &connection, const QString &className)
{
    CDBStatement *statement = connection->prepare(QStringLiteral("PRAGMA table_info(%1)").arg(className));
    if (!statement || !statement->execute() || statement->columnCount() == 0) {
        if (statement)
            connection->finalize(statement);
        VYN_LOG(CLogger::Error, QStringLiteral("ERROR :: Table %1 does not exist.").arg(className));
        return HSharedPtr();
    }
    HSharedPtr prototype(new CHIntent(className));
    prototype->enableActiveRecord();
    for (bool row = true; row && prototype; row = statement->next()) {
        bool ok = false;
        const QString column = statement->getString(1, ok);
        QString member;
        QString word;
        dbSplitColumn(column, member, word);
        if (CHIntent::isReservedMember(member))
            continue;
        if (!CHIntent::isSqlName(column) || member.isEmpty()
            || !setNeutralValue(*prototype, member, CHIntent::typeIdFromTypeName(word))) {
            VYN_LOG(CLogger::Error,
                    QStringLiteral("ERROR :: Table %1 has the column %2, which cannot be copied.").arg(className, column));
            prototype.reset();
        }
    }
    connection->finalize(statement);
    return prototype;
}

// The child types that the class's link rows name are table names too: each must be an identifier.
bool childTypesAreIdentifiers(const QSharedPointer<CDBConnection> &connection, const QString &className)
{
    bool ok = false;
    const QList<int> refused = dbReadIds(connection,
                                         QStringLiteral("SELECT count(*) FROM %1_polymorphic WHERE child_type GLOB "
                                                        "'[0-9]*' OR child_type GLOB '*[^A-Za-z0-9_]*'")
                                             .arg(className),
                                         ok);
    if (ok && refused.value(0) == 0)
        return true;
    VYN_LOG(CLogger::Error, QStringLiteral("ERROR :: Table %1 links child types that cannot be copied.").arg(className));
    return false;
}

} // namespace

// The prototype of a class as the old database's tables lay it out, kept in the prototype table.
HSharedPtr CMigrationSequence::oldPrototype(const QSharedPointer<CDBConnection> &connection,
                                            const QString &className)
{
    if (HSharedPtr known = m_prototypes.value(className))
        return known;
    if (!CHIntent::isSqlName(className)) {
        VYN_LOG(CLogger::Error, QStringLiteral("ERROR :: Table name %1 is not an identifier.").arg(className));
        return HSharedPtr();
    }
    HSharedPtr prototype = prototypeFromColumns(connection, className);
    if (!prototype || !childTypesAreIdentifiers(connection, className))
        return HSharedPtr();
    m_prototypes.insert(className, prototype);
    return prototype;
}

// All or nothing: a row that cannot be read whole, or a table it needs that is refused, leaves
// the list without any object of the old database.
bool CMigrationSequence::loadOldTables(HIntentList &objects)
{
    CPooledConnection pooled;
    const QSharedPointer<CDBConnection> &connection = pooled.connection();
    HSharedPtr prototype = oldPrototype(connection, kRecordName);
    if (!prototype)
        return false;
    bool ok = false;
    const QList<int> ids = dbReadIds(connection, QStringLiteral("SELECT h_id_h_LONGLONG FROM %1").arg(kRecordName), ok);
    if (!ok)
        return false;
    bool refused = false;
    const CHIntent::RowMaker make = [this, &connection, &refused](const QString &className) {
        // An empty class name stands for no nested object.
        HSharedPtr classPrototype = className.isEmpty() ? HSharedPtr() : oldPrototype(connection, className);
        refused = refused || (!className.isEmpty() && !classPrototype);
        return classPrototype ? HSharedPtr(classPrototype->clone()) : HSharedPtr();
    };
    HIntentList read;
    for (int id : ids) {
        HSharedPtr object(prototype->clone());
        object->setLongLong(QStringLiteral("h_id"), id);
        if (!object->readRowTree(connection, make) || refused) {
            VYN_LOG(CLogger::Error, QStringLiteral("ERROR :: Row %1 of table %2 could not be read.").arg(id).arg(kRecordName));
            return false;
        }
        read << object;
    }
    objects << read;
    m_objects = objects;
    return true;
}

// The object on the prototype of its class: the members of the prototype that the object holds
// with the same type, nested objects rebuilt alike; null for a class without a prototype.
HSharedPtr CMigrationSequence::rebuild(const HSharedPtr &old) const
{
    HSharedPtr prototype = old ? m_prototypes.value(old->className()) : HSharedPtr();
    if (!prototype)
        return HSharedPtr();
    HSharedPtr target(prototype->clone());
    bool ok = false;
    for (const QString &member : target->memberNames()) {
        const int type = target->memberType(member);
        if (type == CHIntent::HIntentType) {
            // A nested object of no known class is left out: its prototype holds a placeholder.
            HSharedPtr child = rebuild(old->getHIntent(member, ok));
            if (!child || !target->adoptHIntent(member, child))
                target->removeMember(member);
        } else if (type == CHIntent::HIntentListType) {
            HIntentList elements;
            for (const HSharedPtr &element : old->getHIntentList(member, ok)) {
                if (HSharedPtr rebuilt = rebuild(element))
                    elements << rebuilt;
            }
            target->adoptHIntentList(member, elements);
        } else if (old->memberType(member) == type) {
            *target->findMember(member) = *old->findMember(member);
        }
    }
    return target;
}

int CMigrationSequence::copyTables()
{
    CPooledConnection pooled;
    for (const HSharedPtr &object : qAsConst(m_objects)) {
        HSharedPtr rebuilt = rebuild(object);
        if (rebuilt)
            rebuilt->resetReservedMembersRecursively();
        // A top-level insert runs in a transaction of its own, rolled back on any failure.
        if (!rebuilt || rebuilt->insertRow(pooled.connection(), -1, QString()) < 1) {
            VYN_LOG(CLogger::Error, QStringLiteral("ERROR :: to save data for %1").arg(object->className()));
            return 0;
        }
        logInfo(QStringLiteral("Successfully transfered and saved data for %1").arg(object->className()));
    }
    return 1;
}
