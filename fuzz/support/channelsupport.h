// What the channel targets share: a clock that skips the client's waits, the fitting of a played
// answer's header to the request, and the client's commands that read the answers.
#pragma once

#include "quibchannel.h"
#include "tolmcommands.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Unless the control byte says otherwise (bit 1: size, 2: sequence, 4: command and service), the
// answer's header takes the request's, so that inputs reach the commands' own reading of it.
void fitHeader(std::string &packet, const uint8_t *request, size_t requestLength, uint8_t control);

// One of the channel, TOLM, BLOB and Redfish-tunnel commands, picked by choice, on the channel.
void runChannelCommand(uint8_t choice, TOLM::Channel &channel);

} // namespace fuzz
