// ADDCERTIFICATE: a certificate handed to the controller's certificate authentication.
#pragma once

#include "app/standincommandexecutor.h"

class CZEPAdapter;

class CAddCertificateCommandExecutor : public CStandInCommandExecutor
{
public:
    CAddCertificateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                   CZEPAdapter *adapter, const HIntentList &parameters)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_parameters(parameters)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }
    HIntentList parameters() const { return m_parameters; }

private:
    CZEPAdapter *m_adapter;
    HIntentList m_parameters;
};
