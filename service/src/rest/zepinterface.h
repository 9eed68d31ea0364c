// The agent's typed, cached view of its namespaces on the controller: each namespace is read once
// until invalidated, single members are read from the cached object and written back one by one;
// the update mode, the controller's clock and the schedule state. Takes no lock of its own: its
// callers serialise the threads that reach it, and every request holds the adapter's lock.
#pragma once

#include "global/offlineloggatherer.h"
#include "hintent/chintent.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/ctasksettingsns.h"
#include "hintent/ctesktaskqueuens.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

#include <QString>
#include <QStringList>

#include <functional>

class CZEPAdapter;

// The update manager's log collection as the controller interface needs it; the update-manager
// layer implements it, and the program installs it at start.
class CKOLLogCollector
{
public:
    virtual ~CKOLLogCollector() = default;
    // Whether the update manager in that directory is the debranded build.
    virtual bool isDebrandedKOL(const QString &directory) = 0;
    // Runs the collection script; true when archivePath names the archive it made.
    virtual bool gatherlogs(const QString &name, bool preferUpdateManagerScript, bool keepInLogFolder,
                            const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                            bool withDebugLogDirectory) = 0;

    // The installed collector (not owned); none until installed.
    static CKOLLogCollector *instance();
    static void install(CKOLLogCollector *collector);
};


class CZEPInterface
{
public:
    // Value kinds of a single-member write.
    enum ValueKind { BoolKind = 0, IntegerKind = 1, DoubleKind = 2, TextKind = 3, HIntentKind = 5, HIntentListKind = 6 };
    // Update modes beside the general failure 1.
    enum UpdateMode {
        QueuedUpdatesOff = 84,
        NotChecked = 85,
        QueuedUpdatePending = 86,
        QueuedUpdateRebootRequired = 87,
        QueuedUpdateInProgress = 88,
        QueuedUpdateCompleted = 89
    };
    enum ScheduleState {
        ScheduleIdle = 1,
        SchedulePending,
        ScheduleCouldNotHonor,
        ScheduleWaitingForStageAndDeploy,
        ScheduleWaitingForRetryStageAndDeploy,
        ScheduleWaitingForDeploy,
        ScheduleDeployInProgress,
        ScheduleCompleted
    };

    // The adapter is not owned and outlives this object.
    CZEPInterface(CZEPAdapter *adapter, bool bootEnvironment, bool miniIso);
    // The adapter this interface sends through, for the callers that reach it from here.
    CZEPAdapter *getZEPAdapter() const { return m_adapter; }

    void invalidateNamespace(const QString &name);
    // 0 or a request-layer code.
    int readNamespaceCached(const QString &name, QString &etag, bool force = false);
    // A copy of the cached object; an empty object for an unknown name.
    CHIntent getNamespaceObject(const QString &name) const;
    bool hasMember(const QString &ns, const QString &member, QString &etag);
    int importApplianceTaskSettings();

    // Scalar reads: the empty value when the read fails; std::runtime_error when the member is
    // missing, empty-named or of another type.
    int getInteger(const QString &ns, const QString &member, QString &etag);
    QString getString(const QString &ns, const QString &member, QString &etag);
    double getDouble(const QString &ns, const QString &member, QString &etag);
    bool getBool(const QString &ns, const QString &member, QString &etag);
    // Object reads never throw: null or empty when missing.
    HSharedPtr getHIntent(const QString &ns, const QString &member, QString &etag);
    HIntentList getHIntentList(const QString &ns, const QString &member, QString &etag);
    QStringList getStringList(const QString &ns, const QString &member, QString &etag);

    // Copies of whole namespaces: the read's result; the agent's and the appliance's namespaces are
    // copied out only from a read that succeeded, the task settings whatever it was.
    int getVYNNamespace(CNVToolsNS &object, QString &etag, bool force = false);
    int getSettingsNamespace(CNVToolsSettingsNS &object, QString &etag, bool force = false);
    int getServerSettingsNamespace(COperatingSystemSettingsNS &object, QString &etag, bool force = false);
    int getApplianceTaskSettingsNamespace(CMXTaskSettingsNS &object, QString &etag);
    int getTaskSettingsNamespace(CTaskSettingsNS &object, QString &etag);
    // 1, with the object left alone, until the inventory has been read or when this read failed.
    int getSystemInventoryNamespace(CNVToolsSystemInventoryNS &object, QString &etag, bool force = false);
    int getOperationMode(QString &mode);
    int getVYNResourceType(QString &type, QString &etag);

    // Whole-namespace writes: the cached object is replaced, then written.
    int setVYNNamespace(const CNVToolsNS &object, QString &etag);
    int setSettingsNamespace(const CNVToolsSettingsNS &object, QString &etag);
    int setSystemInventoryNamespace(const CNVToolsSystemInventoryNS &object, QString &etag);
    int setApplianceTaskSettingsNamespace(const CMXTaskSettingsNS &object, QString &etag);
    int setTaskSettingsNamespace(const CTaskSettingsNS &object, QString &etag);
    int clearSystemInventory();

    // Single-member writes: an unchanged scalar sends nothing; a refused write puts the member's
    // old value back into the cache.
    int setString(const QString &ns, const QString &member, const QString &value, QString &etag);
    int setInteger(const QString &ns, const QString &member, int value, QString &etag);
    int setDouble(const QString &ns, const QString &member, double value, QString &etag);
    int setBool(const QString &ns, const QString &member, bool value, QString &etag);
    int setHIntent(const QString &ns, const QString &member, const HSharedPtr &value, QString &etag);
    int setHIntentList(const QString &ns, const QString &member, const HIntentList &value, QString &etag);
    int setLastOperationTime(QString &etag);

    int getUpdateMode() const { return m_updateMode; }
    bool hasTaskQueueEntries() const { return m_taskQueueCount > 0; }
    bool isQueuedUpdateMode() const;
    int getScheduleState() const { return m_scheduleState; }
    int getTeskVersion(int &generation, float &version, bool withoutSession);
    bool isManagedBySKL();
    bool isManagedByAppliance();

    // The update mode: 1, 84 to 89; also kept.
    int checkUpdateMode();
    // 0, 1, 86, 88 or 89; keeps the queue's count.
    int scanTaskQueue();
    bool hasDowngradeAndRewrite();
    int getInstallType(const CHIntent &source, CHIntent &options);
    // The installation options of an appliance request; newer: the appliance sends "Downgrade" and
    // "Rewrite" itself.
    static void installTypeOptions(const CHIntent &source, bool newer, CHIntent &options);
    // The appliance's state as the agent names it; empty for a state the agent has no name for.
    static QString agentState(const QString &applianceState);

    // The controller's "DateTime" as sent; empty after three failed tries.
    QString getControllerDateTime(QString &etag);
    static QString getScheduleStateText(int state);
    QString getScheduleStatusText() const;
    bool isScheduleWaiting() const;
    // The status text and the waiting flag of any state.
    static QString scheduleStatusText(int state);
    static bool isWaitingState(int state);

    // The appliance's schedule: the schedule state from its request and a new Settings "Schedule"
    // object. A missing "IsSelfUpdate" throws where a row reads it.
    void importApplianceSchedule(const QString &applianceState, const CHIntent &applianceSettings, CHIntent &schedule,
                                 QString &etag);
    // Sets the state and writes its status into Settings "Schedule"; 1 when Settings has none.
    int setScheduleStatus(int state, QString &etag);
    // The non-empty "MessageID" texts of the list, in order.
    static QStringList collectMessageIds(const HIntentList &list);
    QString getScheduleOptions() const;
    QString getScheduleDateTime() const;

    // The appliance's request taken in: the check of its resource (0, or 1 at the first member not
    // understood), the copy into Settings, the operation requestor and the reset of the request.
    int parseApplianceNamespace();
    int syncFromAppliance(QString &etag, bool taskQueueFlow);
    bool readApplianceNamespace();
    int determineOperationRequestor(QString &etag);
    int syncOperationRequestor(bool refreshOwn, bool refreshAppliance, bool refreshTaskQueue, bool setRequestor,
                               QString &etag);
    // All five writes are made; the first failure's code.
    int resetRequest(QString &etag);

    // The agent's state written into the appliance's resource: 0, 1, 17 (the appliance changed its
    // request) or a request-layer code.
    int syncToAppliance(QString &etag, bool stateOnly, bool writeWhole);
    int compareInstallState(const CHIntent &first, const CHIntent &second) const;
    bool isInstallStateChanged(const CHIntent &fresh, const CHIntent &cached) const;
    int writeApplianceInstallState(const CHIntent &fresh);
    int writeApplianceInventory(const CHIntent &fresh, bool skipGate, bool writeWhole);
    int syncMessageIdsToAppliance(const QString &messageId, const QString &arguments, bool splitArguments);
    // The additional messages of one progress message: the message with its arguments (split at
    // commas when asked, none for an empty text), then empty entries up to the list's length.
    static HIntentList progressMessages(const QString &messageId, const QString &arguments, bool splitArguments);
    // Settings are written only after their fresh read succeeded.
    int clearAdditionalMessageIds(bool alsoAppliance);
    int exportTaskSettingsToAppliance(int taskIndex);

    // ---- offline log gathering into the BLOB store's "tmp" namespace ----
    // Result codes of gatherOfflineLogs beside 0 and 1.
    enum LogUpload { LogArchiveEmpty = 61, LogCountFileFailed = 62, LogChunkWriteFailed = 63 };
    int gatherOfflineLogs(const QString &stagingDirectory, const QString &name);
    // 0 when every chunk was written; a failed write reverts the count to 0.
    int writeLogChunks(int count, const QString &directory, const QString &archivePath, const QStringList &keys);
    void revertLogChunks();

private:
    int blobRequest(const QString &arguments, QByteArray &answer);
    int writeBlobFrom(const QString &key, const QByteArray &bytes, bool &fileMade);
    int writeLogChunk(int index, const QByteArray &bytes, const QStringList &keys);
    CHIntent *cachedObject(const QString &name);
    // The members of the controller's copy of the namespace that the object lacks, put into it.
    void keepPageMembers(const QString &name, CHIntent &object);
    int readAgentNamespace(bool &cached, const std::function<int()> &read, const std::function<int()> &putDefaults);
    int readApplianceSettings(QString &etag);
    int checkApplianceTaskSettings();
    int readTaskQueue(QString &etag);
    // The cached object holding a member of the typed getter's type; throws otherwise.
    CHIntent readChecked(const QString &ns, const QString &member, int type, QString &etag, bool &read);
    int writeMember(const QString &ns, const QString &member, int kind, QString &etag,
                    const std::function<bool(const CHIntent &)> &unchanged, const std::function<bool(CHIntent &)> &store);
    int sendMember(const QString &ns, CHIntent &object, const QString &member, int kind, QString &etag);
    bool applianceRequested() const;
    bool rebootDue(bool appliance, QString &etag);
    int copyApplianceRequest(QString &etag, bool taskQueueFlow);
    bool copyWanted(const QString &applianceState, QString &etag, bool taskQueueFlow);
    void copyRequest(const CHIntent &installState, const QString &applianceState, QString &etag, bool taskQueueFlow);
    void copyWaitTime(QString &etag);
    int refreshNamespaces(const QStringList &names, const std::function<int()> &readTasks, QString &etag);
    int rewriteApplianceResource(const std::function<bool(CHIntent &)> &change, bool &written);

    [[maybe_unused]] bool m_bootEnvironment; // read by the appliance synchronisation
    bool m_miniIso;
    COperatingSystemSettingsNS m_applianceSettings;
    CNVToolsSettingsNS m_settings;
    CNVToolsSystemInventoryNS m_inventory;
    CNVToolsNS m_root;
    CMXTaskSettingsNS m_applianceTaskSettings;
    CTaskSettingsNS m_taskSettings;
    CTESKTaskQueueNS m_taskQueue;
    CZEPAdapter *m_adapter;
    int m_taskQueueCount = 0;
    bool m_rootCached = false;
    bool m_settingsCached = false;
    bool m_inventoryCached = false;
    bool m_applianceRead = false;
    bool m_applianceValid = false;
    bool m_applianceTaskSettingsChecked = false;
    bool m_taskSettingsCached = false;
    int m_scheduleState = ScheduleIdle;
    int m_updateMode = NotChecked;
};

// The offline log gathering of CGlobal::gatherLogsToController: an adapter of its own, which logs in
// with the stored credentials unless the process holds some already.
class CZEPOfflineLogGatherer : public COfflineLogGatherer
{
public:
    int gatherOfflineLogs(const QString &adapterDirectory, bool redfish, bool miniIso, const QString &stagingDirectory,
                          const QString &name) override;
};
