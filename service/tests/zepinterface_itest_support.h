// The fixture of the controller interface's tests against the simulator: the agent's and the
// appliance's resources seeded, requests counted, log lines and request bodies looked at.
#pragma once

#include "zepadapter_itest_support.h"

#include "rest/zepinterface.h"

#include "hintent/chintent.h"
#include "hintent/cvyndata.h"
#include "hintent/cvynsettingsdata.h"

#include "ctrlsim/requestlog.h"
#include "ctrlsim/taskqueue.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace interfacetest {

using namespace adaptertest;
using sessiontest::script;

// Sets up the agent's and the appliance's resources in the simulator and gives tests the means to
// look at what the interface under test did with them. JSON helpers build request bodies from
// defaults, which go in either as a provider's request or straight into the store. The interface
// is then built on the base fixture's adapter, and tests compare request counts, last bodies, log
// lines and sleeps. The simulator has to be up before the task queue and the provider's
// registration, and is taken down after the objects that point into it.
const char kRoot[] = "/redfish/v1/systems/1/nvvyn/";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/Settings/";
const char kInventory[] = "/redfish/v1/systems/1/nvvyn/SystemInventory/";
const char kTaskSettings[] = "/redfish/v1/systems/1/nvvyn/tasksettings/";
const char kAppliance[] = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings/";
const char kApplianceTasks[] = "/redfish/v1/systems/1/nvserversettings/tasksettings/";
const char kServiceRoot[] = "/redfish/v1/";
const char kDateTime[] = "/redfish/v1/Managers/1/DateTime/";
const char kExpanded[] = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";

// The parser's verdict is not passed on, so a caller sees bad text only through the value it gets
// back.
inline Json::Value parsed(const std::string &text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

// Goes by way of the object's own JSON text, so a test can change the program's defaults with
// jsoncpp before seeding them.
inline Json::Value jsonOf(const CHIntent &object)
{
    return parsed(object.toJsonText().toStdString());
}

// The Settings fixture, the defaults with: queued updates on or off, a baseline, the last
// queued-update message.
inline Json::Value settings(bool queued = true, const std::string &messageId = "TeskQueuedUpdateCompleted",
                     const std::string &baseline = "http://repo/baseline.iso")
{
    // Starting from the class's defaults keeps members such as Schedule present; a test that wants
    // one gone removes it itself.
    Json::Value s = jsonOf(CVYNSettingsData());
    s["EnableTeskQueuedUpdates"] = queued;
    s["UriBaseline"] = baseline;
    s["MessageID"] = messageId;
    s["OperationMode"] = "Offline";
    return s;
}

// The appliance's request; an empty install state leaves "InstallState" out.
inline Json::Value appliance(const std::string &installState, bool queued = true, bool newer = false)
{
    Json::Value a(Json::objectValue);
    // The store takes a resource without a separate path, so the body has to name its own place.
    a["@odata.id"] = kAppliance;
    a["EnableTeskQueuedUpdates"] = queued;
    a["BaselineUri"] = "http://appliance/baseline.iso";
    a["InstallType"] = "FirmwareAndOSDrivers";
    a["ForceInstall"] = true;
    if (newer) {
        a["Downgrade"] = true;
        a["Rewrite"] = false;
    }
    if (!installState.empty())
        a["InstallState"]["State"] = installState;
    return a;
}

// Owns the task queue and the interface under test on top of the base fixture's simulator and
// adapter.
class ZepInterface : public CAdapterTest
{
protected:
    void SetUp() override
    {
        // The base comes first, since the queue and the registration below both use the service.
        CAdapterTest::SetUp();
        root.make(QStringLiteral("/opt/vyn/vital"));
        queue = std::make_unique<ctrlsim::CTaskQueue>(*service);
        // Registers the provider before a test seeds anything, because seed writes as a registered
        // provider does.
        serve("POST", "/redfish/v1/Providers/", "{\"Name\":\"vyn\"}");
    }
    void TearDown() override
    {
        // The interface holds a pointer to the adapter and the queue a reference to the service,
        // so both go before the base is torn down.
        zep.reset();
        queue.reset();
        CAdapterTest::TearDown();
    }

    CZEPInterface &makeInterface(bool redfish = true, bool miniIso = false)
    {
        // A second call replaces the interface, and a reference from the earlier call is then
        // dead.
        zep = std::make_unique<CZEPInterface>(&make(redfish), false, miniIso);
        return *zep;
    }

    // A request straight to the Redfish service, as a registered provider sends it.
    ctrlsim::CHttpAnswer serve(const std::string &method, const std::string &target, const std::string &body = "")
    {
        ctrlsim::CHttpRequestSeen r;
        r.method = method;
        r.target = target;
        r.version = "HTTP/1.1";
        r.body = body;
        r.headers.emplace_back("X-VOLK-ZEP-PROVIDER-ID", "test");
        ctrlsim::CRedfishCaller caller;
        // The request carries a provider header and no session token, so none may be demanded.
        caller.tokenRequired = false;
        return service->handle(r, caller);
    }
    // The PUT is counted like other requests, so tests allow for it or count from a point after
    // it. A failed assertion here leaves this helper but not the calling test.
    void seed(const std::string &path, const Json::Value &body)
    {
        Json::StreamWriterBuilder b;
        ASSERT_EQ(serve("PUT", path, Json::writeString(b, body)).status, 200) << path;
    }
    // Goes straight into the store and adds no PUT to the request counts.
    void seedAppliance(const Json::Value &body) { service->putResource(body); }
    // Replaces the whole Manager list with one entry and writes the rest of the service root back
    // as it was read.
    void manageBy(const std::string &manager)
    {
        Json::Value serviceRoot = service->resource(kServiceRoot);
        serviceRoot["Oem"]["Nvl"]["Manager"] = Json::Value(Json::arrayValue);
        serviceRoot["Oem"]["Nvl"]["Manager"].append(Json::Value(Json::objectValue));
        serviceRoot["Oem"]["Nvl"]["Manager"][0]["ExternalManager"] = manager;
        service->putResource(serviceRoot);
    }

    // Counts from the simulator's start, so a test that seeds first compares two readings.
    size_t hits(const std::string &method, const std::string &path) const
    {
        return ctrlsim::requestCount(*service, method, path);
    }
    // INFO entries of that text, the log's leading blanks aside.
    int infoLines(const QString &text) const
    {
        int n = 0;
        for (const QString &m : log->messagesOf(CLogger::Info))
            n += m.trimmed() == text;
        return n;
    }
    size_t total() const { return requests().size(); }
    // The body of the last request of that method to the path.
    Json::Value lastBody(const std::string &method, const std::string &path) const
    {
        const auto seen = requestsAt(method, path);
        // Without a request the result is a null value, whose members read as null, so a check
        // fails instead of reading past an empty list.
        return seen.empty() ? Json::Value() : parsed(seen.back().body);
    }
    size_t sleepsOf(int milliseconds)
    {
        // The copy is held so that begin and end belong to the same vector.
        const std::vector<int> s = sleeps.sleeps();
        return size_t(std::count(s.begin(), s.end(), milliseconds));
    }

    std::unique_ptr<ctrlsim::CTaskQueue> queue;
    std::unique_ptr<CZEPInterface> zep;
    QString tag;
};

// Catches std::runtime_error alone; another exception reaches GoogleTest. The fallback text makes
// a missing throw readable when messages are compared.
inline QString thrownBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("nothing thrown");
}

} // namespace interfacetest
