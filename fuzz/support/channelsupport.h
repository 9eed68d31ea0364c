// What the channel targets share: a clock that skips the client's waits, the fitting of a played
// answer's header to the request, and the client's commands that read the answers.
#pragma once

#include "quibchannel.h"
#include "tolmcommands.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace fuzz {

// The real time plus every wait the client asked for, plus a step each time it looks: the
// client's waits end at once and its retries for a time run out after a few rounds.
class CSkippingClock : public nvsrv::ChannelClock
{
public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override { m_skipped += ms; }

private:
    std::atomic<uint64_t> m_skipped{0};
};

class Input;

// One answer the responder plays: a control byte for fitHeader and the packet.
struct PlayedAnswer
{
    uint8_t control = 0;
    std::string packet;
};

// The answers of the current input, handed out in turn to the responder's threads.
class CAnswerScript
{
public:
    // The rest of the input as the answers, each a control byte and a length-prefixed packet; the
    // current input's number goes up by one.
    void load(Input &input);
    uint64_t current() const;
    // The next answer of that input; false once none is left or a later input is current.
    bool next(uint64_t input, PlayedAnswer &answer);

private:
    mutable std::mutex m_mutex;
    std::deque<PlayedAnswer> m_answers;
    uint64_t m_input = 0;
};

// Unless the control byte says otherwise (bit 1: size, 2: sequence, 4: command and service), the
// answer's header takes the request's, so that inputs reach the commands' own reading of it.
void fitHeader(std::string &packet, const uint8_t *request, size_t requestLength, uint8_t control);

// One of the channel, TOLM, BLOB and Redfish-tunnel commands, picked by choice, on a channel of its
// own (nothing runs when the channel cannot be created).
void runChannelCommand(uint8_t choice);

} // namespace fuzz
