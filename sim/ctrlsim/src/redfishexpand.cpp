// Collections read with "$expand=.": each member that is a resource of the tree comes whole.
#include "ctrlsim/redfishservice.h"

namespace ctrlsim {

bool CRedfishService::isExpandedRead(const std::string &target)
{
    return target.find("$expand=.") != std::string::npos;
}

CHttpAnswer CRedfishService::expandedAnswer(const CResource &collection) const
{
    CResource expanded = collection;
    for (Json::Value &member : expanded.body["Members"]) {
        const auto it = m_resources.find(normalise(member["@odata.id"].asString()));
        if (it != m_resources.end())
            member = it->second.body;
    }
    return resourceAnswer(200, expanded);
}

} // namespace ctrlsim
