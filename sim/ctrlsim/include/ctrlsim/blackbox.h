// The controller's blackbox (service 17): classes, feeders with their code and field
// descriptions, the data records they log, and a small file and directory store. Tests read
// the records back and can script the results of the next requests. Thread-safe.
#pragma once

#include "ctrlsim/dispatcher.h"

#include <json/json.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ctrlsim {

namespace blackboxresult {
constexpr int32_t Ok = 0;
constexpr int32_t NotFound = 2;
constexpr int32_t InvalidHandle = 5;
constexpr int32_t BadRequest = 22;
} // namespace blackboxresult

struct CBlackboxFeeder
{
    uint32_t handle = 0;
    std::string name;
    uint32_t classNumber = 0;
    uint32_t flags = 0;
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t code = 0;                               // the current code
    std::map<uint32_t, Bytes> codes;                 // code description by code number
    std::map<uint32_t, std::map<uint32_t, Bytes>> fields; // field descriptions by code and index
};

struct CBlackboxRecord
{
    uint32_t handle = 0;
    std::string feeder;
    uint32_t classNumber = 0;
    uint32_t code = 0;
    uint32_t operation = 0;
    uint32_t instance = 0;
    uint32_t field = 0;
    Bytes data;
};

// The next `times` requests of this group and operation (and description kind, -1 any) are
// answered with `result` and change nothing.
struct CBlackboxScript
{
    uint32_t group = 2;
    uint32_t operation = 6;
    int kind = -1;
    int32_t result = blackboxresult::BadRequest;
    int times = 1;
};

class CBlackbox
{
public:
    static constexpr size_t kAnswerSize = 592;
    static constexpr uint32_t kMaxRecord = 976;

    // The scenario's "blackbox" section: "script", a list of scripted results.
    explicit CBlackbox(const Json::Value &section);
    void registerHandlers(CDispatcher &d);

    std::vector<CBlackboxRecord> records() const;
    std::vector<CBlackboxFeeder> feeders() const;
    std::map<std::string, uint32_t> classes() const;
    void clearRecords();
    // The controller forgets every feeder, as after a restart of the blackbox.
    void forgetFeeders();
    void script(const CBlackboxScript &entry);
    Json::Value state() const;

private:
    struct COpenFile
    {
        std::string name;
        size_t position = 0;
    };

    void request(CExchange &ex);
    bool scripted(const Bytes &r, int32_t &result);
    void feederRequest(const Bytes &r, Bytes &a);
    void fileRequest(const Bytes &r, Bytes &a);
    int32_t registerFeeder(const Bytes &r, Bytes &a);
    int32_t describe(const Bytes &r);
    int32_t logData(const Bytes &r);
    CBlackboxFeeder *feeder(const Bytes &r);
    int32_t readFile(const Bytes &r, Bytes &a);
    int32_t writeFile(const Bytes &r, Bytes &a);
    int32_t seekFile(const Bytes &r);
    void readDirectory(const Bytes &r, Bytes &a);

    mutable std::mutex m_mutex;
    std::map<std::string, uint32_t> m_classes;
    std::map<uint32_t, CBlackboxFeeder> m_feeders;
    std::vector<CBlackboxRecord> m_records;
    std::deque<CBlackboxScript> m_script;
    uint32_t m_nextHandle = 0x1001;
    std::map<std::string, Bytes> m_files;
    std::map<int32_t, COpenFile> m_openFiles;
    std::map<int32_t, size_t> m_openDirs; // the next entry of each open directory
    int32_t m_nextFile = 1;
};

} // namespace ctrlsim
