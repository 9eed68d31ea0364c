/*
 * Answers two commands: one reads a file of the repository directory piece by piece, the other
 * returns a configured string. The handlers run inside CController::receive and take this class's
 * own m_mutex after the controller's, an order that new code must keep.
 */
#include "ctrlsim/controllerinfo.h"

#include <fstream>

namespace ctrlsim {

namespace {

constexpr uint16_t kOemCommand = 0x0129;
constexpr uint16_t kLegacyFlashCommand = 0x0050;
constexpr size_t kOemAnswerHeader = 40;
constexpr size_t kPassStringAt = 66;
constexpr size_t kLegacyFlashAnswer = 189;

// A plain file name of the repository: nothing that leaves its directory.
bool plainName(const std::string &name)
{
    // Dots inside a name are fine, so "a..b" passes while ".." and "a/b" do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

CControllerInfo::CControllerInfo(const Json::Value &scenario)
    : m_directory(scenario.get("repository", "").asString())
    , m_passString(scenario.get("passString", "SIM-PASS-0001").asString())
{
}

// The handlers capture this, so the object must stay in place for as long as the dispatcher can
// call them.
void CControllerInfo::registerHandlers(CDispatcher &d)
{
    d.add(0, kOemCommand, [this](CExchange &ex) { repository(ex); });
    d.add(0, kLegacyFlashCommand, [this](CExchange &ex) { passString(ex); });
}

void CControllerInfo::setRepositoryDirectory(const std::string &directory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_directory = directory;
}

Json::Value CControllerInfo::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    v["repository"] = m_directory;
    return v;
}

// One chunk of a file at the offset; an empty name at offset 0 resets the transfer.
void CControllerInfo::repository(CExchange &ex)
{
    const Bytes &r = ex.request;
    // The size comes first because the name field ends at 24 + 128 = 152, which covers the reads
    // below.
    if (r.size() < 152 || get32(r, 8) != 7)
        return ex.replyStatus(kOemAnswerHeader, kBadRequest);
    const std::string name = fieldText(r, 24, 128);
    const size_t offset = get32(r, 16);
    if (name.empty() && offset == 0)
        return ex.replyStatus(kOemAnswerHeader, 0);
    std::string directory;
    {
        // The directory is copied under the lock, so the file is read without holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        directory = m_directory;
    }
    std::ifstream file(directory + "/" + name, std::ios::binary);
    if (directory.empty() || !plainName(name) || !file)
        return ex.replyStatus(kOemAnswerHeader, kNotFound);
    file.seekg(0, std::ios::end);
    const size_t size = static_cast<size_t>(file.tellg());
    // An offset equal to the size is valid and gives an empty chunk, which tells the reader that
    // the file has ended.
    if (offset > size)
        return ex.replyStatus(kOemAnswerHeader, kOutOfRange);
    // The last chunk is shorter: with 100 bytes in the file, offset 60 gives at most 40.
    const size_t n = std::min(kRepositoryChunk, size - offset);
    ex.replyStatus(kOemAnswerHeader + n, 0);
    put32(ex.answer, 24, static_cast<uint32_t>(n));
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char *>(ex.answer.data() + kOemAnswerHeader), static_cast<std::streamsize>(n));
}

void CControllerInfo::passString(CExchange &ex)
{
    if (ex.request.size() < 12 || get32(ex.request, 8) != 4)
        return ex.replyStatus(kLegacyFlashAnswer, kBadRequest);
    std::lock_guard<std::mutex> lock(m_mutex);
    ex.replyStatus(kLegacyFlashAnswer, 0);
    // At most 189 - 66 - 1 = 122 characters are copied, so longer text is cut and the answer's
    // last byte is never overwritten.
    const size_t n = std::min(m_passString.size(), kLegacyFlashAnswer - kPassStringAt - 1);
    std::copy_n(m_passString.begin(), n, ex.answer.begin() + kPassStringAt);
}

} // namespace ctrlsim
