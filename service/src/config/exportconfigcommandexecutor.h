// EXPORTCONFIG: the current configuration written to the file named by "FILENAME"; also the settings backup.
#pragma once

#include "app/standincommandexecutor.h"

class CExportConfigCommandExecutor : public CStandInCommandExecutor
{
public:
    CExportConfigCommandExecutor(bool runningAsService, bool silent, bool skipSelfUpdateEntry,
                                 CVYNMetadataInterface *metadataInterface, const HIntentList &parameters,
                                 bool alwaysSelfUpdateEntry)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_skipSelfUpdateEntry(skipSelfUpdateEntry)
        , m_parameters(parameters)
        , m_alwaysSelfUpdateEntry(alwaysSelfUpdateEntry)
    {
    }

    bool isSkipSelfUpdateEntry() const { return m_skipSelfUpdateEntry; }
    HIntentList parameters() const { return m_parameters; }
    bool isAlwaysSelfUpdateEntry() const { return m_alwaysSelfUpdateEntry; }

private:
    bool m_skipSelfUpdateEntry;
    HIntentList m_parameters;
    bool m_alwaysSelfUpdateEntry;
};
