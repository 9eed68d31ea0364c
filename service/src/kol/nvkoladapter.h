// The agent's one door to the update manager: where its staged copy lies, which build it is, and
// what was read from its files.
#pragma once

#include "hintent/chintent.h"
#include "rest/zepinterface.h"

#include <QString>
#include <QStringList>

class CVYNMetadataInterface;

class CNVKOLAdapter
{
public:
    // metadata is not owned.
    CNVKOLAdapter(const QString &stagingDirectory, const QString &sourcePath, CVYNMetadataInterface *metadata,
                  bool bootEnvironment, bool debranded);

    bool hasFailedDependencies() const { return m_hasFailedDependencies; }
    HIntentList getFailedDependencyComponents() const { return m_failedDependencyComponents; }
    const QStringList &requiredFiles() const { return m_requiredFiles; }

    // Whether the update manager in that directory is the debranded build.
    static bool isDebrandedKOL(const QString &directory);

    // Execution-details files, rewritten by the update manager while it runs.
    // The error code of the newest file; empty when there is none or it cannot be read.
    QString getExecutionDetailsError() const;
    // 0 when every file that existed was removed, 1 when one could not be.
    int removeExecutionDetailsFiles() const;
    // The absolute path of the newest file (modification time, then name), empty when none.
    static QString latestExecutionDetailsFile();

private:
    QString m_sourcePath;
    QString m_stagingDirectory;
    QString m_kolVersion;
    QStringList m_needsInstallFileNames;
    CVYNMetadataInterface *m_metadata = nullptr;
    HIntentList m_components;
    HIntentList m_failedDependencyComponents;
    HIntentList m_signatureFailedComponents;
    bool m_hasFailedDependencies = false;
    bool m_hasOmittedComponents = false;
    bool m_bootEnvironment = false;
    bool m_debranded = false;
    QStringList m_requiredFiles;
};

// Runs the update manager's log collection script and names its archive "<prefix>_<name>" in the
// script's directory (archivePath); keepInLogFolder moves it into the log folder's "logs", which keeps
// the newest six. False, archivePath untouched, when no script ran to its end or it named no archive.
bool gatherlogs(const QString &prefix, bool preferUpdateManagerScript, bool keepInLogFolder,
                const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                bool withDebugLogDirectory);

// The log collection of the update manager for the controller interface.
class CNVKOLLogCollector : public CKOLLogCollector
{
public:
    bool isDebrandedKOL(const QString &directory) override { return CNVKOLAdapter::isDebrandedKOL(directory); }
    bool gatherlogs(const QString &name, bool preferUpdateManagerScript, bool keepInLogFolder,
                    const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                    bool withDebugLogDirectory) override
    {
        return ::gatherlogs(name, preferUpdateManagerScript, keepInLogFolder, updateManagerDirectory, archivePath,
                            withAgentLogs, withDebugLogDirectory);
    }
};
