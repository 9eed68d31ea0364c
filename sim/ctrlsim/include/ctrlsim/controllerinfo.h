// The controller's information commands beside the status: repository file downloads from a
// directory of components (0x129) and the pass string (0x50). Thread-safe.
#pragma once

#include "ctrlsim/dispatcher.h"

#include <json/json.h>

#include <mutex>
#include <string>

namespace ctrlsim {

class CControllerInfo
{
public:
    static constexpr size_t kRepositoryChunk = 2048;
    static constexpr uint32_t kNotFound = 604;
    static constexpr uint32_t kOutOfRange = 616;
    static constexpr uint32_t kBadRequest = 600;

    // The scenario: "repository" (the directory of component files) and "passString".
    explicit CControllerInfo(const Json::Value &scenario);
    void registerHandlers(CDispatcher &d);

    void setRepositoryDirectory(const std::string &directory);
    Json::Value state() const;

private:
    void repository(CExchange &ex);
    void passString(CExchange &ex);

    mutable std::mutex m_mutex;
    std::string m_directory;
    std::string m_passString;
};

} // namespace ctrlsim
