// One channel node: a listening socket that takes one connection at a time.
#pragma once

#include "ctrlsim/controller.h"

#include <atomic>
#include <mutex>
#include <string>

namespace ctrlsim {

class CNode
{
public:
    CNode(CController &controller, int number, std::string path, bool busy, bool denied, int stopFd);
    ~CNode();

    bool listen(std::string &error);
    void run();
    void resetConnection();
    bool listening() const { return m_listening; }

private:
    void serve(int fd);
    bool waitReadable(int fd) const; // false when stopping
    bool stopping(int waitMs) const;
    void closeListener();

    CController &m_controller;
    const int m_number;
    const std::string m_path;
    const bool m_busy;
    const bool m_denied;
    const int m_stopFd;
    int m_listenFd = -1;
    std::atomic<bool> m_listening{false};
    std::mutex m_connMutex;
    int m_connFd = -1;
};

} // namespace ctrlsim
