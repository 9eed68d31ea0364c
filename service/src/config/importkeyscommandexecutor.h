// IMPORTKEYS: the signing keys of the component packages imported.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CSecurityUtilityLinux;
class CZEPInterface;

class CImportKeysCommandExecutor : public CStandInCommandExecutor
{
public:
    CImportKeysCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                               CZEPInterface *zepInterface,
                               const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                               const HIntentList &parameters)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_zepInterface(zepInterface)
        , m_securityUtility(securityUtility)
        , m_parameters(parameters)
    {
    }

    CZEPInterface *zepInterface() const { return m_zepInterface; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    HIntentList parameters() const { return m_parameters; }

private:
    CZEPInterface *m_zepInterface;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    HIntentList m_parameters;
};
