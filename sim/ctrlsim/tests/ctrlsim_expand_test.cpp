// Collections of the Redfish tree read with "$expand=.".
#include "ctrlsim/redfishservice.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ctrlsim;

namespace {

Json::Value parse(const std::string &text)
{
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After bad or
    // empty text the test fails but still runs on.
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}

// The target is passed with its query, so the same helper makes plain and expanded reads.
Json::Value get(CRedfishService &service, const std::string &target)
{
    CHttpRequestSeen r;
    r.method = "GET";
    r.target = target;
    r.version = "HTTP/1.1";
    CRedfishCaller caller;
    caller.tokenRequired = false;
    const CHttpAnswer a = service.handle(r, caller);
    EXPECT_EQ(a.status, 200);
    return parse(a.body ? *a.body : std::string());
}

} // namespace

TEST(CtrlsimExpand, MembersOfTheTreeComeWholeAndOthersAsTheyStand)
{
    CRedfishService service;
    // The collection goes in first and empty. Putting Things/1 afterwards adds it to Members,
    // which is why the test never appends it itself.
    service.putResource(parse(R"({"@odata.id":"/redfish/v1/Things/","Members":[],"Members@odata.count":0})"));
    service.putResource(parse(R"({"@odata.id":"/redfish/v1/Things/1/","Name":"one"})"));
    Json::Value things = service.resource("/redfish/v1/Things/");
    // Things/9 is not put as a resource of its own, so an expanded read has nothing to fetch and
    // must return the inline member as it stands.
    things["Members"].append(parse(R"({"@odata.id":"/redfish/v1/Things/9/","Name":"inline"})"));
    // The count is 7 with two members, to show that it is passed on and not worked out again.
    things["Members@odata.count"] = 7;
    service.putResource(things);

    const Json::Value expanded = get(service, "/redfish/v1/Things/?$expand=.");
    EXPECT_EQ(expanded["Members@odata.count"], 7);
    ASSERT_EQ(expanded["Members"].size(), 2u);
    EXPECT_EQ(expanded["Members"][0]["Name"], "one");
    EXPECT_EQ(expanded["Members"][1]["Name"], "inline");

    const Json::Value plain = get(service, "/redfish/v1/Things/");
    // Without the option the first member is only a link, though its resource has a Name.
    EXPECT_FALSE(plain["Members"][0].isMember("Name"));
}
