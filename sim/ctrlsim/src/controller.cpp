/*
 * Plays the controller's end of a packet link and records what passes over it.
 * CController::receive takes a request through the size check, decryption and token check, lets
 * the dispatcher fill in the answer, and passes that to shape, which applies the firing faults,
 * protects the packets and returns them for sending. The request counter m_served is shared with
 * the HTTPS side, so numbered faults count over both. Configuration, sessions, faults and the log
 * are guarded by m_mutex: receive, the setters and the snapshot methods take it, while log, fires,
 * firingFaults and shape rely on the caller holding it.
 */
#include "ctrlsim/controller.h"

#include "hostroot/hostroot.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace ctrlsim {

namespace {

// Makes each directory above the last slash from the top down: "/a/b/c.pem" makes "/a", then
// "/a/b". The search starts at 1 to pass over the leading slash. The result of mkdir is ignored,
// so a directory that already exists does not stop the walk.
void makeParents(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

// A negative node, service or command stands for any value, so a fault with all three negative
// matches each request.
bool matches(const CFault &f, int node, const CHeader &h)
{
    return (f.node < 0 || f.node == node) && (f.service < 0 || f.service == h.service)
        && (f.command < 0 || f.command == h.command);
}

// A Field fault: the answer's field of the fault's width at its offset takes its code.
void setField(Bytes &answer, const CFault &f)
{
    const size_t at = static_cast<size_t>(f.offset), width = static_cast<size_t>(f.width);
    // A field that would run past the end leaves the answer unchanged: width 4 at offset 10 needs
    // at least 14 bytes.
    if (f.offset < 0 || answer.size() < at + width)
        return;
    // Low byte first: code 0x1234 with width 2 writes 0x34, then 0x12.
    for (size_t i = 0; i < width; ++i)
        answer[at + i] = static_cast<uint8_t>(f.code >> (8 * i));
}

// Throws instead of returning an empty certificate, so a client CA that cannot be used ends the
// construction of the controller.
crypto::Cert readPem(const std::string &path)
{
    std::ifstream in(path);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    crypto::Cert cert = crypto::certificateFromPem(pem);
    if (!cert)
        throw std::runtime_error("ctrlsim: no certificate in " + path);
    return cert;
}

} // namespace

// Only the bytes as sent are dumped, so for a protected packet the decrypted content is not in the
// JSON.
Json::Value CPacketRecord::toJson() const
{
    Json::Value v;
    const CHeader h = header();
    v["node"] = node;
    v["direction"] = fromClient ? "in" : "out";
    v["protected"] = protectedOnWire;
    v["size"] = h.size;
    v["sequence"] = h.sequence;
    v["command"] = h.command;
    v["service"] = h.service;
    v["flags"] = h.flags;
    v["wire"] = toHex(wire);
    if (!note.empty())
        v["note"] = note;
    return v;
}

// The argument is moved into m_config, so the later initialisers read m_config and not config. The
// as_const casts select the const lookup, which gives null for a missing section where the other
// one would add an empty member to the scenario.
CController::CController(CConfig config)
    : m_config(std::move(config))
    , m_identity(makeIdentity(m_config.certificateKey, m_config.certificateSigner, false))
    , m_blobs(std::as_const(m_config.scenario)["blobStore"])
    , m_info(m_config.scenario)
    , m_blackbox(std::as_const(m_config.scenario)["blackbox"])
{
    for (const std::string &file : m_config.clientCaFiles)
        m_clientCas.push_back(readPem(file));
    registerSecurityHandlers(m_dispatcher);
    m_blobs.registerHandlers(m_dispatcher);
    m_info.registerHandlers(m_dispatcher);
    m_blackbox.registerHandlers(m_dispatcher);
    writeCaFile();
}

// Called by the constructor and by renewIdentity, so the file follows the identity in use. Without
// a configured path or a CA certificate it does nothing, and a file written earlier stays.
void CController::writeCaFile() const
{
    if (m_config.caFile.empty() || !m_identity.caCertificate)
        return;
    const std::string path = vyn::hostPath(m_config.caFile);
    makeParents(path);
    std::ofstream(path, std::ios::trunc) << crypto::certificatePem(m_identity.caCertificate.get());
}

int CController::generation() const
{
    return m_config.generation;
}

// Preset tokens are handed out in list order, once each, and random ones follow when they run out.
// Half the token size in random bytes becomes a full token of hex characters: 16 bytes give 32. It
// changes m_config without locking, so the caller must hold m_mutex, as receive does while a
// handler runs.
Bytes CController::issueToken()
{
    if (m_config.tokens.empty()) {
        const std::string hex = toHex(crypto::random(kTokenSize / 2));
        return Bytes(hex.begin(), hex.end());
    }
    const Bytes token = m_config.tokens.front();
    m_config.tokens.erase(m_config.tokens.begin());
    return token;
}

// Both conditions must hold: generation 5 with state 4 requires security, generation 4 or state 3
// does not.
bool CController::securityRequired() const
{
    return m_config.generation >= 5 && m_config.securityState > 3;
}

void CController::log(int node, bool fromClient, bool prot, const Bytes &wire, const Bytes &plain,
                      const std::string &note)
{
    m_packets.append(CPacketRecord{node, fromClient, prot, wire, plain, note});
}

// Counts the connection and returns the configured number of leftover packets, logged as sent by
// the controller. Each is a 16-byte ping header whose sequence starts at 0xA000, so the third
// carries 0xA002.
std::vector<Bytes> CController::connectionOpened(int node)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_connections[node];
    std::vector<Bytes> stale;
    for (int i = 0; i < m_config.stalePackets; ++i) {
        Bytes p(16, 0);
        CHeader h;
        h.size = 16;
        h.sequence = static_cast<uint16_t>(0xA000 + i);
        h.command = cmd::Ping;
        h.store(p);
        log(node, false, false, p, p, "stale");
        stale.push_back(p);
    }
    return stale;
}

void CController::connectionClosed(const CConnection &conn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adds a record without bytes to mark the end in the log. The connection count is not lowered.
    log(conn.node, true, false, Bytes(), Bytes(), "closed");
}

COutgoing CController::receive(CConnection &conn, const Bytes &wire)
{
    // Held for the whole exchange, handlers included, so requests from all connections are handled
    // one at a time. A handler must not call a method that locks m_mutex again.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (wire.size() < kHeaderSize) {
        log(conn.node, true, false, wire, Bytes(), "runt");
        return COutgoing();
    }
    // Counted before the checks, so a refused request uses up a number too; only a packet shorter
    // than a header does not.
    const int number = ++m_served;
    const CHeader h = CHeader::parse(wire);
    // The flag alone is not enough: a flagged request on a connection that has not negotiated is
    // treated as unprotected.
    const bool prot = conn.negotiated && (h.flags & kFlagProtected) && needsProtection(h);
    Bytes plain = wire;
    std::string note;
    uint32_t refusal = 0;
    // Checked before decryption, so a packet whose length is in doubt is never decrypted.
    if (h.size != wire.size()) {
        refusal = kErrMalformed;
        note = "size field differs from the packet";
    } else if (prot) {
        Bytes token;
        if (!unprotectRequest(conn, wire, plain, token)) {
            refusal = kErrAccessDenied;
            note = "does not decrypt";
            // Cleared so that the log does not show whatever a failed decryption left behind.
            plain.clear();
        } else if (token != conn.token) {
            // The packet did decrypt here, so its plain bytes stay in the log beside the note.
            refusal = kErrAccessDenied;
            note = "foreign session token";
        }
    } else if (needsProtection(h) && securityRequired()) {
        refusal = kErrAccessDenied;
        note = "unprotected while security is required";
    }
    log(conn.node, true, prot, wire, plain, note);

    // A refused request keeps its wire bytes, because plain may have been cleared and shape still
    // parses the header from ex.request.
    CExchange ex{*this, conn, refusal ? wire : plain, prot, Bytes()};
    if (refusal)
        ex.fail(refusal);
    else if (!m_dispatcher.dispatch(ex))
        ex.fail(kErrUnsupported);
    // Refusals pass through here as well, so faults can hit them, and with prot set the error
    // answer goes out protected.
    return shape(conn, ex, prot, number);
}

// Has side effects: it advances the counters of the faults, so it must run once per request. The
// pointers lead into m_config.faults and hold only while the lock keeps that list unchanged.
std::vector<CFault *> CController::firingFaults(int node, const CHeader &h, int number)
{
    std::vector<CFault *> firing;
    for (CFault &f : m_config.faults) {
        // A fault with a request number ignores node, service and command.
        if (fires(f, number, f.request > 0 || matches(f, node, h)))
            firing.push_back(&f);
    }
    return firing;
}

// Counts a matching request for the fault; true when the fault fires on it.
bool CController::fires(CFault &f, int number, bool matching)
{
    if (!matching || (f.request > 0 && number < f.request))
        return false;
    ++f.seen;
    // An unnumbered fault starts at its nth match: nth 3 and times 2 fire on matches 3 and 4, then
    // stop. A numbered one ignores nth and starts as soon as the request number is reached. Times
    // 0 means no limit.
    const int first = f.request > 0 ? 1 : f.nth;
    if (f.seen < first || (f.times != 0 && f.fired >= f.times))
        return false;
    ++f.fired;
    return true;
}

std::optional<CFault::Action> CController::countHttpsRequest()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int number = ++m_served;
    // Only numbered faults apply to HTTPS. The first that fires ends the search, so later ones in
    // the list do not count this request.
    for (CFault &f : m_config.faults) {
        if (f.request > 0 && fires(f, number, true))
            return f.action;
    }
    return std::nullopt;
}

// Applies the faults that fire for this request to its answer and protects what leaves.
COutgoing CController::shape(CConnection &conn, CExchange &ex, bool protectedReply, int number)
{
    // Faults act in list order, so of two that change the same bytes the later wins. Foreign
    // sequence, corrupt tag and wire faults are only remembered in the loop, because they act on
    // packets built after it.
    COutgoing out;
    int foreign = 0;
    const CFault *wireFault = nullptr;
    bool corrupt = false;
    for (const CFault *f : firingFaults(conn.node, CHeader::parse(ex.request), number)) {
        switch (f->action) {
        case CFault::NoReply:
            log(conn.node, false, false, Bytes(), ex.answer, "fault: no reply");
            // A new, empty result, so a delay added by an earlier fault is lost; Drop below keeps
            // it. Both end the loop, and the faults after them have already been counted.
            return COutgoing();
        case CFault::Drop:
            log(conn.node, false, false, Bytes(), ex.answer, "fault: connection dropped");
            out.drop = true;
            return out;
        case CFault::Delay:
            // Delays add up: 100 and 250 hold the answer for 350 ms.
            out.delayMs += f->delayMs;
            break;
        case CFault::ForeignSequence:
            foreign = f->count;
            break;
        case CFault::Error:
            ex.fail(f->code);
            // A negative length keeps the error answer's own size. Otherwise the answer is cut or
            // padded and its size field is set to match.
            if (f->length >= 0) {
                ex.answer.resize(static_cast<size_t>(f->length));
                put16(ex.answer, 0, static_cast<uint16_t>(f->length));
            }
            break;
        case CFault::Status:
            // The status takes bytes 8 to 11, so a shorter answer is left alone.
            if (ex.answer.size() >= 12)
                put32(ex.answer, 8, f->code);
            break;
        case CFault::CorruptTag:
            corrupt = true;
            break;
        case CFault::Plain:
            protectedReply = false;
            break;
        case CFault::Wire:
            wireFault = f;
            break;
        case CFault::Field:
            setField(ex.answer, *f);
            break;
        case CFault::Flip:
            // Flips the lowest bit of one byte. A negative offset becomes a huge size_t and fails
            // this test too.
            if (ex.answer.size() > static_cast<size_t>(f->offset))
                ex.answer[static_cast<size_t>(f->offset)] ^= 0x01;
            break;
        case CFault::Truncate:
            // Only shortens, and never below a header. The size field follows, so the packet stays
            // consistent, unlike one changed by a Wire fault.
            if (f->length >= static_cast<int>(kHeaderSize) && ex.answer.size() > static_cast<size_t>(f->length)) {
                ex.answer.resize(static_cast<size_t>(f->length));
                put16(ex.answer, 0, static_cast<uint16_t>(f->length));
            }
            break;
        }
    }
    std::vector<Bytes> plains;
    for (int i = 0; i < foreign; ++i) {
        Bytes copy = ex.answer;
        // The copies go out ahead of the real answer with shifted sequence numbers: for 0x0005
        // they carry 0x0106, 0x0207 and so on, wrapping at 16 bits.
        put16(copy, 2, static_cast<uint16_t>(get16(copy, 2) + 0x101 * (i + 1)));
        plains.push_back(copy);
    }
    plains.push_back(ex.answer);
    for (size_t i = 0; i < plains.size(); ++i) {
        const bool last = i + 1 == plains.size();
        // Protection comes after the changes above, so a changed field or flipped bit arrives
        // under a valid tag, while the changes below damage the protected packet itself.
        Bytes wire = protectedReply ? protectAnswer(conn, plains[i]) : plains[i];
        std::string note = last ? "" : "fault: foreign sequence";
        // Needs a protected reply, so a Plain fault on the same request cancels it.
        if (last && corrupt && protectedReply) {
            wire.back() ^= 0x01;
            note = "fault: corrupted tag";
        }
        if (last && wireFault) {
            // Size and length act separately, and a negative one is skipped: size 64 alone changes
            // only the field, length alone only the bytes sent. This note replaces that of a
            // corrupted tag.
            if (wireFault->size >= 0)
                put16(wire, 0, static_cast<uint16_t>(wireFault->size));
            if (wireFault->length >= 0)
                wire.resize(static_cast<size_t>(wireFault->length));
            note = "fault: wire size or length";
        }
        log(conn.node, false, protectedReply, wire, plains[i], note);
        out.packets.push_back(wire);
    }
    return out;
}

std::vector<CPacketRecord> CController::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets.entries();
}

void CController::clearPackets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.clear();
}

void CController::setPacketLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.setLimit(limit);
}

// A request number given here is compared with the total since construction, unlike in setFaults.
void CController::addFault(const CFault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.faults.push_back(fault);
}

void CController::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.faults.clear();
}

void CController::setFaults(std::vector<CFault> faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CFault &fault : faults) {
        // Request numbers count from this call: after 10 served requests, 3 becomes 13.
        if (fault.request > 0)
            fault.request += m_served;
    }
    m_config.faults = std::move(faults);
}

// Gives the connections opened so far, not those still open. A negative node sums over all nodes.
int CController::connections(int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto &[number, count] : m_connections)
        if (node < 0 || node == number)
            n += count;
    return n;
}

size_t CController::sessionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

std::vector<Bytes> CController::sessionTokens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Bytes> tokens;
    for (const auto &[hex, session] : m_sessions)
        tokens.push_back(fromHex(hex));
    return tokens;
}

bool CController::sessionOf(const std::string &token, CSession &session) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sessions are keyed by the token in hex, so the raw bytes are converted before the lookup. On
    // a miss the caller's session stays untouched.
    const auto it = m_sessions.find(toHex(Bytes(token.begin(), token.end())));
    if (it == m_sessions.end())
        return false;
    session = it->second;
    return true;
}

Bytes CController::certificateFingerprint() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return crypto::sha256Fingerprint(m_identity.certificate.get());
}

void CController::renewIdentity(CConfig::Key key, CConfig::Signer signer)
{
    // Made before the lock is taken, so generating a key does not hold up requests. Settings,
    // identity and CA file then change together under the lock.
    CIdentity identity = makeIdentity(key, signer, true);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.certificateKey = key;
    m_config.certificateSigner = signer;
    m_identity = std::move(identity);
    writeCaFile();
}

void CController::setSecurityState(int state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.securityState = state;
}

void CController::setFirmware(int major, int minor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.firmwareMajor = major;
    m_config.firmwareMinor = minor;
}

void CController::setPassword(const std::string &user, const std::string &password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown user changes nothing, and sessions that are already open are not touched.
    for (CAccount &account : m_config.accounts)
        if (account.name == user)
            account.password = password;
}

Json::Value CController::state() const
{
    // One lock over the whole snapshot, so configuration, sessions, counters and packets belong to
    // the same moment.
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    v["config"] = m_config.toJson();
    v["certificate"]["sha256"] = toHex(crypto::sha256Fingerprint(m_identity.certificate.get()));
    v["sessions"] = Json::Value(Json::arrayValue);
    for (const auto &[token, s] : m_sessions) {
        Json::Value e;
        e["user"] = s.user;
        e["privileges"] = s.privileges;
        e["node"] = s.node;
        v["sessions"].append(e); // tokens stay out of dumps
    }
    v["requests"] = m_served;
    // Created as an object so that no connections gives {} and not null. Node numbers become text,
    // as JSON member names must be.
    v["connections"] = Json::Value(Json::objectValue);
    for (const auto &[node, count] : m_connections)
        v["connections"][std::to_string(node)] = count;
    v["blobs"] = m_blobs.state();
    v["tmpJournal"] = m_blobs.tmpJournal();
    v["controllerInfo"] = m_info.state();
    v["blackbox"] = m_blackbox.state();
    v["packets"] = Json::Value(Json::arrayValue);
    for (const CPacketRecord &p : m_packets.kept())
        v["packets"].append(p.toJson());
    return v;
}

} // namespace ctrlsim
