/*
 * Counts the requests a Redfish service has recorded for a method and target, comparing normalised
 * paths and query strings separately.
 */
#include "ctrlsim/requestlog.h"

namespace ctrlsim {

namespace {

std::string queryOf(const std::string &target)
{
    // The '?' stays in the result, so "/a?" and "/a" count as different targets.
    const size_t at = target.find('?');
    return at == std::string::npos ? std::string() : target.substr(at);
}

} // namespace

size_t requestCount(const CRedfishService &service, const std::string &method, const std::string &target)
{
    const std::string path = CRedfishService::normalise(target);
    const std::string query = queryOf(target);
    size_t count = 0;
    for (const CHttpRequestSeen &r : service.requests()) {
        // An empty method matches requests of any method.
        const bool methodMatches = method.empty() || r.method == method;
        if (methodMatches && queryOf(r.target) == query && CRedfishService::normalise(r.target) == path)
            ++count;
    }
    return count;
}

} // namespace ctrlsim
