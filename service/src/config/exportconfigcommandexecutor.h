// EXPORTCONFIG: the current configuration written to the file named by "FILENAME" (a default name in
// the program directory otherwise) and shown on the console; also the settings backup, which may
// carry the agent's internal state and the system inventory for a later import.
#pragma once

#include "app/commandexecutor.h"

#include <QString>

class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    // skipSelfUpdateEntry is the backup flag, alwaysSelfUpdateEntry the full-state flag.
    CExportConfigCommandExecutor(bool runningAsService, bool silent, bool skipSelfUpdateEntry,
                                 CVYNMetadataInterface *metadataInterface, const HIntentList &parameters,
                                 bool alwaysSelfUpdateEntry);

    // 0 when the configuration file was written, 1 otherwise.
    int execute() override;
    bool isCommandAllowed() override;

    // The default path: the program directory, the base name and the local date and time.
    QString buildFileName() const;
    QString exportInstallationOptions();
    QString exportOptionalComponents();
    // Appends the reboot options' entries to the content and their lines to the console text.
    void exportRebootOptions(QString &content, QString &console);
    // 0 when the inventory file was written.
    int exportSystemInventory();

    bool isSkipSelfUpdateEntry() const { return m_backup; }
    HIntentList parameters() const { return m_parameters; }
    bool isAlwaysSelfUpdateEntry() const { return m_fullState; }

private:
    QString filePath(QString &target) const;
    void exportInternalGroup(bool selfUpdate, QString &content);
    bool writesUpdateSubOperationAllowed(const QString &serviceVersion);
    void exportPublicGroup(QString &content, QString &console);
    // The entry, unless its reader would refuse the value.
    bool addEntry(const char *keyword, int index, const QString &value, QString &content);
    // The entry and, when it was written, its console line.
    void addPublicEntry(const char *keyword, int index, const char *label, const QString &value,
                        const QString &shown, QString &content, QString &console);
    QString agentText(const char *member);
    QString settingsText(const char *member);
    QString settingsFlag(const char *member);
    // The record's words for its members that read true, joined by ","; "None" for none, empty
    // when the record cannot be read.
    QString flagList(const char *record, const std::initializer_list<std::pair<const char *, const char *>> &words);

    bool m_backup;
    HIntentList m_parameters;
    bool m_fullState;
};
