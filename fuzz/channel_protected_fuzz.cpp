// Answers of the controller on a protected channel to the channel, TOLM, BLOB and Redfish-tunnel
// commands: the controller simulator negotiates the channel security (RSA key transport and a
// password login) and protects each answer with the session key; the answers themselves are the
// input's, played in place of the simulator's own. The first byte picks the command; then each
// answer is a control byte and a length-prefixed packet whose header, unless the control byte
// says otherwise, is made to fit the request (its sequence always). A request with no answer left gets a channel
// error. Each input starts from a fresh state of the client library: initialised, given its
// credentials, and negotiating anew.
#include "channelsupport.h"
#include "fuzzsupport.h"

#include "crypto.h"
#include "quibsecurity.h"

#include "ctrlsim/simulator.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The channel error a request gets once the input has no answer left.
constexpr uint32_t kNoAnswerLeft = 0xC1;

fuzz::CAnswerScript s_script;

fuzz::CSkippingClock s_clock;
std::unique_ptr<ctrlsim::CSimulator> s_simulator;
// The simulator's own security handlers, for the requests that negotiate.
ctrlsim::CDispatcher s_security;

void playAnswer(ctrlsim::CExchange &ex)
{
    fuzz::PlayedAnswer answer;
    if (!s_script.next(s_script.current(), answer))
        return ex.fail(kNoAnswerLeft);
    // The sequence is always the request's: the simulator answers each request once, and an answer
    // of another sequence would leave the client waiting for one that never comes.
    fuzz::fitHeader(answer.packet, ex.request.data(), ex.request.size(), answer.control & ~2);
    ex.answer.assign(answer.packet.begin(), answer.packet.end());
}

// The status the negotiation reads travels plain; asked for on the protected channel, it is played.
void statusAnswer(ctrlsim::CExchange &ex)
{
    if (ex.protectedRequest)
        playAnswer(ex);
    else
        s_security.dispatch(ex);
}

void startSimulator()
{
    ctrlsim::CConfig config;
    config.generation = 5;
    config.securityState = 4;
    config.accounts = {{"admin", "s3cret!", 0x1F}};
    s_simulator = std::make_unique<ctrlsim::CSimulator>(config);
    std::string error;
    fuzz::require(s_simulator->start(&error), "the simulator starts");
    // Its node threads end before the leak check: what the cryptography library keeps per thread goes with them.
    std::atexit([] { s_simulator.reset(); });
    ctrlsim::registerSecurityHandlers(s_security);
    ctrlsim::CDispatcher &commands = s_simulator->controller().dispatcher();
    for (int service = 0; service < 256; ++service)
        commands.add(service, -1, playAnswer);
    // The simulator's BLOB, repository, pass string and ping handlers.
    for (const int command : {0x011C, 0x0108, 0x0129, 0x0050, int(ctrlsim::cmd::Ping)})
        commands.add(0, command, playAnswer);
    commands.add(0, ctrlsim::cmd::Status, statusAnswer);
}

void useCredentials()
{
    std::string user = "admin";
    std::string password = "s3cret!";
    nvsrv::CredentialRecord record{};
    record.type = nvsrv::QUIB_CredentialType_UserAndPassword;
    record.fields.user = user.data();
    record.fields.password = password.data();
    fuzz::require(QuibUseCredentials(&record) == 0, "the credentials are taken");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    // The cryptography library is found outside the host root: it is loaded before one is set.
    fuzz::require(nvsrv::crypto::Initialize() == 0, "the cryptography library loads");
    fuzz::hostRoot();
    startSimulator();
    nvsrv::SetChannelClock(&s_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t choice = input.byte();
    s_script.load(input);
    s_simulator->controller().clearPackets(); // its log of the last input's packets
    QuibInitialize(nullptr);
    useCredentials();
    fuzz::runChannelCommand(choice);
    QuibTerminate();
    return 0;
}
