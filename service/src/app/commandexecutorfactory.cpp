/*
 * Turns a command index and its parameter list into a ready-to-run executor, wiring in the
 * executors it calls as steps. Control runs from createCommandExecutor through the switch in build
 * to one builder per command, and these share smaller builders for the reboot, register,
 * deregister and deploy parts. The mode flags and interface pointers given to the constructor
 * reach the executors from here. Building is not free of effects: the deploy, deploy-reboot and
 * scheduled commands may write the Verify setting, and activation may check for a reboot, before
 * execute is called. A command should therefore be built only when it is about to run.
 */
#include "app/commandexecutorfactory.h"

#include "app/command.h"
#include "app/helpcommandexecutor.h"
#include "app/nvtoolslinuxservicemanager.h"
#include "app/startcommandexecutor.h"
#include "app/stopcommandexecutor.h"
#include "app/versioncommandexecutor.h"
#include "config/addcertificatecommandexecutor.h"
#include "config/clearteskcredscommandexecutor.h"
#include "config/configurecommandexecutor.h"
#include "config/deletecertificatecommandexecutor.h"
#include "config/deregistercommandexecutor.h"
#include "config/exportconfigcommandexecutor.h"
#include "config/highsecurityofflinedeploycommandexecutor.h"
#include "config/importconfigcommandexecutor.h"
#include "config/importconfigfromkdpcommandexecutor.h"
#include "config/importkeyscommandexecutor.h"
#include "config/registercommandexecutor.h"
#include "config/registerprovidercommandexecutor.h"
#include "config/setcommandexecutor.h"
#include "constants/constants.h"
#include "deploy/clearstagingdirectorycommandexecutor.h"
#include "deploy/installcommandexecutor.h"
#include "deploy/installfinishcommandexecutor.h"
#include "deploy/isselfupdatecommandexecutor.h"
#include "deploy/rebootcommandexecutor.h"
#include "deploy/recovercommandexecutor.h"
#include "deploy/schedulecommandexecutor.h"
#include "deploy/statuscommandexecutor.h"
#include "global/global.h"
#include "kol/stagecommandexecutor.h"
#include "kol/verifycommandexecutor.h"
#include "logger/logger.h"
#include "platform/securityutilitylinux.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"
#include "taskqueue/quarrinstatuscommandexecutor.h"
#include "taskqueue/teskqueuedupdateexecutor.h"

#include <QCoreApplication>

#include <stdexcept>

namespace {

// Each parameter is one intent holding two strings, its name under this key and its value under
// the next. createBackupExportExecutor builds a parameter of the same shape by hand, so both sides
// must keep using these keys.
const char kParameterName[] = "parameter_name";
const char kParameterValue[] = "parameter_value";
const char kVerify[] = "Verify";
// The two values written to the Verify field keep this mixed case; only the log text of
// writeVerifyChoice is lowered.
const char kAutoVerify[] = "autoVerify";
const char kNoAutoVerify[] = "noAutoVerify";
// Doubles as a selector: createBackupExportExecutor compares its file name with this one, case
// included, to choose the target directory.
const char kSettingsBackup[] = "backup_cfg.dat";

// Whether the parameter is named so, without regard to case; a missing name matches nothing.
bool isNamed(const HSharedPtr &parameter, const char *name)
{
    // Lists may hold null entries; this test lets the callers loop over them without checking each
    // one.
    if (!parameter)
        return false;
    bool ok = false;
    const QString given = parameter->getString(QLatin1String(kParameterName), ok);
    return given.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// For options that may stand at any position. With the list "force", "short", a search for "short"
// succeeds here but fails in firstNamed.
bool anyNamed(const HIntentList &parameters, const char *name)
{
    for (const HSharedPtr &parameter : parameters) {
        if (isNamed(parameter, name))
            return true;
    }
    return false;
}

// For options that count only in first place; an empty list gives false, so callers need no check
// of their own before asking.
bool firstNamed(const HIntentList &parameters, const char *name)
{
    return !parameters.isEmpty() && isNamed(parameters.first(), name);
}

// The first parameter's "vynreturncode" value, trimmed, or the default.
QString returnCodeText(const HIntentList &parameters, const QString &defaultText)
{
    // Past this test the list is known to be non-empty and its first entry non-null, which the
    // dereference below relies on.
    if (!firstNamed(parameters, "vynreturncode"))
        return defaultText;
    bool ok = false;
    // Whether the value was present is not examined, so the default covers only a parameter that
    // is absent or not in first place. A value of " 0 " comes back as "0".
    return parameters.first()->getString(QLatin1String(kParameterValue), ok).trimmed();
}

// Qt needs the application object to exist before it can give this path, so register and set
// commands must be built after QCoreApplication has been constructed.
QString executablePath()
{
    return QCoreApplication::applicationFilePath();
}

} // namespace

// The values are matched to the fields of CDeployFlags by position and are all bool, so reordering
// the fields would change their meaning without a compile error. The fifth is the reboot after the
// deploy, the same place buildScheduledRun fills from the Mode setting.
const CCommandExecutorFactory::CDeployFlags CCommandExecutorFactory::kRebootingDeploy{
    false, false, true, true, true, false};
// Keeps only the reboot after the deploy: no confirmation, no boot environment, and register and
// verify not marked as steps.
const CCommandExecutorFactory::CDeployFlags CCommandExecutorFactory::kRecoveryDeploy{
    false, false, false, false, true, false};

// Keeps plain pointers and takes no ownership. The same pointers are handed on to the executors,
// so the interfaces must outlive both the factory and what it builds.
CCommandExecutorFactory::CCommandExecutorFactory(CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                                 CZEPInterface *zepInterface, bool runningAsService,
                                                 bool bootEnvironment, bool silent, bool taskQueueMode)
    : m_adapter(adapter)
    , m_zepInterface(zepInterface)
    , m_metadataInterface(metadataInterface)
    , m_runningAsService(runningAsService)
    , m_bootEnvironment(bootEnvironment)
    , m_silent(silent)
    , m_taskQueueMode(taskQueueMode)
{
}

// Deletes none of the interfaces. buildImportConfigFromKdp depends on this, since it makes a
// short-lived copy of the factory that holds the same pointers.
CCommandExecutorFactory::~CCommandExecutorFactory() = default;

// There are two kinds of failure. A null result, which comes from the queued-update command
// outside task-queue mode, returns false and leaves the caller's executor as it was; an
// unsupported index throws std::runtime_error from build, and that exception passes through here.
bool CCommandExecutorFactory::createCommandExecutor(int index, const HIntentList &parameters,
                                                    QSharedPointer<CCommandExecutor> &executor, bool installer)
{
    QSharedPointer<CCommandExecutor> built = build(index, parameters, installer);
    if (!built)
        return false;
    executor = built;
    return true;
}

// The installer flag matters to the deregister command alone, where it becomes the lock file
// removal; the other commands ignore it.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::build(int index, const HIntentList &parameters,
                                                                bool installer)
{
    const bool service = m_runningAsService;
    const bool silent = m_silent;
    CVYNMetadataInterface *const metadata = m_metadataInterface;
    switch (index) {
    case CommandHelp:
        return QSharedPointer<CHelpCommandExecutor>::create(service, silent, metadata);
    case CommandStatus:
        return buildStatus(parameters);
    case CommandStage:
        return buildStage();
    case CommandDeploy:
        return buildDeploy(parameters);
    case CommandDeployReboot:
        return buildDeployReboot(parameters);
    case CommandSet:
        return buildSet(parameters, false);
    case CommandImportConfig:
        return buildImportConfig(parameters);
    case CommandExportConfig:
        return QSharedPointer<CExportConfigCommandExecutor>::create(service, silent, false, metadata, parameters,
                                                                    false);
    case CommandRegister:
        return buildRegister(buildServiceManager(), false);
    // As a command of its own, deregistering also asks for the provider removal. The deregister
    // executors built as parts of verify and set pass false for it.
    case CommandDeregister:
        return buildDeregister(buildServiceManager(), true, installer);
    case CommandClearStaging:
        // The stand-alone form passes false for both flags; as a part of stage, deploy or a queued
        // update the same class gets true and the task-queue flag.
        return QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(service, silent, metadata, false, false);
    case CommandActivate:
        return buildActivate(parameters);
    case CommandStop:
        return QSharedPointer<CStopCommandExecutor>::create(service, silent, buildServiceManager(), m_adapter,
                                                            metadata);
    case CommandStart:
        return QSharedPointer<CStartCommandExecutor>::create(service, silent, buildServiceManager(), metadata,
                                                             m_adapter, m_taskQueueMode);
    // "short" is recognised only as the first parameter.
    case CommandVersion:
        return QSharedPointer<CVersionCommandExecutor>::create(service, silent, metadata,
                                                               firstNamed(parameters, "short"));
    case CommandDeployFinish:
        return buildDeployFinish(parameters);
    case CommandVerify:
        return buildVerify(parameters);
    case CommandRecovery:
        return buildRecovery();
    case CommandIsSelfUpdate:
        return QSharedPointer<CIsSelfUpdateCommandExecutor>::create(service, silent, metadata);
    case CommandConfigure:
        return QSharedPointer<CConfigureCommandExecutor>::create(service, silent, parameters, metadata, m_zepInterface,
                                                                 m_adapter, m_bootEnvironment,
                                                                 anyNamed(parameters, "serversettings"));
    case CommandScheduledDeploy:
        return buildScheduledRun(parameters);
    case CommandImportKeys:
        return QSharedPointer<CImportKeysCommandExecutor>::create(
            service, silent, metadata, m_zepInterface, QSharedPointer<CSecurityUtilityLinux>::create(), parameters);
    case CommandImportConfigFromKdp:
        return buildImportConfigFromKdp(parameters);
    case CommandTeskQueuedUpdate:
        return buildQueuedUpdateCommand(parameters);
    case CommandClearTeskCreds:
        return QSharedPointer<CClearTESKCredsCommandExecutor>::create(service, silent, metadata);
    case CommandAddCertificate:
        return QSharedPointer<CAddCertificateCommandExecutor>::create(service, silent, metadata, m_adapter, parameters);
    case CommandClearCertificate:
        return QSharedPointer<CDeleteCertificateCommandExecutor>::create(service, silent, metadata, m_adapter);
    // An index added to the command list without a case here ends up as this exception, not as a
    // false return.
    default:
        throw std::runtime_error("Failed to initialize command execution object; unsupported command");
    }
}

// The choice follows the queued-update mode reported by the controller interface at this moment,
// not m_taskQueueMode, which the other builders use. The interface pointer is dereferenced, so it
// must not be null.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStatus(const HIntentList &parameters)
{
    const bool serverSettings = anyNamed(parameters, "serversettings");
    if (m_zepInterface->isQueuedUpdateMode())
        return QSharedPointer<CQuarrinStatusCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface,
                                                                     m_bootEnvironment, serverSettings);
    return QSharedPointer<CStatusCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface,
                                                          m_bootEnvironment, serverSettings);
}

// The clearing of the staging directory is built first because the stage executor takes it as a
// constructor argument. Here stage receives the real task-queue flag, whereas buildDeploySequence
// passes a fixed false.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStage()
{
    auto clearStaging = QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, true, m_taskQueueMode);
    return QSharedPointer<CStageCommandExecutor>::create(m_runningAsService, m_silent, m_adapter, m_metadataInterface,
                                                         clearStaging, QSharedPointer<CSecurityUtilityLinux>::create(),
                                                         m_bootEnvironment, m_taskQueueMode);
}

// Only ever sets the flags to true, so the caller must start them at false. Order and repetition
// make no difference, and unknown names are skipped.
void CCommandExecutorFactory::readDeployParameters(const HIntentList &parameters, bool &noAutoVerify,
                                                   bool &offlineHighSecurity)
{
    for (const HSharedPtr &parameter : parameters) {
        if (isNamed(parameter, "noautoverify"))
            noAutoVerify = true;
        if (isNamed(parameter, "offlinehighsecurity"))
            offlineHighSecurity = true;
    }
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeploy(const HIntentList &parameters)
{
    bool noAutoVerify = false;
    bool offlineHighSecurity = false;
    readDeployParameters(parameters, noAutoVerify, offlineHighSecurity);
    // Returns before the Verify setting is written, so an offline high-security deploy leaves that
    // field alone, even when "noautoverify" is given as well.
    if (offlineHighSecurity)
        return QSharedPointer<CHighSecurityOfflineDeployCommandExecutor>::create(
            m_runningAsService, m_silent, m_metadataInterface, m_bootEnvironment);
    writeDeployVerify(noAutoVerify);
    // The Verify field has been written by now, whichever of the two sequences is chosen.
    return m_taskQueueMode ? createTeskQueuedUpdateSequence() : createDeploySequence();
}

// To the controller only, not to the local record.
void CCommandExecutorFactory::writeDeployVerify(bool noAutoVerify)
{
    // "noautoverify" anywhere in the list stores "noAutoVerify"; without it "autoVerify" is
    // stored, so a plain deploy overwrites an earlier choice.
    const QString value = QLatin1String(noAutoVerify ? kNoAutoVerify : kAutoVerify);
    QString etag;
    // Zero means success. Any other result adds no log line here and does not stop the deploy from
    // being built.
    if (m_zepInterface->setString(QLatin1String(vynconst::kNamespaceNvVyn), QLatin1String(kVerify), value, etag) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("successfully set verify field to %1\n").arg(value));
}

// Through the metadata interface: the controller, then the local record.
void CCommandExecutorFactory::writeVerifyChoice(const QString &value, const QString &logSuffix)
{
    // The caller supplies the end of the log line, as the text differs between the modes. A
    // non-zero result is not reported here and building goes on.
    if (m_metadataInterface->setString(QLatin1String(vynconst::kNamespaceNvVyn), QLatin1String(kVerify), value) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("successfully set verify field to ") + value.toLower() + logSuffix);
}

// There are three cases for Verify: no parameters store "autoVerify", a leading "noautoverify"
// stores "noAutoVerify", and a list starting with anything else leaves the stored value unchanged.
// For example, "force" followed by "noautoverify" writes nothing.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeployReboot(const HIntentList &parameters)
{
    const QString logSuffix = m_taskQueueMode ? QStringLiteral("\n") : QString();
    if (parameters.isEmpty())
        writeVerifyChoice(QLatin1String(kAutoVerify), logSuffix);
    else if (firstNamed(parameters, "noautoverify"))
        writeVerifyChoice(QLatin1String(kNoAutoVerify), logSuffix);
    // Task-queue mode replaces the whole install sequence with one queued-update executor that is
    // allowed to reboot; its reboot executor asks for no confirmation.
    if (m_taskQueueMode)
        return buildQueuedUpdate(buildReboot(false, m_taskQueueMode), true, false, QString());
    return buildDeploySequence(kRebootingDeploy).install;
}

// Only the install executor is returned, since the stage, reboot, register and verify executors
// were handed to it when it was built. It does not reboot after the deploy, and both stage and
// install get the factory's boot-environment flag.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createDeploySequence()
{
    return buildDeploySequence({m_bootEnvironment, true, true, true, false, m_bootEnvironment}).install;
}

// buildDeploy comes here only when m_taskQueueMode is set, so the fixed true for the reboot agrees
// with the member that buildQueuedUpdate reads. Reboots are not allowed on this path.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createTeskQueuedUpdateSequence()
{
    return buildQueuedUpdate(buildReboot(false, true), false, m_bootEnvironment, QString());
}

// Builds from the inside out: each executor takes the earlier ones as constructor arguments, so
// the install must come last. The parts are returned along with it because buildFinishSequence and
// buildScheduledRun pass some of them on to an outer executor, which then works with the same
// objects as the install.
CCommandExecutorFactory::CDeploySequence CCommandExecutorFactory::buildDeploySequence(const CDeployFlags &flags)
{
    const bool service = m_runningAsService;
    const bool silent = m_silent;
    CVYNMetadataInterface *const metadata = m_metadataInterface;
    CDeploySequence sequence;
    // One security utility serves both stage and install.
    auto securityUtility = QSharedPointer<CSecurityUtilityLinux>::create();
    auto clearStaging =
        QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(service, silent, metadata, true, m_taskQueueMode);
    sequence.stage = QSharedPointer<CStageCommandExecutor>::create(service, silent, m_adapter, metadata, clearStaging,
                                                                   securityUtility, flags.stageBootEnvironment, false);
    sequence.reboot = buildReboot(flags.rebootConfirmation, m_taskQueueMode);
    // Register, deregister and verify must share this one service manager; calling
    // buildServiceManager for each would give them separate objects.
    const CNVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    sequence.registerStep = buildRegister(serviceManager, flags.registerAsStep);
    auto deregister = buildDeregister(serviceManager, false, false);
    // The last argument is the force option, which only the stand-alone verify command can turn
    // on.
    sequence.verify = QSharedPointer<CVerifyCommandExecutor>::create(service, silent, metadata, deregister,
                                                                     serviceManager, flags.verifyAsStep, false);
    sequence.install = QSharedPointer<CInstallCommandExecutor>::create(
        service, silent, metadata, m_adapter, m_zepInterface, sequence.stage, sequence.reboot, sequence.registerStep,
        sequence.verify, securityUtility, flags.rebootAfterDeploy, flags.deployBootEnvironment);
    return sequence;
}

// The deploy-reboot and activate paths allow the reboot; the others do not. Inside this method
// returnCodeText is the parameter and hides the free function of that name, so the callers must
// extract the code from the command's parameters beforehand.
QSharedPointer<CTESKQueuedUpdateExecutor>
CCommandExecutorFactory::buildQueuedUpdate(const QSharedPointer<CRebootCommandExecutor> &reboot, bool rebootAllowed,
                                           bool bootEnvironment, const QString &returnCodeText)
{
    auto clearStaging = QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, true, m_taskQueueMode);
    return QSharedPointer<CTESKQueuedUpdateExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, m_adapter, clearStaging, reboot,
        QSharedPointer<CSecurityUtilityLinux>::create(), rebootAllowed, bootEnvironment, returnCodeText);
}

// The task-queue flag is passed in rather than read from the member, so callers state both choices
// explicitly.
QSharedPointer<CRebootCommandExecutor> CCommandExecutorFactory::buildReboot(bool confirmation, bool taskQueueMode)
{
    return QSharedPointer<CRebootCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface,
                                                          confirmation, taskQueueMode);
}

// Each call makes a new manager. A builder that needs several executors to share one calls this
// once and passes the result along.
CNVToolsServiceManagerSharedPtr CCommandExecutorFactory::buildServiceManager() const
{
    return std::make_shared<CNVToolsLinuxServiceManager>(m_zepInterface);
}

// The start executor is built on the same service manager as the register executor that receives
// it. asStep fills the last two constructor arguments, so both are switched together.
QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::buildRegister(const CNVToolsServiceManagerSharedPtr &serviceManager, bool asStep)
{
    auto start = QSharedPointer<CStartCommandExecutor>::create(m_runningAsService, m_silent, serviceManager,
                                                               m_metadataInterface, m_adapter, m_taskQueueMode);
    return QSharedPointer<CRegisterCommandExecutor>::create(m_runningAsService, m_silent, serviceManager, start,
                                                            executablePath(), m_metadataInterface, asStep, asStep);
}

// The stop executor is created first and uses the same service manager. Both removal flags are off
// when this is part of another command.
QSharedPointer<CDeregisterCommandExecutor>
CCommandExecutorFactory::buildDeregister(const CNVToolsServiceManagerSharedPtr &serviceManager, bool providerRemoval,
                                         bool lockFileRemoval)
{
    auto stop = QSharedPointer<CStopCommandExecutor>::create(m_runningAsService, m_silent, serviceManager, m_adapter,
                                                             m_metadataInterface);
    return QSharedPointer<CDeregisterCommandExecutor>::create(m_runningAsService, m_silent, serviceManager, stop,
                                                              m_adapter, m_metadataInterface, providerRemoval,
                                                              lockFileRemoval);
}

// importForm is false for the set command itself and true when an import wraps it. The backup
// export is built silent even if the command is not, so its messages stay off the console, and it
// skips the self-update entry.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildSet(const HIntentList &parameters, bool importForm)
{
    const CNVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    QSharedPointer<CCommandExecutor> registerStep = buildRegister(serviceManager, false);
    QSharedPointer<CCommandExecutor> deregisterStep = buildDeregister(serviceManager, false, false);
    return QSharedPointer<CSetCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, parameters, registerStep, deregisterStep,
        createBackupExportExecutor(m_runningAsService, true, QLatin1String(kSettingsBackup), m_metadataInterface,
                                   false),
        executablePath(), importForm);
}

// The same parameter list goes to the import and to the set executor inside it, so both see the
// import options.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildImportConfig(const HIntentList &parameters)
{
    return QSharedPointer<CImportConfigCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, parameters, buildSet(parameters, true),
        anyNamed(parameters, "importeverything"), m_bootEnvironment);
}

// Every executor of the command is built silent.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildImportConfigFromKdp(const HIntentList &parameters)
{
    // Works on a copy because buildSet and the builders below it read m_silent from the factory
    // they are called on. Changing the copy silences the nested register, start, deregister and
    // stop executors without affecting later commands of this factory. The copy ends with this
    // call, which is possible because no executor is given a pointer to the factory.
    CCommandExecutorFactory silent(*this);
    silent.m_silent = true;
    return QSharedPointer<CImportConfigFromKDPCommandExecutor>::create(m_runningAsService, true, m_metadataInterface,
                                                                       m_adapter, m_zepInterface, parameters,
                                                                       silent.buildSet(parameters, true));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildActivate(const HIntentList &parameters)
{
    const QString requestor =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("OperationRequestor"));
    // The reboot asks for confirmation unless "force" is the first parameter; in any other
    // position it has no effect.
    QSharedPointer<CRebootCommandExecutor> reboot = buildReboot(!firstNamed(parameters, "force"), m_taskQueueMode);
    // In task-queue mode, when the stored requestor is the OS administrator, a temporary
    // queued-update executor is built just to ask whether a reboot is detected, and the answer
    // becomes the reboot's allowed flag. It is asked now, while building, so it reflects the state
    // before execute. In other cases the flag keeps the value the reboot executor was built with.
    if (m_taskQueueMode && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
        reboot->setIsRebootAllowedFlag(buildQueuedUpdate(reboot, true, false, QString())->isRebootDetected());
    return reboot;
}

// Not marked as a step, unlike in an ordinary deploy, and "force" is accepted at any position.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildVerify(const HIntentList &parameters)
{
    const CNVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    auto deregister = buildDeregister(serviceManager, false, false);
    return QSharedPointer<CVerifyCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface, deregister,
                                                          serviceManager, false, anyNamed(parameters, "force"));
}

// Without a leading "vynreturncode" the code is "1". A first parameter with the value " 0 " gives
// "0", while the same parameter in second place is ignored and "1" is used.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeployFinish(const HIntentList &parameters)
{
    const QString returnCode = returnCodeText(parameters, QStringLiteral("1"));
    if (m_taskQueueMode)
        return buildQueuedUpdate(buildReboot(false, m_taskQueueMode), false, false, returnCode);
    return buildFinishSequence(kRebootingDeploy, returnCode, true);
}

// The finish executor gets the install together with the same reboot, register and verify objects
// that the install holds, so a flag set on one of them is seen by both. importFirst is true for
// the finish command and false for recovery.
QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::buildFinishSequence(const CDeployFlags &flags, const QString &returnCodeText, bool importFirst)
{
    const CDeploySequence deploy = buildDeploySequence(flags);
    auto registerProvider =
        QSharedPointer<CRegisterProviderCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface);
    return QSharedPointer<CInstallFinishCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, m_adapter, m_zepInterface, deploy.reboot,
        deploy.registerStep, deploy.verify, registerProvider, deploy.install, returnCodeText, importFirst);
}

// The return code "1" is the one DEPLOYFINISH passes by default.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildRecovery()
{
    return QSharedPointer<CRecoverCommandExecutor>::create(
        m_runningAsService, m_silent, m_metadataInterface, m_adapter,
        buildFinishSequence(kRecoveryDeploy, QStringLiteral("1"), false));
}

// Only an empty parameter list resets Verify to "autoVerify"; with any parameter the stored value
// stays, and "noautoverify" is not looked for here.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildScheduledRun(const HIntentList &parameters)
{
    if (parameters.isEmpty())
        writeVerifyChoice(QLatin1String(kAutoVerify), QStringLiteral("\n"));
    // Mode is read while building, so a later change does not affect this executor. Case is
    // ignored: "AutoDeployReboot" compares as 0 and turns the reboot on, and any other mode leaves
    // it off.
    const bool rebootAfterDeploy =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("Mode"))
            .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive)
        == 0;
    // Apart from the reboot choice these are the flags of createDeploySequence. The schedule
    // executor receives the stage as well as the install that contains it.
    const CDeploySequence deploy =
        buildDeploySequence({m_bootEnvironment, true, true, true, rebootAfterDeploy, m_bootEnvironment});
    return QSharedPointer<CScheduleCommandExecutor>::create(m_runningAsService, m_silent, m_metadataInterface,
                                                            deploy.stage, deploy.install, m_bootEnvironment);
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildQueuedUpdateCommand(const HIntentList &parameters)
{
    // The null pointer makes createCommandExecutor return false, so callers learn that the command
    // is unavailable outside task-queue mode without an exception.
    if (!m_taskQueueMode)
        return {};
    return buildQueuedUpdate(buildReboot(false, m_taskQueueMode), false, false, returnCodeText(parameters, QString()));
}

// Works from its arguments alone and reads no member of the factory. The name "backup_cfg.dat"
// goes to the vital directory, while another name such as "a.dat" becomes "a.dat" below the tmp
// directory.
QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::createBackupExportExecutor(bool runningAsService, bool skipSelfUpdateEntry,
                                                    const QString &fileName, CVYNMetadataInterface *metadataInterface,
                                                    bool alwaysSelfUpdateEntry)
{
    // Below the log directory's fixed path even when that directory is missing, never the root.
    const QString path = fileName == QLatin1String(kSettingsBackup)
                             ? CGlobal::hostPath(QStringLiteral("/opt/vyn/vital/backup_cfg.dat"))
                             : CGlobal::hostPath(QStringLiteral("/opt/vyn/tmp")) + QLatin1Char('/') + fileName;
    // The export executor takes its target as a command parameter, so the path is wrapped in a
    // one-entry list, as if FILENAME had been given with the command.
    auto parameter = HSharedPtr::create();
    parameter->setString(QLatin1String(kParameterName), QStringLiteral("FILENAME"));
    parameter->setString(QLatin1String(kParameterValue), path);
    return QSharedPointer<CExportConfigCommandExecutor>::create(
        runningAsService, true, skipSelfUpdateEntry, metadataInterface, HIntentList{parameter}, alwaysSelfUpdateEntry);
}
