// The Redfish tunnel of the BLOB store against the controller simulator: requests in the command
// or in a request BLOB, answers in the command or in the response BLOB, the tunnel's keys and
// the clean-up of its temporary BLOBs.
#include "tolm_itest_support.h"

#include <mutex>

using namespace tolmtest;
using ctrlsim::get32;

namespace {

// Installs a service behind the tunnel that records what it receives. The tests can then compare
// the request the service saw with the packets that carried it.
class BlobRedfish : public CCommandTest
{
protected:
    void SetUp() override
    {
        startController();
        // The service answers with the request's length and, when asked for, a long body.
        sim->controller().blobs().setRedfishService([this](const std::string &request) {
            // The mutex covers the list of requests, which the service fills while it answers the
            // simulator and the test reads through received().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            // A request that begins with "LONG" gets a body of 5000 bytes, more than the command's
            // answer can hold, which forces the answer into the response BLOB.
            const std::string body = request.rfind("LONG", 0) == 0 ? std::string(5000, 'b') : "short";
            return "HTTP/1.1 200 OK\r\nX-Request-Length: " + std::to_string(request.size()) + "\r\n\r\n" + body;
        });
    }

    // Returns a copy made under the lock, so the caller can compare it while the service is free
    // to add more.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // A key is 31 capital letters, which fill a 32-byte field but for its terminator.
    static bool isTunnelKey(const std::string &key)
    {
        return key.size() == 31
            && std::all_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }

    uint32_t send(const std::string &request, nvsrv::Buffer &answer)
    {
        return Tesk::BLOB::Redfish(holder.get(), request.data(), static_cast<uint32_t>(request.size()), answer);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

TEST_F(BlobRedfish, RequestOf3820BytesTravelsInTheCommand)
{
    // 3820 bytes is the most that fits in the command. The next test sends one byte more and takes
    // the other path.
    const std::string request(3820, 'q');
    nvsrv::Buffer answer;
    ASSERT_EQ(send(request, answer), 0u);
    EXPECT_EQ(text(answer), "HTTP/1.1 200 OK\r\nX-Request-Length: 3820\r\n\r\nshort");
    EXPECT_EQ(received(), std::vector<std::string>{request});

    const auto sent = requests(kBlobCommand);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &r = sent[0];
    EXPECT_EQ(r[8], 7);
    // Offset 12 tells where the request is: 0 for inside the command, 1 for a request BLOB.
    EXPECT_EQ(get32(r, 12), 0u);
    EXPECT_EQ(ctrlsim::fieldText(r, 16, 16), "volatile");
    // The key at offset 32 names the response BLOB. It is sent even when the answer turns out
    // short enough to come inline.
    EXPECT_TRUE(isTunnelKey(ctrlsim::fieldText(r, 32, 32)));
    // An inline request has its length at offset 64 and its bytes from 68 on.
    EXPECT_EQ(get32(r, 64), 3820u);
    EXPECT_EQ(std::string(r.begin() + 68, r.begin() + 68 + 3820), request);
}

TEST_F(BlobRedfish, RequestOf3821BytesGoesThroughARequestBlobDeletedAfterwards)
{
    const std::string request(3821, 'r');
    nvsrv::Buffer answer;
    ASSERT_EQ(send(request, answer), 0u);
    EXPECT_EQ(text(answer), "HTTP/1.1 200 OK\r\nX-Request-Length: 3821\r\n\r\nshort");
    EXPECT_EQ(received(), std::vector<std::string>{request});

    std::vector<uint8_t> operations;
    for (const Bytes &r : requests(kBlobCommand))
        operations.push_back(r[8]);
    // The steps in order: create the request BLOB (1), write it in chunks of 3820 bytes and 1 byte
    // (2, 2), run the tunnel (7), delete the request BLOB (5). The deletion comes last because the
    // controller reads the BLOB during the tunnel command.
    EXPECT_EQ(operations, (std::vector<uint8_t>{1, 2, 2, 7, 5}));
    const Bytes tunnel = blobRequests(7).at(0);
    EXPECT_EQ(get32(tunnel, 12), 1u);
    // With a request BLOB, the place of the inline text from offset 68 is taken by that BLOB's
    // namespace, followed by its key at 84.
    EXPECT_EQ(ctrlsim::fieldText(tunnel, 68, 16), "volatile");
    const std::string requestKey = ctrlsim::fieldText(tunnel, 84, 32);
    EXPECT_TRUE(isTunnelKey(requestKey));
    // Request and response need separate keys, or both would name the same BLOB.
    EXPECT_NE(requestKey, ctrlsim::fieldText(tunnel, 32, 32));
    EXPECT_EQ(ctrlsim::fieldText(blobRequests(5).at(0), 28, 32), requestKey);
    EXPECT_TRUE(sim->controller().blobs().keys("volatile").empty());
}

TEST_F(BlobRedfish, LongAnswerIsReadFromTheResponseBlobAndDeleted)
{
    nvsrv::Buffer answer;
    ASSERT_EQ(send("LONG please", answer), 0u);
    EXPECT_EQ(text(answer), "HTTP/1.1 200 OK\r\nX-Request-Length: 11\r\n\r\n" + std::string(5000, 'b'));
    // The key announced in the tunnel command must be the one deleted. A deletion packet has its
    // key at offset 28, behind the 16-byte namespace.
    const std::string responseKey = ctrlsim::fieldText(blobRequests(7).at(0), 32, 32);
    EXPECT_EQ(ctrlsim::fieldText(blobRequests(5).at(0), 28, 32), responseKey);
    EXPECT_TRUE(sim->controller().blobs().keys("volatile").empty());
}

TEST_F(BlobRedfish, EveryExchangeDrawsNewKeys)
{
    nvsrv::Buffer answer;
    ASSERT_EQ(send("GET /a", answer), 0u);
    ASSERT_EQ(send("GET /b", answer), 0u);
    const auto tunnels = blobRequests(7);
    ASSERT_EQ(tunnels.size(), 2u);
    // With a repeated key, an exchange could meet a response BLOB left by an earlier one.
    EXPECT_NE(ctrlsim::fieldText(tunnels[0], 32, 32), ctrlsim::fieldText(tunnels[1], 32, 32));
}

TEST_F(BlobRedfish, FailedTransactionDeletesOnlyTheRequestBlob)
{
    // 4000 bytes need a create and two writes, of 3820 and 180 bytes, so the fourth BLOB command
    // is the tunnel itself. The error fails the transaction there.
    sim->controller().addFault(fault(CFault::Error, kBlobCommand, 0xFFFF0001, 4));
    nvsrv::Buffer answer;
    // Old content shows that a failure empties the answer instead of leaving it as it was.
    answer.Assign("old", 3);
    EXPECT_EQ(send(std::string(4000, 'f'), answer), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(answer.Length(), 0u);
    EXPECT_EQ(blobRequests(5).size(), 1u) << "no response BLOB to delete";
    EXPECT_EQ(holder->LastStatus, 8) << "the deletion does not hide the failure";
    EXPECT_TRUE(sim->controller().blobs().keys("volatile").empty());
}

TEST_F(BlobRedfish, FailedCommandDeletesTheResponseBlobToo)
{
    // Here the transaction succeeds and the command reports a failure, so unlike in the test
    // before, a response BLOB may exist and its deletion is asked for. The request went inline, so
    // this is the only deletion.
    sim->controller().addFault(fault(CFault::Status, kBlobCommand, 604));
    nvsrv::Buffer answer;
    EXPECT_EQ(send("GET /", answer), 404u);
    const auto deletes = blobRequests(5);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(ctrlsim::fieldText(deletes[0], 28, 32), ctrlsim::fieldText(blobRequests(7).at(0), 32, 32));
}

TEST_F(BlobRedfish, InlineAnswerLongerThanItsPacketIsRefused)
{
    CFault f = fault(CFault::Field, kBlobCommand, 4000);
    // Offset 16 of the answer holds the length of the inline text. It now claims 4000 bytes where
    // far fewer came, and copying by it would read past the packet.
    f.offset = 16;
    sim->controller().addFault(f);
    nvsrv::Buffer answer;
    EXPECT_EQ(send("GET /", answer), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(answer.Length(), 0u);
    EXPECT_EQ(holder->LastStatus, 71);
}

TEST_F(BlobRedfish, MissingArgumentsAreRefused)
{
    nvsrv::Buffer answer;
    EXPECT_EQ(Tesk::BLOB::Redfish(nullptr, "GET /", 5, answer), 2u);
    EXPECT_EQ(Tesk::BLOB::Redfish(holder.get(), nullptr, 5, answer), 2u);
    // A request of zero length counts as missing, just like a null pointer.
    EXPECT_EQ(Tesk::BLOB::Redfish(holder.get(), "GET /", 0, answer), 2u);
    EXPECT_TRUE(requests(kBlobCommand).empty());
}

} // namespace
