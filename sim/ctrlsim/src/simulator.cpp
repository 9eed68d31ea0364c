/*
 * Puts the simulated controller behind one socket per node and also writes client certificate
 * files. start() opens a stop pipe, makes the node directory, has each node listen and only then
 * gives each node a thread. stop() writes to that pipe, joins the threads and then frees the nodes
 * and closes the pipe, in that order because the threads use both. The nodes share one controller
 * and the read end of the pipe.
 */
#include "ctrlsim/simulator.h"

#include "node.h"

#include "hostroot/hostroot.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ctrlsim {

namespace {

const char kNodeDir[] = "/vmfs/devices/char/vmkdriver";

bool contains(const std::vector<int> &list, int n)
{
    return std::find(list.begin(), list.end(), n) != list.end();
}

void makeDirs(const std::string &path)
{
    // Starting at index 1 skips the leading slash: "/a/b/c" makes "/a" and "/a/b" here and
    // "/a/b/c" after the loop. Results are ignored because the directories may already exist.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

void writeFile(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("ctrlsim: cannot write " + path);
    // A short write counts as failure. The result is kept so that the descriptor is closed before
    // the throw.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("ctrlsim: cannot write " + path);
}

} // namespace

CSimulator::CSimulator(CConfig config)
    : m_controller(std::make_unique<CController>(std::move(config)))
{
}

CSimulator::~CSimulator()
{
    // Destroying a std::thread that is still joinable ends the process, so the threads are joined
    // here first.
    stop();
}

std::string CSimulator::nodePath(int n)
{
    return vyn::hostPath(std::string(kNodeDir) + "/nvtesk-d0ccb" + std::to_string(n));
}

bool CSimulator::start(std::string *error)
{
    std::string why;
    // Running threads mean the simulator is already started, and a second pipe would overwrite the
    // descriptors in use.
    if (!m_threads.empty())
        return true;
    if (::pipe2(m_stop, O_CLOEXEC) != 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    makeDirs(vyn::hostPath(kNodeDir));
    const CConfig &c = m_controller->config();
    for (int n = 0; n < c.nodes; ++n) {
        m_nodes.push_back(std::make_unique<CNode>(*m_controller, n, nodePath(n), contains(c.busyNodes, n),
                                                  contains(c.deniedNodes, n), m_stop[0]));
        // No thread runs yet, so on failure stop() has nothing to join and just drops the nodes
        // and the pipe.
        if (!m_nodes.back()->listen(why)) {
            if (error)
                *error = why;
            stop();
            return false;
        }
    }
    // The raw pointer stays valid because stop() joins the threads before it clears m_nodes.
    for (auto &node : m_nodes)
        m_threads.emplace_back([n = node.get()] { n->run(); });
    return true;
}

void CSimulator::stop()
{
    if (m_stop[1] >= 0) {
        const char byte = 1;
        if (::write(m_stop[1], &byte, 1) != 1)
            std::perror("ctrlsim: stop");
    }
    for (std::thread &t : m_threads)
        t.join();
    m_threads.clear();
    m_nodes.clear();
    for (int &fd : m_stop) {
        if (fd >= 0)
            ::close(fd);
        // With -1 stored, a second stop() skips both the write and the close.
        fd = -1;
    }
}

void CSimulator::resetConnections()
{
    for (auto &node : m_nodes)
        node->resetConnection();
}

bool CSimulator::waitUntilListening(int n, int timeoutMs)
{
    if (n < 0 || n >= static_cast<int>(m_nodes.size()))
        return false;
    // Time is counted in sleeps of 1 ms, so the real wait can be longer than timeoutMs; with 0 the
    // state is checked just once.
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (m_nodes[n]->listening())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_nodes[n]->listening();
}

CClientPki writeClientPki(const std::string &dir, crypto::KeyKind kind, const std::string &keyPassword)
{
    crypto::PKey caKey = crypto::generateKey(kind);
    // Null issuer key and certificate make the CA sign itself; the client certificate below is
    // signed with caKey, which is not written to disk.
    crypto::Cert ca = crypto::makeCertificate(caKey.get(), "Client CA", nullptr, nullptr, true);
    crypto::PKey key = crypto::generateKey(kind);
    crypto::Cert cert = crypto::makeCertificate(key.get(), "vyn agent", caKey.get(), ca.get(), false);
    CClientPki pki{dir + "/client-ca.pem", dir + "/client.pem", dir + "/client.key"};
    writeFile(pki.caFile, crypto::certificatePem(ca.get()), 0644);
    writeFile(pki.certificateFile, crypto::certificatePem(cert.get()), 0644);
    writeFile(pki.keyFile, crypto::privateKeyPem(key.get(), keyPassword), 0600);
    return pki;
}

} // namespace ctrlsim
