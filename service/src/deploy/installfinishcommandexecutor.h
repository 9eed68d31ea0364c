// DEPLOYFINISH: what an installation of the agent leaves for its next run. The configuration the
// installation saved is imported and the recovery marker removed; an install the update manager
// went on with is waited for and activated; the agent's own update is recorded, and the deploy of
// the remaining components started again on demand.
#pragma once

#include "app/commandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CNVToolsSystemInventoryNS;
class CZEPAdapter;
class CZEPInterface;

class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    // Nothing but the steps is owned. returnCodeText: the agent package's install result, "1" for
    // success; importConfiguration: the post-installation initialisation runs first.
    CInstallFinishCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                  CZEPAdapter *adapter, CZEPInterface *zepInterface,
                                  const QSharedPointer<CCommandExecutor> &rebootStep,
                                  const QSharedPointer<CCommandExecutor> &registerStep,
                                  const QSharedPointer<CCommandExecutor> &verifyStep,
                                  const QSharedPointer<CCommandExecutor> &registerProviderStep,
                                  const QSharedPointer<CCommandExecutor> &deployStep, const QString &returnCodeText,
                                  bool importConfiguration);
    ~CInstallFinishCommandExecutor() override;

    // 1 when the initialisation failed, for a staged or scheduled request and for an invalid update
    // manager pid; 0 for any other request state; else the queued update's, the activation's or the
    // time-out's result.
    int execute() override;
    bool isCommandAllowed() override { return true; }

    // ---- the steps of execute ----
    // The saved configuration imported, the provider registration renewed, the auto stage applied
    // again; true only when both imports succeeded and the recovery marker is there (execute removes
    // it once the request's branch has finished).
    bool importPostInstallConfiguration();
    // Waits up to 6 hours for the update manager's recorded install process, then activates what it
    // installed; the update manager's pid and the self-update flag are reset in any case.
    int waitForKOLProcess();
    // Clears the immutable attribute of the earlier layout's staging directory; failures are logged.
    void removeStagingImmutableFlag();
    // The agent package's result into its inventory entry and the self-update settings, and the
    // package removed from the staging directory.
    void updateSelfUpdateResult();
    // The agent's own entries of the inventory's component list marked installed or failed.
    void updateVYNStatus(CNVToolsSystemInventoryNS &inventory, bool success);

    CZEPAdapter *adapter() const { return m_adapter; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    QSharedPointer<CCommandExecutor> rebootStep() const { return m_rebootStep; }
    QSharedPointer<CCommandExecutor> registerStep() const { return m_registerStep; }
    QSharedPointer<CCommandExecutor> verifyStep() const { return m_verifyStep; }
    QSharedPointer<CCommandExecutor> registerProviderStep() const { return m_registerProviderStep; }
    QSharedPointer<CCommandExecutor> deploySequence() const { return m_deployStep; }
    QString returnCodeText() const { return m_returnCodeText; }
    bool isImportFirst() const { return m_importConfiguration; }

private:
    int finishRequest();
    int finishStagedRequest(const QString &occurredViaMode);
    // The recovery marker removed after an initialisation; a failure is logged.
    void finishInitialisation();
    int waitAndActivate(int processId, bool debranded);
    void reapplyAutoStage();
    // 0 when the file is absent, else its import's result.
    int importConfigurationFile(const QString &path, const QString &logText);
    bool removeImportedFiles(int backupResult, int userResult);
    bool removeRecoveryMarker();
    void recordSelfUpdateResult();
    void removeAgentPackage();
    void showInfo(const QString &message, bool newline = true);

    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    QSharedPointer<CCommandExecutor> m_rebootStep;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_verifyStep;
    QSharedPointer<CCommandExecutor> m_registerProviderStep;
    QSharedPointer<CCommandExecutor> m_deployStep;
    QString m_returnCodeText;
    bool m_importConfiguration;
};
