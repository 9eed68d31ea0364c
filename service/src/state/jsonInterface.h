// CJsonInterface: the agent's local records, one JSON file per record class in the vital
// directory. Nothing is kept in memory: every read loads the file, every write loads, changes and
// replaces it whole under the records lock.
#pragma once

#include "hintent/chintent.h"

#include <QString>
#include <QStringList>

#include <functional>

class CZEPAdapter;
class CNVToolsNS;
class CNVToolsSettingsNS;
class CNVToolsSystemInventoryNS;
class COperatingSystemSettingsNS;

class CJsonInterface
{
public:
    CJsonInterface(bool bootEnvironment, bool supportedController, CZEPAdapter *adapter);
    CJsonInterface(const CJsonInterface &) = delete;
    CJsonInterface &operator=(const CJsonInterface &) = delete;

    // Reads: never initialise, never create or change a file.
    bool hasRecordFile(const QString &cls) const;
    // The record file exists but cannot be opened or read (an ERROR; it is left as it is).
    bool isRecordUnreadable(const QString &cls) const;
    bool hasMember(const QString &cls, const QString &key) const;
    QString getString(const QString &cls, const QString &key) const;
    int getInteger(const QString &cls, const QString &key) const;
    bool getBool(const QString &cls, const QString &key) const;
    HIntentList getHIntentList(const QString &cls, const QString &key) const;
    QStringList getStringList(const QString &cls, const QString &key) const;
    double getNumber(const QString &cls, const QString &key) const;

    // Single-member writes: 0 written, 1 record not loaded or not saved.
    int setString(const QString &cls, const QString &key, const QString &value, const QString &etag, bool synced);
    int setInteger(const QString &cls, const QString &key, int value, const QString &etag, bool synced);
    int setBool(const QString &cls, const QString &key, bool value, const QString &etag, bool synced);
    int setHIntentList(const QString &cls, const QString &key, const HIntentList &list, const QString &etag,
                       bool synced);
    int setNumber(const QString &cls, const QString &key, double value, const QString &etag, bool synced);

    // The record marked ahead of the controller in these members (they are listed in the record
    // while it stays ahead); with none named, in all of its members.
    int markAhead(const QString &cls, const QStringList &members);
    // The members the record holds ahead of the controller: none while it is synchronised, else
    // those named when it was marked, or all of its own when it was marked whole or by an older
    // version.
    QStringList aheadMembers(const QString &cls) const;
    // The members of the namespace object whose values the record does not hold.
    QStringList changedMembers(const QString &cls, const CHIntent &ns) const;

    void resetRecord(const QString &cls);
    int resetSystemInventory();
    // The request members below back to their idle values.
    int resetRequestStatus();
    static const QStringList &requestMembers();
    void setAdditionalMessage(const QString &messageId, const QStringList &messageArgs, bool splitArgs);

    // First-use initialisation: once per run and class, the record file with the class defaults
    // when there is none (no file, an empty one, or one set aside). 1, the file left as it is,
    // when it exists but cannot be read, or when the defaults could not be saved.
    int ensureRecordInitialized(const QString &cls);
    int initVYNDB();
    int initVYNSettingsDB();
    int initSystemInventoryDB();
    int initMXDB();

    // Whole namespaces. A null etag is absent; 127 is the write-sync rule's refusal. With
    // `unchangedSince` (a recordText taken before the namespace was read) the copy replaces the
    // record only while it still reads so; else nothing is saved and the answer is kRecordChanged.
    // With `ahead` (a copy the controller did not take) it lands marked ahead in those members, in
    // the same write.
    int saveNVToolsNS(const CNVToolsNS &ns, const QString &etag, const QString &unchangedSince = QString(),
                      const QStringList &ahead = QStringList());
    int saveNVToolsSettingsNS(const CNVToolsSettingsNS &ns, const QString &etag,
                              const QString &unchangedSince = QString(), const QStringList &ahead = QStringList());
    static constexpr int kRecordChanged = 126;
    // The record as stored now; empty when there is none.
    static QString recordText(const QString &cls);
    int saveMXNS(const COperatingSystemSettingsNS &ns, const QString &etag);
    int saveSystemInventoryNS(const CNVToolsSystemInventoryNS &ns);
    void getNVToolsNSFromDB(CNVToolsNS &ns) const;
    void getNVToolsSettingsNSFromDB(CNVToolsSettingsNS &ns) const;
    void getMXNSFromDB(COperatingSystemSettingsNS &ns) const;
    int getSystemInventoryNS(CNVToolsSystemInventoryNS &ns);

    // Nested objects: the settings record's four travel field by field.
    HSharedPtr getHIntent(const QString &cls, const QString &key) const;
    int setHIntent(const QString &cls, const QString &key, const HSharedPtr &value, const QString &etag, bool synced);

    // The schedule status of a scheduled deploy, held in memory; its appliance text goes to the record.
    int getScheduleStatus() const { return m_scheduleStatus; }
    bool isScheduleActive() const;
    QString getMXScheduleStatusText() const;
    void setScheduleStatus(int status);
    QString getScheduledDateTime() const;
    QString getScheduleOptions() const;
    static QString scheduleStatusText(int status);

    // Appliance requests and the root record's bookkeeping.
    static void applyApplianceInstallType(const CHIntent &appliance, CHIntent &settings);
    // The schedule status the appliance record's request asks for, set, and the schedule object
    // filled. The controller's clock is read, when the rule needs it, before any records lock.
    void updateMXInstallSchedule(const QString &requestStatus, CHIntent &schedule);
    // The appliance's "InstallState" request copied into the settings record, then its schedule.
    // The state variant takes no baseline: "UriBaseline" becomes "None". 1: not copied or not saved.
    int importApplianceRequest();
    int importApplianceRequestState();
    int setOperationRequestor(const QString &etag, bool synced);
    void setLastOperationTime();
    QString getNVVYNProviderType() const;
    static QStringList extractMessageIds(const HIntentList &list);

private:
    enum RecordClass { VYNData, VYNSettingsData, SystemInventory, MXData, TaskSettings, MXTaskSettings, ClassCount };
    using Change = std::function<void(CHIntent &record)>;

    static HSharedPtr load(const QString &cls);
    // Initialisation, load, change, sync members and save in one hold of the records lock.
    int changeRecord(const QString &cls, const Change &change, const QString &etag, bool synced);
    int initRecord(const QString &cls, const HSharedPtr &defaults, const QString &loadedMessage);
    int saveNamespace(const QString &cls, const QString &etag, bool valid, const QString &invalidMessage,
                      const Change &copy, const QString &unchangedSince = QString(),
                      const QStringList &ahead = QStringList());
    int importRequest(bool stateFlow, const QString &initFailure);
    void fillFromRecord(const QString &cls, CHIntent &ns, const QString &missingMessage) const;

    bool m_initialized[ClassCount] = {};
    int m_scheduleStatus = 1;
    CZEPAdapter *m_adapter;
};
