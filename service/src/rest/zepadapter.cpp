#include "rest/zepadapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "logger/logger.h"
#include "rest/redfishlib.h"

#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {

const int kTries = 3;
const int kRetryPauseMs = 2000;

const CZEPAdapter::CLinks &redfishLinks()
{
    static const CZEPAdapter::CLinks links{
        QStringLiteral("/redfish/v1/Sessions/"),
        QStringLiteral("/redfish/v1/Providers/"),
        QStringLiteral("/redfish/v1/Managers/"),
        QStringLiteral("/redfish/v1/Managers/1/"),
        QStringLiteral("/redfish/v1/Systems/1/"),
        QStringLiteral("/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/"),
        QStringLiteral("/redfish/v1/registrystore/registries/jp/vynreg.v4_7_0.vynreg/"),
        QStringLiteral("/redfish/v1/schemastore/en/VYN.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/en/VYNSettings.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/en/VYNTaskSettings.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/en/VYNSystemInventory.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/jp/VYN.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/jp/VYNSettings.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/jp/VYNTaskSettings.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/schemastore/jp/VYNSystemInventory.v4_7_0.json/"),
        QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/"),
        QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/"),
        QStringLiteral("/redfish/v1/Managers/1/DateTime/"),
        QStringLiteral("../data/VYNProvider_Mk10.json"),
        QStringLiteral("../data/VYNRegistryEN_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNRegistryJP_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNSchema_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNSettingsSchema_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNTasksettings_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNSystemInventorySchema_Redfish_zipped.json_gz"),
        QStringLiteral("../data/VYNSettings_Mk10.json"),
        QLatin1String(vynconst::kKeyNvl),
        QStringLiteral("/redfish/v1/systems/1/nvserversettings/"),
        QStringLiteral("/redfish/v1/systems/1/nvvyn/"),
    };
    return links;
}

const CZEPAdapter::CLinks &legacyLinks()
{
    static const CZEPAdapter::CLinks links{
        QStringLiteral("/rest/v1/Sessions"),
        QStringLiteral("/rest/v1/Providers"),
        QStringLiteral("/rest/v1/Managers"),
        QStringLiteral("/rest/v1/Managers/1"),
        QStringLiteral("/rest/v1/Systems/1"),
        QStringLiteral("/rest/v1/registrystore/registries/en/vynreg.4.7.0"),
        QStringLiteral("/rest/v1/registrystore/registries/jp/vynreg.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/en/vyn.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/en/vynsettings.4.7.0"),
        QStringLiteral("/redfish/v1/schemastore/en/VYNTaskSettings.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/en/vynsysteminventory.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/jp/vyn.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/jp/vynsettings.4.7.0"),
        QStringLiteral("/redfish/v1/schemastore/jp/VYNTaskSettings.4.7.0"),
        QStringLiteral("/rest/v1/schemastore/jp/vynsysteminventory.4.7.0"),
        QStringLiteral("/rest/v1/Managers/1/VirtualMedia/2"),
        QStringLiteral("/rest/v1/Managers/1/VirtualMedia/1"),
        QStringLiteral("/rest/v1/Managers/1/DateTime"),
        QStringLiteral("../data/VYNProvider.json"),
        QStringLiteral("../data/VYNRegistryEN_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNRegistryJP_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNSchema_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNSettingsSchema_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNTasksettings_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNSystemInventorySchema_Legacy_zipped.json.gz"),
        QStringLiteral("../data/VYNSettings.json"),
        QStringLiteral("Nv"),
        QStringLiteral("/rest/v1/systems/1/nvserversettings"),
        QStringLiteral("/rest/v1/systems/1/nvvyn"),
    };
    return links;
}

bool isVerb(const QString &verb, const char *name)
{
    return !verb.compare(QLatin1String(name), Qt::CaseInsensitive);
}

// The codes after which a request is not tried again.
bool isFinal(int result)
{
    return result == CRedfishLib::Success || result == CRedfishLib::NoContent || result == CRedfishLib::Unauthorized
        || result == CRedfishLib::DriverMissing || result == CRedfishLib::AccessDenied;
}

QMutex &messageIdMutex()
{
    static QMutex mutex;
    return mutex;
}

QString &messageId()
{
    static QString id;
    return id;
}

// The lock file, opened close-on-exec so that no child keeps a descriptor of it.
int openLockFile()
{
    const QDir dir = CGlobal::logDirectory();
    if (!dir.exists()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to get temp path"));
        return -1;
    }
    const QString path = dir.absoluteFilePath(QStringLiteral("teskrest.lock"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to create %1 file").arg(path));
    return fd;
}

} // namespace

// What every copy of an adapter shares; the last copy closes the lock file.
struct CZEPAdapter::CState
{
    explicit CState(bool redfishMode)
        : redfish(redfishMode)
        , links(redfishMode ? redfishLinks() : legacyLinks())
        , lockDescriptor(openLockFile())
    {
    }
    // The request object's logout is a request like any other: it goes under the lock, which
    // the close of the descriptor releases.
    ~CState()
    {
        if (lockDescriptor != -1)
            ::flock(lockDescriptor, LOCK_EX);
        redfishLib.reset();
        if (lockDescriptor != -1)
            ::close(lockDescriptor);
    }
    CState(const CState &) = delete;
    CState &operator=(const CState &) = delete;

    const bool redfish;
    const CLinks links;
    const QString programDirectory = QStringLiteral("/opt/vyn/bin");
    const QString toolProgram = QStringLiteral("/opt/vyn/rest/usr/sbin/teskrest");
    const QString toolDirectory = QStringLiteral("/opt/vyn/rest/usr/sbin/");
    const QString keyFile = QStringLiteral("/opt/vyn/vital/vyn_aes");
    QByteArray userName; // scrambled
    QByteArray password; // scrambled
    QString certificatePath;
    QString privateKeyPath;
    QString privateKeyPassword;
    const int lockDescriptor;
    // Held with the flock: the threads of the process take turns on the request object.
    std::recursive_mutex mutex;
    int lockDepth = 0;
    std::unique_ptr<CRedfishLib> redfishLib;
    int lastWriteResult = CRedfishLib::Success;
};

CZEPAdapter::CZEPAdapter(const QString &, bool, bool redfish)
    : m_state(std::make_shared<CState>(redfish))
{
}

CZEPAdapter::CZEPAdapter(const CZEPAdapter &other) = default;
CZEPAdapter &CZEPAdapter::operator=(const CZEPAdapter &other) = default;
CZEPAdapter::~CZEPAdapter() = default;

bool CZEPAdapter::isRedfish() const
{
    return m_state->redfish;
}

const CZEPAdapter::CLinks &CZEPAdapter::links() const
{
    return m_state->links;
}

int CZEPAdapter::lastWriteResult() const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    return m_state->lastWriteResult;
}

int CZEPAdapter::acquireLock()
{
    CState &s = *m_state;
    if (s.lockDescriptor == -1)
        return 1;
    s.mutex.lock();
    if (s.lockDepth == 0 && ::flock(s.lockDescriptor, LOCK_EX) != 0) {
        s.mutex.unlock();
        return 1;
    }
    ++s.lockDepth;
    return 0;
}

int CZEPAdapter::releaseLock()
{
    CState &s = *m_state;
    if (s.lockDescriptor == -1 || s.lockDepth == 0)
        return 1;
    const bool released = --s.lockDepth > 0 || ::flock(s.lockDescriptor, LOCK_UN) == 0;
    s.mutex.unlock();
    return released ? 0 : 1;
}

void CZEPAdapter::destroyRequestObject()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    m_state->redfishLib.reset();
}

// Under the lock: the request object is made (and logs in) on first use.
bool CZEPAdapter::ensureRequestObject()
{
    CState &s = *m_state;
    if (s.redfishLib)
        return true;
    const QByteArray user = CGlobal::unscrambleString(s.userName);
    const QByteArray password = CGlobal::unscrambleString(s.password);
    s.redfishLib.reset(new (std::nothrow) CRedfishLib(QString::fromUtf8(user), QString::fromUtf8(password),
                                                       s.redfish, s.certificatePath, s.privateKeyPath,
                                                       s.privateKeyPassword));
    return s.redfishLib != nullptr;
}

int CZEPAdapter::executeRESTCall(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                                 QString &etag)
{
    int result = tryRequest(verb, link, out, body, etag);
    if (result == CRedfishLib::NotFound)
        return result;
    const bool patchOrPut = isVerb(verb, vynconst::kVerbPatch) || isVerb(verb, vynconst::kVerbPut);
    if (!patchOrPut && !isVerb(verb, vynconst::kVerbPost))
        return result;
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        m_state->lastWriteResult = result;
    }
    // A refused PATCH or PUT keeps its own code and answer; the read-back gives the ETag.
    const QByteArray written = out;
    const int readBack = executeRESTCall(QLatin1String(vynconst::kVerbGet), link, out, body, etag);
    if (!patchOrPut || result == CRedfishLib::Success || result == CRedfishLib::NoContent)
        return readBack;
    out = written;
    return result;
}

// One request under the lock with up to three tries; 72 after the last try stands for itself.
int CZEPAdapter::tryRequest(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                            QString &etag)
{
    if (acquireLock() != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock teskrest.lock"));
        return CRedfishLib::Failure;
    }
    int result = CRedfishLib::Failure;
    if (!ensureRequestObject()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to initialize m_redfishlib object"));
    } else {
        for (int n = 1; n <= kTries; ++n) {
            result = m_state->redfishLib->executeRedfishCall(verb, link, body, out, etag, 0);
            if (isFinal(result) || n == kTries)
                break;
            VYN_LOG(CLogger::Error, QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(n));
            CGlobal::sleepMilliseconds(kRetryPauseMs);
        }
    }
    releaseLock();
    return result;
}

int CZEPAdapter::performRequest(const QString &verb, const QString &link, QByteArray &out, QString &etag,
                                const CHIntent &body)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Performing %1 onto %2").arg(verb, link));
    const int result = executeRESTCall(verb, link, out, body.toJsonText(), etag);
    const bool applianceRead = verb == QLatin1String(vynconst::kVerbGet)
                            && link.contains(QStringLiteral("NvServerSettings"), Qt::CaseInsensitive);
    if (result != CRedfishLib::Success && !applianceRead)
        keepMessageId(out);
    return result;
}

void CZEPAdapter::keepMessageId(const QByteArray &answer)
{
    const int start = answer.indexOf('{');
    if (start < 0)
        return;
    const HSharedPtr parsed = CHIntent::fromJson(QString::fromUtf8(answer.mid(start)));
    bool ok = false;
    const HSharedPtr error = parsed ? parsed->getHIntent(QStringLiteral("error"), ok) : HSharedPtr();
    if (!error)
        return;
    const HIntentList details = error->getHIntentList(QLatin1String(vynconst::kKeyExtendedInfo), ok);
    if (details.isEmpty() || !details.first()) {
        VYN_LOG(CLogger::Info, QStringLiteral("No error details in response"));
        return;
    }
    bool present = false;
    const QString id = details.first()->getString(QLatin1String(vynconst::kKeyMessageId), present);
    if (present) {
        QMutexLocker lock(&messageIdMutex());
        messageId() = id;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk Error Msg ID is %1").arg(id));
}

QString CZEPAdapter::teskErrorMessageId()
{
    QMutexLocker lock(&messageIdMutex());
    return messageId();
}

void CZEPAdapter::clearTeskErrorMessageId()
{
    QMutexLocker lock(&messageIdMutex());
    messageId().clear();
}
