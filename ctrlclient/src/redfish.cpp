/*
 * Carries Redfish HTTP requests to a management controller, either through a local TOLM channel or
 * over HTTPS, and manages the login session they run under. Client validates and completes each
 * request, then hands it to the single Transport chosen by SetServerName or UseLocalServer.
 * LocalTransport turns the request into HTTP text and parses the answer itself, while
 * NetworkTransport leaves both to its HTTP connection. The transports write the session token and
 * location straight into the Client, and session logins and logouts go back through
 * Client::Transaction. A server must be chosen before login, and a client holding a token must log
 * out before it logs in again.
 */
#include "redfish.h"

#include "quibsecurity.h"
#include "smbios.h"
#include "tlssocket.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

using nvsrv::HttpHeaders;
using nvsrv::HttpRequest;
using nvsrv::HttpResponse;
using nvsrv::Text;

namespace TOLM {
namespace CMD {

// The request and the answer both live in arrays inside the command object, so it must outlive
// Execute. The answer array is zeroed first, so a short answer leaves zeros behind it rather than
// indeterminate bytes.
GetTobbleInfo::GetTobbleInfo(Channel *channel)
    : COMMAND(channel, RequestBuffer, ResponseBuffer, sizeof ResponseBuffer, 0, false, true)
{
    InitRequest(sizeof RequestBuffer, 0x124);
    std::memset(ResponseBuffer, 0, sizeof ResponseBuffer);
}

} // namespace CMD
} // namespace TOLM

namespace redfish {

namespace {

const char kSessionsUri[] = "/redfish/v1/SessionService/Sessions/";

bool isEmpty(const char *text)
{
    return !text || !*text;
}

bool equalsNoCase(const Text &text, const char *other)
{
    return strcasecmp(text.CStr(), other) == 0;
}

// The path of an absolute URL ("scheme://host/path"): from the "/" after the host on; null
// for a bare path or a URL without a path.
const char *absoluteUrlPath(const char *location)
{
    const char *slash = std::strchr(location, '/');
    if (!slash || slash[1] != '/')
        return nullptr;
    return std::strchr(slash + 2, '/');
}

// Every byte a visible ASCII character, so the text can stand as a header value.
bool isVisibleAscii(const uint8_t *bytes, size_t length)
{
    // The range leaves out the blank as well as CR and LF, so an accepted value can neither end
    // its header line nor start another. An empty value is refused too.
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] < 0x21 || bytes[i] > 0x7E)
            return false;
    return length > 0;
}

void appendJsonString(Text &out, const char *value)
{
    out.Append("\"");
    for (const char *p = value; *p; ++p) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would be taken for control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            out.Append(escaped, 2);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out.Append(escaped);
        } else {
            out.Append(p, 1);
        }
    }
    out.Append("\"");
}

// Overwrites a text that may hold a secret, before it is released.
void wipe(Text &text)
{
    if (text.Capacity() != 0)
        nvsrv::SecureZeroMemory(text.Data(), text.Length());
}

// A request carries the session token in its headers and a login's password in its body.
void wipe(HttpRequest &request)
{
    wipe(request.body);
    request.headers.Wipe();
}

// Overwrites and releases a decoded credential; null is accepted, so callers can pass the result
// of a failed decoding. Filling with 0xFF keeps the terminator where it was, so the text still has
// its full length when it is handed on.
void wipeAndFree(char *text)
{
    if (!text)
        return;
    std::memset(text, 0xFF, std::strlen(text));
    nvsrv::SecureFreeText(text);
}

// Reads one line from position; the line end (CR, LF or CR LF) is consumed, not kept.
Text readLine(const uint8_t *data, size_t length, size_t &position)
{
    const size_t start = position;
    while (position < length && data[position] != '\r' && data[position] != '\n')
        ++position;
    Text line(reinterpret_cast<const char *>(data + start), position - start);
    // Testing CR and then LF takes CR LF as one line end. For "A: 1\r\n\r\nbody" the calls return
    // "A: 1" and then an empty line, leaving position at "body". A last line without a line end is
    // returned as it stands.
    if (position < length && data[position] == '\r')
        ++position;
    if (position < length && data[position] == '\n')
        ++position;
    return line;
}

// A body that holds line feeds but no carriage return, with every line feed made CR LF.
bool widenLineEnds(const Text &body, Text &out)
{
    const char *b = body.CStr();
    const size_t n = body.Length();
    // Bodies without line feeds, and bodies with even one carriage return, are left alone, so
    // existing CR LF pairs are never doubled.
    if (!std::memchr(b, '\n', n) || std::memchr(b, '\r', n))
        return false;
    // Twice the length is the worst case, a body made of line feeds only, so the appends never
    // outgrow the reservation.
    out = Text::Reserved(n * 2);
    for (size_t i = 0; i < n; ++i)
        out.Append(b[i] == '\n' ? "\r\n" : &b[i], b[i] == '\n' ? 2 : 1);
    return true;
}

} // namespace

// Maps channel errors to the result codes the Client reports, so callers handle one set of codes
// for both transports. Several errors share a code, so the exact cause can't be recovered from the
// result, and errors without a case of their own become CantConnect.
int QuibErrorToResult(int error)
{
    switch (error) {
    case QUIBERR_Success:
        return nvsrv::NVSRV_RC_Success;
    case QUIBERR_AccessDenied:
        return nvsrv::NVSRV_RC_AccessDenied;
    case QUIBERR_InvalidParameter:
    case QUIBERR_BufferTooSmall:
        return nvsrv::NVSRV_RC_InvalidParameter;
    case QUIBERR_ProtocolError:
        return nvsrv::NVSRV_RC_InvalidDataFormat;
    case QUIBERR_NotSupported:
        return nvsrv::NVSRV_RC_NotSupported;
    case QUIBERR_NoDevice:
        return nvsrv::NVSRV_RC_DriverNotInstalled;
    case QUIBERR_CommandFailed:
    case QUIBERR_NoData:
    case QUIBERR_DeviceBusy:
    case QUIBERR_BrokenPipe:
    case QUIBERR_TimedOut:
        return nvsrv::NVSRV_RC_IOError;
    default:
        return nvsrv::NVSRV_RC_CantConnect;
    }
}

// Transport

Transport::Transport(Client *client)
    : m_client(client)
{
    std::memset(&m_credential, 0, sizeof m_credential);
}

// Releases the transport's own credential record; the one the caller passed to UseCredentials is
// not touched.
Transport::~Transport()
{
    nvsrv::FreeCredentials(&m_credential);
}

// Replaces the stored credentials with what ProcessCredentials makes of the record. Login works
// from that stored form and has no case for the plain UserAndPassword type, so the record must
// pass through here first.
int Transport::UseCredentials(const nvsrv::CredentialRecord *record)
{
    nvsrv::FreeCredentials(&m_credential);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Transport::UseCredentials: Using type %d credentials\n",
                static_cast<int>(record->type));
    return nvsrv::ProcessCredentials(record, &m_credential);
}

// The base has no connection of its own; each derived transport overrides this with a real
// exchange.
int Transport::SendRequest(HttpRequest &, HttpResponse &)
{
    return nvsrv::NVSRV_RC_NotSupported;
}

// Moves the session data of a login answer into the client. A missing header leaves the client's
// present value as it is, since Find returns Count for a name it doesn't find.
void Transport::TakeSession(const HttpResponse &response)
{
    const size_t token = response.headers.Find("X-Auth-Token");
    if (token < response.headers.Count())
        m_client->m_authToken = response.headers.At(token).value;
    const size_t location = response.headers.Find("Location");
    if (location == response.headers.Count())
        return;
    const char *value = response.headers.At(location).value.CStr();
    const char *path = absoluteUrlPath(value);
    m_client->m_sessionLocation = Text(path ? path : value);
}

// Logs in by posting the user name and password to the session collection. With security disabled
// nothing is decoded and both fields go out as empty strings. The decoded texts, the body and the
// answer's headers are each overwritten once they have served.
int Transport::CreateSession()
{
    char *user = nullptr;
    char *password = nullptr;
    if (!m_client->m_securityDisabled) {
        user = nvsrv::DecodeCredentialText(m_credential.fields.user);
        password = nvsrv::DecodeCredentialText(m_credential.fields.password);
    }
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_I, "redfish::Transport::Login: QuibSecurityDisabled = %d\n",
                m_client->m_securityDisabled ? 1 : 0);
    // One of the two may have been decoded although the other failed, so both go through
    // wipeAndFree.
    if (!m_client->m_securityDisabled && (!user || !password)) {
        wipeAndFree(user);
        wipeAndFree(password);
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Invalid credential encoding\n");
        return nvsrv::NVSRV_RC_AccessDenied;
    }
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Transport::Login: Creating session\n");
    const char *userText = user ? user : "";
    const char *passwordText = password ? password : "";
    // Reserved whole for the longest escaping, so that no growth leaves a copy behind.
    Text body = Text::Reserved(32 + 6 * (std::strlen(userText) + std::strlen(passwordText)));
    body.Append("{\"UserName\":");
    appendJsonString(body, userText);
    body.Append(",\"Password\":");
    appendJsonString(body, passwordText);
    body.Append("}");
    wipeAndFree(user);
    wipeAndFree(password);

    HttpResponse response;
    int rc = m_client->Transaction("POST", kSessionsUri, nullptr, body.CStr(), body.Length(), response);
    // Transaction has made its own copy of the body and wiped it; this clears the one built here,
    // whether or not the login succeeded.
    wipe(body);
    if (rc == 0)
        TakeSession(response);
    response.headers.Wipe();
    if (rc != 0)
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Login failed\n");
    return rc;
}

// Chooses the login by the type of the stored credentials. Type None succeeds without a token, so
// later requests go out unauthenticated. Certificates are refused here because NetworkTransport
// handles them before it calls this method.
int Transport::Login()
{
    switch (m_credential.type) {
    case nvsrv::QUIB_CredentialType_None:
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Transport::Login: Not using credentials\n");
        return nvsrv::NVSRV_RC_Success;
    case nvsrv::QUIB_CredentialType_ObscuredUserAndPassword:
        return CreateSession();
    case nvsrv::QUIB_CredentialType_PublicKey:
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Unexpected certificate credentials\n");
        return nvsrv::NVSRV_RC_NotSupported;
    case nvsrv::QUIB_CredentialType_SessionToken:
        if (m_credential.tokenLength != 0 && m_credential.token[0] != 0) {
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Transport::Login: Using existing session\n");
            m_client->m_authToken = Text(m_credential.token);
            // The session existed before this client, so destroying the client must not end it for
            // its other users.
            m_client->m_logoutOnClose = false;
            return nvsrv::NVSRV_RC_Success;
        }
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Invalid session token\n");
        return nvsrv::NVSRV_RC_NotSupported;
    default:
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Invalid credential type (%d)\n",
                    static_cast<int>(m_credential.type));
        return nvsrv::NVSRV_RC_NotSupported;
    }
}

// Ends the session by deleting its resource. Without a token there is nothing to end, which counts
// as success; with a token but no location there is no URI to delete, so the result is
// NotSupported.
int Transport::Logout()
{
    if (m_client->m_authToken.IsEmpty())
        return nvsrv::NVSRV_RC_Success;
    if (m_client->m_sessionLocation.IsEmpty())
        return nvsrv::NVSRV_RC_NotSupported;
    HttpResponse response;
    const Text location = m_client->m_sessionLocation;
    return m_client->Transaction("DELETE", location.CStr(), nullptr, nullptr, 0, response);
}

// LocalTransport

LocalTransport::LocalTransport(Client *client, TOLM::Channel *holder)
    : Transport(client)
    , m_channel(holder ? holder : &m_ownChannel)
{
}

// Closes the transport's own channel only; a holder's channel stays with its owner. QuibTerminate
// pairs with the QuibInitialize that the Client calls before creating each LocalTransport.
LocalTransport::~LocalTransport()
{
    m_ownChannel.Close();
    QuibTerminate();
}

// Opens the channel anew and proves it with a command. Whatever handle the channel had is closed
// first, and a failed close prevents the opening. On failure LastStatus holds the reason, which
// callers translate with QuibErrorToResult.
bool LocalTransport::OpenChannel()
{
    m_channel->LastStatus = m_channel->Close();
    if (m_channel->LastStatus == 0) {
        m_channel->LastStatus = QuibCreateSpecial(&m_channel->Handle, 0);
        m_channel->Owned = m_channel->Handle != nullptr;
    }
    return m_channel->Handle && m_channel->LastStatus == 0 && IsReady();
}

// Probes the channel with a harmless-to-repeat information command and judges by the status left
// in the channel. A handle alone isn't enough, as it may belong to a channel that no longer
// answers.
bool LocalTransport::IsReady()
{
    if (!m_channel->Handle)
        return false;
    TOLM::CMD::GetTobbleInfo command(m_channel);
    command.Execute();
    return m_channel->Handle && m_channel->LastStatus == 0;
}

// Adopts the channel's session key as the token when the client has none. It needs an open
// channel, so callers open that first.
void LocalTransport::UseSessionKey()
{
    if (m_sessionKeyUsed || !m_client->m_authToken.IsEmpty() || !m_channel->Handle)
        return;
    // Set before the key is asked for, so a failed or unusable key isn't requested again for every
    // message; Logout clears it.
    m_sessionKeyUsed = true;
    uint8_t key[64];
    size_t length = sizeof key;
    if (QuibGetSessionKey(m_channel->Handle, key, &length) != 0)
        return;
    if (isVisibleAscii(key, length)) {
        m_client->m_authToken = Text(reinterpret_cast<const char *>(key), length);
        // This token came with the channel and not from a session the client created, so the
        // destructor doesn't try to log it out.
        m_client->m_logoutOnClose = false;
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_I, "redfish::LocalTransport: Using TOLM session token\n");
    } else {
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E,
                    "redfish::LocalTransport: Session key is not printable; requests go without a token\n");
    }
    nvsrv::SecureZeroMemory(key, sizeof key);
}

// Hands the credentials to the process-wide channel security only if none are set there; existing
// ones are not replaced. This has to come before Login, which may open the channel. The transport
// keeps its own form as well, for a session login.
int LocalTransport::UseCredentials(const nvsrv::CredentialRecord *record)
{
    if (!QuibHasCredentials()) {
        if (const int rc = QuibUseCredentials(record))
            return QuibErrorToResult(rc);
    }
    return Transport::UseCredentials(record);
}

// Gets the channel working, then prefers the channel's session key over creating a session. Only
// if that yields no token does it fall back to the stored credentials.
int LocalTransport::Login()
{
    const bool ready = m_channel->Handle ? IsReady() : OpenChannel();
    if (!ready)
        return QuibErrorToResult(m_channel->LastStatus);
    UseSessionKey();
    if (!m_client->m_authToken.IsEmpty())
        return nvsrv::NVSRV_RC_Success;
    return Transport::Login();
}

// The session is deleted before the channel closes, because the DELETE request travels over that
// channel. A holder's channel stays open.
int LocalTransport::Logout()
{
    if (!m_channel->Handle)
        return nvsrv::NVSRV_RC_Success;
    const int rc = Transport::Logout();
    if (m_channel == &m_ownChannel)
        m_ownChannel.Close();
    // Lets the next login ask for the session key again.
    m_sessionKeyUsed = false;
    return rc;
}

// Builds the complete HTTP/1.1 message: request line, headers, an empty line and the body. The
// result contains the token and perhaps a password, so the caller has to wipe it.
Text LocalTransport::FormatRequest(const HttpRequest &request)
{
    Text text = Text::Reserved(request.method.Length() + request.uri.Length() + 32 + request.body.Length()
                               + request.headers.TotalSize());
    Text method(request.method);
    nvsrv::UpperCase(method.Data());
    text.Append(method.CStr(), method.Length());
    text.Append(" ");
    text.Append(request.uri.CStr(), request.uri.Length());
    text.Append(" HTTP/1.1\r\n");
    for (size_t i = 0; i < request.headers.Count(); ++i) {
        const HttpHeaders::Entry &e = request.headers.At(i);
        text.Append(e.name.CStr(), e.name.Length());
        text.Append(": ");
        text.Append(e.value.CStr(), e.value.Length());
        text.Append("\r\n");
    }
    text.Append("\r\n");
    text.Append(request.body.CStr(), request.body.Length());
    return text;
}

int LocalTransport::ParseHttpResponse(const uint8_t *answer, size_t length, HttpResponse &response)
{
    response.Init();
    // Set in advance, so every early return below reports a malformed answer.
    response.result = nvsrv::NVSRV_RC_InvalidDataFormat;
    if (length < 9 || std::memcmp(answer, "HTTP/1.1 ", 9) != 0) {
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
        return response.result;
    }
    size_t position = 9;
    int status = 0;
    // Reads at most four digits, so that an overlong code shows up as such. For "HTTP/1.1 200 OK"
    // it reads positions 9 to 11 and stops at the blank with 200; for "1000" it reads all four
    // digits and the range check refuses the value.
    for (; position < length && position < 13 && std::isdigit(answer[position]); ++position)
        status = status * 10 + (answer[position] - '0');
    if (status < 100 || status > 999) {
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
        return response.result;
    }
    response.statusCode = status;
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::LocalTransport::ParseHttpResponse: Status code = %d\n", status);
    // The reason phrase follows one blank; a line end right after the code leaves it empty.
    if (position < length && answer[position] == ' ')
        ++position;
    response.statusText = readLine(answer, length, position);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::LocalTransport::ParseHttpResponse: Status text = %s\n",
                response.statusText.CStr());
    while (position < length) {
        Text line = readLine(answer, length, position); // may be the session token's
        // The empty line ends the headers and has already been consumed, so position now stands at
        // the first byte of the body.
        if (line.IsEmpty())
            break;
        const char *colon = static_cast<const char *>(std::memchr(line.CStr(), ':', line.Length()));
        if (colon) {
            const Text name(line.CStr(), static_cast<size_t>(colon - line.CStr()));
            response.headers.Add(name.CStr(), colon + 1);
        }
        // Wiped before the colon is tested, so the failing path leaves no copy in the line either.
        wipe(line);
        if (!colon) {
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
            return response.result;
        }
    }
    if (response.headers.Count() == 0) {
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::LocalTransport::ParseHttpResponse: No headers found\n");
        return response.result;
    }
    // The body is everything after the headers; a Content-Length header is not consulted.
    response.body = Text(reinterpret_cast<const char *>(answer + position), length - position);
    if (!response.body.IsEmpty())
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::LocalTransport::ParseHttpResponse: Body length = %lu bytes\n",
                    static_cast<unsigned long>(response.body.Length()));
    return response.result = nvsrv::NVSRV_RC_Success;
}

// Sends one request over the channel, opening it if necessary. The session key can only be fetched
// from an open channel, which fixes the order of the first two steps.
int LocalTransport::SendRequest(HttpRequest &request, HttpResponse &response)
{
    if (!m_channel->Handle && !OpenChannel())
        return response.result = QuibErrorToResult(m_channel->LastStatus);
    UseSessionKey();
    HttpHeaders &h = request.headers;
    h.Set("Host", "127.0.0.1", true);
    h.Set("Accept", "*/*", true);
    if (h.Find("Accept-Encoding") == h.Count())
        h.Add("Accept-Encoding", "identity");
    h.Set("Connection", "Keep-Alive", true); // a multi-value header: a further entry beside the caller's
    h.Set("User-Agent", "zizuzizu/2.1.0.0 (VMware)", true);
    // ExecuteRequest sets this header too, but the token may have been adopted only just now by
    // UseSessionKey.
    if (!m_client->m_authToken.IsEmpty())
        h.Set("X-Auth-Token", m_client->m_authToken.CStr(), true);

    Text text = FormatRequest(request);
    nvsrv::Buffer answer;
    const uint32_t status =
        Tesk::BLOB::Redfish(m_channel, text.CStr(), text.Length(), answer);
    wipe(text);
    if (status == Tesk::BLOB::Success)
        ParseHttpResponse(answer.Data(), answer.Length(), response);
    else
        response.result = status == Tesk::BLOB::TransactionFailed ? QuibErrorToResult(m_channel->LastStatus)
                                                                  : nvsrv::NVSRV_RC_GeneralFailure;
    nvsrv::SecureZeroMemory(answer.Data(), answer.Length());
    return response.result;
}

// NetworkTransport

NetworkTransport::NetworkTransport(Client *client)
    : Transport(client)
{
}

// Sends the request and, only if that worked, waits for the answer. The result tells whether the
// exchange succeeded; the HTTP status is judged later by ExecuteRequest.
int NetworkTransport::SendRequest(HttpRequest &request, HttpResponse &response)
{
    if (!m_client->m_authToken.IsEmpty())
        request.headers.Set("X-Auth-Token", m_client->m_authToken.CStr(), true);
    int rc = m_http.SendRequest(request);
    if (rc == 0)
        rc = m_http.ReceiveResponse(response);
    return response.result = m_lastStatus = rc;
}

// Handles certificate logins and leaves the other types to the base. The certificate is presented
// while the login page is fetched, and the session is taken from that answer's headers.
int NetworkTransport::Login()
{
    if (m_credential.type != nvsrv::QUIB_CredentialType_PublicKey)
        return Transport::Login();
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Transport::Login: Creating session\n");
    m_lastStatus = m_http.UseCredentials(&m_credential);
    HttpResponse response;
    const int rc = m_client->Transaction("GET", "/html/login_cert.html", nullptr, nullptr, 0, response);
    if (rc == 0)
        TakeSession(response);
    // The certificate serves for the login request only; later requests identify themselves by the
    // token.
    nvsrv::CredentialRecord none{};
    none.type = nvsrv::QUIB_CredentialType_None;
    m_http.UseCredentials(&none);
    Text &location = m_client->m_sessionLocation;
    // Lowercases the last path segment, the session's own name. For "/a/Sessions/AB12/" the final
    // slash is skipped, the slash before "AB12" is found, and the text becomes
    // "/a/Sessions/ab12/". A path whose only such slash is the leading one is left unchanged.
    size_t end = location.Length();
    if (end > 0 && location.CStr()[end - 1] == '/')
        --end;
    const char *chars = location.CStr();
    const void *slash = end > 0 ? memrchr(chars, '/', end) : nullptr;
    if (slash && slash != chars)
        nvsrv::LowerCase(location.Data() + (static_cast<const char *>(slash) - chars));
    if (rc != 0)
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::Transport::Login: Login failed\n");
    return rc;
}

// Client

Client::Client(const char *serverName)
{
    if (serverName)
        SetServerName(serverName);
}

// Logout needs the transport, so it comes before the delete. Sessions that were adopted rather
// than created have the flag cleared and are left running.
Client::~Client()
{
    if (m_logoutOnClose && m_transport)
        Logout();
    delete m_transport;
    wipe(m_authToken);
}

// Chooses the transport from the server name, once; after that only Close makes another choice
// possible. "quib:" and its alias "local:" select the local channel, "vnic:" is turned into an
// HTTPS address, and other names are parsed as URLs.
int Client::SetServerName(const char *serverName)
{
    if (m_transport)
        return Result(nvsrv::NVSRV_RC_NotSupported);
    if (isEmpty(serverName))
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::SetServerName: %s\n", serverName);
    Text name(strcasecmp(serverName, "local:") == 0 ? "quib:" : serverName);
    if (equalsNoCase(name, "vnic:")) {
        const Text address = Tesk::VNIC::GetAddress();
        if (address.IsEmpty())
            return Result(nvsrv::NVSRV_RC_InvalidServerName);
        name = Text("https://");
        name.Append(address.CStr());
        const uint16_t port = Tesk::VNIC::GetPort();
        // A port of 0 or 443 adds nothing to the address. The longest suffix, ":65535", takes
        // seven bytes with its terminator and fits the buffer.
        if (port != 0 && port != 443) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ":%d", port);
            name.Append(suffix);
        }
    }
    if (equalsNoCase(name, "quib:")) {
        QuibInitialize(nullptr);
        m_transport = new LocalTransport(this, nullptr);
        return Result(nvsrv::NVSRV_RC_Success);
    }
    auto *network = new NetworkTransport(this);
    m_transport = network;
    nvsrv::URL url;
    int rc = url.Parse(name.CStr()) ? 0 : nvsrv::NVSRV_RC_InvalidServerName;
    if (rc == 0) {
        // The scheme is forced to HTTPS whatever the name said, and a user or password embedded in
        // the URL is dropped; credentials come in through Login.
        url.scheme = Text("https");
        url.user = Text();
        url.password = Text();
        rc = network->Http().SetURL(url);
    }
    // An unusable URL is recorded in the transport's last status, while the method itself still
    // returns Success because a transport now exists.
    network->SetLastStatus(rc);
    if (rc != 0)
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "redfish::NetworkTransport: Invalid server: %s\n", url.host.CStr());
    return Result(nvsrv::NVSRV_RC_Success);
}

// Works over a channel the caller already has. The channel is borrowed, so it must outlive the
// transport.
int Client::UseLocalServer(TOLM::Channel *holder)
{
    if (m_transport)
        return Result(nvsrv::NVSRV_RC_NotSupported);
    if (!holder)
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::UseLocalServer: Using existing channel\n");
    QuibInitialize(nullptr);
    m_transport = new LocalTransport(this, holder);
    return Result(nvsrv::NVSRV_RC_Success);
}

// Stores the credentials in the transport and then logs in with them; a failure to store them
// skips the login. Success doesn't promise a token, since credentials of type None yield none.
int Client::Login(const nvsrv::CredentialRecord *record)
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    if (!m_authToken.IsEmpty())
        return Result(nvsrv::NVSRV_RC_NotSupported);
    if (!record)
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    int rc = m_transport->UseCredentials(record);
    if (rc == 0)
        rc = m_transport->Login();
    if (rc == 0) {
        if (m_authToken.IsEmpty())
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Login: No AuthToken generated\n");
        else
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Login: AuthToken = (hidden)\n");
        if (!m_sessionLocation.IsEmpty())
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Login: Location  = %s\n", m_sessionLocation.CStr());
    }
    return Result(rc);
}

int Client::Login(const char *user, const char *password)
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    if (!m_authToken.IsEmpty())
        return Result(nvsrv::NVSRV_RC_NotSupported);
    m_securityDisabled = QuibIsSecurityDisabled() != 0;
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_I, "redfish::Client::Login: m_SecurityDisabled = %d\n", m_securityDisabled ? 1 : 0);
    // An empty password is accepted but a null one is not, and the user must not be empty. With
    // security disabled neither is required.
    if (!m_securityDisabled && (isEmpty(user) || !password))
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Login: UserName = %s\n", user ? user : "");
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Login: Password = (hidden)\n");
    nvsrv::CredentialRecord record{};
    record.type = nvsrv::QUIB_CredentialType_UserAndPassword;
    // The record only borrows the caller's texts or the literals, so it must not be released as an
    // owned record would be; the casts merely fit the field type.
    record.fields.user = const_cast<char *>(user ? user : "");
    record.fields.password = const_cast<char *>(password ? password : "");
    return Login(&record);
}

// Splits "user:password" at the first colon, so "admin:a:b" gives the user "admin" and the
// password "a:b". A password may hold colons, a user name can't.
int Client::Login(const char *credentials)
{
    const char *colon = isEmpty(credentials) ? nullptr : std::strchr(credentials, ':');
    if (!colon)
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    Text user(credentials, static_cast<size_t>(colon - credentials));
    const int rc = Login(user.CStr(), colon + 1);
    nvsrv::SecureZeroMemory(user.Data(), user.Length());
    return rc;
}

// Takes over a session created elsewhere without contacting the server. The location may be null
// but not empty; without it, Logout can't delete the session on the server and only forgets it
// here.
int Client::UseSession(const char *token, const char *location)
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    if (!m_authToken.IsEmpty())
        return Result(nvsrv::NVSRV_RC_NotSupported);
    if (isEmpty(token) || (location && !*location))
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    m_authToken = Text(token);
    m_sessionLocation = Text(location ? location : "");
    m_logoutOnClose = false;
    return Result(nvsrv::NVSRV_RC_Success);
}

int Client::Logout()
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Logout: Ending session\n");
    // The token is cleared only afterwards, because the DELETE request needs it. It is cleared
    // even when that request fails, so the client can log in again.
    const int rc = m_transport->Logout();
    wipe(m_authToken);
    m_authToken = Text();
    m_sessionLocation = Text();
    return Result(rc);
}

// Ends the session, drops the transport and restores the initial settings, so that another server
// can be chosen on the same object.
void Client::Close()
{
    if (m_transport)
        Logout();
    delete m_transport;
    m_transport = nullptr;
    DefaultHeaders.Clear();
    m_lastResult = -1;
    m_logoutOnClose = true;
    m_omitODataVersion = false;
    m_securityDisabled = false;
}

int Client::Transaction(const char *method, const char *uri, const HttpHeaders *headers, const void *body,
                        size_t length, HttpResponse &response)
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    // Body and length must agree: a null body needs length 0, and a non-null body must not be
    // empty.
    if (isEmpty(method) || isEmpty(uri) || (body == nullptr) != (length == 0))
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    HttpRequest request;
    request.method = Text(method);
    request.uri = Text(uri);
    request.headers.Merge(DefaultHeaders);
    if (headers)
        request.headers.Merge(*headers);
    if (body) {
        request.body = Text(static_cast<const char *>(body), length);
        const bool typed = request.headers.Find("Content-Type") < request.headers.Count()
                        || request.headers.Find("Content-Encoding") < request.headers.Count();
        Text widened;
        // Only bodies whose type or encoding the caller left open are treated as text and given CR
        // LF line ends. The old body is wiped before it is replaced, as it may hold a password.
        if (!typed && widenLineEnds(request.body, widened)) {
            wipe(request.body);
            request.body = std::move(widened);
        }
        request.headers.Set("Content-Type", "application/json", false);
        Text count;
        // Counted after the line ends were widened: "a\nb" is sent as four bytes, not three.
        count.Format("%lu", static_cast<unsigned long>(request.body.Length()));
        request.headers.Set("Content-Length", count.CStr(), true);
    }
    const int rc = ExecuteRequest(&request, &response);
    wipe(request);
    return rc;
}

// One exchange; the response holds only this exchange's answer.
int Client::Send(HttpRequest &request, HttpResponse &response)
{
    response.Init();
    return response.result = m_transport->SendRequest(request, response);
}

// Adds the token and the OData version, sends the request, and turns any status outside 200 to 299
// into HttpErrorStatus. The response keeps its status, headers and body in that case, so the
// caller can still read the server's explanation.
int Client::ExecuteRequest(HttpRequest *request, HttpResponse *response)
{
    if (!m_transport)
        return Result(nvsrv::NVSRV_RC_NotConnected);
    if (!request || !response)
        return Result(nvsrv::NVSRV_RC_InvalidParameter);
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "redfish::Client::Transaction: %s %s\n", request->method.CStr(),
                request->uri.CStr());
    if (!m_authToken.IsEmpty())
        request->headers.Set("X-Auth-Token", m_authToken.CStr(), true);
    if (!m_omitODataVersion)
        request->headers.Set("OData-Version", "4.0", true);
    int rc = Send(*request, *response);
    if (rc == 0 && response->statusCode == 308) {
        // Copied because the second Send clears the response this header belongs to.
        const Text location = response->headers.Get("Location");
        // Follows one redirect, with method and body unchanged, and only for an absolute URL with
        // a path. The path goes to the server already in use, whatever host the URL names. Any
        // other 308, or a second one, ends as HttpErrorStatus below.
        if (const char *path = absoluteUrlPath(location.CStr())) {
            request->uri = Text(path);
            NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_I, "redfish::Client::Transaction: Redirect to %s\n", path);
            rc = Send(*request, *response);
        }
    }
    if (rc == 0 && (response->statusCode < 200 || response->statusCode > 299))
        rc = response->result = nvsrv::NVSRV_RC_HttpErrorStatus;
    return Result(rc);
}

} // namespace redfish
