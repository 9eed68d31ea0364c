/*
 * Answers the requests of service 17 from memory: feeders register under a numbered class,
 * describe their codes and fields and log records, and a flat file store offers reads, writes,
 * seeks and directory listings. A request first meets the scripted results, then goes to the
 * feeder or file group by the word at offset 8, and the word at 12 picks the operation. A client
 * has to get its class number before it registers, and needs the handle from registering to
 * describe or log. One mutex guards the whole state: request holds it for the private handlers,
 * while the public methods take it themselves and return copies.
 */
#include "ctrlsim/blackbox.h"

#include <algorithm>

namespace ctrlsim {

namespace {

constexpr uint8_t kService = 17;
// A request must have exactly this size, which lets the handlers read at fixed offsets without
// bounds checks of their own. A full set of descriptions, for example, ends at 28 + 960 = 988.
constexpr size_t kRequestSize = 1008;
constexpr size_t kDescription = 96;
constexpr size_t kFileChunk = 512;

enum : uint32_t
{
    GroupFiles = 1,
    GroupFeeders = 2,
};

// Codes become text because JSON member names are strings. The field descriptions of one code are
// gathered into an array that drops their index, and a feeder without codes or fields lacks that
// member.
Json::Value feederJson(const CBlackboxFeeder &f)
{
    Json::Value v;
    v["handle"] = f.handle;
    v["name"] = f.name;
    v["class"] = f.classNumber;
    v["flags"] = f.flags;
    v["size"] = f.size;
    v["count"] = f.count;
    v["code"] = f.code;
    for (const auto &[code, description] : f.codes)
        v["codes"][std::to_string(code)] = toHex(description);
    for (const auto &[code, fields] : f.fields)
        for (const auto &[index, description] : fields)
            v["fields"][std::to_string(code)].append(toHex(description));
    return v;
}

} // namespace

CBlackbox::CBlackbox(const Json::Value &section)
{
    // A section without a script adds no entries, and a value left out of an entry keeps the
    // default of CBlackboxScript. No lock is needed while the object is still being built.
    for (const Json::Value &s : section["script"]) {
        CBlackboxScript e;
        e.group = s.get("group", e.group).asUInt();
        e.operation = s.get("operation", e.operation).asUInt();
        e.kind = s.get("kind", e.kind).asInt();
        e.result = s.get("result", e.result).asInt();
        e.times = s.get("times", e.times).asInt();
        m_script.push_back(e);
    }
}

void CBlackbox::registerHandlers(CDispatcher &d)
{
    // The lambda holds a bare this, so the object has to stay alive for as long as the dispatcher
    // may call the handler.
    d.add(kService, -1, [this](CExchange &ex) { request(ex); });
}

std::vector<CBlackboxRecord> CBlackbox::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<CBlackboxFeeder> CBlackbox::feeders() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CBlackboxFeeder> all;
    for (const auto &[handle, f] : m_feeders)
        all.push_back(f);
    return all;
}

std::map<std::string, uint32_t> CBlackbox::classes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_classes;
}

void CBlackbox::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

void CBlackbox::forgetFeeders()
{
    // The handle counter is left alone, so a feeder that registers afterwards gets a new number
    // and a handle from before is answered with InvalidHandle.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feeders.clear();
}

// Entries are searched from the front, so of two that match the same operation the one added first
// is used up before the other takes effect.
void CBlackbox::script(const CBlackboxScript &entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(entry);
}

Json::Value CBlackbox::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    // The containers are set before they are filled so that an empty one shows as an empty object
    // or array and not as null.
    v["classes"] = Json::Value(Json::objectValue);
    for (const auto &[name, number] : m_classes)
        v["classes"][name] = number;
    v["feeders"] = Json::Value(Json::arrayValue);
    for (const auto &[handle, f] : m_feeders)
        v["feeders"].append(feederJson(f));
    v["records"] = Json::Value(Json::arrayValue);
    for (const CBlackboxRecord &r : m_records) {
        Json::Value e;
        e["feeder"] = r.feeder;
        e["class"] = r.classNumber;
        e["code"] = r.code;
        e["operation"] = r.operation;
        e["instance"] = r.instance;
        e["field"] = r.field;
        e["data"] = toHex(r.data);
        v["records"].append(e);
    }
    v["files"] = Json::Value(Json::objectValue);
    for (const auto &[name, data] : m_files)
        v["files"][name] = toHex(data);
    return v;
}

void CBlackbox::request(CExchange &ex)
{
    const Bytes &r = ex.request;
    // The answer gets its full size before any check, since refusals also write their result word
    // into it at offset 8.
    ex.reply(kAnswerSize);
    if (r.size() != kRequestSize)
        return put32(ex.answer, 8, static_cast<uint32_t>(blackboxresult::BadRequest));
    // Held until the answer is complete. The handlers below change the shared maps without locking
    // and must not take this mutex again, as std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t result = 0;
    // A scripted result replaces the operation: nothing is registered, logged or written, and
    // apart from the result word the answer stays as it was set up.
    if (scripted(r, result))
        return put32(ex.answer, 8, static_cast<uint32_t>(result));
    if (get32(r, 8) == GroupFeeders)
        feederRequest(r, ex.answer);
    else if (get32(r, 8) == GroupFiles)
        fileRequest(r, ex.answer);
    else
        put32(ex.answer, 8, static_cast<uint32_t>(blackboxresult::BadRequest));
}

bool CBlackbox::scripted(const Bytes &r, int32_t &result)
{
    for (auto it = m_script.begin(); it != m_script.end(); ++it) {
        // A negative kind matches whatever the request holds. Other kinds can match just operation
        // 4, where the word at offset 20 tells what is being described.
        const bool kindMatches = it->kind < 0 || (get32(r, 12) == 4 && get32(r, 20) == static_cast<uint32_t>(it->kind));
        if (it->group != get32(r, 8) || it->operation != get32(r, 12) || !kindMatches)
            continue;
        result = it->result;
        // Counted down after use, so an entry with times 3 answers three requests, and one with 0
        // still answers once. Erasing invalidates the iterator, which is why the loop is left
        // right after.
        if (--it->times <= 0)
            m_script.erase(it);
        return true;
    }
    return false;
}

// Null for an unknown handle. The pointer leads into m_feeders, so it must not be used after the
// feeder is erased or the lock is released.
CBlackboxFeeder *CBlackbox::feeder(const Bytes &r)
{
    const auto it = m_feeders.find(get32(r, 16));
    return it == m_feeders.end() ? nullptr : &it->second;
}

void CBlackbox::feederRequest(const Bytes &r, Bytes &a)
{
    int32_t result = blackboxresult::Ok;
    switch (get32(r, 12)) {
    // A known name gets its old number back and a new one gets the next: the first name is 1, the
    // second 2. Classes are not removed, so size + 1 cannot repeat a number. The result word
    // carries the number where other operations put a status.
    case 13: {
        const std::string name = fieldText(r, 20, 32);
        auto it = m_classes.find(name);
        if (it == m_classes.end())
            it = m_classes.emplace(name, static_cast<uint32_t>(m_classes.size() + 1)).first;
        result = static_cast<int32_t>(it->second);
        break;
    }
    case 1:
        result = registerFeeder(r, a);
        break;
    case 2:
        result = m_feeders.erase(get32(r, 16)) ? blackboxresult::Ok : blackboxresult::InvalidHandle;
        break;
    // The code is kept in the feeder, and logData stamps it on the records that follow.
    case 3:
        if (CBlackboxFeeder *f = feeder(r))
            f->code = get32(r, 28);
        else
            result = blackboxresult::InvalidHandle;
        break;
    case 4:
        result = describe(r);
        break;
    case 5:
        result = feeder(r) ? blackboxresult::Ok : blackboxresult::InvalidHandle;
        break;
    // These operations are handled alike; the record keeps the operation number, so they can be
    // told apart later.
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
        result = logData(r);
        break;
    default:
        result = blackboxresult::BadRequest;
        break;
    }
    put32(a, 8, static_cast<uint32_t>(result));
}

// The class must be one that operation 13 has numbered, and the record size must lie between 1 and
// kMaxRecord. A refused registration uses up no handle and leaves the handle word of the answer
// unset.
int32_t CBlackbox::registerFeeder(const Bytes &r, Bytes &a)
{
    CBlackboxFeeder f;
    f.name = fieldText(r, 16, 32);
    f.classNumber = get32(r, 48);
    f.flags = get32(r, 52);
    f.size = get32(r, 56);
    f.count = get32(r, 60);
    const bool known = std::any_of(m_classes.begin(), m_classes.end(),
                                   [&](const auto &c) { return c.second == f.classNumber; });
    if (!known || f.size < 1 || f.size > kMaxRecord)
        return blackboxresult::BadRequest;
    f.handle = m_nextHandle++;
    m_feeders[f.handle] = f;
    put32(a, 12, f.handle);
    return blackboxresult::Ok;
}

int32_t CBlackbox::describe(const Bytes &r)
{
    CBlackboxFeeder *f = feeder(r);
    if (!f)
        return blackboxresult::InvalidHandle;
    const uint32_t kind = get32(r, 20), size = get32(r, 24);
    // The size must be a whole number of 96-byte descriptions, from one to ten. This is checked
    // before the loop, so a refused request stores nothing.
    if (size == 0 || size % kDescription != 0 || size > 960 || kind < 1 || kind > 3)
        return blackboxresult::BadRequest;
    // With a size of 192 the descriptions start at offsets 28 and 124.
    for (size_t at = 28; at < 28 + size; at += kDescription) {
        const Bytes d = slice(r, at, kDescription);
        // Byte 2 of a description is the code and byte 3 the field index, so describing the same
        // one again replaces it. Kind 1 is accepted without being stored.
        if (kind == 2)
            f->codes[d[2]] = d;
        else if (kind == 3)
            f->fields[d[2]][d[3]] = d;
    }
    return blackboxresult::Ok;
}

int32_t CBlackbox::logData(const Bytes &r)
{
    CBlackboxFeeder *f = feeder(r);
    if (!f)
        return blackboxresult::InvalidHandle;
    const uint32_t size = get32(r, 20);
    // The feeder's own size, given when it registered, limits the record as well as kMaxRecord.
    if (size < 1 || size > f->size || size > kMaxRecord)
        return blackboxresult::BadRequest;
    // Name, class and current code are copied in, so the record stays complete after the feeder is
    // unregistered or changes its code.
    m_records.push_back(
        CBlackboxRecord{f->handle, f->name, f->classNumber, f->code, get32(r, 12), get32(r, 24), get32(r, 28),
                        slice(r, 32, size)});
    return blackboxresult::Ok;
}

void CBlackbox::fileRequest(const Bytes &r, Bytes &a)
{
    int32_t result = blackboxresult::Ok;
    const int32_t fileHandle = static_cast<int32_t>(get32(r, 20));
    const int32_t dirHandle = static_cast<int32_t>(get32(r, 80));
    const std::string name = fieldText(r, 24, 32);
    switch (get32(r, 12)) {
    // A mode with "w" empties or creates the file, one with "a" creates it if missing and starts
    // at its end, and the rest need an existing file and start at 0.
    case 1: {
        const std::string mode = fieldText(r, 60, 8);
        const bool writing = mode.find_first_of("wa") != std::string::npos;
        if (!writing && !m_files.count(name)) {
            result = blackboxresult::NotFound;
            break;
        }
        if (mode.find('w') != std::string::npos || !m_files.count(name))
            m_files[name].clear();
        const size_t position = mode.find('a') != std::string::npos ? m_files[name].size() : 0;
        m_openFiles[m_nextFile] = COpenFile{name, position};
        // Files and directories draw their handles from the same counter, so a number in use for
        // one does not turn up for the other.
        put32(a, 20, static_cast<uint32_t>(m_nextFile++));
        break;
    }
    case 2:
        result = m_openFiles.erase(fileHandle) ? blackboxresult::Ok : blackboxresult::InvalidHandle;
        break;
    case 3:
        result = readFile(r, a);
        break;
    case 4:
        result = writeFile(r, a);
        break;
    case 5:
        result = seekFile(r);
        break;
    case 6:
        result = m_files.erase(name) ? blackboxresult::Ok : blackboxresult::NotFound;
        break;
    case 7:
        m_openDirs[m_nextFile] = 0;
        put32(a, 80, static_cast<uint32_t>(m_nextFile++));
        break;
    // Returns at once because readDirectory writes the result word itself; the put32 after the
    // switch would overwrite it with Ok.
    case 8:
        return readDirectory(r, a);
    // Closing an unknown directory handle is answered with Ok, unlike closing an unknown file in
    // operation 2.
    case 9:
        m_openDirs.erase(dirHandle);
        break;
    case 11:
        if (m_files.count(name))
            put32(a, 68, static_cast<uint32_t>(m_files[name].size()));
        else
            result = blackboxresult::NotFound;
        break;
    case 12:
        if (m_openDirs.count(dirHandle))
            m_openDirs[dirHandle] = 0;
        break;
    default:
        break; // changing the directory: the store is one flat directory
    }
    put32(a, 8, static_cast<uint32_t>(result));
}

int32_t CBlackbox::readFile(const Bytes &r, Bytes &a)
{
    const auto it = m_openFiles.find(static_cast<int32_t>(get32(r, 20)));
    if (it == m_openFiles.end())
        return blackboxresult::InvalidHandle;
    // The data is looked up by name on each read, so changes made through another handle are seen
    // here.
    const Bytes &data = m_files[it->second.name];
    // The position can lie past the end after a seek or after another open emptied the file;
    // without the limit the subtraction below would wrap around.
    const size_t start = std::min(it->second.position, data.size());
    // A 700-byte file asked for 512 bytes each time gives 512, then 188, then 0, which marks the
    // end.
    const size_t n = std::min({static_cast<size_t>(get32(r, 68)), kFileChunk, data.size() - start});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), n, a.begin() + 80);
    it->second.position = start + n;
    put32(a, 16, static_cast<uint32_t>(n));
    return blackboxresult::Ok;
}

int32_t CBlackbox::writeFile(const Bytes &r, Bytes &a)
{
    const auto it = m_openFiles.find(static_cast<int32_t>(get32(r, 20)));
    if (it == m_openFiles.end())
        return blackboxresult::InvalidHandle;
    Bytes &data = m_files[it->second.name];
    const size_t n = std::min(static_cast<size_t>(get32(r, 68)), kFileChunk);
    const size_t at = it->second.position;
    // The maximum keeps the tail when writing inside the file: 3 bytes at position 4 of a 10-byte
    // file leave it at 10. Writing 5 bytes at position 20 grows it to 25, with zeros in the gap.
    data.resize(std::max(data.size(), at + n));
    std::copy_n(r.begin() + 80, n, data.begin() + static_cast<std::ptrdiff_t>(at));
    it->second.position = at + n;
    put32(a, 16, static_cast<uint32_t>(n));
    return blackboxresult::Ok;
}

// The answer carries the new position in the result field.
int32_t CBlackbox::seekFile(const Bytes &r)
{
    const auto it = m_openFiles.find(static_cast<int32_t>(get32(r, 20)));
    // Errors are negated here because the result word otherwise holds the new position, which a
    // plain error number could be mistaken for.
    if (it == m_openFiles.end())
        return -blackboxresult::InvalidHandle;
    // The offset is signed and the sum is made in 64 bits, so large values do not overflow. With
    // origin 2, an offset of -100 in a 700-byte file gives position 600.
    const long long offset = static_cast<int32_t>(get32(r, 72));
    const uint32_t origin = get32(r, 76);
    const long long base = origin == 0 ? 0 : origin == 1 ? static_cast<long long>(it->second.position)
                                                         : static_cast<long long>(m_files[it->second.name].size());
    if (origin > 2 || base + offset < 0)
        return -blackboxresult::BadRequest;
    // A position past the end is accepted; readFile then returns nothing and writeFile fills the
    // gap.
    it->second.position = static_cast<size_t>(base + offset);
    return static_cast<int32_t>(it->second.position);
}

void CBlackbox::readDirectory(const Bytes &r, Bytes &a)
{
    const auto dir = m_openDirs.find(static_cast<int32_t>(get32(r, 80)));
    if (dir == m_openDirs.end())
        return put32(a, 8, static_cast<uint32_t>(blackboxresult::InvalidHandle));
    put32(a, 8, static_cast<uint32_t>(blackboxresult::Ok));
    // The end of the listing is no error: the result is Ok and the word at offset 84 is 0, where a
    // found entry sets 1.
    if (dir->second >= m_files.size())
        return put32(a, 84, 0);
    auto file = m_files.begin();
    // The directory position is an index into m_files, so adding or removing files between two
    // reads can shift which entry comes next.
    std::advance(file, dir->second++);
    put32(a, 84, 1);
    put32(a, 88, static_cast<uint32_t>(file->second.size()));
    const size_t n = std::min<size_t>(file->first.size(), 63);
    // The name goes in with its length in a single byte before it, and is cut to 63 bytes.
    a[88 + 7] = static_cast<uint8_t>(n);
    std::copy_n(file->first.begin(), n, a.begin() + 88 + 8);
}

} // namespace ctrlsim
