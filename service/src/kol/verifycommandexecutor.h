// VERIFY: after the reboot a deployment needed, the deployed components checked and the request
// moved to "Activated" or "ActivateFailed"; also the verify step of the deploys, and a forced form.
#pragma once

#include "app/commandexecutor.h"
#include "app/nvtoolsservicemanager.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QSharedPointer>
#include <QString>

class CNVKOLAdapter;

class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    // The metadata interface is not owned; the executor works on a copy of it that shares its
    // controller interface and record store. The shared steps are not checked.
    CVerifyCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                           const QSharedPointer<CCommandExecutor> &deregisterStep,
                           const CNVToolsServiceManagerSharedPtr &serviceManager, bool deployStep, bool force);
    ~CVerifyCommandExecutor() override;

    // 15 refused, 34 verified or forced, 74 versions not in effect (or the forced state not
    // written), 76 files missing, 81 no reboot detected; else the failed state write's result, or the
    // deregistration step's result when the request was already "Activated".
    int execute() override;
    // Whether the verify marker and the request state let a verification run.
    bool isCommandAllowed() override;

    // Whether the host booted more than five seconds after the saved boot time; keeps the boot time
    // read. A boot time gone backwards is recorded as "RebootDetectionFailed".
    bool detectReboot();
    // The staged files checked, the versions verified by a debranded update manager, and the final
    // state recorded: 34, 74, 76 or the failed state write's result. debranded tells the build found.
    int checkActivation(bool &debranded);

    QSharedPointer<CCommandExecutor> deregisterStep() const { return m_deregisterExecutor; }
    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    bool isDeployStep() const { return m_deployflag; }
    bool isForce() const { return m_forceflag; }

private:
    void show(const QString &message);
    // Whether a "verifying" marker is left from a killed run; refuses with the message when not.
    bool isVerificationInterrupted();
    // The run after admission: the service removal and the way the flags and the state choose.
    int runAdmitted();
    int removeService();
    int verifyOneWay(const QString &earlierVerify, bool &debranded);
    int forceActivation();
    int keepPendingState(const QString &earlierVerify);
    // "noVerify" into the marker, and the boot time read into LastBootUptime when there is one.
    void markVerified(bool withBootTime);
    void collectLogs(bool debranded);
    int componentCheck(const CNVKOLAdapter &adapter, CNVToolsSystemInventoryNS &inventory);
    // Whether the state was written: result then the message number, else the write's result (74 in
    // place of a success that was not recorded).
    bool recordFinalState(const QString &state, int messageNumber, QList<int> numbers, QList<QStringList> args,
                          int &result);
    void updateInventory(const CNVKOLAdapter &adapter, CNVToolsSystemInventoryNS &inventory, bool verificationSkipped);

    bool m_deployflag;
    bool m_forceflag;
    CVYNMetadataInterface m_metadata;
    CNVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
    QString m_stagingDirectory;
    // The boot time read by the reboot check or the deploy step; invalid when none was read.
    QDateTime m_currentBootTime;
};
