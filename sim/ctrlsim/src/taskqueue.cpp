/*
 * Answers GET on the update task queue with a collection built from members that the caller sets,
 * or with a scripted fault while one is waiting. Plain and expanded reads have separate fault
 * lists, and a waiting fault goes before the collection. One mutex guards members, count and
 * faults, since they may be set while a request is served. The constructor registers a handler
 * that holds this object's address, so the queue must live as long as the service can call it.
 */
#include "ctrlsim/taskqueue.h"

#include <json/json.h>

namespace ctrlsim {

const char CTaskQueue::kPath[] = "/redfish/v1/updateService/updatetaskqueue/";

namespace {

const char kMemberBase[] = "/redfish/v1/UpdateService/UpdateTaskQueue/";

std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

bool isExpanded(const std::string &target)
{
    return target.find("$expand=.") != std::string::npos;
}

CHttpAnswer jsonAnswer(const std::string &body)
{
    CHttpAnswer a = CHttpAnswer::text(200, body);
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return a;
}

CHttpAnswer faultAnswer(const CTaskQueueFault &fault)
{
    // The order matters: broken wins over any status. A status below 400 is not sent itself; the
    // fault's body then goes out with 200.
    if (fault.broken)
        return CHttpAnswer::rawText("Not an answer\r\n\r\n");
    if (fault.status >= 400)
        return CRedfishService::error(fault.status, "Base.1.8.GeneralError", "A scripted error.");
    return jsonAnswer(fault.body);
}

} // namespace

CTaskQueue::CTaskQueue(CRedfishService &service)
{
    service.addHandler("GET", kPath, [this](CRedfishService &, CRedfishService::CContext &context) {
        return answer(context);
    });
}

void CTaskQueue::setStates(std::vector<std::string> states)
{
    std::vector<Json::Value> members;
    for (size_t i = 0; i < states.size(); ++i) {
        Json::Value member(Json::objectValue);
        // Ids count from 1, matching the links that collection() makes: two states give the Ids
        // "1" and "2" and a count of 2.
        member["Id"] = std::to_string(i + 1);
        member["State"] = states[i];
        members.push_back(member);
    }
    setMembers(std::move(members), static_cast<Json::UInt>(states.size()));
}

// The count is taken as given and may differ from the number of members; a null count leaves the
// property out of the answer.
void CTaskQueue::setMembers(std::vector<Json::Value> members, Json::Value count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_members = std::move(members);
    m_count = std::move(count);
}

void CTaskQueue::fail(bool expanded, CTaskQueueFault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is the index: 0 holds faults for plain reads, 1 those for expanded reads.
    m_faults[expanded].push_back(std::move(fault));
}

// Expects m_mutex to be held by the caller, as does collection(); std::mutex cannot be locked
// twice by one thread.
bool CTaskQueue::takeFault(bool expanded, CTaskQueueFault &fault)
{
    std::vector<CTaskQueueFault> &faults = m_faults[expanded];
    if (faults.empty())
        return false;
    fault = faults.front();
    // A fault with times 2 serves two reads and is then removed; with 0 or 1 it serves one.
    if (--faults.front().times <= 0)
        faults.erase(faults.begin());
    return true;
}

Json::Value CTaskQueue::collection(bool expanded) const
{
    Json::Value body(Json::objectValue);
    body["@odata.id"] = kMemberBase;
    if (!m_count.isNull())
        body["Members@odata.count"] = m_count;
    Json::Value &members = body["Members"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < m_members.size(); ++i) {
        Json::Value member = expanded ? m_members[i] : Json::Value(Json::objectValue);
        // A member's own link is kept; otherwise the position gives it, so the second member's
        // link ends in "2/". Plain reads carry this link alone.
        member["@odata.id"] = m_members[i].get("@odata.id", kMemberBase + std::to_string(i + 1) + "/");
        members.append(member);
    }
    return body;
}

bool CTaskQueue::answer(CRedfishService::CContext &context)
{
    // The raw target is searched because the option stands in the query string, which kPath does
    // not contain.
    const bool expanded = isExpanded(context.request.target);
    std::lock_guard<std::mutex> lock(m_mutex);
    CTaskQueueFault fault;
    context.answer = takeFault(expanded, fault) ? faultAnswer(fault) : jsonAnswer(compact(collection(expanded)));
    return true;
}

} // namespace ctrlsim
