// ctrlsim: the controller simulator as a process, for end-to-end runs and the demo.
//   ctrlsim [--root DIR] [--scenario FILE] [--dump FILE]
// Without a scenario it serves its embedded default (embeddeddefault.h) under the host root
// (--root, else VYN_ROOT). Prints "ready" once the channel nodes listen. Reads commands from
// standard input, one a line: "dump" prints the state as one line of JSON, "reset" drops every
// connection, "patch PATH JSON" merges the object's top-level members into an existing Redfish
// resource and prints "patched" (else "unpatched"), "quit" ends. It ends too when standard input closes, its parent dies, or on SIGTERM.
// The dump's packets and the bodies "bodies" prints are the latest 2000 (every request is counted).
// The state also goes to the dump file (--dump, else "ctrlsim-state.json" in the host root) on
// "dump", on SIGUSR1 and at its end. "queue STATE,..." gives the update task queue members in
// those states ("queue" alone empties it) and prints "queued"; "queuefail N" fails the next N
// expanded reads of the queue and prints "failing"; "hostmedia JSON" shows the host what a virtual
// media insert and eject do (hostmedia.h) and prints "attached"; "bodies METHOD PATH" prints the
// bodies of the Redfish requests of that method to that resource, oldest first, as one JSON array;
// "faults JSON" replaces the controller's faults by the array's (the scenario file's fault objects,
// a `request` number counted from the requests served so far; "faults []" clears them) and prints
// "faulted" (else "unfaulted").
#include "ctrlsim/embeddeddefault.h"
#include "ctrlsim/hostmedia.h"
#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int g_signalPipe[2] = {-1, -1};

constexpr char kEndByte = 1;
// The packets and requests the process keeps for its dumps and "bodies": the latest, so that a long
// run (a client retrying against a faulted controller) keeps its memory and its dumps small.
constexpr size_t kLogLimit = 2000;
constexpr char kDumpByte = 2;

void onSignal(int signalNumber)
{
    const char byte = signalNumber == SIGUSR1 ? kDumpByte : kEndByte;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

int usage()
{
    std::cerr << "usage: ctrlsim [--root DIR] [--scenario FILE] [--dump FILE]\n";
    return 2;
}

// The state as one line of JSON.
std::string stateLine(ctrlsim::CEmbeddedDefault &sim)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, sim.state());
}

// The state into the dump file, whole: written beside it, then renamed over it.
void writeDump(ctrlsim::CEmbeddedDefault &sim, const std::string &path)
{
    if (path.empty())
        return;
    const std::string partial = path + ".part";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << stateLine(sim) << "\n";
        if (!out.flush()) {
            std::cerr << "ctrlsim: cannot write " << partial << "\n";
            return;
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0)
        std::cerr << "ctrlsim: cannot write " << path << "\n";
}

// One command line from standard input; false at its end. A dump signal writes the dump file.
bool readLine(std::string &buffer, std::string &line, const std::function<void()> &dump)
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
        if (fds[1].revents & POLLIN) {
            char byte = kEndByte;
            if (::read(g_signalPipe[0], &byte, 1) != 1 || byte != kDumpByte)
                return false;
            dump();
            continue;
        }
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// The members of the JSON object after the path merged into that existing resource.
bool patchResource(ctrlsim::CRedfishService &service, const std::string &command)
{
    const size_t space = command.find(' ');
    if (space == std::string::npos)
        return false;
    Json::Value resource = service.resource(command.substr(0, space));
    Json::Value members;
    std::string errors;
    std::istringstream text(command.substr(space + 1));
    if (!resource.isObject() || !Json::parseFromStream(Json::CharReaderBuilder(), text, &members, &errors)
        || !members.isObject())
        return false;
    for (const std::string &name : members.getMemberNames())
        resource[name] = members[name];
    service.putResource(resource);
    return true;
}

std::vector<std::string> splitStates(const std::string &text)
{
    std::vector<std::string> states;
    std::istringstream in(text);
    for (std::string state; std::getline(in, state, ',');)
        if (!state.empty())
            states.push_back(state);
    return states;
}

bool attachHostMedia(ctrlsim::CRedfishService &service, const std::string &json)
{
    Json::Value section;
    std::string errors;
    std::istringstream text(json);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &section, &errors) || !section.isObject())
        return false;
    ctrlsim::CHostMedia(section).attach(service);
    return true;
}

// The bodies of the requests "METHOD PATH" names, as one line of JSON.
std::string requestBodies(const ctrlsim::CRedfishService &service, const std::string &command)
{
    const size_t space = command.find(' ');
    const std::string method = command.substr(0, space);
    const std::string path =
        space == std::string::npos ? std::string() : ctrlsim::CRedfishService::normalise(command.substr(space + 1));
    Json::Value bodies(Json::arrayValue);
    for (const ctrlsim::CHttpRequestSeen &request : service.requests())
        if (request.method == method && ctrlsim::CRedfishService::normalise(request.target) == path)
            bodies.append(request.body);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, bodies);
}

// The faults of a JSON array in place of the controller's; false when one does not read.
bool setFaults(ctrlsim::CController &controller, const std::string &text)
{
    std::istringstream in(text);
    Json::Value array;
    std::string error;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &array, &error) || !array.isArray()) {
        std::cerr << "ctrlsim: faults: not a JSON array\n";
        return false;
    }
    std::vector<ctrlsim::CFault> faults;
    for (const Json::Value &object : array) {
        ctrlsim::CFault fault;
        if (!ctrlsim::CFault::fromJson(object, fault, error)) {
            std::cerr << "ctrlsim: faults: " << error << "\n";
            return false;
        }
        faults.push_back(fault);
    }
    controller.setFaults(std::move(faults));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string scenario;
    std::string dumpFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--root")
            ::setenv("VYN_ROOT", argv[++i], 1);
        else if (arg == "--scenario")
            scenario = argv[++i];
        else if (arg == "--dump")
            dumpFile = argv[++i];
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
    ::signal(SIGUSR1, onSignal);
    if (dumpFile.empty() && !vyn::hostRoot().empty())
        dumpFile = vyn::hostPath("/ctrlsim-state.json");

    ctrlsim::CConfig config;
    std::string error;
    if (!scenario.empty() && !ctrlsim::CConfig::fromFile(scenario, config, error)) {
        std::cerr << "ctrlsim: " << error << "\n";
        return 1;
    }
    try {
        ctrlsim::CEmbeddedDefault sim(config);
        sim.setLogLimit(kLogLimit);
        if (!sim.start(&error)) {
            std::cerr << "ctrlsim: " << error << "\n";
            return 1;
        }
        std::cout << "ready" << std::endl;
        const auto dump = [&sim, &dumpFile] { writeDump(sim, dumpFile); };
        std::string buffer, line;
        while (readLine(buffer, line, dump)) {
            if (line == "dump") {
                // The file first: the printed line tells the reader that both are there.
                dump();
                std::cout << stateLine(sim) << std::endl;
            } else if (line == "reset") {
                sim.simulator().resetConnections();
            } else if (line.rfind("patch ", 0) == 0) {
                std::cout << (patchResource(sim.service(), line.substr(6)) ? "patched" : "unpatched") << std::endl;
            } else if (line.rfind("queue", 0) == 0 && (line.size() == 5 || line[5] == ' ')) {
                sim.taskQueue().setStates(splitStates(line.size() > 6 ? line.substr(6) : std::string()));
                std::cout << "queued" << std::endl;
            } else if (line.rfind("queuefail ", 0) == 0) {
                ctrlsim::CTaskQueueFault fault;
                fault.times = std::atoi(line.c_str() + 10);
                sim.taskQueue().fail(true, fault);
                std::cout << "failing" << std::endl;
            } else if (line.rfind("hostmedia ", 0) == 0) {
                std::cout << (attachHostMedia(sim.service(), line.substr(10)) ? "attached" : "unattached") << std::endl;
            } else if (line.rfind("bodies ", 0) == 0) {
                std::cout << requestBodies(sim.service(), line.substr(7)) << std::endl;
            } else if (line.rfind("faults ", 0) == 0) {
                std::cout << (setFaults(sim.simulator().controller(), line.substr(7)) ? "faulted" : "unfaulted")
                          << std::endl;
            } else if (line == "quit") {
                break;
            } else if (!line.empty()) {
                std::cerr << "ctrlsim: unknown command \"" << line << "\"\n";
            }
        }
        dump();
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
