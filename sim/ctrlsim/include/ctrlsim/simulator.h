// The controller simulator: channel nodes as Unix SOCK_SEQPACKET sockets at the device
// node names under the host root, served by threads, in front of one CController.
#pragma once

#include "ctrlsim/controller.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ctrlsim {

class CNode;

class CSimulator
{
public:
    explicit CSimulator(CConfig config = CConfig());
    ~CSimulator(); // stops
    CSimulator(const CSimulator &) = delete;
    CSimulator &operator=(const CSimulator &) = delete;

    // Creates the node sockets and starts serving them; false with the reason.
    bool start(std::string *error = nullptr);
    void stop();

    // The device node of channel n under the host root.
    static std::string nodePath(int n);

    CController &controller() { return *m_controller; }
    // Closes every open connection, as a controller reset does.
    void resetConnections();
    // Waits until node n takes a connection again; false when it does not within the time.
    bool waitUntilListening(int n, int timeoutMs);

private:
    std::unique_ptr<CController> m_controller;
    std::vector<std::unique_ptr<CNode>> m_nodes;
    std::vector<std::thread> m_threads;
    int m_stop[2] = {-1, -1};
};

// Test material for certificate logins: a client CA and a certificate it signed, as PEM files; the
// certificate's key is encrypted under keyPassword when one is given.
struct CClientPki
{
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};
CClientPki writeClientPki(const std::string &dir, crypto::KeyKind kind, const std::string &keyPassword = std::string());

} // namespace ctrlsim
