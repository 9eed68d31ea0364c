// IMPORTCONFIGFROMKDP: during a self-update, the configuration file that ships with the agent's own
// package on the baseline image, imported through SET as IMPORTCONFIG imports a file.
#pragma once

#include "app/command.h"
#include "app/commandexecutor.h"

#include <QSharedPointer>
#include <QStringList>

class CZEPAdapter;
class CZEPInterface;

class CImportConfigFromKDPCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigFromKDPCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                        CZEPAdapter *adapter, CZEPInterface *zepInterface,
                                        const HIntentList &parameters,
                                        const QSharedPointer<CCommandExecutor> &setExecutor);

    // 1 when refused, the mount result when the image cannot be mounted, else 0 or SET's result.
    int execute() override;
    bool isCommandAllowed() override;

    bool parseConfigFile(const QString &path, HIntentList &entries);
    bool getKeywordIndex(const QString &keyword, int &index) const;
    // The value check, its message always on the console.
    bool isValidParameterValue(int index, QString &value) const;
    // The agent's configuration file below the first mount point holding a package folder; empty
    // when there is none.
    static QString findConfigFile(const QStringList &mountPoints);

    CZEPAdapter *adapter() const { return m_adapter; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> setExecutor() const { return m_setExecutor; }

private:
    int importFile(const QString &path);

    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    SettingsKeywordTable m_publicKeywords;
    SettingsKeywordTable m_internalKeywords;
};
