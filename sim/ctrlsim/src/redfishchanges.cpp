// Resources that change behind the client's back: a member replaced once a resource has been read
// a given number of times.
#include "ctrlsim/redfishservice.h"

namespace ctrlsim {

void CRedfishService::changeAfterReads(const std::string &path, int reads, const std::vector<std::string> &member,
                                       Json::Value value)
{
    auto seen = std::make_shared<int>(0);
    addHandler("GET", path, [this, path, reads, member, value, seen](CRedfishService &, CContext &context) {
        return countedRead(normalise(path), reads, member, value, seen, context);
    });
}

bool CRedfishService::countedRead(const std::string &path, int reads, const std::vector<std::string> &member,
                                  const Json::Value &value, std::shared_ptr<int> seen, CContext &context)
{
    if (++*seen != reads)
        return false;
    context.answer = engine(context);
    const auto it = m_resources.find(path);
    if (it == m_resources.end() || member.empty())
        return true;
    Json::Value *target = &it->second.body;
    for (const std::string &name : member)
        target = &(*target)[name];
    *target = value;
    ++it->second.version;
    return true;
}

} // namespace ctrlsim
