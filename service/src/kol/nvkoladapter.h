// The agent's one door to the update manager: where its staged copy lies, which build it is, and
// what was read from its files.
#pragma once

#include "hintent/chintent.h"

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
