/*
 * Starts and stops a real background process for the fake. answerDaemonControl accepts only the
 * exact five-word call and passes it to startDetached or stop. The two share no memory: stop finds
 * the process through a pid file, which nothing here writes, so that is left to the started
 * program.
 */
#include "esxclidaemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

std::string pidFilePath()
{
    const char *root = std::getenv("VYN_ROOT");
    return std::string(root ? root : "") + "/var/run/vmware/daemon-vyn-vyn.pid";
}

// The grandchild runs the program, so that neither the fake nor its caller has to reap it.
int startDetached(const std::string &program)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        ::setsid();
        // The middle process exits at once, so the waitpid below returns quickly. Its status
        // covers the forks only, not whether the program could be run.
        if (::fork() != 0)
            ::_exit(0);
        // Otherwise the daemon would hold the caller's output pipes open, and a caller reading to
        // end of file would wait for it.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        ::execl(program.c_str(), program.c_str(), "/svc", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    return WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0 ? 0 : 1;
}

// Only a positive decimal pid: 0 and -1 would signal whole process groups.
bool readPid(pid_t &pid)
{
    std::ifstream in(pidFilePath());
    std::string text;
    if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtol reports overflow through errno and never clears it, so an older error would be taken
    // for one.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value <= 0 || value > INT_MAX)
        return false;
    pid = pid_t(value);
    return true;
}

int stop()
{
    pid_t pid = 0;
    if (!readPid(pid) || ::kill(pid, SIGTERM) != 0) {
        std::cerr << "Unable to stop daemon vyn: it is not running\n";
        return 1;
    }
    return 0;
}

} // namespace

bool answerDaemonControl(const Json::Value &scenario, const std::vector<std::string> &args, int &status)
{
    if (!scenario.isObject() || !scenario["daemon"].isObject())
        return false;
    const Json::Value &daemon = scenario["daemon"];
    if ( args.size() != 5 || args[0] != "daemon" || args[1] != "control" || args[3] != "-s" ||
        args[4] != "vyn")
        return false;
    // Other verbs return false with the status untouched, leaving the call to the generic answers.
    if (args[2] == "start")
        status = startDetached(daemon["program"].asString());
    else if (args[2] == "stop")
        status = stop();
    else
        return false;
    return true;
}
