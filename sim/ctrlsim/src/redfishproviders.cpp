// Provider registrations: a POST of a provider description adds a member of the Providers
// collection and opens the agent's tree; a second POST while the agent's member exists is
// refused and changes nothing; a DELETE of the member closes the tree again.
#include "ctrlsim/redfishservice.h"

namespace ctrlsim {

namespace {

// The normalised form, as used for keys of m_resources and m_handlers; the constants below keep
// the spelling and final slash that clients see.
const char kProviders[] = "/redfish/v1/providers";
const char kProviderMembers[] = "/redfish/v1/Providers/";
const char kAgentRoot[] = "/redfish/v1/systems/1/nvvyn/";
const char kApplianceRoot[] = "/redfish/v1/systems/1/nvserversettings/";

bool endsWith(const std::string &text, const std::string &end)
{
    // The size check comes first, as the subtraction would wrap round for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

void CRedfishService::addProviders()
{
    Json::Value collection;
    // putLocked() strips the final slash and lowers the case, so the collection is stored under
    // kProviders.
    collection["@odata.id"] = kProviderMembers;
    collection["@odata.type"] = "#ProviderCollection.ProviderCollection";
    collection["Name"] = "Providers";
    collection["Members"] = Json::Value(Json::arrayValue);
    collection["Members@odata.count"] = 0;
    putLocked(collection);
    using namespace std::placeholders;
    m_handlers[{"POST", kProviders}] = std::bind(&CRedfishService::postProvider, this, _1, _2);
    m_handlers[{"DELETE", std::string(kProviders) + "/*"}] = std::bind(&CRedfishService::deleteProvider, this, _1, _2);
}

void CRedfishService::setAgentRootType(const std::string &type)
{
    // A new type shows in the next registration and the next write of the root page; what is
    // already stored keeps the old one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agentRootType = type;
}

// The member one of whose resources is the agent's root; empty when there is none.
std::string CRedfishService::agentProviderLocked() const
{
    const auto it = m_resources.find(kProviders);
    if (it == m_resources.end())
        return std::string();
    for (const Json::Value &m : it->second.body["Members"]) {
        const auto member = m_resources.find(normalise(m["@odata.id"].asString()));
        // A link whose resource is gone is skipped.
        if (member == m_resources.end())
            continue;
        // normalise() removes the final slash of kAgentRoot, which makes the comparison with
        // "/nvvyn" work. The result is the member's normalised key, ready for
        // removeProviderLocked().
        for (const Json::Value &r : member->second.body["Resources"])
            if (endsWith(normalise(r["@odata.id"].asString()), "/nvvyn"))
                return member->first;
    }
    return std::string();
}

bool CRedfishService::postProvider(CRedfishService &, CContext &context)
{
    if (!context.body.isObject()) {
        context.answer = error(400, "Base.1.8.MalformedJSON", "The provider description is no JSON object.");
        return true;
    }
    if (!agentProviderLocked().empty()) {
        context.answer = error(400, "Base.1.8.ResourceAlreadyExists", "The provider is already registered.");
        return true;
    }
    // The number is taken only after both refusals, so a refused POST uses none up.
    const std::string path = kProviderMembers + std::to_string(m_nextProvider++);
    Json::Value member = context.body;
    // The members from here on replace whatever the client sent under the same names; the rest of
    // its description is kept.
    member["@odata.id"] = path;
    member["Id"] = path.substr(path.rfind('/') + 1);
    Json::Value root;
    root["@odata.id"] = kAgentRoot;
    root["Type"] = m_agentRootType;
    Json::Value appliance;
    appliance["@odata.id"] = kApplianceRoot;
    member["Resources"] = Json::Value(Json::arrayValue);
    member["Resources"].append(root);
    member["Resources"].append(appliance);
    // Stores the member and links it into the collection. From now on agentProviderLocked() finds
    // it, which is what refuses a second POST.
    putLocked(member);
    openAgentTree();
    context.answer = resourceAnswer(201, m_resources[normalise(path)]);
    context.answer.headers.emplace_back("Location", path);
    return true;
}

void CRedfishService::removeProviderLocked(const std::string &path)
{
    // Asked before the erase, because agentProviderLocked() looks through the member's stored
    // resources. Removing some other provider leaves the agent's tree open.
    if (agentProviderLocked() == path)
        closeAgentTree();
    // Copied before the resource, and the string with it, is erased.
    const std::string id = m_resources[path].body["@odata.id"].asString();
    m_resources.erase(path);
    link(kProviders, id, false);
}

// Drops the registration from the service's side, without a DELETE from the client. With no
// agent's provider present it still closes the tree.
void CRedfishService::loseAgentTree()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string provider = agentProviderLocked();
    if (provider.empty())
        closeAgentTree();
    else
        removeProviderLocked(provider);
}

bool CRedfishService::deleteProvider(CRedfishService &, CContext &context)
{
    // An unknown member falls through to the engine, which answers 404.
    if (!m_resources.count(context.path))
        return false;
    removeProviderLocked(context.path);
    // A success with its message, as the controller answers a provider's removal.
    Json::Value info;
    info["MessageId"] = "Base.1.8.Success";
    info["Message"] = "Successfully Completed Request";
    Json::Value body;
    body["@Message.ExtendedInfo"].append(info);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    context.answer = CHttpAnswer::text(200, Json::writeString(writer, body));
    context.answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return true;
}

} // namespace ctrlsim
