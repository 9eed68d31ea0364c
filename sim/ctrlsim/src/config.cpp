/*
 * Turns a JSON scenario into a CConfig with its faults, accounts and tokens, and turns a CConfig
 * back into JSON for dumps. CConfig::fromFile parses the file and hands the value to
 * CConfig::fromJson, which runs the small readers over a local CConfig and copies it to the caller
 * only when all of them succeed. The readers share one contract: an absent member keeps the
 * default and returns true, a bad one fills the error text and returns false, so they can be
 * chained with || and the first failure ends the load.
 */
#include "ctrlsim/config.h"
#include "ctrlsim/packet.h"

#include <fstream>
#include <map>

namespace ctrlsim {

namespace {

// The one table for both directions: CFault::fromJson looks up by text and actionName by value. An
// action without an entry here can be neither loaded nor named in a dump.
const std::map<std::string, CFault::Action> &actionNames()
{
    static const std::map<std::string, CFault::Action> names = {
        {"noReply", CFault::NoReply}, {"drop", CFault::Drop},       {"delay", CFault::Delay},
        {"foreignSequence", CFault::ForeignSequence},                {"error", CFault::Error},
        {"status", CFault::Status},   {"corruptTag", CFault::CorruptTag}, {"plain", CFault::Plain},
        {"wire", CFault::Wire},       {"field", CFault::Field},   {"flip", CFault::Flip},
        {"truncate", CFault::Truncate}};
    return names;
}

std::string actionName(CFault::Action a)
{
    // A linear search over the values, since the map is keyed by text. An action without an entry
    // gives an empty string.
    for (const auto &[name, action] : actionNames())
        if (action == a)
            return name;
    return std::string();
}

// An integer member given as a number or as a "0x..." text.
bool readInt(const Json::Value &v, const char *name, long long &out, std::string &error)
{
    // Absent counts as success and leaves out untouched, which is how the defaults survive.
    if (!v.isMember(name))
        return true;
    const Json::Value &m = v[name];
    // A real without a fraction passes too, so 3.0 is read as 3 while 3.5 ends in the error below.
    if (m.isIntegral()) {
        out = m.asLargestInt();
        return true;
    }
    if (m.isString()) {
        try {
            size_t used = 0;
            // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10"
            // gives 10. The length check refuses trailing text: "12ab" stops after 2 of 4
            // characters. Text without digits or beyond long long throws, and falls through to the
            // same error.
            out = std::stoll(m.asString(), &used, 0);
            if (used == m.asString().size())
                return true;
        } catch (const std::exception &) {
        }
    }
    error = std::string("\"") + name + "\" is not an integer";
    return false;
}

template <typename T> bool readNumber(const Json::Value &v, const char *name, T &out, std::string &error)
{
    // Starts from the current value, so when the member is absent the assignment below writes the
    // default back unchanged.
    long long n = static_cast<long long>(out);
    if (!readInt(v, name, n, error))
        return false;
    out = static_cast<T>(n);
    return true;
}

bool readIntList(const Json::Value &v, const char *name, std::vector<int> &out, std::string &error)
{
    if (!v.isMember(name))
        return true;
    if (!v[name].isArray()) {
        error = std::string("\"") + name + "\" is not a list";
        return false;
    }
    // A given list replaces the default instead of adding to it. Clearing waits until the type
    // check has passed.
    out.clear();
    for (const Json::Value &e : v[name]) {
        if (!e.isIntegral()) {
            error = std::string("\"") + name + "\" holds a non-integer";
            return false;
        }
        out.push_back(e.asInt());
    }
    return true;
}

Json::Value intList(const std::vector<int> &l)
{
    Json::Value a(Json::arrayValue);
    for (int n : l)
        a.append(n);
    return a;
}

bool readFirmware(const Json::Value &v, CConfig &c, std::string &error)
{
    if (!v.isMember("firmware"))
        return true;
    // Split at the first dot and read as two numbers, so "2.10" is major 2, minor 10 and not the
    // fraction 2.1. Text without a dot, or with no number on either side of it, reaches the error
    // below. The major part may already be stored by then, but CConfig::fromJson discards its
    // local copy on failure.
    const std::string fw = v["firmware"].asString();
    const size_t dot = fw.find('.');
    try {
        if (dot != std::string::npos) {
            c.firmwareMajor = std::stoi(fw.substr(0, dot));
            c.firmwareMinor = std::stoi(fw.substr(dot + 1));
            return true;
        }
    } catch (const std::exception &) {
    }
    error = "\"firmware\" is not MAJOR.MINOR";
    return false;
}

bool readCertificate(const Json::Value &v, CConfig &c, std::string &error)
{
    if (!v.isMember("certificate"))
        return true;
    const Json::Value &cert = v["certificate"];
    // Each half has its own default, so {"signer": "ca"} alone means an RSA key signed by a CA.
    // Both are checked together before anything is stored.
    const std::string key = cert.get("key", "rsa").asString();
    const std::string signer = cert.get("signer", "self").asString();
    if ((key != "rsa" && key != "ec") || (signer != "self" && signer != "ca")) {
        error = "\"certificate\": key is rsa or ec, signer is self or ca";
        return false;
    }
    c.certificateKey = key == "rsa" ? CConfig::Key::Rsa : CConfig::Key::Ec;
    c.certificateSigner = signer == "self" ? CConfig::Signer::Self : CConfig::Signer::Ca;
    c.caFile = cert.get("caFile", c.caFile).asString();
    return true;
}

bool readTokens(const Json::Value &v, CConfig &c, std::string &error)
{
    // Reading a missing member of a const value gives null, and looping over null runs zero times,
    // so no presence test is needed.
    for (const Json::Value &t : v["tokens"]) {
        // An entry that is not text becomes an empty token, which the size check then refuses
        // along with hex of the wrong length.
        const Bytes token = t.isString() ? fromHex(t.asString()) : Bytes();
        if (token.size() != kTokenSize) {
            error = "\"tokens\" holds one that is not 32 bytes in hex";
            return false;
        }
        c.tokens.push_back(token);
    }
    return true;
}

bool readAccounts(const Json::Value &v, CConfig &c, std::string &error)
{
    if (!v.isMember("users"))
        return true;
    // A "users" list replaces the default accounts, even when it is empty.
    c.accounts.clear();
    for (const Json::Value &u : v["users"]) {
        CAccount a;
        a.name = u["name"].asString();
        a.password = u["password"].asString();
        if (!readNumber(u, "privileges", a.privileges, error))
            return false;
        c.accounts.push_back(a);
    }
    return true;
}

} // namespace

// Reads one fault into a local copy and assigns it to out only at the end, so a failed call leaves
// the caller's fault as it was.
bool CFault::fromJson(const Json::Value &v, CFault &out, std::string &error)
{
    CFault f;
    const auto it = actionNames().find(v["action"].asString());
    if (it == actionNames().end()) {
        error = "unknown fault action \"" + v["action"].asString() + "\"";
        return false;
    }
    f.action = it->second;
    // A fault needs to name only its action and the fields it narrows or uses; the rest keep the
    // defaults of CFault.
    if (!readNumber(v, "service", f.service, error) || !readNumber(v, "command", f.command, error)
        || !readNumber(v, "node", f.node, error) || !readNumber(v, "nth", f.nth, error)
        || !readNumber(v, "times", f.times, error) || !readNumber(v, "code", f.code, error)
        || !readNumber(v, "count", f.count, error) || !readNumber(v, "delayMs", f.delayMs, error)
        || !readNumber(v, "size", f.size, error) || !readNumber(v, "length", f.length, error)
        || !readNumber(v, "offset", f.offset, error) || !readNumber(v, "width", f.width, error)
        || !readNumber(v, "request", f.request, error))
        return false;
    // The controller's setField writes this many bytes of the code into an answer, so the width is
    // held to 1, 2 or 4.
    if (f.width != 1 && f.width != 2 && f.width != 4) {
        error = "\"width\" is 1, 2 or 4";
        return false;
    }
    out = f;
    return true;
}

Json::Value CFault::toJson() const
{
    Json::Value v;
    v["action"] = actionName(action);
    v["service"] = service;
    v["command"] = command;
    v["node"] = node;
    v["nth"] = nth;
    v["times"] = times;
    v["code"] = code;
    v["count"] = count;
    v["delayMs"] = delayMs;
    v["size"] = size;
    v["length"] = length;
    v["offset"] = offset;
    v["width"] = width;
    v["request"] = request;
    // The two counters are run-time state: they are dumped, but fromJson does not read them, so a
    // reloaded fault starts counting afresh.
    v["seen"] = seen;
    v["fired"] = fired;
    return v;
}

bool CConfig::fromJson(const Json::Value &v, CConfig &out, std::string &error)
{
    if (!v.isObject()) {
        error = "the scenario is not a JSON object";
        return false;
    }
    CConfig c;
    // The whole scenario is kept because other classes read their own sections from it, such as
    // "blobStore", "repository" and "taskQueue".
    c.scenario = v;
    if (!readNumber(v, "nodes", c.nodes, error) || !readNumber(v, "generation", c.generation, error)
        || !readNumber(v, "generationCode", c.generationCode, error)
        || !readNumber(v, "generationNumber", c.generationNumber, error)
        || !readNumber(v, "securityState", c.securityState, error)
        || !readNumber(v, "buildValue", c.buildValue, error)
        || !readNumber(v, "stalePackets", c.stalePackets, error) || !readFirmware(v, c, error)
        || !readCertificate(v, c, error) || !readAccounts(v, c, error) || !readTokens(v, c, error)
        || !readIntList(v, "busyNodes", c.busyNodes, error)
        || !readIntList(v, "deniedNodes", c.deniedNodes, error))
        return false;
    // Both ends are allowed: 1 and 24 pass, 0 and 25 fail.
    if (c.nodes < 1 || c.nodes > 24) {
        error = "\"nodes\" is 1 to 24";
        return false;
    }
    // Only the paths are collected here; the CController constructor reads the files.
    for (const Json::Value &ca : v["clientCAs"])
        c.clientCaFiles.push_back(ca.asString());
    // List order is kept and matters, since the controller applies the faults that fire on a
    // request in this order. One bad fault rejects the whole scenario.
    for (const Json::Value &f : v["faults"]) {
        CFault fault;
        if (!CFault::fromJson(f, fault, error))
            return false;
        c.faults.push_back(fault);
    }
    out = c;
    return true;
}

// Errors in opening or parsing carry the path, while errors in the content come from fromJson
// without it.
bool CConfig::fromFile(const std::string &path, CConfig &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errs;
    if (!Json::parseFromStream(builder, in, &v, &errs)) {
        error = path + ": " + errs;
        return false;
    }
    return fromJson(v, out, error);
}

// A view for people and tests, not a full copy: preset tokens and the raw scenario are left out,
// and users appear as bare names where the loader expects objects.
Json::Value CConfig::toJson() const
{
    Json::Value v;
    v["nodes"] = nodes;
    v["generation"] = generation;
    v["generationCode"] = generationCode;
    v["generationNumber"] = generationNumber;
    v["firmware"] = std::to_string(firmwareMajor) + "." + std::to_string(firmwareMinor);
    v["securityState"] = securityState;
    v["buildValue"] = buildValue;
    v["certificate"]["key"] = certificateKey == Key::Rsa ? "rsa" : "ec";
    v["certificate"]["signer"] = certificateSigner == Signer::Self ? "self" : "ca";
    v["certificate"]["caFile"] = caFile;
    // Created as an array first, so an empty list is dumped as [] and not as null; the lists below
    // do the same.
    v["users"] = Json::Value(Json::arrayValue);
    for (const CAccount &a : accounts)
        v["users"].append(a.name); // names only: passwords stay out of dumps
    v["clientCAs"] = Json::Value(Json::arrayValue);
    for (const std::string &f : clientCaFiles)
        v["clientCAs"].append(f);
    v["busyNodes"] = intList(busyNodes);
    v["deniedNodes"] = intList(deniedNodes);
    v["stalePackets"] = stalePackets;
    v["faults"] = Json::Value(Json::arrayValue);
    for (const CFault &f : faults)
        v["faults"].append(f.toJson());
    return v;
}

} // namespace ctrlsim
