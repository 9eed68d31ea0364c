// The agent's one door to the controller: each request runs under the cross-process request
// lock with its tries, every write is read back, and the controller's last message identifier
// is kept for the command results. It also holds, stores and reloads the controller
// credentials, and reads and writes the agent's namespaces and any resource by link. Copies of
// an adapter are handles on one shared state.
#pragma once

#include "hintent/chintent.h"
#include "hintent/cresourcereader.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class CMXTaskSettingsNS;
class CNVToolsNS;
class CNVToolsSettingsNS;
class CNVToolsSystemInventoryNS;
class COperatingSystemSettingsNS;
class CRedfishLib;
class CTESKTaskQueueNS;
class CTaskSettingsNS;

class CZEPAdapter : public CResourceReader
{
    struct CState;

public:
    // The resource links and data files of one interface generation of the controller.
    struct CLinks
    {
        QString sessions, providers, managers, manager, system;
        QString registryEn, registryJp;
        QString schemaRootEn, schemaSettingsEn, schemaTaskSettingsEn, schemaInventoryEn;
        QString schemaRootJp, schemaSettingsJp, schemaTaskSettingsJp, schemaInventoryJp;
        QString virtualMedia2, virtualMedia1, dateTime;
        QString providerFile, registryFileEn, registryFileJp;
        QString schemaFileRoot, schemaFileSettings, schemaFileTaskSettings, schemaFileInventory;
        QString settingsDefaultsFile;
        QString oemKey;
        QString applianceSettings;
        QString rootResource;
    };

    // Result codes beside the request layer's.
    enum Result {
        ControllerTooOld = 25,
        DataCenterLockOn = 26,
        NoFreeMediaConnection = 29,
        NoMediaDevice = 30,
    };

    // The first two arguments are not used.
    CZEPAdapter(const QString &directory, bool bootEnvironment, bool redfish);
    CZEPAdapter(const CZEPAdapter &other);
    CZEPAdapter &operator=(const CZEPAdapter &other);
    ~CZEPAdapter() override;

    // The request lock for one scope: the adapter's mutex and the flock on teskrest.lock, released
    // on every exit from the scope. It also excludes the other threads of the process and nests
    // within one thread; copies of an adapter share it.
    class CRequestLock
    {
    public:
        explicit CRequestLock(const CZEPAdapter &adapter);
        ~CRequestLock();
        CRequestLock(const CRequestLock &) = delete;
        CRequestLock &operator=(const CRequestLock &) = delete;
        bool isHeld() const { return m_held; }

    private:
        const std::shared_ptr<CState> m_state;
        const bool m_held;
    };

    int executeRESTCall(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                        QString &etag);
    // The body as JSON; keeps the message identifier of a failed request's answer.
    int performRequest(const QString &verb, const QString &link, QByteArray &out, QString &etag,
                       const CHIntent &body);
    bool isRedfish() const;
    const CLinks &links() const;
    // The result of the last write before its read-back.
    int lastWriteResult() const;
    // Lets go of the channel device nodes the process holds, for other agent processes to use
    // while this one waits (the service between its polls).
    void releaseChannelNodes();
    // Destroys the request object once no thread is using it (a credential reload); the next
    // request makes a new one, which logs in with the credentials held then.
    void destroyRequestObject();

    // The "MessageId" of the controller's answer to the last failed request that carried one;
    // process-wide. A run clears it when it starts.
    static QString teskErrorMessageId();
    static void clearTeskErrorMessageId();

    // Any resource by link: 0 with the object read; a failed request leaves out alone, an
    // answer without an object empties it (1).
    int readResource(const QString &link, HSharedPtr &out, QString &etag);
    int getResource(const QString &link, HSharedPtr &out, QString &etag) override;
    // Controller queries under the request lock; 1 when the lock cannot be had.
    int getTPMState();
    int getTeskVersion(int &generation, float &version, bool withoutSession);
    int checkControllerVersion();
    int getSecurityState(QString &state);
    // Whether the controller refused the login of the held credentials (logging in when not yet done).
    bool isLoginRefused();
    int downloadComponent(const QString &component, const QString &destination);

    // ---- credentials and keys ----
    // Held for this process and handed to the request object (made, and logged in, when missing).
    void setTeskCredentials(const QString &userName, const QString &password);
    // A certificate given for this run: a reload keeps it instead of the stored one.
    void setTeskCertificate(const QString &certificatePath, const QString &privateKeyPath,
                            const QString &privateKeyPassword);
    void getTeskCredentials(QString &userName, QString &password) const;
    // Encrypted into the credentials record (keys made when no usable pair is stored), then held.
    int storeCredentials(const QString &userName, const QString &password);
    int storeCertificate(const QString &certificatePath, const QString &privateKeyPath,
                         const QString &privateKeyPassword);
    // Clear the stored kind; the key file goes with the last kind. 1 when there is no record.
    int removeCredentials();
    int removeCertificate();
    // Brings the held credentials in line with the key file and the record; 1 when the record
    // holds none to load or holds the ones already loaded.
    int reloadCredentials();
    int loadCredentials(bool apply);
    int initializeKeys();
    // Only the non-empty values are written; "isread" becomes false. 0 when written, else 1.
    int saveCredentialsRecord(const QString &passPhrase, const QString &userName, const QString &encryptedPassword,
                              int providerType);
    int saveCertificateRecord(const QString &passPhrase, const QString &certificatePath, const QString &privateKeyPath,
                              const QString &encryptedKeyPassword, int providerType);

    // Member type codes: 0 bool, 1 integer (cut to 32 bits), 2 double, 3 text, 4 long long,
    // 5 object, 6 object list. Copies the member whatever the read gave; the read's ok flag.
    static bool copyTypedField(const CHIntent &source, CHIntent &target, const QString &name, int typeCode);
    static int getHIntentFromJSONFile(const QString &path, CHIntent &target);

    // ---- namespaces and resources ----
    // Names: empty (the root resource), "Settings", "SystemInventory", "tasksettings",
    // "DeployResults", "NvServerSettings" with "firmwaredriverbaselinesettings" or
    // "mxtasksettings", and (read only) "updatetaskqueue".
    int writeNamespace(const CHIntent &body, const QString &name, const QString &verb, QString &etag,
                       const QString &subName = QString());
    // The caller's object is replaced on success only.
    int readNamespace(const QString &name, CHIntent &object, QString &etag, const QString &subName = QString());
    int putResource(const CHIntent &body, const QString &link, QString &etag);
    int patchResource(const CHIntent &body, const QString &link, QString &etag);

    int putVYNNamespace(const CNVToolsNS &object, QString &etag);
    // The default writers first add to the caller's object the members it lacks, from the local
    // record of the namespace when one is kept, else from its defaults file. The root also gets
    // "ServiceVersion", and the default staging directory while no local root record is kept.
    int putDefaultVYNNamespace(CNVToolsNS &object, QString &etag);
    int putSettingsNamespace(const CNVToolsSettingsNS &object, QString &etag);
    int putDefaultSettingsNamespace(CNVToolsSettingsNS &object, QString &etag);
    int putTaskSettingsNamespace(const CTaskSettingsNS &object, QString &etag);
    // The object is filled from the initial task settings data file first.
    int putInitialTaskSettings(CTaskSettingsNS &object);
    int putSystemInventoryNamespace(const CNVToolsSystemInventoryNS &object, QString &etag);
    int putDefaultSystemInventory(CNVToolsSystemInventoryNS &object, QString &etag);
    int putDeployResultsNamespace(const CHIntent &object, QString &etag);

    int patchApplianceTaskSettings(const CMXTaskSettingsNS &object, QString &etag);
    // One member of the source as the body; nothing is sent (1) when it cannot be copied.
    int patchServerSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag);
    int patchSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag);
    int patchVYNField(const CHIntent &source, const QString &name, int typeCode, QString &etag);
    int patchTaskSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag);

    // Validated reads pass on 20 and 110 (the root resource also 72); other failures give 1.
    int getVYNNamespace(CNVToolsNS &object, QString &etag);
    int getSettingsNamespace(CNVToolsSettingsNS &object, QString &etag);
    int getTaskSettingsNamespace(CTaskSettingsNS &object, QString &etag);
    int getSystemInventoryNamespace(CNVToolsSystemInventoryNS &object, QString &etag);
    int getServerSettingsNamespace(COperatingSystemSettingsNS &object, QString &etag);
    int getApplianceTaskSettingsNamespace(CMXTaskSettingsNS &object, QString &etag);
    int getDeployResultsNamespace(CHIntent &object, QString &etag);
    // Outside Redfish mode nothing is read and the result is 0.
    int getTaskQueueNamespace(CTESKTaskQueueNS &object, QString &etag);

    // Virtual media. A member found for a media type is kept for that type while the adapter
    // lives; a lookup that found none gives 30 to insert, 1 to eject and false to the query.
    int getVirtualMediaPath(QString &link, const QString &mediaType);
    int findVirtualMediaPath(QString &link, const QString &mediaType, QString &etag);
    int findVirtualMediaPathLegacy(QString &link, const QString &mediaType, QString &etag);
    int insertVirtualMedia(const QString &imageUrl, const QString &mediaType, QString &etag);
    int ejectVirtualMedia(const QString &mediaType);
    bool isVirtualMediaInserted(const QString &mediaType, QString &etag);
    // The controller's "DateTime"; empty when it cannot be read.
    QString readControllerDateTime(QString &etag);
    bool testConnection(QString &etag);
    bool isManagedByAppliance();
    bool isManagedBySKL();
    int getCertificateAuthenticationSettings(bool &certificateLogin, bool &strictCacMode);
    // Prints the likeliest cause of a failed conversation, once per adapter; logs nothing.
    void diagnoseCommunicationFailure();

    // Provider registration: the provider description posted, the agent's pages written with
    // their defaults, the message registries and schemas uploaded. Once per run unless forced;
    // every call then works off a recovery file that a failed undo left.
    int registerProvider(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory,
                         bool force);
    // A page of the agent answered without content: the registration that posted the provider was
    // cut off before its pages. The initial task settings are put when that page has no content
    // either, and the registries and schemas after them; a failure is logged.
    void completeRegistration();
    // A registration an earlier run could neither finish nor undo, its recovery file kept: the task
    // settings page it did not put gets its initial values, and the recovery follows.
    void finishPendingRegistration();
    // 1, with nothing sent, when the provider description cannot be read.
    int postProvider(QString &etag);
    // 0 without a request when no provider entry is found; a DELETE answered 204 is a success.
    int deregisterProvider(QString &etag);
    // The same; found tells whether a provider entry was found (and the DELETE sent).
    int deregisterProvider(QString &etag, bool &found);
    bool isProviderRegistered(QString &etag);
    int registerRegistries(QString &etag);
    int registerSchemas(QString &etag);
    // One upload of compressed bytes under the request lock, neither tried again nor read back.
    int putCompressedFile(const QString &verb, const QString &link, QByteArray &answer, const char *data, qint64 size);
    void recoverRegistration();
    // The agent's provider entry: its link, the root resource's link and type, and the
    // appliance's link; empty texts when not found.
    int getProviderUri(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink);
    int findProviderUri(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink,
                        QString &etag);
    int findProviderUriLegacy(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink,
                              QString &etag);
    // The session location that the tool path's login keeps; deleteSession deletes it.
    void setToolSessionLocation(const QString &location);
    int deleteSession(QString &etag);

    // ---- the REST command-line tool: a second request path, with a session of its own ----
    // The tool's result code, 1 when the lock cannot be had.
    int runRESTTool(const QString &verb, const QString &target, QByteArray &out, bool binary);
    // 0 when the tool's login answer named a session location.
    int loginWithRESTTool();
    static int parseRESTToolOutput(const QString &verb, const QByteArray &output);
    static QString buildPayloadLogFileName(const QString &directory);

private:
    // 0 when the exclusive lock is held (or released), 1 otherwise; taken only by CRequestLock.
    static int acquireLock(CState &state);
    static int releaseLock(CState &state);
    static bool takeFlock(CState &state);

    int tryRequest(const QString &verb, const QString &link, QByteArray &out, const QString &body, QString &etag);
    int underRequestLock(const std::function<int()> &call);
    bool ensureRequestObject();
    static bool addDefaults(CHIntent &object, const QString &recordClass, const QString &defaultsFile);
    int deleteResource(const QString &link, QString &etag);
    static void keepMessageId(const QByteArray &answer);
    bool isManagedBy(const char *managerName, const char *message);
    int findVirtualMedia(QString &link, const QString &mediaType, QString &etag, bool legacy);
    int findMediaIn(const QString &collectionLink, const QString &mediaType, bool legacy, QString &link,
                    QString &etag);
    QString diagnosis();
    void holdCertificate(const QString &certificatePath, const QString &privateKeyPath,
                         const QString &privateKeyPassword);
    int ensureKeys();
    int storeSecret(const QString &secret, const std::function<int(const QString &encrypted)> &save,
                    const QString &failure);
    int saveRecord(bool certificate, const QString &passPhrase, const QList<QPair<QString, QString>> &members,
                   int providerType);
    int removeStored(bool certificate);
    bool holdsStoredCredentials() const;
    bool holdsRecordCredentials(const CHIntent &record) const;
    void dropHeldCredentials();
    QString decrypted(const CHIntent &record, const char *member, const QString &failure) const;
    QString namespaceLink(const QString &name, const QString &subName, bool read) const;
    int patchField(const CHIntent &source, const QString &member, int typeCode, QString &etag, const QString &name,
                   const QString &subName = QString());
    int registerPages(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory);
    bool agentProviderListed();
    // The registries and schemas uploaded; a failure is only logged.
    void publishDescriptions(QString &etag);
    // True when the task settings page had no content and took its initial values.
    bool putMissingTaskSettings();
    int undoRegistration(int failedStep, int pageResult);
    int findProvider(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink, QString &etag,
                     bool legacy);
    int uploadTo(const QStringList &links, const QByteArray &bytes);
    void setRegisteredThisRun();
    QStringList restToolArguments(const QString &verb, const QString &target, bool binary, bool secondRun) const;
    QStringList restToolCredentials() const;
    bool runRESTToolProcess(const QStringList &arguments, QByteArray &output, QByteArray &errorOutput) const;

    std::shared_ptr<CState> m_state;
};
