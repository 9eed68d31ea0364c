// The simulator's Redfish service: the appliance's resources from the fixture files, and scripted
// answers that carry a body of their own.
#include "ctrlsim/redfishservice.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ctrlsim;

namespace {

// Each test gets its own service, so a script or changed resource in one does not reach the next.
class ApplianceResources : public ::testing::Test
{
protected:
    // Calls the service directly, without a socket, and turns the token check off so that no
    // session is needed.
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
    // An answer without a body reads as an empty string, which keeps the comparisons below free of
    // null checks.
    static std::string bodyOf(const CHttpAnswer &a) { return a.body ? *a.body : std::string(); }

    CRedfishService service;
};

TEST_F(ApplianceResources, FixturesServeTheAppliance)
{
    const std::string baseline = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/";
    EXPECT_EQ(send("GET", baseline).status, 200);
    EXPECT_EQ(send("PATCH", baseline, R"({"BaselineUri":"http://kdp.iso"})").status, 200);
    // Reading the resource from the service, not from the answer, shows that the PATCH was stored.
    EXPECT_EQ(service.resource(baseline)["BaselineUri"], "http://kdp.iso");
    const std::string tasks = "/redfish/v1/systems/1/NvServerSettings/tasksettings";
    EXPECT_EQ(send("PUT", tasks, R"({"TaskSettings":[]})").status, 200);
    EXPECT_EQ(service.resource(tasks)["TaskSettings"].size(), 0u);
}

TEST_F(ApplianceResources, ScriptedAnswersCarryTheirBody)
{
    const std::string path = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings";
    // The first body is not valid JSON, so it proves that a scripted body goes out as written.
    // Each script serves one GET: the second pass gets "{}" and not the first body again, and the
    // read after the loop gets the real resource.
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

TEST_F(ApplianceResources, StateChangesAfterTheNthRead)
{
    const std::string path = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/";
    ASSERT_EQ(send("PATCH", path, R"({"InstallState":{"State":"Staged","MessageID":"M"}})").status, 200);
    // The change takes effect after two reads: GETs one and two still show "Staged", the third
    // shows "Pending". The PATCH above sets the starting state and is not a read.
    service.changeAfterReads(path, 2, {"InstallState", "State"}, "Pending");
    std::vector<std::string> states;
    for (int read = 0; read < 3; ++read) {
        Json::Value body;
        std::istringstream(bodyOf(send("GET", path))) >> body;
        states.push_back(body["InstallState"]["State"].asString());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"Staged", "Staged", "Pending"}));
    // The path names one nested value, so its neighbour in InstallState has to keep the "M" set by
    // the PATCH.
    EXPECT_EQ(service.resource(path)["InstallState"]["MessageID"], "M");
    // Writing "Staged" again shows that the used-up change does not turn the new value into
    // "Pending".
    ASSERT_EQ(send("PUT", path, R"({"BaselineUri":"None","InstallState":{"State":"Staged"}})").status, 200);
    EXPECT_EQ(service.resource(path)["InstallState"]["State"], "Staged") << "changed once only";
    // The PUT body has no Name, so one found here would mean that the old content had been merged
    // in.
    EXPECT_FALSE(service.resource(path).isMember("Name")) << "PUT replaces the whole resource";
}

} // namespace
