// The offline log gathering of gatherLogsToController. The controller access layer lives above
// common/: it implements this and installs it with CGlobal::setOfflineLogGatherer at start.
#pragma once

#include <QString>

class COfflineLogGatherer
{
public:
    virtual ~COfflineLogGatherer() = default;

    // Builds a controller adapter for adapterDirectory (flag 1, redfish) and a controller interface
    // over it (flag 1, miniIso), and gathers the offline logs of stagingDirectory under name.
    virtual int gatherOfflineLogs(const QString &adapterDirectory, bool redfish, bool miniIso,
                                  const QString &stagingDirectory, const QString &name) = 0;
};
