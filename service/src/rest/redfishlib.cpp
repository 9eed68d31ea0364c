/*
 * Logs in to Tesk over a local channel, sends REST requests through that session, and runs
 * component downloads and BLOB commands given through the same entry point. Construction logs in
 * at once: login reads the security state and from it and the stored credentials picks a
 * certificate, password or default login. executeRedfishCall chooses a handler by verb; the HTTP
 * verbs end in transact, which fills m_lastResponse, and ETag, body and status are taken from
 * there before another request overwrites it. Results that point to a lost session lead to a new
 * login and at most one repeat of the request. BLOB commands exchange their data over a channel of
 * their own.
 */
#include "rest/redfishlib.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"

#include "controllerinfo.h"
#include "quibchannel.h"
#include "quibsecurity.h"
#include "smbios.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

using vynconst::kProviderHeader;

const char *providerValue(bool redfish)
{
    return redfish ? vynconst::kProviderRedfish : vynconst::kProviderLegacy;
}

bool isProduction(const QString &state)
{
    // An unknown state arrives here as an empty string and so counts as not production.
    return state == QLatin1String(vynconst::kSecurityProduction);
}

// One use of the channel module for the length of a scope.
class CModuleUse
{
public:
    // Each QuibInitialize is paired with one QuibTerminate, on early returns too. Copying is
    // deleted because a copy would terminate the module a second time.
    CModuleUse() { QuibInitialize(nullptr); }
    ~CModuleUse() { QuibTerminate(); }
    CModuleUse(const CModuleUse &) = delete;
    CModuleUse &operator=(const CModuleUse &) = delete;
};

// A credential record over UTF-8 copies of the texts, which live as long as it does.
class CCredentialTexts
{
public:
    static CCredentialTexts userAndPassword(const QString &user, const QString &password)
    {
        // The record points into the byte arrays of m_texts. Returning the object by move hands
        // over the list's storage, so the arrays stay where they are and the pointers remain
        // valid; a copy would not give that guarantee.
        CCredentialTexts t(nvsrv::QUIB_CredentialType_UserAndPassword, {user, password});
        t.record.fields.user = t.text(0);
        t.record.fields.password = t.text(1);
        return t;
    }
    static CCredentialTexts certificate(const QString &certificate, const QString &key, const QString &keyPassword)
    {
        CCredentialTexts t(nvsrv::QUIB_CredentialType_Certificate, {certificate, key, keyPassword});
        t.record.fields.certificateFile = t.text(0);
        t.record.fields.keyFile = t.text(1);
        // A key without a password is passed as a null pointer, not as an empty string, so the two
        // cases stay distinct for the module.
        t.record.fields.keyPassword = keyPassword.isEmpty() ? nullptr : t.text(2);
        return t;
    }
    ~CCredentialTexts()
    {
        // Overwrites the UTF-8 copies of user, password and key password before their memory is
        // released. Whoever uses the record must be finished with its pointers by then. A
        // moved-from object has an empty list and wipes nothing.
        for (QByteArray &t : m_texts)
            t.fill('\xff');
    }
    CCredentialTexts(CCredentialTexts &&) = default;

    nvsrv::CredentialRecord record{};

private:
    CCredentialTexts(uint32_t type, const QStringList &texts)
    {
        // Fills only the type and the texts; the factory functions set the record's pointers
        // afterwards, once the list has stopped growing and no longer moves its elements.
        record.type = type;
        for (const QString &t : texts)
            m_texts.append(t.toUtf8());
    }
    char *text(int i) { return m_texts[i].data(); }

    QList<QByteArray> m_texts;
};

// The module's credentials become the record's: a channel prepared from now on logs in with them.
void useModuleCredentials(const nvsrv::CredentialRecord &record)
{
    // A refusal is only logged: the login goes on and its own return code decides the outcome.
    if (const int rc = QuibUseCredentials(&record))
        VYN_LOG(CLogger::Error, QStringLiteral("The channel did not take the credentials, error %1").arg(rc));
}

int createChannel(TOLM::Channel &channel)
{
    // The status is kept in the channel as well as returned, so callers may ignore the return
    // value and look at LastStatus or Handle later.
    channel.LastStatus = 0;
    channel.LastStatus = QuibCreateSpecial(&channel.Handle, 0);
    channel.Owned = true;
    return channel.LastStatus;
}

QString pointerText(const void *pointer)
{
    return QStringLiteral("0x%1").arg(quintptr(pointer), 0, 16);
}

// The ETag of an answer without its quotes: the text between the first double quote and the
// next one (or the end); a value without quotes as it stands.
QString etagOf(const nvsrv::HttpHeaders &headers)
{
    // The first header named ETag in any letter case wins; compare gives non-zero for a different
    // name, which skips the entry. For W/"abc" the text splits at the quotes into W/, abc and an
    // empty end, and section 1 gives abc. Without such a header the result is empty.
    for (size_t i = 0; i < headers.Count(); ++i) {
        const nvsrv::HttpHeaders::Entry &e = headers.At(i);
        if (QString::fromUtf8(e.name.CStr(), int(e.name.Length())).compare(QLatin1String("ETag"), Qt::CaseInsensitive))
            continue;
        const QString value = QString::fromUtf8(e.value.CStr(), int(e.value.Length()));
        return value.contains(QLatin1Char('"')) ? value.section(QLatin1Char('"'), 1, 1) : value;
    }
    return QString();
}

// Every http or https address of a text, its user information masked.
QString maskAddresses(QString text)
{
    static const QRegularExpression address(QStringLiteral("htt[ps]+://[^\\s\"]*"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (int from = 0;;) {
        const QRegularExpressionMatch m = address.match(text, from);
        if (!m.hasMatch())
            return text;
        QString uri = m.captured();
        CGlobal::maskUri(uri);
        text.replace(m.capturedStart(), m.capturedLength(), uri);
        // The search resumes behind the masked address, at its new length. Starting again from the
        // old end could skip text or land inside the replacement, and starting from the match
        // itself would find the same address for ever.
        from = m.capturedStart() + uri.size();
    }
}

// Returns 0 and sets both outputs only when the pattern matches. With an empty text or one that
// does not match it returns 1 and leaves generation and version as the caller set them. The
// pattern's first group is the generation, its second the version number.
int versionFrom(const nvsrv::Text &text, int &generation, float &version)
{
    if (text.IsEmpty())
        return 1;
    static const QRegularExpression pattern{QLatin1String(vynconst::kControllerVersionPattern)};
    const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(text.CStr(), int(text.Length())));
    if (!m.hasMatch()) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Unable to get firmwareversion"));
        return 1;
    }
    generation = m.captured(1).toInt();
    version = m.captured(2).toFloat();
    return 0;
}

bool isLocalVerb(const QString &verb)
{
    // These verbs do not go through transact, so m_lastResponse holds no answer of theirs and
    // their result must not be judged by an HTTP status.
    return !verb.compare(QLatin1String(vynconst::kVerbDownloadComponent), Qt::CaseInsensitive)
        || !verb.compare(QLatin1String(vynconst::kVerbBlobStore), Qt::CaseInsensitive);
}

} // namespace

CRedfishLib::CRedfishLib(const QString &userName, const QString &password, bool redfishMode,
                         const QString &certificatePath, const QString &privateKeyPath,
                         const QString &privateKeyPassword)
    : m_userName(userName)
    , m_password(password)
    , m_certificatePath(certificatePath)
    , m_privateKeyPath(privateKeyPath)
    , m_privateKeyPassword(privateKeyPassword)
    , m_redfishMode(redfishMode)
{
    // The header is set before the login so that the sending requests carry the right provider
    // value from the start. A failed login does not fail the construction: the object exists
    // either way, and isLoginRefused tells whether the controller turned the credentials down.
    m_requestHeaders.Set(kProviderHeader, providerValue(m_redfishMode), true);
    if (const int rc = login())
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to login to Tesk %1").arg(rc));
}

// The session ends and the transport goes before the channel it borrowed.
CRedfishLib::~CRedfishLib()
{
    // Close ends the session while its channel is still open; closing the channel first would
    // leave the session's transport on a dead handle.
    Close();
    if (m_channel)
        m_channel->Close();
    m_password.fill(QLatin1Char('\0'));
    m_privateKeyPassword.fill(QLatin1Char('\0'));
}

int CRedfishLib::login()
{
    // Works for the first login and for a repeated one: an existing channel object is closed and
    // reused, so its address stays the same for the transport that borrowed it. Returns 0 on
    // success.
    CModuleUse use;
    if (m_channel) {
        VYN_LOG(CLogger::Info, QStringLiteral("Channel is not NULL"));
        m_channel->Close();
    } else {
        VYN_LOG(CLogger::Info, QStringLiteral("Channel is  NULL"));
        m_channel = std::make_unique<TOLM::Channel>();
    }
    createChannel(*m_channel);
    VYN_LOG(CLogger::Info, QStringLiteral("Channel handle value after channel creation is %1")
                               .arg(pointerText(m_channel->Handle)));
    // The state has to be known before a login path is chosen, and reading it needs the channel
    // just created. If the read fails, state stays empty and the paths for a non-production
    // controller are taken.
    QString state;
    getSecurityState(state);
    const bool production = isProduction(state);

    // The result stays -1 when no path applies, which happens with a user name but neither
    // password nor certificate. Without certificate and user name, production uses the default
    // login; otherwise choosing the local server is the whole login, and its return code is the
    // result.
    int result = -1;
    if (!m_certificatePath.isEmpty())
        result = certificateLogin(production);
    else if (m_userName.isEmpty())
        result = production ? defaultLogin(QStringLiteral("Performing login in production mode"))
                            : (disableChannelSecurity(false), UseLocalServer(m_channel.get()));
    // The password is the second choice: it is tried when there is no certificate, or when the
    // certificate login failed. With a certificate that returned 0 it is skipped; with a failed
    // certificate and no complete user and password, the certificate's error code stays the
    // result.
    const bool passwordNext = !m_userName.isEmpty() && !m_password.isEmpty()
                           && (m_certificatePath.isEmpty() || result != 0);
    if (passwordNext)
        result = passwordLogin(production);
    if (!m_redfishMode)
        SetOmitODataVersion(true);
    VYN_LOG(CLogger::Info, QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(result));
    m_loginResult = result;
    return result;
}

bool CRedfishLib::isLoginRefused() const
{
    // Separates a controller that rejected the login, or demands another kind of login, from
    // failures such as a missing driver or the -1 of a login that was never tried. It reflects the
    // latest login, including those executeRedfishCall starts by itself.
    return m_loginResult == nvsrv::NVSRV_RC_AccessDenied || m_loginResult == nvsrv::NVSRV_RC_MustUseCertificate
        || m_loginResult == nvsrv::NVSRV_RC_MustUseSmartCard;
}

int CRedfishLib::certificateLogin(bool production)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Passing available Tesk certificate to login"));
    const CCredentialTexts credential =
        CCredentialTexts::certificate(m_certificatePath, m_privateKeyPath, m_privateKeyPassword);
    // The module must have the credentials before the channel is opened again, because a channel
    // takes them when it is prepared. In production the channel is kept and only the process-wide
    // setting changes. The credential object lives until Login has returned, since the record
    // holds pointers into it.
    useModuleCredentials(credential.record);
    disableChannelSecurity(production);
    if (!production)
        reopenChannel();
    UseLocalServer(m_channel.get());
    return Login(&credential.record);
}

int CRedfishLib::passwordLogin(bool production)
{
    const CCredentialTexts credential = CCredentialTexts::userAndPassword(m_userName, m_password);
    useModuleCredentials(credential.record);
    // In production the given user and password go to the module only; the login itself is made
    // with empty ones. Otherwise the channel is reopened to pick up the module's credentials, and
    // the same texts are used for the login.
    if (production)
        return defaultLogin(QStringLiteral("Tesk is in production mode, passing default credentials"));
    reopenChannel();
    disableChannelSecurity(false);
    VYN_LOG(CLogger::Info, QStringLiteral("Passing available Tesk credentials to login"));
    // After a failed certificate login the transport over this channel stays (-4 here).
    UseLocalServer(m_channel.get());
    return Login(credential.record.fields.user, credential.record.fields.password);
}

int CRedfishLib::defaultLogin(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
    disableChannelSecurity(true);
    UseLocalServer(m_channel.get());
    // Empty user and password stand for the default login, so the stored ones are not sent here.
    return Login("", "");
}

void CRedfishLib::disableChannelSecurity(bool disabled)
{
    // The setting belongs to the process, not to one channel. It is therefore cleared explicitly
    // for other states, or a controller that has left production mode would still be handled with
    // the value of an earlier login.
    if (!disabled) {
        QuibClearSecurityDisabled();
        return;
    }
    QuibSetSecurityDisabled();
    VYN_LOG(CLogger::Warn, QStringLiteral("Tesk is in production mode: the channel security is switched off "
                                          "for this process"));
}

// Closes the channel and opens it again, so that it is prepared with the module's credentials.
void CRedfishLib::reopenChannel()
{
    TOLM::Channel &channel = *m_channel;
    channel.LastStatus = channel.Close();
    VYN_LOG(CLogger::Info, QStringLiteral("Channel close return code is %1").arg(channel.LastStatus));
    // A handle that is still set means the close did not release it. Creating over it would lose
    // that handle, so the channel is left as it is and LastStatus reports not supported.
    channel.LastStatus = channel.Handle ? int(QUIBERR_NotSupported) : createChannel(channel);
    VYN_LOG(CLogger::Info, QStringLiteral("Channel create return code is %1").arg(channel.LastStatus));
}

int CRedfishLib::getSecurityState(QString &state)
{
    static const char *const kTexts[] = {vynconst::kSecurityProduction, vynconst::kSecurityHigh,
                                         vynconst::kSecurityFips, vynconst::kSecurityCnsa};
    static const char *const kMessages[] = {"Tesk is in Production mode", "Tesk is in High Security mode",
                                           "Tesk is in FIPS mode", "Tesk is in CNSA mode"};
    // Values 3 to 6 index the two tables from 0: 5 gives index 2, the FIPS text and its message.
    // Tables and range must be changed together. For other values state is left untouched, so
    // callers pass an empty string; the return value is 1 if it is still empty, else 0.
    const uint32_t value = Tesk::GetSecurityState(m_channel.get());
    if (value >= 3 && value <= 6) {
        state = QLatin1String(kTexts[value - 3]);
        VYN_LOG(CLogger::Info, QLatin1String(kMessages[value - 3]));
    } else {
        VYN_LOG(CLogger::Info, QStringLiteral("Security State in Tesk is unknown"));
    }
    return state.isEmpty() ? 1 : 0;
}

void CRedfishLib::setTeskCredentials(const QString &userName, const QString &password)
{
    // An incomplete pair is ignored, and the earlier one is kept. The new values take effect at
    // the next login; none is started here.
    if (userName.isEmpty() || password.isEmpty())
        return;
    m_userName = userName;
    m_password = password;
}

void CRedfishLib::setTeskCertificate(const QString &certificatePath, const QString &privateKeyPath,
                                     const QString &privateKeyPassword)
{
    VYN_LOG(CLogger::Info, QStringLiteral("In setTeskCertificate of redfishlib"));
    // The paths are replaced even by empty ones, and an empty certificate path makes the next
    // login skip the certificate. An empty key password, by contrast, keeps the earlier one.
    m_certificatePath = certificatePath;
    m_privateKeyPath = privateKeyPath;
    if (!privateKeyPassword.isEmpty())
        m_privateKeyPassword = privateKeyPassword;
}

int CRedfishLib::getTeskVersion(int &generation, float &version)
{
    return versionFrom(Tesk::GetFirmwareVersionString(m_channel.get()), generation, version);
}

int CRedfishLib::getTeskVersionNoSession(int &generation, float &version)
{
    // Passes no channel, so the version can be asked for without a login or a CRedfishLib channel;
    // getTeskVersion uses the object's own.
    return versionFrom(Tesk::GetFirmwareVersionString(nullptr), generation, version);
}

int CRedfishLib::getTPMState()
{
    // Follows the return code habit of the other methods: 0 means the TPM module is enabled, 1
    // that it is not.
    return nvsrv::IsTpmModuleEnabled() ? 0 : 1;
}

void CRedfishLib::dropModuleCredentials()
{
    CModuleUse use;
    nvsrv::CredentialRecord none{};
    // A record of type None with no texts replaces whatever the module held, so channels prepared
    // later have no credentials to log in with.
    none.type = nvsrv::QUIB_CredentialType_None;
    useModuleCredentials(none);
}

bool CRedfishLib::moduleHoldsCredentials()
{
    CModuleUse use;
    return QuibHasCredentials() != 0;
}

int CRedfishLib::releaseChannelNodes()
{
    CModuleUse use;
    return QuibReleaseNodes();
}

int CRedfishLib::executeRedfishCall(const QString &verb, const QString &link, const QString &body, QByteArray &out,
                                    QString &etag, int retried)
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2").arg(verb, link));
    // Verbs are compared without regard to case. For the two local verbs the parameters carry
    // something else: a download takes the component from link and the destination from body, and
    // a BLOB command takes its whole argument line from link.
    const auto is = [&verb](const char *name) { return !verb.compare(QLatin1String(name), Qt::CaseInsensitive); };
    int result = Failure;
    if (is(vynconst::kVerbGet))
        result = restGet(link);
    else if (is(vynconst::kVerbPost))
        result = restSend(QStringLiteral("POST"), link, body);
    else if (is(vynconst::kVerbPatch))
        result = restSend(QStringLiteral("PATCH"), link, body);
    else if (is(vynconst::kVerbPut))
        result = restSend(QStringLiteral("PUT"), link, body);
    else if (is(vynconst::kVerbDelete))
        result = restDelete(link);
    else if (is(vynconst::kVerbDownloadComponent))
        result = downloadComponent(link, body);
    else if (is(vynconst::kVerbBlobStore))
        result = blobOperation(link, out);
    else {
        VYN_LOG(CLogger::Error, QStringLiteral("The provided operation does not correspond to any of the existing calls"));
        return Failure;
    }
    etag = etagOf(m_lastResponse.headers);
    // An HTTP error status comes back from transact as plain Failure, and the status then gives
    // the precise code: a 401 turns from Failure into Unauthorized, which triggers the new login
    // below. The three excluded results mean that the exchange itself failed, so they are kept and
    // out is not filled.
    if (!isLocalVerb(verb) && result != DriverMissing && result != AccessDenied && result != IoError) {
        out = QByteArray(m_lastResponse.body.CStr(), int(m_lastResponse.body.Length()));
        result = validateOutput(verb, m_lastResponse.statusCode, out);
    }
    // After a failure the controller answered, the state read could only reset a working channel.
    QString state;
    if (result == Success || result == NoContent || result == IoError || result == DriverMissing)
        getSecurityState(state);
    if (!needsLoginAgain(result, state))
        return result;
    // The old session is ended before login closes and recreates the channel under it. If the new
    // login fails, the caller gets the request's original result, not the login's code.
    Close();
    if (login() != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to login to Tesk"));
        return result;
    }
    // Limits the repeats: a call with retried 0 that gets a 401 logs in and runs once more with 1;
    // a second 401 logs in again, which helps later calls, but returns Unauthorized instead of
    // recursing.
    if (retried >= 1)
        return result;
    // Without this, a repeat that fails before an answer would leave the body of the first, failed
    // attempt in out.
    out.clear();
    return executeRedfishCall(verb, link, body, out, etag, 1);
}

bool CRedfishLib::needsLoginAgain(int result, const QString &state) const
{
    switch (result) {
    case Unauthorized:
    case DriverMissing:
        return true;
    case AccessDenied:
        // Another login is worth trying only if there is a complete user and password or a
        // certificate to offer.
        return (!m_userName.isEmpty() && !m_password.isEmpty()) || !m_certificatePath.isEmpty();
    case IoError:
        // The state was read just before the call. In production an I/O error is returned as it
        // is; in another or an unknown state it counts as a lost channel and leads to a new login.
        return !isProduction(state);
    default:
        return false;
    }
}

int CRedfishLib::restGet(const QString &link)
{
    // A read sends none of the object's request headers, unlike the sending verbs and DELETE.
    return transact("GET", link, nullptr, QByteArray(),
                    QStringLiteral("Error value from Transaction is : %1 and error name is %2"));
}

int CRedfishLib::restSend(const QString &method, const QString &link, const QString &body)
{
    // The bytes are held in a local because transact passes a bare pointer on. On failure the body
    // is logged for diagnosis, with its addresses masked first, as they can contain user
    // information.
    const QByteArray bytes = body.toUtf8();
    const int rc = transact(method.toUtf8().constData(), link, &m_requestHeaders, bytes,
                            QStringLiteral("Error value from Transaction is : %1 and error name is is %2"));
    if (rc != Success)
        VYN_LOG(CLogger::Info, QStringLiteral("Content provided for the Transaction is : %1").arg(maskAddresses(body)));
    return rc;
}

int CRedfishLib::restDelete(const QString &link)
{
    return transact("DELETE", link, &m_requestHeaders, QByteArray(),
                    QStringLiteral("Error value from Transaction is : %1 and error name is is %2"));
}

// One request into the last-response record, which starts empty: an exchange that fails before
// an answer was parsed leaves no earlier answer behind.
int CRedfishLib::transact(const char *method, const QString &link, const nvsrv::HttpHeaders *headers,
                          const QByteArray &body, const QString &errorFormat)
{
    m_lastResponse.Init();
    // An empty body becomes a null pointer with size 0, so a request without content is not sent
    // as one with an empty text. The temporary UTF-8 link lives until the call has returned.
    const int rc = Transaction(method, link.toUtf8().constData(), headers, body.isEmpty() ? nullptr : body.constData(),
                               size_t(body.size()), m_lastResponse);
    if (rc == 0)
        return Success;
    VYN_LOG(CLogger::Error, errorFormat.arg(rc).arg(QString::fromUtf8(GetErrorText(rc))));
    if (LastResult() == nvsrv::NVSRV_RC_HttpErrorStatus) {
        VYN_LOG(CLogger::Error, QStringLiteral("HTTP status: %1").arg(m_lastResponse.statusCode));
        VYN_LOG(CLogger::Info, QStringLiteral("HTTP status output is: %1")
                                   .arg(QString::fromUtf8(m_lastResponse.statusText.CStr(),
                                                          int(m_lastResponse.statusText.Length()))));
    }
    // Codes without their own mapping, such as the HTTP error status, come back as Failure while
    // m_lastResponse keeps the answer for the caller to examine.
    return mapLibraryError(rc);
}

int CRedfishLib::downloadComponent(const QString &component, const QString &destination)
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("Component to be downloaded is %1 and destLocation is %2").arg(component, destination));
    // Goes to the repository without the object's channel, so it does not depend on the login. The
    // destination passes through hostPath first, as the file paths of the BLOB commands do.
    if (Tesk::GetFileFromRepo(nullptr, component.toUtf8().constData(),
                              CGlobal::hostPath(destination).toUtf8().constData())
        == 0)
        return Success;
    VYN_LOG(CLogger::Error, QStringLiteral("Error while downloading component %1 from repository").arg(component));
    return Failure;
}

int CRedfishLib::validateOutput(const QString &verb, int status, const QByteArray &body)
{
    VYN_LOG(CLogger::Info, QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2").arg(verb).arg(status));
    static const std::pair<int, int> kCodes[] = {
        {200, Success},     {201, Success},      {412, PreconditionFailed}, {500, ServerError},
        {204, NoContent},   {400, BadRequest},   {401, Unauthorized},       {404, NotFound},
        {415, UnsupportedMediaType},
    };
    // A status that is not in the table stays OtherStatus; 503 is one example. 200 and 201 both
    // count as Success.
    int result = OtherStatus;
    for (const auto &[code, mapped] : kCodes)
        if (status == code)
            result = mapped;
    if (isLocalVerb(verb))
        result = Success;
    else if (status == 200 && verb == QLatin1String(vynconst::kVerbGet) && !body.contains('{'))
        result = NotJson;
    VYN_LOG(CLogger::Info, QStringLiteral("Return value from validateOutput() is %1").arg(result));
    return result;
}

int CRedfishLib::mapLibraryError(int result)
{
    switch (result) {
    case nvsrv::NVSRV_RC_Success:
        return Success;
    case nvsrv::NVSRV_RC_DriverNotInstalled:
        return DriverMissing;
    case nvsrv::NVSRV_RC_AccessDenied:
        return AccessDenied;
    case nvsrv::NVSRV_RC_IOError:
        return IoError;
    default:
        return Failure;
    }
}

int CRedfishLib::putCompressed(const QString &link, const char *data, qint64 length, bool redfish)
{
    // Uses its own header set, so the encoding does not stick to later requests and the provider
    // value can differ from the object's mode. The data must already be gzip-compressed.
    nvsrv::HttpHeaders headers;
    headers.Set(kProviderHeader, providerValue(redfish), true);
    headers.Set("Content-Encoding", "gzip", true);
    headers.Set("Content-Type", "application/json", true);
    // fromRawData does not copy, so the caller's buffer has to stay valid until this returns.
    // There is no new login or repeat here, unlike in executeRedfishCall; a failed exchange
    // returns its mapped library error.
    const int rc = transact("PUT", link, &headers, QByteArray::fromRawData(data, int(length)),
                            QStringLiteral("Error value from Transaction is : %1 and error name is is %2"));
    if (rc != Success)
        return rc;
    const QByteArray body(m_lastResponse.body.CStr(), int(m_lastResponse.body.Length()));
    return validateOutput(QLatin1String(vynconst::kVerbPut), m_lastResponse.statusCode, body);
}

namespace {

// The failure of a BLOB command other than a read's or a write's.
void logBlobFailure(uint32_t status, const QString &nameSpace)
{
    if (status == Tesk::BLOB::InvalidArgument) {
        VYN_LOG(CLogger::Error, QStringLiteral("Invalid namespace: %1").arg(nameSpace));
    } else if (status == Tesk::BLOB::TransactionFailed) {
        VYN_LOG(CLogger::Error, QStringLiteral("TOLM error during BLOB operation"));
    } else {
        VYN_LOG(CLogger::Error, QStringLiteral("Can't list namespace: %1").arg(nameSpace));
        VYN_LOG(CLogger::Error, QStringLiteral("BLOB Store error code = %1").arg(status));
    }
}

// Opens the channel of one BLOB call: created, and when a handle came, closed and created again.
bool openBlobChannel(TOLM::Channel &channel)
{
    createChannel(channel);
    // The first attempt's return value is ignored because the handle decides. No handle means one
    // more attempt; a handle is closed first, and a failed close counts as failure (1) rather than
    // opening a second channel over it.
    const int rc = !channel.Handle ? createChannel(channel) : channel.Close() ? 1 : createChannel(channel);
    if (rc == 0)
        return true;
    VYN_LOG(CLogger::Error, QStringLiteral("Can't create channel for."));
    return false;
}

// The whole file, no larger than a BLOB read gives back; a read that gives other than the file's
// size fails.
bool readWhole(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The size is checked before reading, so an oversized file is never loaded into memory.
    const qint64 size = file.size();
    if (size > qint64(Tesk::BLOB::MaxReadSize)) {
        VYN_LOG(CLogger::Error, QStringLiteral("The file %1 of %2 bytes is larger than a blob can be (%3 bytes)")
                                    .arg(path).arg(size).arg(Tesk::BLOB::MaxReadSize));
        return false;
    }
    bytes = file.readAll();
    // readAll returns what it got even after an error, so the error has to be asked for
    // separately.
    if (file.error() != QFileDevice::NoError)
        return false;
    // Catches a file that changed while it was read, and special files that report size 0 but
    // yield data. A truly empty file passes, with 0 equal to 0.
    if (bytes.size() != size) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Read %1 of the %2 bytes of the file %3").arg(bytes.size()).arg(size).arg(path));
        return false;
    }
    return true;
}

} // namespace

int CRedfishLib::blobOperation(const QString &arguments, QByteArray &out)
{
    // The module use is declared before the channel and so ends after it: locals are destroyed in
    // reverse order, and the channel still needs the module when it goes.
    CModuleUse use;
    TOLM::Channel channel;
    if (!openBlobChannel(channel))
        return Failure;
    if (QuibPing(channel.Handle) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Can't communicate with Tesk."));
        return Failure;
    }
    // The command is recognised by its opening words in exactly this order and spacing; "--read
    // --namespace n --key k" is not accepted, although the parser would take the options in that
    // order. The first match wins.
    const auto has = [&arguments](const char *text) { return arguments.contains(QLatin1String(text), Qt::CaseInsensitive); };
    int result = Failure;
    if (has("--list --namespace "))
        result = blobList(&channel, arguments, out);
    else if (has("--delete --key "))
        result = blobDelete(&channel, arguments);
    else if (has("--read --key "))
        result = blobRead(&channel, arguments);
    else if (has("--write --key "))
        result = blobWrite(&channel, arguments);
    else
        VYN_LOG(CLogger::Error, QStringLiteral("%1 is not a valid Blob operation, could not perform.").arg(arguments));
    channel.Close();
    return result;
}

bool CRedfishLib::parseBlobArguments(const QString &arguments, QString &nameSpace, QString &key, QString &file)
{
    nameSpace.clear();
    key.clear();
    file.clear();
    // Splits at single spaces, so a value cannot contain one. For "--read --key k1 --namespace ns
    // -f /tmp/a" the loop skips word 0, takes k1 after word 1, ns after word 3 and /tmp/a after
    // word 5, and ends at 7.
    const QStringList words = arguments.split(QLatin1Char(' '));
    const auto option = [&words](int i, const char *name) {
        // An option counts only if a word follows it, which keeps the reads of the next word
        // inside the list; an option at the very end is ignored.
        return i + 1 < words.size() && words[i].contains(QLatin1String(name), Qt::CaseInsensitive);
    };
    for (int i = 0; i < words.size();) {
        if (option(i, "-key"))
            key = words[++i];
        if (option(i, "-namespace"))
            nameSpace = words[++i];
        if (option(i, "-f")) {
            file = words[i + 1];
            i += 2;
        } else {
            ++i;
        }
    }
    // What is required depends on the command: a list needs the namespace, a delete also the key,
    // and a read or write all three. The outputs were cleared at the start, so a missing option is
    // seen as empty.
    if (nameSpace.isEmpty())
        return false;
    if (arguments.contains(QLatin1String("--list --namespace "), Qt::CaseInsensitive))
        return true;
    if (key.isEmpty())
        return false;
    if (arguments.contains(QLatin1String("--delete --key "), Qt::CaseInsensitive))
        return true;
    return !file.isEmpty();
}

int CRedfishLib::blobList(TOLM::Channel *channel, const QString &arguments, QByteArray &out)
{
    QString nameSpace, key, file;
    if (!parseBlobArguments(arguments, nameSpace, key, file))
        return Failure;
    std::vector<nvsrv::Text> names;
    const uint32_t status = Tesk::BLOB::List(channel, nameSpace.toUtf8().constData(), names);
    if (status != Tesk::BLOB::Success) {
        logBlobFailure(status, nameSpace);
        return Failure;
    }
    // Names are added to out with a newline after each: a and b give "a\nb\n". A namespace without
    // entries adds nothing and is still a success.
    for (const nvsrv::Text &name : names)
        out.append(name.CStr(), int(name.Length())).append('\n');
    return Success;
}

int CRedfishLib::blobDelete(TOLM::Channel *channel, const QString &arguments)
{
    QString nameSpace, key, file;
    if (!parseBlobArguments(arguments, nameSpace, key, file))
        return Failure;
    const uint32_t status =
        Tesk::BLOB::Delete(channel, nameSpace.toUtf8().constData(), key.toUtf8().constData(), nullptr);
    if (status != Tesk::BLOB::Success) {
        logBlobFailure(status, nameSpace);
        return Failure;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Name %1 deleted from %2").arg(key, nameSpace));
    return Success;
}

// The BLOB reaches the file whole or not at all: a temporary file beside it is renamed over it,
// which replaces a link there instead of writing through it.
int CRedfishLib::blobRead(TOLM::Channel *channel, const QString &arguments)
{
    QString nameSpace, key, file;
    if (!parseBlobArguments(arguments, nameSpace, key, file)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return Failure;
    }
    nvsrv::Buffer data;
    Tesk::BLOB::INFO info{};
    const uint32_t status =
        Tesk::BLOB::Read(channel, nameSpace.toUtf8().constData(), key.toUtf8().constData(), data, &info, nullptr);
    if (status != Tesk::BLOB::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key).arg(status));
        return Failure;
    }
    // The byte array only refers to the buffer's memory, so data must outlive the write below.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data.Data()), int(data.Length()));
    if (!CGlobal::writeFileAtomically(bytes, CGlobal::hostPath(file))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to write to file"));
        return Failure;
    }
    return Success;
}

// The file is read before the BLOB is made: a file that cannot be read makes no empty BLOB.
int CRedfishLib::blobWrite(TOLM::Channel *channel, const QString &arguments)
{
    QString nameSpace, key, file;
    if (!parseBlobArguments(arguments, nameSpace, key, file))
        return Failure;
    QByteArray bytes;
    if (!readWhole(CGlobal::hostPath(file), bytes)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to read the file %1 for the blob %2").arg(file, key));
        return Failure;
    }
    // Both names are converted once and kept, since Create and Write must address the same BLOB
    // and take bare pointers. Write runs only after Create has succeeded.
    const QByteArray ns = nameSpace.toUtf8(), name = key.toUtf8();
    uint32_t status = Tesk::BLOB::Create(channel, ns.constData(), name.constData(), nullptr, nullptr);
    if (status != Tesk::BLOB::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key).arg(status));
        return Failure;
    }
    status = Tesk::BLOB::Write(channel, ns.constData(), name.constData(), bytes.constData(), uint32_t(bytes.size()),
                               nullptr, nullptr);
    if (status != Tesk::BLOB::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key).arg(status));
        return Failure;
    }
    return Success;
}
