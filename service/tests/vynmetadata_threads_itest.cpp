// The metadata interface from two threads: the progress watcher's messages while the main thread
// writes settings, against the simulator.
#include "vynmetadata_itest_support.h"

#include <atomic>
#include <set>
#include <thread>

using namespace metadatatest;

namespace {

const QString kRetryCount = QStringLiteral("StageRetryCount");

class MetadataThreads : public MetadataTest
{
};

TEST_F(MetadataThreads, ProgressMessagesAndSettingsWritesDoNotInterleave)
{
    writeRecords();
    CVYNMetadataInterface &m = makeMetadata();
    // The settings page is read before the threads start, and the requests made so far are skipped
    // in the count below.
    m.getZEPInterface()->readNamespaceCached(kSettingsNs, tag);
    const size_t seeded = requests().size();
    const int messages = 1000;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread watcher([&] {
        for (int i = 0; i < messages; ++i)
            refused += m.setAdditionalMessage(QStringLiteral("VYN.4.7.0.Progress%1").arg(i), QString(), false) != 0;
        done = true;
    });
    int writes = 0;
    int failed = 0;
    // The loop lasts until the watcher is done and at least 20 writes were made. Each write has a
    // new value, 100, 101 and so on, so none is dropped as unchanged and each can be found among
    // the requests. The last one is 100 + writes - 1.
    for (; !done || writes < 20; ++writes)
        failed += m.setInteger(kSettingsNs, kRetryCount, 100 + writes) != 0;
    watcher.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0);

    const std::string last = "VYN.4.7.0.Progress" + std::to_string(messages - 1);
    const Json::Value controller = service->resource(kSettings);
    EXPECT_EQ(controller["AdditionalMessageIDs"][0]["MessageID"], last);
    EXPECT_EQ(controller["StageRetryCount"], 100 + writes - 1);
    const Json::Value local = record(kVYNSettingsData);
    EXPECT_EQ(local["AdditionalMessageIDs"][0]["MessageID"], last);
    EXPECT_EQ(local["StageRetryCount"], 100 + writes - 1);

    // Every write reached the controller, and no settings write came between the removal of the
    // old messages and the new ones.
    std::set<std::string> sentMessages;
    std::set<int> sentCounts;
    bool betweenRemovalAndMessage = false;
    int interleaved = 0;
    const std::vector<ctrlsim::CHttpRequestSeen> seen = requests();
    // A small state machine over the settings requests: a PUT opens the gap, a PATCH with messages
    // closes it, and a retry count sent in between counts as interleaved.
    for (auto r = seen.begin() + long(seeded); r != seen.end(); ++r) {
        if (ctrlsim::CRedfishService::normalise(r->target) != ctrlsim::CRedfishService::normalise(kSettings))
            continue;
        const Json::Value body = parsed(r->body);
        if (r->method == "PUT")
            betweenRemovalAndMessage = true;
        if (r->method != "PATCH")
            continue;
        if (body.isMember("AdditionalMessageIDs")) {
            sentMessages.insert(body["AdditionalMessageIDs"][0]["MessageID"].asString());
            betweenRemovalAndMessage = false;
        }
        if (body.isMember("StageRetryCount")) {
            sentCounts.insert(body["StageRetryCount"].asInt());
            interleaved += betweenRemovalAndMessage;
        }
    }
    // Sets drop repeats, so equal sizes mean that each message and each count arrived at least
    // once.
    EXPECT_EQ(sentMessages.size(), size_t(messages));
    EXPECT_EQ(sentCounts.size(), size_t(writes));
    EXPECT_EQ(interleaved, 0);

    std::vector<ctrlsim::CRedfishService::CRequestSpan> spans = service->spans();
    std::sort(spans.begin(), spans.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    int overlapping = 0;
    // After sorting by start, comparing neighbours is enough: if two requests overlap at all, the
    // earlier one also overlaps its direct successor.
    for (size_t i = 1; i < spans.size(); ++i)
        overlapping += spans[i].start < spans[i - 1].end;
    EXPECT_EQ(overlapping, 0) << "one request at a time";
}

} // namespace
