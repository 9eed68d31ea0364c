// DEPLOY "offlinehighsecurity": the offline deploy of the boot environment. The install set comes
// on a USB-attached floppy; its components are copied from the package folder under /mnt/boot into
// the offline staging directory and taken in the install set's order, each with its wait.
#pragma once

#include "app/commandexecutor.h"

#include <QList>
#include <QString>
#include <QStringList>

struct CInstallSetEntry
{
    QString filename;
    QString executionParameters;
    int waitTimeSeconds = 0;
};

class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    CHighSecurityOfflineDeployCommandExecutor(bool runningAsService, bool silent,
                                              CVYNMetadataInterface *metadataInterface, bool bootEnvironment);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    // Always 1.
    int execute() override;
    // Only in the boot environment.
    bool isCommandAllowed() override;

    // Appends the usable components of the install set file to entries.
    void readInstallSet(const QString &path, QList<CInstallSetEntry> &entries);
    // The deploy step of one component: it is logged.
    void deployComponent(const QString &stagingDirectory, const QString &fileName, const QStringList &parameters);

    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    // False when nothing could be taken: no install set found or read, or the copy failed.
    bool readAndCopyInstallSet(QList<CInstallSetEntry> &entries);
    void deployEntries(const QList<CInstallSetEntry> &entries);

    bool m_bootEnvironment;
};
