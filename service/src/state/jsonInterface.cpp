/*
 * Keeps the agent's records as JSON files, one per record class, and moves namespaces between them
 * and the typed objects exchanged with the controller. Getters load the file afresh at each call;
 * single-member writes and checked namespace saves end in changeRecord, which locks, creates the
 * record on first use, loads, changes and saves it. The isWriteSynced flag and the kAheadMembers
 * list together tell what the controller has yet to receive. The tables below decide which members
 * a namespace copy carries. An appliance request is first turned from the CMXData mirror into the
 * settings record, and its schedule is worked out and stored after that save.
 */
#include "state/jsonInterface.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "hintent/cmxdata.h"
#include "hintent/crecordslock.h"
#include "hintent/csysteminventory.h"
#include "hintent/cvyndata.h"
#include "hintent/cvynsettingsdata.h"
#include "logger/logger.h"
#include "rest/scheduleimport.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/namespaceset.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kVYNData = QStringLiteral("CVYNData");
const QString kVYNSettingsData = QStringLiteral("CVYNSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kMXData = QStringLiteral("CMXData");
// The etag, isWriteSynced and the ahead list are bookkeeping stored in the record beside its data.
// aheadMembers strips exactly these three names, so a further bookkeeping member has to be added
// there too.
const QString kEtag = QStringLiteral("etag");
const QString kIsWriteSynced = QStringLiteral("isWriteSynced");
const QString kAheadMembers = QLatin1String(vynconst::kKeyAheadMembers);
const QString kAdditionalMessageIDs = QStringLiteral("AdditionalMessageIDs");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kMessageID = QStringLiteral("MessageID");
const QString kUriBaseline = QStringLiteral("UriBaseline");
const QString kUriBaselineVersion = QStringLiteral("UriBaselineVersion");
const QString kInstallSet = QStringLiteral("InstallSet");

// The kind picks the getter and setter pair in copyMember. A kind that does not fit the stored
// type makes the setter refuse, and the target then keeps its old value with a warning.
enum MemberKind { Text, Integer, Bool, TextList, Object, ObjectList };
struct Member
{
    // The name is the JSON key itself and is read as Latin-1, so its spelling and case have to
    // match the stored member exactly.
    const char *name;
    MemberKind kind;
};

// The list members the records declare: either kind of list replaces the other, as a stored
// empty array reloads as a text list.
bool isDeclaredList(const QString &key) { return key == kInstallSet || key == kAdditionalMessageIDs; }

// A refusal is only logged. The callers go on to save the record, so a return code of 0 from a
// setter means that the file was written, not that the new value was taken.
void warnIfRefused(bool set, const CHIntent &record, const QString &key)
{
    if (!set)
        VYN_LOG(CLogger::Warn, QStringLiteral("The member %1 of the record %2 keeps its stored value: the new "
                                              "value is of another type")
                                   .arg(key, record.className()));
}

// The record marked ahead of the controller in the members; with none named, in all of its members.
void markRecordAhead(CHIntent &record, const QStringList &members)
{
    // The old flag has to be read before it is cleared below, since it decides whether the stored
    // list still counts.
    bool ok = false;
    const bool synced = record.getBool(kIsWriteSynced, ok);
    QStringList listed = record.getStringList(kAheadMembers, ok);
    record.setBool(kIsWriteSynced, false);
    // A record ahead without a list is ahead in all of its members.
    if (members.isEmpty() || (!synced && listed.isEmpty())) {
        // Naming single members here would narrow a record that is ahead as a whole, and the
        // unnamed ones would no longer count as ahead. The list is therefore dropped, which stands
        // for all members.
        record.removeMember(kAheadMembers);
        return;
    }
    // A list found in a synced record is stale. With a synced record and members {A} the result is
    // {A}; with an unsynced record listing {A} and members {B} it is {A, B}.
    if (synced)
        listed.clear();
    for (const QString &member : members) {
        if (!listed.contains(member))
            listed << member;
    }
    warnIfRefused(record.setStringList(kAheadMembers, listed), record, kAheadMembers);
}

// InstallSet and AdditionalMessageIDs may be stored as the other kind of list, which the plain
// setter would refuse; these two are replaced whatever kind is there.
bool putStringList(CHIntent &record, const QString &key, const QStringList &list)
{
    return isDeclaredList(key) ? record.replaceStringList(key, list) : record.setStringList(key, list);
}

bool putHIntentList(CHIntent &record, const QString &key, const HIntentList &list)
{
    return isDeclaredList(key) ? record.replaceHIntentList(key, list) : record.setHIntentList(key, list);
}

// Copies one member from source to target with the getter and setter of its kind; a member the
// source lacks is written with the getter's missing value, an object member is then left alone.
void copyMember(const CHIntent &source, CHIntent &target, const Member &member)
{
    const QString key = QLatin1String(member.name);
    bool ok = false;
    bool set = true;
    switch (member.kind) {
    case Text:
        set = target.setString(key, source.getString(key, ok));
        break;
    case Integer:
        // The value passes through int, so what is stored has the range of an int although the
        // accessors work with long long.
        set = target.setLongLong(key, static_cast<int>(source.getLongLong(key, ok)));
        break;
    case Bool:
        set = target.setBool(key, source.getBool(key, ok));
        break;
    case TextList:
        set = putStringList(target, key, source.getStringList(key, ok));
        break;
    case Object:
        // An object is set only when the source holds one, so a namespace without InstallState
        // leaves the target's own InstallState in place.
        if (const HSharedPtr object = source.getHIntent(key, ok))
            set = target.setHIntent(key, object);
        break;
    case ObjectList:
        set = putHIntentList(target, key, source.getHIntentList(key, ok));
        break;
    }
    warnIfRefused(set, target, key);
}

void copyMembers(const CHIntent &source, CHIntent &target, std::initializer_list<Member> members)
{
    for (const Member &member : members)
        copyMember(source, target, member);
}

// An initializer_list does not own its elements. These tables can hold one because they are built
// at namespace scope and live as long as the program; a Member list kept from a function's local
// braces would dangle.
const std::initializer_list<Member> kNVToolsMembers = {
    {"ServiceState", Text}, {"ServiceVersion", Text}, {"Mode", Text}, {"PollingIntervalInMinutes", Integer},
    {"OperationRequestor", Text}, {"StagingDirectory", Text}, {"IsSelfUpdate", Bool}, {"NVKOLPID", Integer},
    {"LastBootUptime", Text}, {"LastOperationTime", Text}, {"Verify", Text}, {"SelfUpdateStatus", Text},
    {"VYNCompName", Text}, {"ID", Text}, {"Capabilities", TextList}, {"IsStagingPathValid", Bool}};

const std::initializer_list<Member> kMXMembers = {{"ApplianceUri", Text}, {"BaselineUri", Text},
                                                  {"EnableTeskQueuedUpdates", Bool}, {"InstallState", Object},
                                                  {"InstallSchedule", Object}, {"InstallType", Text}};

// saveNVToolsSettingsNS copies these first, then the nested objects, then the tail table. A plain
// settings member missing from both tables is not carried into the record by that save.
const std::initializer_list<Member> kSettingsHeadMembers = {
    {"AdditionalBaseline", Text}, {"MessageID", Text}, {"InstallOrStageOccurredViaMode", Text}};

const std::initializer_list<Member> kSettingsTailMembers = {
    {"RebootAllowed", Bool}, {"RequestStatus", Text}, {"SaveLogs", Bool}, {"TpmByPassFlag", Bool},
    {"OperationMode", Text}, {"UriBaseline", Text}, {"StageRetryCount", Integer}, {"StageRetryDelay", Integer},
    {"UriBaselineVersion", Text}, {"InstallSet", ObjectList}, {"DirectDeploy", Bool},
    {"EnableTeskQueuedUpdates", Bool}, {"WaitTimeInSeconds", Integer}, {"UpdateSubOperationAllowed", Text},
    // The request's messages as the controller shows them: a state write clears them there only.
    {"AdditionalMessageIDs", ObjectList}};

// The keys are case-sensitive: "hasFailedDependency" is a different member from the
// "HasFailedDependencies" flag, which getSystemInventoryNS handles on its own.
const std::initializer_list<Member> kSystemInventoryMembers = {
    {"FailedDependencyComponents", ObjectList}, {"ComponentInventory", ObjectList}, {"IsInstallerSuccess", Bool},
    {"hasFailedDependency", Bool}, {"HasOmittedComponents", Bool}, {"NodeStatus", Text},
    {"RebootRequiredAfterDeploy", Bool}, {"ComponentCount", Integer}, {"SoftwareAndDriverComponentCount", Integer},
    {"FirmwareComponentCount", Integer}};

// A nested object of the settings record: its fields and the message logged when the record
// lacks it while a whole namespace is copied.
// The first field marks a nested object as present.
struct Nested
{
    const char *name;
    // The order matters for the first entry alone, as holdsMarker tests it: Downgrade, Action, QDA
    // and DateTime are the markers of the four objects. Putting another field in front changes
    // which values are accepted as present.
    std::initializer_list<Member> fields;
    // Logged when a whole settings namespace is saved; setMessage is the one for single-object
    // writes and for the appliance's install type.
    const char *copyMessage;
    const char *setMessage;
};

const Nested kNestedObjects[] = {
    {"InstallationOptions",
     {{"Downgrade", Bool}, {"FirmwareOnly", Bool}, {"Rewrite", Bool}, {"SoftwareOnly", Bool}},
     "installOpts is null", "installOptionsPtr is null"},
    {"RebootOptions", {{"Action", Text}, {"DelaySeconds", Integer}, {"RebootMessage", Text}}, "rebootPtr is null",
     "rebootPtr is null"},
    {"OptionalComponents", {{"QDA", Bool}, {"SNMP", Bool}, {"WBEM", Bool}}, "optionalCompsPtr is null",
     "optionalPtr is null"},
    {"Schedule",
     {{"DateTime", Text}, {"Recurrence", Integer}, {"ScheduleType", Text}, {"ScheduleStatus", Text},
      {"ScheduleOptions", Text}},
     "schedPtr is null", "schedPtr is null"}};

// Gives null for a key outside the table, so callers with a free key test the result; those that
// dereference it directly pass a name known to be in the table.
const Nested *findNested(const QString &key)
{
    for (const Nested &nested : kNestedObjects) {
        if (key == QLatin1String(nested.name))
            return &nested;
    }
    return nullptr;
}

// Tests presence, not content: a Schedule whose DateTime is an empty text still counts as present,
// while one holding only ScheduleStatus does not.
bool holdsMarker(const CHIntent *object, const Nested &nested)
{
    return object && object->hasMember(QLatin1String(nested.fields.begin()->name));
}

// Copies the nested object's fields from source into the record's own one (created, with the
// message, when the record lacks it), keeping the record's other fields.
void mergeNested(CHIntent &record, const Nested &nested, const CHIntent &source, const QString &missingMessage)
{
    const QString key = QLatin1String(nested.name);
    bool ok = false;
    HSharedPtr target = record.getHIntent(key, ok);
    if (!target) {
        VYN_LOG(CLogger::Info, missingMessage);
        target = HSharedPtr(new CHIntent(key));
    }
    // Each declared field is written, even one the source lacks. A Schedule source holding just
    // DateTime thus also resets Recurrence, ScheduleType, ScheduleStatus and ScheduleOptions to
    // their missing values, so a caller changing one field should start from the stored object.
    copyMembers(source, *target, nested.fields);
    warnIfRefused(record.setHIntent(key, target), record, key);
}

} // namespace

// A null adapter is accepted: updateMXInstallSchedule then works with an empty controller time.
CJsonInterface::CJsonInterface(bool, bool, CZEPAdapter *adapter) : m_adapter(adapter) {}

// Nothing is cached, so two calls in a row may see different contents when another writer comes
// between them. Code that reads and then writes back has to hold CRecordsLock over both steps.
HSharedPtr CJsonInterface::load(const QString &cls)
{
    bool ok = false;
    return CHIntent::loadFromJsonFile(cls, ok);
}

// ---- reads ----

bool CJsonInterface::hasRecordFile(const QString &cls) const { return !load(cls).isNull(); }

// Tells a file that is there but cannot be read from one that is absent, a difference that the
// null of load() does not carry. initRecord relies on the same distinction before it writes
// defaults.
bool CJsonInterface::isRecordUnreadable(const QString &cls) const
{
    CHIntent::RecordLoad outcome = CHIntent::RecordAbsent;
    CHIntent::loadFromJsonFile(cls, outcome);
    return outcome == CHIntent::RecordUnreadable;
}

bool CJsonInterface::hasMember(const QString &cls, const QString &key) const
{
    const HSharedPtr record = load(cls);
    return record && record->hasMember(key);
}

// Without a record the result is a null string; the other getters likewise fall back to 0, false
// or an empty list. A caller that must tell "no record" from "no value" asks hasRecordFile or
// hasMember.
QString CJsonInterface::getString(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    return record ? record->getString(key, ok) : QString();
}

int CJsonInterface::getInteger(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    return record ? static_cast<int>(record->getLongLong(key, ok)) : 0;
}

bool CJsonInterface::getBool(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    return record && record->getBool(key, ok);
}

HIntentList CJsonInterface::getHIntentList(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    return record ? record->getHIntentList(key, ok) : HIntentList();
}

QStringList CJsonInterface::getStringList(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    return record ? record->getStringList(key, ok) : QStringList();
}

double CJsonInterface::getNumber(const QString &cls, const QString &key) const
{
    bool ok = false;
    const HSharedPtr record = load(cls);
    // The number is read as an integer and narrowed to int before it becomes a double, so the
    // result is a whole number.
    return record ? static_cast<double>(static_cast<int>(record->getLongLong(key, ok))) : 0.0;
}

// ---- single-member writes ----

int CJsonInterface::changeRecord(const QString &cls, const Change &change, const QString &etag, bool synced)
{
    // The lock spans load, change and save. Without it two writers could load the same text, and
    // the later save would undo the earlier one's member. Callers such as saveNamespace already
    // hold the lock here, so it has to nest.
    const CRecordsLock lock;
    // The lock comes first because initialisation may write the default record. If either step
    // fails, the change is not run and nothing is saved.
    if (!lock.isHeld() || ensureRecordInitialized(cls) != 0)
        return 1;
    const HSharedPtr record = load(cls);
    if (!record)
        return 1;
    // The name is set before the change runs because warnIfRefused puts it into its message.
    record->setClassName(cls);
    change(*record);
    // With synced false the flag stays as it was: a plain write to a synced record leaves it
    // synced. Making it ahead takes markAhead, or a change that clears the flag itself.
    if (synced)
        record->setBool(kIsWriteSynced, true);
    bool ok = false;
    // The stored flag is tested rather than the parameter, because the change may have set it.
    // This keeps the rule that a synced record carries no ahead list, so an old list cannot come
    // back to life at the next markAhead.
    if (record->getBool(kIsWriteSynced, ok))
        record->removeMember(kAheadMembers);
    // An empty etag keeps the stored one, so a local write does not lose the last etag received
    // from the controller.
    if (!etag.isEmpty())
        record->setString(kEtag, etag);
    bool saved = false;
    CHIntent::saveToJsonFile(record, cls, saved);
    return saved ? 0 : 1;
}

int CJsonInterface::setString(const QString &cls, const QString &key, const QString &value, const QString &etag,
                              bool synced)
{
    return changeRecord(
        cls, [&](CHIntent &record) { warnIfRefused(record.setString(key, value), record, key); }, etag, synced);
}

int CJsonInterface::setInteger(const QString &cls, const QString &key, int value, const QString &etag, bool synced)
{
    return changeRecord(
        cls, [&](CHIntent &record) { warnIfRefused(record.setLongLong(key, value), record, key); }, etag, synced);
}

int CJsonInterface::setBool(const QString &cls, const QString &key, bool value, const QString &etag, bool synced)
{
    return changeRecord(
        cls, [&](CHIntent &record) { warnIfRefused(record.setBool(key, value), record, key); }, etag, synced);
}

int CJsonInterface::setHIntentList(const QString &cls, const QString &key, const HIntentList &list,
                                   const QString &etag, bool synced)
{
    return changeRecord(
        cls, [&](CHIntent &record) { warnIfRefused(putHIntentList(record, key, list), record, key); }, etag,
        synced);
}

int CJsonInterface::setNumber(const QString &cls, const QString &key, double value, const QString &etag, bool synced)
{
    return changeRecord(
        cls, [&](CHIntent &record) { warnIfRefused(record.setDouble(key, value), record, key); }, etag, synced);
}

// The flag is cleared inside the change and synced is passed as false; passing true would set the
// flag again and drop the list just made. An empty list marks the whole record ahead.
int CJsonInterface::markAhead(const QString &cls, const QStringList &members)
{
    return changeRecord(
        cls, [&](CHIntent &record) { markRecordAhead(record, members); }, QString(), false);
}

// An empty result means that nothing is waiting, which covers both a synced record and no record
// at all.
QStringList CJsonInterface::aheadMembers(const QString &cls) const
{
    const HSharedPtr record = load(cls);
    bool ok = false;
    if (!record || record->getBool(kIsWriteSynced, ok))
        return {};
    const QStringList listed = record->getStringList(kAheadMembers, ok);
    if (!listed.isEmpty())
        return listed;
    // An unsynced record without a list is ahead as a whole, so the data members are named one by
    // one. For a record holding Mode, Verify and etag the result is Mode and Verify.
    QStringList all = record->memberNames();
    for (const QString &own : {kEtag, kIsWriteSynced, kAheadMembers})
        all.removeAll(own);
    return all;
}

QStringList CJsonInterface::changedMembers(const QString &cls, const CHIntent &ns) const
{
    const HSharedPtr record = load(cls);
    // Both sides go through JSON text, so values are compared as they would be stored, nested
    // objects and lists included. Without a record the stored side is empty and each given member
    // counts as changed.
    const QJsonObject stored = record ? QJsonDocument::fromJson(record->toJsonText().toUtf8()).object() : QJsonObject();
    const QJsonObject given = QJsonDocument::fromJson(ns.toJsonText().toUtf8()).object();
    QStringList changed;
    // Only the given object's members are walked: one that the record holds and the namespace
    // lacks is not reported.
    for (auto member = given.begin(); member != given.end(); ++member) {
        if (stored.value(member.key()) != member.value())
            changed << member.key();
    }
    return changed;
}

// ---- resets and messages ----

void CJsonInterface::resetRecord(const QString &cls)
{
    const QString flagged[] = {kVYNData, kVYNSettingsData, kSystemInventory, kMXData};
    for (int index = 0; index < 4; ++index) {
        // The order of the names has to be that of the index in ensureRecordInitialized. Clearing
        // the flag makes the next write create the default record again; left set, that write
        // would find no file and return 1.
        if (cls == flagged[index])
            m_initialized[index] = false;
    }
    CHIntent::removeJsonFile(cls);
}

int CJsonInterface::resetSystemInventory()
{
    resetRecord(kSystemInventory);
    return 1;
}

// The writes pass synced as false, so they leave the sync flag alone. The code returned is that of
// the last write.
int CJsonInterface::resetRequestStatus()
{
    setString(kVYNSettingsData, kRequestStatus, QStringLiteral("Idle"), QString(), false);
    setString(kVYNSettingsData, kMessageID, QString(), QString(), false);
    setHIntentList(kVYNSettingsData, kAdditionalMessageIDs, HIntentList(), QString(), false);
    setString(kVYNSettingsData, kUriBaseline, QStringLiteral("None"), QString(), false);
    return setString(kVYNSettingsData, kUriBaselineVersion, QString(), QString(), false);
}

// The same five members that resetRequestStatus writes, in a form fit for markAhead. A member
// added to one belongs in the other as well.
const QStringList &CJsonInterface::requestMembers()
{
    static const QStringList members{kRequestStatus, kMessageID, kAdditionalMessageIDs, kUriBaseline,
                                     kUriBaselineVersion};
    return members;
}

// The list the controller is given: a record held ahead pushes it as it stands.
void CJsonInterface::setAdditionalMessage(const QString &messageId, const QStringList &messageArgs, bool splitArgs)
{
    const CRecordsLock lock;
    if (!lock.isHeld())
        return;
    // The record is not created here: with none stored there is no request for the message to
    // belong to, and the call does nothing.
    const HSharedPtr record = load(kVYNSettingsData);
    if (!record)
        return;
    record->setClassName(kVYNSettingsData);
    const HIntentList messages =
        CZEPInterface::progressMessages(messageId, messageArgs.join(QLatin1Char(',')), splitArgs);
    warnIfRefused(putHIntentList(*record, kAdditionalMessageIDs, messages), *record, kAdditionalMessageIDs);
    bool saved = false;
    // The record is saved directly, not through changeRecord, so the sync flag, the ahead list and
    // the etag stay as they were.
    CHIntent::saveToJsonFile(record, kVYNSettingsData, saved);
}

// ---- first-use initialisation ----

int CJsonInterface::ensureRecordInitialized(const QString &cls)
{
    // The positions have to follow the class enumerators, as the same index serves the switch and
    // m_initialized.
    const QString names[ClassCount] = {kVYNData, kVYNSettingsData, kSystemInventory, kMXData,
                                       QStringLiteral("tasksettings"), QStringLiteral("mxtasksettings")};
    for (int index = 0; index < ClassCount; ++index) {
        // A class outside the table, or one already initialised, falls through to 0. Success here
        // therefore does not prove that a file exists, and changeRecord still tests the loaded
        // record.
        if (cls != names[index] || m_initialized[index])
            continue;
        int result = 0;
        switch (index) {
        case VYNData:
            result = initVYNDB();
            break;
        case VYNSettingsData:
            result = initVYNSettingsDB();
            break;
        case SystemInventory:
            result = initSystemInventoryDB();
            break;
        case MXData:
            result = initMXDB();
            break;
        // The two task settings classes have no defaults to store; they are just marked as
        // initialised.
        default:
            break;
        }
        // A failed initialisation is tried again by the next use.
        m_initialized[index] = result == 0;
        return result;
    }
    return 0;
}

int CJsonInterface::initRecord(const QString &cls, const HSharedPtr &defaults, const QString &loadedMessage)
{
    const CRecordsLock lock;
    if (!lock.isHeld())
        return 1;
    CHIntent::RecordLoad outcome = CHIntent::RecordAbsent;
    CHIntent::loadFromJsonFile(cls, outcome);
    // Writing defaults here would destroy a file that exists but could not be read this time.
    // Returning 1 keeps it and leaves the class uninitialised, so a later use tries again.
    if (outcome == CHIntent::RecordUnreadable)
        return 1;
    // An existing record is left as it is, so values stored by an earlier run survive and the
    // defaults serve a first start or a reset.
    if (outcome == CHIntent::RecordLoaded) {
        VYN_LOG(CLogger::Info, loadedMessage);
        return 0;
    }
    if (cls == kVYNSettingsData) {
        bool ok = false;
        VYN_LOG(CLogger::Info, QStringLiteral("baseline URI: %1").arg(defaults->getString(QStringLiteral("UriBaseline"), ok)));
    }
    bool saved = false;
    CHIntent::saveToJsonFile(defaults, cls, saved);
    return saved ? 0 : 1;
}

int CJsonInterface::initVYNDB()
{
    return initRecord(kVYNData, HSharedPtr(new CVYNData), QStringLiteral("VYN DB already initialised"));
}

int CJsonInterface::initVYNSettingsDB()
{
    return initRecord(kVYNSettingsData, HSharedPtr(new CVYNSettingsData),
                      QStringLiteral("VYNSettings DB already initialised"));
}

int CJsonInterface::initSystemInventoryDB()
{
    return initRecord(kSystemInventory, HSharedPtr(new CSystemInventory),
                      QStringLiteral("The System Inventory DB has already been initialized"));
}

int CJsonInterface::initMXDB()
{
    return initRecord(kMXData, HSharedPtr(new CMXData), QStringLiteral("MX DB already initialised"));
}

// ---- whole namespaces ----

QString CJsonInterface::recordText(const QString &cls)
{
    const HSharedPtr record = load(cls);
    return record ? record->toJsonText() : QString();
}

int CJsonInterface::saveNamespace(const QString &cls, const QString &etag, bool valid, const QString &invalidMessage,
                                  const Change &copy, const QString &unchangedSince, const QStringList &ahead)
{
    const CRecordsLock lock;
    if (!lock.isHeld() || ensureRecordInitialized(cls) != 0)
        return 1;
    const HSharedPtr record = load(cls);
    // Another writer changed the record after the copy was read: the copy is the older one.
    if (!unchangedSince.isEmpty() && record && record->toJsonText() != unchangedSince)
        return kRecordChanged;
    bool ok = false;
    // The appliance's mirror is never ahead of the controller: the rule does not hold it back.
    const bool ruled = cls != kMXData;
    // A null etag skips this test, while an empty but non-null one does not, even though
    // changeRecord would not store it. With an etag given, an unsynced or absent record yields
    // 127, so controller data does not overwrite local changes still to be sent.
    if (ruled && !etag.isNull() && !(record && record->getBool(kIsWriteSynced, ok))) {
        VYN_LOG(CLogger::Error, QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the "
                                               "current write operation and wait for sync"));
        return 127;
    }
    if (!valid) {
        VYN_LOG(CLogger::Error, invalidMessage);
        return 1;
    }
    if (!record)
        return 1;
    // With nothing named as ahead, the saved copy counts as equal to the controller's: the flag is
    // set and changeRecord drops any ahead list.
    if (ahead.isEmpty())
        return changeRecord(cls, copy, etag, true);
    return changeRecord(
        cls,
        [&](CHIntent &saved) {
            copy(saved);
            // `ahead` names what was ahead before too: the list is made anew from it.
            saved.setBool(kIsWriteSynced, true);
            markRecordAhead(saved, ahead);
        },
        etag, false);
}

// Only the table's members are copied, so the record's bookkeeping and its other members survive.
// A listed member that the namespace lacks overwrites the stored one with an empty value, so the
// caller passes a complete namespace.
int CJsonInterface::saveNVToolsNS(const CNVToolsNS &ns, const QString &etag, const QString &unchangedSince,
                                  const QStringList &ahead)
{
    return saveNamespace(
        kVYNData, etag, ns.validate(), QStringLiteral("Setting data to VYN failed as data is not valid"),
        [&](CHIntent &record) { copyMembers(ns, record, kNVToolsMembers); }, unchangedSince, ahead);
}

int CJsonInterface::saveNVToolsSettingsNS(const CNVToolsSettingsNS &ns, const QString &etag,
                                          const QString &unchangedSince, const QStringList &ahead)
{
    return saveNamespace(kVYNSettingsData, etag, ns.validate(),
                         QStringLiteral("Setting data to VYN settings failed as data is not valid"),
                         [&](CHIntent &record) {
                             copyMembers(ns, record, kSettingsHeadMembers);
                             for (const Nested &nested : kNestedObjects) {
                                 bool ok = false;
                                 // A nested object missing from the namespace leaves the record's
                                 // own one untouched. One that is there is merged even without its
                                 // marker field, unlike in setHIntent.
                                 if (const HSharedPtr source = ns.getHIntent(QLatin1String(nested.name), ok))
                                     mergeNested(record, nested, *source, QLatin1String(nested.copyMessage));
                             }
                             copyMembers(ns, record, kSettingsTailMembers);
                         },
                         unchangedSince, ahead);
}

int CJsonInterface::saveMXNS(const COperatingSystemSettingsNS &ns, const QString &etag)
{
    // BaselineUri serves as the validity test: an answer without it is not taken as the
    // appliance's resource, and the mirror keeps its last contents.
    return saveNamespace(kMXData, etag, ns.hasMember(QStringLiteral("BaselineUri")),
                         QStringLiteral("Setting data to MX failed as data is not valid"),
                         [&](CHIntent &record) { copyMembers(ns, record, kMXMembers); });
}

int CJsonInterface::saveSystemInventoryNS(const CNVToolsSystemInventoryNS &ns)
{
    const CRecordsLock lock;
    if (!lock.isHeld() || ensureRecordInitialized(kSystemInventory) != 0)
        return 1;
    // The inventory replaces the stored record whole instead of being merged, so components and
    // flags of an earlier inventory do not linger. Passing through JSON text gives the file an
    // object separate from the caller's.
    const HSharedPtr record = CHIntent::fromJson(ns.toJsonText());
    bool saved = false;
    CHIntent::saveToJsonFile(record, kSystemInventory, saved);
    return saved ? 0 : 1;
}

void CJsonInterface::fillFromRecord(const QString &cls, CHIntent &ns, const QString &missingMessage) const
{
    const HSharedPtr record = load(cls);
    if (!record) {
        VYN_LOG(CLogger::Error, missingMessage);
        return;
    }
    // The assignment replaces what the namespace held, and the record's etag, isWriteSynced and
    // ahead list come along with the data. Without a record the namespace is left as the caller
    // passed it.
    ns = *record;
}

void CJsonInterface::getNVToolsNSFromDB(CNVToolsNS &ns) const
{
    fillFromRecord(kVYNData, ns, QStringLiteral("Could not get the NV Tools values from DB"));
}

void CJsonInterface::getNVToolsSettingsNSFromDB(CNVToolsSettingsNS &ns) const
{
    fillFromRecord(kVYNSettingsData, ns, QStringLiteral("Could not get the NV Tools Settings values from DB"));
    // Cleared messages read back as an empty text list, which a push could not put over the
    // controller's list of message objects.
    if (ns.hasMember(kAdditionalMessageIDs) && ns.listSize(kAdditionalMessageIDs) == 0)
        ns.replaceHIntentList(kAdditionalMessageIDs, HIntentList());
}

void CJsonInterface::getMXNSFromDB(COperatingSystemSettingsNS &ns) const
{
    fillFromRecord(kMXData, ns, QStringLiteral("Could not get the MX NS values from DB"));
}

int CJsonInterface::getSystemInventoryNS(CNVToolsSystemInventoryNS &ns)
{
    // The result is not needed: if initialisation failed, the load below decides whether there is
    // something to return.
    ensureRecordInitialized(kSystemInventory);
    const HSharedPtr record = load(kSystemInventory);
    // A record without ComponentInventory holds no inventory that was taken, so the caller gets 1
    // and its object stays unchanged.
    if (!record || !record->hasMember(QStringLiteral("ComponentInventory")))
        return 1;
    copyMembers(*record, ns, kSystemInventoryMembers);
    // The flag the stage command stores beside the record's own one.
    const Member stageFlag = {"HasFailedDependencies", Bool};
    // Copied only when stored: copyMember would otherwise write false, and a flag that was never
    // set would look like a stage run without failed dependencies.
    if (record->hasMember(QLatin1String(stageFlag.name)))
        copyMember(*record, ns, stageFlag);
    return 0;
}

// ---- nested objects ----

HSharedPtr CJsonInterface::getHIntent(const QString &cls, const QString &key) const
{
    const HSharedPtr record = load(cls);
    if (!record)
        return HSharedPtr();
    bool ok = false;
    // Other records hand out the nested object as it is stored, and null when it is missing.
    if (cls != kVYNSettingsData)
        return record->getHIntent(key, ok);
    // For the settings record null means that there is no record. A missing object, an unknown key
    // or a missing marker gives an empty object named after the key, so callers test for the
    // marker field, not for null.
    HSharedPtr result(new CHIntent(key));
    const Nested *nested = findNested(key);
    const HSharedPtr own = record->getHIntent(key, ok);
    if (nested && holdsMarker(own.data(), *nested))
        copyMembers(*own, *result, nested->fields);
    return result;
}

int CJsonInterface::setHIntent(const QString &cls, const QString &key, const HSharedPtr &value, const QString &etag,
                               bool synced)
{
    return changeRecord(
        cls,
        [&](CHIntent &record) {
            if (cls != kVYNSettingsData) {
                warnIfRefused(record.setHIntent(key, value), record, key);
                return;
            }
            const Nested *nested = findNested(key);
            // An object without its marker, or with a key outside the table, changes nothing, but
            // the record is still saved and the result can be 0. A Schedule without DateTime is
            // passed over in this way.
            if (nested && holdsMarker(value.data(), *nested))
                mergeNested(record, *nested, *value, QLatin1String(nested->setMessage));
        },
        etag, synced);
}

// ---- schedule status ----

// The status table is the controller interface's schedule states.
bool CJsonInterface::isScheduleActive() const { return CZEPInterface::isWaitingState(m_scheduleStatus); }

QString CJsonInterface::getMXScheduleStatusText() const { return CZEPInterface::scheduleStatusText(m_scheduleStatus); }

QString CJsonInterface::scheduleStatusText(int status) { return CZEPInterface::getScheduleStateText(status); }

void CJsonInterface::setScheduleStatus(int status)
{
    // The state in memory is set first and stays even when the text cannot be stored, so
    // isScheduleActive follows the new state in any case.
    m_scheduleStatus = status;
    const QString text = getMXScheduleStatusText();
    // Held from reading the schedule to writing it back, because mergeNested rewrites the other
    // schedule fields too, and a date stored in between would be replaced by the older one.
    const CRecordsLock lock;
    const HSharedPtr schedule = getHIntent(kVYNSettingsData, QStringLiteral("Schedule"));
    const QString unset = QStringLiteral("Schedule is null in VYN settings unable to set status = %1.").arg(text);
    if (!schedule) {
        VYN_LOG(CLogger::Info, unset);
        return;
    }
    // A settings record without a schedule and its date has nothing to store the status in.
    if (!holdsMarker(schedule.data(), *findNested(schedule->className()))) {
        VYN_LOG(CLogger::Error, unset);
        return;
    }
    schedule->setString(QStringLiteral("ScheduleStatus"), text);
    const int result = setHIntent(kVYNSettingsData, QStringLiteral("Schedule"), schedule, QString(), false);
    VYN_AUDIT(CLogger::Info, QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(result));
}

QString CJsonInterface::getScheduledDateTime() const
{
    // Tells the cases apart for the caller: a null string when there is no settings record, an
    // empty but non-null one when the schedule has no date.
    if (!load(kVYNSettingsData))
        return QString();
    const HSharedPtr schedule = getHIntent(kVYNSettingsData, QStringLiteral("Schedule"));
    if (!schedule) {
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule is null in VYN settings unable to get scheduled date time"));
        return QString();
    }
    bool ok = false;
    const QString dateTime = schedule->getString(QStringLiteral("DateTime"), ok);
    VYN_AUDIT(CLogger::Info, QStringLiteral("Schedule time read from DB = %1.").arg(dateTime));
    return dateTime.isNull() ? QStringLiteral("") : dateTime;
}

QString CJsonInterface::getScheduleOptions() const
{
    const QString fallback = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    const HSharedPtr record = load(kVYNSettingsData);
    bool ok = false;
    // Read from the record directly, because getHIntent would return an empty object for a missing
    // schedule and the fallback would never apply.
    const HSharedPtr schedule = record ? record->getHIntent(QStringLiteral("Schedule"), ok) : HSharedPtr();
    if (!schedule)
        return fallback;
    const QString options = schedule->getString(QStringLiteral("ScheduleOptions"), ok);
    // The fallback is for a missing schedule object only. A schedule that is there without options
    // gives an empty text.
    return options.isNull() ? QStringLiteral("") : options;
}

// ---- appliance requests and the root record ----

// The appliance's install type and flags as the settings record's installation options, by the
// rule the controller interface applies to the appliance's namespace.
void CJsonInterface::applyApplianceInstallType(const CHIntent &appliance, CHIntent &settings)
{
    // Both members have to be there; an appliance that sends just one of them is handled as one
    // that sends neither.
    const bool newer = appliance.hasMember(QStringLiteral("Downgrade")) && appliance.hasMember(QStringLiteral("Rewrite"));
    CHIntent options(QStringLiteral("InstallationOptions"));
    CZEPInterface::installTypeOptions(appliance, newer, options);
    const Nested &nested = *findNested(options.className());
    mergeNested(settings, nested, options, QLatin1String(nested.setMessage));
}

int CJsonInterface::importApplianceRequest()
{
    return importRequest(false, QStringLiteral("Unable to initialize nvserversettings/firmwaredriversettings namespace"));
}

int CJsonInterface::importApplianceRequestState()
{
    return importRequest(true, QStringLiteral("Unable to initialized nvserversettings/firmwaredriversettings namespace"));
}

int CJsonInterface::importRequest(bool stateFlow, const QString &initFailure)
{
    QString status;
    bool offline = false;
    {
        // The lock covers one load and one save, so the request appears in the record as a whole.
        // It ends with this block, before the schedule step, which may ask the controller for its
        // time.
        const CRecordsLock lock;
        if (!lock.isHeld())
            return 1;
        ensureRecordInitialized(kVYNSettingsData);
        const HSharedPtr record = load(kVYNSettingsData);
        if (!record) {
            VYN_LOG(CLogger::Error, initFailure);
            return 1;
        }
        bool ok = false;
        const HSharedPtr appliance = load(kMXData);
        const HSharedPtr installState = appliance ? appliance->getHIntent(QStringLiteral("InstallState"), ok) : HSharedPtr();
        if (!installState) {
            VYN_LOG(CLogger::Warn, QStringLiteral("Could not get Install state from MX namespace"));
            return 1;
        }
        // A state that the agent has no name for gives an empty text, which is then stored as
        // RequestStatus.
        status = CZEPInterface::agentState(installState->getString(QStringLiteral("State"), ok));
        // The state flow takes no baseline, so UriBaseline becomes "None" whatever the appliance's
        // resource holds.
        const QString baseline = stateFlow ? QString() : appliance->getString(QStringLiteral("BaselineUri"), ok);
        // A baseline may arrive as the literal text "null" in any case: "NULL", "null" and an
        // empty text all end up as "None".
        const bool noBaseline = baseline.isEmpty() || baseline.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0;
        offline = appliance->getString(QStringLiteral("InstallType"), ok) == QLatin1String("FirmwareOnlyOffline");
        record->setClassName(kVYNSettingsData);
        record->setString(QStringLiteral("RequestStatus"), status);
        record->setBool(QStringLiteral("IgnoreWarnings"), true);
        record->setString(QStringLiteral("UriBaseline"), noBaseline ? QStringLiteral("None") : baseline);
        record->setString(QStringLiteral("UriBaselineVersion"), QString());
        record->setString(QStringLiteral("MessageID"), QString());
        putHIntentList(*record, kAdditionalMessageIDs, installState->getHIntentList(kAdditionalMessageIDs, ok));
        applyApplianceInstallType(*appliance, *record);
        record->setString(QStringLiteral("OperationMode"), offline ? QStringLiteral("Offline") : QStringLiteral("Online"));
        bool saved = false;
        // The save has to come before updateMXInstallSchedule, whose writes load the file again.
        // Saved after them, this older copy would undo the schedule status they stored.
        CHIntent::saveToJsonFile(record, kVYNSettingsData, saved);
        if (!saved)
            return 1;
    }
    VYN_AUDIT(CLogger::Info, offline ? QStringLiteral("Tesk Interface : Set the Operation mode to Offline")
                                     : QStringLiteral("Tesk Interface : Set the Operation mode to Online"));
    HSharedPtr schedule(new CHIntent(QStringLiteral("Schedule")));
    // Sets the state and its stored text first, then fills the object with the same status, so the
    // merge below does not put an older status back.
    updateMXInstallSchedule(status, *schedule);
    return setHIntent(kVYNSettingsData, QStringLiteral("Schedule"), schedule, QString(), false);
}

int CJsonInterface::setOperationRequestor(const QString &etag, bool synced)
{
    const QString key = QStringLiteral("OperationRequestor");
    const QString appliance = QStringLiteral("NVMexar");
    return changeRecord(
        kVYNData,
        [&](CHIntent &record) {
            bool ok = false;
            const HSharedPtr mx = load(kMXData);
            const HSharedPtr state = mx ? mx->getHIntent(QStringLiteral("InstallState"), ok) : HSharedPtr();
            if (!state)
                VYN_LOG(CLogger::Info, QStringLiteral("Unable to read from nvserversettings"));
            // Pending hands the operation to the appliance whoever held it before. From NVMexar,
            // Uninitialized hands it back to "OS Administrator"; with another requestor it changes
            // nothing, and neither does a state such as "Completed" once the mirror is
            // initialised.
            const QString stateText = state ? state->getString(QStringLiteral("State"), ok) : QString();
            const bool byAppliance = record.getString(key, ok) == appliance;
            // The mirror's flag is set by its first successful write through this object. Until
            // then an appliance requestor left in the record is not backed by a current request,
            // so it is given back unless the state is Pending.
            if (stateText == QLatin1String("Pending"))
                record.setString(key, appliance);
            else if (byAppliance && (stateText == QLatin1String("Uninitialized") || !m_initialized[MXData]))
                record.setString(key, QStringLiteral("OS Administrator"));
            // The flag follows the caller only when an etag came with the call. With synced false
            // and no ahead list stored, the whole record then counts as ahead.
            if (!etag.isEmpty())
                record.setBool(kIsWriteSynced, synced);
        },
        etag, false);
}

void CJsonInterface::setLastOperationTime()
{
    // Stored in UTC, so the text ends in "Z" and does not depend on the host's time zone.
    const QString now = CClock::instance().now().toUTC().toString(Qt::ISODate);
    if (setString(kVYNData, QStringLiteral("LastOperationTime"), now, QString(), false) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        VYN_LOG(CLogger::Warn, QStringLiteral("Setting Last Operation Time is failed"));
}

QString CJsonInterface::getNVVYNProviderType() const
{
    const QString odataType = QStringLiteral("@odata.type");
    const HSharedPtr record = load(kVYNData);
    bool ok = false;
    // "@odata.type" wins when both are stored; "Type" is the fallback for a record without it.
    return record ? record->getString(record->hasMember(odataType) ? odataType : QStringLiteral("Type"), ok)
                  : QString();
}

QStringList CJsonInterface::extractMessageIds(const HIntentList &list)
{
    return CZEPInterface::collectMessageIds(list);
}

// Reads the CMXData file, so the mirror has to be saved before this runs. The caller passes the
// state already translated to the agent's name, not the appliance's own word.
void CJsonInterface::updateMXInstallSchedule(const QString &requestStatus, CHIntent &schedule)
{
    const HSharedPtr appliance = load(kMXData);
    bool ok = false;
    CApplianceSchedule request;
    request.state = requestStatus;
    if (const HSharedPtr installState = appliance ? appliance->getHIntent(QStringLiteral("InstallState"), ok) : HSharedPtr()) {
        request.messageIds = extractMessageIds(installState->getHIntentList(kAdditionalMessageIDs, ok));
        request.stageMode = installState->getString(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
    }
    const HSharedPtr requested = appliance ? appliance->getHIntent(QStringLiteral("InstallSchedule"), ok) : HSharedPtr();
    // A schedule without a date is no schedule: the state goes back to idle, and the fields
    // written below stay empty because request was not filled.
    if (!requested || !requested->hasMember(QStringLiteral("DateTime"))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule State reset to  Idle"));
        setScheduleStatus(CZEPInterface::ScheduleIdle);
    } else {
        request.dateTime = requested->getString(QStringLiteral("DateTime"), ok);
        request.options = requested->getString(QStringLiteral("ScheduleOptions"), ok);
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                                   .arg(request.dateTime, request.options));
        // Both facts are passed as functions, so the record and the controller are asked only if
        // importedScheduleState calls for them. That matters for the clock, which is a request to
        // the controller.
        const int next = importedScheduleState(
            request, [&] { return getBool(kVYNData, QStringLiteral("IsSelfUpdate")); },
            [&] {
                QString etag;
                return m_adapter ? m_adapter->readControllerDateTime(etag) : QString();
            });
        // 0 stands for no change: the previous state stays, and its text is what goes into
        // ScheduleStatus below.
        if (next != 0)
            setScheduleStatus(next);
    }
    schedule.setString(QStringLiteral("DateTime"), request.dateTime);
    schedule.setString(QStringLiteral("ScheduleOptions"), request.options);
    schedule.setString(QStringLiteral("ScheduleType"), QString());
    schedule.setLongLong(QStringLiteral("Recurrence"), 1);
    schedule.setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    // Taken last, after the state has been settled above, so the object and the state in memory
    // agree.
    schedule.setString(QStringLiteral("ScheduleStatus"), getMXScheduleStatusText());
}
