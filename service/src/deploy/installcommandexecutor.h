// DEPLOY and DEPLOYREBOOT from a baseline image: stage, deploy, register, verify and reboot.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CSecurityUtilityLinux;
class CZEPAdapter;
class CZEPInterface;

class CInstallCommandExecutor : public CStandInCommandExecutor
{
public:
    CInstallCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                            CZEPAdapter *adapter, CZEPInterface *zepInterface,
                            const QSharedPointer<CCommandExecutor> &stageStep,
                            const QSharedPointer<CCommandExecutor> &rebootStep,
                            const QSharedPointer<CCommandExecutor> &registerStep,
                            const QSharedPointer<CCommandExecutor> &verifyStep,
                            const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool rebootAfterDeploy,
                            bool bootEnvironment)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_zepInterface(zepInterface)
        , m_stageStep(stageStep)
        , m_rebootStep(rebootStep)
        , m_registerStep(registerStep)
        , m_verifyStep(verifyStep)
        , m_securityUtility(securityUtility)
        , m_rebootAfterDeploy(rebootAfterDeploy)
        , m_bootEnvironment(bootEnvironment)
    {
    }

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
    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    QSharedPointer<CCommandExecutor> m_stageStep;
    QSharedPointer<CCommandExecutor> m_rebootStep;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_verifyStep;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    bool m_rebootAfterDeploy;
    bool m_bootEnvironment;
};
