// The agent's tree while a provider has it registered: each page answers 204 until its first
// PUT, then 200 with what was written; PUT replaces a page, PATCH merges its top-level members.
// The root answers with the service's "@odata.type" of the agent.
#include "ctrlsim/redfishservice.h"

#include <algorithm>

namespace ctrlsim {

namespace {

const char kTree[] = "/redfish/v1/systems/1/nvvyn";
const char *const kPages[] = {"", "/settings", "/systeminventory", "/tasksettings", "/deployresults"};

} // namespace

// Runs inside postProvider() with m_mutex held, so it writes m_handlers directly; addHandler()
// would lock the mutex a second time.
void CRedfishService::openAgentTree()
{
    m_agentTreeOpen = true;
    // Marks from an earlier registration are dropped, so each page starts again at 204.
    m_agentUnwritten.clear();
    for (const char *page : kPages)
        m_agentUnwritten.insert(kTree + std::string(page));
    using namespace std::placeholders;
    for (const char *method : {"GET", "PUT", "PATCH"})
        for (const std::string &key : {std::string(kTree), std::string(kTree) + "/*"})
            m_handlers[{method, key}] = std::bind(&CRedfishService::agentTreeRequest, this, _1, _2);
}

// The handlers stay registered. With the flag cleared they return false, and route() goes on to
// the engine.
void CRedfishService::closeAgentTree()
{
    m_agentTreeOpen = false;
    for (const char *page : kPages)
        m_resources.erase(kTree + std::string(page));
}

bool CRedfishService::agentTreeRequest(CRedfishService &, CContext &context)
{
    // The handler keys let through only the root and its direct children, so the rest of the path
    // is "" or something like "/settings".
    const bool page = std::find(std::begin(kPages), std::end(kPages), context.path.substr(std::string(kTree).size()))
                   != std::end(kPages);
    if (!m_agentTreeOpen || !page)
        return false;
    const std::string &method = context.request.method;
    const bool unwritten = m_agentUnwritten.count(context.path) > 0;
    if (method == "GET") {
        // A written page is an ordinary resource by now, and the engine answers the read.
        if (!unwritten)
            return false;
        CHttpAnswer a;
        a.status = 204;
        a.reason = httpReason(204);
        context.answer = a;
        return true;
    }
    if (!context.body.isObject()) {
        context.answer = error(400, "Base.1.8.MalformedJSON", "The request body submitted was malformed JSON.");
        return true;
    }
    CResource &resource = m_resources[context.path];
    // A PATCH to an unwritten page has nothing to merge into, so it starts from an empty object
    // just as a PUT does.
    if (method == "PUT" || unwritten)
        resource.body = Json::Value(Json::objectValue);
    for (const std::string &name : context.body.getMemberNames())
        resource.body[name] = context.body[name];
    // Set after the client's members are copied, so that a body cannot change the page's own link.
    // The link keeps the spelling of the request, without its query.
    resource.body["@odata.id"] = context.request.target.substr(0, context.request.target.find('?'));
    if (context.path == kTree)
        resource.body["@odata.type"] = m_agentRootType;
    ++resource.version;
    m_agentUnwritten.erase(context.path);
    context.answer = resourceAnswer(200, resource);
    return true;
}

} // namespace ctrlsim
