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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states = std::move(states);
}

void CTaskQueue::fail(bool expanded, CTaskQueueFault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[expanded].push_back(std::move(fault));
}

bool CTaskQueue::takeFault(bool expanded, CTaskQueueFault &fault)
{
    std::vector<CTaskQueueFault> &faults = m_faults[expanded];
    if (faults.empty())
        return false;
    fault = faults.front();
    if (--faults.front().times <= 0)
        faults.erase(faults.begin());
    return true;
}

Json::Value CTaskQueue::collection(bool expanded) const
{
    Json::Value body(Json::objectValue);
    body["@odata.id"] = kMemberBase;
    body["Members@odata.count"] = static_cast<Json::UInt>(m_states.size());
    Json::Value &members = body["Members"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < m_states.size(); ++i) {
        Json::Value member(Json::objectValue);
        member["@odata.id"] = kMemberBase + std::to_string(i + 1) + "/";
        if (expanded) {
            member["Id"] = std::to_string(i + 1);
            member["State"] = m_states[i];
        }
        members.append(member);
    }
    return body;
}

bool CTaskQueue::answer(CRedfishService::CContext &context)
{
    const bool expanded = isExpanded(context.request.target);
    std::lock_guard<std::mutex> lock(m_mutex);
    CTaskQueueFault fault;
    context.answer = takeFault(expanded, fault) ? faultAnswer(fault) : jsonAnswer(compact(collection(expanded)));
    return true;
}

} // namespace ctrlsim
