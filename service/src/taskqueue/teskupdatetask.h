// The controller's update task items and repository components as local records with fixed keys:
// an item and the component it names are read, a component file is downloaded, and an item's
// state and result are patched back. Every request goes through the controller adapter.
#pragma once

#include "hintent/chintent.h"

#include <QString>

class CZEPAdapter;

class CTESKUpdateTask
{
public:
    // Without an adapter every request fails with 1.
    CTESKUpdateTask();
    // Borrows the adapter.
    explicit CTESKUpdateTask(CZEPAdapter *adapter);
    ~CTESKUpdateTask();
    CTESKUpdateTask(const CTESKUpdateTask &) = delete;
    CTESKUpdateTask &operator=(const CTESKUpdateTask &) = delete;

    // The item is replaced by a new record, left empty when the item cannot be read. Its component
    // is read with up to five tries; a component that cannot be read gives its result and no
    // "component" key.
    int readTaskItem(const QString &link, HSharedPtr &item);
    // Sets the component's keys; a failed read leaves it untouched.
    int readRepositoryComponent(const QString &link, const HSharedPtr &component);
    // 1 without a request for an empty target or a file name that is not a plain name.
    int downloadComponent(const QString &fileName, const QString &targetPath);
    int patchTaskItem(const QString &link, const HSharedPtr &body);
    // The queue's members in queue order: 0, or the failed read's result with none.
    int readQueueMembers(HIntentList &members);

    enum TaskState { StateUnknown = 0, StatePending, StateInProgress, StateComplete, StateExpired, StateException };

    // Texts compare without regard to case; an unknown text gives 0.
    static int parseTaskState(const QString &text);
    static QString taskStateToString(int state);
    static int parseActivates(const QString &text);
    static QString activatesToString(int activates);
    static int parseCriticality(const QString &text);
    static QString criticalityToString(int criticality);

private:
    // 0 only with an object read.
    int getResponse(const QString &link, HSharedPtr &response);
    int readComponentWithRetries(const QString &link, HSharedPtr &component);
    static void fillTaskItem(CHIntent &response, CHIntent &item);
    static void fillComponent(CHIntent &response, CHIntent &component);

    CZEPAdapter *m_adapter = nullptr;
    bool m_ownsAdapter = true;
};
