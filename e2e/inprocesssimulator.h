// The simulator's embedded default run in the test's process, with a task queue of the test's own
// answering in place of the default one: a test sets and reads the Redfish resources directly and
// sees the requests the agent sent.
#pragma once

#include "agenthost.h"

#include "ctrlsim/embeddeddefault.h"
#include "ctrlsim/taskqueue.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

namespace e2e {

class CInProcessSimulator
{
public:
    CInProcessSimulator() = default;
    // The simulator ends before the queue its service answers through.
    ~CInProcessSimulator() { m_simulator.reset(); }
    CInProcessSimulator(const CInProcessSimulator &) = delete;
    CInProcessSimulator &operator=(const CInProcessSimulator &) = delete;

    // The test fails when it does not come up.
    void start()
    {
        std::string error;
        ASSERT_TRUE(m_simulator->start(&error)) << error;
    }
    ctrlsim::CRedfishService &service() { return m_simulator->service(); }
    ctrlsim::CTaskQueue &queue() { return m_queue; }
    // One queued entry whose expanded read fails: update mode 1.
    void failQueueRead()
    {
        m_queue.setStates({"Pending"});
        m_queue.fail(true, {500, "", false, 100});
    }

    Json::Value resource(const char *path) { return service().resource(path); }
    std::string member(const char *path, const char *name) { return resource(path)[name].asString(); }
    // The members set in an existing resource.
    void setMembers(const char *path, const std::map<std::string, Json::Value> &members)
    {
        Json::Value body = resource(path);
        ASSERT_TRUE(body.isObject()) << path;
        for (const auto &member : members)
            body[member.first] = member.second;
        service().putResource(body);
    }
    // The request states the agent wrote to its settings, in order.
    QStringList writtenStates()
    {
        QStringList states;
        for (const ctrlsim::CHttpRequestSeen &request : service().requests()) {
            if (ctrlsim::CRedfishService::normalise(request.target) != kSettings
                || (request.method != "PATCH" && request.method != "PUT"))
                continue;
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
            if (body.contains(QStringLiteral("RequestStatus")))
                states << body.value(QStringLiteral("RequestStatus")).toString();
        }
        return states;
    }

private:
    std::unique_ptr<ctrlsim::CEmbeddedDefault> m_simulator = std::make_unique<ctrlsim::CEmbeddedDefault>();
    ctrlsim::CTaskQueue m_queue{m_simulator->service()};
};

// A first command registers the agent's tree with the controller; then the agent's root holds an
// administrator's on-demand request with the staging directory.
inline void registerOnDemand(CAgentHost &host, CInProcessSimulator &simulator)
{
    ASSERT_EQ(host.run({QStringLiteral("-clearstaging")}).status, 0);
    simulator.setMembers(kRoot, {{"OperationRequestor", "OS Administrator"},
                                 {"Mode", "ondemand"},
                                 {"StagingDirectory", kStaging}});
}

} // namespace e2e
