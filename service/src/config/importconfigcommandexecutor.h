// IMPORTCONFIG: the settings of a configuration file applied through SET in its import form; with
// "importeverything", or during a self-update, the system inventory that the export saved too.
#pragma once

#include "app/command.h"
#include "app/commandexecutor.h"

#include <QSharedPointer>

class CNVToolsSystemInventoryNS;

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                 const HIntentList &parameters, const QSharedPointer<CCommandExecutor> &setExecutor,
                                 bool importEverything, bool bootEnvironment);

    // 0, 1 (refused, or the file missing or unreadable), or SET's result.
    int execute() override;
    bool isCommandAllowed() override;

    bool parseConfigFile(const QString &path, HIntentList &entries);
    bool getKeywordIndex(const QString &keyword, int &index) const;
    bool isValidParameterValue(int index, QString &value) const;
    // 0 when the inventory object was filled from the exported file.
    int importSystemInventory(CNVToolsSystemInventoryNS &inventory);

    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> setExecutor() const { return m_setExecutor; }
    bool isImportEverything() const { return m_importEverything; }
    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    int importFile(const QString &fileName);
    void importInventory();

    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    bool m_importEverything;
    bool m_bootEnvironment;
    SettingsKeywordTable m_publicKeywords;
    SettingsKeywordTable m_internalKeywords;
};

// The refusal both configuration imports report for a request state.
void reportImportRefused(CCommandExecutor &executor, const QString &requestStatus);
// Hands the entries to SET and reports its outcome through the importer; SET's result.
int applyConfigEntries(CCommandExecutor &importer, CCommandExecutor &setExecutor, const HIntentList &entries);
