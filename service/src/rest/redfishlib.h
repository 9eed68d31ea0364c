// The agent's session with the controller: the login its security state asks for, the request
// verbs with their result codes, the BLOB store verbs and compressed uploads.
#pragma once

#include "http.h"
#include "redfish.h"
#include "tolmcommands.h"

#include <QByteArray>
#include <QString>

#include <memory>

class CRedfishLib : public redfish::Client
{
public:
    // Request-layer result codes.
    enum Result {
        Success = 0,
        Failure = 1,
        PreconditionFailed = 17,
        ServerError = 18,
        NoContent = 20,
        BadRequest = 21,
        Unauthorized = 22,
        NotJson = 23,
        OtherStatus = 32,
        NotFound = 72,
        UnsupportedMediaType = 99,
        DriverMissing = 124,
        AccessDenied = 125,
        IoError = 128,
    };

    // Stores the credentials, sets the provider header and logs in; a failed login is logged only.
    CRedfishLib(const QString &userName, const QString &password, bool redfishMode, const QString &certificatePath,
                const QString &privateKeyPath, const QString &privateKeyPassword);
    ~CRedfishLib();
    CRedfishLib(const CRedfishLib &) = delete;
    CRedfishLib &operator=(const CRedfishLib &) = delete;

    // The library result: 0, a negative library code, or -1 for a user name without password.
    int login();
    // Whether the controller refused the last login of these credentials.
    bool isLoginRefused() const;
    // "Production", "High Security", "FIPS" or "CNSA"; 1 when the state is unknown.
    int getSecurityState(QString &state);
    void setTeskCredentials(const QString &userName, const QString &password);
    void setTeskCertificate(const QString &certificatePath, const QString &privateKeyPath,
                            const QString &privateKeyPassword);
    int getTeskVersion(int &generation, float &version);
    static int getTeskVersionNoSession(int &generation, float &version);
    static int getTPMState();
    // Drops the credentials the channel module holds for the process, so that no later login
    // goes on with credentials that were cleared.
    static void dropModuleCredentials();
    // Whether the channel module holds credentials for the process.
    static bool moduleHoldsCredentials();
    // The process lets go of the channel device nodes it holds (its channels open them again when
    // next used); the number let go.
    static int releaseChannelNodes();

    int executeRedfishCall(const QString &verb, const QString &link, const QString &body, QByteArray &out,
                           QString &etag, int retried);
    int restGet(const QString &link);
    int restSend(const QString &method, const QString &link, const QString &body);
    int restDelete(const QString &link);
    int downloadComponent(const QString &component, const QString &destination);
    static int validateOutput(const QString &verb, int status, const QByteArray &body);
    static int mapLibraryError(int result);

    // The BLOB store verbs: each call runs over a channel of its own.
    int blobOperation(const QString &arguments, QByteArray &out);
    static bool parseBlobArguments(const QString &arguments, QString &nameSpace, QString &key, QString &file);
    static int blobList(TOLM::Channel *channel, const QString &arguments, QByteArray &out);
    static int blobDelete(TOLM::Channel *channel, const QString &arguments);
    static int blobRead(TOLM::Channel *channel, const QString &arguments);
    static int blobWrite(TOLM::Channel *channel, const QString &arguments);
    // A PUT of gzip-compressed JSON, neither logged in again nor repeated.
    int putCompressed(const QString &link, const char *data, qint64 length, bool redfish);

    // The last answer; its status code is 0 until one was parsed.
    const nvsrv::HttpResponse &lastResponse() const { return m_lastResponse; }

private:
    int certificateLogin(bool production);
    int passwordLogin(bool production);
    int defaultLogin(const QString &message);
    void disableChannelSecurity(bool disabled);
    void reopenChannel();
    bool needsLoginAgain(int result, const QString &state) const;
    int transact(const char *method, const QString &link, const nvsrv::HttpHeaders *headers,
                 const QByteArray &body, const QString &errorFormat);

    nvsrv::HttpResponse m_lastResponse;
    nvsrv::HttpHeaders m_requestHeaders;
    QString m_userName;
    QString m_password;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
    bool m_redfishMode;
    int m_loginResult = 0;
    // Made by the first login; every later login closes its handle and opens a new one in it,
    // so that an installed transport never holds a freed channel.
    std::unique_ptr<TOLM::Channel> m_channel;
};
