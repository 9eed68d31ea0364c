// Eight agent processes write one resource at once through their own adapters: the request lock
// lets one request (with the status read that follows it) reach the controller at a time.
#include "redfishlib_itest_support.h"

#include "global/global.h"

#include <QProcess>

#include <algorithm>
#include <set>

using namespace sessiontest;

namespace {

const char kShared[] = "/redfish/v1/systems/1/nvvyn/";
const uint16_t kBlobCommand = 0x011C;
const uint16_t kStatusCommand = 0x0002;
const uint32_t kTunnelOperation = 7; // of the BLOB command: one HTTP exchange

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

    // From each tunnelled request's first packet to its status read (under the same lock) no
    // other process's packet comes between. A process's logout at exit has no status read: its
    // connection closes first, and a later process may open the same node.
    std::vector<ctrlsim::CPacketRecord> packets;
    for (const auto &p : sim->controller().packets())
        if (p.fromClient)
            packets.push_back(p);
    const auto closed = [](const ctrlsim::CPacketRecord &p) { return p.wire.empty(); };
    int requestsSeen = 0, exits = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (closed(packets[i]) || packets[i].header().command != kBlobCommand
            || ctrlsim::get32(packets[i].plain, 8) != kTunnelOperation)
            continue;
        const int node = packets[i].node;
        const auto end = std::find_if(packets.begin() + long(i) + 1, packets.end(), [&](const auto &p) {
            return p.node == node && (closed(p) || p.header().command == kStatusCommand);
        });
        if (end == packets.end() || closed(*end)) {
            ++exits;
            continue;
        }
        ++requestsSeen;
        const bool alone = std::all_of(packets.begin() + long(i), end,
                                       [&](const auto &p) { return p.node == node || closed(p); });
        EXPECT_TRUE(alone) << "another process's packet came within the request at " << i;
    }
    EXPECT_GE(requestsSeen, processes * writes * 2); // and a login of each process
    EXPECT_LE(exits, processes);
}

} // namespace
