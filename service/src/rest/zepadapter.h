// The agent's one door to the controller: each request runs under the cross-process request
// lock with its tries, every write is read back, and the controller's last message identifier
// is kept for the command results. Copies of an adapter are handles on one shared state.
#pragma once

#include "hintent/chintent.h"

#include <QByteArray>
#include <QString>

#include <memory>

class CRedfishLib;

class CZEPAdapter
{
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
    ~CZEPAdapter();

    // 0 when the exclusive lock is held (or released), 1 otherwise. The lock also excludes the
    // other threads of the process; it nests within one thread.
    int acquireLock();
    int releaseLock();

    int executeRESTCall(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                        QString &etag);
    // The body as JSON; keeps the message identifier of a failed request's answer.
    int performRequest(const QString &verb, const QString &link, QByteArray &out, QString &etag,
                       const CHIntent &body);
    bool isRedfish() const;
    const CLinks &links() const;
    // The result of the last write before its read-back.
    int lastWriteResult() const;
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
    // Controller queries under the request lock.
    int getTeskVersion(int &generation, float &version, bool withoutSession);
    int checkControllerVersion();
    int getSecurityState(QString &state);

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

private:
    struct CState;

    int tryRequest(const QString &verb, const QString &link, QByteArray &out, const QString &body, QString &etag);
    bool ensureRequestObject();
    static void keepMessageId(const QByteArray &answer);
    bool isManagedBy(const char *managerName, const char *message);
    int findVirtualMedia(QString &link, const QString &mediaType, QString &etag, bool legacy);
    int findMediaIn(const QString &collectionLink, const QString &mediaType, bool legacy, QString &link,
                    QString &etag);
    QString diagnosis();

    std::shared_ptr<CState> m_state;
};
