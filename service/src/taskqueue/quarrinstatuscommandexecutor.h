// STATUS while a controller-queued update is active: the status report, then the inventory of the
// controller's update task queue matched against its component repository by file name.
#pragma once

#include "deploy/statuscommandexecutor.h"

#include <QMap>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>

class CQuarrinStatusCommandExecutor : public CStatusCommandExecutor
{
public:
    CQuarrinStatusCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                  bool bootEnvironment, bool serverSettings);
    ~CQuarrinStatusCommandExecutor() override;

    // Both reports go to standard output whatever the service and silent flags say; always 0.
    int execute() override;
    bool isCommandAllowed() override;

    // Reads the queue's update items into the component map and the file-name list.
    void getExpandedUpdateTask();
    // Adds the repository's values to the records of the file names the queue names.
    void getExpandedComponentInfo();
    void printInventoryReport();

private:
    // The members of an expanded collection; none when it cannot be read or counts none.
    HIntentList readMembers(const char *link, const char *countMessage);
    void addUpdateItem(CHIntent &item);
    void addRepositoryComponent(const CHIntent &component);
    void logMissingComponents() const;
    static void printPair(const QString &label, const QString &value);

    int m_componentcount = 0;
    int m_agentcount = 0;
    int m_controllercount = 0;
    int m_ueficount = 0;
    int m_rebootflag = 0;
    QMap<QString, QSharedPointer<CHIntent>> m_componentmap;
    QStringList m_filenames;
    QSet<QString> m_matchedfilenames;
};
