#include "app/nvtools.h"

#include "app/nvtoolsapplication.h"
#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/redfishlib.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

#include <QCoreApplication>
#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

bool g_logGatheringRequested = false;

constexpr int kEventSliceMs = 1000;
constexpr int kWaitCycleMs = 5000;
constexpr int kDefaultPollingMinutes = 5;
constexpr int kSuccessResult = 34;
constexpr int kMinimumPollingMinutes = 2;
constexpr int kMaximumPollingMinutes = 1440;
constexpr int kStopSignals[] = {SIGUSR1, SIGTERM, SIGINT, SIGHUP};

// A text that the log and, when the logger exists, the controller's blackbox both receive.
void auditRecord(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

// Runs one step of the routine; what it throws is logged. False when it threw.
bool runGuarded(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const std::exception &e) {
        VYN_LOG(CLogger::Error, QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unknown application error\n"));
    }
    return false;
}

// Pid file gone, service state "Stopped", audit flushed: each step runs whatever the one before did,
// but the audit records go to a controller only when it answered the state write.
bool runStopSteps(const CServiceSteps &steps)
{
    bool clean = runGuarded([] { CGlobal::deleteLinuxServicePidFile(); });
    bool answered = true;
    clean = runGuarded([&] { answered = steps.setServiceState(QStringLiteral("Stopped")); }) && clean;
    if (!answered) {
        VYN_LOG(CLogger::Info, QStringLiteral("The controller did not answer; the audit records are not flushed\n"));
        return clean;
    }
    return runGuarded([] {
               if (CLogger *logger = globalLogger())
                   logger->flushAuditLog();
           }) && clean;
}

} // namespace

bool installSignalHandlers()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signalNumber : kStopSignals)
        sigaddset(&stopSignals, signalNumber);
    sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = killSignalHandler;
    sigemptyset(&action.sa_mask);
    // A call the signal interrupts (a request waiting for its lock or its answer) goes on; the
    // loop sees the flag once the tick is over.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kStopSignals)
        sigaction(signalNumber, &action, nullptr);
    return true;
}

void killSignalHandler(int)
{
    g_stopRequested.store(true);
}

bool isKillSignalReceived()
{
    return g_stopRequested.load();
}

void clearKillSignal()
{
    g_stopRequested.store(false);
}

void waitForMilliseconds(qint64 limit)
{
    CClockTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        CClock::instance().sleepMilliseconds(kWaitCycleMs);
        if (timer.elapsed() >= limit || isKillSignalReceived())
            return;
    }
}

int pollingIntervalInRange(int minutes)
{
    return minutes >= kMinimumPollingMinutes && minutes <= kMaximumPollingMinutes ? minutes : kDefaultPollingMinutes;
}

int readPollingIntervalMinutes(CVYNMetadataInterface &metadataInterface)
{
    try {
        return metadataInterface.getInteger(QLatin1String(vynconst::kNamespaceNvVyn),
                                            QStringLiteral("PollingIntervalInMinutes"));
    } catch (const std::exception &e) {
        VYN_LOG(CLogger::Error, QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
        return kDefaultPollingMinutes;
    } catch (...) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unknown application error\n"));
        return 0;
    }
}

// Between polls the service holds no channel node: the agent's commands may need them all.
void waitPollingInterval(CVYNMetadataInterface &metadataInterface)
{
    const int minutes = pollingIntervalInRange(readPollingIntervalMinutes(metadataInterface));
    metadataInterface.getZEPAdapter()->releaseChannelNodes();
    waitForMilliseconds(qint64(minutes) * 60);
}

CServiceSteps applicationServiceSteps(CNVTOOLSApplication &application)
{
    CServiceSteps steps;
    steps.tick = [&application] { application.pollOnce(); };
    steps.wait = [&application] { waitPollingInterval(*application.metadataInterface()); };
    steps.setServiceState = [&application](const QString &state) {
        application.setServiceState(state);
        const int result = application.zepAdapter()->lastWriteResult();
        return result != CRedfishLib::IoError && result != CRedfishLib::DriverMissing
            && result != CRedfishLib::AccessDenied;
    };
    return steps;
}

int startOnLinuxAsService(const CServiceSteps &steps)
{
    VYN_LOG(CLogger::Info, QStringLiteral("VYN: startOnLinuxAsService\n"));
    CGlobal::closeStandardFds();
    clearKillSignal();
    installSignalHandlers();
    const QString started = QStringLiteral("Service started\n");
    VYN_AUDIT(CLogger::Info, started);
    auditRecord(started);
    if (!CGlobal::writeLinuxServicePidToFile()) {
        VYN_LOG(CLogger::Error, QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"));
        return 1;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Starting polling loop\n"));
    const bool polled = runGuarded([&steps] {
        while (!isKillSignalReceived()) {
            steps.tick();
            steps.wait();
        }
    });
    if (polled) {
        const QString received = QStringLiteral("In killSignalHandler(); received kill signal\n");
        VYN_LOG(CLogger::Info, received);
        auditRecord(received);
        const QString stopped = QStringLiteral("Service stopped\n");
        VYN_AUDIT(CLogger::Info, stopped);
        auditRecord(stopped);
    }
    const bool stopped = runStopSteps(steps);
    return polled && stopped ? 0 : 1;
}

bool firstArgumentHas(const QString &firstArgument, const char *word)
{
    return firstArgument.contains(QLatin1String(word), Qt::CaseInsensitive);
}

bool isInstallerLockHeld(const QString &tempDirectory)
{
    const QByteArray path = QDir(tempDirectory).filePath(QStringLiteral("installer.lock")).toLocal8Bit();
    struct stat status;
    if (::lstat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return status.st_uid == 0 || status.st_uid == ::geteuid();
}

int exitStatusOf(int result)
{
    return result == 0 || result == kSuccessResult ? 0 : 1;
}

void hideCredentialArguments(int argc, char **argv)
{
    static const char kName[] = "TESKPASSWORD=";
    const size_t nameLength = sizeof kName - 1;
    for (int i = 0; i < argc && argv[i]; ++i) {
        char *text = argv[i];
        for (char *piece = text; *piece;) {
            const bool pieceStart = piece == text || piece[-1] == ' ';
            if (!pieceStart || ::strncasecmp(piece, kName, nameLength) != 0) {
                ++piece;
                continue;
            }
            for (piece += nameLength; *piece && *piece != ' '; ++piece)
                *piece = '*';
        }
    }
}

bool isLogGatheringRequested()
{
    return g_logGatheringRequested;
}

void setLogGatheringRequested(bool requested)
{
    g_logGatheringRequested = requested;
}
