// IMPORTCONFIG: the settings of a configuration file imported through the settings step.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CImportConfigCommandExecutor : public CStandInCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                 const HIntentList &parameters, const QSharedPointer<CCommandExecutor> &setExecutor,
                                 bool importEverything, bool bootEnvironment)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_parameters(parameters)
        , m_setExecutor(setExecutor)
        , m_importEverything(importEverything)
        , m_bootEnvironment(bootEnvironment)
    {
    }

    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> setExecutor() const { return m_setExecutor; }
    bool isImportEverything() const { return m_importEverything; }
    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    bool m_importEverything;
    bool m_bootEnvironment;
};
