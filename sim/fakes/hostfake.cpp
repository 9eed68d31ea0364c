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
// The scenario's "callFaults" (callfaults.h) come first: a faulted call does nothing else (no files,
// no model change).
#include "callfaults.h"
#include "esxclidaemon.h"
#include "mountfake.h"
#include "rpmfake.h"

#include <json/json.h>

#include <sys/stat.h>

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
    const int number = recordCall(tool, args);

    Json::Value scenario;
    int status = 0;
    const bool loaded = loadFakeScenario(scenario);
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
