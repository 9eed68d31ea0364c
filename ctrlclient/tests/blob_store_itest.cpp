// The BLOB store against the controller simulator: create, chunked writes and reads, the
// information block, ETags, deletion, argument checks and the guards on answer lengths.
#include "tolm_itest_support.h"

using namespace tolmtest;
using ctrlsim::get32;

namespace {

// Each test works with a BLOB store that starts empty. BLOBs are put either through the client or
// directly into the simulator, and the packets the client sent are then inspected.
class BlobStore : public CCommandTest
{
protected:
    void SetUp() override { startController(); }

    // Reads the simulator's own copy, so what was written is checked without the client's read. A
    // missing BLOB is recorded as a failure but does not stop the test.
    ctrlsim::CBlob stored(const std::string &nameSpace, const std::string &key)
    {
        ctrlsim::CBlob blob;
        EXPECT_TRUE(sim->controller().blobs().find(nameSpace, key, blob)) << nameSpace << ":" << key;
        return blob;
    }
};

TEST_F(BlobStore, WriteOf7641BytesSendsThreeChunksAndReadsBack)
{
    // 7641 is two full chunks of 3820 bytes and one byte over, so the last chunk has the smallest
    // length possible.
    const Bytes data = pattern(7641);
    ASSERT_EQ(Tesk::BLOB::Create(holder.get(), "tmp", "log", nullptr, nullptr), 0u);
    ASSERT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "log", data.data(), 7641, nullptr, nullptr), 0u);

    const auto writes = blobRequests(2);
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t offsets[] = {0, 3820, 7640}, lengths[] = {3820, 3820, 1};
    for (size_t i = 0; i < 3; ++i) {
        // The packet keeps its full size even for one byte of data: 132 bytes up to the ETag, 64
        // for the ETag and 3820 for the data make 4016.
        EXPECT_EQ(writes[i].size(), 4016u);
        EXPECT_EQ(get32(writes[i], 124), offsets[i]);
        EXPECT_EQ(get32(writes[i], 128), lengths[i]);
        // A null new ETag is sent as 63 bytes of 0xFF and a terminator, which differs from an
        // empty text.
        EXPECT_EQ(Bytes(writes[i].begin() + 132, writes[i].begin() + 195), Bytes(63, 0xFF)) << "no new ETag";
        EXPECT_EQ(writes[i][195], 0);
    }
    for (const auto &p : clientPackets())
        EXPECT_TRUE(p.header().command != kBlobCommand || p.protectedOnWire) << "command packets travel protected";
    EXPECT_EQ(stored("tmp", "log").data, data);

    // Forgets the packets of the writing, so the counts below belong to the read alone.
    sim->controller().clearPackets();
    nvsrv::Buffer back;
    Tesk::BLOB::INFO info{};
    ASSERT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "log", back, &info, nullptr), 0u);
    EXPECT_EQ(Bytes(back.Data(), back.Data() + back.Length()), data);
    EXPECT_EQ(blobRequests(3).size(), 1u);
    const auto reads = blobRequests(4);
    // The information answer gives 7641 bytes, so the chunks are planned from it: offset 3820 for
    // the second, and for the third just the 1 byte that remains. Reads have their offset at 60
    // and their length at 64.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(get32(reads[1], 60), 3820u);
    EXPECT_EQ(get32(reads[2], 64), 1u);
    EXPECT_STREQ(info.ContentType, "application/json");
}

TEST_F(BlobStore, CreateSendsTheDefaultInformationBlock)
{
    // The null information pointer selects the default texts checked below. The "*" goes into the
    // last field and means that the BLOB must not exist yet.
    ASSERT_EQ(Tesk::BLOB::Create(holder.get(), "tmp", "k", nullptr, "*"), 0u);
    const auto creates = blobRequests(1);
    ASSERT_EQ(creates.size(), 1u);
    const Bytes &r = creates[0];
    EXPECT_EQ(get32(r, 60), 2u);
    EXPECT_EQ(ctrlsim::fieldText(r, 64, 64), "application/json");
    EXPECT_EQ(ctrlsim::fieldText(r, 128, 32), "identity");
    EXPECT_EQ(ctrlsim::fieldText(r, 160, 64), "00000000");
    EXPECT_EQ(ctrlsim::fieldText(r, 224, 64), "zizuzizu");
    EXPECT_EQ(ctrlsim::fieldText(r, 288, 140), "none");
    EXPECT_EQ(ctrlsim::fieldText(r, 428, 64), "*");
    EXPECT_EQ(Tesk::BLOB::Create(holder.get(), "tmp", "k", nullptr, "*"), 412u) << "exists already";
}

TEST_F(BlobStore, NamesAreCutToTheirFields)
{
    const std::string longSpace(20, 'n'), longKey(40, 'k');
    // The BLOB is stored under the names already cut to 15 and 31 characters, so the call succeeds
    // only when the client cuts them in the same way.
    sim->controller().blobs().put(longSpace.substr(0, 15), longKey.substr(0, 31), Bytes{7});
    uint32_t length = 0;
    ASSERT_EQ(Tesk::BLOB::GetInfo(holder.get(), longSpace.c_str(), longKey.c_str(), nullptr, &length), 0u);
    EXPECT_EQ(length, 1u);
    const Bytes r = blobRequests(3).at(0);
    EXPECT_EQ(ctrlsim::fieldText(r, 12, 16), longSpace.substr(0, 15));
    EXPECT_EQ(ctrlsim::fieldText(r, 28, 32), longKey.substr(0, 31));
}

TEST_F(BlobStore, ReadOfAnEmptyBlobTakesOneInformationRequest)
{
    sim->controller().blobs().put("tmp", "empty", Bytes());
    nvsrv::Buffer back;
    // The buffer starts with old content, because a read that finds length 0 sends no chunk
    // request and must still empty it.
    back.Assign("stale", 5);
    ASSERT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "empty", back, nullptr, nullptr), 0u);
    EXPECT_EQ(back.Length(), 0u);
    EXPECT_EQ(requests(kBlobCommand).size(), 1u);
}

TEST_F(BlobStore, ETagsGuardWritesReadsAndDeletes)
{
    sim->controller().blobs().put("tmp", "doc", pattern(10));
    // A new BLOB has the ETag "00000000", so this condition holds and the write changes the ETag
    // to "v2".
    ASSERT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "doc", "abc", 3, "00000000", "v2"), 0u);
    Tesk::BLOB::INFO info{};
    uint32_t length = 0;
    ASSERT_EQ(Tesk::BLOB::GetInfo(holder.get(), "tmp", "doc", &info, &length), 0u);
    EXPECT_STREQ(info.ETag, "v2");
    // Three bytes written at the start of ten replace those three and do not shorten the BLOB.
    EXPECT_EQ(length, 10u);

    nvsrv::Buffer back;
    // The information request passes as it has no condition, and the first chunk is then refused
    // with 412.
    EXPECT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "doc", back, nullptr, "00000000"), 412u);
    EXPECT_EQ(back.Length(), 0u);
    EXPECT_EQ(ctrlsim::fieldText(blobRequests(4).back(), 68, 64), "00000000") << "ifMatch goes with the chunks";
    EXPECT_EQ(ctrlsim::fieldText(blobRequests(3).back(), 60, 64), "") << "not with the information request";
    EXPECT_EQ(Tesk::BLOB::Delete(holder.get(), "tmp", "doc", "00000000"), 412u);
    EXPECT_EQ(Tesk::BLOB::Delete(holder.get(), "tmp", "doc", "v2"), 0u);
    // With the BLOB gone, a deletion without a condition gives 404 and no longer 412.
    EXPECT_EQ(Tesk::BLOB::Delete(holder.get(), "tmp", "doc", nullptr), 404u);
}

TEST_F(BlobStore, FinalizedBlobRefusesWrites)
{
    sim->controller().blobs().put("tmp", "done", pattern(4));
    ASSERT_EQ(Tesk::BLOB::Finalize(holder.get(), "tmp", "done", nullptr), 0u);
    // The write itself is well formed. It is the finalized state that gives 409, and the stored
    // bytes stay as they were.
    EXPECT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "done", "x", 1, nullptr, nullptr), 409u);
    EXPECT_EQ(stored("tmp", "done").data, pattern(4));
}

TEST_F(BlobStore, InvalidArgumentsNeverReachTheController)
{
    const char data[] = "x";
    EXPECT_EQ(Tesk::BLOB::Create(nullptr, "tmp", "k", nullptr, nullptr), 2u);
    EXPECT_EQ(Tesk::BLOB::Create(holder.get(), "", "k", nullptr, nullptr), 2u);
    EXPECT_EQ(Tesk::BLOB::Delete(holder.get(), "tmp", nullptr, nullptr), 2u);
    EXPECT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "k", nullptr, 1, nullptr, nullptr), 2u);
    EXPECT_EQ(Tesk::BLOB::GetInfo(holder.get(), "tmp", "k", nullptr, nullptr), 2u);
    nvsrv::Buffer back;
    EXPECT_EQ(Tesk::BLOB::Read(holder.get(), nullptr, "k", back, nullptr, nullptr), 2u);
    // A length of 0 succeeds without a packet, whereas a null pointer with a length of 1 is
    // refused above.
    EXPECT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "k", data, 0, nullptr, nullptr), 0u) << "nothing to send";
    // Lengths beyond the packets' 32-bit offsets are refused before the first chunk.
    const size_t beyond = size_t(UINT32_MAX) + 1;
    // The length is 4294967296. Cut to 32 bits it would be 0 and pass for an empty write that
    // succeeds.
    EXPECT_EQ(Tesk::BLOB::Write(holder.get(), "tmp", "k", data, beyond, nullptr, nullptr), 2u);
    EXPECT_EQ(Tesk::BLOB::Redfish(holder.get(), data, beyond, back), 2u);
    TOLM::CMD::BLOB command(holder.get());
    // Calls the command class directly, since Write splits its data and would not pass on a chunk
    // of 3821 bytes. The refusal is a false result, with 22 in TransactionStatus.
    EXPECT_FALSE(command.WriteChunk("tmp", "k", 0, pattern(3821).data(), 3821, nullptr, nullptr));
    EXPECT_EQ(command.TransactionStatus, 22u);
    EXPECT_TRUE(requests(kBlobCommand).empty());
}

// A controller whose chunk answers stop before the length it announced: the read fails at the
// first empty chunk instead of asking for the same offset again.
TEST_F(BlobStore, ReadEndsAtAnEmptyChunkBeforeTheEnd)
{
    // The first request asks for 3820 bytes at offset 0 and gets 3000. The second asks at 3000 and
    // gets none, so it ends the read, and the 3000 bytes already received are dropped.
    sim->controller().blobs().put("tmp", "short", pattern(3000));
    sim->controller().blobs().declareLength("tmp", "short", 5000);
    nvsrv::Buffer back;
    EXPECT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "short", back, nullptr, nullptr), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(back.Length(), 0u);
    EXPECT_EQ(blobRequests(4).size(), 2u);
    EXPECT_EQ(holder->LastStatus, 71);
}

TEST_F(BlobStore, ReadOfMoreThan32MiBFailsBeforeAnyData)
{
    sim->controller().blobs().put("tmp", "huge", Bytes());
    // One byte above the limit is merely announced, not stored. The client must refuse on the
    // information answer, before it reserves memory or asks for a chunk.
    sim->controller().blobs().declareLength("tmp", "huge", 32 * 1024 * 1024 + 1);
    nvsrv::Buffer back;
    EXPECT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "huge", back, nullptr, nullptr), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(requests(kBlobCommand).size(), 1u);
}

// One false chunk length in the course of a read. Answer 1 is the information block, so answer 2
// is the first chunk and answer 3 the second.
struct LengthCase
{
    const char *name;
    int nth;           // the BLOB answer whose length field lies
    uint32_t length;   // what it claims
    long long declared; // the length the information answer gives
};

class BlobAnswerLength : public BlobStore, public ::testing::WithParamInterface<LengthCase>
{
};

TEST_P(BlobAnswerLength, ChunkLengthBeyondTheRequestOrThePacketIsRefused)
{
    sim->controller().blobs().put("tmp", "doc", pattern(5000));
    sim->controller().blobs().declareLength("tmp", "doc", GetParam().declared);
    CFault f = fault(CFault::Field, kBlobCommand, GetParam().length, GetParam().nth);
    // Offset 12 of a chunk's answer holds the number of data bytes it claims to bring.
    f.offset = 12;
    sim->controller().addFault(f);
    nvsrv::Buffer back;
    EXPECT_EQ(Tesk::BLOB::Read(holder.get(), "tmp", "doc", back, nullptr, nullptr), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(back.Length(), 0u);
    EXPECT_EQ(holder->LastStatus, 71);
}

// MoreThanAsked claims one byte above the 3820 requested. BeyondThePacket asks for 6000 - 3820 =
// 2180 bytes and gets the 1180 that are stored, so a claim of 1181 is within the request but one
// past the packet. Huge would wrap to a small number if 16 or more were added to it in 32 bits.
INSTANTIATE_TEST_SUITE_P(Lengths, BlobAnswerLength,
                         ::testing::Values(LengthCase{"MoreThanAsked", 2, 3821, 5000},
                                           LengthCase{"BeyondThePacket", 3, 1181, 6000},
                                           LengthCase{"Huge", 2, 0xFFFFFFF0, 5000}),
                         [](const ::testing::TestParamInfo<LengthCase> &info) { return std::string(info.param.name); });

} // namespace
