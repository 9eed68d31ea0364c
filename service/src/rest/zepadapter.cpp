#include "rest/zepadapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "logger/logger.h"
#include "rest/redfishlib.h"

#include <QHash>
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
    QHash<QString, QString> mediaLinks; // by media type in lower case
    bool diagnosisPrinted = false;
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

int CZEPAdapter::readResource(const QString &link, HSharedPtr &out, QString &etag)
{
    QByteArray answer;
    const int result = performRequest(QLatin1String(vynconst::kVerbGet), link, answer, etag, CHIntent());
    if (result != CRedfishLib::Success)
        return result;
    const int start = answer.indexOf('{');
    if (start < 0)
        return CRedfishLib::Failure;
    const QByteArray json = answer.mid(start);
    out = CHIntent::fromJson(QString::fromUtf8(json.constData(), int(qstrnlen(json.constData(), uint(json.size())))));
    return out ? CRedfishLib::Success : CRedfishLib::Failure;
}

int CZEPAdapter::getTeskVersion(int &generation, float &version, bool withoutSession)
{
    if (acquireLock() != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock teskrest.lock"));
        return CRedfishLib::Failure;
    }
    int result = CRedfishLib::Failure;
    if (withoutSession)
        result = CRedfishLib::getTeskVersionNoSession(generation, version);
    else if (ensureRequestObject())
        result = m_state->redfishLib->getTeskVersion(generation, version);
    releaseLock();
    return result;
}

int CZEPAdapter::checkControllerVersion()
{
    int generation = 0;
    float version = 0;
    const int result = getTeskVersion(generation, version, false);
    if (result != CRedfishLib::Success)
        return result;
    const bool recent = generation > 4 || (generation == 4 && version >= 2.30f);
    return recent ? int(CRedfishLib::Success) : int(ControllerTooOld);
}

int CZEPAdapter::getSecurityState(QString &state)
{
    if (acquireLock() != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock teskrest.lock"));
        return CRedfishLib::Failure;
    }
    const int result = ensureRequestObject() ? m_state->redfishLib->getSecurityState(state) : CRedfishLib::Failure;
    releaseLock();
    return result;
}

int CZEPAdapter::getVirtualMediaPath(QString &link, const QString &mediaType)
{
    QString etag;
    return findVirtualMediaPath(link, mediaType, etag);
}

int CZEPAdapter::findVirtualMediaPath(QString &link, const QString &mediaType, QString &etag)
{
    return findVirtualMedia(link, mediaType, etag, false);
}

int CZEPAdapter::findVirtualMediaPathLegacy(QString &link, const QString &mediaType, QString &etag)
{
    return findVirtualMedia(link, mediaType, etag, true);
}

namespace {

// The member links of a collection: "Members" (one object counts as a list of one) with
// "@odata.id", or the older "links"."Member" list with "href".
QStringList memberLinks(const HSharedPtr &collection, bool legacy)
{
    bool ok = false;
    HSharedPtr holder = collection;
    if (legacy)
        holder = collection->getHIntent(QStringLiteral("links"), ok);
    const QString listName = legacy ? QStringLiteral("Member") : QLatin1String(vynconst::kKeyMembers);
    if (!holder)
        return QStringList();
    if (holder->memberType(listName) != CHIntent::HIntentListType)
        holder->convertMemberToList(listName);
    QStringList links;
    const QString key = legacy ? QLatin1String(vynconst::kKeyHref) : QLatin1String(vynconst::kKeyOdataId);
    for (const HSharedPtr &member : holder->getHIntentList(listName, ok)) {
        const QString link = member ? member->getString(key, ok) : QString();
        if (member && ok)
            links << link;
    }
    return links;
}

// A manager's virtual-media collection link; empty when it has none.
QString mediaCollectionLink(const HSharedPtr &manager, bool legacy)
{
    bool ok = false;
    HSharedPtr holder = manager;
    if (legacy)
        holder = manager->getHIntent(QStringLiteral("links"), ok);
    const HSharedPtr media = holder ? holder->getHIntent(QLatin1String(vynconst::kKeyVirtualMedia), ok) : HSharedPtr();
    const QString key = legacy ? QLatin1String(vynconst::kKeyHref) : QLatin1String(vynconst::kKeyOdataId);
    return media ? media->getString(key, ok) : QString();
}

} // namespace

// Not found: the result of the last read made, and the link unchanged.
int CZEPAdapter::findVirtualMedia(QString &link, const QString &mediaType, QString &etag, bool legacy)
{
    const QString key = mediaType.toLower();
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        if (m_state->mediaLinks.contains(key)) {
            link = m_state->mediaLinks.value(key);
            return CRedfishLib::Success;
        }
    }
    HSharedPtr managers;
    int result = readResource(links().managers, managers, etag);
    if (result != CRedfishLib::Success)
        return result;
    for (const QString &managerLink : memberLinks(managers, legacy)) {
        HSharedPtr manager;
        result = readResource(managerLink, manager, etag);
        const QString collection = result == CRedfishLib::Success ? mediaCollectionLink(manager, legacy) : QString();
        if (collection.isEmpty())
            continue;
        QString found;
        result = findMediaIn(collection, mediaType, legacy, found, etag);
        if (!found.isEmpty()) {
            std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
            m_state->mediaLinks.insert(key, found);
            link = found;
            return CRedfishLib::Success;
        }
    }
    return result;
}

// The first member of a virtual-media collection that offers the media type (any case).
int CZEPAdapter::findMediaIn(const QString &collectionLink, const QString &mediaType, bool legacy, QString &link,
                             QString &etag)
{
    HSharedPtr collection;
    int result = readResource(collectionLink, collection, etag);
    if (result != CRedfishLib::Success)
        return result;
    for (const QString &memberLink : memberLinks(collection, legacy)) {
        HSharedPtr member;
        result = readResource(memberLink, member, etag);
        bool ok = false;
        const QStringList types = result == CRedfishLib::Success
                                    ? member->getStringList(QLatin1String(vynconst::kKeyMediaTypes), ok)
                                    : QStringList();
        if (types.contains(mediaType, Qt::CaseInsensitive)) {
            link = memberLink;
            return CRedfishLib::Success;
        }
    }
    return result;
}

int CZEPAdapter::insertVirtualMedia(const QString &imageUrl, const QString &mediaType, QString &etag)
{
    QString link;
    const int lookup = getVirtualMediaPath(link, mediaType);
    VYN_LOG(CLogger::Info, QStringLiteral("Virtual Media path:%1").arg(link));
    if (lookup != CRedfishLib::Success || link.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Not able to retreive the virtual media path"));
        const bool noDevice = lookup == CRedfishLib::BadRequest || lookup == CRedfishLib::Success;
        return noDevice ? int(NoMediaDevice) : int(CRedfishLib::Failure);
    }
    CHIntent body;
    body.setString(QStringLiteral("Image"), imageUrl);
    if (!mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive)) {
        CHIntent vendor;
        vendor.setBool(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.setHIntent(links().oemKey, HSharedPtr(new CHIntent(vendor)), true);
        body.setHIntent(QLatin1String(vynconst::kKeyOem), HSharedPtr(new CHIntent(oem)), true);
    }
    QByteArray answer;
    const int result = performRequest(QLatin1String(vynconst::kVerbPatch), link, answer, etag, body);
    const bool limit = QString::fromUtf8(answer).contains(
        QLatin1String("Maximum number of connections are already established"), Qt::CaseInsensitive);
    return result == CRedfishLib::BadRequest && limit ? int(NoFreeMediaConnection) : result;
}

int CZEPAdapter::ejectVirtualMedia(const QString &mediaType)
{
    QString link;
    const int lookup = getVirtualMediaPath(link, mediaType);
    VYN_LOG(CLogger::Info, QStringLiteral("Virtual Media path:%1").arg(link));
    if (lookup != CRedfishLib::Success || link.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Not able to retreive the virtual media path"));
        return CRedfishLib::Failure;
    }
    const HSharedPtr body = CHIntent::fromJson(QStringLiteral("{\"Image\": null}"));
    if (!body) {
        VYN_LOG(CLogger::Info, QStringLiteral("json hintent is null"));
        return CRedfishLib::Failure;
    }
    QByteArray answer;
    QString etag;
    const int result = performRequest(QLatin1String(vynconst::kVerbPatch), link, answer, etag, *body);
    VYN_LOG(CLogger::Info, QStringLiteral("ret:%1").arg(result));
    return result;
}

bool CZEPAdapter::isVirtualMediaInserted(const QString &mediaType, QString &etag)
{
    QString link;
    const int lookup = getVirtualMediaPath(link, mediaType);
    VYN_LOG(CLogger::Info, QStringLiteral("Virtual Media path:%1").arg(link));
    if (lookup != CRedfishLib::Success || link.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to get Virtual Media path"));
        return false;
    }
    HSharedPtr member;
    const int result = readResource(link, member, etag);
    if (result != CRedfishLib::Success) {
        VYN_LOG(CLogger::Info, QStringLiteral("GET REST call error code = %1 for %2").arg(result).arg(link));
        return false;
    }
    bool ok = false;
    const bool inserted = member->getBool(QLatin1String(vynconst::kKeyInserted), ok);
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk Virtual media is mounted :%1").arg(inserted ? "YES" : "NO"));
    return inserted;
}

QString CZEPAdapter::readControllerDateTime(QString &etag)
{
    HSharedPtr clock;
    if (readResource(links().dateTime, clock, etag) != CRedfishLib::Success || !clock) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to get TESK Time at this moment."));
        return QString();
    }
    bool ok = false;
    return clock->getString(QStringLiteral("DateTime"), ok);
}

bool CZEPAdapter::testConnection(QString &etag)
{
    HSharedPtr managers;
    return readResource(links().managers, managers, etag) == CRedfishLib::Success;
}

bool CZEPAdapter::isManagedByAppliance()
{
    return isManagedBy("NVL Mexar", "Server Managed by Mexar");
}

bool CZEPAdapter::isManagedBySKL()
{
    return isManagedBy(vynconst::kValueCloudService, "Server Managed by SKL");
}

// Whether an "ExternalManager" of the service root's manager list names the manager (any case).
bool CZEPAdapter::isManagedBy(const char *managerName, const char *message)
{
    HSharedPtr serviceRoot;
    QString etag;
    if (readResource(QLatin1String(vynconst::kPathServiceRoot), serviceRoot, etag) != CRedfishLib::Success)
        return false;
    bool ok = false;
    const HSharedPtr oem = serviceRoot->getHIntent(QLatin1String(vynconst::kKeyOem), ok);
    const HSharedPtr vendor = oem ? oem->getHIntent(links().oemKey, ok) : HSharedPtr();
    if (!vendor)
        return false;
    bool managed = false;
    for (const HSharedPtr &manager : vendor->getHIntentList(QLatin1String(vynconst::kKeyManager), ok)) {
        const QString name = manager ? manager->getString(QLatin1String(vynconst::kKeyExternalManager), ok) : QString();
        if (!name.contains(QLatin1String(managerName), Qt::CaseInsensitive))
            continue;
        VYN_LOG(CLogger::Info, QLatin1String(message));
        managed = true;
    }
    return managed;
}

int CZEPAdapter::getCertificateAuthenticationSettings(bool &certificateLogin, bool &strictCacMode)
{
    QByteArray answer;
    QString etag;
    const int result = performRequest(QLatin1String(vynconst::kVerbGet),
                                      QLatin1String(vynconst::kPathCertificateAuthentication), answer, etag, CHIntent());
    if (result != CRedfishLib::Success)
        return result;
    const int start = answer.indexOf('{');
    const HSharedPtr settings = start < 0 ? HSharedPtr() : CHIntent::fromJson(QString::fromUtf8(answer.mid(start)));
    if (!settings)
        return CRedfishLib::Failure;
    bool ok = false;
    certificateLogin = settings->getBool(QLatin1String(vynconst::kKeyCertificateLoginEnabled), ok);
    strictCacMode = settings->getBool(QLatin1String(vynconst::kKeyStrictCacModeEnabled), ok);
    VYN_LOG(CLogger::Info, QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
                               .arg(certificateLogin ? 1 : 0)
                               .arg(strictCacMode ? 1 : 0));
    return CRedfishLib::Success;
}

void CZEPAdapter::diagnoseCommunicationFailure()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        if (m_state->diagnosisPrinted)
            return;
        m_state->diagnosisPrinted = true;
    }
    CGlobal::printMessage(diagnosis(), true);
    CGlobal::printMessage(QStringLiteral("The configuration changes for the command will be saved once the details are provided"),
                          true);
}

// The first cause that applies.
QString CZEPAdapter::diagnosis()
{
    const QString minimum = QStringLiteral("2.30");
    const int version = checkControllerVersion();
    if (version == ControllerTooOld)
        return QStringLiteral("Current Tesk version is less than v%1. Upgrade Tesk firmware to v%1 or higher").arg(minimum);
    if (version == DataCenterLockOn)
        return QStringLiteral("Universal Data Center lock is on. VYN cannot function when Universal Data Center lock is on");
    if (!CGlobal::isControllerDriverInstalled())
        return QStringLiteral("Tesk Channel Interface Driver is not installed; VYN cannot function with out Tesk Channel "
                              "Interface Driver");
    if (!isRedfish())
        return QStringLiteral("Unable to read Tesk version details. Ensure that Tesk version is v%1 or higher").arg(minimum);
    if (!QFile::exists(CGlobal::hostPath(QLatin1String(vynconst::kServicePidFile))))
        return QStringLiteral("VYN service is not running. Execute '/etc/init.d/vyn restart' and retry the command.");
    QString state;
    if (getSecurityState(state) == CRedfishLib::Success
        && state.compare(QLatin1String(vynconst::kSecurityProduction), Qt::CaseInsensitive))
        return QStringLiteral("Tesk is in a higher security mode. VYN needs credentials to communicate with Tesk. Use vyn "
                              "-set teskusername=<username> teskpassword=<password> to set the Tesk credentials. If Tesk "
                              "is in CAC mode, then use vyn -addcertificate <path_to_certificate_file> to set the "
                              "certificate details");
    return QStringLiteral("Communication to Tesk failed. If Tesk is configured in any of the higher security modes, then "
                          "use vyn -set teskusername=<username> teskpassword=<password> to set the Tesk credentials. If "
                          "Tesk is in CAC mode, then use vyn -addcertificate <path_to_certificate_file> to set the "
                          "certificate details");
}
