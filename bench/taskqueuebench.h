// Set-up shared by the task-queue benchmarks: the simulator's Redfish service behind the tunnel with
// the update task queue and the component repository of a chosen size, the agent's pages in place
// (the administrator asking, a staging directory below the host root), and the metadata interface
// over the adapter and the controller interface, as the program has them.
#pragma once

#include "benchsim.h"

#include "global/global.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include "ctrlsim/redfishservice.h"
#include "ctrlsim/taskqueue.h"

#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace taskqueuebench {

// Prepares a simulated controller with an update queue and repository of any size, and the
// agent-side objects that read them. The CQueueBench constructor seeds the agent's pages through
// serve(), which hands requests directly to the service, and then builds the adapter and the
// interfaces on top of it. fill() puts items and components in place as resources, without going
// through requests. Code using this header reaches the shared object through bench() and calls
// fill() to choose the queue's length and state.
const char kItems[] = "/redfish/v1/UpdateService/UpdateTaskQueue/";
const char kRepository[] = "/redfish/v1/UpdateService/ComponentRepository/";
const char kStaging[] = "/opt/vyn/staging";

// An empty indentation makes JsonCpp write everything on one line, which suits a request body.
inline std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

struct CQueueBench
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    ctrlsim::CRedfishService service;
    // Constructed from service, so it must stay declared after it: members are initialised in the
    // order of declaration.
    ctrlsim::CTaskQueue queue{service};
    std::unique_ptr<CZEPAdapter> adapter;
    std::unique_ptr<CZEPInterface> zep;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CVYNMetadataInterface> metadata;

    CQueueBench()
    {
        root = benchsim::makeHostRoot("taskqueue_bench");
        for (const char *dir : {"/opt/vyn/tmp", "/opt/vyn/vital"})
            std::filesystem::create_directories(root + dir);
        sim = benchsim::startSimulator({{"admin", "s3cret!", 0x1F}});
        // The same name and password as in the simulator's account above, so one set of
        // credentials fits both.
        service.setAccounts({{"admin", "s3cret!"}});
        service.attachTunnel(sim->controller().blobs());
        serve("POST", "/redfish/v1/Providers/", "{\"Name\":\"vyn\"}");
        // Describes an agent at rest: queued updates are enabled, but the request is idle and the
        // last message reports completion.
        Json::Value settings;
        settings["EnableTeskQueuedUpdates"] = true;
        settings["RequestStatus"] = "Idle";
        settings["MessageID"] = "TeskQueuedUpdateCompleted";
        Json::Value page;
        page["Mode"] = "ondemand";
        page["OperationRequestor"] = "OS Administrator";
        page["StagingDirectory"] = kStaging;
        serve("PUT", "/redfish/v1/systems/1/nvvyn/", compact(page));
        serve("PUT", "/redfish/v1/systems/1/nvvyn/Settings/", compact(settings));
        CGlobal::initLogDirectory();
        // The later objects hold raw pointers to the earlier ones: both interfaces to the adapter,
        // and the metadata interface to both of them. The pages are already seeded when the
        // adapter is created.
        adapter = std::make_unique<CZEPAdapter>(QString(), false, true);
        zep = std::make_unique<CZEPInterface>(adapter.get(), false, false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
    }
    ~CQueueBench()
    {
        // Users go before what they use, then the simulator, and the directory tree once none of
        // them is left.
        metadata.reset();
        json.reset();
        zep.reset();
        adapter.reset();
        sim.reset();
        std::filesystem::remove_all(root);
    }

    // Calls the handler in process, with no connection or session involved. Any status from 300
    // upwards counts as a failure and is reported with the target, so a redirect is not accepted
    // either.
    void serve(const std::string &method, const std::string &target, const std::string &body)
    {
        ctrlsim::CHttpRequestSeen r;
        r.method = method;
        r.target = target;
        r.version = "HTTP/1.1";
        r.body = body;
        ctrlsim::CRedfishCaller caller;
        // The seeding caller has not logged in and has no token to present.
        caller.tokenRequired = false;
        if (service.handle(r, caller).status >= 300)
            benchsim::fail("seeding", target);
    }

    // n update items in that state, each also a resource of its own and agent-updatable, and their
    // components in the repository; with links, each item names its component, also a resource.
    void fill(int n, const char *state = "Pending", bool componentLinks = false)
    {
        std::vector<Json::Value> items;
        Json::Value repository;
        repository["@odata.id"] = kRepository;
        // Set explicitly so that a fill of zero items still yields an empty array and not a
        // missing member.
        repository["Members"] = Json::Value(Json::arrayValue);
        // Numbering starts at 1 and ties everything together: item 3 has the path ending in
        // UpdateTaskQueue/3/, names component3.zip and matches the repository entry with version
        // 1.0.3.
        for (int i = 1; i <= n; ++i) {
            const std::string file = "component" + std::to_string(i) + ".zip";
            Json::Value item;
            item["@odata.id"] = kItems + std::to_string(i) + "/";
            item["Name"] = "Item " + std::to_string(i);
            item["Filename"] = file;
            item["Command"] = "ApplyUpdate";
            item["State"] = state;
            // Appending to a member that does not exist yet creates it as an array, here with one
            // entry.
            item["UpdatableBy"].append("RuntimeAgent");
            Json::Value component;
            component["@odata.id"] = kRepository + std::to_string(i) + "/";
            component["Filename"] = file;
            component["Version"] = "1.0." + std::to_string(i);
            component["Criticality"] = "Recommended";
            component["Activates"] = "AfterReboot";
            if (componentLinks) {
                // Without the link, the shared file name is the only tie between an item and its
                // component, and the component has no resource of its own.
                item["Component"] = component["@odata.id"];
                service.putResource(component);
            }
            service.putResource(item);
            items.push_back(item);
            // The complete component is embedded and not just a reference to it, so a single read
            // of the repository delivers all of them.
            repository["Members"].append(component);
        }
        repository["Members@odata.count"] = n;
        service.putResource(repository);
        // Comes after the loop, so each item handed to the queue already exists as a resource
        // under its own path.
        queue.setMembers(items, n);
    }
};

inline CQueueBench &bench()
{
    return benchsim::instance<CQueueBench>();
}

} // namespace taskqueuebench
