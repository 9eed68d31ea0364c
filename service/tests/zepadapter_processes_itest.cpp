// Eight agent processes write one resource at once through their own adapters: the request lock
// lets one request (with the status read that follows it) reach the controller at a time.
#include "redfishlib_itest_support.h"

#include "global/global.h"

#include <QProcess>

#include <set>

using namespace sessiontest;

namespace {

const char kShared[] = "/redfish/v1/systems/1/nvvyn/";
const uint16_t kBlobCommand = 0x011C;

class AdapterProcesses : public CSessionTest
{
};

TEST_F(AdapterProcesses, EightProcessesWriteOneResourceOneRequestAtATime)
{
    root.make(QStringLiteral("/opt/vyn/tmp"));
    ctrlsim::CConfig config = controller(Production);
    config.nodes = 12; // one per process, and room for the BLOB and blackbox channels
    startWith(config);
    Json::Value resource;
    resource["@odata.id"] = kShared;
    service->putResource(resource);

    const int processes = 8, writes = 50;
    std::vector<std::unique_ptr<QProcess>> agents;
    for (int p = 0; p < processes; ++p) {
        agents.push_back(std::make_unique<QProcess>());
        agents.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agents.back()->start(QStringLiteral(ZEPADAPTER_PATCHER),
                             {QLatin1String(kShared), QStringLiteral("p%1").arg(p), QString::number(writes)});
    }
    for (auto &agent : agents) {
        ASSERT_TRUE(agent->waitForFinished(120000));
        EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent->exitCode(), 0) << "failed writes";
    }

    const Json::Value kept = service->resource(kShared);
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < writes; ++i)
            EXPECT_EQ(kept["p" + std::to_string(p) + "_" + std::to_string(i)].asInt(), i) << p << " " << i;

    std::set<int> nodes;
    for (const auto &span : service->spans())
        nodes.insert(span.node);
    EXPECT_GT(nodes.size(), 1u) << "the processes ran side by side, each on a channel of its own";

    // Each tunnelled request is followed by its own process's next packet (the status read under
    // the same lock), never by another process's.
    const auto packets = clientPackets();
    int tunnelled = 0;
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        if (packets[i].header().command != kBlobCommand)
            continue;
        ++tunnelled;
        EXPECT_EQ(packets[i + 1].node, packets[i].node) << "packet " << i;
    }
    EXPECT_GE(tunnelled, processes * writes * 2);
}

} // namespace
