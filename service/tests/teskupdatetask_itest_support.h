// Shared by the task-queue tests: the controller's update task items and repository components
// as the simulator's Redfish tree holds them, an adapter over it, and the records read back as JSON.
#pragma once

#include "zepinterface_itest_support.h"

#include "hintent/chintent.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace tasktest {

using namespace interfacetest;

const char kQueue[] = "/redfish/v1/UpdateService/UpdateTaskQueue/";
const char kRepository[] = "/redfish/v1/UpdateService/ComponentRepository/";

inline std::string itemLink(int n) { return std::string(kQueue) + std::to_string(n) + "/"; }
inline std::string componentLink(int n) { return std::string(kRepository) + std::to_string(n) + "/"; }

// A record as JSON, for whole comparisons; null for none.
inline Json::Value jsonOf(const HSharedPtr &record)
{
    return record ? parsed(record->toJsonText().toStdString()) : Json::Value();
}

// An agent-updatable item over component n.
inline Json::Value item(int n, int component)
{
    Json::Value v;
    v["@odata.id"] = itemLink(n);
    v["Name"] = "Item " + std::to_string(n);
    v["Filename"] = "component" + std::to_string(component) + ".zip";
    v["ExecutionTimeoutMinutes"] = 90;
    v["State"] = "Pending";
    v["UpdatableBy"].append("RuntimeAgent");
    v["Command"] = "ApplyUpdate";
    v["Created"] = "2024-05-01T08:00:00+00:00";
    v["Modified"] = "2024-05-01T09:00:00+00:00";
    v["StartAfter"] = "2024-05-01T10:00:00+00:00";
    v["Expire"] = "2024-05-02T10:00:00+00:00";
    v["CurrentTime"] = "2024-05-01T10:30:00+00:00";
    v["ResultLog"] = "";
    v["WaitTimeSeconds"] = 0;
    v["Component"] = componentLink(component);
    return v;
}

inline Json::Value component(int n)
{
    Json::Value v;
    v["@odata.id"] = componentLink(n);
    v["Name"] = "Component " + std::to_string(n);
    v["Filename"] = "component" + std::to_string(n) + ".zip";
    v["Version"] = "1.0." + std::to_string(n);
    v["Locked"] = false;
    v["ComponentType"] = "Software";
    v["ComponentUri"] = "https://repository.example/component" + std::to_string(n) + ".zip";
    v["Activates"] = "AfterReboot";
    v["UpdatableBy"].append("RuntimeAgent");
    v["Criticality"] = "Recommended";
    v["SizeBytes"] = 4096;
    v["DeviceClass"] = "d5a2e0c2-0000-4000-8000-00000000000" + std::to_string(n % 10);
    v["Targets"].append("target-" + std::to_string(n));
    v["ExecutionParameters"] = "-s";
    v["Configuration"] = "";
    return v;
}

// A collection of the members given whole, with a count of its own (null: none).
inline Json::Value collection(const std::string &link, const std::vector<Json::Value> &members,
                              const Json::Value &count)
{
    Json::Value v;
    v["@odata.id"] = link;
    v["Members"] = Json::Value(Json::arrayValue);
    for (const Json::Value &m : members) {
        Json::Value reference;
        reference["@odata.id"] = m["@odata.id"];
        v["Members"].append(reference);
    }
    if (!count.isNull())
        v["Members@odata.count"] = count;
    return v;
}

// The members as resources of the tree, then their collection.
inline void putCollection(ctrlsim::CRedfishService &service, const std::string &link,
                          const std::vector<Json::Value> &members, const Json::Value &count)
{
    for (const Json::Value &m : members)
        service.putResource(m);
    service.putResource(collection(link, members, count));
}

inline void putCollection(ctrlsim::CRedfishService &service, const std::string &link,
                          const std::vector<Json::Value> &members)
{
    putCollection(service, link, members, Json::UInt(members.size()));
}

} // namespace tasktest
