/*
 * Speaks to a server's management controller over its REST interface, in a Redfish or an older
 * dialect, and keeps login data, the agent's registration and its settings pages in step with it.
 * Calls run from the page methods through performRequest, executeRESTCall and tryRequest to a
 * CRedfishLib object that logs in on first use; runRESTTool is a second way that starts the
 * teskrest program instead. Copies of an adapter share one CState with the request object,
 * credentials, caches and lock. A request needs the request lock, a recursive mutex for threads
 * plus a flock for processes. Stored secrets need both the key file and the credentials record.
 */
#include "rest/zepadapter.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/crecordslock.h"
#include "hintent/ctasksettingsns.h"
#include "hintent/ctesktaskqueuens.h"
#include "hintent/cvyndata.h"
#include "hintent/cvynteskdetails.h"
#include "logger/logger.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"
#include "platform/cryptointerfacelinux.h"
#include "rest/redfishlib.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <new>

namespace {

// The first attempt counts as a try, so a call that keeps failing pauses twice: 2 x 2000 ms, about
// 4 seconds on top of the calls themselves.
const int kTries = 3;
const int kRetryPauseMs = 2000;
// How long a request waits for another agent process's hold of the request lock, and how often it looks.
const qint64 kLockWaitMs = 5 * 60 * 1000;
// With 300000 ms to wait and 100 ms a step, a full wait makes about 3000 looks at the lock.
const int kLockPollMs = 100;

const CZEPAdapter::CLinks &redfishLinks()
{
    // The texts are matched to the members of CLinks by position alone, so an entry added, dropped
    // or moved here needs the same change in the struct and in legacyLinks. The resource links end
    // in a slash, unlike those of the other table, and appended chooses its way of joining by that
    // slash.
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
    // Same order as redfishLinks, without closing slashes. The two task settings schema links
    // begin with /redfish/v1 in this table too, so the prefix alone does not tell the dialect of a
    // link.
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
    // QString::compare gives 0 for equal texts, hence the negation; "patch" and "PATCH" are the
    // same verb here.
    return !verb.compare(QLatin1String(name), Qt::CaseInsensitive);
}

// The codes after which a request is not tried again.
bool isFinal(int result)
{
    // NotFound is not in the list, so it is tried up to the last time like a general failure.
    // Unauthorized, DriverMissing and AccessDenied end the loop at once, since a repeat would send
    // the same call with the same credentials.
    return result == CRedfishLib::Success || result == CRedfishLib::NoContent || result == CRedfishLib::Unauthorized
        || result == CRedfishLib::DriverMissing || result == CRedfishLib::AccessDenied;
}

// A local static is built on first use and in a thread-safe way, so the mutex is ready however
// early a request is made.
QMutex &messageIdMutex()
{
    static QMutex mutex;
    return mutex;
}

// One id for the whole process, whichever adapter got the answer. Its readers and writers here
// hold messageIdMutex; the reference must not be used without it.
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
    // Each process opens the same file, and it is the flock that excludes, not the file's
    // existence: a file left behind by a process that has ended blocks nobody. The kernel drops a
    // flock once the last descriptor of its open file is closed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to create %1 file").arg(path));
    // A -1 is kept as the descriptor; acquireLock then fails, and calls that go through
    // underRequestLock return Failure without being sent.
    return fd;
}

} // namespace

// What every copy of an adapter shares; the last copy closes the lock file.
struct CZEPAdapter::CState
{
    // The lock file is opened once for a state, so copies of an adapter share one flock. Two
    // adapters constructed separately have separate open files, and their flocks exclude each
    // other as those of two processes do, even inside one thread.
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
        // Without LOCK_NB this waits as long as another process holds the lock; the deadline of
        // takeFlock does not apply here.
        if (lockDescriptor != -1)
            ::flock(lockDescriptor, LOCK_EX);
        // Members are destroyed after the destructor's body. Without this explicit reset the
        // logout would run when the descriptor is closed already and the lock is gone.
        redfishLib.reset();
        if (lockDescriptor != -1)
            ::close(lockDescriptor);
    }
    // A copy would own the same descriptor and close it a second time; sharing goes through the
    // shared pointer instead.
    CState(const CState &) = delete;
    CState &operator=(const CState &) = delete;

    // The dialect and its links are fixed for the life of the state, which is why isRedfish and
    // links read them without the mutex.
    const bool redfish;
    const CLinks links;
    // This path and the three below are paths on the host; their uses pass them through
    // CGlobal::hostPath before a file or program is touched.
    const QString programDirectory = QStringLiteral("/opt/vyn/bin");
    const QString toolProgram = QStringLiteral("/opt/vyn/rest/usr/sbin/teskrest");
    const QString toolDirectory = QStringLiteral("/opt/vyn/rest/usr/sbin/");
    const QString keyFile = QStringLiteral("/opt/vyn/vital/vyn_aes");
    // ensureRequestObject and getTeskCredentials unscramble both texts when they need them, while
    // restToolCredentials hands the scrambled form to the tool together with --enc.
    QByteArray userName; // scrambled
    QByteArray password; // scrambled
    QString certificatePath;
    QString privateKeyPath;
    QString privateKeyPassword;
    const int lockDescriptor;
    // Held with the flock: the threads of the process take turns on the request object.
    std::recursive_mutex mutex;
    // Number of nested holds, guarded by the mutex. The flock is taken on the step from 0 to 1 and
    // given back on the step from 1 to 0.
    int lockDepth = 0;
    bool lockAbandoned = false; // a wait for another process's hold ran out
    // Null until the first request and again after destroyRequestObject; ensureRequestObject makes
    // it anew from the credentials held at that moment.
    std::unique_ptr<CRedfishLib> redfishLib;
    // The code of the last PATCH, PUT or POST itself, before any read-back. A write that ends in
    // NotFound is not recorded here.
    int lastWriteResult = CRedfishLib::Success;
    // Filled by findVirtualMedia on a successful search, so that a later lookup of the same type
    // sends no request.
    QHash<QString, QString> mediaLinks; // by media type in lower case
    bool diagnosisPrinted = false;
    // Also set after a failed registration was undone, so that the same run does not try again
    // unless forced.
    bool registeredThisRun = false;
    QString tesksessionid; // the REST tool's own session
    QString toolSessionLocation;
    // Holds the keys after loadCredentials or initializeKeys; decrypted and storeSecret work with
    // whatever pair is loaded here.
    std::unique_ptr<CCryptoInterfaceLinux> crypto;
    bool runCertificate = false; // the certificate was given for this run, not loaded
};

// Opens the lock file but sends nothing: the login waits until a method first needs the request
// object.
CZEPAdapter::CZEPAdapter(const QString &, bool, bool redfish)
    : m_state(std::make_shared<CState>(redfish))
{
}

// A copy takes over the pointer to the state, not the state. Credentials set through one copy are
// thus the credentials of the others, and the login session is shared.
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

// For a POST the caller of executeRESTCall gets the code of the read-back. When a POST is refused
// with BadRequest and the GET that follows works, the call returns Success and this method returns
// BadRequest; registerPages depends on the difference.
int CZEPAdapter::lastWriteResult() const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    return m_state->lastWriteResult;
}

// Returns 0 with the mutex locked and the depth raised, or 1 with nothing held. A call that
// returned 0 needs one releaseLock on the same thread.
int CZEPAdapter::acquireLock(CState &s)
{
    if (s.lockDescriptor == -1)
        return 1;
    // The mutex has to come first: threads share one descriptor, and a flock repeated on the same
    // open file succeeds at once, so the flock alone would not keep two threads apart. When
    // takeFlock fails, the unique_lock gives the mutex back by itself.
    std::unique_lock<std::recursive_mutex> mutex(s.mutex);
    // A nested call on the holding thread finds a depth of 1, skips the flock and makes it 2.
    // Waiting for the flock here would be pointless, as this process has it.
    if (s.lockDepth == 0 && !takeFlock(s))
        return 1;
    ++s.lockDepth;
    mutex.release(); // held until releaseLock
    return 0;
}

// The flock on teskrest.lock, waited for up to a deadline on the process's clock. While another
// process holds it this one holds no channel node, which the holder may need. Once a wait has run
// out, the process waits no more until it takes the lock again.
bool CZEPAdapter::takeFlock(CState &s)
{
    // The first look does not wait, so an uncontended lock costs one system call. Success clears
    // the mark of an abandoned wait, and the next contention may wait in full again.
    if (::flock(s.lockDescriptor, LOCK_EX | LOCK_NB) == 0) {
        s.lockAbandoned = false;
        return true;
    }
    // Any error but EWOULDBLOCK is a real failure that waiting would not cure. With lockAbandoned
    // set, later calls fail at once; a command of ten requests would otherwise sit through the
    // five minutes ten times.
    if (errno != EWOULDBLOCK || s.lockAbandoned)
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("Another agent process holds teskrest.lock; waiting for it"));
    CRedfishLib::releaseChannelNodes();
    CClock &clock = CClock::instance();
    const QDateTime started = clock.now();
    while (started.msecsTo(clock.now()) < kLockWaitMs) {
        clock.sleepMilliseconds(kLockPollMs);
        // lockAbandoned needs no reset here: the wait is entered only while it is false.
        if (::flock(s.lockDescriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
        // EWOULDBLOCK means that the other process still holds the lock; anything else ends the
        // wait early and leaves lockAbandoned false.
        if (errno != EWOULDBLOCK)
            return false;
    }
    s.lockAbandoned = true;
    const QString busy = QStringLiteral("another agent process holds the controller; try again later");
    VYN_LOG(CLogger::Error, busy);
    CGlobal::printMessage(busy, true);
    return false;
}

int CZEPAdapter::releaseLock(CState &s)
{
    // A release without a hold is refused before the mutex is touched, since unlocking a mutex
    // that the thread does not own is undefined.
    if (s.lockDescriptor == -1 || s.lockDepth == 0)
        return 1;
    // The depth drops first. From 2 to 1 the first test is true and the flock stays; from 1 to 0
    // the second part gives it back. The mutex is then unlocked once in either case, matching the
    // one lock that acquireLock left behind.
    const bool released = --s.lockDepth > 0 || ::flock(s.lockDescriptor, LOCK_UN) == 0;
    s.mutex.unlock();
    return released ? 0 : 1;
}

// Taking the lock can fail, so code that must not run unlocked asks isHeld. m_held is computed
// from m_state, which therefore has to be declared before it in the class.
CZEPAdapter::CRequestLock::CRequestLock(const CZEPAdapter &adapter)
    : m_state(adapter.m_state)
    , m_held(acquireLock(*m_state) == 0)
{
}

CZEPAdapter::CRequestLock::~CRequestLock()
{
    // A failed acquireLock left nothing to give back; releasing regardless would end an outer hold
    // of the same thread too early.
    if (m_held)
        releaseLock(*m_state);
}

void CZEPAdapter::releaseChannelNodes()
{
    // The mutex makes this wait for a request that another thread has under way, so that its nodes
    // are not released in the middle of it.
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    CRedfishLib::releaseChannelNodes();
}

// The logout is a request: it waits for the request lock (without a lock file it goes unlocked).
void CZEPAdapter::destroyRequestObject()
{
    // The mutex is taken on its own as well, because CRequestLock lets go of it when the flock
    // cannot be had, and the reset happens in that case too.
    std::lock_guard<std::recursive_mutex> mutex(m_state->mutex);
    const CRequestLock lock(*this);
    m_state->redfishLib.reset();
}

// The request object is made (and logs in) on first use, under the request lock, which nests.
bool CZEPAdapter::ensureRequestObject()
{
    CState &s = *m_state;
    // The callers hold the mutex already, through underRequestLock or a lock_guard of their own,
    // so the test and the creation below are one step for other threads.
    if (s.redfishLib)
        return true;
    const CRequestLock lock(*this);
    const QByteArray user = CGlobal::unscrambleString(s.userName);
    const QByteArray password = CGlobal::unscrambleString(s.password);
    // With nothrow a failed allocation gives null instead of an exception, and tryRequest then
    // reports Failure. The credentials are read from the state at this point, so they have to be
    // stored there before the first request.
    s.redfishLib.reset(new (std::nothrow) CRedfishLib(QString::fromUtf8(user), QString::fromUtf8(password),
                                                       s.redfish, s.certificatePath, s.privateKeyPath,
                                                       s.privateKeyPassword));
    return s.redfishLib != nullptr;
}

// After a write the same link is read again, by a nested call that goes no deeper since GET is not
// a write verb. On an accepted write out and etag describe the resource as it now stands, not the
// answer to the write.
int CZEPAdapter::executeRESTCall(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                                 QString &etag)
{
    int result = tryRequest(verb, link, out, body, etag);
    // With no resource behind the link a read-back would have nothing to fetch, so NotFound goes
    // straight to the caller.
    if (result == CRedfishLib::NotFound)
        return result;
    const bool patchOrPut = isVerb(verb, vynconst::kVerbPatch) || isVerb(verb, vynconst::kVerbPut);
    // Verbs that do not change the resource in place, such as GET and DELETE, end here with their
    // own code and answer.
    if (!patchOrPut && !isVerb(verb, vynconst::kVerbPost))
        return result;
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        m_state->lastWriteResult = result;
    }
    // A refused PATCH or PUT keeps its own code and answer; the read-back gives the ETag.
    const QByteArray written = out;
    // This overwrites out, which is why the answer of the write was copied before. A refused write
    // still needs the read, because the caller wants a current ETag for its next attempt.
    const int readBack = executeRESTCall(QLatin1String(vynconst::kVerbGet), link, out, body, etag);
    // After an accepted PATCH or PUT the code of the read-back counts, so the caller can get a
    // failure though the write was taken. A POST takes this way in either case.
    if (!patchOrPut || result == CRedfishLib::Success || result == CRedfishLib::NoContent)
        return readBack;
    // insertVirtualMedia searches this text for the reason of a refusal, so the body of the
    // read-back must not stay in its place.
    out = written;
    return result;
}

// One request under the lock with up to three tries; 72 after the last try stands for itself.
int CZEPAdapter::tryRequest(const QString &verb, const QString &link, QByteArray &out, const QString &body,
                            QString &etag)
{
    // The lock is held over the tries and the pauses between them. Another process may thus wait a
    // few seconds longer, but cannot put a request in between.
    return underRequestLock([&] {
        int result = CRedfishLib::Failure;
        if (!ensureRequestObject()) {
            VYN_LOG(CLogger::Info, QStringLiteral("Failed to initialize m_redfishlib object"));
            return result;
        }
        for (int n = 1; n <= kTries; ++n) {
            result = m_state->redfishLib->executeRedfishCall(verb, link, body, out, etag, 0);
            // Testing the count here, not just in the loop head, saves the pause after the last
            // try, when nothing would follow it.
            if (isFinal(result) || n == kTries)
                break;
            VYN_LOG(CLogger::Error, QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(n));
            CGlobal::sleepMilliseconds(kRetryPauseMs);
        }
        return result;
    });
}

// The call under the request lock; 1 unsent when the lock cannot be taken.
int CZEPAdapter::underRequestLock(const std::function<int()> &call)
{
    const CRequestLock lock(*this);
    if (!lock.isHeld()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock teskrest.lock"));
        return CRedfishLib::Failure;
    }
    // The returned value is computed before the local lock is destroyed, so the whole call runs
    // under it.
    return call();
}

// Adds logging and the keeping of the error id to executeRESTCall; the page methods go through
// here for that reason.
int CZEPAdapter::performRequest(const QString &verb, const QString &link, QByteArray &out, QString &etag,
                                const CHIntent &body)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Performing %1 onto %2").arg(verb, link));
    const int result = executeRESTCall(verb, link, out, body.toJsonText(), etag);
    // A failed read of NvServerSettings leaves the kept message id alone, so the id of an earlier
    // refused request can still be asked for afterwards.
    const bool applianceRead = verb == QLatin1String(vynconst::kVerbGet)
                            && link.contains(QStringLiteral("NvServerSettings"), Qt::CaseInsensitive);
    if (result != CRedfishLib::Success && !applianceRead)
        keepMessageId(out);
    return result;
}

// Takes the id from the first extended-info entry of the answer's "error" member. An answer
// without JSON, without "error" or without entries leaves the id kept before as it is.
void CZEPAdapter::keepMessageId(const QByteArray &answer)
{
    // Text may stand before the JSON, so parsing begins at the first brace.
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
    // Stored only when the entry really has an id; otherwise an empty text would wipe out the
    // earlier one.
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

// A later successful request does not remove the id. A caller that wants to know about its own
// request has to clear it beforehand.
void CZEPAdapter::clearTeskErrorMessageId()
{
    QMutexLocker lock(&messageIdMutex());
    messageId().clear();
}

// Success promises a parsed object that is not null, and callers dereference it without another
// test. With any other code from the request, NoContent included, out is left as it was passed.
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
    // qstrnlen cuts the text at the first zero byte, or at the array's end when there is none, so
    // bytes behind the JSON text do not reach the parser.
    out = CHIntent::fromJson(QString::fromUtf8(json.constData(), int(qstrnlen(json.constData(), uint(json.size())))));
    return out ? CRedfishLib::Success : CRedfishLib::Failure;
}

int CZEPAdapter::getTeskVersion(int &generation, float &version, bool withoutSession)
{
    return underRequestLock([&] {
        // The static call needs no request object, so this way works before any login and without
        // credentials; the lock is needed all the same.
        if (withoutSession)
            return CRedfishLib::getTeskVersionNoSession(generation, version);
        return ensureRequestObject() ? m_state->redfishLib->getTeskVersion(generation, version)
                                     : int(CRedfishLib::Failure);
    });
}

// Passes on the code of a failed version query unchanged, so diagnosis can tell a controller that
// is too old from one that did not answer.
int CZEPAdapter::checkControllerVersion()
{
    int generation = 0;
    float version = 0;
    const int result = getTeskVersion(generation, version, false);
    if (result != CRedfishLib::Success)
        return result;
    // Generation 5 passes with any version, generation 4 from 2.30 on, generation 3 not at all.
    // The f suffix matters: as a float 2.30 is slightly below the double 2.30, so a comparison in
    // double would turn away exactly 2.30.
    const bool recent = generation > 4 || (generation == 4 && version >= 2.30f);
    return recent ? int(CRedfishLib::Success) : int(ControllerTooOld);
}

int CZEPAdapter::getSecurityState(QString &state)
{
    return underRequestLock([&] {
        return ensureRequestObject() ? m_state->redfishLib->getSecurityState(state) : int(CRedfishLib::Failure);
    });
}

bool CZEPAdapter::isLoginRefused()
{
    // underRequestLock returns 1 when the lock cannot be had, so "refused" is coded as 2 and
    // anything else as 0. Returning a plain true would make a busy lock look like a refused login.
    return underRequestLock([&] { return ensureRequestObject() && m_state->redfishLib->isLoginRefused() ? 2 : 0; })
        == 2;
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
    // The older form keeps its lists one level down, under "links"; without that member there is
    // nothing to walk and the result is empty.
    if (legacy)
        holder = collection->getHIntent(QStringLiteral("links"), ok);
    const QString listName = legacy ? QStringLiteral("Member") : QLatin1String(vynconst::kKeyMembers);
    if (!holder)
        return QStringList();
    // The wrapping is done in the caller's parsed object itself, not in a copy, so the collection
    // has a list under this name afterwards.
    if (holder->memberType(listName) != CHIntent::HIntentListType)
        holder->convertMemberToList(listName);
    QStringList links;
    const QString key = legacy ? QLatin1String(vynconst::kKeyHref) : QLatin1String(vynconst::kKeyOdataId);
    // Null entries and members without the link are left out, so the result can be shorter than
    // the collection.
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
    // "DVD" and "dvd" share one cache entry, just as the comparison with the controller's media
    // types ignores case.
    const QString key = mediaType.toLower();
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        // On a cached hit nothing is read, so etag stays as the caller passed it. The mutex is
        // held for the lookup alone, not for the requests that follow on a miss.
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
        // A manager that cannot be read, or that has no media collection, does not end the search;
        // the next one may offer the medium.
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
    // This can be Success, when the last page was read but no member offers the type. Callers
    // therefore have to test the link for being empty as well as the code.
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
        // member is set only after a successful read, so the types are taken behind that test. An
        // unreadable member counts as offering nothing, and the search goes on.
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

// Sends the image link in a PATCH to the media device. Three failures get codes of their own: no
// such device, no free connection, and a lookup that failed for another reason.
int CZEPAdapter::insertVirtualMedia(const QString &imageUrl, const QString &mediaType, QString &etag)
{
    QString link;
    const int lookup = getVirtualMediaPath(link, mediaType);
    VYN_LOG(CLogger::Info, QStringLiteral("Virtual Media path:%1").arg(link));
    if (lookup != CRedfishLib::Success || link.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Not able to retreive the virtual media path"));
        // Success in this branch means that the search ran through and the link stayed empty, so
        // the controller has no device of the type. BadRequest is read the same way; other codes
        // say that the question could not be answered.
        const bool noDevice = lookup == CRedfishLib::BadRequest || lookup == CRedfishLib::Success;
        return noDevice ? int(NoMediaDevice) : int(CRedfishLib::Failure);
    }
    CHIntent body;
    body.setString(QStringLiteral("Image"), imageUrl);
    // Only a DVD carries the vendor part, which says that the next reset shall not boot from the
    // medium. The vendor object sits under a key that differs by dialect, hence links().oemKey.
    if (!mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive)) {
        CHIntent vendor;
        vendor.setBool(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.setHIntent(links().oemKey, HSharedPtr(new CHIntent(vendor)), true);
        body.setHIntent(QLatin1String(vynconst::kKeyOem), HSharedPtr(new CHIntent(oem)), true);
    }
    QByteArray answer;
    const int result = performRequest(QLatin1String(vynconst::kVerbPatch), link, answer, etag, body);
    // The text is looked for in the answer to the PATCH itself, which executeRESTCall puts back
    // after its read-back. It counts only together with BadRequest, so an accepted call is not
    // misread.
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
    // Parsing the text is a direct way to a member whose value is a JSON null, which is what takes
    // the image out of the device.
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

// False stands for an empty device as well as for a failed lookup or read; only the log tells them
// apart.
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

// An empty text means that the time could not be read or that the answer has no DateTime member.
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

// Success takes the lock, the login, the request and the parsing to work together; the list of
// managers itself is thrown away.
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
    // A service root that cannot be read, or one without the vendor part, counts as not managed.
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
        // The name only has to contain the searched text, so "NVL Mexar 5" would match "NVL
        // Mexar". There is no early end after a match, and each matching entry is logged.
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
    // The two outputs are written after the answer has been parsed; on a failure the caller's
    // values stay as they were.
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
        // The flag is tested and set in one hold of the mutex, so two threads cannot both print.
        // It is set before the diagnosis, whose own requests then run outside this block.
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
    // This query goes to the controller; codes other than the two tested below fall through to the
    // local checks, which need no answer from it.
    const int version = checkControllerVersion();
    if (version == ControllerTooOld)
        return QStringLiteral("Current Tesk version is less than v%1. Upgrade Tesk firmware to v%1 or higher").arg(minimum);
    if (version == DataCenterLockOn)
        return QStringLiteral("Universal Data Center lock is on. VYN cannot function when Universal Data Center lock is on");
    if (!CGlobal::isControllerDriverInstalled())
        return QStringLiteral("Tesk Channel Interface Driver is not installed; VYN cannot function with out Tesk Channel "
                              "Interface Driver");
    // The checks further down apply to the Redfish dialect, so for the older one the search for a
    // cause ends here.
    if (!isRedfish())
        return QStringLiteral("Unable to read Tesk version details. Ensure that Tesk version is v%1 or higher").arg(minimum);
    // Judged by the presence of the pid file, not by a look at the process.
    if (!QFile::exists(CGlobal::hostPath(QLatin1String(vynconst::kServicePidFile))))
        return QStringLiteral("VYN service is not running. Execute '/etc/init.d/vyn restart' and retry the command.");
    QString state;
    // compare gives a value other than 0 when the texts differ, so this branch is for any state
    // but production. A state that cannot be read leads to the general message below.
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

// ---- credentials and keys ----
//
// The adapter's mutex is taken before the records lock; inner calls only re-enter it. The records
// lock is released before the held credentials reach the request object, which may log in.

namespace {

const char kCredentialsRecord[] = "CVYNTeskDetails";
// The names from here on are the members of the stored record. Renaming one would make values
// stored earlier look absent, as textOf returns an empty text for a missing member.
const char kPassPhrase[] = "passphrase";
const char kUserName[] = "username";
const char kPassword[] = "password";
const char kCertificatePath[] = "certificatepath";
const char kPrivateKeyPath[] = "privatekeypath";
const char kPrivateKeyPassword[] = "privatekeypassword";

// Null is what the callers take for "no record", so the content flag is not passed on.
HSharedPtr readCredentialsRecord()
{
    bool content = false;
    return CHIntent::loadFromJsonFile(QLatin1String(kCredentialsRecord), content);
}

// A missing member, one of another type and an empty one give the same empty text. removeStored
// relies on this when it empties members instead of deleting them.
QString textOf(const CHIntent &record, const char *member)
{
    bool ok = false;
    const QString text = record.getString(QLatin1String(member), ok);
    return ok ? text : QString();
}

QString kindOf(bool certificate)
{
    return certificate ? QStringLiteral("certificate") : QStringLiteral("credentials");
}

} // namespace

void CZEPAdapter::setTeskCredentials(const QString &userName, const QString &password)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    CState &s = *m_state;
    // The state is filled before the request object is looked at, because a new object reads its
    // credentials from there. An object that exists already is told directly and is not rebuilt.
    s.userName = CGlobal::scrambleString(userName.toUtf8());
    s.password = CGlobal::scrambleString(password.toUtf8());
    if (s.redfishLib)
        s.redfishLib->setTeskCredentials(userName, password);
    else
        ensureRequestObject();
}

void CZEPAdapter::setTeskCertificate(const QString &certificatePath, const QString &privateKeyPath,
                                     const QString &privateKeyPassword)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    // Marks the certificate as given for this run: loadCredentials then does not replace it with
    // the stored one, and dropHeldCredentials does not clear it.
    m_state->runCertificate = true;
    holdCertificate(certificatePath, privateKeyPath, privateKeyPassword);
}

// Expects the mutex to be held by the caller. It leaves runCertificate alone, which lets the
// loading and storing methods share it with setTeskCertificate.
void CZEPAdapter::holdCertificate(const QString &certificatePath, const QString &privateKeyPath,
                                  const QString &privateKeyPassword)
{
    CState &s = *m_state;
    s.certificatePath = certificatePath;
    s.privateKeyPath = privateKeyPath;
    s.privateKeyPassword = privateKeyPassword;
    if (s.redfishLib)
        s.redfishLib->setTeskCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    else
        ensureRequestObject();
}

void CZEPAdapter::getTeskCredentials(QString &userName, QString &password) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    userName = QString::fromUtf8(CGlobal::unscrambleString(m_state->userName));
    password = QString::fromUtf8(CGlobal::unscrambleString(m_state->password));
}

// Makes a new pair: a session key that is written to the key file wrapped under a pass phrase, and
// the pass phrase, which goes into the credentials record. Loading needs both halves, so the two
// writes belong together under the records lock.
int CZEPAdapter::initializeKeys()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    // storeSecret holds the records lock already when it comes here, and saveRecord takes it once
    // more below, so the lock has to nest within a thread.
    const CRecordsLock records;
    if (!records.isHeld())
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Initializing keys"));
    CState &s = *m_state;
    s.crypto = std::make_unique<CCryptoInterfaceLinux>();
    VYN_LOG(CLogger::Debug, QStringLiteral("Generate pass phrase using generateKey"));
    // The pass phrase has to exist before the session key is exported, since the export wraps the
    // one under the other.
    if (const int rc = s.crypto->generateKey(CCryptoInterfaceLinux::PassPhrase))
        return rc;
    VYN_LOG(CLogger::Debug, QStringLiteral("Generate AES key"));
    if (const int rc = s.crypto->generateKey(CCryptoInterfaceLinux::SessionKey))
        return rc;
    VYN_LOG(CLogger::Debug, QStringLiteral("Export the AES key using passphrase"));
    QString wrapped;
    if (const int rc = s.crypto->exportKey(CCryptoInterfaceLinux::SessionKey, wrapped, true))
        return rc;
    VYN_LOG(CLogger::Debug, QStringLiteral("Store AES key in file"));
    // The file is written before the record. If the record then cannot be saved, the new file
    // stands beside the old pass phrase; ensureKeys finds that the pair does not load and makes
    // another one.
    if (!CGlobal::writeToFile(wrapped, CGlobal::hostPath(s.keyFile))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to write AES key to file"));
        return 1;
    }
    VYN_LOG(CLogger::Debug, QStringLiteral("Export the passphrase"));
    QString passPhrase;
    if (const int rc = s.crypto->exportKey(CCryptoInterfaceLinux::PassPhrase, passPhrase, false))
        return rc;
    VYN_LOG(CLogger::Debug, QStringLiteral("Store passphrase in DB"));
    VYN_LOG(CLogger::Debug, QStringLiteral("Store provider type %1 in DB").arg(0));
    // The empty texts and the provider type 0 are skipped by saveRecord, so a user name and
    // password already in the record are not touched by this call.
    const int rc = saveCredentialsRecord(passPhrase, QString(), QString(), 0);
    if (rc)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update Tesk credentials to DB"));
    return rc;
}

// Loads the two keys into s.crypto and, with apply, hands the stored user name, password and
// certificate to the request object. ensureKeys calls it without apply, just to learn whether the
// pair fits.
int CZEPAdapter::loadCredentials(bool apply)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    CState &s = *m_state;
    // A fresh object, so keys from an earlier load cannot stay in use when a step below fails.
    s.crypto = std::make_unique<CCryptoInterfaceLinux>();
    const HSharedPtr record = readCredentialsRecord();
    if (!record)
        return 1;
    if (const int rc = s.crypto->importKey(CCryptoInterfaceLinux::PassPhrase, textOf(*record, kPassPhrase), false)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to import passphrase key"));
        return rc;
    }
    QString wrapped;
    if (!CGlobal::readFileContents(wrapped, CGlobal::hostPath(s.keyFile))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to read from AES file"));
        return 0;
    }
    if (const int rc = s.crypto->importKey(CCryptoInterfaceLinux::SessionKey, wrapped, true)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to import session key"));
        return rc;
    }
    // The keys stay loaded in s.crypto, which is all that storeSecret needs for encrypting.
    if (!apply)
        return 0;
    VYN_LOG(CLogger::Info, QStringLiteral("Loading tesk credentials"));
    const QString userName = textOf(*record, kUserName);
    const QString password = decrypted(*record, kPassword, QStringLiteral("Unable to decrypt tesk credentials"));
    VYN_LOG(CLogger::Info, QStringLiteral("Loading tesk certificate"));
    const QString certificate = textOf(*record, kCertificatePath);
    const QString keyPassword =
        decrypted(*record, kPrivateKeyPassword, QStringLiteral("Unable to decrypt tesk certificate"));
    // A certificate given for this run has priority over the stored one.
    if (!certificate.isEmpty() && !s.runCertificate)
        holdCertificate(certificate, textOf(*record, kPrivateKeyPath), keyPassword);
    // An empty user name means that no credentials are stored; applying it would overwrite those
    // set for this run with nothing.
    if (!userName.isEmpty())
        setTeskCredentials(userName, password);
    return 0;
}

// A stored secret that does not decrypt is logged and used as an empty text.
QString CZEPAdapter::decrypted(const CHIntent &record, const char *member, const QString &failure) const
{
    const QString stored = textOf(record, member);
    QString plain;
    // An absent secret is a normal case and gives an empty text without an entry in the log.
    if (stored.isEmpty() || !m_state->crypto)
        return plain;
    if (m_state->crypto->decrypt(stored, plain) != 0) {
        VYN_LOG(CLogger::Error, failure);
        // Drops whatever a failed decrypt may have left in the text, so no half-decoded secret is
        // used for a login.
        plain.clear();
    }
    return plain;
}

// Keys are made only when no usable pair is stored: a key file that does not unwrap under the
// record's pass phrase counts as none.
int CZEPAdapter::ensureKeys()
{
    // Returns 0 only with a matching pair loaded in m_state->crypto, either the stored one or a
    // new one; storeSecret encrypts with it right afterwards. An unreadable file, an empty file
    // and a pair that does not load all lead to new keys.
    QString wrapped;
    if (!CGlobal::readFileContents(wrapped, CGlobal::hostPath(m_state->keyFile)))
        return initializeKeys();
    if (wrapped.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("File content is empty"));
        return initializeKeys();
    }
    if (loadCredentials(false) == 0)
        return 0;
    // Without a record there is no pass phrase that could fail to match, so nothing is worth a
    // warning then.
    if (readCredentialsRecord())
        VYN_LOG(CLogger::Warn, QStringLiteral("The key file does not match the stored pass phrase; new keys are made"));
    return initializeKeys();
}

// Keys, encryption and the record save under one hold of the records lock, so that two first
// stores at once cannot mix a key file, a pass phrase and a secret of different processes.
int CZEPAdapter::storeSecret(const QString &secret, const std::function<int(const QString &encrypted)> &save,
                             const QString &failure)
{
    const CRecordsLock records;
    if (!records.isHeld())
        return 1;
    if (const int rc = ensureKeys())
        return rc;
    QString encrypted;
    // crypto is not null here: both ways through ensureKeys that end in 0 have set it.
    if (const int rc = m_state->crypto->encrypt(secret, encrypted))
        return rc;
    const int rc = save(encrypted);
    if (rc)
        VYN_LOG(CLogger::Error, failure);
    return rc;
}

// Stores first and applies afterwards. If storing fails, the credentials in use stay as they were
// and the caller gets the code.
int CZEPAdapter::storeCredentials(const QString &userName, const QString &password)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    const int rc = storeSecret(
        password,
        [&](const QString &encrypted) { return saveCredentialsRecord(QString(), userName, encrypted, 0); },
        QStringLiteral("Failed to update Tesk credentials to DB"));
    if (rc)
        return rc;
    // The records lock was given back when storeSecret returned, so a login started here does not
    // keep other processes from the records.
    setTeskCredentials(userName, password);
    return 0;
}

int CZEPAdapter::storeCertificate(const QString &certificatePath, const QString &privateKeyPath,
                                  const QString &privateKeyPassword)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    const int rc = storeSecret(
        privateKeyPassword,
        [&](const QString &encrypted) {
            return saveCertificateRecord(QString(), certificatePath, privateKeyPath, encrypted, 0);
        },
        QStringLiteral("Failed to update Tesk certificate to DB"));
    if (rc)
        return rc;
    // holdCertificate and not setTeskCertificate, because this certificate comes from the record
    // from now on: a later reload may compare it with the stored one and replace it.
    holdCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    return 0;
}

// An empty text means "leave that member as it is", so one method serves both a new pass phrase
// without credentials and new credentials without a pass phrase.
int CZEPAdapter::saveCredentialsRecord(const QString &passPhrase, const QString &userName,
                                       const QString &encryptedPassword, int providerType)
{
    return saveRecord(false, passPhrase, {{QLatin1String(kUserName), userName}, {QLatin1String(kPassword), encryptedPassword}},
                      providerType);
}

int CZEPAdapter::saveCertificateRecord(const QString &passPhrase, const QString &certificatePath,
                                       const QString &privateKeyPath, const QString &encryptedKeyPassword,
                                       int providerType)
{
    return saveRecord(true, passPhrase,
                      {{QLatin1String(kCertificatePath), certificatePath},
                       {QLatin1String(kPrivateKeyPath), privateKeyPath},
                       {QLatin1String(kPrivateKeyPassword), encryptedKeyPassword}},
                      providerType);
}

// Re-read under the records lock, so that only these members change.
int CZEPAdapter::saveRecord(bool certificate, const QString &passPhrase, const QList<QPair<QString, QString>> &members,
                            int providerType)
{
    const CRecordsLock records;
    if (!records.isHeld())
        return 1;
    records.removeLeftoverTemporaries(QLatin1String(kCredentialsRecord));
    HSharedPtr record = readCredentialsRecord();
    if (!record) {
        VYN_LOG(CLogger::Info, QStringLiteral("DB does not contain Tesk %1, creating a new entry").arg(kindOf(certificate)));
        record = HSharedPtr(new CVYNTeskDetails);
    } else {
        VYN_LOG(CLogger::Info, QStringLiteral("DB contain Tesk %1, updating the entry").arg(kindOf(certificate)));
    }
    // An empty value is skipped and counts as set. Storing the user name "admin" and an encrypted
    // password with an empty pass phrase therefore keeps the stored pass phrase, which the key
    // file depends on.
    bool set = passPhrase.isEmpty() || record->setString(QLatin1String(kPassPhrase), passPhrase);
    // The call stands to the left of "&& set", so that later members are still tried after one has
    // failed; the other way round the short circuit would skip them.
    for (const auto &member : members)
        set = (member.second.isEmpty() || record->setString(member.first, member.second)) && set;
    set = (providerType == 0 || record->setLongLong(QStringLiteral("providertype"), providerType)) && set;
    set = record->setBool(QStringLiteral("isread"), false) && set;
    // A refused member ends the save before the file is written, so the stored record stays as it
    // was.
    if (!set) {
        VYN_LOG(CLogger::Error, QStringLiteral("The Tesk %1 record holds a member of another type").arg(kindOf(certificate)));
        return 1;
    }
    bool written = false;
    CHIntent::saveToJsonFile(record, QLatin1String(kCredentialsRecord), written);
    return written ? 0 : 1;
}

int CZEPAdapter::removeCredentials()
{
    return removeStored(false);
}

int CZEPAdapter::removeCertificate()
{
    return removeStored(true);
}

// Empties the members of one kind, user name and password or the three of the certificate, and
// leaves the other kind and the pass phrase in the record. Without a record it returns 1.
int CZEPAdapter::removeStored(bool certificate)
{
    const CRecordsLock records;
    if (!records.isHeld())
        return 1;
    records.removeLeftoverTemporaries(QLatin1String(kCredentialsRecord));
    const HSharedPtr record = readCredentialsRecord();
    if (!record) {
        VYN_LOG(CLogger::Info, QStringLiteral("DB does not contain Tesk %1, doing nothing").arg(kindOf(certificate)));
        return 1;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("DB contain Tesk %1, removing it").arg(kindOf(certificate)));
    const QList<const char *> members = certificate ? QList<const char *>{kCertificatePath, kPrivateKeyPath, kPrivateKeyPassword}
                                                    : QList<const char *>{kUserName, kPassword};
    // The changes are made on the loaded copy. Returning at the first refusal leaves the file
    // untouched.
    for (const char *member : members)
        if (!record->setString(QLatin1String(member), QString()))
            return 1;
    bool written = false;
    CHIntent::saveToJsonFile(record, QLatin1String(kCredentialsRecord), written);
    if (!written)
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("In success"));
    // The key file goes only when the other kind is not stored either: after removing the
    // certificate the user name is looked at, after removing the credentials the certificate path.
    // A key file removed too soon would make the remaining secret unreadable.
    if (textOf(*record, certificate ? kUserName : kCertificatePath).isEmpty())
        CGlobal::removeFile(CGlobal::hostPath(m_state->keyFile));
    return 0;
}

// Held credentials that came from the record: a user name or password, or a stored certificate.
bool CZEPAdapter::holdsStoredCredentials() const
{
    const CState &s = *m_state;
    return !s.userName.isEmpty() || !s.password.isEmpty() || (!s.runCertificate && !s.certificatePath.isEmpty());
}

// The record's user name, password (decrypted with the held keys) and certificate are those held.
bool CZEPAdapter::holdsRecordCredentials(const CHIntent &record) const
{
    // Decides whether a reload would change anything. If another process has made new keys, the
    // held ones no longer decrypt the stored password, and the answer is false even when the
    // password itself is the same.
    const CState &s = *m_state;
    QString stored;
    const QString encrypted = textOf(record, kPassword);
    if (!s.crypto || (!encrypted.isEmpty() && s.crypto->decrypt(encrypted, stored) != 0))
        return false;
    QString userName, password;
    getTeskCredentials(userName, password);
    // With a certificate given for this run the stored one is not compared, since loadCredentials
    // would not apply it anyway.
    return userName == textOf(record, kUserName) && password == stored
        && (s.runCertificate || s.certificatePath == textOf(record, kCertificatePath));
}

// The next login carries none of them: the request object goes and the channel module lets go.
void CZEPAdapter::dropHeldCredentials()
{
    CState &s = *m_state;
    s.userName.clear();
    s.password.clear();
    // The certificate given for this run does not come from the record, so its removal there must
    // not take it away.
    if (!s.runCertificate) {
        s.certificatePath.clear();
        s.privateKeyPath.clear();
        s.privateKeyPassword.clear();
    }
    // Without keys the next comparison fails, and the pair is read from its files again.
    s.crypto.reset();
    destroyRequestObject();
    CRedfishLib::dropModuleCredentials();
}

// Brings the held credentials in line with the files. It returns 0 when there is no key file or
// when the load succeeded, and 1 when the record holds nothing complete or just what is held
// already; other codes come from loadCredentials.
int CZEPAdapter::reloadCredentials()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    // removeStored deletes the key file together with the last stored kind, so its absence means
    // that nothing is stored, and credentials held from the record have to go.
    if (!QFileInfo::exists(CGlobal::hostPath(m_state->keyFile))) {
        if (holdsStoredCredentials())
            dropHeldCredentials();
        return 0;
    }
    const HSharedPtr record = readCredentialsRecord();
    const bool password = record && !textOf(*record, kUserName).isEmpty() && !textOf(*record, kPassword).isEmpty();
    // A user name counts only together with a password; a certificate path is enough by itself. A
    // null record returns here at the latest, so the lines below may dereference it.
    if (!password && (!record || textOf(*record, kCertificatePath).isEmpty()))
        return 1;
    if (holdsRecordCredentials(*record))
        return 1;
    // The old request object goes before the new credentials are applied, so the next login is
    // made from the record. On a first load there is nothing to drop and this is skipped.
    if (m_state->crypto || m_state->redfishLib || holdsStoredCredentials())
        dropHeldCredentials();
    return loadCredentials(true);
}

// ---- queries ----

int CZEPAdapter::getTPMState()
{
    return underRequestLock([] { return CRedfishLib::getTPMState(); });
}

int CZEPAdapter::downloadComponent(const QString &component, const QString &destination)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Performing component download from %1 to path %2").arg(component, destination));
    QByteArray out;
    QString etag;
    // For this verb the body argument carries the destination path. The call does not pass through
    // performRequest, so a failure does not change the kept message id.
    return executeRESTCall(QLatin1String(vynconst::kVerbDownloadComponent), component, out, destination, etag);
}

// typeCode picks the type in which the member is read and written: 0 bool, 1 integer cut to 32
// bits, 2 double, 3 text, 4 integer of 64 bits, 5 object, 6 list of objects. Any other code
// returns false and leaves target untouched.
bool CZEPAdapter::copyTypedField(const CHIntent &source, CHIntent &target, const QString &name, int typeCode)
{
    bool ok = false;
    switch (typeCode) {
    case 0:
        target.setBool(name, source.getBool(name, ok));
        break;
    case 1:
        // The casts keep the lower 32 bits with their sign: 4294967295 becomes -1, and 5000000000
        // becomes 705032704.
        target.setLongLong(name, static_cast<qint32>(static_cast<quint32>(source.getLongLong(name, ok))));
        break;
    case 2:
        target.setDouble(name, source.getDouble(name, ok));
        break;
    case 3:
        target.setString(name, source.getString(name, ok));
        break;
    case 4:
        target.setLongLong(name, source.getLongLong(name, ok));
        break;
    case 5:
        target.setHIntent(name, source.getHIntent(name, ok), true);
        break;
    case 6:
        target.setHIntentList(name, source.getHIntentList(name, ok), true);
        break;
    default:
        return false;
    }
    // False when the source has no such member of that type. The target has been given a value by
    // then, so the caller has to throw it away, as patchField does.
    return ok;
}

int CZEPAdapter::getHIntentFromJSONFile(const QString &path, CHIntent &target)
{
    VYN_LOG(CLogger::Info, QStringLiteral("inside getHIntentFromJSONFile"));
    QString text;
    if (!CGlobal::readFileContents(text, path))
        return 1;
    const HSharedPtr parsed = CHIntent::fromJson(text);
    if (!parsed)
        return 1;
    // Assigned after the whole file has been read and parsed, so on a failure target keeps its
    // members. On success they are replaced, not merged.
    target = *parsed;
    return 0;
}

// ---- namespaces and resources ----

namespace {

const char kMessageRoot[] = "Failed to put into nvvyn name space";

// The link with a piece appended: an empty piece leaves it; a link that ends in its collection's
// closing slash takes the piece and a slash, a legacy one (without it) a slash and the piece.
QString appended(const QString &link, const QString &piece, const char *ending)
{
    if (piece.isEmpty())
        return link;
    // "/redfish/v1/systems/1/nvvyn/" with "DeployResults" gives
    // "/redfish/v1/systems/1/nvvyn/DeployResults/"; the legacy "/rest/v1/systems/1/nvvyn" gives
    // "/rest/v1/systems/1/nvvyn/DeployResults".
    if (link.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
        return link + piece + QLatin1Char('/');
    return link + QLatin1Char('/') + piece;
}

// The object is checked before anything is sent. One that does not validate returns 1 without a
// request, so the page on the controller and the caller's etag stay as they are.
template <class Namespace>
int writeValidated(CZEPAdapter &adapter, const Namespace &object, const char *name, QString &etag, const char *message)
{
    if (!object.validate()) {
        VYN_LOG(CLogger::Info, QLatin1String(message));
        return 1;
    }
    return adapter.writeNamespace(object, QLatin1String(name), QLatin1String(vynconst::kVerbPut), etag);
}

// A fresh object is read and checked; the caller's object takes it only when both succeed.
template <class Namespace>
int readValidated(CZEPAdapter &adapter, Namespace &object, const char *name, QString &etag,
                  std::initializer_list<int> passedOn, const char *message)
{
    // Codes in passedOn reach the caller as they are; any other failure, and a page that does not
    // validate, becomes 1. For the settings page NoContent is handed on while NotFound turns into
    // 1. putMissingTaskSettings needs this distinction to recognise a page that was not created
    // yet.
    Namespace fresh;
    int result = adapter.readNamespace(QLatin1String(name), fresh, etag);
    if (result == 0 && fresh.validate())
        object = fresh;
    else if (result == 0 || std::find(passedOn.begin(), passedOn.end(), result) == passedOn.end())
        result = 1;
    if (result != 0)
        VYN_LOG(CLogger::Info, QLatin1String(message));
    return result;
}

} // namespace

QString CZEPAdapter::namespaceLink(const QString &name, const QString &subName, bool read) const
{
    const CLinks &l = links();
    if (name == QLatin1String(vynconst::kNamespaceNvServerSettings)) {
        // The caller's name for the appliance task settings differs from the name of the page, so
        // it is translated here; any other sub-name is used as given.
        const bool taskSettings = !subName.compare(QLatin1String(vynconst::kNamespaceMxTaskSettings), Qt::CaseInsensitive);
        return appended(l.applianceSettings, taskSettings ? QLatin1String(vynconst::kNamespaceTaskSettings) : subName,
                        vynconst::kPathPieceNvServerSettings);
    }
    // The task queue is read at a path of its own. A write to the same name is not diverted and
    // goes below the root resource.
    if (read && name == QLatin1String(vynconst::kNamespaceUpdateTaskQueue))
        return QLatin1String(vynconst::kPathTaskQueue);
    // An empty name gives the root resource itself; the methods for the VYN page pass "" or
    // QString() for that.
    return appended(l.rootResource, name, vynconst::kPathPieceNvVyn);
}

int CZEPAdapter::writeNamespace(const CHIntent &body, const QString &name, const QString &verb, QString &etag,
                                const QString &subName)
{
    QByteArray answer;
    return performRequest(verb, namespaceLink(name, subName, false), answer, etag, body);
}

int CZEPAdapter::readNamespace(const QString &name, CHIntent &object, QString &etag, const QString &subName)
{
    const QString link = namespaceLink(name, subName, true);
    if (link.isEmpty())
        return 1;
    HSharedPtr read;
    const int result = readResource(link, read, etag);
    // readResource returns 0 only with an object that is not null, so it can be copied without
    // another test.
    if (result == 0)
        object = *read;
    return result;
}

int CZEPAdapter::getResource(const QString &link, HSharedPtr &object, QString &etag)
{
    return readResource(link, object, etag);
}

int CZEPAdapter::putResource(const CHIntent &body, const QString &link, QString &etag)
{
    QByteArray answer;
    return performRequest(QLatin1String(vynconst::kVerbPut), link, answer, etag, body);
}

int CZEPAdapter::patchResource(const CHIntent &body, const QString &link, QString &etag)
{
    QByteArray answer;
    return performRequest(QLatin1String(vynconst::kVerbPatch), link, answer, etag, body);
}

int CZEPAdapter::putVYNNamespace(const CNVToolsNS &object, QString &etag)
{
    return writeValidated(*this, object, "", etag, kMessageRoot);
}

// The members a default write adds to the caller's object, which keeps its own: those of the
// local record of the class (without its synchronisation marks) when one is kept, else those of
// the defaults file, when one is named. False when neither holds any.
bool CZEPAdapter::addDefaults(CHIntent &object, const QString &recordClass, const QString &defaultsFile)
{
    bool content = false;
    HSharedPtr base = CHIntent::loadFromJsonFile(recordClass, content);
    const bool fromRecord = content && base;
    // The local record is preferred because it holds the values last kept on this machine; the
    // defaults file is consulted only when there is none.
    if (!fromRecord) {
        base = HSharedPtr(new CHIntent);
        const QString path = QDir::cleanPath(CGlobal::programDirectory().filePath(defaultsFile));
        if (defaultsFile.isEmpty() || getHIntentFromJSONFile(path, *base) != 0) {
            if (!defaultsFile.isEmpty())
                VYN_LOG(CLogger::Info, QStringLiteral("Failed to read initial values from %1").arg(path));
            return false;
        }
    }
    // The members are gathered in a clone and assigned at the end, so the list of the object's own
    // names is taken before anything is added to it.
    const HSharedPtr filled(object.clone());
    // The names listed are those not to be copied: what the caller has set wins over the defaults,
    // and the synchronisation marks of the record would be wrong on a page that is about to be
    // written.
    base->copyMembersTo(filled, object.memberNames() << QStringLiteral("etag") << QStringLiteral("isWriteSynced")
                                                     << QLatin1String(vynconst::kKeyAheadMembers));
    object = *filled;
    // True only when the members came from the local record. After a defaults file the result is
    // false too, although members were added, and putDefaultVYNNamespace then sets the staging
    // directory itself.
    return fromRecord;
}

int CZEPAdapter::putDefaultVYNNamespace(CNVToolsNS &object, QString &etag)
{
    if (!addDefaults(object, QStringLiteral("CVYNData"), QLatin1String(vynconst::kRootDefaultsFile)))
        object.setString(QStringLiteral("StagingDirectory"), CVYNData::defaultStagingDirectory());
    // Set last, so the running version replaces one that came from the caller, the record or the
    // defaults file.
    object.setString(QStringLiteral("ServiceVersion"), QLatin1String(vynconst::kVersionRecord));
    return putVYNNamespace(object, etag);
}

int CZEPAdapter::putSettingsNamespace(const CNVToolsSettingsNS &object, QString &etag)
{
    return writeValidated(*this, object, vynconst::kNamespaceSettings, etag, "Failed to put into vyn settings name space");
}

int CZEPAdapter::putDefaultSettingsNamespace(CNVToolsSettingsNS &object, QString &etag)
{
    // The result is not needed: without a record or a file the caller's own members are sent,
    // provided they validate.
    addDefaults(object, QStringLiteral("CVYNSettingsData"), links().settingsDefaultsFile);
    return putSettingsNamespace(object, etag);
}

int CZEPAdapter::putTaskSettingsNamespace(const CTaskSettingsNS &object, QString &etag)
{
    return writeValidated(*this, object, vynconst::kNamespaceTaskSettings, etag,
                          "Failed to put into vyn tasksettings name space");
}

int CZEPAdapter::putInitialTaskSettings(CTaskSettingsNS &object)
{
    const QString path = QDir::cleanPath(CGlobal::programDirectory().filePath(QLatin1String(vynconst::kTaskSettingsFile)));
    // The file's members replace those of the object, unlike addDefaults, which keeps the
    // caller's. Without the file nothing is sent.
    if (getHIntentFromJSONFile(path, object) != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to read initial values from %1").arg(path));
        return 1;
    }
    QString etag;
    return putTaskSettingsNamespace(object, etag);
}

int CZEPAdapter::putSystemInventoryNamespace(const CNVToolsSystemInventoryNS &object, QString &etag)
{
    return writeNamespace(object, QLatin1String(vynconst::kNamespaceSystemInventory), QLatin1String(vynconst::kVerbPut),
                          etag);
}

int CZEPAdapter::putDefaultSystemInventory(CNVToolsSystemInventoryNS &object, QString &etag)
{
    // No defaults file is named, so the page is filled from the local record or not at all.
    addDefaults(object, QStringLiteral("CSystemInventory"), QString());
    return putSystemInventoryNamespace(object, etag);
}

int CZEPAdapter::putDeployResultsNamespace(const CHIntent &object, QString &etag)
{
    return writeNamespace(object, QStringLiteral("DeployResults"), QLatin1String(vynconst::kVerbPut), etag);
}

int CZEPAdapter::patchApplianceTaskSettings(const CMXTaskSettingsNS &object, QString &etag)
{
    return writeNamespace(object, QLatin1String(vynconst::kNamespaceNvServerSettings), QLatin1String(vynconst::kVerbPatch),
                          etag, QLatin1String(vynconst::kNamespaceMxTaskSettings));
}

int CZEPAdapter::patchField(const CHIntent &source, const QString &member, int typeCode, QString &etag,
                            const QString &name, const QString &subName)
{
    // The body holds this one member, so the PATCH leaves the rest of the page alone. A member
    // that is missing from source, or has another type, ends in 1 without a request.
    CHIntent body;
    if (!copyTypedField(source, body, member, typeCode))
        return 1;
    return writeNamespace(body, name, QLatin1String(vynconst::kVerbPatch), etag, subName);
}

int CZEPAdapter::patchServerSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag)
{
    return patchField(source, name, typeCode, etag, QLatin1String(vynconst::kNamespaceNvServerSettings),
                      QLatin1String(vynconst::kNamespaceBaselineSettings));
}

int CZEPAdapter::patchSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag)
{
    return patchField(source, name, typeCode, etag, QLatin1String(vynconst::kNamespaceSettings));
}

int CZEPAdapter::patchVYNField(const CHIntent &source, const QString &name, int typeCode, QString &etag)
{
    return patchField(source, name, typeCode, etag, QString());
}

int CZEPAdapter::patchTaskSettingsField(const CHIntent &source, const QString &name, int typeCode, QString &etag)
{
    return patchField(source, name, typeCode, etag, QLatin1String(vynconst::kNamespaceTaskSettings));
}

int CZEPAdapter::getVYNNamespace(CNVToolsNS &object, QString &etag)
{
    // NotFound is handed on for this page, whereas the settings and task settings pages turn it
    // into 1.
    return readValidated(*this, object, "", etag, {CRedfishLib::NoContent, CRedfishLib::NotFound, 110},
                         "Failed to get data from vyn name space");
}

int CZEPAdapter::getSettingsNamespace(CNVToolsSettingsNS &object, QString &etag)
{
    return readValidated(*this, object, vynconst::kNamespaceSettings, etag, {CRedfishLib::NoContent, 110},
                         "Failed to get data from vyn settings name space");
}

int CZEPAdapter::getTaskSettingsNamespace(CTaskSettingsNS &object, QString &etag)
{
    return readValidated(*this, object, vynconst::kNamespaceTaskSettings, etag, {CRedfishLib::NoContent, 110},
                         "Failed to get data from vyn tasksettings name space");
}

int CZEPAdapter::getSystemInventoryNamespace(CNVToolsSystemInventoryNS &object, QString &etag)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Reading from SystemInventory ZEP"));
    return readNamespace(QLatin1String(vynconst::kNamespaceSystemInventory), object, etag);
}

int CZEPAdapter::getServerSettingsNamespace(COperatingSystemSettingsNS &object, QString &etag)
{
    return readNamespace(QLatin1String(vynconst::kNamespaceNvServerSettings), object, etag,
                         QLatin1String(vynconst::kNamespaceBaselineSettings));
}

int CZEPAdapter::getApplianceTaskSettingsNamespace(CMXTaskSettingsNS &object, QString &etag)
{
    return readNamespace(QLatin1String(vynconst::kNamespaceNvServerSettings), object, etag,
                         QLatin1String(vynconst::kNamespaceMxTaskSettings));
}

int CZEPAdapter::getDeployResultsNamespace(CHIntent &object, QString &etag)
{
    return readNamespace(QStringLiteral("DeployResults"), object, etag);
}

int CZEPAdapter::getTaskQueueNamespace(CTESKTaskQueueNS &object, QString &etag)
{
    // The older dialect is answered with 0 and an untouched object, so callers cannot tell this
    // case from a successful read by the code.
    if (!isRedfish()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Skip reading Tesk Task Queue as system is not a Mk10 system"));
        return 0;
    }
    CTESKTaskQueueNS fresh;
    const int result = readNamespace(QLatin1String(vynconst::kNamespaceUpdateTaskQueue), fresh, etag);
    if (result == 0)
        object = fresh;
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to get data from tesk task queue name space"));
    return result;
}

namespace {

// Steps of the registration that a recovery file names.
const int kStepRoot = 5;
const int kStepSettings = 4;
const int kStepTaskSettings = 2;
// recoverRegistration compares the stored number with this value alone. The step numbers above
// lead to the same repair, whichever of them the file names.
const int kNothingToRecover = 1;

// A data file named "../data/..." of the program directory, by absolute path.
QString dataPath(const QString &file)
{
    // cleanPath resolves the "..": with a program directory of /opt/vyn/bin,
    // "../data/VYNProvider.json" becomes /opt/vyn/data/VYNProvider.json.
    return QDir::cleanPath(CGlobal::programDirectory().absoluteFilePath(file));
}

// A data file read whole; 1 when it cannot be.
int readDataFile(const QString &file, QByteArray &bytes)
{
    char *buffer = nullptr;
    int length = 0;
    const int result = CGlobal::readFileToBuffer(dataPath(file), buffer, length);
    // This QByteArray constructor copies the bytes, so the buffer can be freed right after. The
    // free below also covers the failure path, where a null pointer does no harm.
    if (result == 0)
        bytes = QByteArray(buffer, length);
    std::free(buffer);
    return result;
}

bool endsWithPiece(const QString &link, const char *piece, bool legacy)
{
    QString end = QLatin1String(piece);
    if (legacy)
        end.chop(1); // the older links have no closing slash
    return link.endsWith(end, Qt::CaseInsensitive);
}

} // namespace

void CZEPAdapter::setRegisteredThisRun()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    m_state->registeredThisRun = true;
}

int CZEPAdapter::registerProvider(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory,
                                  bool force)
{
    // The flag is read in a block of its own, so the mutex is not held here during the requests of
    // the registration.
    bool registered = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        registered = m_state->registeredThisRun;
    }
    const int result = force || !registered ? registerPages(root, settings, inventory) : 0;
    // Runs whether the registration was made, skipped or failed: a recovery file may be left from
    // an earlier run or have been written just now by undoRegistration.
    recoverRegistration();
    return result;
}

// Posts the provider, then fills its pages in order: root, settings, inventory, task settings. The
// first failure among root, settings and task settings ends the filling; the descriptions are
// published only when those three are in place.
int CZEPAdapter::registerPages(CNVToolsNS &root, CNVToolsSettingsNS &settings, CNVToolsSystemInventoryNS &inventory)
{
    VYN_LOG(CLogger::Info, QStringLiteral("VYN is not registered in TESK. Registering as a provider"));
    QString etag;
    int result = postProvider(etag);
    // Has to be read straight after the POST, since each later write overwrites it. result is the
    // code of the read-back, posted that of the POST.
    const int posted = lastWriteResult();
    // A refused POST counts only when the read-back lists the agent's entry: it was there already.
    const bool created = result == CRedfishLib::Success && posted == CRedfishLib::Success;
    if (result == CRedfishLib::Success && !created && !agentProviderListed())
        result = posted;
    if (result != CRedfishLib::Success) {
        diagnoseCommunicationFailure();
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to register VYN as external provider"));
        return result;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("TESK registration successful"));
    int failedStep = 0;
    if ((result = putDefaultVYNNamespace(root, etag)) != CRedfishLib::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to PUT values to VYN.json page"));
        failedStep = kStepRoot;
    } else if ((result = putDefaultSettingsNamespace(settings, etag)) != CRedfishLib::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to PUT values to Vyn Settings page"));
        failedStep = kStepSettings;
    } else {
        // A failed inventory page is only logged and does not undo the registration.
        if (putDefaultSystemInventory(inventory, etag) != CRedfishLib::Success)
            VYN_LOG(CLogger::Info, QStringLiteral("Unable to PUT default value in nvvyn/systeminventory namespace"));
        CTaskSettingsNS taskSettings;
        if ((result = putInitialTaskSettings(taskSettings)) != CRedfishLib::Success) {
            VYN_LOG(CLogger::Error, QStringLiteral("Failed to PUT values to Vyn tasksettings page"));
            failedStep = kStepTaskSettings;
        }
    }
    // The provider is taken back only when this call created it. One that existed before stays,
    // even if its pages could not be written.
    if (failedStep != 0)
        return created ? undoRegistration(failedStep, result) : result;
    publishDescriptions(etag);
    VYN_LOG(CLogger::Info, QStringLiteral("Namespace path=%1\n").arg(links().rootResource));
    setRegisteredThisRun();
    return CRedfishLib::Success;
}

void CZEPAdapter::completeRegistration()
{
    QString etag;
    // The descriptions are sent only if the task settings page was missing and has now been
    // written; a complete registration costs a single read.
    if (putMissingTaskSettings())
        publishDescriptions(etag);
}

void CZEPAdapter::finishPendingRegistration()
{
    if (!QFile::exists(dataPath(QLatin1String(vynconst::kRegisterSequenceFile))))
        return;
    // The result does not matter here, because recoverRegistration publishes the registries and
    // schemas in either case.
    putMissingTaskSettings();
    recoverRegistration();
}

bool CZEPAdapter::putMissingTaskSettings()
{
    CTaskSettingsNS taskSettings;
    QString etag;
    // NoContent is the sign of a registered provider whose page was not filled. Any other outcome,
    // a good page as well as an error, returns false and writes nothing.
    if (getTaskSettingsNamespace(taskSettings, etag) != CRedfishLib::NoContent)
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("The VYN registration did not create all of its pages, completing it"));
    CTaskSettingsNS initial;
    if (putInitialTaskSettings(initial) == CRedfishLib::Success)
        return true;
    VYN_LOG(CLogger::Error, QStringLiteral("Failed to PUT values to Vyn tasksettings page"));
    return false;
}

void CZEPAdapter::publishDescriptions(QString &etag)
{
    if (registerRegistries(etag) != CRedfishLib::Success)
        VYN_LOG(CLogger::Warn, QStringLiteral("Failed to PUT values to %1 registries").arg(links().registryEn));
    if (registerSchemas(etag) != CRedfishLib::Success)
        VYN_LOG(CLogger::Warn, QStringLiteral("Failed to PUT values to %1 schemas").arg(links().schemaRootEn));
}

bool CZEPAdapter::agentProviderListed()
{
    QString provider, root, type, appliance;
    // findProvider fills root only for an entry that also has a type, so a bare link does not
    // count as the agent's registration.
    return getProviderUri(provider, root, type, appliance) == CRedfishLib::Success && !root.isEmpty();
}

// A page of a provider this call created failed: the provider goes again, or a recovery file
// names the step. The page's code stands when the provider could be deleted, and when no
// provider entry was found to delete (a failed undo all the same).
int CZEPAdapter::undoRegistration(int failedStep, int pageResult)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Failed to create one of the VYN pages, trying to deregister VYN provider"));
    QString etag;
    bool found = false;
    const int deleted = deregisterProvider(etag, found);
    if (deleted == CRedfishLib::Success && found) {
        VYN_LOG(CLogger::Info, QStringLiteral("VYN provider deregistered successfully"));
        VYN_LOG(CLogger::Info, QStringLiteral("Namespace path=%1\n").arg(links().rootResource));
        // Although the provider is gone, the run is marked as registered, so registerProvider does
        // not repeat an attempt that has just failed unless force is given.
        setRegisteredThisRun();
        return pageResult;
    }
    VYN_LOG(CLogger::Error, QStringLiteral("Failed to deregister the external provider VYN"));
    CHIntent sequence;
    sequence.setLongLong(QLatin1String(vynconst::kKeyRegisterSequence), failedStep);
    const QString path = dataPath(QLatin1String(vynconst::kRegisterSequenceFile));
    if (CGlobal::writeToFile(sequence.toJsonText(), path))
        VYN_LOG(CLogger::Error, QStringLiteral("Recovery file %1 is created").arg(path));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Recovery file %1 creation failed").arg(path));
    VYN_LOG(CLogger::Info, QStringLiteral("Internal error occurred while VYN provider registration, but not able to "
                                          "deregister VYN provider"));
    return deleted != CRedfishLib::Success ? deleted : pageResult;
}

// The result is the code of the read-back of the provider list, or Failure without a request when
// the description file cannot be read.
int CZEPAdapter::postProvider(QString &etag)
{
    const QString file = dataPath(links().providerFile);
    CHIntent body;
    if (getHIntentFromJSONFile(file, body) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to read the provider description %1").arg(file));
        return CRedfishLib::Failure;
    }
    QByteArray answer;
    return performRequest(QLatin1String(vynconst::kVerbPost), links().providers, answer, etag, body);
}

int CZEPAdapter::deregisterProvider(QString &etag)
{
    bool found = false;
    return deregisterProvider(etag, found);
}

int CZEPAdapter::deregisterProvider(QString &etag, bool &found)
{
    QString provider, root, type, appliance;
    const int searched = getProviderUri(provider, root, type, appliance);
    // Success with found false means that the controller listed its providers and the agent's was
    // not among them. Nothing is deleted then, and undoRegistration treats the case as a failed
    // undo.
    found = searched == CRedfishLib::Success && !provider.isEmpty();
    return found ? deleteResource(provider, etag) : searched;
}

// A DELETE answered "204 No Content" succeeded like one answered 200.
int CZEPAdapter::deleteResource(const QString &link, QString &etag)
{
    QByteArray answer;
    const int result = performRequest(QLatin1String(vynconst::kVerbDelete), link, answer, etag, CHIntent());
    return result == CRedfishLib::NoContent ? int(CRedfishLib::Success) : result;
}

bool CZEPAdapter::isProviderRegistered(QString &etag)
{
    CHIntent root;
    // The empty name addresses the agent's root page, and being able to read it counts as being
    // registered.
    return readNamespace(QString(), root, etag) == CRedfishLib::Success;
}

// Both registries are read before anything is sent; both are uploaded, and the first failure
// is the result.
int CZEPAdapter::registerRegistries(QString &)
{
    QByteArray english, japanese;
    int result = readDataFile(links().registryFileEn, english);
    if (result == 0)
        result = readDataFile(links().registryFileJp, japanese);
    if (result != 0)
        return result;
    const int first = uploadTo({links().registryEn}, english);
    const int second = uploadTo({links().registryJp}, japanese);
    return first != CRedfishLib::Success ? first : second;
}

int CZEPAdapter::registerSchemas(QString &)
{
    const CLinks &l = links();
    const struct
    {
        // Must stay in the order of the initialisers below. Each file is sent unchanged to the
        // Japanese link and then to the English one.
        QString file, japanese, english;
    } schemas[] = {
        {l.schemaFileRoot, l.schemaRootJp, l.schemaRootEn},
        {l.schemaFileSettings, l.schemaSettingsJp, l.schemaSettingsEn},
        {l.schemaFileTaskSettings, l.schemaTaskSettingsJp, l.schemaTaskSettingsEn},
        {l.schemaFileInventory, l.schemaInventoryJp, l.schemaInventoryEn},
    };
    for (const auto &schema : schemas) {
        QByteArray bytes;
        int result = readDataFile(schema.file, bytes);
        if (result == 0)
            result = uploadTo({schema.japanese, schema.english}, bytes);
        // The first failure ends the work; schemas uploaded before it stay on the controller, and
        // a recovery run sends them again.
        if (result != 0)
            return result;
    }
    return CRedfishLib::Success;
}

// The bytes to each link in turn; the first failure ends the uploads.
int CZEPAdapter::uploadTo(const QStringList &targets, const QByteArray &bytes)
{
    for (const QString &link : targets) {
        QByteArray answer;
        const int result = putCompressedFile(QLatin1String(vynconst::kVerbPut), link, answer, bytes.constData(),
                                             bytes.size());
        if (result != CRedfishLib::Success) {
            VYN_LOG(CLogger::Info, QStringLiteral("Failed to register schema for %1").arg(link));
            return result;
        }
    }
    return CRedfishLib::Success;
}

int CZEPAdapter::putCompressedFile(const QString &verb, const QString &link, QByteArray &answer, const char *data,
                                   qint64 size)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Performing %1 onto %2").arg(verb, link));
    // Goes to the library directly instead of through executeRESTCall, so an upload is sent once,
    // without retries, read-back or a change of lastWriteResult.
    return underRequestLock([&] {
        if (!ensureRequestObject()) {
            VYN_LOG(CLogger::Info, QStringLiteral("Failed to initialize m_redfishlib object"));
            return int(CRedfishLib::Failure);
        }
        CRedfishLib &lib = *m_state->redfishLib;
        const int result = lib.putCompressed(link, data, size, isRedfish());
        // Copied while the lock is still held, because the next request through the shared object
        // replaces its last response.
        answer = QByteArray(lib.lastResponse().body.CStr(), int(lib.lastResponse().body.Length()));
        return result;
    });
}

// Publishes the registries and schemas again when a recovery file exists. A failed step leaves the
// file in place, so that the next call makes another attempt; it is removed once both are
// published.
void CZEPAdapter::recoverRegistration()
{
    const QString path = dataPath(QLatin1String(vynconst::kRegisterSequenceFile));
    if (!QFile::exists(path))
        return;
    VYN_LOG(CLogger::Info,
            QStringLiteral("VYN recovery file %1 exists attempting to recover message catalogue and schema files").arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence) != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to read from file %1").arg(QLatin1String(vynconst::kRegisterSequenceFile)));
        return;
    }
    bool ok = false;
    // Leaves the file where it is: it exists, but says that there is nothing to do.
    if (sequence.getLongLong(QLatin1String(vynconst::kKeyRegisterSequence), ok) == kNothingToRecover)
        return;
    QString etag;
    if (registerRegistries(etag) != CRedfishLib::Success) {
        VYN_LOG(CLogger::Error, QStringLiteral("VYN Message Catalog registration failed"));
        return;
    }
    // The file stays until both the registries and the schemas are published.
    if (registerSchemas(etag) != CRedfishLib::Success) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Failed to PUT values to %1 schemas").arg(links().schemaRootEn));
        return;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("VYN Message Catalog or schema registration is success during recovery attempt"));
    if (!CGlobal::removeFile(path))
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to delete file %1").arg(path));
}

int CZEPAdapter::getProviderUri(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink)
{
    QString etag;
    return isRedfish() ? findProviderUri(providerLink, rootLink, type, applianceLink, etag)
                       : findProviderUriLegacy(providerLink, rootLink, type, applianceLink, etag);
}

int CZEPAdapter::findProviderUri(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink,
                                 QString &etag)
{
    return findProvider(providerLink, rootLink, type, applianceLink, etag, false);
}

int CZEPAdapter::findProviderUriLegacy(QString &providerLink, QString &rootLink, QString &type,
                                       QString &applianceLink, QString &etag)
{
    return findProvider(providerLink, rootLink, type, applianceLink, etag, true);
}

// Each member's resources up to the first that is the agent's root or the appliance's; the
// walk ends once a root with its type and an appliance link are known.
int CZEPAdapter::findProvider(QString &providerLink, QString &rootLink, QString &type, QString &applianceLink,
                              QString &etag, bool legacy)
{
    HSharedPtr providers;
    int result = readResource(links().providers, providers, etag);
    if (result != CRedfishLib::Success)
        return result;
    const QString key = legacy ? QLatin1String(vynconst::kKeyHref) : QLatin1String(vynconst::kKeyOdataId);
    for (const QString &memberLink : memberLinks(providers, legacy)) {
        // The outputs are not cleared at the start, so callers pass empty texts; links filled
        // beforehand would end the walk before the first member.
        if (!rootLink.isEmpty() && !applianceLink.isEmpty())
            break;
        HSharedPtr member;
        // An unreadable member ends the search with its code, unlike the search for virtual media,
        // since the agent's entry might be the one that was not seen.
        if ((result = readResource(memberLink, member, etag)) != CRedfishLib::Success)
            return result;
        bool ok = false;
        for (const HSharedPtr &resource : member->getHIntentList(QLatin1String(vynconst::kKeyResources), ok)) {
            const QString link = resource ? resource->getString(key, ok) : QString();
            if (endsWithPiece(link, vynconst::kPathPieceNvVyn, legacy)) {
                // The agent's resource without a type as text sets nothing, but still ends the
                // look through this member's resources.
                if (resource->memberType(QLatin1String(vynconst::kKeyType)) == QMetaType::QString) {
                    rootLink = link;
                    type = resource->getString(QLatin1String(vynconst::kKeyType), ok);
                    // Set together with the root link, so it names the provider entry that owns
                    // the agent's page. This is the link that deregisterProvider deletes; an
                    // appliance entry does not set it.
                    providerLink = memberLink;
                }
                break;
            }
            if (endsWithPiece(link, vynconst::kPathPieceNvServerSettings, legacy)) {
                applianceLink = link;
                break;
            }
        }
    }
    // Success says that the list was walked, not that an entry was found; callers have to test the
    // links for being empty.
    return CRedfishLib::Success;
}

void CZEPAdapter::setToolSessionLocation(const QString &location)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    m_state->toolSessionLocation = location;
}

// The tool session's location, as a path when it came as a whole link.
int CZEPAdapter::deleteSession(QString &etag)
{
    QString location;
    {
        // The location is copied under the mutex and the request is made without it. With no
        // location known, Failure is returned and nothing is sent.
        std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
        location = m_state->toolSessionLocation;
    }
    if (location.isEmpty())
        return CRedfishLib::Failure;
    const QUrl url(location);
    const QString link = url.scheme().isEmpty() ? location : url.path();
    const int result = deleteResource(link, etag);
    if (result == CRedfishLib::Success)
        VYN_LOG(CLogger::Info, QStringLiteral("Session deleted succesfully"));
    return result;
}

// ---- the REST command-line tool ----

namespace {

// These verbs are judged by the tool's return code instead of an HTTP status, take other arguments
// and run without a session id.
bool isTransferVerb(const QString &verb)
{
    return verb.compare(QLatin1String("nvcrate"), Qt::CaseInsensitive) == 0
        || verb.compare(QLatin1String("downloadcomp"), Qt::CaseInsensitive) == 0;
}

int resultOfStatus(const QString &status, const QString &verb, const QString &text)
{
    // The results decide about a second run: 500 becomes 18, which runRESTTool repeats, while 412
    // becomes 17 and 404 becomes 72, which it does not.
    static const QHash<QString, int> results{{"201", 0},  {"412", 17}, {"500", 18}, {"204", 20},
                                             {"400", 21}, {"401", 22}, {"404", 72}, {"415", 99}};
    // A rawget with status 200 but no brace in its output brought no JSON, so it is turned into
    // 23, one of the results that are tried again.
    if (status == QLatin1String("200"))
        return verb == QLatin1String("rawget") && !text.contains(QLatin1Char('{')) ? 23 : 0;
    // Any status not in the table gives 32, and so does an output without a status, for which the
    // text is empty.
    return results.value(status, 32);
}

// The tool's output without the values of its session tokens, header or JSON member, in any case.
QString withoutTokens(const QString &text)
{
    // Covers a header line such as X-Auth-Token: abc up to its end and a JSON member such as
    // "x-auth-token": "abc". The closing quote is optional, so a value cut off in the middle is
    // matched too. The name is removed along with the value.
    static const QRegularExpression token(QStringLiteral("\"?x-auth-token\"?\\s*:\\s*(\"[^\"]*\"?|[^\\r\\n]*)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return QString(text).remove(token);
}

// Created exclusively, readable by its owner only; false when it cannot be written whole.
bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor == -1)
        return false;
    // A short write counts as a failure, and the partial file is deleted below, so the tool is not
    // started with half a payload.
    const bool written = ::write(descriptor, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(descriptor);
    if (!written)
        ::unlink(QFile::encodeName(path).constData());
    return written;
}

} // namespace

QString CZEPAdapter::buildPayloadLogFileName(const QString &directory)
{
    const QDateTime now = CClock::instance().now();
    // The milliseconds keep two logins within one second apart, which matters because
    // writePrivateFile refuses a name that exists. At 14:05:09.042 the time part reads
    // 14-05-09-42, since a single z writes no leading zeros.
    const QString name = QStringLiteral("JsonPayload_%1_%2_%3.txt")
                             .arg(now.toString(QStringLiteral("dd-MM-yyyy")), now.toString(QStringLiteral("hh-mm-ss-z")),
                                  QLatin1String(CGlobal::isServiceMode() ? "service" : "ondemand"));
    return QDir(directory).filePath(name);
}

int CZEPAdapter::parseRESTToolOutput(const QString &verb, const QByteArray &output)
{
    // Built from the bare pointer, so the text ends at the first zero byte of the output.
    const QString text = QString::fromUtf8(output.constData());
    const QString code = QRegularExpression(QStringLiteral("TESKREST return code: (\\d+)")).match(text).captured(1);
    // Tested before the kind of verb, so this code gives 110 for transfers as well.
    if (code == QLatin1String("75"))
        return 110;
    // A transfer is successful only with a return code of 0; without a return code line code is
    // empty and the result is 32.
    if (isTransferVerb(verb))
        return code == QLatin1String("0") ? 0 : 32;
    // The first three digits in square brackets are taken as the HTTP status, so "[404]" gives 72
    // through resultOfStatus.
    return resultOfStatus(QRegularExpression(QStringLiteral("\\[([0-9]{3})\\]")).match(text).captured(1), verb, text);
}

QStringList CZEPAdapter::restToolCredentials() const
{
    const CState &s = *m_state;
    // Half a pair is treated as none. The tool then gets no credentials at all, instead of a user
    // name without a password.
    if (s.userName.isEmpty() || s.password.isEmpty())
        return QStringList();
    return {QStringLiteral("-u"), QString::fromLatin1(s.userName), QStringLiteral("-p"), QString::fromLatin1(s.password),
            QStringLiteral("--enc")};
}

bool CZEPAdapter::runRESTToolProcess(const QStringList &arguments, QByteArray &output, QByteArray &errorOutput) const
{
    const CState &s = *m_state;
    return !s.toolProgram.isEmpty()
        && CGlobal::runProcessMerged(CGlobal::hostPath(s.toolDirectory), CGlobal::hostPath(s.toolProgram), arguments,
                                     output, errorOutput, CToolTimeouts::restToolMs);
}

// Opens a session by having the tool post a payload file, and keeps the token and the location of
// the session from its answer. It changes the shared state without taking a lock, so the caller
// has to hold the request lock, as runRESTTool does.
int CZEPAdapter::loginWithRESTTool()
{
    CState &s = *m_state;
    const QString payload = buildPayloadLogFileName(CGlobal::hostPath(s.programDirectory));
    // Without a full pair, single blanks are sent in place of the user name and the password.
    const bool held = !s.userName.isEmpty() && !s.password.isEmpty();
    QJsonObject body{{"UserName", held ? QString::fromLatin1(s.userName) : QStringLiteral(" ")},
                     {"Password", held ? QString::fromLatin1(s.password) : QStringLiteral(" ")}};
    if (!writePrivateFile(payload, QJsonDocument(QJsonObject{{"path", s.links.sessions}, {"body", body}}).toJson())) {
        VYN_LOG(CLogger::Error, QString("Unable to create the payload file %1").arg(payload));
        return 1;
    }
    const QStringList arguments{QStringLiteral("--nologo"), QStringLiteral("rawpost"), payload,
                                QStringLiteral("--getheaders"), QStringLiteral("--service")};
    // Logged before the credentials are added in the call below, so they do not get into the log.
    VYN_LOG(CLogger::Info, arguments.join(QLatin1Char(' ')));
    QByteArray output, errorOutput;
    const bool ran = runRESTToolProcess(arguments + restToolCredentials(), output, errorOutput);
    // Removed straight after the run and before its outcome is looked at, so that none of the
    // returns below leaves the login data on the disk.
    CGlobal::removeFile(payload);
    if (!ran) {
        VYN_LOG(CLogger::Info, QStringLiteral("teskrest failed to execute"));
        return 1;
    }
    const int brace = output.indexOf('{');
    const QJsonObject answer = brace < 0 ? QJsonObject() : QJsonDocument::fromJson(output.mid(brace)).object();
    if (answer.isEmpty())
        return 1;
    // An empty token makes the next run of runRESTTool log in again.
    s.tesksessionid = answer.value(QLatin1String("x-auth-token")).toString();
    VYN_LOG(CLogger::Info, s.tesksessionid.isEmpty() ? QStringLiteral("Setting the m_tesksessionid failed")
                                                     : QStringLiteral("Setting the m_tesksessionid success"));
    // A result of 0 needs a location, but the token taken above stays in use either way, since
    // runRESTTool looks at the token and not at this result.
    if (!answer.contains(QLatin1String("location"))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Session location setting failed"));
        return 1;
    }
    s.toolSessionLocation = answer.value(QLatin1String("location")).toString();
    VYN_LOG(CLogger::Info, QString("Session location is : %1").arg(s.toolSessionLocation));
    return 0;
}

QStringList CZEPAdapter::restToolArguments(const QString &verb, const QString &target, bool binary, bool secondRun) const
{
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("--nologo")};
    if (secondRun)
        arguments << QStringLiteral("-d");
    arguments << verb;
    if (isTransferVerb(verb)) {
        if (target.contains(QLatin1Char(' ')))
            arguments << target.split(QLatin1Char(' '));
        // For transfers the binary flag matters for nvcrate alone; a download ignores it.
        if (binary && verb.compare(QLatin1String("nvcrate"), Qt::CaseInsensitive) == 0)
            arguments << QStringLiteral("--binfile");
        return arguments;
    }
    arguments << target << QStringLiteral("--getheaders") << QStringLiteral("--response") << QStringLiteral("--service");
    // Requests other than rawget name the provider on whose behalf they are made, and that name
    // differs between the dialects.
    if (verb != QLatin1String("rawget"))
        arguments << (m_state->redfish ? QStringLiteral("--providerid=VYN-PROVIDER")
                                       : QStringLiteral("--providerid=NVVYN-PROVIDER"));
    return arguments;
}

int CZEPAdapter::runRESTTool(const QString &verb, const QString &target, QByteArray &out, bool binary)
{
    // Held over both runs, the logins and the pause, so other users of the controller wait until
    // the operation is finished.
    const CRequestLock lock(*this);
    if (!lock.isHeld()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock teskrest.lock"));
        return 1;
    }
    CState &s = *m_state;
    int result = 1;
    // At most two runs; the second comes only after a result worth repeating and has the tool's -d
    // switch added.
    for (int run = 0; run < 2; ++run) {
        QByteArray errorOutput;
        // Cleared for each run, so the caller does not get the output of the first one when the
        // second fails to start.
        out.clear();
        if (s.tesksessionid.isEmpty())
            loginWithRESTTool();
        QStringList arguments = restToolArguments(verb, target, binary, run == 1);
        // The line is logged before credentials and session id are appended, which keeps both out
        // of the log. The order of these statements has to stay.
        VYN_LOG(CLogger::Info, arguments.join(QLatin1Char(' ')));
        arguments << restToolCredentials();
        if (!isTransferVerb(verb) && !s.tesksessionid.isEmpty())
            arguments << QStringLiteral("--sessionid=") + s.tesksessionid;
        if (!runRESTToolProcess(arguments, out, errorOutput)) {
            VYN_LOG(CLogger::Warn, QStringLiteral("teskrest failed to execute"));
            // result keeps its value: 1 if the first run did not start, the first run's result if
            // the second did not.
            break;
        }
        result = parseRESTToolOutput(verb, out);
        const QString text = QString::fromUtf8(out);
        // Either text shows that the session in use is no longer good. The new login replaces
        // tesksessionid, so a second run or the next call uses the new one; this run's result is
        // not changed by it.
        if (text.contains(QLatin1String("AutoLogin"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("Current session has expired or is invalid"), Qt::CaseInsensitive)) {
            VYN_LOG(CLogger::Info, QStringLiteral("AutoLogin is detected. VYN will now explicitly login to Tesk"));
            if (loginWithRESTTool() == 0)
                VYN_LOG(CLogger::Info, QStringLiteral("Tesk login successful"));
            else
                VYN_LOG(CLogger::Error, QStringLiteral("Failed to create session to Tesk"));
        }
        if (result != 0 && !out.isEmpty()) {
            // The output can contain session tokens, in headers or JSON, so both streams go
            // through withoutTokens first.
            VYN_LOG(CLogger::Info, withoutTokens(text));
            VYN_LOG(CLogger::Info, withoutTokens(QString::fromUtf8(errorOutput)));
        }
        // A second run follows only for the listed results, for example 18 from status 500, 22
        // from 401 or 32 from an unknown one. 21 from status 400 ends here, as do 72 and 110,
        // which are above 32.
        if (run == 1 || result == 0 || result > 32 || !QList<int>{18, 22, 23, 24, 32}.contains(result))
            break;
        sleepProcessingEvents(9000);
        VYN_LOG(CLogger::Info, QString("Trying the operation %1 again").arg(verb));
    }
    return result;
}
