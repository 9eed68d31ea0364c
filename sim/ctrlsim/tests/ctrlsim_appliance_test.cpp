// The simulator's Redfish service: the appliance's resources from the fixture files, and scripted
// answers that carry a body of their own.
#include "ctrlsim/redfishservice.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ctrlsim;

namespace {

class ApplianceResources : public ::testing::Test
{
protected:
    CHttpAnswer send(const std::string &method, const std::string &target, const std::string &body = std::string())
    {
        CHttpRequestSeen r;
        r.method = method;
        r.target = target;
        r.version = "HTTP/1.1";
        r.body = body;
        CRedfishCaller caller;
        caller.tokenRequired = false;
        return service.handle(r, caller);
    }
    static std::string bodyOf(const CHttpAnswer &a) { return a.body ? *a.body : std::string(); }

    CRedfishService service;
};

TEST_F(ApplianceResources, FixturesServeTheAppliance)
{
    const std::string baseline = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/";
    EXPECT_EQ(send("GET", baseline).status, 200);
    EXPECT_EQ(send("PATCH", baseline, R"({"BaselineUri":"http://kdp.iso"})").status, 200);
    EXPECT_EQ(service.resource(baseline)["BaselineUri"], "http://kdp.iso");
    const std::string tasks = "/redfish/v1/systems/1/NvServerSettings/tasksettings";
    EXPECT_EQ(send("PUT", tasks, R"({"TaskSettings":[]})").status, 200);
    EXPECT_EQ(service.resource(tasks)["TaskSettings"].size(), 0u);
}

TEST_F(ApplianceResources, ScriptedAnswersCarryTheirBody)
{
    const std::string path = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings";
    for (const std::string body : {"not json", "{}"}) {
        CRedfishScript read;
        read.method = "GET";
        read.path = path;
        read.status = 200;
        read.body = body;
        service.script(read);
        const CHttpAnswer a = send("GET", path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(bodyOf(a), body);
    }
    EXPECT_NE(bodyOf(send("GET", path)), "{}") << "then answered as usual";
}

} // namespace
