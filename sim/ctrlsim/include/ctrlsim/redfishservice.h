// The simulator's Redfish service: one resource tree, loaded from JSON fixture files and kept
// in memory, answering through the BLOB tunnel and over HTTPS. Sessions, ETags, PUT and PATCH,
// error bodies with extended information, token checks, scripted answers and a state dump.
// Resources are added with fixture files; behaviour beyond plain resources with handlers.
// Thread-safe.
#pragma once

#include "ctrlsim/blobstore.h"
#include "ctrlsim/httpsserver.h"

#include <json/json.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
    int node = -1;                      // the channel node of a tunnelled request
    bool tokenRequired = true;          // for anything but the public paths
    std::set<std::string> extraTokens;  // the channel session tokens, through the tunnel
};

// How a scripted answer hands out the ETag of the resource it answers with.
enum class CEtagForm { Strong, Weak, Unquoted, Missing, LowerCaseName };

// One scripted answer: the next `times` matching requests get it instead of their own; then
// requests are answered as usual again.
struct CRedfishScript
{
    std::string method;      // empty: any
    std::string path;        // compared as resource paths are
    int status = 204;        // 0: answered as usual, with the ETag in the given form
    std::string location;    // 308: the target path, made absolute unless bareLocation
    bool bareLocation = false;
    int times = 1;
    int after = 0;           // matching requests answered as usual before the script applies
    std::string messageId{}; // an error's first "MessageId" of "@Message.ExtendedInfo"
    std::string message{};   // that message's "Message"
    CEtagForm etag = CEtagForm::Strong;
    bool broken = false;     // the reply is no HTTP answer at all
    std::string body{};      // a success's body as it stands, JSON or not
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
        bool hostTrusted = false; // through the tunnel of a controller that requires no token
    };
    // Answers a request and returns true, or leaves it to the resource engine.
    using Handler = std::function<bool(CRedfishService &service, CContext &context)>;

    // The fixture files of a directory (every *.json, each a resource with "@odata.id"); without
    // one, the fixtures compiled into the simulator.
    explicit CRedfishService(const std::string &fixtureDir = std::string());

    // The answer to one request, and the text of a tunnelled one.
    CHttpAnswer handle(const CHttpRequestSeen &request, const CRedfishCaller &caller);
    std::string handleText(const std::string &request, const CRedfishCaller &caller);

    // Serves the tunnel of the controller and (when given) an HTTPS face.
    void attachTunnel(CBlobStore &blobs);
    void attachHttps(CHttpsServer &server);

    void setAccounts(std::vector<std::pair<std::string, std::string>> accounts);
    void addHandler(const std::string &method, const std::string &path, Handler handler);
    void script(CRedfishScript answer);
    // Writes (POST, PATCH, PUT, DELETE) without the provider header are refused with 400; the
    // session service's are never refused for it.
    void requireProviderHeader(bool required);
    // A DELETE that succeeds is answered "204 No Content" without a body, as many controllers
    // answer one, instead of 200 with a message.
    void answerDeletesWithoutContent(bool noContent);
    // The user's password of the REST session logins from now on.
    void setPassword(const std::string &user, const std::string &password);

    // For handlers (under the service's lock) and tests.
    bool hasResource(const std::string &path) const;
    Json::Value resource(const std::string &path) const;
    void putResource(const Json::Value &body);
    void removeResource(const std::string &path);
    static CHttpAnswer error(int status, const std::string &messageId, const std::string &message);

    // A manager with a virtual-media collection: one member per list of media types, numbered
    // from 1. The service starts with manager 1 offering {"Floppy", "USBStick"} and {"CD", "DVD"}.
    void addManager(const std::string &id, const std::vector<std::vector<std::string>> &media);
    // Called under the service's lock whenever a virtual-media member becomes inserted (true) or
    // ejected (false): what the host sees of it (hostmedia.h).
    void setVirtualMediaHook(std::function<void(bool inserted)> hook);
    // After the n-th GET of a resource has been answered, the member reached by the names of
    // `member` (nested objects) takes the value: another client changing it between two reads.
    void changeAfterReads(const std::string &path, int reads, const std::vector<std::string> &member, Json::Value value);
    // The "@odata.type" of the agent's root resource once a provider registered it.
    void setAgentRootType(const std::string &type);
    // The agent's provider entry and tree lost, as by a controller reset: its pages answer 404
    // until the next provider registration.
    void loseAgentTree();

    // When and where a request was handled: its channel node (-1 over HTTPS) and the
    // steady-clock times at which it arrived and its answer left.
    struct CRequestSpan
    {
        int node = -1;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;
    };

    // Requests as received, in order, and their spans in the same order.
    std::vector<CHttpRequestSeen> requests() const;
    std::vector<CRequestSpan> spans() const;
    // Keeps at most that many of the latest requests and spans from now on; 0: every one.
    void setRequestLimit(size_t limit);
    size_t sessionCount() const;
    // The user of the REST session of a token; false when there is none.
    bool sessionOf(const std::string &token, std::string &user) const;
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
    bool takeScript(const CContext &context, CRedfishScript &taken);
    CHttpAnswer scriptedAnswer(const CContext &context, const CRedfishScript &s) const;
    CHttpAnswer route(CContext &context);
    bool authorised(const CContext &context, const CRedfishCaller &caller) const;
    CHttpAnswer resourceAnswer(int status, const CResource &resource) const;
    static bool isExpandedRead(const std::string &target);
    CHttpAnswer expandedAnswer(const CResource &collection) const;
    CHttpAnswer engine(CContext &context);
    CHttpAnswer write(CContext &context, CResource &resource, bool replace);
    void link(const std::string &collection, const std::string &member, bool add);
    void putLocked(const Json::Value &body);
    bool createSession(CRedfishService &, CContext &context);
    bool deleteSession(CRedfishService &, CContext &context);
    bool providerHeaderMissing(const CContext &context) const;
    static void shapeEtag(CHttpAnswer &answer, CEtagForm form);
    // The registry and schema stores: gzip-compressed JSON documents that providers put.
    void addDocumentStores();
    bool storeDocument(CRedfishService &, CContext &context);
    // Managers with virtual media, and the provider registrations with the agent's tree.
    void addManagement();
    void addManagerLocked(const std::string &id, const std::vector<std::vector<std::string>> &media);
    bool patchVirtualMedia(CRedfishService &, CContext &context);
    void addProviders();
    bool postProvider(CRedfishService &, CContext &context);
    bool deleteProvider(CRedfishService &, CContext &context);
    std::string agentProviderLocked() const;
    void removeProviderLocked(const std::string &path);
    bool countedRead(const std::string &path, int reads, const std::vector<std::string> &member,
                     const Json::Value &value, std::shared_ptr<int> seen, CContext &context);
    void openAgentTree();
    void closeAgentTree();
    bool agentTreeRequest(CRedfishService &, CContext &context);

    mutable std::mutex m_mutex;
    std::map<std::string, CResource> m_resources;   // by normalised path
    std::map<std::string, CRestSession> m_sessions; // by token
    std::vector<std::pair<std::string, std::string>> m_accounts;
    std::map<std::pair<std::string, std::string>, Handler> m_handlers; // method, path ("*" a member)
    std::deque<CRedfishScript> m_script;
    CBoundedLog<CHttpRequestSeen> m_requests;
    CBoundedLog<CRequestSpan> m_spans;
    size_t m_requestCount = 0; // received so far, those no longer kept included
    unsigned m_nextSession = 1;
    bool m_providerRequired = false;
    bool m_deleteNoContent = false;
    std::string m_agentRootType = "#VYN.v4_7_0.VYN";
    unsigned m_nextProvider = 1;
    bool m_agentTreeOpen = false;
    std::set<std::string> m_agentUnwritten; // pages of the agent's tree before their first PUT
    std::function<void(bool inserted)> m_virtualMediaHook;
};

// The bytes of a gzip or zlib stream; false when they do not inflate.
bool inflateBody(const std::string &data, std::string &out);

} // namespace ctrlsim
