// CNVTOOLSApplication: the application object of the process. It owns the four service objects
// through which the service and every command reach the controller and the local records, puts
// the local records and the provider registration in order before anything runs, and carries the
// service's tick with its auto mode.
#pragma once

#include "global/clock.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class CHIntent;

class CNVTOOLSApplication : public QCoreApplication
{
    Q_OBJECT

public:
    // Also makes the program directory the directory of the lock files.
    CNVTOOLSApplication(int &argc, char **argv, bool bootEnvironment, bool supportedController, bool miniIso);
    ~CNVTOOLSApplication() override;

    CZEPAdapter *zepAdapter() { return &m_adapter; }
    CVYNMetadataInterface *metadataInterface() { return &m_metadata; }
    CZEPInterface *zepInterface() { return &m_zepInterface; }
    CJsonInterface *jsonInterface() { return &m_jsonInterface; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isMiniIso() const { return m_miniIso; }
    // The kept argument vector as texts.
    QStringList getArguments() const;

    bool isSelfUpdateInProgress();
    // Ends the controller session that this run opened.
    void deleteControllerSession();
    static bool isProviderVersionBelow250(const QString &version);

    // ---- the service tick and the auto mode ----
    void pollOnce();
    void runAutoMode();
    // 0 nothing to do, 1 refused or not built, else the deploy's result.
    int runAutoModeDeploy();
    // 0 when the state is already the given one, else the write's result.
    int setServiceState(const QString &state);
    // Logs the controller and operating-system box, when either version can be read.
    void printSystemDetails();

    // The older auto-mode state machine; the tick does not use it.
    int runAutoModeStep();
    int runRecovery(bool runningAsService);
    // The scheduled deploy's result.
    int runScheduledDeploy();
    bool isRunInterrupted();
    // The recovery of an interrupted stage or deploy, as the service; false when it failed and the
    // request must not be worked on.
    bool repairInterruptedRun();
    // The scheduled deploy while a schedule is active; true when it ran a stage or deploy.
    bool runActiveSchedule();
    bool runVerifyDetached(qint64 &processId);

    // ---- start-up and recovery ----
    // The root, settings and inventory records made from their defaults when missing.
    void initialiseDatabases();
    // False when the object was filled from the file, true when the file is unreadable or no JSON object.
    bool loadDefaultsFromSchemaFile(const QString &path, CHIntent &object);
    // DEPLOYFINISH's result, 1 when it cannot be built.
    int recoverInitialisation();
    // 1 when no migration took place, else the provider removal's or the settings import's result.
    int syncProviderInfo(bool runningAsService);
    bool isStartupSelfUpdate();

    // ---- the on-demand run ----
    // One command of the kept arguments: the executor's result, or 1 or 28 when the run refuses it.
    int runOnDemandCommand();
    // Takes the controller credentials out of the parameter list, asks at the terminal for what is
    // missing and hands them to the adapter for this run; SET also tests and stores them.
    // False when a user name came without a password, also after the prompt, or the controller
    // refused their login.
    bool handleTESKCredentials(int commandIndex, const HSharedPtr &commandIntent, HIntentList &parameters);
    // The update-mode step of a prepared command: whether it runs, and in task-queue mode.
    bool checkUpdateModeForCommand(int commandIndex, bool &taskQueueMode);

private:
    // ---- the on-demand run ----
    // How the preparation of a command ends: it runs at once, is refused, or waits for the update mode.
    enum class CPreparation { Run, Refused, UpdateMode };
    void syncOfflineProviderForServiceWord(const QStringList &arguments);
    static QStringList cleanArguments(QStringList arguments, bool &installer);
    // The parsed command's index and parameters; false, with the refusal shown, when there is none.
    bool parseCommand(const QStringList &arguments, int &commandIndex, HSharedPtr &commandIntent,
                      HIntentList &parameters);
    int dispatchCommand(int commandIndex, const HSharedPtr &commandIntent, HIntentList &parameters,
                        const QStringList &arguments, bool installer);
    CPreparation prepareCommand(int commandIndex, const QStringList &arguments);
    bool recoverBeforeCommand();
    void refreshBeforeCommand(int commandIndex);
    bool repairBeforeCommand(int commandIndex);
    int executeCommand(int commandIndex, const HIntentList &parameters, bool taskQueueMode, bool installer,
                       int result);
    void setOfflineAfterMiniIsoCommand(int commandIndex);
    void setRunCertificate(const QString &certificatePath);
    void storeTestedCredentials(const QString &userName, const QString &password);

    int readPollingInterval();
    void followSelfUpdate(int &interval);
    void failStalledSelfUpdate();
    void runFirstAutoMode();
    qint64 pollLimit(int interval);
    void reloadUnreadCredentials();
    void actOnUpdateMode(int updateMode);
    void repairRebootOptions();
    int runCommand(int index, bool runningAsService);
    bool isUpdateManagerRunning();
    bool isRebootDetectedSinceLastBoot();
    void initialiseRootRecord();
    void initialiseSettingsRecord();
    int migrateProvider(bool runningAsService);
    QString migrationBackup(const QString &serviceVersion);

    CZEPAdapter m_adapter;
    CVYNMetadataInterface m_metadata;
    CZEPInterface m_zepInterface;
    CJsonInterface m_jsonInterface;
    bool m_bootEnvironment;
    bool m_supportedController;
    bool m_miniIso;
    int m_argc;
    char **m_argv;

    // The tick's state, kept from one tick to the next.
    qint64 m_storedElapsed = 0;
    bool m_selfUpdateWait = false;
    CClockTimer m_selfUpdateTimer;
    CClockTimer m_pollTimer;
    std::optional<int> m_warnedInterval;
};

// Commands the service and the deploy executors run on their own behalf; the services are not owned.
void setAutoStageMode(CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter, CZEPInterface *zepInterface,
                      bool bootEnvironment, bool taskQueueMode);
// IMPORTCONFIG of the file; 1 when its executor cannot be built.
int importSettingsFromBackup(bool runningAsService, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                             CZEPInterface *zepInterface, bool bootEnvironment, const QString &path,
                             bool importEverything);
// The configuration an installation saved, imported while the agent is not registered; 1 when there
// is none or the agent is registered. A backup whose import failed is set aside as ".failed".
int restoreSettingsFromInstallingBackup(bool runningAsService, CVYNMetadataInterface *metadataInterface,
                                        CZEPAdapter *adapter, CZEPInterface *zepInterface, bool bootEnvironment);
// The controller task-queue command with the return-code text; 1 when it cannot be built.
int runTeskQueuedUpdate(bool taskQueueMode, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                        CZEPInterface *zepInterface, bool bootEnvironment, const QString &returnCode);

// A version text of exactly three "_" parts with "_0" appended; any other text unchanged.
QString appendRevisionSuffix(const QString &text);
// Whether the server is of generation 10 or later by its product name; true when that cannot be read.
bool isServerGeneration10OrLater();
