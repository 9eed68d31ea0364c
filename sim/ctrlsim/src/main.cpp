// ctrlsim: the controller simulator as a process, for end-to-end runs and the demo.
//   ctrlsim [--root DIR] [--scenario FILE]
// Prints "ready" once the channel nodes listen. Reads commands from standard input, one a
// line: "dump" prints the state as one line of JSON, "reset" drops every connection,
// "quit" ends. It ends too when standard input closes, its parent dies, or on SIGTERM.
#include "ctrlsim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

int usage()
{
    std::cerr << "usage: ctrlsim [--root DIR] [--scenario FILE]\n";
    return 2;
}

// One command line from standard input; false at its end.
bool readLine(std::string &buffer, std::string &line)
{
    for (;;) {
        const size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents & POLLIN)
            return false;
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string scenario;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--root")
            ::setenv("VYN_ROOT", argv[++i], 1);
        else if (arg == "--scenario")
            scenario = argv[++i];
        else
            return usage();
    }
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 0;
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return 1;
    ::signal(SIGTERM, onSignal);
    ::signal(SIGINT, onSignal);
    ::signal(SIGHUP, onSignal);

    ctrlsim::CConfig config;
    std::string error;
    if (!scenario.empty() && !ctrlsim::CConfig::fromFile(scenario, config, error)) {
        std::cerr << "ctrlsim: " << error << "\n";
        return 1;
    }
    try {
        ctrlsim::CSimulator sim(config);
        if (!sim.start(&error)) {
            std::cerr << "ctrlsim: " << error << "\n";
            return 1;
        }
        std::cout << "ready" << std::endl;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        std::string buffer, line;
        while (readLine(buffer, line)) {
            if (line == "dump")
                std::cout << Json::writeString(writer, sim.controller().state()) << std::endl;
            else if (line == "reset")
                sim.resetConnections();
            else if (line == "quit")
                break;
            else if (!line.empty())
                std::cerr << "ctrlsim: unknown command \"" << line << "\"\n";
        }
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
