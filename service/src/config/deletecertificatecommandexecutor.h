// CLEARCERTIFICATE: the stored client certificate, key path and key password forgotten.
#pragma once

#include "app/commandexecutor.h"

class CZEPAdapter;

class CDeleteCertificateCommandExecutor : public CCommandExecutor
{
public:
    CDeleteCertificateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                      CZEPAdapter *adapter);

    // 15 while a deploy is in progress, 1 when nothing could be removed, 0 once removed.
    int execute() override;
    bool isCommandAllowed() override;

    CZEPAdapter *adapter() const { return m_adapter; }

private:
    CZEPAdapter *m_adapter;
};
