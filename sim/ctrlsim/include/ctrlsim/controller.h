// The simulated controller behind the channel nodes: its identity, sessions, channel
// security, fault plan and packet log. Thread-safe: every node thread calls receive().
#pragma once

#include "ctrlsim/blackbox.h"
#include "ctrlsim/boundedlog.h"
#include "ctrlsim/blobstore.h"
#include "ctrlsim/config.h"
#include "ctrlsim/controllerinfo.h"
#include "ctrlsim/dispatcher.h"
#include "ctrlsim/simcrypto.h"

#include <json/json.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ctrlsim {

// One packet as it crossed a node, with its decoded form.
struct CPacketRecord
{
    int node = -1;
    bool fromClient = false;
    bool protectedOnWire = false;
    Bytes wire;
    Bytes plain; // decoded (equal to wire when unprotected; empty when it could not be decoded)
    std::string note;

    // The decoded header; all zero for a record without a whole header (a closed connection).
    CHeader header() const
    {
        if (plain.size() >= kHeaderSize)
            return CHeader::parse(plain);
        return wire.size() >= kHeaderSize ? CHeader::parse(wire) : CHeader();
    }
    Json::Value toJson() const;
};

struct CSession
{
    std::string user; // the account, or the client certificate's subject
    uint32_t privileges = 0;
    int node = -1;
};

// The security state of one connection to a node.
struct CConnection
{
    int node = -1;
    bool negotiated = false;
    Bytes sessionKey;                // 32 bytes once negotiated
    Bytes clientNonce;               // the client's send nonce: decrypts requests
    Bytes ownNonce;                  // our send nonce: encrypts answers
    Bytes agreementHash;             // SHA-384 of the key agreement, signed by certificate logins
    Bytes token = Bytes(kTokenSize); // the session token of this connection's login, zero without
    crypto::PKey ecdhKey;            // offered with the certificate, used by the next key agreement
};

// What leaves the controller for one request.
struct COutgoing
{
    std::vector<Bytes> packets;
    int delayMs = 0;
    bool drop = false; // close the connection instead
};

struct CIdentity
{
    crypto::PKey key;
    crypto::Cert certificate;
    crypto::PKey caKey;
    crypto::Cert caCertificate; // null for a self-signed controller
};

class CController
{
public:
    explicit CController(CConfig config);

    COutgoing receive(CConnection &conn, const Bytes &wire);
    std::vector<Bytes> connectionOpened(int node);
    void connectionClosed(const CConnection &conn);

    // For tests and the state dump; each takes the controller's lock.
    std::vector<CPacketRecord> packets() const;
    void clearPackets();
    // Keeps at most that many of the latest packets from now on; 0: every one.
    void setPacketLimit(size_t limit);
    void addFault(const CFault &fault);
    void clearFaults();
    // Replaces the faults; a numbered fault's `request` counts from the requests served so far.
    void setFaults(std::vector<CFault> faults);
    int connections(int node) const; // accepted so far, -1: all nodes
    size_t sessionCount() const;
    std::vector<Bytes> sessionTokens() const;
    // The channel session of a token as clients carry it; false when there is none.
    bool sessionOf(const std::string &token, CSession &session) const;
    Bytes certificateFingerprint() const;
    void renewIdentity(CConfig::Key key, CConfig::Signer signer); // with new keys
    void setSecurityState(int state);
    // The firmware version the status answer reports from now on.
    void setFirmware(int major, int minor);
    // The account's password of the channel logins from now on.
    void setPassword(const std::string &user, const std::string &password);
    // Counts one HTTPS request among those served; the action of a numbered fault firing on it.
    std::optional<CFault::Action> countHttpsRequest();
    // The state, with "requests": how many requests were served so far (channel exchanges, which
    // carry the BLOB operations and the tunnelled Redfish requests, and HTTPS requests).
    Json::Value state() const;
    const CConfig &config() const { return m_config; }
    // The controller's command services; each keeps its own lock.
    CBlobStore &blobs() { return m_blobs; }
    CControllerInfo &info() { return m_info; }
    CBlackbox &blackbox() { return m_blackbox; }

    // For handlers, which run under the controller's lock.
    CDispatcher &dispatcher() { return m_dispatcher; }
    const CIdentity &identity() const { return m_identity; }
    const std::vector<crypto::Cert> &trustedClientCas() const { return m_clientCas; }
    std::map<std::string, CSession> &sessions() { return m_sessions; }
    // The token of a new channel session: the scenario's next one, else 32 random printable
    // characters (clients carry it in HTTP headers).
    Bytes issueToken();
    int generation() const;
    bool securityRequired() const;

private:
    void writeCaFile() const;
    std::vector<CFault *> firingFaults(int node, const CHeader &h, int number);
    static bool fires(CFault &f, int number, bool matching);
    COutgoing shape(CConnection &conn, CExchange &ex, bool protectedReply, int number);
    void log(int node, bool fromClient, bool prot, const Bytes &wire, const Bytes &plain, const std::string &note);

    mutable std::mutex m_mutex;
    CConfig m_config;
    CIdentity m_identity;
    std::vector<crypto::Cert> m_clientCas;
    CDispatcher m_dispatcher;
    CBlobStore m_blobs;
    CControllerInfo m_info;
    CBlackbox m_blackbox;
    std::map<std::string, CSession> m_sessions; // by token in hex
    CBoundedLog<CPacketRecord> m_packets;
    std::map<int, int> m_connections;
    int m_served = 0; // requests served, counted from 1
};

// The channel security of the controller: its handlers and the packet protection.
void registerSecurityHandlers(CDispatcher &d);
// freshKeys: new keys; else keys shared by the simulators of the process.
CIdentity makeIdentity(CConfig::Key key, CConfig::Signer signer, bool freshKeys);
bool unprotectRequest(CConnection &conn, const Bytes &wire, Bytes &plain, Bytes &token);
Bytes protectAnswer(CConnection &conn, const Bytes &plain);

} // namespace ctrlsim
