// Channel security against the controller simulator: key agreements, logins, protected
// packets, the security gates and the controller certificate.
#include "channel_itest_support.h"

#include "hostroot/hostroot.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace channeltest;
using ctrlsim::CConfig;
using ctrlsim::CFault;

namespace {

// Drives the client library against a simulated controller and judges it from both ends: by the
// result the caller gets and by the packets the controller recorded. A test starts a simulator,
// usually chooses credentials, creates a channel and then makes a first exchange; that exchange,
// not the creation, triggers the status query, certificate check, key agreement and login. Tests
// with several controllers tear down after each round, which also removes the certificate pin.
// Values the library keeps for the whole process are read in a child process instead.
const uint16_t kCredentialCheck = 0x0124;
const uint16_t kPing = 0x0FFF;
const uint16_t kGetCertificate = 0x0140;
const uint16_t kKeyAgreement = 0x0141;
const uint16_t kLogin = 0x0078;
const uint16_t kCertificateLogin = 0x014A;

// The defaults lead to RSA key transport. The privileges 0x1F of the one account are what later
// tests expect back after a login.
CConfig controller(int state = 4, CConfig::Key key = CConfig::Key::Rsa)
{
    CConfig c;
    c.generation = 5;
    c.securityState = state;
    c.certificateKey = key;
    c.accounts = {{"admin", "s3cret!", 0x1F}};
    return c;
}

// Tests that loop over controllers call TearDown themselves, and the framework calls it once more
// at the end. That is harmless: the module is terminated once per initialization, and removing a
// missing pin file just fails unnoticed.
class ChannelSecurity : public CChannelTest
{
protected:
    // Each simulator makes a new certificate: the pin of the last one goes with it.
    void TearDown() override
    {
        // The module and the simulator stop first, so that no channel is still at work when the
        // pin is removed.
        CChannelTest::TearDown();
        ::unlink(pinFile().c_str());
    }

    // Taken by value because the record wants writable strings. The pointers in it are good only
    // until this method returns.
    void usePassword(std::string user, std::string password)
    {
        nvsrv::CredentialRecord record{};
        record.type = nvsrv::QUIB_CredentialType_UserAndPassword;
        record.fields.user = user.data();
        record.fields.password = password.data();
        ASSERT_EQ(QuibUseCredentials(&record), 0);
    }

    // The record points at the caller's strings; no copy is made here. The casts are needed only
    // because its fields are not const.
    void useCertificate(const std::string &certificate, const std::string &key)
    {
        nvsrv::CredentialRecord record{};
        record.type = nvsrv::QUIB_CredentialType_Certificate;
        record.fields.certificateFile = const_cast<char *>(certificate.c_str());
        record.fields.keyFile = const_cast<char *>(key.c_str());
        ASSERT_EQ(QuibUseCredentials(&record), 0);
    }

    // Sends no key agreement yet. A test that wants a secured channel has to follow this with
    // check.
    HCHANNEL create(int type = 0)
    {
        HCHANNEL channel = nullptr;
        EXPECT_EQ(QuibCreateSpecial(&channel, type), 0);
        return channel;
    }

    // A credential check on a fresh channel: the exchange's result.
    static int check(HCHANNEL channel, Bytes &answer)
    {
        // The 24 bytes of room take in the header, the status at offset 8 and the privileges at
        // offset 12.
        return exchange(channel, packet(8, kCredentialCheck), answer, 24);
    }

    // Gives the session token as text, or an empty string when the library returns an error; the
    // caller looks at rc to tell why.
    std::string token(HCHANNEL channel, int *rc)
    {
        uint8_t key[64];
        size_t length = sizeof key;
        *rc = QuibGetSessionKey(channel, key, &length);
        return *rc == 0 ? std::string(reinterpret_cast<char *>(key), length) : std::string();
    }

    // The client's request of this command as the simulator decoded it.
    ctrlsim::CPacketRecord request(uint16_t command)
    {
        // The earliest match wins, so after several exchanges of one command this is the first. It
        // is returned as a copy because the list lives only for this loop.
        for (const auto &p : clientPackets())
            if (p.header().command == command)
                return p;
        ADD_FAILURE() << "no request " << std::hex << command;
        return ctrlsim::CPacketRecord();
    }

    std::string pinFile() const { return vyn::hostPath(QUIBSEC_PinFile); }

    // The security level of a channel after its first packet.
    static inline const CChildJob kCheckedLevel{"CheckedLevel", [](CSkippingClock &) {
        // Defined inside the fixture so that it can use the protected check. It initializes the
        // module itself, since the child shares nothing with the parent's.
        QuibInitialize(nullptr);
        HCHANNEL channel = nullptr;
        // Failures are reported from 100 upwards, so that the parent can tell them from a security
        // level: 100 is a failed creation, 100 + rc a failed exchange.
        if (QuibCreateSpecial(&channel, 0) != 0)
            return 100;
        Bytes answer;
        if (const int rc = check(channel, answer))
            return 100 + rc;
        return QuibGetSecurityLevel();
    }};
};

bool printable(const std::string &s)
{
    // Space and DEL are left out as well, and an empty token doesn't count as printable.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string readText(const std::string &path)
{
    // A missing file gives an empty string, so a comparison with an expected pin fails instead of
    // throwing.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_F(ChannelSecurity, RsaKeyTransportAndPasswordLogin)
{
    start(controller(4));
    // Has to come before the first exchange, which is where the login takes place.
    usePassword("admin", "s3cret!");
    HCHANNEL channel = create();
    sim->controller().clearPackets(); // the first channel of a process may probe the status first
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    EXPECT_EQ(status(answer), 0u);
    // The single call of check caused all five packets. The order matters: the certificate comes
    // before the keys, and the password is sent only once there are keys to protect it.
    EXPECT_EQ(clientCommands(),
              (std::vector<uint16_t>{0x0002, kGetCertificate, kKeyAgreement, kLogin, kCredentialCheck}));
    EXPECT_EQ(request(kKeyAgreement).plain[900], 0); // RSA
    EXPECT_TRUE(request(kLogin).protectedOnWire);
    EXPECT_TRUE(request(kCredentialCheck).protectedOnWire);

    int rc = -1;
    const std::string session = token(channel, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(printable(session)) << session;
    ASSERT_EQ(sim->controller().sessionTokens().size(), 1u);
    // Both ends must hold the same token, byte for byte.
    EXPECT_EQ(sim->controller().sessionTokens()[0], Bytes(session.begin(), session.end()));
    uint32_t privileges = 0;
    EXPECT_EQ(QuibGetUserPrivileges(&privileges), 0);
    EXPECT_EQ(privileges, 0x1Fu);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, EcdheWhereTheSecurityStateAsksForIt)
{
    // State 6 leads to ECDHE with either kind of certificate key, so the choice doesn't depend on
    // the certificate.
    for (const CConfig::Key key : {CConfig::Key::Ec, CConfig::Key::Rsa}) {
        start(controller(6, key));
        usePassword("admin", "s3cret!");
        HCHANNEL channel = create();
        Bytes answer;
        ASSERT_EQ(check(channel, answer), 0);
        EXPECT_EQ(status(answer), 0u);
        const Bytes agreement = request(kKeyAgreement).plain;
        // Byte 900, which names the method, is therefore the last one of the request.
        ASSERT_EQ(agreement.size(), 901u);
        EXPECT_EQ(agreement[900], 1);
        // One format byte and two coordinates of 48 bytes each: 1 + 2 * 48 = 97.
        EXPECT_EQ(ctrlsim::get16(agreement, 8), 97); // an uncompressed P-384 point
        EXPECT_EQ(agreement[10], 0x04);
        QuibClose(channel);
        // Without this the next round's new certificate would meet the pin of the old one and be
        // refused.
        TearDown();
    }
}

TEST_F(ChannelSecurity, SuiteBNeedsFirmwareOneFortyOfGenerationFive)
{
    struct Case { int minor; int rc; };
    for (const Case c : {Case{39, QUIBERR_AccessDenied}, Case{40, 0}}) {
        CConfig cfg = controller(6);
        cfg.firmwareMinor = c.minor;
        start(cfg);
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(check(channel, answer), c.rc) << c.minor;
        const auto commands = clientCommands();
        // With firmware minor 39 the channel gives up before it even asks for the certificate.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), kGetCertificate), c.rc == 0 ? 1 : 0) << c.minor;
        QuibClose(channel);
        TearDown();
    }
}

namespace {

// The generation comes back as the exit status, which has room for small numbers only.
const CChildJob kReadGeneration("ReadGeneration", [](CSkippingClock &) {
    QuibInitialize(nullptr);
    // Called for its side effect: the library has to ask the controller before GetGeneration has
    // something to give. The answer itself is not needed.
    QuibIsSecurityRequired();
    return static_cast<int>(QUIBSEC::GetGeneration());
});

} // namespace

TEST_F(ChannelSecurity, GenerationFromTheStatusAnswer)
{
    struct Case { int code; int number; uint32_t generation; };
    // With number 0 the code decides: 0 and 3 give 1, 4 gives 2, 5 and 6 give 3. A number other
    // than 0 wins over the code, as in the last row, where 6 with 7 gives 7.
    for (const Case c : {Case{0, 0, 1}, Case{3, 0, 1}, Case{4, 0, 2}, Case{5, 0, 3}, Case{6, 0, 3}, Case{6, 7, 7}}) {
        CConfig cfg = controller();
        cfg.generationCode = c.code;
        cfg.generationNumber = c.number;
        start(cfg);
        // The process-wide generation is read once: each reading in a process of its own.
        const int generation = inChild(kReadGeneration);
        EXPECT_EQ(generation, static_cast<int>(c.generation)) << c.code << "/" << c.number;
        TearDown();
    }
}

TEST_F(ChannelSecurity, AStatusAnswerTooShortForItsFieldsFailsAndLowersNothing)
{
    start(controller(4));
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    QuibClose(channel);
    // The starting point for the loop: the generation is known to be 5, so a drop would be
    // noticed.
    ASSERT_EQ(QUIBSEC::GetGeneration(), 5u);
    // Each channel reads the status again: cut before the code, the number and the state.
    for (const int length : {68, 71, 72}) {
        CFault cut;
        cut.action = CFault::Wire;
        cut.command = 0x0002;
        cut.size = length;
        cut.length = length;
        sim->controller().addFault(cut);
        channel = create();
        EXPECT_EQ(check(channel, answer), QUIBERR_BrokenPipe) << length << ": the channel cannot be prepared";
        // If the missing code and number counted as 0, the generation would fall to 1, as the
        // table of the test above shows. Since older generations can run unprotected, a cut answer
        // must not change it.
        EXPECT_EQ(QUIBSEC::GetGeneration(), 5u) << length;
        EXPECT_EQ(clientCommands().back(), 0x0002) << "nothing after the status";
        QuibClose(channel);
    }
}

TEST_F(ChannelSecurity, NoLoginCredentialsNegotiateWithoutASession)
{
    start(controller(4));
    nvsrv::CredentialRecord none{};
    none.type = nvsrv::QUIB_CredentialType_None;
    ASSERT_EQ(QuibUseCredentials(&none), 0);
    HCHANNEL channel = create();
    Bytes answer;
    // The exchange itself succeeds although the controller turns the command down: the result
    // tells about the transport, the status inside the answer about the command.
    ASSERT_EQ(check(channel, answer), 0);
    EXPECT_NE(status(answer), 0u); // the controller knows no session
    // The keys are agreed without a login, so packets are protected even though no session exists.
    EXPECT_TRUE(request(kCredentialCheck).protectedOnWire);
    int rc = -1;
    token(channel, &rc);
    // Without a login there is no token to give out.
    EXPECT_EQ(rc, QUIBERR_NotSupported);
    EXPECT_EQ(QuibVerifyCredentials(), QUIBERR_AccessDenied);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, WrongPasswordIsAccessDenied)
{
    start(controller(4));
    usePassword("admin", "guess");
    HCHANNEL channel = create();
    Bytes answer;
    // The login runs inside the first exchange, so its failure shows up as the result of an
    // unrelated command.
    EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied);
    // After a failed login the channel reports that it must be reset before further use.
    EXPECT_EQ(QuibNeedsReset(channel), 1);
    EXPECT_EQ(QuibVerifyCredentials(), QUIBERR_AccessDenied);
    EXPECT_EQ(sim->controller().sessionCount(), 0u);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, VerifyCredentialsOnAChannelOfItsOwn)
{
    start(controller(4));
    usePassword("admin", "s3cret!");
    // No channel is created in the test; the call opens one, logs in and closes it again.
    EXPECT_EQ(QuibVerifyCredentials(), 0);
    EXPECT_EQ(sim->controller().sessionCount(), 0u); // logged out again on close
}

TEST_F(ChannelSecurity, CertificateLogin)
{
    for (const auto kind : {ctrlsim::crypto::KeyKind::Rsa, ctrlsim::crypto::KeyKind::Ec}) {
        const ctrlsim::CClientPki pki = ctrlsim::writeClientPki(root.path().toStdString(), kind);
        CConfig cfg = controller(4);
        // The controller has to know the client's CA before it starts, or it refuses the login as
        // in the next test.
        cfg.clientCaFiles = {pki.caFile};
        start(cfg);
        useCertificate(pki.certificateFile, pki.keyFile);
        HCHANNEL channel = create();
        Bytes answer;
        ASSERT_EQ(check(channel, answer), 0);
        EXPECT_EQ(status(answer), 0u);
        EXPECT_TRUE(request(kCertificateLogin).protectedOnWire);
        int rc = -1;
        EXPECT_TRUE(printable(token(channel, &rc)));
        // Counted after the login, so that only the privilege query could add packets.
        const size_t packetsBefore = sim->controller().packets().size();
        uint32_t privileges = 0;
        EXPECT_EQ(QuibGetUserPrivileges(&privileges), 0);
        // A certificate login gets this fixed value, where a password login gets the 0x1F of its
        // account.
        EXPECT_EQ(privileges, 0x7FFFFFFFu);
        EXPECT_EQ(sim->controller().packets().size(), packetsBefore); // without an exchange
        QuibClose(channel);
        TearDown();
    }
}

TEST_F(ChannelSecurity, UntrustedClientCertificateIsRefused)
{
    const ctrlsim::CClientPki pki = ctrlsim::writeClientPki(root.path().toStdString(), ctrlsim::crypto::KeyKind::Ec);
    start(controller(4)); // trusts no client CA
    useCertificate(pki.certificateFile, pki.keyFile);
    HCHANNEL channel = create();
    Bytes answer;
    // The certificate and key are made the same way as in the test above; only the controller's
    // list of CAs is different.
    EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, CloseLogsOut)
{
    start(controller(4));
    usePassword("admin", "s3cret!");
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    // Shows that there was a session to end; otherwise the zero after the close would prove
    // nothing.
    ASSERT_EQ(sim->controller().sessionCount(), 1u);
    QuibClose(channel);
    EXPECT_EQ(sim->controller().sessionCount(), 0u);
    const auto logins = clientPackets();
    ASSERT_FALSE(logins.empty());
    const auto &logout = logins.back();
    EXPECT_EQ(logout.header().command, kLogin);
    // Login and logout share one command. The word at offset 8 tells them apart, and 1 means
    // logout.
    EXPECT_EQ(ctrlsim::get32(logout.plain, 8), 1u);
    // The logout needs the session's keys, so it has to go out before the close gives them up.
    EXPECT_TRUE(logout.protectedOnWire);
}

TEST_F(ChannelSecurity, ExemptCommandsTravelPlainOnASecuredChannel)
{
    start(controller(4));
    HCHANNEL channel = create();
    Bytes answer;
    // The first exchange agrees the keys. Without it a plain packet would say nothing about the
    // exemption.
    ASSERT_EQ(check(channel, answer), 0);
    struct Case { uint16_t command; uint8_t service; bool protectedOnWire; };
    for (const Case c : {Case{kPing, 0, false}, Case{0x0002, 0, false}, Case{0x8002, 0, false},
                         Case{0x0777, 17, false}, Case{0x8124, 0, true}, Case{0x0777, 0, true}}) {
        // Removes the negotiation and the previous case, so that the one packet counted below
        // belongs to this case.
        sim->controller().clearPackets();
        // The result is ignored because some of these commands are unknown to the controller; what
        // counts is how the request travelled.
        exchange(channel, packet(16, c.command, c.service), answer, 100);
        const auto in = clientPackets();
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].protectedOnWire, c.protectedOnWire) << std::hex << c.command;
        // A protected packet of 16 bytes grows by the 32-byte token and the 16-byte tag to 64.
        EXPECT_EQ(in[0].wire.size(), c.protectedOnWire ? 64u : 16u) << std::hex << c.command;
    }
    QuibClose(channel);
}

TEST_F(ChannelSecurity, TheLargestPlainPacketIsProtectedToAPage)
{
    start(controller(4));
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    sim->controller().clearPackets();
    EXPECT_EQ(exchange(channel, packet(4048, 0x0777), answer, 100), QUIBERR_CommandFailed); // an unknown command
    ASSERT_EQ(clientPackets().size(), 1u);
    EXPECT_EQ(clientPackets()[0].wire.size(), 4096u);
    const Bytes sent = packet(4048, 0x0777), received = clientPackets()[0].plain;
    ASSERT_EQ(received.size(), sent.size());
    // The bodies are compared from offset 8 on, because protection changes the size and the flag
    // byte in the header.
    EXPECT_TRUE(std::equal(sent.begin() + 8, sent.end(), received.begin() + 8));
    sim->controller().clearPackets();
    EXPECT_EQ(exchange(channel, packet(4049, 0x0777), answer, 100), QUIBERR_InvalidSize);
    // The packet is refused before anything is sent, so the controller sees nothing of it.
    EXPECT_TRUE(clientPackets().empty());
    QuibClose(channel);
}

TEST_F(ChannelSecurity, TamperedOrForgedAnswersAreRefused)
{
    struct Case { CFault::Action action; uint32_t code; int rc; };
    // A broken tag and a missing protection give different errors. Of the two genuine error
    // answers, 0xFFFF0004 means access denied, while 0xFFFF0001 is a plain command failure.
    for (const Case c : {Case{CFault::CorruptTag, 0, QUIBERR_AccessDenied}, Case{CFault::Plain, 0, QUIBERR_ProtocolError},
                         Case{CFault::Error, 0xFFFF0004, QUIBERR_AccessDenied},
                         Case{CFault::Error, 0xFFFF0001, QUIBERR_CommandFailed}}) {
        CConfig cfg = controller(4);
        CFault f;
        f.action = c.action;
        // Limited to the credential check, so the negotiation before it runs undisturbed.
        f.command = kCredentialCheck;
        f.code = c.code;
        cfg.faults = {f};
        start(cfg);
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(check(channel, answer), c.rc) << c.action;
        const auto out = sim->controller().packets();
        // The last recorded packet is the answer just refused. Error answers are protected too;
        // only the Plain fault leaves the protection out.
        EXPECT_EQ(out.back().protectedOnWire, c.action != CFault::Plain) << c.action;
        // The counters stay in step: the channel goes on.
        EXPECT_EQ(check(channel, answer), 0) << c.action;
        QuibClose(channel);
        TearDown();
    }
}

TEST_F(ChannelSecurity, ABadCertificateAnswerEndsTheNegotiationBeforeTheKeyAgreement)
{
    struct Case { const char *what; CFault::Action action; int offset; int width; uint32_t code; };
    // Two rows alter bytes, of the signature and of the key it covers; the other two alter the
    // length fields. The signature follows its two-byte length directly: 3344 + 2 = 3346.
    for (const Case c : {Case{"signature of the ECDH key", CFault::Flip, 3346, 4, 0},
                         Case{"ECDH key itself", CFault::Flip, 3100, 4, 0},
                         Case{"certificate length", CFault::Field, 12, 2, 3073},
                         Case{"signature length", CFault::Field, 3344, 2, 257}}) {
        // State 6 makes the library use ECDHE, for which it needs the signed key in the
        // certificate answer.
        CConfig cfg = controller(6);
        CFault f;
        f.action = c.action;
        f.command = kGetCertificate;
        f.offset = c.offset;
        f.width = c.width;
        f.code = c.code;
        cfg.faults = {f};
        start(cfg);
        usePassword("admin", "s3cret!");
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied) << c.what;
        const auto commands = clientCommands();
        // The channel must stop before it sends a key agreement, and so before the password could
        // go to a controller that hasn't proved itself.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), kKeyAgreement), 0) << c.what;
        EXPECT_EQ(sim->controller().sessionCount(), 0u) << c.what;
        QuibClose(channel);
        TearDown();
    }
}

TEST_F(ChannelSecurity, ForeignSequenceNumbersOnASecuredChannelAreSkippedInStep)
{
    CConfig cfg = controller(4);
    CFault f;
    f.action = CFault::ForeignSequence;
    f.command = kCredentialCheck;
    // Two answers with a foreign sequence number arrive ahead of the real one. Each is protected
    // and so uses up a value of the receive counter.
    f.count = 2;
    cfg.faults = {f};
    start(cfg);
    usePassword("admin", "s3cret!");
    HCHANNEL channel = create();
    Bytes answer;
    // Succeeds only if the skipped answers were counted: the real one is protected with a counter
    // two higher than the first.
    ASSERT_EQ(check(channel, answer), 0);
    EXPECT_EQ(status(answer), 0u);
    EXPECT_EQ(ctrlsim::get32(answer, 12), 0x1Fu) << "the privileges of the real answer";
    size_t foreign = 0;
    for (const auto &p : sim->controller().packets())
        foreign += p.note == "fault: foreign sequence" && p.protectedOnWire;
    // Makes sure that the case really happened and that both foreign answers were protected.
    EXPECT_EQ(foreign, 2u);
    EXPECT_EQ(check(channel, answer), 0) << "the nonces stay in step";
    QuibClose(channel);
}

TEST_F(ChannelSecurity, ProductionStateServesPlainPackets)
{
    start(controller(3));
    // Turns the library's security off by hand; the next list shows that then not even the status
    // is asked for.
    QuibSetSecurityDisabled();
    HCHANNEL channel = create();
    Bytes answer;
    EXPECT_EQ(check(channel, answer), 0);
    EXPECT_EQ(clientCommands(), std::vector<uint16_t>{kCredentialCheck});
    EXPECT_FALSE(request(kCredentialCheck).protectedOnWire);
    QuibClose(channel);
    // Where security is required, the controller refuses plain command packets.
    sim->controller().setSecurityState(4);
    channel = create();
    // The library still sends plain, as it was told to, and now the controller is the one that
    // refuses.
    EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, ACertificateOutsideTheTrustStoreIsPinnedAtFirstUse)
{
    start(controller(4));
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    QuibClose(channel);
    struct stat st{};
    ASSERT_EQ(::stat(pinFile().c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The pin is the certificate's fingerprint in hex, followed by a line end.
    EXPECT_EQ(readText(pinFile()), ctrlsim::toHex(sim->controller().certificateFingerprint()) + "\n");

    channel = create();
    ASSERT_EQ(check(channel, answer), 0); // the same certificate again
    QuibClose(channel);

    // The new certificate has another fingerprint and again no CA behind it, so nothing vouches
    // for the change.
    sim->controller().renewIdentity(CConfig::Key::Rsa, CConfig::Signer::Self);
    channel = create();
    EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied);
    const auto commands = clientCommands();
    EXPECT_EQ(commands.back(), kGetCertificate); // no key agreement with it
    QuibClose(channel);

    // With no pin left, the next certificate counts as a first use and is recorded anew.
    ASSERT_EQ(::unlink(pinFile().c_str()), 0); // a deliberate controller change
    channel = create();
    EXPECT_EQ(check(channel, answer), 0);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, AValidatedCertificateIsRecordedAndARenewalReplacesIt)
{
    CConfig cfg = controller(4);
    cfg.certificateSigner = CConfig::Signer::Ca;
    cfg.caFile = "/etc/tesk-ca.pem";
    start(cfg);
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(check(channel, answer), 0);
    QuibClose(channel);
    // The pin is written for a certificate with a CA behind it as well, not just for one accepted
    // at first use.
    EXPECT_EQ(readText(pinFile()), ctrlsim::toHex(sim->controller().certificateFingerprint()) + "\n");

    sim->controller().renewIdentity(CConfig::Key::Rsa, CConfig::Signer::Ca); // a lawful renewal
    channel = create();
    EXPECT_EQ(check(channel, answer), 0);
    QuibClose(channel);
    // The validation by the CA allows the change, and the pin follows it. Were the old fingerprint
    // kept, the file would describe a certificate no longer in use.
    EXPECT_EQ(readText(pinFile()), ctrlsim::toHex(sim->controller().certificateFingerprint()) + "\n");

    sim->controller().renewIdentity(CConfig::Key::Rsa, CConfig::Signer::Self);
    channel = create();
    // The recorded pin also guards against falling back from a validated certificate to one that
    // nobody has signed.
    EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied) << "a self-signed one after a validated one";
    EXPECT_EQ(clientCommands().back(), kGetCertificate);
    QuibClose(channel);
}

TEST_F(ChannelSecurity, ACertificateThatCannotBePinnedIsRefused)
{
    // A file where the pin file's directory belongs: nothing can be written there, even as root.
    const std::string directory = root.make("/opt/vyn").toStdString() + "/vital";
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // simulator starts.
    std::ofstream(directory) << "not a directory";
    // Validation by the CA doesn't make up for a pin that can't be written: both kinds of
    // certificate are refused.
    for (const CConfig::Signer signer : {CConfig::Signer::Self, CConfig::Signer::Ca}) {
        CConfig cfg = controller(4);
        cfg.certificateSigner = signer;
        cfg.caFile = "/etc/tesk-ca.pem";
        start(cfg);
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(check(channel, answer), QUIBERR_AccessDenied) << static_cast<int>(signer);
        EXPECT_EQ(clientCommands().back(), kGetCertificate) << "no key agreement";
        QuibClose(channel);
        TearDown();
    }
    ::unlink(directory.c_str());
}

TEST_F(ChannelSecurity, GenerationFourRunsUnprotected)
{
    CConfig cfg = controller(4);
    // Overrides the 5 that controller() sets; the security state stays at 4.
    cfg.generation = 4;
    start(cfg);
    // In a process of its own, which learns the generation afresh.
    const int result = inChild(kCheckedLevel);
    // A value below 100 also shows that the child could create its channel and finish the
    // exchange.
    EXPECT_EQ(result, 1);
    const auto commands = clientCommands();
    // The child talks to this process's simulator, so its packets are recorded here.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), kGetCertificate), 0);
    EXPECT_FALSE(request(kCredentialCheck).protectedOnWire);
}
