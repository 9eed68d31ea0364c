// The base of the executors whose commands this build does not carry out yet: they keep what they
// are built with, and running one says so and gives its result (1 unless a test chose another).
#pragma once

#include "app/commandexecutor.h"

#include <typeindex>
#include <typeinfo>
#include <unordered_map>

class CStandInCommandExecutor : public CCommandExecutor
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
        results()[std::type_index(typeid(T))] = result;
    }
    static void resetResults();

protected:
    CStandInCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);

private:
    static std::unordered_map<std::type_index, int> &results();
};
