// What the simulated controller is: generation, firmware, security state, certificate,
// accounts, channel nodes and the faults it injects. Built in code or from a scenario file.
#pragma once

#include "ctrlsim/bytes.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ctrlsim {

struct CAccount
{
    std::string name;
    std::string password;
    uint32_t privileges = 0xFF;
};

// One injected fault: it fires on the nth request (1-based) that matches its filter and on
// the `times` matching requests after that (0: on every one from then on). With `request` set,
// it fires instead on the simulator's request of that number, whatever its kind, and on the
// `times` requests after it; on an HTTPS request, NoReply and Drop act as on the channel and
// any other action answers 500.
struct CFault
{
    enum Action {
        NoReply,         // the request is never answered
        Drop,            // the connection closes instead of an answer (a controller reset)
        Delay,           // the answer leaves after delayMs
        ForeignSequence, // `count` answers with a foreign sequence number come first
        Error,           // a channel error response (command 0xFFFF) with `code`
        Status,          // the answer's status word at offset 8 becomes `code`
        CorruptTag,      // one bit of the protected answer's GCM tag is flipped
        Plain,           // the answer leaves unprotected, as a forger would send it
        Wire,            // the answer's size field becomes `size` and/or its length `length`
        Field,           // the answer's field of `width` bytes at `offset` becomes `code`
        Flip,            // one bit of the plain answer's byte at `offset` is flipped
        Truncate         // the plain answer is cut to `length` bytes, its size field following
    };

    Action action = NoReply;
    int service = -1; // -1: any
    int command = -1; // -1: any
    int node = -1;    // -1: any
    int nth = 1;
    int times = 1;
    uint32_t code = 0;
    int count = 1;
    int delayMs = 0;
    int size = -1;   // wire size field, -1 keeps it
    int length = -1; // wire length, -1 keeps it
    int offset = 8;  // the answer byte a Field or Flip fault changes
    int width = 4;   // bytes of a Field fault's field: 1, 2 or 4
    int request = 0; // the served request's number (1-based) it fires on; 0: the filters and nth

    int seen = 0;  // matching requests so far
    int fired = 0; // times fired so far

    static bool fromJson(const Json::Value &v, CFault &out, std::string &error);
    Json::Value toJson() const;
};

struct CConfig
{
    enum class Key { Rsa, Ec };
    enum class Signer { Self, Ca };

    int nodes = 4;
    int generation = 5;
    int generationCode = -1;   // the status answer's code byte; -1 derives it from generation
    int generationNumber = -1; // the status answer's number byte; -1 derives it from generation
    int firmwareMajor = 1;
    int firmwareMinor = 40;
    uint32_t buildValue = 0; // the status answer's build value (upper 16 bits: the packed build date)
    int securityState = 3;
    Key certificateKey = Key::Rsa;
    Signer certificateSigner = Signer::Self;
    std::string caFile; // host path where a CA-signed controller writes its CA certificate (PEM)
    std::vector<CAccount> accounts;
    std::vector<std::string> clientCaFiles; // PEM files of the CAs trusted for certificate logins
    std::vector<int> busyNodes;   // nodes held by someone else: bound, never listening
    std::vector<int> deniedNodes; // nodes whose socket file has no permissions
    int stalePackets = 0;         // packets waiting on a new connection before its first request
    std::vector<Bytes> tokens;    // the session tokens the next logins issue, in turn ("tokens", hex)
    std::vector<CFault> faults;
    Json::Value scenario; // the whole scenario, for the sections later services read

    static bool fromJson(const Json::Value &v, CConfig &out, std::string &error);
    static bool fromFile(const std::string &path, CConfig &out, std::string &error);
    Json::Value toJson() const;
};

} // namespace ctrlsim
