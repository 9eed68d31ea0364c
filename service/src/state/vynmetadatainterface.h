// CVYNMetadataInterface: the one door from the commands and the service to the agent's settings
// and states. Reads of the agent's and the appliance's namespaces come from the local records,
// the task settings and the task queue from the controller; every write goes to the controller
// first and to the local record after, which remembers whether the controller took it. Every
// operation holds one recursive mutex, always taken before the adapter's lock.
#pragma once

#include "hintent/chintent.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/ctasksettingsns.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <functional>

class CJsonInterface;
class CZEPAdapter;
class CZEPInterface;

class CVYNMetadataInterface
{
public:
    // Neither service is owned; both outlive this object. Nothing is called here.
    CVYNMetadataInterface(CZEPInterface *zepInterface, CJsonInterface *jsonInterface);
    // A copy shares the controller interface and the record store; its lock and its bookkeeping of
    // failed pushes are its own.
    CVYNMetadataInterface(const CVYNMetadataInterface &other);
    CVYNMetadataInterface &operator=(const CVYNMetadataInterface &) = delete;

    // The controller interface and, through it, the adapter, for the executors.
    CZEPInterface *getZEPInterface() const;
    CZEPAdapter *getZEPAdapter() const;

    // ---- reads and routing ----
    // The record class of a namespace; any other text is a class name itself.
    static QString getClassNameForNamespace(const QString &ns);
    QString getString(const QString &ns, const QString &key);
    bool getBool(const QString &ns, const QString &key);
    int getInteger(const QString &ns, const QString &key);
    HSharedPtr getHIntent(const QString &ns, const QString &key);
    HIntentList getHIntentList(const QString &ns, const QString &key);
    QStringList getStringList(const QString &ns, const QString &key);
    double getNumber(const QString &ns, const QString &key);
    // Always the local record of the namespace's class, never the controller.
    bool hasMember(const QString &ns, const QString &key);
    CNVToolsNS getNVToolsNS();
    CNVToolsSettingsNS getNVToolsSettingsNS();
    COperatingSystemSettingsNS getServerSettingsNS();
    // 0 when the local record holds a component inventory; 1, ns untouched, otherwise.
    int getSystemInventoryNS(CNVToolsSystemInventoryNS &ns);
    // "OperationMode" of the controller's "Settings", from the controller interface's cache.
    QString getOperationMode();
    static QStringList extractMessageIds(const HIntentList &list);

    // ---- writes: the controller first (72 re-creates the namespaces, one more try), then the
    // local record; the record store's result ----
    int setString(const QString &ns, const QString &key, const QString &value);
    int setInteger(const QString &ns, const QString &key, int value);
    int setBool(const QString &ns, const QString &key, bool value);
    int setHIntent(const QString &ns, const QString &key, const HSharedPtr &value);
    int setHIntentList(const QString &ns, const QString &key, const HIntentList &value);
    int setNumber(const QString &ns, const QString &key, double value);
    // The local record first; "etag" and "isWriteSynced" are removed from the caller's object.
    int setNVToolsSettingsNS(CNVToolsSettingsNS &ns);
    int setNVToolsNS(CNVToolsNS &ns);
    // The controller's answer.
    int setSystemInventoryNS(CNVToolsSystemInventoryNS &ns);
    void updateEtagInDB(const QString &className, const QString &etag);
    void setScheduleStatus(int status);
    // The controller's answer; the local record gets the message whatever it is, held ahead when
    // the controller did not get it.
    int setAdditionalMessage(const QString &message, const QString &args, bool splitArgs);
    // The additional messages removed on the controller and emptied in the record, as a single-member write.
    int clearAdditionalMessageIds();
    void clearSystemInventory();
    int resetRequestStatus();
    void resetNamespace(const QString &ns);
    // (Re)creates the agent's namespaces on the controller from the local records, or from the
    // defaults files when there are none. A page the controller still holds keeps its values but
    // those its record holds ahead of it.
    int initializeZEPNamespaces(bool forceRegistration);
    // The same re-creation with the local records as the source: they are put whole over the pages
    // the controller holds, and stay as they are.
    int restoreZEPNamespaces();
    int updateLastOperationTime();
    int setOperationRequestor();
    int setTaskSettings(CTaskSettingsNS &ns);
    int setServerSettingsNS(COperatingSystemSettingsNS &ns);
    int setApplianceTaskSettingsNS(CMXTaskSettingsNS &ns);

    // ---- synchronisation with the controller and the appliance ----
    // A new auto-mode run or command: a push of the local records that failed may run again.
    void beginRun();
    int syncFromZEP(bool syncOwn, bool syncAppliance, bool readTaskQueue, bool updateRequestor);
    int syncFromZEPToDB(bool syncOwn, bool syncAppliance);
    int syncNVToolsToMX(bool installStateOnly, bool inventoryFlag);
    int syncMXToNVTools(bool flag);
    int syncMXToNVTools();
    QString getNVVYNProviderType(QString &etag);
    int initializeNamespace(const QString &ns);

    // ---- schedule ----
    QString getScheduleOptions();
    int getScheduleStatus();
    bool isScheduleActive();
    static QString scheduleStatusText(int status);
    QString getMXScheduleStatusText();
    QString getScheduledDateTime();
    QString getControllerDateTime();

    // ---- update mode and management ----
    int checkUpdateMode();
    int getUpdateMode();
    bool isQueuedUpdateMode();
    bool hasTaskQueueEntries();
    bool isManagedBySKL();
    bool isManagedByAppliance();
    int getTeskVersion(int &generation, float &firmwareVersion, bool withoutSession);
    int parseApplianceNamespace();
    void importApplianceTaskSettings();
    int exportTaskSettingsToAppliance(int taskIndex);
    int gatherOfflineLogs(const QString &stagingDirectory, const QString &name);
    int writeLogChunks(int count, const QString &directory, const QString &archivePath, const QStringList &keys);
    void revertLogChunks();
    CMXTaskSettingsNS getApplianceTaskSettingsNS();
    CTaskSettingsNS getTaskSettingsNS();

    // ---- credentials and controller version, through the adapter ----
    int checkControllerVersion();
    void setTeskCredentials(const QString &user, const QString &password);
    int storeTeskCredentials(const QString &user, const QString &password);
    void reloadTeskCredentials();
    int removeTeskCredentials();

    // ---- staging directory ----
    // The stored directory when it is absolute and clean; true when it exists.
    bool isStagingDirectoryValid(QString &path);
    // Creates a missing directory and publishes the outcome in "IsStagingPathValid" and "MessageID".
    void validateStagingDirectory();

private:
    struct COwnRow;
    using Attempt = std::function<int()>;
    using ControllerWrite = std::function<int(QString &etag)>;
    using LocalWrite = std::function<int(const QString &cls, const QString &etag, bool synced)>;
    using LocalSave = std::function<int(const QStringList &ahead)>;
    // What a push of the local records puts over the controller's pages.
    enum class RecordPush { AheadMembers, WholeRecords };

    // The attempt, and after 72 the namespaces re-created and one more.
    int withRetry(const Attempt &attempt);
    int writeMember(const QString &ns, const QString &key, const char *failure, const ControllerWrite &controller,
                    const LocalWrite &local);
    // The controller takes a valid namespace before its record does, so that a sync reading the
    // controller meanwhile finds the record unchanged and keeps no older copy over the new one; a
    // namespace the controller did not take lands in the record marked ahead in the same write.
    int writeNamespace(const QString &cls, const char *failure, CHIntent &ns, bool valid,
                       const ControllerWrite &controller, const LocalSave &save);
    int initializeNamespaces(bool forceRegistration, RecordPush push);
    // The namespace a push of the local records sends, filled from its record: the controller's
    // copy with the members the record holds ahead of it (or all of the record's) put over it, or the
    // record itself where the controller lacks the namespace or holds one that fails its checks.
    // Non-zero, nothing to push, when the controller's copy cannot be read.
    template <class Namespace>
    int pushedNamespace(const QString &name, const QString &cls, Namespace &ns, RecordPush push);
    // The registration from the local records, with the pages pushedNamespace makes of them.
    int registerFromRecords(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory,
                            bool forceRegistration, RecordPush push);
    int registerFromDefaults(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory,
                             bool forceRegistration);
    // The local records pushed to the controller, at most once per run while it fails.
    int pushLocalRecords();
    // The row's read, once more after 72 with the namespaces re-created; a failure is logged.
    int readOwnRow(const COwnRow &row, QString &etag);
    // The read's result: a row whose read failed copies nothing, and a record another writer changed
    // during the read keeps that change.
    int syncOwnRow(const COwnRow &row, QString &etag);
    // The appliance's namespace into its mirror; a failed read, or none in mini-ISO or SKL mode,
    // stores nothing. read: the read's result.
    bool storeApplianceNamespace(int &read);
    int syncApplianceRow();

    CZEPInterface *m_zepInterface;
    CJsonInterface *m_jsonInterface;
    QRecursiveMutex m_mutex;
    bool m_pushFailed = false;
};
