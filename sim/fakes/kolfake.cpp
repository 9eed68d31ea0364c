// The update manager's stand-in, installed by copy under the names of its programs:
//   kol_bin_x64 / nvkol_bin_x64          the update manager (debranded / branded build)
//   kol_service_x64 / nvkol_service_x64  a running update-manager service: waits until it is ended
//   gatherlogs.sh                        the log collection script
// Every call appends one JSON line to the file named by VYN_KOL_RECORD:
//   {"tool", "args", "cwd", "pid", "root": {"name", "value"} or null, "keyValid", "key", "keyEnded",
//    "input", "exit"}
// and answers from the scenario file named by VYN_KOL_SCENARIO (kolfake.h of the tests describes
// it). Only the fixed paths of the update manager ("/var/log/kol", its log directories,
// "/tmp/NVKOL") resolve below VYN_ROOT; paths it is handed are used as given. A call it does not
// understand exits 254. Each call is also one in the host fakes' call log, and their numbered call
// faults (callfaults.h) take it before anything else.
#include "callfaults.h"
#include "global/aesvector.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;

const int kBadCall = 254;
const char kDefaultVersion[] = "8.8.0";

// An unset variable and an empty one both come back as an empty string, so code that must tell
// them apart, as CRecord does for the root, asks getenv itself.
std::string envOr(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bare name gives "." and "/x" gives an empty string, which still works for callers that append
// a slash and a name.
std::string dirName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Joined by plain concatenation, so path has to start with a slash. With VYN_ROOT unset the host's
// real path is used.
std::string hostPath(const std::string &path)
{
    return envOr("VYN_ROOT") + path;
}

// Uses lstat and not stat, so a dangling symbolic link also counts as a taken name in firstUnused.
bool exists(const std::string &path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Creates the directories along the path in turn: "/a/b" makes "/a" and then "/a/b". The scan
// starts at 1 to pass over a leading slash. The result of mkdir is ignored because a directory
// that is already there is a normal case.
void makePath(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/')
            ::mkdir(path.substr(0, at).c_str(), 0755);
    }
}

bool writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

// Written under another name and renamed into place, so that a reader never sees half of it.
bool replaceFile(const std::string &path, const std::string &bytes)
{
    // The part file lies in the target's own directory because rename works only within one file
    // system.
    const std::string part = dirName(path) + "/." + baseName(path) + ".part";
    return writeFile(part, bytes) && ::rename(part.c_str(), path.c_str()) == 0;
}

void sleepMs(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// pause returns after a signal handler has run, hence the loop. Callers write their record first,
// since nothing after this call is reached.
[[noreturn]] void waitUntilEnded()
{
    for (;;)
        ::pause();
}

std::string workingDirectory()
{
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Follows the running binary and not argv[0], so the answer does not depend on how the call was
// spelled. The working directory is the fallback when the link cannot be read.
std::string ownDirectory()
{
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? dirName(std::string(buffer, size_t(length))) : workingDirectory();
}

// With an empty indentation the writer puts the whole value on one line, and line feeds inside
// strings come out escaped, so one record stays one line.
std::string jsonLine(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

// Returns an object in every case: a file that cannot be opened gives an empty one, in which the
// settings take their defaults, and a JSON value of another kind is replaced by an empty one. The
// readers below rely on this, because jsoncpp throws on member access to an array or a string.
Json::Value loadScenario()
{
    Json::Value scenario(Json::objectValue);
    std::ifstream in(envOr("VYN_KOL_SCENARIO"));
    Json::CharReaderBuilder builder;
    std::string errors;
    if (in && !Json::parseFromStream(builder, in, &scenario, &errors))
        std::cerr << "update manager (fake): unreadable scenario: " << errors << "\n";
    return scenario.isObject() ? scenario : Json::Value(Json::objectValue);
}

// Escapes what element text needs. Quotes are left alone, so the result does not fit inside an
// attribute value.
std::string xmlText(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// inner goes in unescaped because it is often markup from further element calls; plain text has to
// pass through xmlText first, as textElement does.
std::string element(const std::string &tag, const std::string &inner)
{
    return "<" + tag + ">" + inner + "</" + tag + ">";
}

// Reads the member called key, or tag when key is null, so a scenario name can differ from the XML
// name. A missing member gives an empty element, not a left-out one.
std::string textElement(const Json::Value &object, const char *tag, const char *key = nullptr)
{
    return element(tag, xmlText(object.get(key ? key : tag, "").asString()));
}

// One call: what it was given and how it ended, appended to the record file.
class CRecord
{
public:
    CRecord(const std::string &tool, const Args &args) : m_entry(Json::objectValue)
    {
        m_entry["tool"] = tool;
        m_entry["args"] = Json::Value(Json::arrayValue);
        for (const std::string &arg : args)
            m_entry["args"].append(arg);
        m_entry["cwd"] = workingDirectory();
        m_entry["pid"] = int(::getpid());
        m_entry["root"] = Json::Value(Json::nullValue);
        // With both variables set, KOL_ROOT comes later in the list and overwrites the other. A
        // variable that is set but empty is recorded too; root stays null only when neither is
        // set.
        for (const char *name : {"NVKOL_ROOT", "KOL_ROOT"}) {
            if (std::getenv(name)) {
                m_entry["root"]["name"] = name;
                m_entry["root"]["value"] = envOr(name);
            }
        }
        // keyValid stays null for calls that read no key, and input for those whose text was not
        // decrypted; runUpdateManager fills them in.
        m_entry["keyValid"] = Json::Value(Json::nullValue);
        m_entry["input"] = Json::Value(Json::nullValue);
        m_entry["exit"] = Json::Value(Json::nullValue);
    }
    void set(const char *key, const Json::Value &value) { m_entry[key] = value; }

    // Writes the entry with the exit code (none for a run that never ends) and hands the code on.
    int write(const Json::Value &exitCode)
    {
        m_entry["exit"] = exitCode;
        const std::string line = jsonLine(m_entry);
        const std::string path = envOr("VYN_KOL_RECORD");
        // O_APPEND and a single write of the full line keep the records of processes running at
        // the same time apart. Without a path nothing is recorded and the call is still answered.
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
                std::cerr << "update manager (fake): could not record the call\n";
            ::close(fd);
        }
        // A null exit code gives 0 here, but the callers that pass one go on to waitUntilEnded and
        // do not use it.
        return exitCode.isInt() ? exitCode.asInt() : 0;
    }

private:
    Json::Value m_entry;
};

// The one-run key: the first line of standard input, never read to its end. ended tells whether a
// line feed closed it.
std::string readKeyLine(bool &ended)
{
    std::string line;
    int c = 0;
    // Stopping at the line feed keeps the call from waiting for a caller that leaves the pipe
    // open. A line of 4096 characters or more stops at the limit with ended false, as does one cut
    // off by end of file.
    while (line.size() < 4096 && (c = std::getchar()) != EOF && c != '\n')
        line += char(c);
    ended = c == '\n';
    return line;
}

// The 32 digits are the 16 bytes of an AES-128 key. Upper case is refused here although hexDecode
// accepts it.
bool isKey(const std::string &key)
{
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// "4a4b" gives "JK". An odd count or a character that is no hex digit fails, so a line feed after
// the digits is refused as well. After a failure bytes may hold the part decoded so far.
bool hexDecode(const std::string &digits, std::string &bytes)
{
    if (digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t at = 0; at < digits.size(); at += 2) {
        // Checked before stoi, which would accept a sign, as in "+f", and throw on a pair without
        // digits.
        if (!std::isxdigit(static_cast<unsigned char>(digits[at]))
            || !std::isxdigit(static_cast<unsigned char>(digits[at + 1])))
            return false;
        bytes += char(std::stoi(digits.substr(at, 2), nullptr, 16));
    }
    return true;
}

// AES-128-CBC with the shared vector, no padding of the cipher's own: the pad-count form, a first
// block of p bytes each p, the text, and p bytes each p.
bool decryptInput(const std::string &cipherHex, const std::string &key, std::string &text)
{
    std::string cipher;
    std::string keyBytes;
    // Only the hex form of the key is checked here, while EVP reads 16 key bytes whatever the
    // string holds, so callers must have passed the key through isKey. CBC without padding needs
    // whole blocks of 16, and the empty case would leave no first byte to read below.
    if (!hexDecode(cipherHex, cipher) || !hexDecode(key, keyBytes) || cipher.empty() || cipher.size() % 16 != 0)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size(), '\0');
    int length = 0;
    // With the cipher's own padding off, DecryptUpdate delivers every block at once, so length
    // must equal the input's size and no final call is needed.
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char *>(keyBytes.data()), vyn::kAesInitVector) != 1
        || EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1
        || EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(&plain[0]), &length,
                             reinterpret_cast<const unsigned char *>(cipher.data()), int(cipher.size())) != 1
        || length != int(plain.size()))
        return false;
    // The first byte gives the pad count p. With p = 5, 48 plain bytes hold 16 leading ones, 27 of
    // text and 5 trailing ones; p = 0 means a leading block of zeros and no tail. The size test
    // keeps the subtractions below from wrapping.
    const unsigned char pad = static_cast<unsigned char>(plain[0]);
    if (pad >= 16 || plain.size() < 16u + pad)
        return false;
    // A wrong key is mostly caught here, since its output would hardly ever start with 16 equal
    // bytes.
    for (size_t at = 0; at < 16; ++at) {
        if (static_cast<unsigned char>(plain[at]) != pad)
            return false;
    }
    for (size_t at = plain.size() - pad; at < plain.size(); ++at) {
        if (static_cast<unsigned char>(plain[at]) != pad)
            return false;
    }
    text = plain.substr(16, plain.size() - 16 - pad);
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

std::string readWhole(const std::string &path, bool &ok)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A file that did not open leaves the fail bit without end of file, so ok is false. An empty
    // file is ok here and is turned down by decryptInput.
    ok = bool(in) || in.eof();
    return bytes.str();
}

// The operation named by the command line: [-tpmbypass | -ignore_tpm] [-overridedb | -ignore_warnings]
// -inputfileenc <path>, the path's file name telling the operation. Empty when not understood.
std::string operationOf(const Args &args, std::string &inputPath)
{
    static const std::map<std::string, std::string> operations{
        {"stageinputfile.txt", "stage"}, {"deployinputfile.txt", "deploy"}, {"verifyinputfile.txt", "verify"}};
    // The last two arguments are fixed, so args.size() - 2 marks the end of the options; testing
    // the size first keeps it from wrapping.
    if (args.size() < 2 || args[args.size() - 2] != "-inputfileenc")
        return "";
    inputPath = args.back();
    auto found = operations.find(baseName(inputPath));
    if (found == operations.end())
        return "";
    // Options are matched in a fixed order: stage requires -overridedb, deploy may have
    // -ignore_warnings, verify takes neither. An extra or misplaced option keeps at from reaching
    // the end, and the operation stays unknown. For "-tpmbypass -overridedb -inputfileenc
    // /x/stageinputfile.txt" at goes from 0 to 2, which equals 4 - 2.
    size_t at = 0;
    if (at < args.size() - 2 && (args[at] == "-tpmbypass" || args[at] == "-ignore_tpm"))
        ++at;
    if (found->second == "stage" && (at == args.size() - 2 || args[at++] != "-overridedb"))
        return "";
    if (found->second == "deploy" && at < args.size() - 2 && args[at] == "-ignore_warnings")
        ++at;
    return at == args.size() - 2 ? found->second : "";
}

// Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
// dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> inputLines(const std::string &text)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            lines[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return lines;
}

// The scenario's components, or every package at the top of the source path.
Json::Value componentsOf(const Json::Value &run, const std::string &sourcePath)
{
    if (run.isMember("components"))
        return run["components"];
    Json::Value components(Json::arrayValue);
    std::vector<std::string> names;
    if (DIR *directory = ::opendir(sourcePath.c_str())) {
        while (dirent *entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && (name.substr(name.size() - 5) == ".kpak" || name.substr(name.size() - 4) == ".rpm"))
                names.push_back(name);
        }
        ::closedir(directory);
    }
    // readdir promises no order, so sorting is what makes the reports repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        // The optional members stay unset, so the reports take such a package as one to install
        // that succeeds.
        Json::Value component;
        component["filename"] = name;
        component["name"] = name;
        component["version"] = "1.0";
        component["typeofcomponent"] = "Firmware";
        components.append(component);
    }
    return components;
}

// Every component enters the inventory and then at most one further list. A failedDependency sends
// it to the failed ones whatever its install setting, and install false keeps it out of needs.
// With nothing to install the needs_install element is left out, while faileddependencyreport is
// present even when empty.
std::string combinedReport(const Json::Value &run, const Json::Value &components)
{
    std::string needs;
    std::string inventory;
    std::string failed;
    for (const Json::Value &component : components) {
        inventory += element("component", textElement(component, "filename") + textElement(component, "typeofcomponent"));
        if (component.isMember("failedDependency")) {
            failed += element("component", textElement(component, "filename") + textElement(component, "name")
                                               + textElement(component, "version")
                                               + element("failed_dependencies_list",
                                                         textElement(component, "failed_dependency", "failedDependency")));
            continue;
        }
        if (!component.get("install", true).asBool())
            continue;
        needs += element("component", textElement(component, "filename") + textElement(component, "name")
                                          + textElement(component, "version") + textElement(component, "installedversion")
                                          + textElement(component, "typeofcomponent")
                                          + textElement(component, "reboot_required"));
    }
    const std::string system = (needs.empty() ? "" : element("needs_install", needs))
                               + element("has_failed_dependencies", failed.empty() ? "false" : "true")
                               + element("has_omitted_components",
                                         run.get("hasOmittedComponents", false).asBool() ? "true" : "false");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           + element("combinedreport", element("updatetobeappliedreport", element("system", system))
                                           + element("inventoryreport", inventory)
                                           + element("faileddependencyreport", element("system", failed)))
           + "\n";
}

// Counts number up until the name is free and leaves it at the number taken, so the caller's next
// search goes on from there. With number 0, prefix "P_" and "P_1.xml" present, the result ends in
// "P_2.xml".
std::string firstUnused(const std::string &directory, const std::string &prefix, int &number)
{
    std::string path;
    do
        path = directory + "/" + prefix + std::to_string(++number) + ".xml";
    while (exists(path));
    return path;
}

// The input must ask for a report with COMBINED_REPORT, whatever the scenario says. The place
// "none" suppresses it, "boot" uses the fixed directory below VYN_ROOT, and any other value uses
// the input's REPORTDIR.
void writeReports(const Json::Value &run, const std::map<std::string, std::string> &input, bool debranded)
{
    const Json::Value &report = run["report"];
    const std::string place = report.get("place", "reportdir").asString();
    if (place == "none" || input.count("COMBINED_REPORT") == 0)
        return;
    std::string directory = input.count("REPORTDIR") ? input.at("REPORTDIR") : "";
    if (place == "boot")
        directory = hostPath("/tmp/NVKOL/localhost");
    if (directory.empty())
        return;
    makePath(directory);
    const std::string prefix = debranded ? "KOL_Combined_Report" : "NVKOL_Combined_Report";
    const std::string sourcePath = input.count("SOURCEPATH") ? input.at("SOURCEPATH") : "";
    const std::string text = report.get("malformed", false).asBool()
                                 ? "<combinedreport><updatetobeappliedreport>"
                                 : combinedReport(run, componentsOf(run, sourcePath));
    // Numbers start at 1, so reports do not take the _0 names of the leftovers. A count of 2 in an
    // empty directory gives _1 and _2.
    int number = 0;
    for (int count = report.get("count", 1).asInt(); count > 0; --count)
        writeFile(firstUnused(directory, prefix + "_", number), text);
    if (!report.get("leftovers", false).asBool())
        return;
    // Near misses of a report's name: a hidden file, another ending, and a directory ending in
    // .xml.
    writeFile(directory + "/." + prefix + "_0.xml", text);
    writeFile(directory + "/" + prefix + "_0.csv", "filename,name\n");
    makePath(directory + "/" + prefix + "_folder.xml");
}

void writeInstallDetails(const Json::Value &run, const std::map<std::string, std::string> &input, bool debranded,
                         int exitCode)
{
    const std::string kind = run.get("installDetails", "written").asString();
    if (kind == "none")
        return;
    // A fixed name, so each deploy run overwrites the details of the one before, unlike the
    // reports, which get fresh numbers. The kind "none" leaves an older file untouched.
    const std::string directory = hostPath(debranded ? "/var/log/kol/localhost" : "/var/nv/log/localhost");
    const std::string path = directory + (debranded ? "/KOL_InstallDetails.xml" : "/NVKOL_InstallDetails.xml");
    makePath(directory);
    if (kind == "malformed") {
        writeFile(path, "<InstallDetails><NodeReturnCode>");
        return;
    }
    std::string results;
    int count = 0;
    bool failedDependencies = false;
    const Json::Value components = componentsOf(run, input.count("SOURCEPATH") ? input.at("SOURCEPATH") : "");
    for (const Json::Value &component : components) {
        // Noted before the skip below, so a failed dependency sets the flag although its component
        // is neither counted nor listed.
        failedDependencies = failedDependencies || component.isMember("failedDependency");
        if (component.isMember("failedDependency") || !component.get("install", true).asBool())
            continue;
        ++count;
        const bool success = component.get("success", true).asBool();
        const std::string reboot = component.get("reboot_required", "").asString();
        results += element("Component", textElement(component, "ComponentName", "filename")
                                            + textElement(component, "ComponentDescription", "name")
                                            + textElement(component, "InstalledVersion", "version")
                                            + textElement(component, "PreviousVersion", "installedversion")
                                            + element("ResultCode", reboot == "Yes" || reboot == "Required" ? "1" : "0")
                                            + element("IsComponentSuccess", success ? "true" : "false")
                                            + element("ComponentReturnCode", success ? "Success" : "Failed"));
    }
    // An exit status holds 0 to 255, so negative codes arrive wrapped: 254 becomes -2 again. Only
    // 0, 1 and 3 count as installed.
    const int node = exitCode > 127 ? exitCode - 256 : exitCode;
    const bool installed = node == 0 || node == 1 || node == 3;
    writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        + element("InstallDetails",
                                  element("IsInstallerSuccess", installed ? "true" : "false")
                                      + element("HasOmittedComponents",
                                                run.get("hasOmittedComponents", false).asBool() ? "true" : "false")
                                      + element("HasFailedDependencies", failedDependencies ? "true" : "false")
                                      + element("NodeReturnCode", std::to_string(node))
                                      + element("ComponentCount", std::to_string(count))
                                      + element("ComponentResults", results))
                        + "\n");
}

// Each file under a name that did not exist before, its states written one after the other.
void writeExecutionDetails(const Json::Value &run)
{
    const std::string directory = hostPath("/var/log/kol");
    int number = 0;
    for (const Json::Value &file : run["executionDetails"]) {
        makePath(directory);
        // Chosen before the first delay and kept for all steps, so later steps replace the content
        // of the same file.
        const std::string path = firstUnused(directory, "KOL_Execution_Details_", number);
        const Json::Value &steps = file["steps"];
        for (Json::ArrayIndex at = 0; at < steps.size(); ++at) {
            sleepMs(steps[at].get("delayMs", 0).asInt());
            const std::string xml = steps[at].get("xml", "").asString();
            // Only the last step can be cut, and it goes straight to the final name so that the
            // broken state is what a reader finds: 100 bytes of xml leave 50.
            if (at + 1 == steps.size() && file.get("halfWritten", false).asBool())
                writeFile(path, xml.substr(0, xml.size() / 2));
            else
                replaceFile(path, xml);
        }
    }
}

int version(const Json::Value &scenario, CRecord &record)
{
    if (scenario.get("versionHang", false).asBool()) {
        // Recorded with a null exit now, because the process is ended from outside and gets no
        // later chance.
        record.write(Json::Value(Json::nullValue));
        waitUntilEnded();
    }
    // versionOutput replaces the whole line; without it the line is built from version, or from
    // kDefaultVersion when that is missing too.
    std::cout << scenario.get("versionOutput", "Klar Update Manager " + scenario.get("version", kDefaultVersion).asString())
                     .asString()
              << "\n";
    return record.write(0);
}

int runUpdateManager(const Json::Value &scenario, const Args &args, bool debranded, CRecord &record)
{
    std::string inputPath;
    const std::string operation = operationOf(args, inputPath);
    bool keyEnded = false;
    // Read even when the command line was not understood, so the record shows the key of refused
    // calls as well.
    const std::string key = readKeyLine(keyEnded);
    record.set("keyValid", isKey(key));
    record.set("key", key);
    record.set("keyEnded", keyEnded);
    bool readable = false;
    const std::string cipherHex = operation.empty() ? "" : readWhole(inputPath, readable);
    std::string text;
    // The order matters: decryptInput may only see a key that isKey has accepted. These failures
    // share one message and code, and the recorded keyValid helps to tell them apart.
    if (operation.empty() || !readable || !isKey(key) || !decryptInput(cipherHex, key, text)) {
        std::cerr << "Invalid command line or input file\n";
        return record.write(kBadCall);
    }
    record.set("input", text);
    // Settings may stand in an object named after the operation. It replaces the outer scenario
    // completely, with no merging; without it the outer settings apply.
    const Json::Value &run = scenario[operation].isObject() ? scenario[operation] : scenario;
    const std::map<std::string, std::string> input = inputLines(text);
    if (input.count("DEBUGLOGDIR")) {
        makePath(input.at("DEBUGLOGDIR"));
        writeFile(input.at("DEBUGLOGDIR") + "/kol_debug.log", "debug log of the " + operation + " run\n");
    }
    // Comes before the delay and the hang, so a run that never ends has already shown its
    // execution details but leaves no report or install details.
    writeExecutionDetails(run);
    if (run.isMember("removes"))
        ::unlink(hostPath(run["removes"].asString()).c_str());
    sleepMs(run.get("delayMs", 0).asInt());
    if (run.get("hang", false).asBool()) {
        record.write(Json::Value(Json::nullValue));
        waitUntilEnded();
    }
    // Cut to the byte a process can return, so the record and the install details agree with what
    // the parent sees: -2 becomes 254.
    const int exitCode = run.get("exit", 0).asInt() & 0xff;
    writeReports(run, input, debranded);
    if (operation == "deploy")
        writeInstallDetails(run, input, debranded, exitCode);
    std::cout << run.get("stdout", "").asString() << std::flush;
    std::cerr << run.get("stderr", "").asString() << std::flush;
    return record.write(exitCode);
}

// Bytes that tell their place: no two chunks of an archive hold the same.
std::string archiveBytes(size_t size)
{
    std::string bytes(size, '\0');
    // The period of 251 is prime, so the pattern shifts against chunk sizes that are powers of
    // two: byte 0 holds 0 and byte 256 holds 5.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// The collection script: an archive of the scripted size in its own directory, named on its output.
int gatherLogs(const Json::Value &scenario, CRecord &record)
{
    // Without a gatherlogs object this is a null value, from which the get calls take their
    // defaults: no hang, a 64-byte archive and exit 0.
    const Json::Value &script = scenario["gatherlogs"];
    if (script.get("hang", false).asBool()) {
        record.write(Json::Value(Json::nullValue));
        waitUntilEnded();
    }
    std::cout << script.get("stdout", "").asString();
    // archive may be a file name or a boolean that switches the default name on or off. isString
    // is asked first because asBool throws on a string.
    if (script["archive"].isString() || script.get("archive", true).asBool()) {
        const std::string name = script["archive"].isString() ? script["archive"].asString() : "KOL_VYN_Logs_0001.tar.gz";
        writeFile(ownDirectory() + "/" + name, archiveBytes(size_t(script.get("size", 64).asInt())));
        std::cout << "Logs collected in " << name << "\n";
    }
    std::cout << std::flush;
    return record.write(script.get("exit", 0).asInt());
}

} // namespace

int main(int argc, char **argv)
{
    const std::string tool = baseName(argv[0]);
    const Args args(argv + 1, argv + argc);
    // A call answered by a fault returns before CRecord exists, so it leaves no line in the
    // VYN_KOL_RECORD file.
    const int number = recordCall(tool, args);
    Json::Value faults;
    int status = 0;
    if (loadFakeScenario(faults) && answerCallFault(faults, number, status))
        return status;
    const Json::Value scenario = loadScenario();
    CRecord record(tool, args);
    if (tool == "gatherlogs.sh")
        return gatherLogs(scenario, record);
    // Tested before -v, so a service waits whatever its arguments are, and it reads no key from
    // standard input.
    if (tool.find("_service_") != std::string::npos) {
        record.write(Json::Value(Json::nullValue));
        waitUntilEnded();
    }
    if (args.size() == 1 && args[0] == "-v")
        return version(scenario, record);
    // The first three letters tell "kol" from "nvkol" names and so decide which report names and
    // directories the run uses.
    return runUpdateManager(scenario, args, tool.compare(0, 3, "kol") == 0, record);
}
