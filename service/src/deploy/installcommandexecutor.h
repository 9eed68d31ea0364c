// DEPLOY and DEPLOYREBOOT from a baseline image: the gate, a stage first when one is due, the checks
// of the staged files, the settings backup and the update manager's install; then the post-deploy
// activation that turns the install's outcome into the request state, its results and a reboot.
#pragma once

#include "app/commandexecutor.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CNVKOLAdapter;
class CSecurityUtilityLinux;
class CZEPAdapter;
class CZEPInterface;

class CInstallCommandExecutor : public CCommandExecutor
{
public:
    // Nothing but the steps and the security utility is owned.
    CInstallCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                            CZEPAdapter *adapter, CZEPInterface *zepInterface,
                            const QSharedPointer<CCommandExecutor> &stageStep,
                            const QSharedPointer<CCommandExecutor> &rebootStep,
                            const QSharedPointer<CCommandExecutor> &registerStep,
                            const QSharedPointer<CCommandExecutor> &verifyStep,
                            const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool rebootAfterDeploy,
                            bool bootEnvironment);
    ~CInstallCommandExecutor() override;

    // 15 refused by the gate, 50 while an update manager runs (1 when that could not be recorded);
    // otherwise the deploy run's result.
    int execute() override;
    // Environment, request state, a running update manager, and the mode with the appliance's
    // sub-operation. May record 82 or 83, and "noVerify" in the boot environment.
    bool isCommandAllowed() override;

    // ---- post-deploy operations, used by DEPLOYFINISH too ----
    // The install's outcome into states, results, the results file, the auto verification and
    // the reboot; the command's result.
    static int performPostDeployActivation(CCommandExecutor *executor, CVYNMetadataInterface *metadataInterface,
                                           CZEPAdapter *adapter, CZEPInterface *zepInterface, bool bootEnvironment,
                                           bool runningAsService, bool rebootAfterDeploy,
                                           const QSharedPointer<CCommandExecutor> &registerStep,
                                           const QSharedPointer<CCommandExecutor> &rebootStep,
                                           const QSharedPointer<CCommandExecutor> &verifyStep);
    // A self-update that nothing carried out: "InstallFailed" naming the agent's component, and the
    // self-update flags cleared; 48 or 103, or the failed write's result.
    int failSelfUpdateNotCarriedOut();
    // The update manager outlived its limit: "InstallFailed" with 48 or 103; that number, or the
    // failed write's result.
    static int failOnKOLTimeout(CCommandExecutor *executor, bool debranded);
    // "InstallFailed" with 48 or 103 (and 7 naming the failed components for outcome 7, else the
    // update manager's start-up error); that number, or the failed write's result.
    static int setInstallFailed(CCommandExecutor *executor, bool debranded, int outcome,
                                const QStringList &failedComponents);
    // The timing and the install's results into the system inventory; the outcome.
    static int updateDeployTiming(const QString &stagingDirectory, bool bootEnvironment,
                                  CVYNMetadataInterface *metadataInterface, QString &outText,
                                  QStringList &failedComponents);
    // 0, or the failing step's result.
    static int updateActivationResults(const QString &stagingDirectory, CVYNMetadataInterface *metadataInterface,
                                       QString &outText);
    // The status report into "logs/vyn_deploy_results.txt" of the working directory.
    static void writeDeployResultsFile(CVYNMetadataInterface *metadataInterface, QString &outText);
    // Registers the service so that it verifies the deploy after the reboot, when asked for.
    static void registerAutoVerification(CVYNMetadataInterface *metadataInterface, QString &outText,
                                         const QSharedPointer<CCommandExecutor> &registerStep,
                                         CZEPInterface *zepInterface);
    static void saveLastBootUptime(CVYNMetadataInterface *metadataInterface);
    // Gives the appliance "WaitTimeInSeconds" to read the inventory.
    static void waitForInventoryRead(CZEPInterface *zepInterface);
    // The update manager's logs, when the settings ask for them and this is no self-update.
    void gatherLogsIfRequested(CVYNMetadataInterface *metadataInterface, bool debranded);

    CZEPAdapter *adapter() const { return m_adapter; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    QSharedPointer<CCommandExecutor> stageStep() const { return m_stageStep; }
    QSharedPointer<CCommandExecutor> rebootStep() const { return m_rebootStep; }
    QSharedPointer<CCommandExecutor> registerStep() const { return m_registerStep; }
    QSharedPointer<CCommandExecutor> verifyStep() const { return m_verifyStep; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    bool isRebootAfterDeploy() const { return m_rebootAfterDeploy; }
    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    int refuse();
    bool isEnvironmentAllowed(const QString &operationMode);
    bool isRequestStateAllowed();
    bool isModeAllowed();
    // The run after the gate.
    int deploy();
    // Runs the stage step when a stage is due; 34 when none was.
    int stageBeforeDeploy(const QString &requestStatus, const QStringList &messageIds);
    void recordDeployStart();
    int deploySelfUpdate(const QString &stagingDirectory);
    int checkSelfUpdateDeploy(const QString &stagingDirectory);
    // From the checks of the staged files to the install's end.
    int installStaged(CNVKOLAdapter &kolAdapter, bool debranded);
    int checkStagedFiles(CNVKOLAdapter &kolAdapter);
    int checkKOLVersion(int answer);
    void removeBaselineDatabaseFiles(CNVKOLAdapter &kolAdapter);
    void backUpSettings();
    int runKOLInstall(CNVKOLAdapter &kolAdapter);
    // Ends a run: the logs when asked for, the result unchanged.
    int endRun(int result, bool debranded);
    int failInstall(int messageNumber, const QString &message);
    void showInfo(const QString &message);
    void showError(const QString &message);

    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    QSharedPointer<CCommandExecutor> m_stageStep;
    QSharedPointer<CCommandExecutor> m_rebootStep;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_verifyStep;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    bool m_rebootAfterDeploy;
    bool m_bootEnvironment;
    // The gate refused because an update-manager service runs.
    bool m_refusedForRunningKOL = false;
};
