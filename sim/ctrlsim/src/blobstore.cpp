/*
 * Keeps BLOBs by namespace and key and answers the commands that create, write, read, finalize,
 * delete and list them, and it also carries Redfish requests to a handler. A client creates a BLOB
 * from an information block, then fills it with writes that may leave no gap, and can finalize it
 * against further writes. Tunnel requests and answers travel inline or through BLOBs of the same
 * store. The mutex guards the shared maps, the script and the journal, but is released while the
 * Redfish handler runs. Tests can steer the outcome through scripted pages, declared lengths and
 * failing creates.
 */
#include "ctrlsim/blobstore.h"
#include "ctrlsim/controller.h"

#include <algorithm>

namespace ctrlsim {

namespace {

constexpr uint16_t kBlobCommand = 0x011C;
constexpr uint16_t kLegacyBlobCommand = 0x0108;
constexpr size_t kBlobRequestSize = 4016;
constexpr size_t kLegacyRequestSize = 80;
// The most data one request carries: a write has its data at offset 196, and 196 + 3820 is the
// 4016 bytes of kBlobRequestSize.
constexpr size_t kChunk = 3820;
// The sum of the fields that blobFromInfo and putInfo handle: 4 + 64 + 32 + 64 + 64 + 140. Both
// functions must keep the same offsets.
constexpr size_t kInfoSize = 368;
constexpr size_t kListRoom = 3800; // name text of one listing answer
constexpr size_t kTunnelAnswerFields = 20; // header, status, placement and length of a tunnel answer
const char kTmpNamespace[] = "tmp";

// A request's namespace (16 bytes) and key (32 bytes) from the offset on.
struct CNames
{
    std::string nameSpace;
    std::string key;

    CNames(const Bytes &r, size_t at)
        : nameSpace(fieldText(r, at, 16))
        , key(fieldText(r, at + 16, 32))
    {
    }
};

// Copies at most size - 1 bytes, 63 for a field of 64, and leaves the rest of the field as it was.
// The buffer must already reach past the field, as nothing is resized here.
void putText(Bytes &b, size_t at, size_t size, const std::string &text)
{
    std::copy_n(text.begin(), std::min(text.size(), size - 1), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// A new BLOB's information from the 368-byte block at the offset.
CBlob blobFromInfo(const Bytes &r, size_t at)
{
    CBlob b;
    b.format = get32(r, at);
    b.contentType = fieldText(r, at + 4, 64);
    b.contentEncoding = fieldText(r, at + 68, 32);
    b.etag = fieldText(r, at + 100, 64);
    b.owner = fieldText(r, at + 164, 64);
    b.other = fieldText(r, at + 228, 140);
    return b;
}

Json::Value journalEntry(const char *op, const std::string &key)
{
    Json::Value entry;
    entry["op"] = op;
    entry["key"] = key;
    return entry;
}

void putInfo(Bytes &a, size_t at, const CBlob &b)
{
    put32(a, at, b.format);
    putText(a, at + 4, 64, b.contentType);
    putText(a, at + 68, 32, b.contentEncoding);
    putText(a, at + 100, 64, b.etag);
    putText(a, at + 164, 64, b.owner);
    putText(a, at + 228, 140, b.other);
}

} // namespace

Json::Value CBlob::toJson() const
{
    Json::Value v;
    v["length"] = static_cast<Json::UInt64>(data.size());
    v["format"] = format;
    v["contentType"] = contentType;
    v["contentEncoding"] = contentEncoding;
    v["etag"] = etag;
    v["owner"] = owner;
    v["other"] = other;
    v["finalized"] = finalized;
    v["data"] = toHex(data);
    return v;
}

CBlobStore::CBlobStore(const Json::Value &section)
    : m_namespaces{"volatile", "tmp"}
    , m_pageSize(section.get("listPageSize", 50).asUInt())
    , m_redfish([](const std::string &, const CTunnelCaller &) {
        return std::string("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
    })
{
    // A configured list replaces the two default namespaces and does not add to them.
    if (section.isMember("namespaces")) {
        m_namespaces.clear();
        for (const Json::Value &n : section["namespaces"])
            m_namespaces.insert(n.asString());
    }
    // A page size of 0 would make listCommand answer empty pages with status More, and a client
    // would never reach the end.
    m_pageSize = std::max<size_t>(m_pageSize, 1);
    const Json::Value &tmp = section["tmp"];
    m_tmpCreateReplaces = tmp.get("createReplaces", false).asBool();
    // These are the numbers of the creates in "tmp" that shall fail, counted from 1 by create.
    for (const Json::Value &n : tmp["failWrites"])
        m_tmpFailingWrites.insert(n.asInt());
    for (const std::string &key : tmp["keys"].getMemberNames()) {
        const std::string text = tmp["keys"][key].asString();
        // Keys from the configuration go through put, so they neither appear in the journal nor
        // count as creates. They also make "tmp" a known namespace when the configured list left
        // it out.
        put(kTmpNamespace, key, Bytes(text.begin(), text.end()));
    }
}

void CBlobStore::registerHandlers(CDispatcher &d)
{
    d.add(0, kBlobCommand, [this](CExchange &ex) { blobCommand(ex); });
    d.add(0, kLegacyBlobCommand, [this](CExchange &ex) { listCommand(ex); });
}

void CBlobStore::put(const std::string &nameSpace, const std::string &key, const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests to an unknown namespace are refused, so storing here also makes the namespace
    // known.
    m_namespaces.insert(nameSpace);
    CBlob b;
    b.data = data;
    b.contentType = "application/octet-stream";
    b.contentEncoding = "identity";
    b.etag = "00000000";
    // An existing BLOB is replaced whole; none of its earlier information is carried over.
    m_blobs[nameSpace][key] = b;
}

bool CBlobStore::find(const std::string &nameSpace, const std::string &key, CBlob &blob) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto n = m_blobs.find(nameSpace);
    if (n == m_blobs.end())
        return false;
    const auto b = n->second.find(key);
    if (b == n->second.end())
        return false;
    blob = b->second;
    return true;
}

std::vector<std::string> CBlobStore::keys(const std::string &nameSpace) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    const auto n = m_blobs.find(nameSpace);
    if (n != m_blobs.end())
        for (const auto &[key, blob] : n->second)
            names.push_back(key);
    return names;
}

// Changes what info reports but not the data, so a test can make the stated length differ from
// what read delivers. A negative length brings the true size back. A missing key gets an empty
// BLOB.
void CBlobStore::declareLength(const std::string &nameSpace, const std::string &key, long long length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blobs[nameSpace][key].declaredLength = length;
}

void CBlobStore::scriptListPages(const std::vector<CListPage> &pages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pages queue up behind those still waiting, and listCommand uses up one for each listing
    // request it accepts.
    m_script.insert(m_script.end(), pages.begin(), pages.end());
}

void CBlobStore::setRedfishService(RedfishService service)
{
    // The wrapper drops the caller's details for services that need just the request text. No lock
    // is taken here because setRedfishHandler takes it.
    setRedfishHandler([service](const std::string &request, const CTunnelCaller &) { return service(request); });
}

void CBlobStore::setRedfishHandler(RedfishHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redfish = std::move(handler);
}

Json::Value CBlobStore::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    // Known namespaces are entered first, so one without BLOBs still shows up as an empty object.
    for (const std::string &n : m_namespaces)
        v[n] = Json::Value(Json::objectValue);
    for (const auto &[nameSpace, blobs] : m_blobs)
        for (const auto &[key, blob] : blobs)
            v[nameSpace][key] = blob.toJson();
    return v;
}

Json::Value CBlobStore::tmpJournal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tmpJournal;
}

void CBlobStore::blobCommand(CExchange &ex)
{
    const Bytes &r = ex.request;
    // Checked once here so that the handlers can read their fields at fixed offsets; longer
    // requests are accepted.
    if (r.size() < kBlobRequestSize)
        return ex.replyStatus(16, blobstatus::BadRequest);
    switch (r[8]) {
    case 1:
        return ex.replyStatus(16, create(r));
    case 2:
        return ex.replyStatus(16, write(r));
    case 3:
        return info(ex);
    case 4:
        return read(ex);
    case 5:
        return ex.replyStatus(16, remove(r, false));
    case 6:
        return ex.replyStatus(16, remove(r, true));
    case 7:
        return tunnel(ex);
    default:
        return ex.replyStatus(16, blobstatus::BadRequest);
    }
}

// Finds the BLOB a request names, or returns null with the status to answer. The caller must hold
// the mutex for as long as it uses the pointer. An ifMatchAt of 0 means the request has no ETag
// condition, and an empty condition matches whatever the BLOB has.
CBlob *CBlobStore::target(const Bytes &r, size_t ifMatchAt, uint32_t &status)
{
    const CNames names(r, 12);
    if (!m_namespaces.count(names.nameSpace)) {
        status = blobstatus::BadRequest;
        return nullptr;
    }
    auto &blobs = m_blobs[names.nameSpace];
    const auto it = blobs.find(names.key);
    if (it == blobs.end()) {
        status = blobstatus::NotFound;
        return nullptr;
    }
    const std::string ifMatch = ifMatchAt ? fieldText(r, ifMatchAt, 64) : std::string();
    if (!ifMatch.empty() && ifMatch != it->second.etag) {
        status = blobstatus::PreconditionFailed;
        return nullptr;
    }
    status = blobstatus::Ok;
    return &it->second;
}

uint32_t CBlobStore::create(const Bytes &r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const CNames names(r, 12);
    if (!m_namespaces.count(names.nameSpace) || names.key.empty())
        return blobstatus::BadRequest;
    auto &blobs = m_blobs[names.nameSpace];
    const auto existing = blobs.find(names.key);
    const std::string ifNoneMatch = fieldText(r, 428, 64);
    // "*" refuses to replace whatever exists, while a given ETag refuses just when the existing
    // BLOB carries it.
    if (existing != blobs.end() && (ifNoneMatch == "*" || ifNoneMatch == existing->second.etag))
        return blobstatus::PreconditionFailed;
    if (names.nameSpace == kTmpNamespace) {
        if (existing != blobs.end() && !m_tmpCreateReplaces)
            return blobstatus::PreconditionFailed;
        // The counter moves just for creates that passed the checks above. With failWrites of [2],
        // the second of these is refused and leaves neither a BLOB nor a journal entry.
        if (m_tmpFailingWrites.count(++m_tmpWrites))
            return blobstatus::BadRequest;
        m_tmpJournal.append(journalEntry("create", names.key));
    }
    // The BLOB starts without data, also when it replaces an older one; the content comes with
    // later writes.
    blobs[names.key] = blobFromInfo(r, 60);
    return blobstatus::Ok;
}

uint32_t CBlobStore::write(const Bytes &r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t status = 0;
    CBlob *b = target(r, 60, status);
    if (!b)
        return status;
    const size_t offset = get32(r, 124), length = get32(r, 128);
    if (b->finalized)
        return blobstatus::Conflict;
    // Keeps the copy below within the request, whose data begins at offset 196.
    if (length > kChunk)
        return blobstatus::BadRequest;
    // An offset equal to the size appends, and a greater one would leave a gap. A BLOB of 5000
    // bytes is built with 3820 bytes at 0 and 1180 at 3820.
    if (offset > b->data.size())
        return blobstatus::OutOfRange;
    b->data.resize(std::max(b->data.size(), offset + length));
    std::copy_n(r.begin() + 196, length, b->data.begin() + static_cast<std::ptrdiff_t>(offset));
    // A first byte of 0xFF keeps the present ETag; otherwise the field replaces it, even when it
    // is empty.
    if (r[132] != 0xFF)
        b->etag = fieldText(r, 132, 64);
    return blobstatus::Ok;
}

uint32_t CBlobStore::remove(const Bytes &r, bool finalizeOnly)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t status = 0;
    CBlob *b = target(r, 60, status);
    if (!b)
        return status;
    const CNames names(r, 12);
    if (finalizeOnly) {
        // The BLOB can still be read and deleted afterwards, but write answers Conflict.
        b->finalized = true;
        return blobstatus::Ok;
    }
    m_blobs[names.nameSpace].erase(names.key);
    // The journal takes up deletes in "tmp" just when a BLOB was really removed, as target has
    // already returned for a missing one.
    if (names.nameSpace == kTmpNamespace)
        m_tmpJournal.append(journalEntry("delete", names.key));
    return blobstatus::Ok;
}

void CBlobStore::info(CExchange &ex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t status = 0;
    const CBlob *b = target(ex.request, 0, status);
    if (!b)
        return ex.replyStatus(16, status);
    ex.replyStatus(16 + kInfoSize, blobstatus::Ok);
    // The declared length wins when it is 0 or more; the data itself is not looked at.
    put32(ex.answer, 12, static_cast<uint32_t>(b->declaredLength >= 0 ? b->declaredLength : b->data.size()));
    putInfo(ex.answer, 16, *b);
}

void CBlobStore::read(CExchange &ex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t status = 0;
    const CBlob *b = target(ex.request, 68, status);
    if (!b)
        return ex.replyStatus(16, status);
    const size_t offset = get32(ex.request, 60), wanted = get32(ex.request, 64);
    if (offset > b->data.size())
        return ex.replyStatus(16, blobstatus::OutOfRange);
    // A BLOB of 4000 bytes gives 3820 bytes at offset 0, 180 at 3820, and 0 with status Ok at
    // 4000. An offset beyond that is OutOfRange.
    const size_t n = std::min({wanted, kChunk, b->data.size() - offset});
    ex.replyStatus(16 + n, blobstatus::Ok);
    put32(ex.answer, 12, static_cast<uint32_t>(n));
    std::copy_n(b->data.begin() + static_cast<std::ptrdiff_t>(offset), n, ex.answer.begin() + 16);
}

size_t CBlobStore::inlineAnswerRoom(bool protectedAnswer)
{
    // A protected answer also has to fit its tag into the packet, so it has kTagSize bytes less
    // for the text.
    return kMaxPacket - kTunnelAnswerFields - (protectedAnswer ? kTagSize : 0);
}

// The Redfish tunnel: the request text inline or in a BLOB, the answer inline or in the
// response BLOB the request names.
void CBlobStore::tunnel(CExchange &ex)
{
    const Bytes &r = ex.request;
    const CNames response(r, 16);
    std::string request;
    RedfishHandler service;
    CTunnelCaller caller;
    caller.securityRequired = ex.controller.securityRequired();
    caller.node = ex.connection.node;
    for (const auto &session : ex.controller.sessions()) {
        if (session.second.node != ex.connection.node)
            continue; // a token counts only on the channel it was issued on
        const Bytes token = fromHex(session.first);
        caller.channelTokens.emplace(token.begin(), token.end());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The response BLOB must be usable even if the answer will fit inline, since its length is
        // not known yet. Checking now avoids running the service for a request whose answer could
        // not be stored.
        if (!m_namespaces.count(response.nameSpace) || response.key.empty())
            return ex.replyStatus(16, blobstatus::BadRequest);
        // A 0 at offset 12 means the request text follows inline, with its length at 64 and its
        // bytes at 68. Otherwise the names of the BLOB that holds it stand at 68.
        if (get32(r, 12) == 0) {
            const size_t length = get32(r, 64);
            if (length > kChunk)
                return ex.replyStatus(16, blobstatus::BadRequest);
            request.assign(r.begin() + 68, r.begin() + 68 + static_cast<std::ptrdiff_t>(length));
        } else {
            const CNames source(r, 68);
            const auto n = m_blobs.find(source.nameSpace);
            if (n == m_blobs.end() || !n->second.count(source.key))
                return ex.replyStatus(16, blobstatus::NotFound);
            const Bytes &data = n->second[source.key].data;
            request.assign(data.begin(), data.end());
        }
        // The handler is copied under the lock and called after it is released, so it can use the
        // store's public methods without a deadlock, and a slow one does not hold up other
        // requests.
        service = m_redfish;
    }
    const std::string answer = service(request, caller);
    if (answer.size() <= inlineAnswerRoom(ex.protectedRequest)) {
        ex.replyStatus(kTunnelAnswerFields + answer.size(), blobstatus::Ok);
        put32(ex.answer, 16, static_cast<uint32_t>(answer.size()));
        std::copy(answer.begin(), answer.end(), ex.answer.begin() + kTunnelAnswerFields);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    CBlob b;
    b.data.assign(answer.begin(), answer.end());
    b.contentType = "application/http";
    b.contentEncoding = "identity";
    b.etag = "00000000";
    // A BLOB already stored under this key is replaced by the answer.
    m_blobs[response.nameSpace][response.key] = b;
    ex.replyStatus(kTunnelAnswerFields, blobstatus::Ok);
    // Tells the client that the answer is in the response BLOB; no text follows in this packet.
    put32(ex.answer, 12, 1);
}

void CBlobStore::listCommand(CExchange &ex)
{
    const Bytes &r = ex.request;
    if (r.size() < kLegacyRequestSize || r[8] != 7)
        return ex.replyStatus(44, blobstatus::BadRequest);
    std::lock_guard<std::mutex> lock(m_mutex);
    CListPage page;
    // A scripted page is given out without looking at the namespace or the start index of the
    // request.
    if (!m_script.empty()) {
        page = m_script.front();
        m_script.pop_front();
    } else {
        const std::string nameSpace = fieldText(r, 16, 12);
        if (!m_namespaces.count(nameSpace))
            return ex.replyStatus(44, blobstatus::BadRequest);
        const auto &blobs = m_blobs[nameSpace];
        auto it = blobs.begin();
        // The word at offset 32 is the index of the first key wanted. Limiting it keeps the
        // iterator in range, and a start past the end gives an empty page with status Ok.
        std::advance(it, std::min<size_t>(get32(r, 32), blobs.size()));
        // A page ends at the count or when the text is full, whichever comes first. The check
        // leaves out the separator, so the text can reach 3800 bytes at most.
        for (; it != blobs.end() && page.count < m_pageSize && page.text.size() + it->first.size() < kListRoom; ++it) {
            page.text += (page.count ? "/" : "") + it->first;
            ++page.count;
        }
        // With 120 short keys and a page size of 50, starts of 0, 50 and 100 give 50, 50 and 20
        // keys; the first two pages say More and the last Ok.
        page.status = it == blobs.end() ? blobstatus::Ok : blobstatus::More;
    }
    // The answer is one byte longer than the text, and the copy below leaves that last byte as it
    // is.
    ex.replyStatus(44 + page.text.size() + 1, page.status);
    put32(ex.answer, 40, page.count);
    std::copy(page.text.begin(), page.text.end(), ex.answer.begin() + 44);
}

} // namespace ctrlsim
