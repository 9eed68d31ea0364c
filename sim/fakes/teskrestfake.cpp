// The controller's REST command-line tool stand-in, installed by copy as "teskrest". A call whose
// first argument is "-v" is a request run, any other a login. Every call appends one JSON line to
// the file named by VYN_TESKREST_RECORD:
//   {"kind": "login" | "run", "args", "cwd", "files": [{"path", "content", "mode"}]}
// where files are the arguments that name a regular file. It answers from the scenario file named
// by VYN_TESKREST_SCENARIO: {"login": [answer, ...], "runs": [answer, ...]}, the n-th call of a kind
// taking the n-th answer (the last one once they run out), an answer being
//   {"stdout": "...", "exit": 0, "hang": false}
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string envOr(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

Json::Value parse(const std::string &text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors))
        return Json::Value(Json::objectValue);
    return value;
}

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calls of that kind recorded so far.
int callsOf(const std::string &record, const std::string &kind)
{
    std::ifstream in(record);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += parse(line)["kind"].asString() == kind;
    return count;
}

Json::Value fileOf(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Json::Value(Json::nullValue);
    Json::Value file;
    file["path"] = path;
    file["content"] = readText(path);
    file["mode"] = static_cast<int>(info.st_mode & 07777);
    return file;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string record = envOr("VYN_TESKREST_RECORD");
    const std::string kind = argc > 1 && std::string(argv[1]) == "-v" ? "run" : "login";
    Json::Value call;
    call["kind"] = kind;
    call["args"] = Json::Value(Json::arrayValue);
    call["files"] = Json::Value(Json::arrayValue);
    for (int i = 1; i < argc; ++i) {
        call["args"].append(argv[i]);
        const Json::Value file = fileOf(argv[i]);
        if (!file.isNull())
            call["files"].append(file);
    }
    char cwd[4096] = {};
    call["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    const Json::Value answers = parse(readText(envOr("VYN_TESKREST_SCENARIO")))[kind == "run" ? "runs" : "login"];
    const int index = callsOf(record, kind);
    const Json::Value answer =
        answers.isArray() && !answers.empty() ? answers[std::min<int>(index, int(answers.size()) - 1)] : Json::Value();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::ofstream(record, std::ios::app) << Json::writeString(writer, call) << "\n";
    while (answer.get("hang", false).asBool())
        std::this_thread::sleep_for(std::chrono::seconds(1));
    std::cout << answer.get("stdout", "").asString() << std::flush;
    return answer.get("exit", 0).asInt();
}
