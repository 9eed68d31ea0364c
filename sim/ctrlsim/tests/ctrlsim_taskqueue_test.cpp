// The update task queue of the simulator and the request counts of its log.
#include "ctrlsim/requestlog.h"
#include "ctrlsim/taskqueue.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ctrlsim;

namespace {

// The same collection with a query that asks for the members' contents. The queue scripts its
// failures and the log counts its requests apart from those of the plain path.
const char kExpanded[] = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";

struct CtrlsimTaskQueue : ::testing::Test
{
    CRedfishService service;
    // Built on the service, which must therefore be declared first: it is constructed earlier and
    // destroyed later.
    CTaskQueue queue{service};

    CHttpAnswer get(const std::string &target)
    {
        CHttpRequestSeen r;
        r.method = "GET";
        r.target = target;
        r.version = "HTTP/1.1";
        CRedfishCaller caller;
        // Lets the reads through without a session, which these tests do not set up.
        caller.tokenRequired = false;
        return service.handle(r, caller);
    }

    static Json::Value json(const CHttpAnswer &a)
    {
        Json::Value v;
        // An answer without a body is parsed as empty text, which fails the test with a parser
        // message instead of dereferencing a null pointer.
        std::istringstream in(a.body ? *a.body : std::string());
        Json::CharReaderBuilder b;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
        return v;
    }
};

} // namespace

TEST_F(CtrlsimTaskQueue, CollectionCountsItsMembersAndTheExpandedFormCarriesTheirStates)
{
    queue.setStates({"InProgress", "pending"});
    const Json::Value plain = json(get(CTaskQueue::kPath));
    EXPECT_EQ(plain["Members@odata.count"].asInt(), 2);
    ASSERT_EQ(plain["Members"].size(), 2u);
    // The plain form carries only links. Their numbers start at 1, so the member at index 1 ends
    // in /2/.
    EXPECT_FALSE(plain["Members"][0].isMember("State"));
    EXPECT_EQ(plain["Members"][1]["@odata.id"].asString(), "/redfish/v1/UpdateService/UpdateTaskQueue/2/");

    const Json::Value expanded = json(get(kExpanded));
    ASSERT_EQ(expanded["Members"].size(), 2u);
    EXPECT_EQ(expanded["Members"][0]["State"].asString(), "InProgress");
    EXPECT_EQ(expanded["Members"][1]["State"].asString(), "pending");
}

TEST_F(CtrlsimTaskQueue, EmptyQueueAnswersZero)
{
    const Json::Value plain = json(get(CTaskQueue::kPath));
    EXPECT_EQ(plain["Members@odata.count"].asInt(), 0);
    EXPECT_TRUE(plain["Members"].isArray());
}

TEST_F(CtrlsimTaskQueue, EachReadFailsByItsOwnScriptThenAnswersAgain)
{
    queue.setStates({"Pending"});
    // The first argument picks the read, true for the expanded form and false for the plain one;
    // the last number is how many reads fail. Here two expanded reads give 500 and the third
    // answers normally, whatever the plain read does in between.
    queue.fail(true, CTaskQueueFault{500, "", false, 2});
    queue.fail(false, CTaskQueueFault{200, "not json", false, 1});
    EXPECT_EQ(*get(CTaskQueue::kPath).body, "not json");
    EXPECT_EQ(get(kExpanded).status, 500);
    EXPECT_EQ(get(kExpanded).status, 500);
    EXPECT_EQ(json(get(kExpanded))["Members"][0]["State"].asString(), "Pending");
    EXPECT_EQ(json(get(CTaskQueue::kPath))["Members@odata.count"].asInt(), 1);

    queue.fail(true, CTaskQueueFault{0, "", true, 1});
    // This kind of fault answers through raw instead of a status and body.
    EXPECT_FALSE(get(kExpanded).raw.empty());
}

TEST_F(CtrlsimTaskQueue, RequestLogCountsPerPathAndQuery)
{
    get(CTaskQueue::kPath);
    get("/redfish/v1/UpdateService/UpdateTaskQueue");
    get(kExpanded);
    // Both spellings of the plain path count as one, while the expanded read stays out: 2, not 3.
    EXPECT_EQ(requestCount(service, "GET", CTaskQueue::kPath), 2u);
    // An empty method still finds the GET, so it does not restrict the count.
    EXPECT_EQ(requestCount(service, "", kExpanded), 1u);
    EXPECT_EQ(requestCount(service, "PATCH", CTaskQueue::kPath), 0u);
    EXPECT_EQ(requestCount(service, "GET", "/redfish/v1/Managers/1/"), 0u);
}
