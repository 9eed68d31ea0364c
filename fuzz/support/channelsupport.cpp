/*
 * Plays scripted answers to a client command and keeps its waits short. An input is split into
 * answers held behind a mutex and numbered by input, so a responder thread still busy with an
 * earlier input cannot take answers meant for the next. Each packet's header can be patched from
 * the request it answers, and the command itself runs on a channel created for that one call.
 */
#include "channelsupport.h"

#include "fuzzsupport.h"

#include "controllerinfo.h"
#include "quibsecurity.h"

#include <time.h>

#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

namespace {

// How far the client's clock moves each time the client reads it.
constexpr uint64_t kStepMs = 250;

} // namespace

uint64_t CSkippingClock::NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The step stays in the total, as do the sleeps: after SleepMs(1000), the first NowMs of a new
    // clock returns the real time plus 1250 ms.
    m_skipped += kStepMs;
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000 + m_skipped;
}

void CAnswerScript::load(Input &input)
{
    // The answers are built in a local queue, so the lock is held only for the swap.
    std::deque<PlayedAnswer> answers;
    // Each round consumes at least the control byte, so the loop ends; a lone last byte gives an
    // answer with an empty packet.
    while (!input.atEnd()) {
        PlayedAnswer answer;
        answer.control = input.byte();
        answer.packet = input.piece();
        answers.push_back(std::move(answer));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers = std::move(answers);
    // Raised under the same lock as the swap, so next never sees the new answers with the old
    // number.
    ++m_input;
}

uint64_t CAnswerScript::current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_input;
}

bool CAnswerScript::next(uint64_t input, PlayedAnswer &answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (input != m_input || m_answers.empty())
        return false;
    answer = std::move(m_answers.front());
    m_answers.pop_front();
    return true;
}

void fitHeader(std::string &packet, const uint8_t *request, size_t requestLength, uint8_t control)
{
    // Either side shorter than a header leaves the packet as it is, which also keeps the copies
    // below within both buffers.
    if (packet.size() < sizeof(QUIBHDR) || requestLength < sizeof(QUIBHDR))
        return;
    const uint16_t size = uint16_t(packet.size());
    if (!(control & 1))
        std::memcpy(&packet[0], &size, 2);
    if (!(control & 2))
        std::memcpy(&packet[2], request + 2, 2);
    // Control 5, for example, keeps the packet's own size and these three bytes, and takes just
    // the sequence from the request.
    if (!(control & 4))
        std::memcpy(&packet[4], request + 4, 3);
}

namespace {

void runCommand(uint8_t choice, TOLM::Channel &channel)
{
    Tesk::BLOB::INFO info = Tesk::BLOB::DefaultInfo();
    uint32_t length = 0;
    nvsrv::Buffer data;
    // The remainder is 0 to 7, so default stands for 7 alone; choice 13 gives 5, the list command.
    switch (choice % 8) {
    case 0:
        QuibPing(channel.Handle);
        break;
    case 1: {
        Tesk::FIRMWARE_VERSION version{};
        Tesk::GetFirmwareVersion(&channel, &version);
        Tesk::GetFirmwareVersionString(&channel);
        break;
    }
    case 2:
        Tesk::GetSecurityState(&channel);
        Tesk::GetPassString(&channel);
        break;
    case 3:
        Tesk::BLOB::GetInfo(&channel, "ns", "key", &info, &length);
        break;
    case 4:
        Tesk::BLOB::Read(&channel, "ns", "key", data, &info, nullptr);
        break;
    case 5: {
        std::vector<nvsrv::Text> names;
        Tesk::BLOB::List(&channel, "ns", names);
        break;
    }
    case 6: {
        const char request[] = "GET /redfish/v1 HTTP/1.1\r\nHost: local\r\n\r\n";
        // The length leaves out the terminating NUL of the array.
        Tesk::BLOB::Redfish(&channel, request, sizeof request - 1, data);
        break;
    }
    default: {
        const std::string written(5000, 'w');
        // Each step runs only if the one before it succeeded, while the repository fetch below
        // runs whatever the outcome.
        if (Tesk::BLOB::Create(&channel, "ns", "key", &info, nullptr) == Tesk::BLOB::Success
            && Tesk::BLOB::Write(&channel, "ns", "key", written.data(), uint32_t(written.size()), nullptr, "e1")
                == Tesk::BLOB::Success)
            Tesk::BLOB::Finalize(&channel, "ns", "key", nullptr);
        Tesk::GetFileFromRepo(&channel, "repo.bin", (hostRoot() + "/repo.bin").c_str());
        break;
    }
    }
}

} // namespace

void runChannelCommand(uint8_t choice)
{
    TOLM::Channel channel(0);
    if (channel.Handle)
        runCommand(choice, channel);
}

} // namespace fuzz
