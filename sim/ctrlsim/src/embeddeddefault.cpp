/*
 * Joins the controller simulator, a Redfish service with its task queue and an HTTPS server into
 * one host set-up driven by a single CConfig. The constructor fills the service from the scenario;
 * start then brings up HTTPS, writes an SMBIOS table that carries the port it got, and starts the
 * simulator last. HTTPS requests first pass the controller's request counter, which may pick a
 * fault, and otherwise reach the service.
 */
#include "ctrlsim/embeddeddefault.h"

#include "ctrlsim/hostmedia.h"
#include "ctrlsim/simcrypto.h"
#include "hostroot/hostroot.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace ctrlsim {

namespace {

const char kAppliance[] = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings";
const char kHttpsDir[] = "/var/lib/ctrlsim";

// The record's formatted part: a network host interface with one Redfish-over-IP protocol record.
Bytes hostInterfaceRecord(int port)
{
    const std::string name = "bmc";
    // 91 fixed bytes and the name: 94 for "bmc".
    const size_t dataLength = 91 + name.size();
    Bytes data(dataLength, 0);
    data[16] = 1; // host address: static
    data[17] = 1; // IPv4
    const uint8_t host[] = {169, 254, 0, 2};
    std::copy(host, host + 4, data.begin() + 18);
    data[50] = 1; // service address: static
    data[51] = 1; // IPv4
    const uint8_t service[] = {127, 0, 0, 1};
    std::copy(service, service + 4, data.begin() + 52);
    // Low byte first: port 443 is 0x01BB and is stored as 0xBB, 0x01.
    data[84] = static_cast<uint8_t>(port);
    data[85] = static_cast<uint8_t>(port >> 8);
    data[90] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), data.begin() + 91);
    // interface type 0x40, 8 bytes of interface data (device type 2), one protocol: type 4
    Bytes record{0x40, 8, 2, 0, 0, 0, 0, 0, 0, 0, 1, 4, static_cast<uint8_t>(dataLength)};
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

bool writeText(const std::string &path, const std::string &text)
{
    // Errors here are ignored because a missing directory makes the open fail, and the result
    // below reports that.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the result is taken, so a write error still held in the buffer is reported as
    // well.
    return bool(out.flush());
}

// The scenario's "taskQueueFaults" section: "expanded", how many reads of the expanded collection
// fail with 500.
void loadTaskQueueFaults(CTaskQueue &queue, const Json::Value &section)
{
    const int failures = section.get("expanded", 0).asInt();
    // An absent, zero or negative count adds no fault.
    if (failures <= 0)
        return;
    CTaskQueueFault fault;
    fault.times = failures;
    queue.fail(true, fault);
}

} // namespace

const char CEmbeddedDefault::kSmbiosPath[] = "/vmfs/devices/char/mem/smbios";

bool writeSmbiosTable(const std::string &path, int port)
{
    const Bytes formatted = hostInterfaceRecord(port);
    // 31 bytes, of which only the anchor is filled in; the structure follows directly at offset
    // 31.
    std::string table(31, '\0'); // the entry point, anchored
    table.replace(0, 4, "_SM_");
    table.push_back(42);
    // Header and formatted part share this one length byte: 4 + 13 + 94 = 111 for "bmc". A name
    // longer than 147 characters would no longer fit.
    table.push_back(static_cast<char>(4 + formatted.size()));
    table.append({1, 0}); // handle
    table.append(formatted.begin(), formatted.end());
    // A structure without strings still ends in two zero bytes, which readers use to find its end.
    table.append(2, '\0'); // no strings
    return writeText(path, table);
}

// The body reads config again, so it must not be moved into the simulator here.
CEmbeddedDefault::CEmbeddedDefault(CConfig config) : m_simulator(config), m_queue(m_service)
{
    std::vector<std::pair<std::string, std::string>> accounts;
    for (const CAccount &account : config.accounts)
        accounts.emplace_back(account.name, account.password);
    m_service.setAccounts(accounts);
    m_service.requireProviderHeader(true);
    // The resource is fetched, changed and put back. This happens before the scenario's own
    // resources are put, so those come last.
    Json::Value appliance = m_service.resource(kAppliance);
    appliance["InstallState"]["State"] = "Uninitialized";
    m_service.putResource(appliance);
    m_service.attachTunnel(m_simulator.controller().blobs());
    // A const reference, so a missing section reads as null: false for the flag and an empty loop
    // for the resources.
    const Json::Value &scenario = config.scenario;
    m_service.answerDeletesWithoutContent(scenario["deleteNoContent"].asBool());
    for (const Json::Value &resource : scenario["resources"])
        m_service.putResource(resource);
    if (scenario.isMember("hostMedia"))
        CHostMedia(scenario["hostMedia"]).attach(m_service);
    const Json::Value &queued = scenario["taskQueue"];
    // Without a list the queue keeps its own initial members.
    if (queued.isArray())
        m_queue.setMembers(std::vector<Json::Value>(queued.begin(), queued.end()), queued.size());
    loadTaskQueueFaults(m_queue, scenario["taskQueueFaults"]);
}

CEmbeddedDefault::~CEmbeddedDefault()
{
    // HTTPS stops first because its handler calls into the simulator's controller. The pointer is
    // null when start was never called or failed before creating the server.
    if (m_https)
        m_https->stop();
    m_simulator.stop();
}

void CEmbeddedDefault::setLogLimit(size_t limit)
{
    // Remembered because the HTTPS server may not exist yet; startHttps applies the value when it
    // creates it.
    m_logLimit = limit;
    m_simulator.controller().setPacketLimit(limit);
    m_service.setRequestLimit(limit);
    if (m_https)
        m_https->setRequestLimit(limit);
}

bool CEmbeddedDefault::startHttps(std::string *error)
{
    const crypto::PKey key = crypto::generateKey(crypto::KeyKind::Ec);
    const crypto::Cert certificate = crypto::makeCertificate(key.get(), "127.0.0.1", nullptr, nullptr, false);
    CHttpsOptions options;
    options.certificateFile = vyn::hostPath(std::string(kHttpsDir) + "/https.pem");
    options.keyFile = vyn::hostPath(std::string(kHttpsDir) + "/https.key");
    if (!writeText(options.certificateFile, crypto::certificatePem(certificate.get()))
        || !writeText(options.keyFile, crypto::privateKeyPem(key.get()))) {
        if (error)
            *error = "cannot write the HTTPS face's certificate under " + vyn::hostPath(kHttpsDir);
        return false;
    }
    ::chmod(options.keyFile.c_str(), 0600);
    // Stays set even when the start below fails, and the destructor then still calls stop on it.
    m_https = std::make_unique<CHttpsServer>(options);
    m_https->setRequestLimit(m_logLimit);
    if (!m_https->start(error))
        return false;
    m_https->setHandler([this](const CHttpRequestSeen &request) { return answerHttps(request); });
    return true;
}

// A numbered fault drops the connection, holds it unanswered, or answers 500 in place of the service.
CHttpAnswer CEmbeddedDefault::answerHttps(const CHttpRequestSeen &request)
{
    const std::optional<CFault::Action> fault = m_simulator.controller().countHttpsRequest();
    if (!fault)
        return m_service.handle(request, CRedfishCaller());
    // Starts as a 500 for any fault. Drop and NoReply mark it to be dropped or held, while another
    // action, such as Error, sends the 500 itself.
    CHttpAnswer answer = CRedfishService::error(500, "Base.1.8.InternalError", "The request failed.");
    answer.drop = *fault == CFault::Drop;
    answer.hold = *fault == CFault::NoReply;
    return answer;
}

bool CEmbeddedDefault::start(std::string *error)
{
    if (!startHttps(error))
        return false;
    // Must follow startHttps, because the port is read from the running server.
    if (!writeSmbiosTable(vyn::hostPath(kSmbiosPath), m_https->port())) {
        if (error)
            *error = "cannot write the SMBIOS table " + vyn::hostPath(kSmbiosPath);
        return false;
    }
    return m_simulator.start(error);
}

// The controller's part is taken under its own lock and the service's part afterwards, so a
// request in between may show up in only one of them.
Json::Value CEmbeddedDefault::state()
{
    Json::Value v = m_simulator.controller().state();
    v["redfish"] = m_service.state();
    return v;
}

} // namespace ctrlsim
