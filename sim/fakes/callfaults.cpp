/*
 * Uses an append-only log as a call counter shared by separate processes. recordCall appends its
 * line, counts the newlines up to the end of that write and returns the count as the call's
 * number. The caller hands this number and the scenario from loadFakeScenario to answerCallFault,
 * which sets a status or lets the call go on, so recording has to come first.
 */
#include "callfaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

std::string envOr(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The number of calls in the log up to this one's end offset.
int callNumber(int fd, off_t end)
{
    int lines = 0;
    char buffer[4096];
    // Stopping at the end of this call's own line keeps the number stable when other processes
    // append meanwhile.
    for (off_t at = 0; at < end;) {
        const ssize_t n = ::pread(fd, buffer, size_t(std::min<off_t>(end - at, off_t(sizeof buffer))), at);
        if (n <= 0)
            break;
        lines += int(std::count(buffer, buffer + n, '\n'));
        at += n;
    }
    return lines;
}

} // namespace

int recordCall(const std::string &tool, const std::vector<std::string> &args)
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
    // O_APPEND puts each write at the current end, so tools running at once do not overwrite each
    // other; reading is needed for the count.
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

bool answerCallFault(const Json::Value &scenario, int number, int &status)
{
    for (const Json::Value &fault : scenario["callFaults"]) {
        // Number 0 means that no call was recorded. It must match nothing, not even a fault
        // without "call", which also reads as 0.
        if (number == 0 || fault["call"].asInt() != number)
            continue;
        const std::string kind = fault["fault"].asString();
        if (kind == "hangs") {
            for (;;)
                ::pause();
        }
        if (kind == "unstartable")
            std::cerr << "cannot execute\n";
        // Any other kind, "fails" included, takes "exit".
        status = kind == "silent" ? 0 : kind == "unstartable" ? 127 : fault.get("exit", 1).asInt();
        return true;
    }
    return false;
}

bool loadFakeScenario(Json::Value &scenario)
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

