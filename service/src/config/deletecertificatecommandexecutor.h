// CLEARCERTIFICATE: the certificate removed from the controller's certificate authentication.
#pragma once

#include "app/standincommandexecutor.h"

class CZEPAdapter;

class CDeleteCertificateCommandExecutor : public CStandInCommandExecutor
{
public:
    CDeleteCertificateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                      CZEPAdapter *adapter)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }

private:
    CZEPAdapter *m_adapter;
};
