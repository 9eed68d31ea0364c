/*
 * Keeps local copies of a management controller's namespaces, reads and writes them through an
 * adapter, and carries an appliance's update request into the agent's settings and the agent's
 * progress back. The typed getters and setters go through readNamespaceCached, which fills a copy
 * on first use; the single-member setters then change that copy, send it, and undo the change when
 * the write is refused. copyApplianceRequest works on the cached appliance settings, and
 * syncToAppliance compares that same copy with a fresh read, so the appliance has to be read
 * before either runs. The last part cuts a log archive into chunks for the BLOB store and writes
 * their count after them.
 */
#include "rest/zepinterface.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/scheduleimport.h"
#include "rest/redfishlib.h"
#include "rest/zepadapter.h"

#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace {

// The adapter's result for a namespace that answered without content. readAgentNamespace reacts by
// putting defaults where it has a writer for them, and refreshNamespaces accepts it for task
// settings.
const int kNoContent = 20;
const int kMissing = 72;
// Three tries have two pauses between them, so a controller without a clock answer blocks the
// caller for 20 seconds plus the requests themselves. The final error text in
// getControllerDateTime spells out "3 attempts" and has to follow a change here.
const int kClockTries = 3;
const int kClockPauseSeconds = 10;

// These names serve as the keys of the cache. cachedObject compares them case-sensitively, so
// callers have to pass exactly these constants' texts.
const QString kRoot = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettings = QLatin1String(vynconst::kNamespaceSettings);
const QString kInventory = QLatin1String(vynconst::kNamespaceSystemInventory);
const QString kAppliance = QLatin1String(vynconst::kNamespaceNvServerSettings);
const QString kTaskSettings = QLatin1String(vynconst::kNamespaceTaskSettings);
const QString kApplianceTaskSettings = QLatin1String(vynconst::kNamespaceMxTaskSettings);
const QString kTaskQueue = QLatin1String(vynconst::kNamespaceUpdateTaskQueue);

// Member names as they stand in the resources. They are data rather than wording: a changed letter
// makes the lookups miss the member.
const QString kQueuedUpdates = QStringLiteral("EnableTeskQueuedUpdates");
const QString kInstallState = QStringLiteral("InstallState");
const QString kState = QStringLiteral("State");
const QString kTaskSettingsList = QStringLiteral("TaskSettings");
const QString kRewrite = QStringLiteral("Rewrite");
const QString kDowngrade = QStringLiteral("Downgrade");
const QString kFirmwareOnly = QStringLiteral("FirmwareOnly");
const QString kSoftwareOnly = QStringLiteral("SoftwareOnly");

// Ignores case, so the states and types coming from the controller may differ in capitals from the
// literals here. The literal is taken as Latin-1.
bool sameText(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The text needs one %1 for the argument. Since this never returns, callers such as readChecked
// carry on below it without a return of their own.
[[noreturn]] void fail(const char *text, const QString &argument)
{
    throw std::runtime_error(QString::fromLatin1(text).arg(argument).toStdString());
}

// Drops the success flag, so a missing member or one of another type is not reported. Code that
// has to tell these cases apart calls getString itself, as stateUnderstood does.
QString textOf(const CHIntent &object, const QString &member)
{
    bool ok = false;
    return object.getString(member, ok);
}

// As with textOf, an unreadable member goes unreported. Where absence matters, callers ask
// hasMember first, as copyWanted does for the queued-update flag.
bool boolOf(const CHIntent &object, const QString &member)
{
    bool ok = false;
    return object.getBool(member, ok);
}

// The "State" text of the object's "InstallState"; empty when it has none.
QString installStateOf(const CHIntent &object)
{
    bool ok = false;
    // Both the flag and the pointer are tested before the state is dereferenced, since a
    // successful lookup alone does not prove that an object is there.
    const HSharedPtr state = object.getHIntent(kInstallState, ok);
    return ok && state ? textOf(*state, kState) : QString();
}

// One schedule state: its own name, the coarser text stored as ScheduleStatus, and whether an
// operation still has to wait for it. Several states share the text "Waiting".
struct CScheduleRow
{
    const char *name;
    const char *status;
    bool waiting;
};

// Looks the state up by position. State 3 reads the third row, "CouldNotHonor" with the status
// "Missed", while 0, a negative number or anything past ScheduleCompleted falls back to the "Idle"
// row instead of reading outside the table.
const CScheduleRow &scheduleRow(int state)
{
    // The rows stand in the order of the enumeration, with ScheduleIdle as 1 and ScheduleCompleted
    // as 8. A new state needs its row at the matching position, or the states after it get their
    // neighbour's texts.
    static const CScheduleRow kRows[] = {
        {"Idle", "Idle", false},
        {"Pending", "Waiting", true},
        {"CouldNotHonor", "Missed", false},
        {"WaitingForStageAndDeploy", "Waiting", true},
        {"WaitingForRetryStageAndDeploy", "Waiting", true},
        {"WaitingForDeploy", "Waiting", true},
        {"ScheduleDeployInProgress", "In Progress", true},
        {"Completed", "Completed", false},
    };
    const bool known = state >= CZEPInterface::ScheduleIdle && state <= CZEPInterface::ScheduleCompleted;
    return kRows[known ? state - 1 : 0];
}

} // namespace

// The adapter is borrowed, as the log gatherer at the end passes the address of a local one, so it
// has to outlive this object. The boot environment flag admits offline requests and adds the task
// settings to a refresh; the mini ISO flag stops reading from the appliance.
CZEPInterface::CZEPInterface(CZEPAdapter *adapter, bool bootEnvironment, bool miniIso)
    : m_bootEnvironment(bootEnvironment), m_miniIso(miniIso), m_adapter(adapter)
{
}

// ---- cache ----

CHIntent *CZEPInterface::cachedObject(const QString &name)
{
    // Maps a name to the member object that caches it. The pointer refers into this instance, and
    // a later read replaces what it points to. An unknown name gives null, which readChecked and
    // writeMember test for.
    if (name == kRoot)
        return &m_root;
    if (name == kSettings)
        return &m_settings;
    if (name == kInventory)
        return &m_inventory;
    if (name == kAppliance)
        return &m_applianceSettings;
    if (name == kTaskSettings)
        return &m_taskSettings;
    if (name == kApplianceTaskSettings)
        return &m_applianceTaskSettings;
    if (name == kTaskQueue)
        return &m_taskQueue;
    return nullptr;
}

CHIntent CZEPInterface::getNamespaceObject(const QString &name) const
{
    // Hands out a copy of whatever is cached and triggers no read, so callers run
    // readNamespaceCached first. The const_cast reuses the lookup above without changing anything.
    const CHIntent *object = const_cast<CZEPInterface *>(this)->cachedObject(name);
    return object ? *object : CHIntent();
}

void CZEPInterface::invalidateNamespace(const QString &name)
{
    // Clears flags and leaves the old content in place until the next read. For the appliance both
    // flags go, so applianceRequested and copyApplianceRequest refuse the old content in the
    // meantime. The task queue needs no entry because it is read anew each time.
    if (name == kRoot)
        m_rootCached = false;
    else if (name == kSettings)
        m_settingsCached = false;
    else if (name == kInventory)
        m_inventoryCached = false;
    else if (name == kAppliance)
        m_applianceRead = m_applianceValid = false;
}

int CZEPInterface::readNamespaceCached(const QString &name, QString &etag, bool force)
{
    // On a cache hit control falls through to the final return and etag keeps what the caller
    // passed in. readAgentNamespace can set the cached flag but not clear it; clearing is left to
    // invalidateNamespace.
    if (name == kRoot && (force || !m_rootCached))
        return readAgentNamespace(
            m_rootCached, [&] { return m_adapter->getVYNNamespace(m_root, etag); },
            [&] { return m_adapter->putDefaultVYNNamespace(m_root, etag); });
    if (name == kSettings && (force || !m_settingsCached))
        return readAgentNamespace(
            m_settingsCached, [&] { return m_adapter->getSettingsNamespace(m_settings, etag); },
            [&] { return m_adapter->putDefaultSettingsNamespace(m_settings, etag); });
    // This read has no writer of defaults, so an answer without content stays a failure here
    // instead of being repaired.
    if (name == kTaskSettings && (force || !m_taskSettingsCached))
        return readAgentNamespace(
            m_taskSettingsCached,
            [&] {
                // Runs before the read so that the read returns the tasks just taken over from the
                // appliance. Its result is ignored: without an appliance list the agent's own
                // settings are still read. It writes straight through the adapter and therefore
                // does not come back into this branch.
                importApplianceTaskSettings();
                return m_adapter->getTaskSettingsNamespace(m_taskSettings, etag);
            },
            nullptr);
    if (name == kInventory && (force || !m_inventoryCached))
        return readAgentNamespace(
            m_inventoryCached, [&] { return m_adapter->getSystemInventoryNamespace(m_inventory, etag); },
            [&] { return m_adapter->putDefaultSystemInventory(m_inventory, etag); });
    // The test is on m_applianceRead, which records an attempt rather than a success. An appliance
    // that failed once is therefore not asked again until the namespace is invalidated or the read
    // is forced.
    if (name == kAppliance && (force || !m_applianceRead))
        return readApplianceSettings(etag);
    if (name == kApplianceTaskSettings && (force || !m_applianceTaskSettingsChecked))
        return checkApplianceTaskSettings();
    // Not cached, because the states of queued tasks change while the agent runs.
    if (name == kTaskQueue)
        return readTaskQueue(etag);
    // Zero stands for a cache hit and also for an unknown name. Callers that need an object
    // afterwards check cachedObject as well.
    return 0;
}

// 72 asks the caller to re-create the namespaces; any other failure is diagnosed for the user.
int CZEPInterface::readAgentNamespace(bool &cached, const std::function<int()> &read,
                                      const std::function<int()> &putDefaults)
{
    // A 20 followed by defaults that were put successfully ends as 0, with registration completed
    // and the namespace cached. If putting the defaults fails, that failure replaces the 20 and is
    // diagnosed. A 72 goes back undiagnosed, because it is the caller's signal to act.
    int result = read();
    // The agent's pages are put together: one without content is left by a cut-off registration.
    if (result == kNoContent && putDefaults && (result = putDefaults()) == 0)
        m_adapter->completeRegistration();
    if (result == 0)
        cached = true;
    else if (result != kMissing)
        m_adapter->diagnoseCommunicationFailure();
    return result;
}

// Reads the appliance's settings unless the mini ISO runs or an SKL manages the system. The
// management question is put to the adapter on each call, so a change of manager takes effect at
// the next read.
int CZEPInterface::readApplianceSettings(QString &etag)
{
    const QString skl = QStringLiteral(" External Manager is SKL , MX sync stopped");
    const bool managedBySkl = m_adapter->isManagedBySKL();
    if (m_miniIso || managedBySkl) {
        if (m_miniIso)
            VYN_LOG(CLogger::Info, QStringLiteral(" In miniiso, MX sync stopped"));
        if (managedBySkl)
            VYN_LOG(CLogger::Info, skl);
        // Skipping counts as success, but with both flags clear: the next read asks again, and
        // code that needs appliance data is held back by m_applianceValid.
        m_applianceRead = m_applianceValid = false;
        return 0;
    }
    const int result = m_adapter->getServerSettingsNamespace(m_applianceSettings, etag);
    // Marks the attempt even when it failed. Later calls then return 0 without a request, so
    // whether the content may be used has to be asked of m_applianceValid and not of a read's
    // result.
    m_applianceRead = true;
    m_applianceValid = result == 0;
    return result;
}

// Requests nothing and records whether the appliance is the manager. The object itself is filled
// by syncOperationRequestor's refresh in the boot environment or by the setters.
int CZEPInterface::checkApplianceTaskSettings()
{
    if (m_miniIso || m_adapter->isManagedBySKL())
        m_applianceTaskSettingsChecked = false;
    else if (m_adapter->isManagedByAppliance())
        m_applianceTaskSettingsChecked = true;
    return 0;
}

int CZEPInterface::readTaskQueue(QString &etag)
{
    // Without Redfish there is no request and m_taskQueue stays as it is. checkUpdateMode leaves
    // before it would look at the queue in that case.
    return m_adapter->isRedfish() ? m_adapter->getTaskQueueNamespace(m_taskQueue, etag) : 0;
}

bool CZEPInterface::hasMember(const QString &ns, const QString &member, QString &etag)
{
    // False covers both a failed read and an absent member, so it is no proof that the resource
    // lacks the member.
    return readNamespaceCached(ns, etag) == 0 && getNamespaceObject(ns).hasMember(member);
}

// Replaces the agent's task settings with the appliance's list. When the data is invalid or has no
// list, nothing is written and the result of the read is returned, which may well be 0.
int CZEPInterface::importApplianceTaskSettings()
{
    CMXTaskSettingsNS appliance;
    QString etag;
    const int result = getApplianceTaskSettingsNamespace(appliance, etag);
    // The object is validated instead of the result being tested, because the getter copies the
    // cached object whether or not the read succeeded.
    if (!appliance.validate()) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Invalid data found in nvserversetting/tasksettings"));
        return result;
    }
    bool ok = false;
    const HIntentList tasks = appliance.getHIntentList(kTaskSettingsList, ok);
    if (!ok) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Unable to read TaskSettings from nvserversetting/tasksettings"));
        return result;
    }
    // Starts from a fresh object so that the list is the one thing taken over from the appliance's
    // namespace.
    CTaskSettingsNS taskSettings;
    taskSettings.setHIntentList(kTaskSettingsList, tasks, true);
    return setTaskSettingsNamespace(taskSettings, etag);
}

// ---- typed reads ----

CHIntent CZEPInterface::readChecked(const QString &ns, const QString &member, int type, QString &etag, bool &read)
{
    // An unknown name stands for no object: the empty value, as for a failed read.
    read = readNamespaceCached(ns, etag) == 0 && cachedObject(ns);
    // A failed read is no exception: the caller learns it from read and returns its zero value.
    // Wrong use of a successfully read namespace throws instead, in the two checks below.
    if (!read)
        return CHIntent();
    CHIntent object = getNamespaceObject(ns);
    // Tested after the read, so an unreachable controller is reported as a failed read even when
    // the member name is empty.
    if (member.isEmpty())
        fail("Field %1 is missing while reading from Tesk", member);
    // The stored type has to match exactly and nothing is converted: a member held as LongLongType
    // throws when it is asked for with getDouble.
    if (object.memberType(member) != type)
        fail("Type mismatch when reading field %1 from Tesk", member);
    return object;
}

namespace {

// The getter comes in as a pointer to member, from which T is deduced, so one body serves the four
// scalar types. It still throws when the getter reports failure after the type check has passed.
template <typename T>
T checkedValue(const CHIntent &object, const QString &ns, const QString &member,
               T (CHIntent::*getter)(const QString &, bool &) const)
{
    bool ok = false;
    const T value = (object.*getter)(member, ok);
    if (!ok)
        throw std::runtime_error(
            QStringLiteral("Unable to read %1 from %2 name space").arg(member, ns).toStdString());
    return value;
}

} // namespace

// Integers are stored in 64 bits and narrowed on return, so a member read here has to fit an int.
// A result of 0 may be the stored value or a failed read.
int CZEPInterface::getInteger(const QString &ns, const QString &member, QString &etag)
{
    bool read = false;
    const CHIntent object = readChecked(ns, member, CHIntent::LongLongType, etag, read);
    return read ? static_cast<int>(checkedValue(object, ns, member, &CHIntent::getLongLong)) : 0;
}

QString CZEPInterface::getString(const QString &ns, const QString &member, QString &etag)
{
    bool read = false;
    const CHIntent object = readChecked(ns, member, CHIntent::StringType, etag, read);
    return read ? checkedValue(object, ns, member, &CHIntent::getString) : QString();
}

double CZEPInterface::getDouble(const QString &ns, const QString &member, QString &etag)
{
    bool read = false;
    const CHIntent object = readChecked(ns, member, CHIntent::DoubleType, etag, read);
    return read ? checkedValue(object, ns, member, &CHIntent::getDouble) : 0.0;
}

// False stands for a stored false and for a failed read alike; a member that is not a boolean
// throws from readChecked.
bool CZEPInterface::getBool(const QString &ns, const QString &member, QString &etag)
{
    bool read = false;
    const CHIntent object = readChecked(ns, member, CHIntent::BoolType, etag, read);
    return read && checkedValue(object, ns, member, &CHIntent::getBool);
}

// Unlike the scalar getters, this one and the two list getters below bypass readChecked. A missing
// member or one of another type raises nothing, and the dropped flag leaves the caller to test the
// returned value.
HSharedPtr CZEPInterface::getHIntent(const QString &ns, const QString &member, QString &etag)
{
    if (readNamespaceCached(ns, etag) != 0)
        return HSharedPtr();
    bool ok = false;
    return getNamespaceObject(ns).getHIntent(member, ok);
}

HIntentList CZEPInterface::getHIntentList(const QString &ns, const QString &member, QString &etag)
{
    if (readNamespaceCached(ns, etag) != 0)
        return HIntentList();
    bool ok = false;
    return getNamespaceObject(ns).getHIntentList(member, ok);
}

QStringList CZEPInterface::getStringList(const QString &ns, const QString &member, QString &etag)
{
    if (readNamespaceCached(ns, etag) != 0)
        return QStringList();
    bool ok = false;
    return getNamespaceObject(ns).getStringList(member, ok);
}

// ---- whole namespaces: the caller's object takes the copy only from a read that succeeded ----

int CZEPInterface::getVYNNamespace(CNVToolsNS &object, QString &etag, bool force)
{
    const int result = readNamespaceCached(kRoot, etag, force);
    if (result == 0)
        object = m_root;
    return result;
}

int CZEPInterface::getSettingsNamespace(CNVToolsSettingsNS &object, QString &etag, bool force)
{
    const int result = readNamespaceCached(kSettings, etag, force);
    if (result == 0)
        object = m_settings;
    return result;
}

int CZEPInterface::getServerSettingsNamespace(COperatingSystemSettingsNS &object, QString &etag, bool force)
{
    // The result is 0 also when the read was skipped or had failed on an earlier call. The copy
    // alone therefore does not show that the appliance answered; readApplianceNamespace does.
    const int result = readNamespaceCached(kAppliance, etag, force);
    if (result == 0)
        object = m_applianceSettings;
    return result;
}

int CZEPInterface::getApplianceTaskSettingsNamespace(CMXTaskSettingsNS &object, QString &etag)
{
    const int result = readNamespaceCached(kApplianceTaskSettings, etag);
    // Copied whatever the result, unlike in the getters above. importApplianceTaskSettings
    // validates the object for that reason.
    object = m_applianceTaskSettings;
    return result;
}

int CZEPInterface::getTaskSettingsNamespace(CTaskSettingsNS &object, QString &etag)
{
    const int result = readNamespaceCached(kTaskSettings, etag);
    // Also copied after a failed read, so the caller has to validate it, as
    // exportTaskSettingsToAppliance does.
    object = m_taskSettings;
    return result;
}

int CZEPInterface::getSystemInventoryNamespace(CNVToolsSystemInventoryNS &object, QString &etag, bool force)
{
    // A failure comes back as 1 and the code of the read itself is not passed on; the caller's
    // object is then left untouched.
    if (readNamespaceCached(kInventory, etag, force) != 0 || !m_inventoryCached)
        return 1;
    object = m_inventory;
    VYN_LOG(CLogger::Info, QStringLiteral("Reading from the System Inventory ZEP"));
    if (globalLogger())
        globalLogger()->flushAuditLog();
    return 0;
}

int CZEPInterface::getOperationMode(QString &mode)
{
    QString etag;
    const int result = readNamespaceCached(kSettings, etag);
    bool ok = false;
    // Taken from the cached settings even if the read failed, so mode may hold an earlier value
    // while the result reports the failure. A member that is not a string is turned into an empty
    // mode.
    mode = m_settings.getString(QStringLiteral("OperationMode"), ok);
    if (!ok || m_settings.memberType(QStringLiteral("OperationMode")) != CHIntent::StringType) {
        VYN_LOG(CLogger::Info, QStringLiteral("operationMode is empty"));
        mode.clear();
    }
    return result;
}

int CZEPInterface::getVYNResourceType(QString &type, QString &etag)
{
    const int result = readNamespaceCached(kRoot, etag);
    // The type stands under a different key depending on whether the adapter speaks Redfish, so
    // the key is chosen per call.
    type = textOf(m_root, QLatin1String(m_adapter->isRedfish() ? vynconst::kKeyOdataType : vynconst::kKeyType));
    return result;
}

// A namespace built from its local record lacks the members only the resource holds (its identity
// and type, which no record keeps): the put takes them from the controller's copy.
void CZEPInterface::keepPageMembers(const QString &name, CHIntent &object)
{
    QString etag;
    // When the controller's copy cannot be read, the object stays as the caller built it and is
    // put without those members.
    if (readNamespaceCached(name, etag) != 0)
        return;
    // The object's members are copied onto a clone, so the cached page stays unchanged until the
    // caller assigns the merged result. Members found only on the page survive in the clone.
    const HSharedPtr page(cachedObject(name)->clone());
    object.copyMembersTo(page);
    object = *page;
}

int CZEPInterface::setVYNNamespace(const CNVToolsNS &object, QString &etag)
{
    CNVToolsNS put(object);
    // Has to run before m_root is overwritten: the page members come from that cached object and
    // would be lost after the assignment.
    keepPageMembers(kRoot, put);
    // The cache takes the new content before the put and is not rolled back afterwards, which
    // writeMember does for single members. After a failed put, a forced read brings back the
    // controller's copy.
    m_root = put;
    return m_adapter->putVYNNamespace(m_root, etag);
}

int CZEPInterface::setSettingsNamespace(const CNVToolsSettingsNS &object, QString &etag)
{
    CNVToolsSettingsNS put(object);
    // The same order as for the root namespace, with m_settings as the source of the page members.
    keepPageMembers(kSettings, put);
    m_settings = put;
    return m_adapter->putSettingsNamespace(m_settings, etag);
}

int CZEPInterface::setSystemInventoryNamespace(const CNVToolsSystemInventoryNS &object, QString &etag)
{
    // Sent as given, without the page members being merged in.
    m_inventory = object;
    return m_adapter->putSystemInventoryNamespace(m_inventory, etag);
}

int CZEPInterface::setApplianceTaskSettingsNamespace(const CMXTaskSettingsNS &object, QString &etag)
{
    m_applianceTaskSettings = object;
    return m_adapter->patchApplianceTaskSettings(m_applianceTaskSettings, etag);
}

int CZEPInterface::setTaskSettingsNamespace(const CTaskSettingsNS &object, QString &etag)
{
    m_taskSettings = object;
    // Validation comes after the cache has taken the object and before anything is sent, so an
    // invalid object gives 1 without a request.
    if (!m_taskSettings.validate()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to put into vyn tasksettings name space"));
        return 1;
    }
    return m_adapter->writeNamespace(m_taskSettings, kTaskSettings, QStringLiteral("rawput"), etag, QString());
}

int CZEPInterface::clearSystemInventory()
{
    // Puts an empty inventory in place of the stored one, so the clearing is an ordinary write of
    // the whole namespace.
    m_inventory = CNVToolsSystemInventoryNS();
    QString etag;
    return m_adapter->putSystemInventoryNamespace(m_inventory, etag);
}

// ---- single members ----

int CZEPInterface::writeMember(const QString &ns, const QString &member, int kind, QString &etag,
                               const std::function<bool(const CHIntent &)> &unchanged,
                               const std::function<bool(CHIntent &)> &store)
{
    // The namespace is read first so that the comparison and a later rollback work on the
    // controller's values. A failed read ends the write with the code of that read.
    const int read = readNamespaceCached(ns, etag);
    if (read != 0)
        return read;
    // The task queue is not writable through here. Like an unknown name it gives null, and the
    // call returns 0 without a request.
    CHIntent *object = ns == kTaskQueue ? nullptr : cachedObject(ns);
    // Saves the request when the value is already there: setting RequestStatus to "Idle" over a
    // cached "Idle" ends here. Objects and lists pass no comparison and are sent each time.
    if (!object || (unchanged && unchanged(*object)))
        return 0;
    const bool had = object->hasMember(member);
    // The old value has to be taken before store changes the member in place. A separate flag
    // remembers whether the member existed, since restoring and removing are different steps
    // below.
    const QVariant before = had ? *object->findMember(member) : QVariant();
    if (!store(*object)) {
        VYN_LOG(CLogger::Warn, QStringLiteral("The member %1 of the namespace %2 is not written: the cached member "
                                              "is of another type")
                                   .arg(member, ns));
        return 1;
    }
    // Sends from the cached object, which already holds the new value. If "Staging" is replaced by
    // "Staged" and the write fails, the code below restores "Staging"; otherwise a repeated
    // setString would find "Staged" unchanged in the cache and skip the request.
    const int result = sendMember(ns, *object, member, kind, etag);
    if (result == 0)
        return 0;
    // A refused write leaves the cache as the controller holds it.
    if (!had)
        object->removeMember(member);
    else if (QVariant *now = object->findMember(member))
        *now = before;
    return result;
}

// The object passed in is the cached one for ns. Most namespaces patch the single member from it;
// the inventory and the appliance's task settings are sent as whole objects from their member
// variables.
int CZEPInterface::sendMember(const QString &ns, CHIntent &object, const QString &member, int kind, QString &etag)
{
    if (ns == kRoot)
        return m_adapter->patchVYNField(object, member, kind, etag);
    if (ns == kSettings)
        return m_adapter->patchSettingsField(object, member, kind, etag);
    if (ns == kInventory)
        return m_adapter->putSystemInventoryNamespace(m_inventory, etag);
    if (ns == kAppliance)
        return m_adapter->patchServerSettingsField(object, member, kind, etag);
    if (ns == kApplianceTaskSettings)
        return m_adapter->patchApplianceTaskSettings(m_applianceTaskSettings, etag);
    // Reached for the agent's task settings alone: writeMember has already turned away the queue
    // and unknown names, and the other names returned above.
    return m_adapter->patchTaskSettingsField(object, member, kind, etag);
}

int CZEPInterface::setString(const QString &ns, const QString &member, const QString &value, QString &etag)
{
    // The comparison uses what textOf gives, so an absent member is skipped too when the new value
    // equals that result.
    return writeMember(
        ns, member, TextKind, etag, [&](const CHIntent &o) { return textOf(o, member) == value; },
        [&](CHIntent &o) { return o.setString(member, value); });
}

int CZEPInterface::setInteger(const QString &ns, const QString &member, int value, QString &etag)
{
    return writeMember(
        ns, member, IntegerKind, etag,
        [&](const CHIntent &o) {
            bool ok = false;
            // Compared after narrowing, in the same width in which getInteger hands the value out.
            return static_cast<int>(o.getLongLong(member, ok)) == value;
        },
        [&](CHIntent &o) { return o.setLongLong(member, value); });
}

int CZEPInterface::setDouble(const QString &ns, const QString &member, double value, QString &etag)
{
    // A NaN compares unequal to everything, so it is always written.
    return writeMember(
        ns, member, DoubleKind, etag,
        [&](const CHIntent &o) {
            bool ok = false;
            // An exact comparison without tolerance: 1.0 against 1.0000001 is written, while -0.0
            // against 0.0 counts as unchanged.
            return o.getDouble(member, ok) == value;
        },
        [&](CHIntent &o) { return o.setDouble(member, value); });
}

int CZEPInterface::setBool(const QString &ns, const QString &member, bool value, QString &etag)
{
    return writeMember(
        ns, member, BoolKind, etag, [&](const CHIntent &o) { return boolOf(o, member) == value; },
        [&](CHIntent &o) { return o.setBool(member, value); });
}

int CZEPInterface::setHIntent(const QString &ns, const QString &member, const HSharedPtr &value, QString &etag)
{
    return writeMember(ns, member, HIntentKind, etag, nullptr,
                       [&](CHIntent &o) { return o.setHIntent(member, value, true); });
}

int CZEPInterface::setHIntentList(const QString &ns, const QString &member, const HIntentList &value, QString &etag)
{
    return writeMember(ns, member, HIntentListKind, etag, nullptr,
                       [&](CHIntent &o) { return o.replaceHIntentList(member, value, true); });
}

int CZEPInterface::setLastOperationTime(QString &etag)
{
    // Converted to UTC so that the text does not depend on the host's time zone. The format ends
    // at whole seconds, so a second call within the same second finds the value unchanged and
    // sends nothing.
    const QString now = CClock::instance().now().toUTC().toString(Qt::ISODate);
    const int result = setString(kRoot, QStringLiteral("LastOperationTime"), now, etag);
    if (result == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        VYN_LOG(CLogger::Warn, QStringLiteral("Setting Last Operation Time is failed"));
    return result;
}

// ---- accessors ----

bool CZEPInterface::isQueuedUpdateMode() const
{
    // A range test, so the modes of a queued update have to stay adjacent in the enumeration,
    // between pending and completed. A value placed between them counts as queued as well.
    return m_updateMode >= QueuedUpdatePending && m_updateMode <= QueuedUpdateCompleted;
}

int CZEPInterface::getTeskVersion(int &generation, float &version, bool withoutSession)
{
    return m_adapter->getTeskVersion(generation, version, withoutSession);
}

bool CZEPInterface::isManagedBySKL()
{
    return m_adapter->isManagedBySKL();
}

bool CZEPInterface::isManagedByAppliance()
{
    return m_adapter->isManagedByAppliance();
}

// ---- update mode ----

// The appliance asked for the update unless its install state is missing or uninitialised.
bool CZEPInterface::applianceRequested() const
{
    // Looks at the cached settings and reads nothing, so the appliance has to be read beforehand.
    // m_applianceValid guards against content left from an earlier read. A state with an empty
    // text still counts as a request.
    bool ok = false;
    const HSharedPtr state = m_applianceSettings.getHIntent(kInstallState, ok);
    return m_applianceValid && ok && state && !sameText(textOf(*state, kState), "Uninitialized");
}

// Two sources for one question. The appliance states a pending reboot in its install state; for
// the agent's own update, any message id other than the completed one means a reboot is due,
// including an empty one.
bool CZEPInterface::rebootDue(bool appliance, QString &etag)
{
    if (appliance)
        return sameText(installStateOf(m_applianceSettings), "InstalledPendingReboot");
    return !sameText(getString(kSettings, QStringLiteral("MessageID"), etag), "TeskQueuedUpdateCompleted");
}

// Works out the mode from the queued-update flag, the length of the queue and the states in it,
// and stores it for isQueuedUpdateMode. A flag or baseline of an unexpected type makes the getters
// throw, and the mode then keeps its former value.
int CZEPInterface::checkUpdateMode()
{
    if (!m_adapter->isRedfish())
        return m_updateMode = NotChecked;
    VYN_LOG(CLogger::Info, QStringLiteral("This system generation is Mk10 or Higher."));
    QString etag;
    const bool appliance = applianceRequested();
    // One namespace supplies both the flag and the baseline, so values of the appliance's request
    // are not mixed with the agent's own. The baseline has a different member name in each.
    const QString &source = appliance ? kAppliance : kSettings;
    const bool queued = getBool(source, kQueuedUpdates, etag);
    const QString baseline = getString(source, appliance ? QStringLiteral("BaselineUri") : QStringLiteral("UriBaseline"), etag);
    // "None" counts as empty because copyRequest and resetRequest store that text when there is no
    // baseline. The outcome goes to the log and does not affect the mode.
    const bool baselineEmpty = baseline.isEmpty() || sameText(baseline, "None");
    int scan = scanTaskQueue();
    if (scan == 1)
        return m_updateMode = 1;
    // Finished tasks may still need a restart. With the flag on, two queue entries that are both
    // done and a message id other than the completed one, the scan gives completed and this turns
    // it into reboot required.
    if (scan == QueuedUpdateCompleted && rebootDue(appliance, etag))
        scan = QueuedUpdateRebootRequired;
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk Task Queue contains %1 number of entries.").arg(m_taskQueueCount));
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk queued update flag is : %1.").arg(queued ? 1 : 0));
    VYN_LOG(CLogger::Info,
            QStringLiteral("Baseline URI empty is : %1.").arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    // The flag outranks the queue: with it off, the mode is off even when tasks are pending.
    if (!queued) {
        VYN_LOG(CLogger::Info, QStringLiteral("Tesk queued update flag is : %1 in quarrin mode.").arg(0));
        return m_updateMode = QueuedUpdatesOff;
    }
    // An empty queue also means off. The scan returned 0 for it, which is not stored as a mode.
    return m_updateMode = m_taskQueueCount < 1 ? QueuedUpdatesOff : scan;
}

int CZEPInterface::scanTaskQueue()
{
    QString etag;
    // The count is kept in a member because checkUpdateMode logs and tests it after the scan. The
    // plain queue read supplies the number; the entries themselves need the expanded read below.
    m_taskQueueCount = getInteger(kTaskQueue, QLatin1String(vynconst::kKeyMembersCount), etag);
    if (m_taskQueueCount < 1)
        return 0;
    HSharedPtr queue(new CHIntent);
    // Any failure of the expanded read is a failure: an empty answer would read as "completed".
    if (m_adapter->getResource(QLatin1String(vynconst::kPathTaskQueueExpanded), queue, etag) != 0)
        return 1;
    bool ok = false;
    // The object was created before the request, but the request may replace the pointer, so it is
    // tested again.
    const HIntentList members = queue ? queue->getHIntentList(QLatin1String(vynconst::kKeyMembers), ok) : HIntentList();
    // The first unfinished entry in list order decides: done, InProgress, Pending gives in
    // progress. Null entries and other states are passed over, so a queue with nothing pending or
    // running counts as completed.
    for (const HSharedPtr &member : members) {
        const QString state = member ? textOf(*member, kState) : QString();
        if (sameText(state, "Pending"))
            return QueuedUpdatePending;
        if (sameText(state, "InProgress"))
            return QueuedUpdateInProgress;
    }
    return QueuedUpdateCompleted;
}

bool CZEPInterface::hasDowngradeAndRewrite()
{
    // Both members have to be present for the appliance to count as one that states them
    // explicitly. getInstallType passes the answer on, and it decides whether ForceInstall has any
    // influence.
    QString etag;
    if (hasMember(kAppliance, kDowngrade, etag) && hasMember(kAppliance, kRewrite, etag))
        return true;
    VYN_LOG(CLogger::Debug, QStringLiteral("Downgrade or Rewrite or both parameters are not members of MX"));
    return false;
}

int CZEPInterface::getInstallType(const CHIntent &source, CHIntent &options)
{
    installTypeOptions(source, hasDowngradeAndRewrite(), options);
    return 0;
}

// Turns the install type into four flags and writes them all, so an options object used before
// keeps none of its old values. A type that is not recognised leaves the firmware and software
// flags false.
void CZEPInterface::installTypeOptions(const CHIntent &source, bool newer, CHIntent &options)
{
    const QString type = textOf(source, QStringLiteral("InstallType"));
    const bool force = boolOf(source, QStringLiteral("ForceInstall"));
    const bool firmwareOnly = sameText(type, "FirmwareOnly") || sameText(type, "FirmwareOnlyOffline");
    const bool firmwareAndDrivers = sameText(type, "FirmwareAndOSDrivers");
    bool rewrite = false, downgrade = false, firmware = firmwareOnly, software = false;
    // With explicit members the two flags are copied and ForceInstall is not considered.
    // FirmwareOnly with Downgrade true and Rewrite false gives downgrade and firmware true, the
    // other two false.
    if (newer) {
        downgrade = boolOf(source, kDowngrade);
        rewrite = boolOf(source, kRewrite);
    } else if (force) {
        // Without the explicit members, force implies both rewriting and downgrading. Forced
        // FirmwareAndOSDrivers sets all four flags; forced FirmwareOnly sets all but software; an
        // unforced FirmwareOnly sets only the firmware flag.
        rewrite = downgrade = firmwareOnly || firmwareAndDrivers;
        firmware = rewrite;
        software = firmwareAndDrivers;
    }
    options.setBool(kRewrite, rewrite);
    options.setBool(kDowngrade, downgrade);
    options.setBool(kFirmwareOnly, firmware);
    options.setBool(kSoftwareOnly, software);
}

// ---- clock and schedule ----

QString CZEPInterface::getControllerDateTime(QString &etag)
{
    // The loop has no condition because both ways out lie inside it: a non-empty text or the last
    // failed try. An empty text is the sign of failure for the caller.
    for (int attempt = 1;; ++attempt) {
        const QString text = m_adapter->readControllerDateTime(etag);
        if (!text.isEmpty()) {
            VYN_LOG(CLogger::Info,
                    QStringLiteral("Successfully retrieved the Tesk DateTime, Current Tesk DateTime = %1.").arg(text));
            return text;
        }
        // Tested before the pause, so the last failure returns at once instead of sleeping a third
        // time.
        if (attempt == kClockTries) {
            VYN_LOG(CLogger::Error, QStringLiteral("Try # %1 was unsuccessful to get the current Tesk DateTime, unable get "
                                                   "the current Tesk DateTime after 3 attempts.")
                                        .arg(attempt));
            return QString();
        }
        VYN_LOG(CLogger::Info, QStringLiteral("Try # %1 was unsuccessful to get the current Tesk DateTime, will retry "
                                              "after %2 seconds again.")
                                   .arg(attempt)
                                   .arg(kClockPauseSeconds));
        CClock::instance().sleepMilliseconds(kClockPauseSeconds * 1000);
    }
}

QString CZEPInterface::getScheduleStateText(int state)
{
    return QLatin1String(scheduleRow(state).name);
}

QString CZEPInterface::getScheduleStatusText() const
{
    return scheduleStatusText(m_scheduleState);
}

bool CZEPInterface::isScheduleWaiting() const
{
    return isWaitingState(m_scheduleState);
}

QString CZEPInterface::scheduleStatusText(int state)
{
    return QLatin1String(scheduleRow(state).status);
}

bool CZEPInterface::isWaitingState(int state)
{
    return scheduleRow(state).waiting;
}

// ---- schedule import ----

namespace {

const QString kSchedule = QStringLiteral("Schedule");
const QString kScheduleStatus = QStringLiteral("ScheduleStatus");
const QString kScheduleOptions = QStringLiteral("ScheduleOptions");
const QString kDateTime = QStringLiteral("DateTime");
const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");
const QString kMessageId = QStringLiteral("MessageID");
const QString kStageMode = QStringLiteral("InstallOrStageOccurredViaMode");

// Folds a failed lookup into a null pointer, so that callers need a single test before they
// dereference it.
HSharedPtr memberObject(const CHIntent &object, const QString &member)
{
    bool ok = false;
    const HSharedPtr value = object.getHIntent(member, ok);
    return ok ? value : HSharedPtr();
}

HIntentList memberList(const CHIntent &object, const QString &member)
{
    bool ok = false;
    return object.getHIntentList(member, ok);
}

} // namespace

void CZEPInterface::importApplianceSchedule(const QString &applianceState, const CHIntent &applianceSettings,
                                            CHIntent &schedule, QString &etag)
{
    CApplianceSchedule request;
    request.state = applianceState;
    // The message ids and the stage mode are optional. Without an install state the request goes
    // on with the state text alone.
    if (const HSharedPtr installState = memberObject(applianceSettings, kInstallState)) {
        request.messageIds = collectMessageIds(memberList(*installState, kAdditionalMessageIds));
        request.stageMode = textOf(*installState, kStageMode);
    }
    const HSharedPtr requested = memberObject(applianceSettings, QStringLiteral("InstallSchedule"));
    if (!requested || !requested->hasMember(kDateTime)) {
        // Set directly and not through setScheduleStatus: the status goes out with the whole
        // schedule that copyApplianceRequest writes afterwards.
        m_scheduleState = ScheduleIdle;
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule State reset to  Idle"));
    } else {
        request.dateTime = textOf(*requested, kDateTime);
        request.options = textOf(*requested, kScheduleOptions);
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                                   .arg(request.dateTime, request.options));
        // The self-update flag and the clock are passed as functions, so they cost a request only
        // if importedScheduleState calls them. That matters for the clock, whose retries can take
        // 20 seconds.
        const int next = importedScheduleState(
            request, [&] { return getBool(kRoot, QStringLiteral("IsSelfUpdate"), etag); },
            [&] {
                // A separate etag keeps the clock's answer from overwriting the one the caller
                // uses for the settings.
                QString clockEtag;
                return getControllerDateTime(clockEtag);
            });
        // Zero means that the request gives no new state, and m_scheduleState stays as it is.
        if (next != 0)
            setScheduleStatus(next, etag);
    }
    // Each member is written even when the request has no schedule, so values of an earlier
    // schedule do not survive in the settings.
    schedule.setString(kDateTime, request.dateTime);
    schedule.setString(kScheduleOptions, request.options);
    schedule.setString(QStringLiteral("ScheduleType"), QString());
    schedule.setLongLong(QStringLiteral("Recurrence"), 1);
    schedule.setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    // Taken last, because the steps above may have changed m_scheduleState. A request without a
    // DateTime thus stores "Idle".
    schedule.setString(kScheduleStatus, getScheduleStatusText());
}

int CZEPInterface::setScheduleStatus(int state, QString &etag)
{
    // The state is kept in memory whatever happens to the write, so getScheduleStatusText and
    // isScheduleWaiting follow it even when there is no schedule object to store it in.
    m_scheduleState = state;
    const QString status = getScheduleStatusText();
    const HSharedPtr current = getHIntent(kSettings, kSchedule, etag);
    if (!current) {
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule is null in VYN settings unable to set status = %1.").arg(status));
        return 1;
    }
    // The status is changed on a clone, so other holders of the returned object do not see a value
    // that has not been written yet.
    HSharedPtr schedule(current->clone());
    schedule->setString(kScheduleStatus, status);
    const int result = setHIntent(kSettings, kSchedule, schedule, etag);
    VYN_AUDIT(CLogger::Info, QStringLiteral("Schedule status set = %1. retCode=%2").arg(status).arg(result));
    return result;
}

// Null entries and entries with an empty id are left out, such as the fillers progressMessages
// appends. Order and duplicates are kept.
QStringList CZEPInterface::collectMessageIds(const HIntentList &list)
{
    QStringList ids;
    for (const HSharedPtr &item : list) {
        const QString id = item ? textOf(*item, kMessageId) : QString();
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}

QString CZEPInterface::getScheduleOptions() const
{
    // Reads the cached settings without a request, so they have to be loaded already. With no
    // schedule or empty options the default text applies, and callers need not handle an empty
    // result.
    const HSharedPtr schedule = memberObject(m_settings, kSchedule);
    const QString options = schedule ? textOf(*schedule, kScheduleOptions) : QString();
    return options.isEmpty() ? QStringLiteral("StageImmediatelyAndRetryAtDeployTime") : options;
}

QString CZEPInterface::getScheduleDateTime() const
{
    // Also served from the cache. There is no default here: an empty text means that no time is
    // set.
    const HSharedPtr schedule = memberObject(m_settings, kSchedule);
    return schedule ? textOf(*schedule, kDateTime) : QString();
}

// ---- the appliance's request ----

namespace {

const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kRequestor = QStringLiteral("OperationRequestor");
const QString kApplianceRequestor = QStringLiteral("NVMexar");
const QString kAdministrator = QStringLiteral("OS Administrator");
const QString kUriBaseline = QStringLiteral("UriBaseline");
const QString kUriBaselineVersion = QStringLiteral("UriBaselineVersion");
const QString kSubOperation = QStringLiteral("UpdateSubOperationAllowed");
const QString kNone = QStringLiteral("None");

// States the appliance may use. They differ in places from the agent's own words, which agentState
// translates. A state outside this list makes parseApplianceNamespace reject the whole namespace.
const QStringList kApplianceStates = {
    "Uninitialized", "NotFound",  "Pending",   "Staging",         "Staged",         "StageFailed",    "Installing",
    "InstalledPendingReboot", "InstallFailed", "Activating", "Activated", "ActivationFailed", "ScheduleFailed", "Scheduled"};
// Members that are accepted by name. The flags, the install state and the install type are checked
// more closely before this list is consulted, so being listed here does not relax those checks.
const QStringList kApplianceMembers = {"ApplianceUri", "BaselineUri", "BaselineUriTimestamp", "ForceInstall",
                                       "InstallSchedule", "InstallState", "InstallType", "EnableTeskQueuedUpdates",
                                       "Modified", "Name", "Type", "@odata.type", "Downgrade", "Rewrite",
                                       // the identity every Redfish resource carries
                                       "@odata.id", "@odata.context", "@odata.etag", "Id"};
// State is absent from this list because its value is checked separately in stateUnderstood.
const QStringList kInstallStateMembers = {"MessageID", "AdditionalMessageIDs", "InstalledStateTimestamp",
                                          "UpdateSubOperationAllowed", "InstallOrStageOccurredViaMode"};
const QStringList kInstallTypes = {"FirmwareOnly", "FirmwareAndOSDrivers", "FirmwareOnlyOffline"};

QString flag(bool ok)
{
    return ok ? QStringLiteral("1") : QStringLiteral("0");
}

bool stateUnderstood(const CHIntent &installState)
{
    bool ok = false;
    const QString state = installState.getString(kState, ok);
    VYN_LOG(CLogger::Info, QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(state, flag(ok)));
    return ok && kApplianceStates.contains(state, Qt::CaseInsensitive);
}

bool installStateUnderstood(const CHIntent &installState)
{
    // Checks the members that are there and stops at the first one it does not know. It does not
    // demand any member, so an install state without State passes.
    for (const QString &member : installState.memberNames()) {
        VYN_LOG(CLogger::Info, QStringLiteral("installStateMember=%1\n").arg(member));
        const bool understood = member.compare(kState, Qt::CaseInsensitive) == 0
            ? stateUnderstood(installState)
            : kInstallStateMembers.contains(member, Qt::CaseInsensitive);
        if (!understood) {
            VYN_LOG(CLogger::Error,
                    QStringLiteral("VYN cannot understand member %1 in InstallState on nvserversettings\n").arg(member));
            return false;
        }
    }
    return true;
}

bool applianceMemberUnderstood(const CHIntent &settings, const QString &member)
{
    // These three have to be booleans, since installTypeOptions reads them through boolOf, which
    // would not report another type. The member's own spelling from the resource is used for the
    // lookup.
    if (QStringList{"ForceInstall", "Downgrade", "Rewrite"}.contains(member, Qt::CaseInsensitive))
        return settings.memberType(member) == CHIntent::BoolType;
    if (member.compare(kInstallState, Qt::CaseInsensitive) == 0) {
        const HSharedPtr installState = memberObject(settings, member);
        return installState && installStateUnderstood(*installState);
    }
    // Here the value has to be known as well as the name, as installTypeOptions would quietly give
    // no firmware or software flag for an unknown type.
    if (member.compare(QLatin1String("InstallType"), Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const QString type = settings.getString(member, ok);
        VYN_LOG(CLogger::Info, QStringLiteral("installType=%1, ok=%2\n").arg(type, flag(ok)));
        return ok && kInstallTypes.contains(type, Qt::CaseInsensitive);
    }
    return kApplianceMembers.contains(member, Qt::CaseInsensitive);
}

void logFailure(int result, const char *text)
{
    // Takes the result of a setter directly, so copyRequest can log a failure and carry on with
    // the remaining members.
    if (result != 0)
        VYN_LOG(CLogger::Error, QString::fromLatin1(text).arg(result));
}

} // namespace

// Translates the appliance's wording into the agent's: ActivationFailed becomes ActivateFailed and
// Staged stays Staged. NotFound has no counterpart; its empty result makes copyWanted refuse the
// copy.
QString CZEPInterface::agentState(const QString &applianceState)
{
    if (sameText(applianceState, "ActivationFailed"))
        return QStringLiteral("ActivateFailed");
    if (sameText(applianceState, "NotFound"))
        return QString();
    return applianceState;
}

// Checks the cached settings, so the appliance has to be read before. One unknown member is enough
// for a 1, since a request that is only partly understood should not be acted on.
int CZEPInterface::parseApplianceNamespace()
{
    for (const QString &member : m_applianceSettings.memberNames()) {
        VYN_LOG(CLogger::Info, QStringLiteral("member=%1\n").arg(member));
        if (!applianceMemberUnderstood(m_applianceSettings, member)) {
            VYN_LOG(CLogger::Error, QStringLiteral("VYN cannot understand member %1 on nvserversettings\n").arg(member));
            return 1;
        }
    }
    return 0;
}

// Wraps the copy so that the audit log is flushed on each of its return paths, including the early
// failures.
int CZEPInterface::syncFromAppliance(QString &etag, bool taskQueueFlow)
{
    const int result = copyApplianceRequest(etag, taskQueueFlow);
    if (globalLogger())
        globalLogger()->flushAuditLog();
    return result;
}

int CZEPInterface::copyApplianceRequest(QString &etag, bool taskQueueFlow)
{
    // Guards against acting on content whose read failed, was skipped or has since been
    // invalidated.
    if (!m_applianceValid)
        return 1;
    const HSharedPtr installState = memberObject(m_applianceSettings, kInstallState);
    if (!installState) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Could not get Install state from MX namespace"));
        return 1;
    }
    const QString applianceState = textOf(*installState, kState);
    // An uninitialised state means that there is no request, so the copy is skipped without asking
    // copyWanted, which might otherwise take over the queued-update flag.
    if (!sameText(applianceState, "Uninitialized") && copyWanted(applianceState, etag, taskQueueFlow))
        copyRequest(*installState, applianceState, etag, taskQueueFlow);
    CHIntent schedule;
    // Runs also when the request was not copied, so the schedule in the settings follows the
    // appliance either way. It may store a status in the old schedule first; the write below then
    // replaces that schedule whole.
    importApplianceSchedule(applianceState, m_applianceSettings, schedule, etag);
    int result = setHIntent(kSettings, kSchedule, HSharedPtr(new CHIntent(schedule)), etag);
    const QString subOperation = textOf(*installState, kSubOperation);
    if (!subOperation.isEmpty())
        result = setString(kSettings, kSubOperation, subOperation, etag);
    return result;
}

// Steps up to the copy: whether the request is to be copied, with the queued-update flag taken over.
bool CZEPInterface::copyWanted(const QString &applianceState, QString &etag, bool taskQueueFlow)
{
    // Compared below with the translated appliance state, so ActivationFailed over there and
    // ActivateFailed here count as equal and are not copied again.
    const QString agentStatus = getString(kSettings, kRequestStatus, etag);
    const QString installType = textOf(m_applianceSettings, QStringLiteral("InstallType"));
    bool wanted = true;
    // An offline firmware request can be carried out in the boot environment alone, so elsewhere
    // it is left in the appliance's namespace.
    if (sameText(installType, "FirmwareOnlyOffline") && !m_bootEnvironment) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Not syncing the values from MX, as Environment is Online but the request is Offline"));
        wanted = false;
    } else if (taskQueueFlow && agentStatus.compare(agentState(applianceState), Qt::CaseInsensitive) == 0) {
        VYN_LOG(CLogger::Info,
                QStringLiteral("Not syncing the values from MX, as the State in VYN Settings and MX namespace are same."));
        wanted = false;
    }
    if (taskQueueFlow || m_adapter->isRedfish()) {
        // Presence is tested apart from the value: an explicit false is logged as the reason,
        // while an absent flag ends the copy without that message just below.
        if (m_applianceSettings.hasMember(kQueuedUpdates) && !boolOf(m_applianceSettings, kQueuedUpdates)) {
            VYN_LOG(CLogger::Info, QStringLiteral("Not syncing the values from MX, as enable tesk queued update value "
                                                  "is false in Quarrin Mode in MX namespace."));
            return false;
        }
        if (!wanted || !m_applianceSettings.hasMember(kQueuedUpdates))
            return false;
        // Takes effect before the state is examined. On Redfish with the flag true, the state
        // Staged and no task queue flow, the flag is stored although the function then returns
        // false.
        setBool(kSettings, kQueuedUpdates, true, etag);
    } else if (!wanted || !m_applianceSettings.hasMember(QStringLiteral("InstallType"))) {
        return false;
    }
    const bool pending = sameText(applianceState, "Pending");
    // A pending request is copied in both flows. Other states are copied in the task queue flow
    // alone, where the agent follows an update already under way, and Idle is not copied there
    // either.
    if (pending || (taskQueueFlow && !sameText(applianceState, "Idle"))) {
        // NotFound translates to an empty text and must not be stored as the agent's request
        // status.
        if (!agentState(applianceState).isEmpty())
            return true;
    }
    VYN_LOG(CLogger::Warn, QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(applianceState));
    return false;
}

void CZEPInterface::copyRequest(const CHIntent &installState, const QString &applianceState, QString &etag,
                                bool taskQueueFlow)
{
    const QString status = agentState(applianceState);
    // The results of the steps from here on do not stop the copy: a failure is logged and the next
    // member is still tried. Members that already hold the value cost no request.
    const int statusResult = setString(kSettings, kRequestStatus, status, etag);
    if (statusResult == 0)
        VYN_AUDIT(CLogger::Info, QStringLiteral("Successfully set the requestStatus in VYN settings to %1").arg(status));
    else
        logFailure(statusResult, "Setting requestStatus in VYN settings failed and retCode = %1");
    logFailure(setBool(kSettings, QStringLiteral("IgnoreWarnings"), true, etag),
               "Setting ignoreWarnings in VYN settings failed and retCode = %1");
    const HIntentList additional = memberList(installState, kAdditionalMessageIds);
    // In the task queue flow the queue defines the work, so the baseline is cleared and the
    // running message id is taken over. In the other flow the baseline is copied and the message
    // id of the previous operation is emptied.
    if (taskQueueFlow) {
        logFailure(setString(kSettings, kUriBaseline, kNone, etag),
                   "Clearing UriBaseline in VYN settings failed and retCode = %1");
        logFailure(setString(kSettings, kUriBaselineVersion, QString(), etag),
                   "Clearing UriBaselineVersion in VYN settings failed and retCode = %1");
        logFailure(setString(kSettings, kMessageId, textOf(installState, kMessageId), etag),
                   "Syncing MessageID to VYN settings failed and retCode = %1");
        logFailure(setHIntentList(kSettings, kAdditionalMessageIds, additional, etag),
                   "Syncing Additional MessageIDs to VYN settings failed and retCode = %1");
    } else {
        const QString baseline = textOf(m_applianceSettings, QStringLiteral("BaselineUri"));
        // The text "null" is treated like a missing baseline, and both are stored as "None", which
        // checkUpdateMode reads as empty.
        const bool noBaseline = baseline.isEmpty() || sameText(baseline, "null");
        logFailure(setString(kSettings, kUriBaseline, noBaseline ? kNone : baseline, etag),
                   "Setting UriBaseline in nvvyn settings failed and retCode = %1");
        logFailure(setString(kSettings, kUriBaselineVersion, QString(), etag),
                   "Resetting UriBaselineVersion in VYN settings failed and retCode = %1");
        logFailure(setString(kSettings, kMessageId, QString(), etag),
                   "Resetting MessageID in VYN settings failed and retCode = %1");
        setHIntentList(kSettings, kAdditionalMessageIds, additional, etag);
        setString(kSettings, kStageMode, QString(), etag);
    }
    // A new object, so no option of an earlier request stays behind when it replaces the stored
    // one.
    HSharedPtr options(new CHIntent);
    getInstallType(m_applianceSettings, *options);
    logFailure(setHIntent(kSettings, QStringLiteral("InstallationOptions"), options, etag),
               "Setting InstallationOptions in VYN settings failed and retCode = %1");
    if (m_bootEnvironment)
        copyWaitTime(etag);
    // FirmwareOnlyOffline gives "Offline"; every other type, and a missing one, gives "Online".
    const bool offline = sameText(textOf(m_applianceSettings, QStringLiteral("InstallType")), "FirmwareOnlyOffline");
    logFailure(setString(kSettings, QStringLiteral("OperationMode"), offline ? QStringLiteral("Offline") : QStringLiteral("Online"), etag),
               offline ? "Setting OperationMode to offline in VYN settings failed and retCode = %1"
                       : "Setting OperationMode to online in VYN settings failed and retCode = %1");
    VYN_AUDIT(CLogger::Info, offline ? QStringLiteral("Tesk Interface : Set the Operation mode to Offline")
                                     : QStringLiteral("Tesk Interface : Set the Operation mode to Online"));
}

void CZEPInterface::copyWaitTime(QString &etag)
{
    const QString member = QStringLiteral("WaitTimeInSeconds");
    // Works on the raw variant, so a number held as text converts too: "30" gives 30. A missing or
    // non-numeric value is stored as 0, which keeps an earlier wait time from being applied to
    // this request.
    const QVariant *value = m_applianceSettings.findMember(member);
    bool number = false;
    const int seconds = value ? static_cast<int>(value->toLongLong(&number)) : 0;
    const int result = setInteger(kSettings, member, number ? seconds : 0, etag);
    // A failed write is reported when the appliance had given a number; a failed reset to 0 is
    // not.
    if (number && result != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to set WAITTIMEINSECONDS in VYN settings"));
}

bool CZEPInterface::readApplianceNamespace()
{
    QString etag;
    // The result is dropped because it is 0 for a skipped or previously failed read as well. The
    // flag returned below is what tells whether there is content.
    readNamespaceCached(kAppliance, etag);
    return m_applianceValid;
}

int CZEPInterface::determineOperationRequestor(QString &etag)
{
    const QString requestor = getString(kRoot, kRequestor, etag);
    const bool byAppliance = requestor.compare(kApplianceRequestor, Qt::CaseInsensitive) == 0;
    // The read stands first in the condition because the code below needs its content whoever the
    // requestor is; with the operands swapped it would be skipped for other requestors. An
    // appliance that cannot be read no longer owns the operation, which goes back to the
    // administrator.
    if (!readApplianceNamespace() && byAppliance)
        return setString(kRoot, kRequestor, kAdministrator, etag);
    const HSharedPtr installState = memberObject(m_applianceSettings, kInstallState);
    if (!installState) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to read from nvserversettings"));
        return 0;
    }
    const bool queued = boolOf(m_applianceSettings, kQueuedUpdates);
    const QString state = textOf(*installState, kState);
    VYN_LOG(CLogger::Info, QStringLiteral("state is  %1").arg(state));
    // A pending request makes the appliance the requestor whatever the queued-update flag says.
    if (sameText(state, "Pending"))
        return setString(kRoot, kRequestor, kApplianceRequestor, etag);
    // The appliance has withdrawn its request. If it was the requestor, ownership returns to the
    // administrator and the copied request is cleared; an operation started by someone else is
    // left alone. The result returned is that of the ownership change.
    if (sameText(state, "Uninitialized")) {
        if (!byAppliance)
            return 0;
        const int result = setString(kRoot, kRequestor, kAdministrator, etag);
        resetRequest(etag);
        return result;
    }
    // In the remaining states an update is under way or over. The appliance is entered as
    // requestor if it uses queued updates; otherwise the current entry stays.
    return queued ? setString(kRoot, kRequestor, kApplianceRequestor, etag) : 0;
}

int CZEPInterface::syncOperationRequestor(bool refreshOwn, bool refreshAppliance, bool refreshTaskQueue,
                                          bool setRequestor, QString &etag)
{
    int result = 0;
    // The first failing refresh ends the call with its code, before the requestor and the
    // operation time are touched, so these are not derived from half-refreshed data.
    if (refreshOwn
        && (result = refreshNamespaces({kRoot, kSettings},
                                       [&] { return m_adapter->getTaskSettingsNamespace(m_taskSettings, etag); }, etag)))
        return result;
    if (refreshAppliance
        && (result = refreshNamespaces(
                {kAppliance}, [&] { return m_adapter->getApplianceTaskSettingsNamespace(m_applianceTaskSettings, etag); },
                etag)))
        return result;
    // A failure here does not stop the requestor from being set; it is kept in result and returned
    // at the end.
    if (refreshTaskQueue)
        result = m_adapter->getTaskQueueNamespace(m_taskQueue, etag);
    if (setRequestor) {
        if (determineOperationRequestor(etag) == 0)
            VYN_LOG(CLogger::Info, QStringLiteral("Successfully set the Operation Requestor to %1")
                                       .arg(getString(kRoot, kRequestor, etag)));
        else
            VYN_LOG(CLogger::Error, QStringLiteral("Failed to set the operation requestor"));
        // Recorded whether or not the requestor could be set. Its own failure is logged inside and
        // does not alter the result.
        setLastOperationTime(etag);
    }
    return result;
}

// Each namespace invalidated and read again; in the boot environment also the task settings,
// where an answer without content counts as read.
int CZEPInterface::refreshNamespaces(const QStringList &names, const std::function<int()> &readTasks, QString &etag)
{
    for (const QString &name : names) {
        // Without this the read below would be answered from the cache. The loop stops at the
        // first failure, and the names after it keep their cached content.
        invalidateNamespace(name);
        if (const int result = readNamespaceCached(name, etag))
            return result;
    }
    if (!m_bootEnvironment)
        return 0;
    const int result = readTasks();
    return result == kNoContent ? 0 : result;
}

int CZEPInterface::resetRequest(QString &etag)
{
    // The initialiser runs all five writes in order, so one failure does not keep the rest from
    // being reset. The loop below then returns the first failure.
    const int results[] = {
        setString(kSettings, kRequestStatus, QStringLiteral("Idle"), etag),
        setString(kSettings, kMessageId, QString(), etag),
        setHIntentList(kSettings, kAdditionalMessageIds, HIntentList(), etag),
        setString(kSettings, kUriBaseline, kNone, etag),
        setString(kSettings, kUriBaselineVersion, QString(), etag),
    };
    for (const int result : results)
        if (result != 0)
            return result;
    return 0;
}

// ---- the agent's state written back ----

namespace {

// Addresses the appliance's resource directly. It is used for reading and writing the resource
// whole, beside the single-member route of setHIntent.
const QString kApplianceLink = QStringLiteral("/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/");
const QString kFailedDependency = QStringLiteral("FailedDependencyComponent");
const QString kMessageArgs = QStringLiteral("MessageArgs");
const int kMessageListLength = 10;

bool isApplianceRequestor(const QString &requestor)
{
    return requestor.compare(kApplianceRequestor, Qt::CaseInsensitive) == 0;
}

// The failure an agent state turns into when the appliance changes its request; empty for none.
QString failureOf(const QString &state)
{
    // Each phase fails in its own way: Staged gives StageFailed, Installing gives InstallFailed.
    // For Pending, Idle or a state that has already failed the result is empty and syncToAppliance
    // leaves the status alone.
    if (sameText(state, "Staging") || sameText(state, "Staged"))
        return QStringLiteral("StageFailed");
    if (sameText(state, "Installing") || sameText(state, "InstalledPendingReboot"))
        return QStringLiteral("InstallFailed");
    if (sameText(state, "Activating") || sameText(state, "Activated"))
        return QStringLiteral("ActivateFailed");
    return QString();
}

// The file names of the components whose dependencies failed, from the inventory record.
QStringList failedDependencyFiles()
{
    bool ok = false;
    // Comes from a local record and not from the controller. If the record is missing or has no
    // component inventory, the list is empty and writeApplianceInventory reports no failed
    // dependency.
    const HSharedPtr record = CHIntent::loadFromJsonFile(QStringLiteral("CSystemInventory"), ok);
    QStringList files;
    if (!ok || !record || !record->hasMember(QStringLiteral("ComponentInventory")))
        return files;
    for (const HSharedPtr &entry : memberList(*record, QStringLiteral("FailedDependencyComponents"))) {
        const QString file = entry ? textOf(*entry, QStringLiteral("ComponentFileName")) : QString();
        if (!file.isEmpty())
            files << file;
    }
    return files;
}

// The write-back's callers get 0 whatever the appliance write gave, so a failed one is logged.
int loggedApplianceWrite(int result)
{
    if (result != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to write %1 into %2 name space, result %3")
                                    .arg(kInstallState, kAppliance).arg(result));
    return result;
}

HIntentList clonedList(const HIntentList &list)
{
    HIntentList copy;
    // The copies let the caller extend the list and change entries without affecting the cached
    // settings. A null entry becomes an empty object, so the length and the positions stay the
    // same.
    for (const HSharedPtr &item : list)
        copy << HSharedPtr(item ? item->clone() : new CHIntent);
    return copy;
}

} // namespace

int CZEPInterface::syncToAppliance(QString &etag, bool stateOnly, bool writeWhole)
{
    // The results are not tested; what follows works on the cached objects, refreshed or not. The
    // appliance is written to only if the root namespace names it as the requestor.
    readNamespaceCached(kSettings, etag);
    readNamespaceCached(kRoot, etag);
    const QString agentStatus = textOf(m_settings, kRequestStatus);
    if (!isApplianceRequestor(textOf(m_root, kRequestor))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Operation requestor is not MX; skipping update to MX namespace"));
        return 0;
    }
    // Read past the cache into an object of its own. m_applianceSettings has to keep the state the
    // agent last saw, or there would be nothing to compare the fresh one with.
    COperatingSystemSettingsNS fresh;
    if (m_adapter->getServerSettingsNamespace(fresh, etag) != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to read OS Settings name space"));
        return 1;
    }
    // Only 0 counts as agreement; the -1 for an unreadable state goes the way of a mismatch.
    if (compareInstallState(fresh, m_applianceSettings) == 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("No state mismatch in MX"));
        // The fuller write is used outside queued updates when the caller has not limited it to
        // the state. Either way the call returns 0, and a failed write shows in the log.
        if (!isQueuedUpdateMode() && !stateOnly)
            writeApplianceInventory(fresh, false, writeWhole);
        else
            writeApplianceInstallState(fresh);
        return 0;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("State mismatch in MX detected"));
    // The appliance changed its request while the agent was working on the old one, so the current
    // phase is ended as failed. A cached Staging against a fresh Pending with the agent at Staging
    // stores StageFailed.
    const QString failure = failureOf(agentStatus);
    if (!failure.isEmpty()) {
        const int statusResult = setString(kSettings, kRequestStatus, failure, etag);
        if (statusResult == 0)
            VYN_AUDIT(CLogger::Info, QStringLiteral("Successfully set the requestStatus in VYN settings to %1").arg(failure));
        const QString ignore = QStringLiteral("Ignore");
        if (setString(kSettings, kSubOperation, ignore, etag) == 0)
            VYN_AUDIT(CLogger::Info,
                      QStringLiteral("Successfully set the Update sub Operation allowed in VYN settings to %1").arg(ignore));
        // Tested after the sub-operation has been written, so both settings are attempted before a
        // failed status ends the call.
        if (statusResult != 0)
            return statusResult;
    }
    // Uses the status just stored above. The gate inside still applies, so a fresh Pending request
    // is not overwritten with the failure of the old one.
    writeApplianceInventory(fresh, false, writeWhole);
    // Reports the mismatch as such, whatever the write before it gave, and differs from the 0 and
    // 1 used above.
    return 17;
}

int CZEPInterface::compareInstallState(const CHIntent &first, const CHIntent &second) const
{
    // For a queued update the states are not compared and agreement is assumed, so the failure
    // branch of syncToAppliance is not entered.
    if (isQueuedUpdateMode())
        return 0;
    const HSharedPtr a = memberObject(first, kInstallState);
    const HSharedPtr b = memberObject(second, kInstallState);
    // The value -1 means that one side has no state to compare, as opposed to 1 for two states
    // that differ.
    if (!a || !b || !a->hasMember(kState) || !b->hasMember(kState))
        return -1;
    return textOf(*a, kState).compare(textOf(*b, kState), Qt::CaseInsensitive) == 0 ? 0 : 1;
}

// Decides whether the appliance's install state may be overwritten; it does not say whether the
// two states differ. A missing or unreadable state forbids the write.
bool CZEPInterface::isInstallStateChanged(const CHIntent &fresh, const CHIntent &cached) const
{
    const HSharedPtr installState = memberObject(fresh, kInstallState);
    if (!installState)
        return false;
    bool ok = false;
    const QString state = installState->getString(kState, ok);
    VYN_LOG(CLogger::Info, QStringLiteral("stateStr=%1\n").arg(state));
    if (!ok)
        return false;
    // States other than Pending and Uninitialized belong to work under way and may be updated.
    // Uninitialized means that no request exists, so nothing is reported into it.
    if (!sameText(state, "Pending"))
        return !sameText(state, "Uninitialized");
    const QString old = installStateOf(cached);
    VYN_LOG(CLogger::Info, QStringLiteral("oldStateStr=%1\n").arg(old));
    // A Pending that was already pending in the cache is the request the agent knows and may be
    // answered. If the cache held Staged, for example, this Pending is a new request and has to
    // stay.
    return sameText(old, "Pending");
}

int CZEPInterface::writeApplianceInstallState(const CHIntent &fresh)
{
    if (!isInstallStateChanged(fresh, m_applianceSettings)) {
        VYN_LOG(CLogger::Warn, QStringLiteral("State in MX name space is pending/uninitialized; skipping update to MX\n"));
        return 1;
    }
    if (!memberObject(m_applianceSettings, kInstallState))
        VYN_LOG(CLogger::Info, QStringLiteral("InstallState is NUll\n"));
    // Without a message id of the right type there is nothing meaningful to report, and the write
    // is given up with 1.
    if (m_settings.memberType(kMessageId) != CHIntent::StringType)
        return 1;
    // This object carries no State: in this path the message id and the time are reported and the
    // state is not named.
    HSharedPtr installState(new CHIntent);
    installState->setString(kMessageId, textOf(m_settings, kMessageId));
    QString clockEtag;
    // Comes back empty after three failed clock reads. The write still goes out, though some 20
    // seconds later.
    installState->setString(QStringLiteral("InstalledStateTimestamp"), getControllerDateTime(clockEtag));
    QString etag;
    return loggedApplianceWrite(setHIntent(kAppliance, kInstallState, installState, etag));
}

int CZEPInterface::writeApplianceInventory(const CHIntent &fresh, bool skipGate, bool writeWhole)
{
    const QStringList failedFiles = failedDependencyFiles();
    // skipGate lets a caller write regardless of the appliance's state.
    if (!skipGate && !isInstallStateChanged(fresh, m_applianceSettings)) {
        VYN_LOG(CLogger::Info, QStringLiteral("State in MX name space is pending/uninitialized; skipping update to MX\n"));
        return 1;
    }
    const HSharedPtr cachedState = memberObject(m_applianceSettings, kInstallState);
    if (!cachedState)
        VYN_LOG(CLogger::Info, QStringLiteral("InstallState is NUll\n"));
    if (m_settings.memberType(kMessageId) != CHIntent::StringType)
        return 1;
    const QString status = textOf(m_settings, kRequestStatus);
    HSharedPtr installState(new CHIntent);
    // The agent's status is written as it stands, without a translation back into the appliance's
    // wording.
    installState->setString(kState, status);
    installState->setString(kMessageId, textOf(m_settings, kMessageId));
    // The optional members are sent only if the appliance's cached install state has them, so it
    // is not given members it did not show itself.
    if (cachedState && cachedState->hasMember(kAdditionalMessageIds)) {
        HIntentList additional = clonedList(memberList(m_settings, kAdditionalMessageIds));
        // An activation with failed dependencies is reported as a failure. With the status
        // Activated and two file names on record, the state becomes InstallFailed, the message id
        // names the failed dependency, and one more entry carries both names as arguments.
        if (!failedFiles.isEmpty() && sameText(status, "Activated")) {
            HSharedPtr entry(new CHIntent);
            entry->setString(kMessageId, kFailedDependency);
            entry->setStringList(kMessageArgs, failedFiles);
            additional << entry;
            installState->setString(kMessageId, kFailedDependency);
            installState->setString(kState, QStringLiteral("InstallFailed"));
        }
        installState->setHIntentList(kAdditionalMessageIds, additional, true);
    }
    if (cachedState && cachedState->hasMember(kStageMode))
        installState->setString(kStageMode, textOf(m_settings, kStageMode));
    QString clockEtag;
    installState->setString(QStringLiteral("InstalledStateTimestamp"), getControllerDateTime(clockEtag));
    QString etag;
    // The usual way goes through setHIntent and so also updates the cached appliance settings. The
    // whole rewrite below changes the resource and leaves the cache alone.
    if (!writeWhole)
        return loggedApplianceWrite(setHIntent(kAppliance, kInstallState, installState, etag));
    bool written = false;
    return loggedApplianceWrite(rewriteApplianceResource(
        [&](CHIntent &resource) {
            // Removed before the new one is set, so that no part of the old install state remains
            // in the resource.
            resource.removeMember(kInstallState);
            return resource.setHIntent(kInstallState, installState);
        },
        written));
}

// GET of the appliance's resource, changed, PUT back whole to the same link; the cached appliance
// settings stay as they were. The GET's result when it fails, 1 when the change finds nothing to do.
int CZEPInterface::rewriteApplianceResource(const std::function<bool(CHIntent &)> &change, bool &written)
{
    written = false;
    QString etag;
    HSharedPtr resource(new CHIntent);
    const int read = m_adapter->getResource(kApplianceLink, resource, etag);
    if (read != 0)
        return read;
    // The change may refuse, as clearAdditionalMessageIds does when there is no install state.
    // Nothing is sent then and written stays false.
    if (!resource || !change(*resource))
        return 1;
    // Set before the request, so it says that a PUT was attempted, not that it succeeded. The same
    // etag variable passes from the GET to the PUT.
    written = true;
    return m_adapter->putResource(*resource, kApplianceLink, etag);
}

HIntentList CZEPInterface::progressMessages(const QString &messageId, const QString &arguments, bool splitArguments)
{
    HIntentList list;
    HSharedPtr first(new CHIntent);
    first->setString(kMessageId, messageId);
    // The arguments "a,b" become two entries when split and the single entry "a,b" otherwise.
    // Without arguments the member is left out altogether.
    if (!arguments.isEmpty())
        first->setStringList(kMessageArgs, splitArguments ? arguments.split(QLatin1Char(',')) : QStringList{arguments});
    list << first;
    // Fills up with empty ids, so the list has ten entries whatever the message: the real one
    // first and nine fillers after it.
    for (int i = 1; i < kMessageListLength; ++i) {
        HSharedPtr empty(new CHIntent);
        empty->setString(kMessageId, QString());
        list << empty;
    }
    return list;
}

int CZEPInterface::syncMessageIdsToAppliance(const QString &messageId, const QString &arguments, bool splitArguments)
{
    const HIntentList list = progressMessages(messageId, arguments, splitArguments);
    // Comes before the new list is set, because it reads the settings again and puts them without
    // this member; in the reverse order it would erase the new list.
    clearAdditionalMessageIds(false);
    VYN_LOG(CLogger::Info, QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    QString etag;
    int result = setHIntentList(kSettings, kAdditionalMessageIds, list, etag);
    if (result != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set additional message\n"));
        return result;
    }
    // Asks for the whole resource to be rewritten. The result passed on may also be the code for a
    // state mismatch, in which case the settings already hold a failure status.
    result = syncToAppliance(etag, false, true);
    if (result != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to sync data from VYN namespace to MX namespace\n"));
    return result;
}

int CZEPInterface::clearAdditionalMessageIds(bool alsoAppliance)
{
    QString etag;
    // Reads past the cache so that the whole put below does not send back outdated members.
    int result = m_adapter->getSettingsNamespace(m_settings, etag);
    if (result != 0)
        return result;
    // The removal reaches the controller by putting the namespace without the member; writeMember
    // has no operation for removing one.
    m_settings.removeMember(kAdditionalMessageIds);
    result = m_adapter->putSettingsNamespace(m_settings, etag);
    const QString requestor = textOf(m_root, kRequestor);
    // The appliance's resource is touched only on request and only if the appliance is the
    // requestor, for which two spellings are accepted here.
    if (!alsoAppliance || !(isApplianceRequestor(requestor) || sameText(requestor, "NVL Mexar")))
        return result;
    bool written = false;
    const int appliance = rewriteApplianceResource(
        [&](CHIntent &resource) {
            const HSharedPtr current = memberObject(resource, kInstallState);
            if (!current)
                return false;
            // The member is removed from a clone, which then takes the old object's place in the
            // resource.
            HSharedPtr installState(current->clone());
            installState->removeMember(kAdditionalMessageIds);
            resource.removeMember(kInstallState);
            return resource.setHIntent(kInstallState, installState);
        },
        written);
    // The appliance's result counts once a PUT was attempted. If the resource could not be read or
    // had no install state, the result for the settings is returned instead.
    return written ? appliance : result;
}

int CZEPInterface::exportTaskSettingsToAppliance(int taskIndex)
{
    CTaskSettingsNS tasks;
    QString etag;
    const int read = getTaskSettingsNamespace(tasks, etag);
    // On invalid data the result of the read is returned, so a 0 from here does not prove that
    // anything was sent.
    if (!tasks.validate()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Invalid data found in nvvyn/tasksettings"));
        return read;
    }
    bool ok = false;
    const HIntentList list = tasks.getHIntentList(kTaskSettingsList, ok);
    // The index only has to name an existing entry; the list is sent whole. With three entries, 0
    // to 2 are accepted and 3 has nothing to sync.
    if (!ok || taskIndex < 0 || taskIndex >= list.size()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Nothing to sync"));
        return read;
    }
    return setHIntentList(kApplianceTaskSettings, kTaskSettingsList, list, etag);
}

// ---- offline log gathering ----

namespace {

// Null until install is called, and not deleted here: whoever installs the collector keeps it
// alive while logs may be gathered.
CKOLLogCollector *g_logCollector = nullptr;

// The leading blank separates this text from the key it is appended to in the argument strings.
const char kLogNamespace[] = " --namespace tmp";
const char kChunkCountKey[] = "FWU_NVKOLDETAILLOG_NCHUNKS";
// The index is appended without padding, so the first chunk is FWU_NVKOLDETAILLOG_CHUNK0. A reader
// needs the stored count to know how many there are.
const char kChunkKeyPrefix[] = "FWU_NVKOLDETAILLOG_CHUNK";
// The most bytes one BLOB takes here. The 64-bit type also makes the offset calculation in
// writeLogChunks run in 64 bits.
constexpr qint64 kChunkSize = 15280;
// The BLOB argument text splits at blanks: its files lie in a directory without any.
const char kBlobFileDirectory[] = "/opt/vyn/tmp";

// The source file of one BLOB write: created exclusively under a unique name, readable by its
// owner only, and removed when this goes.
class CBlobSourceFile
{
public:
    // Does not throw: if the file cannot be created or filled, the path stays or becomes empty,
    // and callers test isValid before using it.
    explicit CBlobSourceFile(const QByteArray &bytes)
    {
        QByteArray name = QFile::encodeName(CGlobal::hostPath(QLatin1String(kBlobFileDirectory)) + "/vynblob_XXXXXX");
        // mkstemp replaces the six X in this buffer, so the name is read from it afterwards and
        // the array must not be a shared constant.
        const int descriptor = ::mkstemp(name.data());
        if (descriptor == -1)
            return;
        // Stored before the write, so that remove can find the file if the write falls short.
        m_hostPath = QFile::decodeName(name);
        // A partial write counts as a failure, because a truncated chunk would go unnoticed in the
        // store. Zero bytes are valid and give an empty file.
        const bool written = ::write(descriptor, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(descriptor);
        if (!written)
            remove();
    }
    ~CBlobSourceFile() { remove(); }
    // Copying is ruled out because two owners would remove the same file, the first of them while
    // the other still needs it.
    CBlobSourceFile(const CBlobSourceFile &) = delete;
    CBlobSourceFile &operator=(const CBlobSourceFile &) = delete;

    bool isValid() const { return !m_hostPath.isEmpty(); }
    // The path as the BLOB request takes it, resolved below the host root by the request.
    QString path() const { return QLatin1String(kBlobFileDirectory) + QLatin1Char('/') + QFileInfo(m_hostPath).fileName(); }

private:
    void remove()
    {
        if (!m_hostPath.isEmpty())
            QFile::remove(m_hostPath);
        m_hostPath.clear();
    }
    QString m_hostPath;
};

bool listed(const QStringList &keys, const QString &key)
{
    return keys.contains(key, Qt::CaseInsensitive);
}

QString writeArguments(const QString &key, const QString &file)
{
    return QStringLiteral("--write --key ") + key + QLatin1String(kLogNamespace) + QStringLiteral(" -f ") + file;
}

QString deleteArguments(const QString &key)
{
    return QStringLiteral("--delete --key ") + key + QLatin1String(kLogNamespace);
}

} // namespace

CKOLLogCollector *CKOLLogCollector::instance()
{
    return g_logCollector;
}

void CKOLLogCollector::install(CKOLLogCollector *collector)
{
    g_logCollector = collector;
}

int CZEPInterface::blobRequest(const QString &arguments, QByteArray &answer)
{
    QString etag;
    return m_adapter->performRequest(QLatin1String(vynconst::kVerbBlobStore), arguments, answer, etag, CHIntent());
}

// One BLOB from a private copy of the bytes; 1 as a failed request when no copy can be made.
int CZEPInterface::writeBlobFrom(const QString &key, const QByteArray &bytes, bool &fileMade)
{
    // Lives until the function returns, so the file still exists while the request reads it and is
    // gone afterwards, whether the request succeeded or not.
    const CBlobSourceFile file(bytes);
    fileMade = file.isValid();
    if (!fileMade) {
        VYN_LOG(CLogger::Error, QString("Unable to create the file of %1 in %2").arg(key, QLatin1String(kBlobFileDirectory)));
        return 1;
    }
    QByteArray answer;
    return blobRequest(writeArguments(key, file.path()), answer);
}

// The chunk of that index, an older one listed under its key deleted first.
int CZEPInterface::writeLogChunk(int index, const QByteArray &bytes, const QStringList &keys)
{
    const QString key = QLatin1String(kChunkKeyPrefix) + QString::number(index);
    // The result of the deletion is only logged; the write that follows decides whether the chunk
    // counts as stored.
    if (listed(keys, key)) {
        QByteArray answer;
        VYN_LOG(CLogger::Info, QString("Deleted %1, return code=%2").arg(key).arg(blobRequest(deleteArguments(key), answer)));
    }
    bool fileMade = false;
    return writeBlobFrom(key, bytes, fileMade);
}

// Builds the archive, then replaces the stored logs in a fixed order: old count away, chunks
// written, new count written. The two checks before that return without having touched the store.
int CZEPInterface::gatherOfflineLogs(const QString &stagingDirectory, const QString &name)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"));
    CKOLLogCollector *collector = CKOLLogCollector::instance();
    QString archive;
    if (!collector
        || !collector->gatherlogs(name, false, false, stagingDirectory, archive, true,
                                  collector->isDebrandedKOL(stagingDirectory))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to gatherlogs"));
        return 1;
    }
    const qint64 size = QFileInfo(archive).size();
    // A file that does not exist also has the size 0, so a collector that reports success without
    // leaving an archive ends here too.
    if (size == 0) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("The gatherlogs were not correctly zipped. There will not be any logs in the blob."));
        QFile::remove(archive);
        return LogArchiveEmpty;
    }
    // Whole chunks plus one for the rest: 100 bytes give 1, 40000 bytes give 3. A size that is an
    // exact multiple, such as 15280, gives 2 with an empty last chunk.
    const int count = int(size / kChunkSize + 1);
    VYN_LOG(CLogger::Info, QString("The Number of chunks to be written is %1").arg(count));
    // Made before the store is changed, so an unwritable directory is noticed while the old logs
    // are still complete.
    const CBlobSourceFile countFile(QByteArray::number(count));
    if (!countFile.isValid()) {
        VYN_LOG(CLogger::Error, QString("Unable to create %1 file. There will not be any logs in the blob.")
                                    .arg(QLatin1String(kBlobFileDirectory)));
        return LogCountFileFailed;
    }
    QByteArray list;
    QStringList keys;
    // If the listing fails, keys stays empty and the old entries are not deleted first; the writes
    // are tried all the same.
    if (blobRequest(QStringLiteral("--list") + QLatin1String(kLogNamespace), list) == 0)
        keys = QString::fromUtf8(list).split(QLatin1Char('\n'));
    // The old count goes before the first chunk is replaced, so an interruption in between leaves
    // no count beside a mixture of old and new chunks.
    if (listed(keys, QLatin1String(kChunkCountKey))) {
        QByteArray answer;
        VYN_LOG(CLogger::Info, QString("Deleted FWU_NVKOLDETAILLOG_NCHUNKS, return code=%1")
                                   .arg(blobRequest(deleteArguments(QLatin1String(kChunkCountKey)), answer)));
    }
    // The count follows its chunks: a count in the store never names chunks of two archives.
    if (writeLogChunks(count, stagingDirectory, archive, keys) != 0) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
        return LogChunkWriteFailed;
    }
    QByteArray answer;
    if (blobRequest(writeArguments(QLatin1String(kChunkCountKey), countFile.path()), answer) == 1) {
        // Without a valid count the chunks just written cannot be used, so the store is set to a
        // count of zero.
        revertLogChunks();
        return 1;
    }
    VYN_LOG(CLogger::Info, QString("Written the number of chunks %1 to FWU_NVKOLDETAILLOG_NCHUNKS").arg(count));
    VYN_LOG(CLogger::Info, QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful."));
    return 0;
}

// Every chunk goes through a private copy, also a single one: the archive's own path may hold
// blanks and lies outside the directory of the BLOB files.
int CZEPInterface::writeLogChunks(int count, const QString &, const QString &archivePath, const QStringList &keys)
{
    // Nothing has been written at this point, so there is nothing to revert.
    if (count <= 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
        return 1;
    }
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        revertLogChunks();
        return 1;
    }
    if (count == 1) {
        // A single chunk holds the whole archive, because the count is 1 only for sizes below the
        // chunk size.
        const int result = writeLogChunk(0, archive.read(kChunkSize), keys);
        if (result == 1) {
            VYN_LOG(CLogger::Error, QStringLiteral("The write operation has failed. Reverting changes, Gatherlogs operation failed"));
            revertLogChunks();
        }
        return result;
    }
    for (int index = 0; index < count; ++index) {
        // With 40000 bytes the offsets are 0, 15280 and 30560, and the last read gives the
        // remaining 9440 bytes.
        archive.seek(index * kChunkSize);
        const QByteArray bytes = archive.read(kChunkSize);
        if (bytes.isEmpty())
            VYN_LOG(CLogger::Info, QStringLiteral("Reading from original file failed"));
        else
            VYN_LOG(CLogger::Info, QString("Read %1 bytes from original file").arg(bytes.size()));
        if (writeLogChunk(index, bytes, keys) == 1) {
            VYN_LOG(CLogger::Error, QString("The write operation numbered %1 has failed. Reverting changes, Gatherlogs operation failed")
                                        .arg(index));
            // Stops at the first failure. The chunks already written stay in the store, and the
            // count of zero marks them as not belonging to an archive.
            revertLogChunks();
            return 1;
        }
        VYN_LOG(CLogger::Info, QString("The Write operation numbered %1 is successful to blob").arg(index));
    }
    return 0;
}

void CZEPInterface::revertLogChunks()
{
    // Reverting means storing a count of 0 and not deleting chunks, so it takes a single request
    // however many were written.
    const CBlobSourceFile countFile(QByteArrayLiteral("0"));
    // If even this small file cannot be made, no count is written; gatherOfflineLogs has already
    // asked for a listed old one to be deleted.
    if (!countFile.isValid())
        return;
    VYN_LOG(CLogger::Info, QString("The absolute file path for the chunk size file is %1").arg(countFile.path()));
    QByteArray answer;
    if (blobRequest(writeArguments(QLatin1String(kChunkCountKey), countFile.path()), answer) == 1)
        VYN_LOG(CLogger::Error, QStringLiteral("Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully reverted the content from Blob data."));
}

int CZEPOfflineLogGatherer::gatherOfflineLogs(const QString &adapterDirectory, bool redfish, bool miniIso,
                                              const QString &stagingDirectory, const QString &name)
{
    // Declared before the interface that points to it, so it is destroyed after that interface.
    CZEPAdapter adapter(adapterDirectory, true, redfish);
    // Credentials are loaded into the adapter only if the Redfish library does not already hold
    // some.
    if (!CRedfishLib::moduleHoldsCredentials())
        adapter.loadCredentials(true);
    // Always created for the boot environment, since this class serves the offline case.
    CZEPInterface controller(&adapter, true, miniIso);
    return controller.gatherOfflineLogs(stagingDirectory, name);
}
