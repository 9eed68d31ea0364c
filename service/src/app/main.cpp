// vyn: the entry. It decides between the service and one on-demand command, prepares what both
// need, refuses to start in a few fixed situations and turns the outcome into the exit status.
#include "app/command.h"
#include "app/nvtools.h"
#include "app/nvtoolsapplication.h"
#include "global/global.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "migrationsequence/migrationsequence.h"
#include "platform/auditlog.h"
#include "rest/zepinterface.h"

#include <QElapsedTimer>

#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kUpgradeWaitMs = 1200000;
constexpr int kUpgradeWaitStepMs = 10000;

// The argument vector handed to the application object, copied: the received one, or "vyn " and
// "/svc" when the first argument is missing or empty.
struct CHandedArguments
{
    CHandedArguments(int argc, char **argv)
    {
        if (argc > 1 && argv[1][0] != '\0')
            m_texts.assign(argv, argv + argc);
        else
            m_texts = {"vyn ", "/svc"};
        for (std::string &text : m_texts)
            vector.push_back(text.data());
        count = int(vector.size());
        vector.push_back(nullptr);
    }
    QString firstArgument() const { return QString::fromLocal8Bit(vector[1]); }

    int count = 0;
    std::vector<char *> vector;

private:
    std::vector<std::string> m_texts;
};

// What the program installs in the common code at start.
void installImplementations()
{
    static CNVKOLLogCollector logCollector;
    static CZEPOfflineLogGatherer offlineLogGatherer;
    CAuditLogInterface::setFactory([] { return std::make_unique<CAuditLog>(); });
    CKOLLogCollector::install(&logCollector);
    CGlobal::setOfflineLogGatherer(&offlineLogGatherer);
}

int environmentFlag(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok, 10);
    return ok ? value : 0;
}

[[noreturn]] void refuse(const QString &text, const QString &logText)
{
    VYN_LOG(CLogger::Info, logText);
    CGlobal::printMessage(text, true);
    std::exit(1);
}

bool loadOpenSsl()
{
    if (CGlobal::loadLibcrypto3() != 1)
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("OpenSSL 3.x library could not be loaded. Checking for OpenSSL 1.x library.\n"));
    if (CGlobal::loadLibcrypto1() != 1)
        return true;
    VYN_LOG(CLogger::Error, QStringLiteral("Error While loading OpenSSL library"));
    CGlobal::printMessage(QStringLiteral("Error While loading OpenSSL library"), true);
    return false;
}

// "/waitforupgrade": waits while an on-demand command holds its lock, at most 20 minutes, then ends.
[[noreturn]] void waitForUpgrade()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kUpgradeWaitMs && CGlobal::isOnDemandLockHeld())
        CGlobal::sleepMilliseconds(kUpgradeWaitStepMs);
    std::exit(1);
}

void checkSingleInstance(bool service, const QString &firstArgument)
{
    if (service) {
        if (CGlobal::isAnotherInstanceRunning(0)) {
            const QString text = QStringLiteral("Another Instance of iVYN service is running already.");
            refuse(text, text);
        }
        return;
    }
    QString tempPath;
    if (!CGlobal::getTempPath(tempPath))
        return;
    if (isInstallerLockHeld(tempPath) && !firstArgumentHas(firstArgument, "-installer")
        && !firstArgumentHas(firstArgument, "-migratedb"))
        refuse(QStringLiteral("VYN installation is in progress, please retry the command later."),
               QStringLiteral("VYN installation is in progress, please retry the command later\n"));
    if (CGlobal::isAnotherInstanceRunning(1)) {
        const QString text = QStringLiteral("Another Instance of iVYN ondemand instance is running already / update "
                                            "through iVYN is happening in background. Please retry the command later");
        refuse(text, text);
    }
}

// The state migration; "-migratedb" ends the process whatever the migration's result.
void migrateState(CMigrationSequence &migration, const QString &firstArgument)
{
    const QString failed = QStringLiteral("Error While migrating database");
    if (firstArgumentHas(firstArgument, "-migratedb")) {
        if (migration.migrateFromPreviousInstall() == 1)
            VYN_LOG(CLogger::Error, failed);
        std::exit(1);
    }
    if (migration.migrateLocalState() == 1)
        VYN_LOG(CLogger::Error, failed);
}

// The command's exit status; what it throws is logged and printed, and the audit log is flushed.
int runCommand(CNVTOOLSApplication &application, bool &flushAudit)
{
    int status = 1;
    try {
        status = exitStatusOf(application.runOnDemandCommand());
    } catch (const std::exception &e) {
        VYN_LOG(CLogger::Error, QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
        CGlobal::printMessage(QString::fromUtf8(e.what()), true);
        flushAudit = true;
    } catch (...) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unknown application error\n"));
        CGlobal::printMessage(QStringLiteral("Unknown application error"), true);
        flushAudit = true;
    }
    if (CGlobal::releaseLockFile(1) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to release onDemand lock file\n"));
    return status;
}

// Steps 11 to 16 of the start: the upgrade wait, the refusals, the migration and the run.
int runGuardedSteps(CNVTOOLSApplication &application, bool service, const QString &firstArgument,
                    std::unique_ptr<CMigrationSequence> &migration, bool &flushAudit)
{
    if (firstArgumentHas(firstArgument, "/waitforupgrade"))
        waitForUpgrade();
    checkSingleInstance(service, firstArgument);
    VYN_LOG(CLogger::Info, QStringLiteral("Arguments=%1").arg(maskArguments({firstArgument})));
    migration = std::make_unique<CMigrationSequence>();
    migrateState(*migration, firstArgument);
    return service ? startOnLinuxAsService(applicationServiceSteps(application)) : runCommand(application, flushAudit);
}

int run(int argc, CHandedArguments &handed)
{
    const QString firstArgument = handed.firstArgument();
    qputenv("LANG", "en_US.utf8");
    bool service = firstArgumentHas(firstArgument, "/svc");
    CGlobal::setServiceMode(service);
    installImplementations();
    CGlobal::initLogging(service ? QStringLiteral("vynservice") : QStringLiteral("vyn"));

    const bool miniIso = environmentFlag("MINISOSOLVANE") == 1;
    const bool bootEnvironment = !miniIso && environmentFlag("SOLVANE") == 1;
    if (miniIso)
        VYN_AUDIT(CLogger::Info, QStringLiteral("MINISOSOLVANE flag is enabled"));
    CNVTOOLSApplication application(handed.count, handed.vector.data(), bootEnvironment,
                                    CGlobal::s_supportedController, miniIso);

    QString osName, osVersion;
    if (CGlobal::getOsVersion(osName, osVersion) && osVersion == QLatin1String("7.0.0")) {
        setEsxi700Host(true);
    } else if (argc == 1 && application.isStartupSelfUpdate()) {
        service = false;
        CGlobal::setServiceMode(false);
    }

    int status = 1;
    bool flushAudit = false;
    std::unique_ptr<CMigrationSequence> migration;
    if (!loadOpenSsl()) {
        setLogGatheringRequested(true);
        flushAudit = true;
    } else {
        try {
            status = runGuardedSteps(application, service, firstArgument, migration, flushAudit);
        } catch (const std::runtime_error &e) {
            VYN_LOG(CLogger::Error, QStringLiteral("Caught runtime error: %1").arg(QString::fromUtf8(e.what())));
            status = 1;
            flushAudit = true;
        }
    }

    migration.reset();
    if (isLogGatheringRequested())
        CGlobal::gatherLogsToController(QCoreApplication::applicationDirPath(), bootEnvironment,
                                        CGlobal::s_supportedController, miniIso);
    if (flushAudit && globalLogger())
        globalLogger()->flushAuditLog();
    CGlobal::closeLogs();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // The password leaves the process list before anything runs; the run reads the copy.
    CHandedArguments handed(argc, argv);
    hideCredentialArguments(argc, argv);
    openlog("vyn", LOG_CONS, LOG_DAEMON);
    CGlobal::checkSupportedController();
    if (!CGlobal::s_supportedController) {
        CGlobal::printMessage(QStringLiteral("VYN is not supported on pre-Mk10(Mk9/Mk8) systems."), true);
        return 1;
    }
    try {
        return run(argc, handed);
    } catch (const std::exception &e) {
        if (!globalLogger()) {
            CGlobal::printMessage(QString::fromUtf8(e.what()), true);
            return 1;
        }
        VYN_LOG(CLogger::Error, QStringLiteral("Caught runtime error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        if (!globalLogger()) {
            CGlobal::printMessage(QStringLiteral("Unknown application error"), true);
            return 1;
        }
        VYN_LOG(CLogger::Error, QStringLiteral("Unknown application error"));
    }
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
    CGlobal::closeLogs();
    return 1;
}
