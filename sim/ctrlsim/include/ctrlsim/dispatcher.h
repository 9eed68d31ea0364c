// Routes a decoded request to the handler of its service and command.
#pragma once

#include "ctrlsim/packet.h"

#include <functional>
#include <map>
#include <utility>

namespace ctrlsim {

class CController;
struct CConnection;

// One request being answered. Handlers read the plain request and leave the plain answer.
struct CExchange
{
    CController &controller;
    CConnection &connection;
    const Bytes &request; // decoded; its size field is the plain size
    bool protectedRequest; // it arrived protected on a negotiated connection
    Bytes answer;

    uint16_t command() const { return get16(request, 4); }
    // A zeroed answer of `size` bytes with status 0 at offset 8.
    void reply(size_t size) { answer = answerFor(request, size); }
    void replyStatus(size_t size, uint32_t status)
    {
        reply(size);
        put32(answer, 8, status);
    }
    void fail(uint32_t code) { answer = errorFor(request, code); }
};

using Handler = std::function<void(CExchange &)>;

class CDispatcher
{
public:
    // command -1 takes every command of the service that has no handler of its own.
    void add(int service, int command, Handler handler) { m_handlers[{service, command}] = std::move(handler); }

    bool dispatch(CExchange &ex) const
    {
        const CHeader h = CHeader::parse(ex.request);
        auto it = m_handlers.find({h.service, h.command});
        if (it == m_handlers.end())
            it = m_handlers.find({h.service, -1});
        if (it == m_handlers.end())
            return false;
        it->second(ex);
        return true;
    }

private:
    std::map<std::pair<int, int>, Handler> m_handlers;
};

} // namespace ctrlsim
