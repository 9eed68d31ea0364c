/*
 * Answers Redfish requests from an in-memory tree of JSON resources keyed by lower-case path.
 * Requests arrive over HTTPS or as text through the blob tunnel, and readable ones meet in
 * handle(), which logs them and holds m_mutex while dispatch() checks body, token and provider
 * header. A scripted answer may then step in; otherwise route() tries the registered handlers and
 * falls back on engine(), which reads and writes the tree. Handlers therefore run under the lock
 * and must use helpers such as putLocked(), because the public methods lock the same non-recursive
 * mutex.
 */
#include "ctrlsim/redfishservice.h"

#include "ctrlsim/bytes.h"
#include "ctrlsim/simcrypto.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace ctrlsim {

namespace {

#include "ctrlsimfixtures.inc"

const char kRoot[] = "/redfish/v1";
const char kSessions[] = "/redfish/v1/sessionservice/sessions";

std::string lower(std::string text)
{
    // The parameter is unsigned char because tolower() is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string headerOf(const CHttpRequestSeen &request, const std::string &name)
{
    return request.header(name);
}

std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

bool parseJson(const std::string &text, Json::Value &out)
{
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(b, in, &out, &errors);
}

CHttpAnswer answer(int status)
{
    CHttpAnswer a;
    a.status = status;
    a.reason = httpReason(status);
    a.headers.emplace_back("OData-Version", "4.0");
    return a;
}

// Members of the patch replace those of the target; objects merge, null removes.
void merge(Json::Value &target, const Json::Value &patch)
{
    // For example, {"A": {"x": 1, "y": 2}} patched with {"A": {"x": null, "z": 3}} becomes {"A":
    // {"y": 2, "z": 3}}. Arrays are replaced whole.
    for (const std::string &name : patch.getMemberNames()) {
        const Json::Value &v = patch[name];
        if (v.isNull())
            target.removeMember(name);
        else if (v.isObject() && target[name].isObject())
            merge(target[name], v);
        else
            target[name] = v;
    }
}

// Properties that identify a resource; no client writes them.
bool identifying(const std::string &name)
{
    return name == "Id" || name.rfind("@odata.", 0) == 0;
}

std::string parentOf(const std::string &path)
{
    // "/a/b" gives "/a", while "/a" gives an empty string.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The texts of a directory's fixture files, or the compiled-in fixtures for an empty name.
std::vector<std::string> fixtureDocuments(const std::string &fixtureDir)
{
    if (fixtureDir.empty())
        return {std::begin(kEmbeddedFixtures), std::end(kEmbeddedFixtures)};
    std::vector<std::string> documents;
    DIR *dir = opendir(fixtureDir.c_str());
    // A directory that cannot be opened yields no documents rather than an error.
    for (dirent *e = dir ? readdir(dir) : nullptr; e; e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        std::ifstream in(fixtureDir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        documents.push_back(text.str());
    }
    if (dir)
        closedir(dir);
    return documents;
}

} // namespace

CRedfishService::CRedfishService(const std::string &fixtureDir)
{
    // Fixtures go in first, so that the built-in parts can build on them: addManagerLocked()
    // extends a manager it finds. Texts that do not parse or have no "@odata.id" are skipped.
    for (const std::string &text : fixtureDocuments(fixtureDir)) {
        Json::Value body;
        if (parseJson(text, body) && body.isMember("@odata.id"))
            putLocked(body);
    }
    using namespace std::placeholders;
    addHandler("POST", kSessions, std::bind(&CRedfishService::createSession, this, _1, _2));
    addHandler("DELETE", std::string(kSessions) + "/*", std::bind(&CRedfishService::deleteSession, this, _1, _2));
    addDocumentStores();
    addManagement();
    addProviders();
}

std::string CRedfishService::normalise(const std::string &target)
{
    // "/redfish/v1/Systems/1/?$expand=." becomes "/redfish/v1/systems/1". Keys and lookups both go
    // through here, so case, query and final slashes make no difference; a lone "/" stays.
    std::string path = lower(target.substr(0, target.find_first_of("?#")));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void CRedfishService::attachTunnel(CBlobStore &blobs)
{
    // The handler captures this, so the service must live for as long as the store may call it.
    // The tunnel's own tokens travel with each request and are accepted beside those of the
    // sessions.
    blobs.setRedfishHandler([this](const std::string &request, const CBlobStore::CTunnelCaller &tunnel) {
        CRedfishCaller caller;
        caller.tunnel = true;
        caller.node = tunnel.node;
        caller.tokenRequired = tunnel.securityRequired;
        caller.extraTokens = tunnel.channelTokens;
        return handleText(request, caller);
    });
}

void CRedfishService::attachHttps(CHttpsServer &server)
{
    server.setHandler([this](const CHttpRequestSeen &request) { return handle(request, CRedfishCaller()); });
}

std::string CRedfishService::handleText(const std::string &request, const CRedfishCaller &caller)
{
    CHttpRequestSeen seen;
    const size_t end = request.find("\r\n\r\n");
    // Without a blank line the whole text counts as the head, and the missing end is added for the
    // parser.
    const std::string head = end == std::string::npos ? request + "\r\n\r\n" : request.substr(0, end + 4);
    seen.raw = request;
    if (end != std::string::npos)
        seen.body = request.substr(end + 4);
    if (!parseHttpHead(head, seen) || seen.version != "HTTP/1.1") {
        // An unreadable request never reaches handle(), so it is logged here, with a span of no
        // length to keep requests and spans in step.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(seen);
        ++m_requestCount;
        const auto now = std::chrono::steady_clock::now();
        m_spans.append(CRequestSpan{caller.node, now, now});
        CHttpAnswer bad = error(400, "Base.1.8.MalformedJSON", "The request could not be read.");
        bad.connection.clear();
        return formatHttpAnswer(bad);
    }
    CHttpAnswer a = handle(seen, caller);
    a.connection.clear();
    return formatHttpAnswer(a);
}

CHttpAnswer CRedfishService::handle(const CHttpRequestSeen &request, const CRedfishCaller &caller)
{
    // Taken before the lock, so a span includes the time spent waiting for other requests.
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.append(request);
    ++m_requestCount;
    CContext context{request, normalise(request.target), Json::Value(), CHttpAnswer()};
    CHttpAnswer a = dispatch(context, caller);
    // Only successes are replaced; a failed DELETE keeps its status and error body.
    if (m_deleteNoContent && request.method == "DELETE" && a.status >= 200 && a.status < 300)
        a = answer(204);
    m_spans.append(CRequestSpan{caller.node, start, std::chrono::steady_clock::now()});
    return a;
}

CHttpAnswer CRedfishService::dispatch(CContext &context, const CRedfishCaller &caller)
{
    const CHttpRequestSeen &r = context.request;
    // Read by createSession(), which then accepts an empty login.
    context.hostTrusted = caller.tunnel && !caller.tokenRequired;
    std::string body = r.body;
    if (lower(headerOf(r, "Content-Encoding")) == "gzip" && !inflateBody(r.body, body))
        return error(400, "Base.1.8.MalformedJSON", "The request body could not be decompressed.");
    // The body is checked before the token, so malformed JSON gets 400 even from a caller without
    // a session.
    if (!body.empty() && !parseJson(body, context.body))
        return error(400, "Base.1.8.MalformedJSON", "The request body submitted was malformed JSON.");
    if (!authorised(context, caller))
        return error(401, "Base.1.8.NoValidSession", "There is no valid session established with the service.");
    if (providerHeaderMissing(context))
        return error(400, "Base.1.8.HeaderMissing", "The provider header is missing from the request.");
    // Scripts are looked up only after the checks above, so a refused request uses none up.
    CRedfishScript s;
    if (!takeScript(context, s))
        return route(context);
    // A script with status 0 leaves the normal answer in place and only changes the form of its
    // ETag.
    if (s.status != 0)
        return scriptedAnswer(context, s);
    CHttpAnswer a = route(context);
    shapeEtag(a, s.etag);
    return a;
}

CHttpAnswer CRedfishService::route(CContext &context)
{
    const std::string member = parentOf(context.path) + "/*";
    for (const std::string &key : {context.path, member}) {
        const auto h = m_handlers.find({context.request.method, key});
        if (h != m_handlers.end() && h->second(*this, context))
            return context.answer;
    }
    return engine(context);
}

bool CRedfishService::providerHeaderMissing(const CContext &context) const
{
    const std::string &method = context.request.method;
    const bool write = method == "POST" || method == "PATCH" || method == "PUT" || method == "DELETE";
    // Logging in and out works without the provider header.
    const bool sessionService = context.path == kSessions || parentOf(context.path) == kSessions;
    return m_providerRequired && write && !sessionService
        && headerOf(context.request, "X-VOLK-ZEP-PROVIDER-ID").empty();
}

bool CRedfishService::authorised(const CContext &context, const CRedfishCaller &caller) const
{
    const std::string token = headerOf(context.request, "X-Auth-Token");
    // A token that is sent must be valid, even where none is required.
    if (!token.empty())
        return m_sessions.count(token) || caller.extraTokens.count(token);
    if (!caller.tokenRequired)
        return true;
    // Without a token, only the service's entry points and the login itself are open.
    const bool publicPath = context.path == "/redfish" || context.path == lower(kRoot);
    return publicPath || (context.request.method == "POST" && context.path == kSessions);
}

bool CRedfishService::takeScript(const CContext &context, CRedfishScript &taken)
{
    const auto it = std::find_if(m_script.begin(), m_script.end(), [&](const CRedfishScript &s) {
        return (s.method.empty() || s.method == context.request.method) && normalise(s.path) == context.path;
    });
    if (it == m_script.end())
        return false;
    // The first matching script decides, and later ones for the same request wait behind it. With
    // after = 2 and times = 1, two requests pass unscripted, the third is answered by the script,
    // and the script is then gone.
    if (it->after > 0) {
        --it->after;
        return false;
    }
    // Copied before the erase, which would end the life of the entry.
    taken = *it;
    if (--it->times <= 0)
        m_script.erase(it);
    return true;
}

CHttpAnswer CRedfishService::scriptedAnswer(const CContext &context, const CRedfishScript &s) const
{
    if (s.broken)
        return CHttpAnswer::rawText("Not an answer\r\n\r\n");
    if (s.status >= 400)
        return error(s.status, s.messageId.empty() ? "Base.1.8.GeneralError" : s.messageId,
                     s.message.empty() ? "A scripted error." : s.message);
    CHttpAnswer a = answer(s.status);
    if (!s.location.empty()) {
        // The location is made absolute with the host the client itself used, unless the script
        // asks for it bare.
        const std::string host = headerOf(context.request, "Host");
        a.headers.emplace_back("Location", s.bareLocation ? s.location : "https://" + host + s.location);
    }
    if (!s.body.empty())
        a.setBody(s.body);
    return a;
}

void CRedfishService::shapeEtag(CHttpAnswer &answer, CEtagForm form)
{
    const auto it = std::find_if(answer.headers.begin(), answer.headers.end(),
                                 [](const auto &h) { return lower(h.first) == "etag"; });
    if (it == answer.headers.end())
        return;
    // Cuts off the first and last characters, which are taken to be the quotes, so the value must
    // be at least one character long.
    const std::string bare = it->second.substr(1, it->second.size() - 2);
    switch (form) {
    case CEtagForm::Strong:
        break;
    case CEtagForm::Weak:
        it->second = "W/" + it->second;
        break;
    case CEtagForm::Unquoted:
        it->second = bare;
        break;
    case CEtagForm::Missing:
        answer.headers.erase(it);
        break;
    case CEtagForm::LowerCaseName:
        it->first = "etag";
        break;
    }
}

CHttpAnswer CRedfishService::resourceAnswer(int status, const CResource &resource) const
{
    // Body and ETag are read from the resource here, so a writer must finish its changes, the
    // version included, before calling.
    CHttpAnswer a = answer(status);
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    a.headers.emplace_back("ETag", resource.etag());
    a.setBody(compact(resource.body));
    return a;
}

CHttpAnswer CRedfishService::engine(CContext &context)
{
    const auto it = m_resources.find(context.path);
    if (it == m_resources.end())
        return error(404, "Base.1.8.ResourceMissingAtURI",
                     "The resource at the URI " + context.request.target + " was not found.");
    CResource &resource = it->second;
    const std::string &method = context.request.method;
    if (method == "GET" || method == "HEAD") {
        // For a resource without "Members" the default is null, which is no array, so the
        // expansion is ignored and the resource comes as it is.
        if (isExpandedRead(context.request.target) && resource.body.get("Members", Json::Value()).isArray())
            return expandedAnswer(resource);
        return resourceAnswer(200, resource);
    }
    const std::string ifMatch = headerOf(context.request, "If-Match");
    // The tag is compared as a whole text, so one sent back with an added "W/" does not match. An
    // absent header or "*" skips the check.
    if (!ifMatch.empty() && ifMatch != "*" && ifMatch != resource.etag())
        return error(412, "Base.1.8.PreconditionFailed", "The ETag supplied did not match the current ETag.");
    // Collections change only through their members, by way of link(). A POST or DELETE that no
    // handler took also ends in the 405 below.
    const bool collection = resource.body.isMember("Members");
    if ((method == "PATCH" || method == "PUT") && !collection && context.path != lower(kRoot))
        return write(context, resource, method == "PUT");
    return error(405, "Base.1.8.OperationNotAllowed", "The operation is not allowed on this resource.");
}

CHttpAnswer CRedfishService::write(CContext &context, CResource &resource, bool replace)
{
    if (!context.body.isObject())
        return error(400, "Base.1.8.MalformedJSON", "The request body submitted was malformed JSON.");
    // Identifying properties may be sent back unchanged, as a client does that edits what it has
    // read. They are all checked before the first change, so a refused write alters no other
    // property.
    for (const std::string &name : context.body.getMemberNames())
        if (identifying(name) && context.body[name] != resource.body[name])
            return error(400, "Base.1.8.PropertyNotWritable", "The property " + name + " is a read only property.");
    if (replace) {
        // A PUT drops the properties it does not name, except the identifying ones, which are
        // carried over from the old body.
        Json::Value body = context.body;
        for (const std::string &name : resource.body.getMemberNames())
            if (identifying(name))
                body[name] = resource.body[name];
        resource.body = body;
    } else {
        merge(resource.body, context.body);
    }
    ++resource.version;
    return resourceAnswer(200, resource);
}

CHttpAnswer CRedfishService::error(int status, const std::string &messageId, const std::string &message)
{
    Json::Value info;
    info["@odata.type"] = "#Message.v1_1_1.Message";
    info["MessageId"] = messageId;
    info["Message"] = message;
    info["Severity"] = "Critical";
    info["Resolution"] = "None.";
    Json::Value body;
    // The outer code depends only on the status class; the specific message id is in the extended
    // info.
    body["error"]["code"] = status >= 500 ? "Base.1.8.InternalError" : "Base.1.8.GeneralError";
    body["error"]["message"] = "A general error has occurred. See ExtendedInfo for more information.";
    body["error"]["@Message.ExtendedInfo"].append(info);
    CHttpAnswer a = answer(status);
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    a.setBody(compact(body));
    return a;
}

bool CRedfishService::createSession(CRedfishService &, CContext &context)
{
    const Json::Value &b = context.body;
    // The body's type is tested first, because a member lookup is valid only on an object or null.
    // b is const, so looking up a missing name adds nothing.
    const bool texts = b.isObject() && b["UserName"].isString() && b["Password"].isString();
    const auto account = std::find_if(m_accounts.begin(), m_accounts.end(), [&](const auto &a) {
        return texts && a.first == b["UserName"].asString() && a.second == b["Password"].asString();
    });
    // The host's own login: a controller that requires no token takes empty credentials.
    const bool host = context.hostTrusted && texts && b["UserName"].asString().empty()
                   && b["Password"].asString().empty();
    if (account == m_accounts.end() && !host) {
        context.answer = error(401, "Base.1.8.InsufficientPrivilege", "The user name or password is not valid.");
        return true;
    }
    // For the host's login, account may be the end iterator, so it must not be read.
    const std::string user = host ? std::string() : account->first;
    const std::string id = std::to_string(m_nextSession++);
    const std::string path = "/redfish/v1/SessionService/Sessions/" + id;
    const std::string token = toHex(crypto::random(16));
    // The normalised path is kept with the token, so that deleteSession() can compare it with
    // context.path.
    m_sessions[token] = CRestSession{user, normalise(path)};
    Json::Value session;
    session["@odata.id"] = path;
    session["@odata.type"] = "#Session.v1_3_0.Session";
    session["Id"] = id;
    session["Name"] = "User Session";
    session["UserName"] = user;
    // Makes the session a resource and, if the Sessions collection exists, a member of it. The
    // token goes out only in the header, not in the stored body.
    putLocked(session);
    context.answer = resourceAnswer(201, m_resources[normalise(path)]);
    context.answer.headers.emplace_back("X-Auth-Token", token);
    context.answer.headers.emplace_back("Location", path);
    return true;
}

bool CRedfishService::deleteSession(CRedfishService &, CContext &context)
{
    // The session is found by its path, not by the caller's token, so one session can end another.
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                                 [&](const auto &s) { return s.second.path == context.path; });
    if (it == m_sessions.end())
        return false;
    // From here on the token no longer authorises a request; the resource and its link go with it.
    m_sessions.erase(it);
    m_resources.erase(context.path);
    link(parentOf(context.path), context.path, false);
    context.answer = answer(204);
    return true;
}

void CRedfishService::link(const std::string &collection, const std::string &member, bool add)
{
    const auto it = m_resources.find(collection);
    // The collection must be given as a normalised key. When it is absent or has no "Members",
    // nothing is linked and no collection is created.
    if (it == m_resources.end() || !it->second.body.isMember("Members"))
        return;
    Json::Value &body = it->second.body;
    Json::Value kept(Json::arrayValue);
    std::string id = member;
    // Rebuilds the list without the member, so that adding it again makes no duplicate. An entry
    // already there keeps its spelling but moves to the end: adding 1 to [1, 2] gives [2, 1] with
    // a count of 2.
    for (const Json::Value &m : body["Members"])
        if (normalise(m["@odata.id"].asString()) != normalise(member))
            kept.append(m);
        else
            id = m["@odata.id"].asString();
    if (add) {
        Json::Value entry;
        entry["@odata.id"] = id;
        kept.append(entry);
    }
    body["Members"] = kept;
    body["Members@odata.count"] = kept.size();
    ++it->second.version;
}

// Needs m_mutex held, except during construction. The body is replaced whole, while the version
// counts on from its old value. The parent must already be in the tree for the link to be made.
void CRedfishService::putLocked(const Json::Value &body)
{
    const std::string id = body["@odata.id"].asString();
    const std::string path = normalise(id);
    CResource &r = m_resources[path];
    r.body = body;
    ++r.version;
    link(parentOf(path), id, true);
}

void CRedfishService::setAccounts(std::vector<std::pair<std::string, std::string>> accounts)
{
    // Sessions that are already open are not touched, and their tokens stay valid.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts = std::move(accounts);
}

void CRedfishService::setPassword(const std::string &user, const std::string &password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown user is ignored, and no account is added.
    for (auto &account : m_accounts)
        if (account.first == user)
            account.second = password;
}

void CRedfishService::requireProviderHeader(bool required)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_providerRequired = required;
}

void CRedfishService::answerDeletesWithoutContent(bool noContent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deleteNoContent = noContent;
}

void CRedfishService::addHandler(const std::string &method, const std::string &path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[{method, normalise(path)}] = std::move(handler);
}

void CRedfishService::script(CRedfishScript answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Scripts are matched in the order in which they were added.
    m_script.push_back(std::move(answer));
}

bool CRedfishService::hasResource(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resources.count(normalise(path)) > 0;
}

Json::Value CRedfishService::resource(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_resources.find(normalise(path));
    // Returns a copy, or null when there is no such resource.
    return it == m_resources.end() ? Json::Value() : it->second.body;
}

void CRedfishService::putResource(const Json::Value &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    putLocked(body);
}

void CRedfishService::removeResource(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only this resource and its link in the parent go; resources below it stay.
    m_resources.erase(normalise(path));
    link(parentOf(normalise(path)), path, false);
}

std::vector<CHttpRequestSeen> CRedfishService::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.entries();
}

std::vector<CRedfishService::CRequestSpan> CRedfishService::spans() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spans.entries();
}

void CRedfishService::setRequestLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both logs get the same limit, so that requests() and spans() still match entry by entry.
    m_requests.setLimit(limit);
    m_spans.setLimit(limit);
}

size_t CRedfishService::sessionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

bool CRedfishService::sessionOf(const std::string &token, std::string &user) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sessions.find(token);
    if (it == m_sessions.end())
        return false;
    // Set only on success. The host's login gives an empty user, so the return value, not the
    // name, tells whether the session exists.
    user = it->second.user;
    return true;
}

Json::Value CRedfishService::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    for (const auto &[path, r] : m_resources) {
        v["resources"][path]["body"] = r.body;
        v["resources"][path]["etag"] = r.etag();
    }
    // Set up front, so that having no sessions shows as an empty array. The tokens themselves are
    // left out below.
    v["sessions"] = Json::Value(Json::arrayValue);
    for (const auto &s : m_sessions) {
        Json::Value session;
        session["user"] = s.second.user;
        session["path"] = s.second.path;
        v["sessions"].append(session);
    }
    // The running count of requests, which setRequestLimit() does not change.
    v["requests"] = static_cast<Json::UInt64>(m_requestCount);
    return v;
}

} // namespace ctrlsim
