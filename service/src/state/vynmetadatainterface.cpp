/*
 * Keeps the agent's namespaces in step between the controller, reached through m_zepInterface and
 * its adapter, and the local records behind m_jsonInterface. Single-value reads go to one side by
 * namespace; most setters write to the controller first and the record second, leaving the record
 * marked ahead when the controller did not get the value. A sync copies controller pages into the
 * records, but pushes a record that is ahead by registering the namespaces again. The same
 * registration restores a missing page before a request is repeated. Calls hold m_mutex throughout
 * and enter one another while holding it, so it has to be recursive.
 */
#include "state/vynmetadatainterface.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/redfishlib.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

namespace {

const QString kVYNData = QStringLiteral("CVYNData");
const QString kVYNSettingsData = QStringLiteral("CVYNSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kMXData = QStringLiteral("CMXData");
// QStringLiteral takes nothing but a literal, so the names defined as constants elsewhere are
// converted through QLatin1String once, at start-up.
const QString kRoot = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettings = QLatin1String(vynconst::kNamespaceSettings);
const QString kInventory = QLatin1String(vynconst::kNamespaceSystemInventory);
const QString kAppliance = QLatin1String(vynconst::kNamespaceNvServerSettings);
const QString kTaskSettings = QLatin1String(vynconst::kNamespaceTaskSettings);
const QString kApplianceTaskSettings = QLatin1String(vynconst::kNamespaceMxTaskSettings);
const QString kTaskQueue = QLatin1String(vynconst::kNamespaceUpdateTaskQueue);
const QString kEtag = QStringLiteral("etag");
const QString kIsWriteSynced = QStringLiteral("isWriteSynced");
const QString kStagingDirectory = QStringLiteral("StagingDirectory");
const QString kIsStagingPathValid = QStringLiteral("IsStagingPathValid");
const QString kMessageID = QStringLiteral("MessageID");
const QString kAdditionalMessageIDs = QStringLiteral("AdditionalMessageIDs");
// An answer with this value makes withRetry, readOwnRow and getNVVYNProviderType register the
// namespaces again and repeat the request; pushedNamespace takes it as leave to push the local
// record as it is.
const int kMissing = 72;
// What saving a controller page answers when the local record is ahead of it. syncOwnRow reacts by
// pushing the records instead of overwriting them.
const int kRefusedUnsynced = 127;
const int kSyncFailed = 1;
const int kUpdateModeCheckFailed = 1;
const int kStagingDirectoryValidationFailed = 51;

// Namespaces without a local mirror, in the order they are tested.
bool isControllerNamespace(const QString &ns)
{
    return ns == kTaskQueue || ns == kApplianceTaskSettings || ns == kTaskSettings;
}

// The controller answered the write and refused it: the value is not one it takes, so holding the
// record ahead would only freeze it against the controller.
bool isRefusal(int answer)
{
    return answer == CRedfishLib::BadRequest || answer == CRedfishLib::Unauthorized
        || answer == CRedfishLib::PreconditionFailed || answer == CRedfishLib::UnsupportedMediaType;
}

// Picks the side at run time and the type at compile time: T is deduced from both member pointers,
// so a remote getter and a local one can be paired only if they return the same type. The ETag of
// a controller read is dropped, as these namespaces have no record to keep it in.
template <typename T>
T routedRead(CZEPInterface *zep, CJsonInterface *json, const QString &ns, const QString &key,
             T (CZEPInterface::*remote)(const QString &, const QString &, QString &),
             T (CJsonInterface::*local)(const QString &, const QString &) const)
{
    if (isControllerNamespace(ns)) {
        QString etag;
        return (zep->*remote)(ns, key, etag);
    }
    return (json->*local)(CVYNMetadataInterface::getClassNameForNamespace(ns), key);
}

// These members are the record's own bookkeeping. They have to go before a namespace is sent or
// compared, or the controller would receive them as data.
void removeSyncMembers(CHIntent &ns)
{
    ns.removeMember(kEtag);
    ns.removeMember(kIsWriteSynced);
    ns.removeMember(QLatin1String(vynconst::kKeyAheadMembers));
}

QString defaultsPath(const QString &file)
{
    // A relative name is resolved against the program directory, while QDir leaves an absolute one
    // as it is; cleanPath then folds any ".." parts.
    return QDir::cleanPath(CGlobal::programDirectory().absoluteFilePath(file));
}

// The file's object replaces the namespace's members; false when it is missing or no object.
bool loadDefaults(const QString &path, CHIntent &ns)
{
    if (CZEPAdapter::getHIntentFromJSONFile(path, ns) == 0)
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("Failed to read initial values from %1").arg(path));
    return false;
}

} // namespace

// One row of the copy of the agent's own namespaces into their records.
struct CVYNMetadataInterface::COwnRow
{
    QString cls;
    // The three texts are plain Latin-1 and are logged as they stand, without arguments.
    const char *unreadable;
    const char *success;
    const char *writeFailed;
    // Fills a namespace object captured by the row's creator. save below stores that same object,
    // so read has to succeed first and the object has to outlive the row.
    std::function<int(QString &etag)> read;
    // unchangedSince is the record's text from before the read. A record that differs from it by
    // the time of the save is kept, and the answer is kRecordChanged.
    std::function<int(const QString &etag, const QString &unchangedSince)> save;
};

// The pointers are used unchecked throughout, so both objects have to exist for as long as this
// one and its copies are in use.
CVYNMetadataInterface::CVYNMetadataInterface(CZEPInterface *zepInterface, CJsonInterface *jsonInterface)
    : m_zepInterface(zepInterface), m_jsonInterface(jsonInterface)
{
}

// Copies the two pointers alone, so both objects work on the same controller interface and the
// same records. Whether a push failed in the current run is not carried over.
CVYNMetadataInterface::CVYNMetadataInterface(const CVYNMetadataInterface &other)
    : m_zepInterface(other.m_zepInterface), m_jsonInterface(other.m_jsonInterface)
{
}

// Calls made through the returned pointer do not take m_mutex, and they leave the local records as
// they are.
CZEPInterface *CVYNMetadataInterface::getZEPInterface() const { return m_zepInterface; }

CZEPAdapter *CVYNMetadataInterface::getZEPAdapter() const { return m_zepInterface->getZEPAdapter(); }

// ---- reads and routing ----

QString CVYNMetadataInterface::getClassNameForNamespace(const QString &ns)
{
    // Four namespaces have a record class of their own; the names used here are also the keys for
    // the ahead marks and the stored ETags.
    if (ns == kRoot)
        return kVYNData;
    if (ns == kSettings)
        return kVYNSettingsData;
    if (ns == kInventory)
        return kSystemInventory;
    if (ns == kAppliance)
        return kMXData;
    // A namespace without a mapping serves as its own class name, so writeMember for a task
    // namespace still hands a usable name to the local store.
    return ns;
}

QString CVYNMetadataInterface::getString(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getString, &CJsonInterface::getString);
}

bool CVYNMetadataInterface::getBool(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getBool, &CJsonInterface::getBool);
}

int CVYNMetadataInterface::getInteger(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getInteger,
                      &CJsonInterface::getInteger);
}

HSharedPtr CVYNMetadataInterface::getHIntent(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getHIntent,
                      &CJsonInterface::getHIntent);
}

HIntentList CVYNMetadataInterface::getHIntentList(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getHIntentList,
                      &CJsonInterface::getHIntentList);
}

QStringList CVYNMetadataInterface::getStringList(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getStringList,
                      &CJsonInterface::getStringList);
}

double CVYNMetadataInterface::getNumber(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    // The two sides name this getter differently, getDouble and getNumber, but both give a double,
    // which routedRead needs.
    return routedRead(m_zepInterface, m_jsonInterface, ns, key, &CZEPInterface::getDouble,
                      &CJsonInterface::getNumber);
}

bool CVYNMetadataInterface::hasMember(const QString &ns, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    // Asks the local store whatever the namespace is, unlike the getters above, which send the
    // three task namespaces to the controller.
    return m_jsonInterface->hasMember(getClassNameForNamespace(ns), key);
}

CNVToolsNS CVYNMetadataInterface::getNVToolsNS()
{
    const QMutexLocker lock(&m_mutex);
    CNVToolsNS ns;
    // Filled from the record without contacting the controller, so the result is as recent as the
    // last sync or local write.
    m_jsonInterface->getNVToolsNSFromDB(ns);
    return ns;
}

CNVToolsSettingsNS CVYNMetadataInterface::getNVToolsSettingsNS()
{
    const QMutexLocker lock(&m_mutex);
    CNVToolsSettingsNS ns;
    m_jsonInterface->getNVToolsSettingsNSFromDB(ns);
    return ns;
}

COperatingSystemSettingsNS CVYNMetadataInterface::getServerSettingsNS()
{
    const QMutexLocker lock(&m_mutex);
    COperatingSystemSettingsNS ns;
    m_jsonInterface->getMXNSFromDB(ns);
    return ns;
}

int CVYNMetadataInterface::getSystemInventoryNS(CNVToolsSystemInventoryNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    return m_jsonInterface->getSystemInventoryNS(ns);
}

QString CVYNMetadataInterface::getOperationMode()
{
    const QMutexLocker lock(&m_mutex);
    QString mode;
    // The answer code is dropped; if the call does not set a mode, the caller gets the empty
    // string.
    m_zepInterface->getOperationMode(mode);
    VYN_LOG(CLogger::Info, QStringLiteral("operation mode: %1").arg(mode));
    return mode;
}

QStringList CVYNMetadataInterface::extractMessageIds(const HIntentList &list)
{
    return CZEPInterface::collectMessageIds(list);
}

// ---- writes ----

int CVYNMetadataInterface::withRetry(const Attempt &attempt)
{
    // The attempt can run twice, so it must be repeatable. Answers other than 72 are returned at
    // once, be they success, refusal or a lost connection.
    const int first = attempt();
    if (first != kMissing)
        return first;
    // The registration's own result is not looked at, since the second attempt shows whether the
    // page is there now. Registration does not itself go through withRetry, so this cannot
    // recurse.
    initializeZEPNamespaces(true);
    return attempt();
}

int CVYNMetadataInterface::writeMember(const QString &ns, const QString &key, const char *failure,
                                       const ControllerWrite &controller, const LocalWrite &local)
{
    // The lock spans the controller write and the local one, so that no other call on this object
    // can run a sync between them and see just one of the two.
    const QMutexLocker lock(&m_mutex);
    const QString cls = getClassNameForNamespace(ns);
    QString etag;
    // Runs before the local value lands. If the page is missing, the registration in withRetry
    // therefore works from the old record, and the repeated write then brings the new value.
    const int answer = withRetry([&] { return controller(etag); });
    if (answer != 0)
        VYN_LOG(CLogger::Error, QString::fromLatin1(failure).arg(ns));
    if (isRefusal(answer)) {
        // The value is stored without an ahead mark, so a later sync may replace it with the
        // controller's. The local result is dropped because the caller has to learn of the
        // refusal.
        local(cls, etag, false);
        return answer;
    }
    // A write the controller did not get marks the record ahead in the member before the value
    // lands, so that the next sync pushes it; an accepted one leaves the flag as it was.
    if (answer != 0)
        m_jsonInterface->markAhead(cls, {key});
    // The caller gets the local result. With the controller out of reach and the record written,
    // that is 0: the value counts as set and waits for the next push.
    return local(cls, etag, false);
}

int CVYNMetadataInterface::setString(const QString &ns, const QString &key, const QString &value)
{
    // The lambdas capture by reference, which is sound because writeMember runs them before it
    // returns. The controller is addressed by namespace and the record by class name, hence ns in
    // one and cls in the other.
    return writeMember(
        ns, key, "Unable to perform set string in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setString(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setString(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::setInteger(const QString &ns, const QString &key, int value)
{
    return writeMember(
        ns, key, "Unable to perform set integer in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setInteger(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setInteger(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::setBool(const QString &ns, const QString &key, bool value)
{
    return writeMember(
        ns, key, "Unable to perform set bool in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setBool(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setBool(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::setHIntent(const QString &ns, const QString &key, const HSharedPtr &value)
{
    return writeMember(
        ns, key, "Unable to perform set hintent in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setHIntent(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setHIntent(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::setHIntentList(const QString &ns, const QString &key, const HIntentList &value)
{
    return writeMember(
        ns, key, "Unable to perform set hintentlist in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setHIntentList(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setHIntentList(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::setNumber(const QString &ns, const QString &key, double value)
{
    return writeMember(
        ns, key, "Unable to perform set number in ZEP for %1",
        [&](QString &etag) { return m_zepInterface->setDouble(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setNumber(cls, key, value, etag, synced);
        });
}

int CVYNMetadataInterface::writeNamespace(const QString &cls, const char *failure, CHIntent &ns, bool valid,
                                          const ControllerWrite &controller, const LocalSave &save)
{
    // A namespace that fails its own validation is not sent. It goes to the local save with no
    // members listed as ahead, and that save's result is the answer.
    if (!valid)
        return save(QStringList());
    // Strips the caller's own object, not a copy. It also has to precede changedMembers, which
    // would otherwise compare bookkeeping as data; that comparison in turn has to precede the
    // save, which overwrites the record it looks at.
    removeSyncMembers(ns);
    // Ahead after a write the controller did not take: what was ahead, and what the write changed.
    const QStringList ahead = m_jsonInterface->aheadMembers(cls) + m_jsonInterface->changedMembers(cls, ns);
    QString etag;
    const int answer = withRetry([&] { return controller(etag); });
    if (answer != 0) {
        VYN_LOG(CLogger::Error, QLatin1String(failure));
        // Any failure, refusals included, stores the whole namespace with its ahead list, and the
        // local result hides the controller's answer. If A was ahead already and this write
        // changes B, the list holds A and B.
        return save(ahead);
    }
    // A failed save must not go on to the next step, which would mark a record as synchronised
    // that does not hold what the controller took.
    if (const int saved = save(QStringList()))
        return saved;
    // The save above was given no ETag, so the one from the controller's answer is stored here,
    // together with the flag.
    m_jsonInterface->setBool(cls, kIsWriteSynced, true, etag, false);
    return 0;
}

int CVYNMetadataInterface::setNVToolsSettingsNS(CNVToolsSettingsNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    return writeNamespace(
        kVYNSettingsData, "Unable to set NV Tools Settings in ZEP", ns, ns.validate(),
        [&](QString &etag) { return m_zepInterface->setSettingsNamespace(ns, etag); },
        [&](const QStringList &ahead) {
            // The empty second argument leaves the ETag to writeNamespace; the empty third one
            // means the save does not depend on an earlier text of the record.
            return m_jsonInterface->saveNVToolsSettingsNS(ns, QString(), QString(), ahead);
        });
}

int CVYNMetadataInterface::setNVToolsNS(CNVToolsNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    return writeNamespace(
        kVYNData, "Unable to set NV Tools in ZEP", ns, ns.validate(),
        [&](QString &etag) { return m_zepInterface->setVYNNamespace(ns, etag); },
        [&](const QStringList &ahead) { return m_jsonInterface->saveNVToolsNS(ns, QString(), QString(), ahead); });
}

int CVYNMetadataInterface::setSystemInventoryNS(CNVToolsSystemInventoryNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    // Stored before the controller is tried: should the page be missing, the registration in
    // withRetry reads the inventory from this record and so already sends the new one.
    m_jsonInterface->saveSystemInventoryNS(ns);
    QString etag;
    const int answer = withRetry([&] { return m_zepInterface->setSystemInventoryNamespace(ns, etag); });
    if (answer != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to set NV Tools System Inventory in ZEP"));
    // Unlike the two setters above, this returns the controller's answer and does not mark the
    // record ahead when the write fails.
    return answer;
}

void CVYNMetadataInterface::updateEtagInDB(const QString &className, const QString &etag)
{
    const QMutexLocker lock(&m_mutex);
    // Callers pass the ETag of requests that may have failed, so an empty one is expected here and
    // must not wipe the stored one.
    if (etag.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("The ETAG value is Empty, not updated on DB"));
        return;
    }
    // An equal ETag ends here and saves a write to the record.
    if (m_jsonInterface->getString(className, kEtag) == etag) {
        VYN_LOG(CLogger::Info, QStringLiteral("The ETAG value has not changed, not updated on DB"));
        return;
    }
    // The ETag travels as the value; the ETag argument stays empty.
    m_jsonInterface->setString(className, kEtag, etag, QString(), false);
}

void CVYNMetadataInterface::setScheduleStatus(int status)
{
    const QMutexLocker lock(&m_mutex);
    // The record is set first, so the new status stands even if the controller cannot be reached.
    // The controller's answer is dropped and shows just in whether an ETag comes back.
    m_jsonInterface->setScheduleStatus(status);
    QString etag;
    withRetry([&] { return m_zepInterface->setScheduleStatus(status, etag); });
    updateEtagInDB(kVYNSettingsData, etag);
}

int CVYNMetadataInterface::setAdditionalMessage(const QString &message, const QString &args, bool splitArgs)
{
    const QMutexLocker lock(&m_mutex);
    // Recorded before the controller is asked, so the message is kept whatever the answer is.
    m_jsonInterface->setAdditionalMessage(message, QStringList{args}, splitArgs);
    const int answer =
        withRetry([&] { return m_zepInterface->syncMessageIdsToAppliance(message, args, splitArgs); });
    // Else the next copy from the controller would bring its older list back over the message.
    if (answer != 0 && !isRefusal(answer))
        m_jsonInterface->markAhead(kVYNSettingsData, {kAdditionalMessageIDs});
    return answer;
}

int CVYNMetadataInterface::clearAdditionalMessageIds()
{
    // The controller call yields no ETag, so the record gets an empty one. Going through
    // writeMember means that a failed clear is marked ahead and the old messages do not return
    // with the next sync.
    return writeMember(
        kSettings, kAdditionalMessageIDs, "Unable to clear the additional messages in ZEP for %1",
        [&](QString &) { return m_zepInterface->clearAdditionalMessageIds(false); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_jsonInterface->setHIntentList(cls, kAdditionalMessageIDs, HIntentList(), etag, synced);
        });
}

void CVYNMetadataInterface::clearSystemInventory()
{
    const QMutexLocker lock(&m_mutex);
    // A failure here is logged and does not stop the local reset, so the two sides can differ
    // until the inventory is written or synchronised again.
    if (m_zepInterface->clearSystemInventory() != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to clear System Inventory in ZEP"));
    m_jsonInterface->resetSystemInventory();
}

int CVYNMetadataInterface::resetRequestStatus()
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    // No registration is attempted for a missing page. On any failure the request members are
    // marked ahead before the local reset, so that a sync does not bring the old request back.
    if (m_zepInterface->resetRequest(etag) != 0)
        m_jsonInterface->markAhead(kVYNSettingsData, CJsonInterface::requestMembers());
    return m_jsonInterface->resetRequestStatus();
}

void CVYNMetadataInterface::resetNamespace(const QString &ns)
{
    const QMutexLocker lock(&m_mutex);
    // Both copies have to go: with the record reset but the cached page kept, later reads and
    // comparisons would still meet the old values.
    m_jsonInterface->resetRecord(getClassNameForNamespace(ns));
    m_zepInterface->invalidateNamespace(ns);
}

int CVYNMetadataInterface::initializeZEPNamespaces(bool forceRegistration)
{
    // Pushes just what the records hold ahead, so values the controller changed in the meantime
    // survive.
    return initializeNamespaces(forceRegistration, RecordPush::AheadMembers);
}

int CVYNMetadataInterface::restoreZEPNamespaces()
{
    // Takes the local records as the source, so their values replace the controller's even where
    // nothing is marked ahead.
    return initializeNamespaces(true, RecordPush::WholeRecords);
}

int CVYNMetadataInterface::initializeNamespaces(bool forceRegistration, RecordPush push)
{
    // The lock is usually held already, by withRetry's callers or a sync; it is taken here for
    // direct calls.
    const QMutexLocker lock(&m_mutex);
    CNVToolsNS root;
    CNVToolsSettingsNS settings;
    CNVToolsSystemInventoryNS inventory;
    // A record that exists but cannot be read is not replaced by the defaults on either side.
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory}) {
        if (m_jsonInterface->isRecordUnreadable(cls)) {
            VYN_LOG(CLogger::Error,
                    QStringLiteral("The namespaces are not registered: the local record %1 cannot be read").arg(cls));
            return 1;
        }
    }
    // The root record alone decides: if its file exists, the settings and inventory are taken from
    // the local store as well, otherwise from the defaults.
    if (m_jsonInterface->hasRecordFile(kVYNData))
        return registerFromRecords(root, settings, inventory, forceRegistration, push);
    // Kept as the answer for the caller. The reads below run even if it is non-zero, and a failed
    // read merely leaves that record unsaved.
    const int result = registerFromDefaults(root, settings, inventory, forceRegistration);
    QString etag;
    // Reads back what the controller made of the defaults, past the cache, so that the first
    // record carries the controller's values and ETag.
    if (m_zepInterface->getVYNNamespace(root, etag, true) == 0)
        m_jsonInterface->saveNVToolsNS(root, etag);
    etag = QString();
    if (m_zepInterface->getSettingsNamespace(settings, etag, true) == 0)
        m_jsonInterface->saveNVToolsSettingsNS(settings, etag);
    // The inventory is not read back; the object that was handed to the registration is stored.
    m_jsonInterface->saveSystemInventoryNS(inventory);
    return result;
}

// After a push of what the records hold ahead, a record the controller had taken all of takes the page
// put, as a sync would; one ahead keeps its values and flags for the sync after the push.
int CVYNMetadataInterface::registerFromRecords(CNVToolsNS &root, CNVToolsSettingsNS &settings,
                                               CNVToolsSystemInventoryNS &inventory, bool forceRegistration,
                                               RecordPush push)
{
    m_jsonInterface->getNVToolsNSFromDB(root);
    m_jsonInterface->getNVToolsSettingsNSFromDB(settings);
    m_jsonInterface->getSystemInventoryNS(inventory);
    // Taken before the controller is contacted. The saves at the end pass these texts along, so
    // that a record changed in the meantime is not overwritten.
    const QString rootRecord = CJsonInterface::recordText(kVYNData);
    const QString settingsRecord = CJsonInterface::recordText(kVYNSettingsData);
    // Both pages are worked out before anything is registered, so a failed read of either one
    // leaves the controller untouched.
    if (const int read = pushedNamespace(QString(), kVYNData, root, push))
        return read;
    if (const int read = pushedNamespace(kSettings, kVYNSettingsData, settings, push))
        return read;
    const int result = getZEPAdapter()->registerProvider(root, settings, inventory, forceRegistration);
    if (result != 0)
        return result;
    // The pages were put anew: a write compares its value with them, not with a copy read before.
    for (const QString &ns : {kRoot, kSettings, kInventory})
        m_zepInterface->invalidateNamespace(ns);
    // Here the records are the source and already hold what was sent, so nothing is written back
    // to them.
    if (push == RecordPush::WholeRecords)
        return 0;
    // Root and settings are judged separately: with a member of the settings still ahead, the root
    // record takes its page and the settings record stays as it is.
    if (m_jsonInterface->aheadMembers(kVYNData).isEmpty())
        m_jsonInterface->saveNVToolsNS(root, QString(), rootRecord);
    if (m_jsonInterface->aheadMembers(kVYNSettingsData).isEmpty())
        m_jsonInterface->saveNVToolsSettingsNS(settings, QString(), settingsRecord);
    return 0;
}

// A push sends what the agent holds ahead, not its older copies of what the controller changed
// meanwhile (the records whole where they are the source), and keeps the resource's own members,
// which no record holds.
template <class Namespace>
int CVYNMetadataInterface::pushedNamespace(const QString &name, const QString &cls, Namespace &ns, RecordPush push)
{
    // Has to come before the member names are listed below, or the ETag and the flags would be
    // pushed along with the data.
    removeSyncMembers(ns);
    Namespace controller;
    QString etag;
    const int read = getZEPAdapter()->readNamespace(name, controller, etag);
    // Nothing usable to merge with: an answer of 72, or a page that fails validation, leaves ns as
    // the full local record, and that is what gets registered.
    if (read == kMissing || (read == 0 && !controller.validate()))
        return 0;
    if (read != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("The local records are not pushed: the controller's %1 cannot be read")
                                    .arg(name.isEmpty() ? kRoot : name));
        return read;
    }
    QStringList kept;
    // The list names what must not be copied. With members A, B and C in the record and B ahead, A
    // and C stay in it and B alone is pushed; for whole records it is empty, so everything is.
    if (push == RecordPush::AheadMembers) {
        kept = ns.memberNames();
        for (const QString &member : m_jsonInterface->aheadMembers(cls))
            kept.removeAll(member);
    }
    // The record's members are laid over a clone of the controller's page, and the result replaces
    // ns, which the caller then registers.
    const HSharedPtr pushed(controller.clone());
    ns.copyMembersTo(pushed, kept);
    ns = *pushed;
    return 0;
}

int CVYNMetadataInterface::registerFromDefaults(CNVToolsNS &root, CNVToolsSettingsNS &settings,
                                                CNVToolsSystemInventoryNS &inventory, bool forceRegistration)
{
    const QString rootPath = defaultsPath(QLatin1String(vynconst::kRootDefaultsFile));
    VYN_LOG(CLogger::Info, QStringLiteral("nvvynschemafile: %1").arg(rootPath));
    // Without usable defaults the registration is not tried, so no half-filled namespace reaches
    // the controller.
    if (!loadDefaults(rootPath, root))
        return 1;
    // The root defaults have a fixed file name, while the settings file is named by the adapter's
    // links.
    const QString settingsPath = defaultsPath(getZEPAdapter()->links().settingsDefaultsFile);
    VYN_LOG(CLogger::Info, QStringLiteral("nvvynsettingsschemafiles: %1").arg(settingsPath));
    if (!loadDefaults(settingsPath, settings))
        return 1;
    return getZEPAdapter()->registerProvider(root, settings, inventory, forceRegistration);
}

int CVYNMetadataInterface::updateLastOperationTime()
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    const int answer = withRetry([&] { return m_zepInterface->setLastOperationTime(etag); });
    // Comes after the retry, so that the ETag of the write that counted is stored. An empty one
    // from a failed write is ignored.
    updateEtagInDB(kVYNData, etag);
    m_jsonInterface->setLastOperationTime();
    return answer;
}

int CVYNMetadataInterface::setOperationRequestor()
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    const int answer = withRetry([&] { return m_zepInterface->determineOperationRequestor(etag); });
    if (answer != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to set Operation Requestor in VYN NS ZEP"));
    // The record is told whether the controller took the change, and the local result is returned;
    // a failure at the controller shows in the log alone.
    return m_jsonInterface->setOperationRequestor(etag, answer == 0);
}

int CVYNMetadataInterface::setTaskSettings(CTaskSettingsNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    // Task settings have no local record, so the controller's answer is the whole result and a
    // failed write is not kept for later.
    const int answer = withRetry([&] { return m_zepInterface->setTaskSettingsNamespace(ns, etag); });
    if (answer != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to set NV Task settings in ZEP"));
    return answer;
}

int CVYNMetadataInterface::setServerSettingsNS(COperatingSystemSettingsNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    // Changes the local record alone, with no ETag; nothing is sent to the appliance or the
    // controller.
    return m_jsonInterface->saveMXNS(ns, QString());
}

int CVYNMetadataInterface::setApplianceTaskSettingsNS(CMXTaskSettingsNS &ns)
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    // Not wrapped in withRetry: an answer of 72 goes back to the caller without a registration.
    const int answer = m_zepInterface->setApplianceTaskSettingsNamespace(ns, etag);
    if (answer != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to set MX task settings in ZEP"));
    return answer;
}

// ---- synchronisation with the controller and the appliance ----

void CVYNMetadataInterface::beginRun()
{
    const QMutexLocker lock(&m_mutex);
    // Needed at the start of a run. Once a push has failed, pushLocalRecords refuses further ones
    // until this clears the flag.
    m_pushFailed = false;
}

int CVYNMetadataInterface::syncFromZEP(bool syncOwn, bool syncAppliance, bool readTaskQueue, bool updateRequestor)
{
    const QMutexLocker lock(&m_mutex);
    VYN_LOG(CLogger::Info, QStringLiteral("Inside syncFromZEP"));
    QString etag;
    int result = m_zepInterface->syncOperationRequestor(false, false, readTaskQueue, updateRequestor, etag);
    // If either copy is asked for, its result replaces that of the requestor sync, so an error
    // from the first call is returned only when both flags are false.
    if (syncOwn || syncAppliance)
        result = syncFromZEPToDB(syncOwn, syncAppliance);
    return result;
}

int CVYNMetadataInterface::pushLocalRecords()
{
    // Spares the run a second attempt: if the root row's push failed, the settings row gets 1 at
    // once instead of registering again.
    if (m_pushFailed)
        return 1;
    const int result = initializeZEPNamespaces(true);
    // Written on success too, so a later row in the same run may push again if its record is still
    // ahead.
    m_pushFailed = result != 0;
    return result;
}

int CVYNMetadataInterface::readOwnRow(const COwnRow &row, QString &etag)
{
    // Emptied first because syncOwnRow takes a non-empty ETag after a failed read as proof that
    // the controller did answer.
    etag = QString();
    int read = row.read(etag);
    if (read == kMissing) {
        // A missing page is registered from the records, or from the defaults if there are none,
        // and then read once more; a second 72 is returned as it is.
        initializeZEPNamespaces(true);
        read = row.read(etag);
    }
    if (read != 0)
        VYN_LOG(CLogger::Error, QLatin1String(row.unreadable));
    return read;
}

int CVYNMetadataInterface::syncOwnRow(const COwnRow &row, QString &etag)
{
    // A read without an answer leaves the record and its flags alone. An answer (it carries an
    // ETag) that failed the namespace's checks marks the record ahead, so that the local one
    // replaces it.
    QString before = CJsonInterface::recordText(row.cls);
    if (const int read = readOwnRow(row, etag)) {
        if (!etag.isEmpty())
            m_jsonInterface->markAhead(row.cls, {});
        return read;
    }
    int saved = row.save(etag, before);
    if (saved == kRefusedUnsynced) {
        // The local record is ahead: the controller gets the local records, unless that failed
        // already in this run; a failed push leaves every record unsynchronised.
        if (pushLocalRecords() != 0) {
            VYN_LOG(CLogger::Error, QLatin1String(row.writeFailed));
            return 0;
        }
        // After the push the three records count as synchronised. Without this the second save
        // could be refused with 127 just like the first.
        for (const QString &cls : {kVYNData, kVYNSettingsData, kMXData})
            m_jsonInterface->setBool(cls, kIsWriteSynced, true, QString(), false);
        // The flags just written have changed the record, so the earlier text no longer matches
        // and the save would be turned away as kRecordChanged. The page is read again because the
        // push altered it too.
        before = CJsonInterface::recordText(row.cls);
        if (const int read = readOwnRow(row, etag))
            return read;
        saved = row.save(etag, before);
    }
    if (saved == CJsonInterface::kRecordChanged)
        VYN_LOG(CLogger::Info, QStringLiteral("In SyncFromZEPToDB(): %1 changed while it was read; the newer record "
                                              "is kept")
                                   .arg(row.cls));
    else if (saved == 0)
        VYN_LOG(CLogger::Info, QLatin1String(row.success));
    else
        VYN_LOG(CLogger::Error, QLatin1String(row.writeFailed));
    // The return value speaks of reading the controller. Trouble with the local save is logged
    // above and does not count as a failed sync.
    return 0;
}

int CVYNMetadataInterface::syncFromZEPToDB(bool syncOwn, bool syncAppliance)
{
    const QMutexLocker lock(&m_mutex);
    VYN_LOG(CLogger::Info, QStringLiteral("Inside syncFromZEPToDB"));
    QString etag;
    bool failed = false;
    if (syncOwn) {
        // Declared ahead of the row because both of its lambdas refer to it: the read fills it and
        // the save stores it.
        CNVToolsNS root;
        const COwnRow rootRow{kVYNData, "In SyncFromZEPToDB(): Unable to read NVTOOLS NS, sync operation failed",
                              "In SyncFromZEPToDB(): Sync of NVTOOLS NS is successful",
                              "In SyncFromZEPToDB(): Unable to write NVTOOLS NS, DB operation failed",
                              [&](QString &tag) { return m_zepInterface->getVYNNamespace(root, tag, true); },
                              [&](const QString &tag, const QString &before) {
                                  return m_jsonInterface->saveNVToolsNS(root, tag, before);
                              }};
        // The call stands to the right of |=, which does not short-circuit, so the settings are
        // still synchronised after the root has failed.
        failed |= syncOwnRow(rootRow, etag) != 0;
        CNVToolsSettingsNS settings;
        const COwnRow settingsRow{
            kVYNSettingsData, "In SyncFromZEPToDB(): Unable to read NVTOOLS SETTINGS NS, sync operation failed",
            "In SyncFromZEPToDB(): Sync of NVTOOLS SETTINGS NS is successful",
            "In SyncFromZEPToDB(): Unable to write NVTOOLS SETTINGS NS, DB operation failed",
            [&](QString &tag) { return m_zepInterface->getSettingsNamespace(settings, tag, true); },
            [&](const QString &tag, const QString &before) {
                return m_jsonInterface->saveNVToolsSettingsNS(settings, tag, before);
            }};
        failed |= syncOwnRow(settingsRow, etag) != 0;
    }
    if (syncAppliance)
        failed |= syncApplianceRow() != 0;
    // Cleared so that the ETag of the last row is not passed on as the inventory's.
    etag = QString();
    CNVToolsSystemInventoryNS inventory;
    // Read whatever the two flags say and whatever failed before. Its own error wins: an answer of
    // 72 here is returned as 72, while a failed settings row with a good inventory gives 1.
    const int result = m_zepInterface->getSystemInventoryNamespace(inventory, etag, true);
    if (result != 0)
        return result;
    m_jsonInterface->saveSystemInventoryNS(inventory);
    return failed ? kSyncFailed : 0;
}

bool CVYNMetadataInterface::storeApplianceNamespace(int &read)
{
    COperatingSystemSettingsNS appliance;
    QString etag;
    read = m_zepInterface->getServerSettingsNamespace(appliance, etag, true);
    // A page without an ETag is not stored even if the read succeeded, so false can come with read
    // at 0; callers have to look at both.
    if (read != 0 || etag.isEmpty())
        return false;
    m_jsonInterface->saveMXNS(appliance, etag);
    return true;
}

int CVYNMetadataInterface::syncApplianceRow()
{
    int read = 0;
    if (storeApplianceNamespace(read)) {
        VYN_LOG(CLogger::Info, QStringLiteral("In SyncFromZEPToDB(): Sync of MX NS is successful"));
        return 0;
    }
    VYN_LOG(CLogger::Error, QStringLiteral("In SyncFromZEPToDB(): Unable to read MX NS, sync operation failed"));
    // Without an appliance managing the server its page is absent by design.
    return read != 0 && m_zepInterface->isManagedByAppliance() ? read : 0;
}

int CVYNMetadataInterface::syncNVToolsToMX(bool installStateOnly, bool inventoryFlag)
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    const int synced = m_zepInterface->syncToAppliance(etag, installStateOnly, inventoryFlag);
    if (synced != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to sync NV Tools to MX in Quarrin mode in ZEP"));
    // The pages are read even after a failed sync, as part of it may have reached them. The
    // appliance read's code is not used.
    int applianceRead = 0;
    storeApplianceNamespace(applianceRead);
    CNVToolsSettingsNS settings;
    etag = QString();
    const int read = m_zepInterface->getSettingsNamespace(settings, etag, true);
    if (read == 0)
        m_jsonInterface->saveNVToolsSettingsNS(settings, etag);
    // The sync's error comes first, then that of the settings read: with 0 and 72 the caller gets
    // 72.
    return synced != 0 ? synced : read;
}

int CVYNMetadataInterface::syncMXToNVTools(bool flag)
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    const int synced = m_zepInterface->syncFromAppliance(etag, flag);
    // Stops here, so the records keep their values when nothing was taken over from the appliance.
    if (synced != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to sync MX to NV Tools in ZEP"));
        return synced;
    }
    CNVToolsNS root;
    etag = QString();
    // The sync changed pages on the controller, so both are read past the cache. A failed root
    // read does not keep the settings from being read and stored.
    const int rootRead = m_zepInterface->getVYNNamespace(root, etag, true);
    if (rootRead == 0)
        m_jsonInterface->saveNVToolsNS(root, etag);
    CNVToolsSettingsNS settings;
    etag = QString();
    const int read = m_zepInterface->getSettingsNamespace(settings, etag, true);
    if (read == 0)
        m_jsonInterface->saveNVToolsSettingsNS(settings, etag);
    // Set after the settings record is replaced, so that the controller's schedule state is what
    // remains in it.
    m_jsonInterface->setScheduleStatus(m_zepInterface->getScheduleState());
    return rootRead != 0 ? rootRead : read;
}

int CVYNMetadataInterface::syncMXToNVTools() { return syncMXToNVTools(true); }

QString CVYNMetadataInterface::getNVVYNProviderType(QString &etag)
{
    const QMutexLocker lock(&m_mutex);
    VYN_LOG(CLogger::Info, QStringLiteral("Inside getNVVYNProviderType"));
    QString type;
    const int result = m_zepInterface->getVYNResourceType(type, etag);
    VYN_LOG(CLogger::Info, QStringLiteral("RetCode: %1").arg(result));
    // The second answer is not examined; if the type still cannot be read, the caller gets
    // whatever the call left in it, by default an empty string.
    if (result == kMissing) {
        initializeZEPNamespaces(true);
        m_zepInterface->getVYNResourceType(type, etag);
    } else if (result == 0) {
        // The page answered, so a registration left pending can be completed; after the forced
        // registration above this is not called.
        getZEPAdapter()->finishPendingRegistration();
    }
    return type;
}

int CVYNMetadataInterface::initializeNamespace(const QString &ns)
{
    const QMutexLocker lock(&m_mutex);
    const QString cls = getClassNameForNamespace(ns);
    // Comes before the read, so that a record is there to take the ETag even if the controller
    // does not answer.
    m_jsonInterface->ensureRecordInitialized(cls);
    QString etag;
    const int result = m_zepInterface->readNamespaceCached(ns, etag);
    if (result != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to initialize ZEP for %1").arg(ns));
    // Also runs after a failed read; an empty ETag is then logged and dropped, and the stored one
    // stays.
    updateEtagInDB(cls, etag);
    return result;
}

// ---- schedule ----

QString CVYNMetadataInterface::getScheduleOptions()
{
    const QMutexLocker lock(&m_mutex);
    return m_jsonInterface->getScheduleOptions();
}

int CVYNMetadataInterface::getScheduleStatus()
{
    const QMutexLocker lock(&m_mutex);
    return m_jsonInterface->getScheduleStatus();
}

bool CVYNMetadataInterface::isScheduleActive()
{
    const QMutexLocker lock(&m_mutex);
    return m_jsonInterface->isScheduleActive();
}

QString CVYNMetadataInterface::scheduleStatusText(int status) { return CJsonInterface::scheduleStatusText(status); }

QString CVYNMetadataInterface::getMXScheduleStatusText()
{
    const QMutexLocker lock(&m_mutex);
    return m_jsonInterface->getMXScheduleStatusText();
}

QString CVYNMetadataInterface::getScheduledDateTime()
{
    const QMutexLocker lock(&m_mutex);
    const QString dateTime = m_jsonInterface->getScheduledDateTime();
    // A missing time is logged and passed on as an empty string, so callers have to test for that.
    if (!dateTime.isEmpty())
        return dateTime;
    VYN_LOG(CLogger::Error, QStringLiteral("Unable to read scheduled date-time from DB"));
    return QStringLiteral("");
}

QString CVYNMetadataInterface::getControllerDateTime()
{
    const QMutexLocker lock(&m_mutex);
    QString etag;
    const QString dateTime = m_zepInterface->getControllerDateTime(etag);
    if (!dateTime.isEmpty())
        return dateTime;
    VYN_LOG(CLogger::Error, QStringLiteral("Unable to query current Tesk time from DB"));
    return QStringLiteral("");
}

// ---- update mode and management ----

int CVYNMetadataInterface::checkUpdateMode()
{
    const QMutexLocker lock(&m_mutex);
    const int mode = m_zepInterface->checkUpdateMode();
    // 1 is the failure answer here; it is logged and still returned, so callers have to know it
    // apart from a mode.
    if (mode == kUpdateModeCheckFailed)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to check update mode from ZEP"));
    return mode;
}

int CVYNMetadataInterface::getUpdateMode()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->getUpdateMode();
}

bool CVYNMetadataInterface::isQueuedUpdateMode()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->isQueuedUpdateMode();
}

bool CVYNMetadataInterface::hasTaskQueueEntries()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->hasTaskQueueEntries();
}

bool CVYNMetadataInterface::isManagedBySKL()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->isManagedBySKL();
}

bool CVYNMetadataInterface::isManagedByAppliance()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->isManagedByAppliance();
}

int CVYNMetadataInterface::getTeskVersion(int &generation, float &firmwareVersion, bool withoutSession)
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->getTeskVersion(generation, firmwareVersion, withoutSession);
}

int CVYNMetadataInterface::parseApplianceNamespace()
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->parseApplianceNamespace();
}

void CVYNMetadataInterface::importApplianceTaskSettings()
{
    const QMutexLocker lock(&m_mutex);
    m_zepInterface->importApplianceTaskSettings();
}

int CVYNMetadataInterface::exportTaskSettingsToAppliance(int taskIndex)
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->exportTaskSettingsToAppliance(taskIndex);
}

int CVYNMetadataInterface::gatherOfflineLogs(const QString &stagingDirectory, const QString &name)
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->gatherOfflineLogs(stagingDirectory, name);
}

int CVYNMetadataInterface::writeLogChunks(int count, const QString &directory, const QString &archivePath,
                                          const QStringList &keys)
{
    const QMutexLocker lock(&m_mutex);
    return m_zepInterface->writeLogChunks(count, directory, archivePath, keys);
}

void CVYNMetadataInterface::revertLogChunks()
{
    const QMutexLocker lock(&m_mutex);
    m_zepInterface->revertLogChunks();
}

CMXTaskSettingsNS CVYNMetadataInterface::getApplianceTaskSettingsNS()
{
    const QMutexLocker lock(&m_mutex);
    CMXTaskSettingsNS ns;
    QString etag;
    // The result is not checked: after a failed read the caller gets the object as the call left
    // it.
    m_zepInterface->getApplianceTaskSettingsNamespace(ns, etag);
    return ns;
}

CTaskSettingsNS CVYNMetadataInterface::getTaskSettingsNS()
{
    const QMutexLocker lock(&m_mutex);
    CTaskSettingsNS ns;
    QString etag;
    m_zepInterface->getTaskSettingsNamespace(ns, etag);
    return ns;
}

// ---- credentials and controller version ----

int CVYNMetadataInterface::checkControllerVersion()
{
    const QMutexLocker lock(&m_mutex);
    // This and the credential calls below go straight to the adapter; the lock keeps them from
    // changing the session in the middle of a sync or write.
    return getZEPAdapter()->checkControllerVersion();
}

void CVYNMetadataInterface::setTeskCredentials(const QString &user, const QString &password)
{
    const QMutexLocker lock(&m_mutex);
    getZEPAdapter()->setTeskCredentials(user, password);
}

int CVYNMetadataInterface::storeTeskCredentials(const QString &user, const QString &password)
{
    const QMutexLocker lock(&m_mutex);
    return getZEPAdapter()->storeCredentials(user, password);
}

void CVYNMetadataInterface::reloadTeskCredentials()
{
    const QMutexLocker lock(&m_mutex);
    getZEPAdapter()->reloadCredentials();
}

int CVYNMetadataInterface::removeTeskCredentials()
{
    const QMutexLocker lock(&m_mutex);
    return getZEPAdapter()->removeCredentials();
}

// ---- staging directory ----

bool CVYNMetadataInterface::isStagingDirectoryValid(QString &path)
{
    const QMutexLocker lock(&m_mutex);
    // Read from the local record, so the check works without the controller.
    const CNVToolsNS root = getNVToolsNS();
    if (!root.hasMember(kStagingDirectory)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Staging dir path from nvvyn namespace could not be fetched"));
        return false;
    }
    bool ok = false;
    const QString stored = root.getString(kStagingDirectory, ok);
    const QString absolute = QDir(stored).absolutePath();
    VYN_LOG(CLogger::Info,
            QStringLiteral(" Staging dir path is %1 and absolute path of staging dir is %2").arg(stored, absolute));
    // Catches more than relative paths: QDir also folds redundant parts, so "/a/../b" becomes "/b"
    // and is turned down, as is an empty entry, which resolves to the current directory.
    if (absolute != stored) {
        VYN_LOG(CLogger::Error, QStringLiteral("Staging dir path %1 is not an absolute path").arg(stored));
        return false;
    }
    // Set before the directory is looked for. False with path filled thus means absolute but
    // absent, and false with path untouched means unusable, so callers should pass an empty
    // string.
    path = stored;
    // hostPath is applied for the look at the disk alone; the path handed back keeps the form
    // stored in the record.
    if (QFileInfo(CGlobal::hostPath(stored)).isDir())
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("Staging dir path %1 does not exist").arg(stored));
    return false;
}

void CVYNMetadataInterface::validateStagingDirectory()
{
    const QMutexLocker lock(&m_mutex);
    QString path;
    bool valid = isStagingDirectoryValid(path);
    // An absolute path without a directory is worth creating; if that works, the rest goes on as
    // for a valid one.
    if (!valid && !path.isEmpty()) {
        valid = CGlobal::makePath(QDir(), CGlobal::hostPath(path));
        if (!valid)
            VYN_LOG(CLogger::Error, QStringLiteral("Creation of staging dir %1 failed").arg(path));
    } else if (!valid) {
        VYN_LOG(CLogger::Error, QStringLiteral("Staging dir path %1 is not valid").arg(path));
    }
    const QString failed = CGlobal::messageName(kStagingDirectoryValidationFailed);
    if (!valid) {
        // Both writes are attempted and their results ignored, as there is nothing further to do
        // in this branch.
        setString(kSettings, kMessageID, failed);
        setBool(kRoot, kIsStagingPathValid, false);
        return;
    }
    // writeMember gives 0 when the controller was merely out of reach and the record took the
    // value, so this branch means a refusal or a failed local write. The message is then left as
    // it was.
    if (setBool(kRoot, kIsStagingPathValid, true) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the staging dir path validity flag in ZEP"));
        return;
    }
    // Clears the message only if it is the one this check sets, compared without regard to case,
    // so that a message from another operation stays.
    if (getString(kSettings, kMessageID).compare(failed, Qt::CaseInsensitive) == 0
        && setString(kSettings, kMessageID, QString()) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the messageid field in ZEP"));
}
