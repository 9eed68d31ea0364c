// Turns one command, its index and its parameter list, into the executor that carries it out; the
// deploy family and the configuration group are composites whose top executor holds its steps.
#pragma once

#include "app/nvtoolsservicemanager.h"
#include "hintent/chintent.h"

#include <QSharedPointer>
#include <QString>

class CCommandExecutor;
class CDeregisterCommandExecutor;
class CInstallCommandExecutor;
class CRebootCommandExecutor;
class CStageCommandExecutor;
class CTESKQueuedUpdateExecutor;
class CVYNMetadataInterface;
class CZEPAdapter;
class CZEPInterface;

class CCommandExecutorFactory
{
public:
    // Nothing is owned; the services outlive the factory and the executors it builds.
    CCommandExecutorFactory(CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter, CZEPInterface *zepInterface,
                            bool runningAsService, bool bootEnvironment, bool silent, bool taskQueueMode);
    ~CCommandExecutorFactory();

    // True when the command's executor was stored into `executor`. False for the queued update (25)
    // outside task-queue mode, `executor` left as it was. std::runtime_error for an index without a
    // command. Only DEREGISTER takes the installer flag.
    bool createCommandExecutor(int index, const HIntentList &parameters, QSharedPointer<CCommandExecutor> &executor,
                               bool installer);
    // Sets the flags for every "noautoverify" and "offlinehighsecurity" parameter; never clears them.
    static void readDeployParameters(const HIntentList &parameters, bool &noAutoVerify, bool &offlineHighSecurity);
    // DEPLOY from the baseline image, and DEPLOY from the controller's task queue.
    QSharedPointer<CCommandExecutor> createDeploySequence();
    QSharedPointer<CCommandExecutor> createTeskQueuedUpdateSequence();
    // A silent export of the settings into a backup file: "backup_cfg.dat" goes to the vital
    // directory, any other name below the log directory.
    static QSharedPointer<CCommandExecutor> createBackupExportExecutor(bool runningAsService, bool skipSelfUpdateEntry,
                                                                       const QString &fileName,
                                                                       CVYNMetadataInterface *metadataInterface,
                                                                       bool alwaysSelfUpdateEntry);

private:
    // What tells the deploy composites apart.
    struct CDeployFlags
    {
        bool stageBootEnvironment;
        bool rebootConfirmation;
        bool registerAsStep; // REGISTER's first and no-start flags
        bool verifyAsStep;
        bool rebootAfterDeploy;
        bool deployBootEnvironment;
    };
    // The deploy composite of DEPLOYREBOOT, also inside DEPLOYFINISH; the one inside the recovery.
    static const CDeployFlags kRebootingDeploy;
    static const CDeployFlags kRecoveryDeploy;
    // A deploy composite and the steps that other executors of the command share with it.
    struct CDeploySequence
    {
        QSharedPointer<CInstallCommandExecutor> install;
        QSharedPointer<CStageCommandExecutor> stage;
        QSharedPointer<CCommandExecutor> reboot;
        QSharedPointer<CCommandExecutor> registerStep;
        QSharedPointer<CCommandExecutor> verify;
    };

    QSharedPointer<CCommandExecutor> build(int index, const HIntentList &parameters, bool installer);
    QSharedPointer<CCommandExecutor> buildStatus(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildStage();
    QSharedPointer<CCommandExecutor> buildDeploy(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildDeployReboot(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildSet(const HIntentList &parameters, bool importForm);
    QSharedPointer<CCommandExecutor> buildImportConfig(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildImportConfigFromKdp(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildRegister(const CNVToolsServiceManagerSharedPtr &serviceManager, bool asStep);
    QSharedPointer<CDeregisterCommandExecutor> buildDeregister(const CNVToolsServiceManagerSharedPtr &serviceManager,
                                                               bool providerRemoval, bool lockFileRemoval);
    QSharedPointer<CCommandExecutor> buildActivate(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildVerify(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildDeployFinish(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildFinishSequence(const CDeployFlags &flags, const QString &returnCodeText,
                                                         bool importFirst);
    QSharedPointer<CCommandExecutor> buildRecovery();
    QSharedPointer<CCommandExecutor> buildScheduledRun(const HIntentList &parameters);
    QSharedPointer<CCommandExecutor> buildQueuedUpdateCommand(const HIntentList &parameters);
    CDeploySequence buildDeploySequence(const CDeployFlags &flags);
    QSharedPointer<CTESKQueuedUpdateExecutor> buildQueuedUpdate(const QSharedPointer<CRebootCommandExecutor> &reboot,
                                                                bool rebootAllowed, bool bootEnvironment,
                                                                const QString &returnCodeText);
    QSharedPointer<CRebootCommandExecutor> buildReboot(bool confirmation, bool taskQueueMode);
    CNVToolsServiceManagerSharedPtr buildServiceManager() const;
    void writeDeployVerify(bool noAutoVerify);
    void writeVerifyChoice(const QString &value, const QString &logSuffix);

    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    CVYNMetadataInterface *m_metadataInterface;
    bool m_runningAsService;
    bool m_bootEnvironment;
    bool m_silent;
    bool m_taskQueueMode;
};
