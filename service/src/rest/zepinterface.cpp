#include "rest/zepinterface.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"

#include <QVariant>

#include <cmath>
#include <stdexcept>

namespace {

const int kNoContent = 20;
const int kMissing = 72;
const int kClockTries = 3;
const int kClockPauseSeconds = 10;

const QString kRoot = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettings = QLatin1String(vynconst::kNamespaceSettings);
const QString kInventory = QLatin1String(vynconst::kNamespaceSystemInventory);
const QString kAppliance = QLatin1String(vynconst::kNamespaceNvServerSettings);
const QString kTaskSettings = QLatin1String(vynconst::kNamespaceTaskSettings);
const QString kApplianceTaskSettings = QLatin1String(vynconst::kNamespaceMxTaskSettings);
const QString kTaskQueue = QLatin1String(vynconst::kNamespaceUpdateTaskQueue);

const QString kQueuedUpdates = QStringLiteral("EnableTeskQueuedUpdates");
const QString kInstallState = QStringLiteral("InstallState");
const QString kState = QStringLiteral("State");
const QString kTaskSettingsList = QStringLiteral("TaskSettings");
const QString kRewrite = QStringLiteral("Rewrite");
const QString kDowngrade = QStringLiteral("Downgrade");
const QString kFirmwareOnly = QStringLiteral("FirmwareOnly");
const QString kSoftwareOnly = QStringLiteral("SoftwareOnly");

bool sameText(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

[[noreturn]] void fail(const char *text, const QString &argument)
{
    throw std::runtime_error(QString::fromLatin1(text).arg(argument).toStdString());
}

QString textOf(const CHIntent &object, const QString &member)
{
    bool ok = false;
    return object.getString(member, ok);
}

bool boolOf(const CHIntent &object, const QString &member)
{
    bool ok = false;
    return object.getBool(member, ok);
}

// The "State" text of the object's "InstallState"; empty when it has none.
QString installStateOf(const CHIntent &object)
{
    bool ok = false;
    const HSharedPtr state = object.getHIntent(kInstallState, ok);
    return ok && state ? textOf(*state, kState) : QString();
}

struct CScheduleRow
{
    const char *name;
    const char *status;
    bool waiting;
};

const CScheduleRow &scheduleRow(int state)
{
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

CZEPInterface::CZEPInterface(CZEPAdapter *adapter, bool bootEnvironment, bool miniIso)
    : m_bootEnvironment(bootEnvironment), m_miniIso(miniIso), m_adapter(adapter)
{
}

// ---- cache ----

CHIntent *CZEPInterface::cachedObject(const QString &name)
{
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
    const CHIntent *object = const_cast<CZEPInterface *>(this)->cachedObject(name);
    return object ? *object : CHIntent();
}

void CZEPInterface::invalidateNamespace(const QString &name)
{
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
    if (name == kRoot && (force || !m_rootCached))
        return readAgentNamespace(
            m_rootCached, [&] { return m_adapter->getVYNNamespace(m_root, etag); },
            [&] { return m_adapter->putDefaultVYNNamespace(m_root, etag); });
    if (name == kSettings && (force || !m_settingsCached))
        return readAgentNamespace(
            m_settingsCached, [&] { return m_adapter->getSettingsNamespace(m_settings, etag); },
            [&] { return m_adapter->putDefaultSettingsNamespace(m_settings, etag); });
    if (name == kTaskSettings && (force || !m_taskSettingsCached))
        return readAgentNamespace(
            m_taskSettingsCached,
            [&] {
                importApplianceTaskSettings();
                return m_adapter->getTaskSettingsNamespace(m_taskSettings, etag);
            },
            nullptr);
    if (name == kInventory && (force || !m_inventoryCached))
        return readAgentNamespace(
            m_inventoryCached, [&] { return m_adapter->getSystemInventoryNamespace(m_inventory, etag); },
            [&] { return m_adapter->putDefaultSystemInventory(m_inventory, etag); });
    if (name == kAppliance && (force || !m_applianceRead))
        return readApplianceSettings();
    if (name == kApplianceTaskSettings && (force || !m_applianceTaskSettingsChecked))
        return checkApplianceTaskSettings();
    if (name == kTaskQueue)
        return readTaskQueue(etag);
    return 0;
}

// 72 asks the caller to re-create the namespaces; any other failure is diagnosed for the user.
int CZEPInterface::readAgentNamespace(bool &cached, const std::function<int()> &read,
                                      const std::function<int()> &putDefaults)
{
    int result = read();
    if (result == kNoContent && putDefaults)
        result = putDefaults();
    if (result == 0)
        cached = true;
    else if (result != kMissing)
        m_adapter->diagnoseCommunicationFailure();
    return result;
}

int CZEPInterface::readApplianceSettings()
{
    const QString skl = QStringLiteral(" External Manager is SKL , MX sync stopped");
    const bool managedBySkl = m_adapter->isManagedBySKL();
    if (m_miniIso || managedBySkl) {
        if (m_miniIso)
            VYN_LOG(CLogger::Info, QStringLiteral(" In miniiso, MX sync stopped"));
        if (managedBySkl)
            VYN_LOG(CLogger::Info, skl);
        m_applianceRead = m_applianceValid = false;
        return 0;
    }
    QString etag;
    const int result = m_adapter->getServerSettingsNamespace(m_applianceSettings, etag);
    m_applianceRead = true;
    m_applianceValid = result == 0;
    return result;
}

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
    return m_adapter->isRedfish() ? m_adapter->getTaskQueueNamespace(m_taskQueue, etag) : 0;
}

bool CZEPInterface::hasMember(const QString &ns, const QString &member, QString &etag)
{
    return readNamespaceCached(ns, etag) == 0 && getNamespaceObject(ns).hasMember(member);
}

int CZEPInterface::importApplianceTaskSettings()
{
    CMXTaskSettingsNS appliance;
    QString etag;
    const int result = getApplianceTaskSettingsNamespace(appliance, etag);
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
    CTaskSettingsNS taskSettings;
    taskSettings.setHIntentList(kTaskSettingsList, tasks, true);
    return setTaskSettingsNamespace(taskSettings, etag);
}

// ---- typed reads ----

CHIntent CZEPInterface::readChecked(const QString &ns, const QString &member, int type, QString &etag, bool &read)
{
    // An unknown name stands for no object: the empty value, as for a failed read.
    read = readNamespaceCached(ns, etag) == 0 && cachedObject(ns);
    if (!read)
        return CHIntent();
    CHIntent object = getNamespaceObject(ns);
    if (member.isEmpty())
        fail("Field %1 is missing while reading from Tesk", member);
    if (object.memberType(member) != type)
        fail("Type mismatch when reading field %1 from Tesk", member);
    return object;
}

namespace {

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

bool CZEPInterface::getBool(const QString &ns, const QString &member, QString &etag)
{
    bool read = false;
    const CHIntent object = readChecked(ns, member, CHIntent::BoolType, etag, read);
    return read && checkedValue(object, ns, member, &CHIntent::getBool);
}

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

// ---- whole namespaces ----

int CZEPInterface::getVYNNamespace(CNVToolsNS &object, QString &etag, bool force)
{
    const int result = readNamespaceCached(kRoot, etag, force);
    object = m_root;
    return result;
}

int CZEPInterface::getSettingsNamespace(CNVToolsSettingsNS &object, QString &etag, bool force)
{
    const int result = readNamespaceCached(kSettings, etag, force);
    object = m_settings;
    return result;
}

int CZEPInterface::getServerSettingsNamespace(COperatingSystemSettingsNS &object, QString &etag, bool force)
{
    const int result = readNamespaceCached(kAppliance, etag, force);
    object = m_applianceSettings;
    return result;
}

int CZEPInterface::getApplianceTaskSettingsNamespace(CMXTaskSettingsNS &object, QString &etag)
{
    const int result = readNamespaceCached(kApplianceTaskSettings, etag);
    object = m_applianceTaskSettings;
    return result;
}

int CZEPInterface::getTaskSettingsNamespace(CTaskSettingsNS &object, QString &etag)
{
    const int result = readNamespaceCached(kTaskSettings, etag);
    object = m_taskSettings;
    return result;
}

int CZEPInterface::getSystemInventoryNamespace(CNVToolsSystemInventoryNS &object, QString &etag, bool force)
{
    readNamespaceCached(kInventory, etag, force);
    if (!m_inventoryCached)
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
    type = textOf(m_root, QLatin1String(m_adapter->isRedfish() ? vynconst::kKeyOdataType : vynconst::kKeyType));
    return result;
}

int CZEPInterface::setVYNNamespace(const CNVToolsNS &object, QString &etag)
{
    m_root = object;
    return m_adapter->putVYNNamespace(m_root, etag);
}

int CZEPInterface::setSettingsNamespace(const CNVToolsSettingsNS &object, QString &etag)
{
    m_settings = object;
    return m_adapter->putSettingsNamespace(m_settings, etag);
}

int CZEPInterface::setSystemInventoryNamespace(const CNVToolsSystemInventoryNS &object, QString &etag)
{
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
    if (!m_taskSettings.validate()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to put into vyn tasksettings name space"));
        return 1;
    }
    return m_adapter->writeNamespace(m_taskSettings, kTaskSettings, QStringLiteral("rawput"), etag, QString());
}

int CZEPInterface::clearSystemInventory()
{
    m_inventory = CNVToolsSystemInventoryNS();
    QString etag;
    return m_adapter->putSystemInventoryNamespace(m_inventory, etag);
}

// ---- single members ----

int CZEPInterface::writeMember(const QString &ns, const QString &member, int kind, QString &etag,
                               const std::function<bool(const CHIntent &)> &unchanged,
                               const std::function<void(CHIntent &)> &store)
{
    const int read = readNamespaceCached(ns, etag);
    if (read != 0)
        return read;
    CHIntent *object = ns == kTaskQueue ? nullptr : cachedObject(ns);
    if (!object || (unchanged && unchanged(*object)))
        return 0;
    const bool had = object->hasMember(member);
    const QVariant before = had ? *object->findMember(member) : QVariant();
    store(*object);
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
    return m_adapter->patchTaskSettingsField(object, member, kind, etag);
}

int CZEPInterface::setString(const QString &ns, const QString &member, const QString &value, QString &etag)
{
    return writeMember(
        ns, member, TextKind, etag, [&](const CHIntent &o) { return textOf(o, member) == value; },
        [&](CHIntent &o) { o.setString(member, value); });
}

int CZEPInterface::setInteger(const QString &ns, const QString &member, int value, QString &etag)
{
    return writeMember(
        ns, member, IntegerKind, etag,
        [&](const CHIntent &o) {
            bool ok = false;
            return static_cast<int>(o.getLongLong(member, ok)) == value;
        },
        [&](CHIntent &o) { o.setLongLong(member, value); });
}

int CZEPInterface::setDouble(const QString &ns, const QString &member, double value, QString &etag)
{
    // A NaN compares unequal to everything, so it is always written.
    return writeMember(
        ns, member, DoubleKind, etag,
        [&](const CHIntent &o) {
            bool ok = false;
            return o.getDouble(member, ok) == value;
        },
        [&](CHIntent &o) { o.setDouble(member, value); });
}

int CZEPInterface::setBool(const QString &ns, const QString &member, bool value, QString &etag)
{
    return writeMember(
        ns, member, BoolKind, etag, [&](const CHIntent &o) { return boolOf(o, member) == value; },
        [&](CHIntent &o) { o.setBool(member, value); });
}

int CZEPInterface::setHIntent(const QString &ns, const QString &member, const HSharedPtr &value, QString &etag)
{
    return writeMember(ns, member, HIntentKind, etag, nullptr, [&](CHIntent &o) { o.setHIntent(member, value, true); });
}

int CZEPInterface::setHIntentList(const QString &ns, const QString &member, const HIntentList &value, QString &etag)
{
    return writeMember(ns, member, HIntentListKind, etag, nullptr,
                       [&](CHIntent &o) { o.setHIntentList(member, value, true); });
}

int CZEPInterface::setLastOperationTime(QString &etag)
{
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
    bool ok = false;
    const HSharedPtr state = m_applianceSettings.getHIntent(kInstallState, ok);
    return m_applianceValid && ok && state && !sameText(textOf(*state, kState), "Uninitialized");
}

bool CZEPInterface::rebootDue(bool appliance, QString &etag)
{
    if (appliance)
        return sameText(installStateOf(m_applianceSettings), "InstalledPendingReboot");
    return !sameText(getString(kSettings, QStringLiteral("MessageID"), etag), "TeskQueuedUpdateCompleted");
}

int CZEPInterface::checkUpdateMode()
{
    if (!m_adapter->isRedfish())
        return m_updateMode = NotChecked;
    VYN_LOG(CLogger::Info, QStringLiteral("This system generation is Mk10 or Higher."));
    QString etag;
    const bool appliance = applianceRequested();
    const QString &source = appliance ? kAppliance : kSettings;
    const bool queued = getBool(source, kQueuedUpdates, etag);
    const QString baseline = getString(source, appliance ? QStringLiteral("BaselineUri") : QStringLiteral("UriBaseline"), etag);
    const bool baselineEmpty = baseline.isEmpty() || sameText(baseline, "None");
    int scan = scanTaskQueue();
    if (scan == 1)
        return m_updateMode = 1;
    if (scan == QueuedUpdateCompleted && rebootDue(appliance, etag))
        scan = QueuedUpdateRebootRequired;
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk Task Queue contains %1 number of entries.").arg(m_taskQueueCount));
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk queued update flag is : %1.").arg(queued ? 1 : 0));
    VYN_LOG(CLogger::Info,
            QStringLiteral("Baseline URI empty is : %1.").arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    if (!queued) {
        VYN_LOG(CLogger::Info, QStringLiteral("Tesk queued update flag is : %1 in quarrin mode.").arg(0));
        return m_updateMode = QueuedUpdatesOff;
    }
    return m_updateMode = m_taskQueueCount < 1 ? QueuedUpdatesOff : scan;
}

int CZEPInterface::scanTaskQueue()
{
    QString etag;
    m_taskQueueCount = getInteger(kTaskQueue, QLatin1String(vynconst::kKeyMembersCount), etag);
    if (m_taskQueueCount < 1)
        return 0;
    HSharedPtr queue(new CHIntent);
    // Any failure of the expanded read is a failure: an empty answer would read as "completed".
    if (m_adapter->getResource(QLatin1String(vynconst::kPathTaskQueueExpanded), queue, etag) != 0)
        return 1;
    bool ok = false;
    const HIntentList members = queue ? queue->getHIntentList(QLatin1String(vynconst::kKeyMembers), ok) : HIntentList();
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
    QString etag;
    if (hasMember(kAppliance, kDowngrade, etag) && hasMember(kAppliance, kRewrite, etag))
        return true;
    VYN_LOG(CLogger::Debug, QStringLiteral("Downgrade or Rewrite or both parameters are not members of MX"));
    return false;
}

int CZEPInterface::getInstallType(const CHIntent &source, CHIntent &options)
{
    const QString type = textOf(source, QStringLiteral("InstallType"));
    const bool force = boolOf(source, QStringLiteral("ForceInstall"));
    const bool newer = hasDowngradeAndRewrite();
    const bool firmwareOnly = sameText(type, "FirmwareOnly") || sameText(type, "FirmwareOnlyOffline");
    const bool firmwareAndDrivers = sameText(type, "FirmwareAndOSDrivers");
    bool rewrite = false, downgrade = false, firmware = firmwareOnly, software = false;
    if (newer) {
        downgrade = boolOf(source, kDowngrade);
        rewrite = boolOf(source, kRewrite);
    } else if (force) {
        rewrite = downgrade = firmwareOnly || firmwareAndDrivers;
        firmware = rewrite;
        software = firmwareAndDrivers;
    }
    options.setBool(kRewrite, rewrite);
    options.setBool(kDowngrade, downgrade);
    options.setBool(kFirmwareOnly, firmware);
    options.setBool(kSoftwareOnly, software);
    return 0;
}

// ---- clock and schedule ----

QString CZEPInterface::getControllerDateTime(QString &etag)
{
    for (int attempt = 1;; ++attempt) {
        const QString text = m_adapter->readControllerDateTime(etag);
        if (!text.isEmpty()) {
            VYN_LOG(CLogger::Info,
                    QStringLiteral("Successfully retrieved the Tesk DateTime, Current Tesk DateTime = %1.").arg(text));
            return text;
        }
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
