// The Redfish client of the controller client library and its two transports: HTTP/1.1 text
// through the BLOB tunnel over the local channel, and HTTPS to a server or the virtual NIC.
#pragma once

#include "credentials.h"
#include "http.h"
#include "support.h"
#include "tolmcommands.h"

#include <cstddef>
#include <cstdint>

namespace TOLM {
namespace CMD {

// Tests a channel: the bare header out, a 24-byte answer back.
class GetTobbleInfo : public COMMAND
{
public:
    explicit GetTobbleInfo(Channel *channel);

    uint8_t RequestBuffer[sizeof(QUIBHDR)];
    uint8_t ResponseBuffer[24];
};

} // namespace CMD
} // namespace TOLM

namespace redfish {

class Client;

// Library result of a channel error.
int QuibErrorToResult(int error);

class Transport
{
public:
    explicit Transport(Client *client);
    virtual ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    virtual int UseCredentials(const nvsrv::CredentialRecord *record);
    virtual int Login();
    virtual int Logout();
    virtual bool IsReady() { return false; }
    virtual int SendRequest(nvsrv::HttpRequest &request, nvsrv::HttpResponse &response);

protected:
    // The session of a login answer: its token and the path of its location.
    void TakeSession(const nvsrv::HttpResponse &response);
    int CreateSession();

    Client *m_client;
    nvsrv::CredentialRecord m_credential;
};

class LocalTransport : public Transport
{
public:
    // A null holder: the transport's own, opened at the first login or request.
    LocalTransport(Client *client, TOLM::Channel *holder);
    ~LocalTransport() override;

    int UseCredentials(const nvsrv::CredentialRecord *record) override;
    int Login() override;
    int Logout() override;
    bool IsReady() override;
    int SendRequest(nvsrv::HttpRequest &request, nvsrv::HttpResponse &response) override;

    static nvsrv::Text FormatRequest(const nvsrv::HttpRequest &request);
    // Parses a tunnelled answer into the response; the result is also the response's.
    static int ParseHttpResponse(const uint8_t *answer, size_t length, nvsrv::HttpResponse &response);

private:
    bool OpenChannel();
    void UseSessionKey();

    TOLM::Channel m_ownChannel;
    TOLM::Channel *m_channel;
    bool m_sessionKeyUsed = false;
};

class NetworkTransport : public Transport
{
public:
    explicit NetworkTransport(Client *client);

    int Login() override;
    bool IsReady() override { return m_lastStatus == 0; }
    int SendRequest(nvsrv::HttpRequest &request, nvsrv::HttpResponse &response) override;

    nvsrv::HttpClient &Http() { return m_http; }
    void SetLastStatus(int status) { m_lastStatus = status; }

private:
    nvsrv::HttpClient m_http;
    int32_t m_lastStatus = 0;
};

class Client
{
public:
    explicit Client(const char *serverName = nullptr);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int SetServerName(const char *serverName);
    int UseLocalServer(TOLM::Channel *holder);
    int Login(const nvsrv::CredentialRecord *record);
    int Login(const char *user, const char *password);
    // "user:password"
    int Login(const char *credentials);
    int UseSession(const char *token, const char *location);
    int Logout();
    void Close();
    int Transaction(const char *method, const char *uri, const nvsrv::HttpHeaders *headers, const void *body,
                    size_t length, nvsrv::HttpResponse &response);
    static const char *GetErrorText(int code) { return nvsrv::GetErrorText(code); }

    int LastResult() const { return m_lastResult; }
    const nvsrv::Text &AuthToken() const { return m_authToken; }
    const nvsrv::Text &SessionLocation() const { return m_sessionLocation; }
    bool LogoutOnClose() const { return m_logoutOnClose; }
    void SetOmitODataVersion(bool omit) { m_omitODataVersion = omit; }

    nvsrv::HttpHeaders DefaultHeaders;

private:
    friend class Transport;
    friend class LocalTransport;
    friend class NetworkTransport;

    int ExecuteRequest(nvsrv::HttpRequest *request, nvsrv::HttpResponse *response);
    int Send(nvsrv::HttpRequest &request, nvsrv::HttpResponse &response);
    int Result(int result) { return m_lastResult = result; }

    int32_t m_lastResult = -1;
    nvsrv::Text m_authToken;
    nvsrv::Text m_sessionLocation;
    bool m_securityDisabled = false;
    bool m_logoutOnClose = true;
    bool m_omitODataVersion = false;
    Transport *m_transport = nullptr;
};

} // namespace redfish
