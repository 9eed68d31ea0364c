// One stand-in for the host tools, reached under each tool's name (argv[0]).
//
// Every call appends one JSON line {"tool": name, "args": [...]} to the file named by
// VYN_FAKE_LOG, then answers from the scenario file named by VYN_FAKE_SCENARIO:
//   { "<tool>": [ { "args": ["a", "b", "*"], "stdout": "...", "stderr": "...", "exit": 0 }, ... ] }
// Entries are tried in order; "args" must equal the argument vector, a last element "*"
// matching any rest, and an entry without "args" matches every call. No match: exit 127.
// An answer's "files": [ { "path": "opt/x/run", "text": "...", "mode": 493 } ] are written below
// $VYN_ROOT (parents made, mode 0644 unless given) before it prints.
// rpm first answers from the scenario's package model (rpmfake.h) when it has one, esxcli's daemon
// control from the scenario's daemon (esxclidaemon.h), mount and umount from its mount table
// (mountfake.h). Each call also records its working directory as "cwd".
// "callFaults": [ { "call": 3, "fault": "fails" | "silent" | "unstartable" | "hangs", "exit": 1 } ]
// replace the answer of the call of that number, counted from 1 over every tool in the call log:
// "fails" prints nothing and exits with "exit" (1 unless given), "silent" prints nothing and exits
// 0, "unstartable" exits 127 as a shell reports a program it cannot run, "hangs" waits until it is
// killed. A faulted call does nothing else (no files, no model change).
#include "esxclidaemon.h"
#include "mountfake.h"
#include "rpmfake.h"

#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

std::string envOr(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string toolName(const char *argv0)
{
    std::string path(argv0);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number of calls in the log up to this one's end offset.
int callNumber(int fd, off_t end)
{
    int lines = 0;
    char buffer[4096];
    for (off_t at = 0; at < end;) {
        const ssize_t n = ::pread(fd, buffer, size_t(std::min<off_t>(end - at, off_t(sizeof buffer))), at);
        if (n <= 0)
            break;
        lines += int(std::count(buffer, buffer + n, '\n'));
        at += n;
    }
    return lines;
}

// Appends the call to the log; its number among all the calls logged, 0 without a log.
int record(const std::string &tool, const Args &args)
{
    std::string logPath = envOr("VYN_FAKE_LOG");
    if (logPath.empty())
        return 0;
    Json::Value entry;
    entry["tool"] = tool;
    entry["args"] = Json::Value(Json::arrayValue);
    for (const std::string &arg : args)
        entry["args"].append(arg);
    std::error_code error;
    entry["cwd"] = std::filesystem::current_path(error).string();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, entry) + "\n";
    int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int number = 0;
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
        std::cerr << tool << ": could not record the call\n";
    else
        number = callNumber(fd, ::lseek(fd, 0, SEEK_CUR)); // an appending write leaves the offset at its end
    ::close(fd);
    return number;
}

// The status of a call the scenario's "callFaults" name; false when it names none.
bool answerCallFault(const Json::Value &scenario, int number, int &status)
{
    for (const Json::Value &fault : scenario["callFaults"]) {
        if (number == 0 || fault["call"].asInt() != number)
            continue;
        const std::string kind = fault["fault"].asString();
        if (kind == "hangs") {
            for (;;)
                ::pause();
        }
        if (kind == "unstartable")
            std::cerr << "cannot execute\n";
        status = kind == "silent" ? 0 : kind == "unstartable" ? 127 : fault.get("exit", 1).asInt();
        return true;
    }
    return false;
}

bool loadScenario(Json::Value &scenario)
{
    std::string path = envOr("VYN_FAKE_SCENARIO");
    if (path.empty())
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    Json::CharReaderBuilder builder;
    std::string errors;
    return Json::parseFromStream(builder, in, &scenario, &errors);
}

bool matches(const Json::Value &entry, const Args &args)
{
    if (!entry.isMember("args"))
        return true;
    const Json::Value &want = entry["args"];
    for (Json::ArrayIndex i = 0; i < want.size(); ++i) {
        if (i + 1 == want.size() && want[i].asString() == "*")
            return true;
        if (i >= args.size() || want[i].asString() != args[i])
            return false;
    }
    return want.size() == args.size();
}

bool writeFile(const std::string &root, const Json::Value &file)
{
    const std::filesystem::path path = std::filesystem::path(root) / file["path"].asString();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.get("text", "").asString();
    out.close();
    return out && ::chmod(path.c_str(), mode_t(file.get("mode", 0644).asUInt())) == 0;
}

int answer(const Json::Value &entry)
{
    for (const Json::Value &file : entry["files"]) {
        if (!writeFile(envOr("VYN_ROOT"), file)) {
            std::cerr << "fake: could not write " << file["path"].asString() << "\n";
            return 126;
        }
    }
    std::cout << entry.get("stdout", "").asString() << std::flush;
    std::cerr << entry.get("stderr", "").asString() << std::flush;
    return entry.get("exit", 0).asInt();
}

} // namespace

int main(int argc, char **argv)
{
    std::string tool = toolName(argv[0]);
    Args args(argv + 1, argv + argc);
    const int number = record(tool, args);

    Json::Value scenario;
    int status = 0;
    const bool loaded = loadScenario(scenario);
    if (answerCallFault(scenario, number, status))
        return status;
    if (loaded && tool == "rpm" && answerRpm(scenario, args, status))
        return status;
    if (tool == "esxcli" && answerDaemonControl(scenario, args, status))
        return status;
    if ((tool == "mount" || tool == "umount") && answerMount(scenario, tool, args, status))
        return status;
    if (scenario.isObject()) {
        for (const Json::Value &entry : scenario[tool]) {
            if (matches(entry, args))
                return answer(entry);
        }
    }
    std::cerr << tool << " (fake): no scenario answer for this call\n";
    return 127;
}
