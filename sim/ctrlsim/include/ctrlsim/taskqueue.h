// The controller's update task queue: "/redfish/v1/updateService/updatetaskqueue/" answers the
// collection with its member links and "Members@odata.count"; the same collection asked with
// "?$expand=." answers the members expanded, each with its "State", or whole as a test gave them.
// Either read can be made to fail for a number of times.
#pragma once

#include "ctrlsim/redfishservice.h"

#include <mutex>
#include <string>
#include <vector>

namespace ctrlsim {

// How a failing read is answered.
struct CTaskQueueFault
{
    int status = 500;    // an error status, or 200 with the body below as it stands
    std::string body{};  // the body of a 200 answer
    bool broken = false; // the reply is no HTTP answer at all
    int times = 1;
};

class CTaskQueue
{
public:
    // Serves the queue through the service's handlers for as long as both live.
    explicit CTaskQueue(CRedfishService &service);
    CTaskQueue(const CTaskQueue &) = delete;
    CTaskQueue &operator=(const CTaskQueue &) = delete;

    // The members' states in list order, as they stand (any case).
    void setStates(std::vector<std::string> states);
    // The members whole, as the expanded read gives them (numbered links for those without their
    // own "@odata.id"), under the count the collection states (null: none).
    void setMembers(std::vector<Json::Value> members, Json::Value count);
    // The next reads of the collection (expanded or not) fail as given.
    void fail(bool expanded, CTaskQueueFault fault);

    static const char kPath[];

private:
    bool answer(CRedfishService::CContext &context);
    Json::Value collection(bool expanded) const;
    bool takeFault(bool expanded, CTaskQueueFault &fault);

    mutable std::mutex m_mutex;
    std::vector<Json::Value> m_members;
    Json::Value m_count = 0u;
    std::vector<CTaskQueueFault> m_faults[2]; // plain, expanded
};

} // namespace ctrlsim
