// The controller's BLOB store: namespaces of named binary objects with their information
// block and ETag (command 0x11C), the older listing interface with paging (0x108), and the
// Redfish tunnel, which hands the HTTP text to a replaceable service. Thread-safe.
#pragma once

#include "ctrlsim/dispatcher.h"

#include <json/json.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ctrlsim {

// Statuses of the store; clients see 100 as 1, 101 as 6 and 200 and above less 200.
namespace blobstatus {
constexpr uint32_t Ok = 0;
constexpr uint32_t More = 1; // a listing has more names
constexpr uint32_t Busy = 101;
constexpr uint32_t BadRequest = 600;
constexpr uint32_t NotFound = 604;
constexpr uint32_t Conflict = 609; // a write to a finalised BLOB
constexpr uint32_t PreconditionFailed = 612;
constexpr uint32_t OutOfRange = 616;
} // namespace blobstatus

struct CBlob
{
    Bytes data;
    uint32_t format = 2;
    std::string contentType;
    std::string contentEncoding;
    std::string etag;
    std::string owner;
    std::string other;
    bool finalized = false;
    long long declaredLength = -1; // a length the information answer gives instead of the data's

    Json::Value toJson() const;
};

// One scripted answer of the listing interface.
struct CListPage
{
    uint32_t status = 0;
    uint32_t count = 0;
    std::string text;
};

class CBlobStore
{
public:
    // Answers the HTTP request text of the tunnel with the HTTP answer text.
    using RedfishService = std::function<std::string(const std::string &request)>;
    // Who sent a tunnelled request: the channel session tokens the controller holds, and
    // whether its security state requires a token.
    struct CTunnelCaller
    {
        std::set<std::string> channelTokens;
        bool securityRequired = false;
        int node = -1; // the channel node the request came through
    };
    using RedfishHandler = std::function<std::string(const std::string &request, const CTunnelCaller &caller)>;

    // Bytes of a tunnel answer carried in the command's own answer, as many as the packet holds
    // after the answer's fields (and the tag of a protected answer); longer ones go into a BLOB.
    static size_t inlineAnswerRoom(bool protectedAnswer);

    // The scenario's "blobStore" section: "namespaces" (list), "listPageSize", and "tmp":
    // {"keys": {name: text}, "createReplaces": false, "failWrites": [n, ...]}: BLOBs present at
    // start, whether a Create of an existing key replaces it (refused by default), and the
    // 1-based numbers of the BLOB writes (Creates) of "tmp" that are refused.
    explicit CBlobStore(const Json::Value &section);
    void registerHandlers(CDispatcher &d);

    // For tests and scenarios.
    void put(const std::string &nameSpace, const std::string &key, const Bytes &data);
    bool find(const std::string &nameSpace, const std::string &key, CBlob &blob) const;
    std::vector<std::string> keys(const std::string &nameSpace) const;
    void declareLength(const std::string &nameSpace, const std::string &key, long long length);
    // The next listing requests take these answers, in turn.
    void scriptListPages(const std::vector<CListPage> &pages);
    void setRedfishService(RedfishService service);
    void setRedfishHandler(RedfishHandler handler);
    Json::Value state() const;
    // The Creates and Deletes done in "tmp", in order: [{"op": "create" | "delete", "key"}].
    Json::Value tmpJournal() const;

private:
    void blobCommand(CExchange &ex);
    void listCommand(CExchange &ex);
    void tunnel(CExchange &ex);
    uint32_t create(const Bytes &r);
    uint32_t write(const Bytes &r);
    uint32_t remove(const Bytes &r, bool finalizeOnly);
    void read(CExchange &ex);
    void info(CExchange &ex);
    // The BLOB a request names after its ifMatch check (none at offset 0); null with the failing status.
    CBlob *target(const Bytes &r, size_t ifMatchAt, uint32_t &status);

    mutable std::mutex m_mutex;
    std::set<std::string> m_namespaces;
    size_t m_pageSize = 50;
    std::map<std::string, std::map<std::string, CBlob>> m_blobs;
    std::deque<CListPage> m_script;
    RedfishHandler m_redfish;
    bool m_tmpCreateReplaces = false;
    std::set<int> m_tmpFailingWrites;
    int m_tmpWrites = 0;
    Json::Value m_tmpJournal{Json::arrayValue};
};

} // namespace ctrlsim
