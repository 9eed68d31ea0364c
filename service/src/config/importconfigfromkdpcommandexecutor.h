// IMPORTCONFIGFROMKDP: the configuration held in the baseline image imported through the settings step.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CZEPAdapter;
class CZEPInterface;

class CImportConfigFromKDPCommandExecutor : public CStandInCommandExecutor
{
public:
    CImportConfigFromKDPCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                        CZEPAdapter *adapter, CZEPInterface *zepInterface,
                                        const HIntentList &parameters,
                                        const QSharedPointer<CCommandExecutor> &setExecutor)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_zepInterface(zepInterface)
        , m_parameters(parameters)
        , m_setExecutor(setExecutor)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> setExecutor() const { return m_setExecutor; }

private:
    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_setExecutor;
};
