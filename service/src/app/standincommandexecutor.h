// The base of the executors whose commands this build does not carry out yet: they keep what they
// are built with, and running one says so and gives its result (1 unless a test chose another).
#pragma once

#include "app/commandexecutor.h"

#include <QEnableSharedFromThis>
#include <QList>
#include <QSharedPointer>

#include <typeindex>
#include <typeinfo>

class CStandInCommandExecutor : public CCommandExecutor, public QEnableSharedFromThis<CStandInCommandExecutor>
{
public:
    // Shows and logs "Command not supported" as an error.
    int execute() override;

    bool isRunningAsService() const { return m_runningAsService; }
    bool isSilent() const { return m_silent; }
    CVYNMetadataInterface *metadataInterface() const { return m_metadataInterface; }

    // The result every executor of class T gives from now on, and back to 1 for all.
    template <class T>
    static void setResultOf(int result)
    {
        setResult(std::type_index(typeid(T)), result);
    }
    // Also closes and empties the run journal.
    static void resetResults();

    // From now on each run of an executor that a shared pointer owns keeps that executor, so that
    // a test can read what it was built with.
    static void openRunJournal();
    // The kept runs of executors of class T, oldest first.
    template <class T>
    static QList<QSharedPointer<T>> runsOf()
    {
        QList<QSharedPointer<T>> found;
        for (const QSharedPointer<CStandInCommandExecutor> &run : journal())
            if (const QSharedPointer<T> wanted = run.dynamicCast<T>())
                found << wanted;
        return found;
    }

protected:
    CStandInCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);

private:
    static void setResult(std::type_index type, int result);
    static QList<QSharedPointer<CStandInCommandExecutor>> journal();
};
