// Shared by the REGISTER and DEREGISTER tests: a service manager and a start step that write their
// calls into one list, with the test clock's waits between them, over the START and STOP tests'
// metadata interface against the simulator.
#pragma once

#include "startstop_itest_support.h"

#include <string>
#include <vector>

namespace registertest {

using namespace startstoptest;

using Calls = std::vector<std::string>;

class CRecordingServiceManager : public CNVToolsServiceManager
{
public:
    CRecordingServiceManager(int state, Calls &calls) : m_state(state), m_calls(calls) {}

    int getServiceState() override
    {
        m_calls.push_back("state");
        return m_state;
    }
    int startService() override
    {
        m_calls.push_back("startService");
        return 0;
    }
    int stopService() override
    {
        m_calls.push_back("stop");
        return stopResult;
    }
    int installService(const QString &executable) override
    {
        m_calls.push_back("install " + executable.toStdString());
        return installResult;
    }
    int uninstallService() override
    {
        m_calls.push_back("uninstall");
        return uninstallResult;
    }
    bool isSystemdOS() override { return false; }

    int stopResult = 0;
    int installResult = 0;
    int uninstallResult = 0;

private:
    int m_state;
    Calls &m_calls;
};

class CRecordingStart : public CCommandExecutor
{
public:
    explicit CRecordingStart(Calls &calls) : CCommandExecutor(false, false, nullptr), m_calls(calls) {}
    int execute() override
    {
        m_calls.push_back("start");
        return result;
    }

    int result = 0;

private:
    Calls &m_calls;
};

class RegisterTest : public StartStop
{
protected:
    void SetUp() override
    {
        StartStop::SetUp();
        clock.hook = [this] { calls.push_back("sleep"); };
    }

    std::shared_ptr<CRecordingServiceManager> manager(int state)
    {
        return std::make_shared<CRecordingServiceManager>(state, calls);
    }
    // The calls, each pause of the clock as one "wait N" with its slices added up.
    Calls callsWithWaits() const
    {
        Calls result;
        size_t sleep = 0;
        for (const std::string &call : calls) {
            if (call != "sleep") {
                result.push_back(call);
                continue;
            }
            const int ms = clock.sleeps.at(sleep++);
            if (!result.empty() && result.back().rfind("wait ", 0) == 0)
                result.back() = "wait " + std::to_string(std::stoi(result.back().substr(5)) + ms);
            else
                result.push_back("wait " + std::to_string(ms));
        }
        return result;
    }

    Calls calls;
};

} // namespace registertest
