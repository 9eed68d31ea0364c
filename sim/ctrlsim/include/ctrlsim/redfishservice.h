// The simulator's Redfish service: one resource tree, loaded from JSON fixture files and kept
// in memory, answering through the BLOB tunnel and over HTTPS. Sessions, ETags, PUT and PATCH,
// error bodies with extended information, token checks, scripted answers and a state dump.
// Resources are added with fixture files; behaviour beyond plain resources with handlers.
// Thread-safe.
#pragma once

#include "ctrlsim/blobstore.h"
#include "ctrlsim/httpsserver.h"

#include <json/json.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ctrlsim {

class CController;

// Who asks: which tokens count besides the REST sessions, and whether one is needed.
struct CRedfishCaller
{
    bool tunnel = false;
    bool tokenRequired = true;          // for anything but the public paths
    std::set<std::string> extraTokens;  // the channel session tokens, through the tunnel
};

// One scripted answer: the next matching request gets it instead of its own.
struct CRedfishScript
{
    std::string method;      // empty: any
    std::string path;        // compared as resource paths are
    int status = 204;
    std::string location;    // 308: the target path, made absolute unless bareLocation
    bool bareLocation = false;
    int times = 1;
};

class CRedfishService
{
public:
    struct CContext
    {
        const CHttpRequestSeen &request;
        const std::string path;   // the normalised resource path (lower case, no trailing slash)
        Json::Value body;         // the request body when it is JSON
        CHttpAnswer answer;
    };
    // Answers a request and returns true, or leaves it to the resource engine.
    using Handler = std::function<bool(CRedfishService &service, CContext &context)>;

    // The fixture files of a directory (every *.json, each a resource with "@odata.id").
    explicit CRedfishService(const std::string &fixtureDir = defaultFixtureDir());

    static std::string defaultFixtureDir();

    // The answer to one request, and the text of a tunnelled one.
    CHttpAnswer handle(const CHttpRequestSeen &request, const CRedfishCaller &caller);
    std::string handleText(const std::string &request, const CRedfishCaller &caller);

    // Serves the tunnel of the controller and (when given) an HTTPS face.
    void attachTunnel(CBlobStore &blobs);
    void attachHttps(CHttpsServer &server);

    void setAccounts(std::vector<std::pair<std::string, std::string>> accounts);
    void addHandler(const std::string &method, const std::string &path, Handler handler);
    void script(CRedfishScript answer);

    // For handlers (under the service's lock) and tests.
    bool hasResource(const std::string &path) const;
    Json::Value resource(const std::string &path) const;
    void putResource(const Json::Value &body);
    void removeResource(const std::string &path);
    static CHttpAnswer error(int status, const std::string &messageId, const std::string &message);

    // Requests as received, in order.
    std::vector<CHttpRequestSeen> requests() const;
    size_t sessionCount() const;
    // Resources by path, sessions (user and path), requests seen.
    Json::Value state() const;

    static std::string normalise(const std::string &target);

private:
    struct CResource
    {
        Json::Value body;
        unsigned version = 1;
        std::string etag() const { return "\"" + std::to_string(version) + "\""; }
    };
    struct CRestSession
    {
        std::string user;
        std::string path;
    };

    CHttpAnswer dispatch(CContext &context, const CRedfishCaller &caller);
    bool takeScript(CContext &context);
    bool authorised(const CContext &context, const CRedfishCaller &caller) const;
    CHttpAnswer resourceAnswer(int status, const CResource &resource) const;
    CHttpAnswer engine(CContext &context);
    CHttpAnswer write(CContext &context, CResource &resource, bool replace);
    void link(const std::string &collection, const std::string &member, bool add);
    void putLocked(const Json::Value &body);
    bool createSession(CRedfishService &, CContext &context);
    bool deleteSession(CRedfishService &, CContext &context);

    mutable std::mutex m_mutex;
    std::map<std::string, CResource> m_resources;   // by normalised path
    std::map<std::string, CRestSession> m_sessions; // by token
    std::vector<std::pair<std::string, std::string>> m_accounts;
    std::map<std::pair<std::string, std::string>, Handler> m_handlers; // method, path ("*" a member)
    std::deque<CRedfishScript> m_script;
    std::vector<CHttpRequestSeen> m_requests;
    unsigned m_nextSession = 1;
};

} // namespace ctrlsim
