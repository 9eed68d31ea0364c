// The blackbox feeder interface against the controller simulator: the requests of the feeder
// calls, argument checks, sequence numbers, the reset-and-retry and the file store.
#include "blackbox.h"
#include "tolm_itest_support.h"

#include <functional>

using namespace tolmtest;
using ctrlsim::get16;
using ctrlsim::get32;

namespace {

// Bit 25 alone. Bit 27 has to stay clear, because RegisterBlackboxFeeder refuses it.
const uint32_t kVynFlags = 0x02000000;

// Builds one 96-byte description, the unit in which DescribeBlackboxCode and DescribeBlackboxField
// count their lists. The bytes not set here stay zero, so a test can compare the whole block with
// what was sent.
Bytes description(uint8_t kind, uint8_t code, uint8_t index)
{
    Bytes d(96, 0);
    d[0] = kind;
    d[2] = code;
    d[3] = index;
    d[8] = 'X';
    return d;
}

// Runs the library against a simulated controller. Tests look at both ends: the raw requests
// through sent(), and what the simulator stored through sim->controller().
class BlackboxFeeder : public CCommandTest
{
protected:
    void SetUp() override
    {
        // The simulator is started before the library is initialised. A result other than 1 ends
        // the test here, before its body makes calls on an uninitialised library.
        start(controller());
        ASSERT_EQ(InitBlackboxLibrary(), 1);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the library goes down while the base fixture is still in place.
        TerminateBlackboxLibrary();
        CCommandTest::TearDown();
    }

    // Requests that reached service 17, oldest first. A refused call is recognised by this list
    // keeping its size.
    std::vector<Bytes> sent() const { return requests(0, 17); }

    // Leaves two requests in sent(), the allocation and the registration, so tests that use it
    // look at the last request or compare sizes. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    uint32_t registerVyn()
    {
        const int number = AllocateBlackboxClass("VYN");
        uint32_t handle = 0;
        EXPECT_EQ(RegisterBlackboxFeeder("VYN", number, kVynFlags, 976, &handle), 0);
        return handle;
    }

    // The request's group, operation and the 32-bit fields at the offsets.
    static std::vector<uint32_t> fields(const Bytes &r, std::initializer_list<size_t> offsets)
    {
        // Group and operation always lead the result, so an empty offset list still gives two
        // values, such as {2, 13} for an allocation.
        std::vector<uint32_t> out{get32(r, 8), get32(r, 12)};
        for (size_t at : offsets)
            out.push_back(get32(r, at));
        return out;
    }
};

TEST_F(BlackboxFeeder, FeederCallsSendTheirFields)
{
    const int number = AllocateBlackboxClass("VYN");
    ASSERT_EQ(number, 1);
    uint32_t handle = 0;
    ASSERT_EQ(RegisterBlackboxFeeder("VYN", number, kVynFlags, 976, &handle), 0);
    ASSERT_NE(handle, 0u);
    // Both descriptions carry code 7, the code selected below for the record.
    const Bytes code = description(0x84, 7, 0), field = description(0x8C, 7, 2);
    EXPECT_EQ(DescribeBlackboxCode(handle, 96, code.data()), 0);
    EXPECT_EQ(DescribeBlackboxField(handle, 96, field.data()), 0);
    // LogBlackboxData has no code argument. The record gets code 7 from this earlier call, so the
    // selection has to come before the logging.
    EXPECT_EQ(SetBlackboxFeederCode(handle, 7), 0);
    const Bytes record = pattern(40);
    EXPECT_EQ(LogBlackboxData(handle, record.data(), 40), 0);
    EXPECT_EQ(UnregisterBlackboxFeeder(handle), 0);

    const auto r = sent();
    // One request for each of the seven calls, in call order, so the indexes below follow the
    // sequence above.
    ASSERT_EQ(r.size(), 7u);
    for (const Bytes &request : r) {
        // The size does not depend on the payload: a 40-byte record travels in the same 1008 bytes
        // as a class name.
        EXPECT_EQ(request.size(), 1008u);
        EXPECT_EQ(get16(request, 4), 0);
    }
    EXPECT_EQ(fields(r[0], {}), (std::vector<uint32_t>{2, 13}));
    EXPECT_EQ(ctrlsim::fieldText(r[0], 20, 32), "VYN");
    // The zero at offset 60 marks a plain feeder; an array feeder sends its element count there.
    EXPECT_EQ(fields(r[1], {48, 52, 56, 60}), (std::vector<uint32_t>{2, 1, 1, kVynFlags, 976, 0}));
    EXPECT_EQ(ctrlsim::fieldText(r[1], 16, 32), "VYN");
    // Code and field descriptions share operation 4 and differ in the value at offset 20, 2 for a
    // code and 3 for a field. Offset 24 holds the byte length and the descriptions start at 28.
    EXPECT_EQ(fields(r[2], {16, 20, 24}), (std::vector<uint32_t>{2, 4, handle, 2, 96}));
    EXPECT_EQ(ctrlsim::slice(r[2], 28, 96), code);
    EXPECT_EQ(fields(r[3], {16, 20, 24}), (std::vector<uint32_t>{2, 4, handle, 3, 96}));
    EXPECT_EQ(ctrlsim::slice(r[3], 28, 96), field);
    EXPECT_EQ(fields(r[4], {16, 20, 28}), (std::vector<uint32_t>{2, 3, handle, 2, 7}));
    // Offset 20 is the record length, and the data starts at 32, after two words that are zero for
    // a plain record.
    EXPECT_EQ(fields(r[5], {16, 20, 24, 28}), (std::vector<uint32_t>{2, 6, handle, 40, 0, 0}));
    EXPECT_EQ(ctrlsim::slice(r[5], 32, 40), record);
    EXPECT_EQ(fields(r[6], {16}), (std::vector<uint32_t>{2, 2, handle}));

    // The record outlives its feeder: it is still stored after the unregister has emptied the
    // feeder list.
    const auto records = sim->controller().blackbox().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, 7u);
    EXPECT_EQ(records[0].data, record);
    EXPECT_TRUE(sim->controller().blackbox().feeders().empty());
}

TEST_F(BlackboxFeeder, SequenceStartsAtOneAndWraps)
{
    // The counter is advanced before it is stamped, so 0 yields 1 and 65534 yields 65535. The next
    // request carries 0 in the 16-bit field at offset 2; zero is not skipped on wrapping. The
    // counter is global, hence the explicit start value.
    BlackboxSequenceCounter = 0;
    AllocateBlackboxClass("A");
    BlackboxSequenceCounter = 65534;
    AllocateBlackboxClass("B");
    AllocateBlackboxClass("C");
    std::vector<uint16_t> sequences;
    for (const Bytes &r : sent())
        sequences.push_back(get16(r, 2));
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 65535, 0}));
}

TEST_F(BlackboxFeeder, RecordOf976BytesIsSentAnd977Refused)
{
    const uint32_t handle = registerVyn();
    // The buffer really holds 977 bytes, so the second call is refused for its length alone. With
    // data at offset 32, 976 bytes fill the 1008-byte request exactly (32 + 976).
    const Bytes record = pattern(977);
    EXPECT_EQ(LogBlackboxData(handle, record.data(), 976), 0);
    const size_t before = sent().size();
    EXPECT_EQ(LogBlackboxData(handle, record.data(), 977), -1);
    EXPECT_EQ(sent().size(), before);
    ASSERT_EQ(sim->controller().blackbox().records().size(), 1u);
    EXPECT_EQ(sim->controller().blackbox().records()[0].data.size(), 976u);
}

TEST_F(BlackboxFeeder, TextIsSentWithItsTerminatingZero)
{
    const uint32_t handle = registerVyn();
    EXPECT_EQ(LogBlackboxText(handle, "abc"), 0);
    const Bytes r = sent().back();
    // Three characters and the terminator make a length of 4.
    EXPECT_EQ(get32(r, 20), 4u);
    EXPECT_EQ(ctrlsim::slice(r, 32, 4), (Bytes{'a', 'b', 'c', 0}));
}

TEST_F(BlackboxFeeder, DescriptionListsComeInWholeDescriptions)
{
    const uint32_t handle = registerVyn();
    // Same code, different index: the simulator files both under code 1 as two separate fields.
    Bytes two = description(0x8C, 1, 0);
    const Bytes second = description(0x8C, 1, 1);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(DescribeBlackboxField(handle, 192, two.data()), 0);
    EXPECT_EQ(sim->controller().blackbox().feeders().at(0).fields.at(1).size(), 2u);
    const size_t before = sent().size();
    // 100 is not a multiple of 96. The list is refused as a whole, and its complete first
    // description is not sent either.
    EXPECT_EQ(DescribeBlackboxField(handle, 100, two.data()), -1);
    EXPECT_EQ(sent().size(), before);
}

TEST_F(BlackboxFeeder, ArrayFeederSetsBit27WhichPlainFeedersRefuse)
{
    const int number = AllocateBlackboxClass("VYN");
    uint32_t handle = 0;
    EXPECT_EQ(RegisterBlackboxArrayFeeder("ARR", number, kVynFlags, 16, 4, &handle), 0);
    // The caller passes 0x02000000 and the library adds 0x08000000, so 0x0A000000 is sent, with
    // the count 4 at offset 60.
    EXPECT_EQ(fields(sent().back(), {52, 60}), (std::vector<uint32_t>{2, 1, kVynFlags | (1u << 27), 4}));
    const size_t before = sent().size();
    EXPECT_EQ(RegisterBlackboxFeeder("BAD", number, 1u << 27, 16, &handle), -1);
    EXPECT_EQ(sent().size(), before);
}

// The name becomes the suffix of the test name, so it must be unique and made of letters and
// digits.
struct RefusedCase
{
    const char *name;
    std::function<int()> call;
};

class BlackboxRefused : public BlackboxFeeder, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(BlackboxRefused, ArgumentIsRefusedUnsent)
{
    // The result -1 alone would not prove a local refusal, since failed exchanges return it too;
    // the empty request list does. It also requires that SetUp sends nothing to service 17.
    EXPECT_EQ(GetParam().call(), -1);
    EXPECT_TRUE(sent().empty());
}

// Valid data and output targets, so a case fails for the argument it names. They have static
// storage because the lambdas below capture nothing.
const uint8_t kData[8] = {};
uint32_t g_handle = 0;
BLACKBOX_DIR_ENTRY g_entry;

// Handle 1 was never issued here; it merely passes the zero check. ElevenDescriptions claims 1056
// bytes (11 × 96) over the 8 bytes of kData, so the length must be refused before the data is
// read. At offset 28 it would not fit in 1008 bytes anyway.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BlackboxRefused,
    ::testing::Values(RefusedCase{"NullClassName", [] { return AllocateBlackboxClass(nullptr); }},
                      RefusedCase{"ClassZero", [] { return RegisterBlackboxFeeder("F", 0, 0, 1, &g_handle); }},
                      RefusedCase{"Class256", [] { return RegisterBlackboxFeeder("F", 256, 0, 1, &g_handle); }},
                      RefusedCase{"SizeZero", [] { return RegisterBlackboxFeeder("F", 1, 0, 0, &g_handle); }},
                      RefusedCase{"NoHandleOut", [] { return RegisterBlackboxFeeder("F", 1, 0, 1, nullptr); }},
                      RefusedCase{"CountZero", [] { return RegisterBlackboxArrayFeeder("F", 1, 0, 1, 0, &g_handle); }},
                      RefusedCase{"HandleZero", [] { return UnregisterBlackboxFeeder(0); }},
                      RefusedCase{"Code256", [] { return SetBlackboxFeederCode(1, 256); }},
                      RefusedCase{"NoData", [] { return LogBlackboxData(1, nullptr, 4); }},
                      RefusedCase{"NegativeInstance", [] { return LogBlackboxDataInstance(1, -1, 0, kData, 4); }},
                      RefusedCase{"NegativeField", [] { return LogBlackboxDataInstance(1, 0, -1, kData, 4); }},
                      RefusedCase{"ElevenDescriptions", [] { return DescribeBlackboxCode(1, 1056, kData); }},
                      RefusedCase{"NegativeFilterCount", [] { return SetBlackboxFilter(1, 0, -1, nullptr); }},
                      RefusedCase{"FiltersWithoutList", [] { return SetBlackboxFilter(1, 0, 1, nullptr); }},
                      RefusedCase{"Filters246", [] {
                                      // A real list of full length, so the count is what gets
                                      // refused.
                                      static const uint32_t filters[246] = {};
                                      return SetBlackboxFilter(1, 0, 246, filters);
                                  }},
                      RefusedCase{"SeekOrigin3", [] { return SeekBlackboxFile(1, 0, 3); }},
                      RefusedCase{"ReadLengthZero", [] {
                                      uint8_t b[4];
                                      return ReadBlackboxFile(1, b, 0);
                                  }},
                      RefusedCase{"WriteLengthZero", [] { return WriteBlackboxFile(1, kData, 0); }},
                      RefusedCase{"NullFileName", [] { return OpenBlackboxFile(nullptr, "r"); }},
                      RefusedCase{"DirHandleZero", [] { return ReadBlackboxDir(0, &g_entry); }}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST_F(BlackboxFeeder, RefusedRecordKeepsTheControllersResult)
{
    const uint32_t handle = registerVyn();
    ctrlsim::CBlackboxScript refuse;
    // A result from the controller comes back unchanged, here 12, which keeps it apart from the -1
    // of local failures. The script covers one request: the second log succeeds on the same
    // handle.
    refuse.result = 12;
    sim->controller().blackbox().script(refuse);
    EXPECT_EQ(LogBlackboxData(handle, kData, 8), 12);
    EXPECT_TRUE(sim->controller().blackbox().records().empty());
    EXPECT_EQ(LogBlackboxData(handle, kData, 8), 0);
}

TEST_F(BlackboxFeeder, DroppedConnectionIsResetAndTheRequestSentAgain)
{
    CFault drop = fault(CFault::Drop, 0);
    // Limits the fault to blackbox traffic, so the drop hits the allocation.
    drop.service = 17;
    sim->controller().addFault(drop);
    EXPECT_EQ(AllocateBlackboxClass("VYN"), 1);
    // The simulator saw the request twice, while the caller gets an ordinary class number from a
    // single call.
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(BlackboxFeeder, FileStoreReadsWritesAndListsItsFiles)
{
    const int file = OpenBlackboxFile("audit.txt", "w");
    ASSERT_GT(file, 0);
    const Bytes data = pattern(600);
    // A short count is not an error. The last 88 of the 600 bytes are not stored, as the file size
    // of 512 below confirms, so a caller must send the rest itself.
    EXPECT_EQ(WriteBlackboxFile(file, data.data(), 600), 512) << "at most 512 bytes a request";
    // Writing moved the position to 512; without the seek the read would start at the end of the
    // file.
    EXPECT_EQ(SeekBlackboxFile(file, 0, 0), 0);
    uint8_t back[1000] = {};
    EXPECT_EQ(ReadBlackboxFile(file, back, sizeof back), 512);
    EXPECT_EQ(Bytes(back, back + 512), Bytes(data.begin(), data.begin() + 512));
    EXPECT_EQ(CloseBlackboxFile(file), 0);
    EXPECT_EQ(GetBlackboxFileSize("audit.txt"), 512);

    const int dir = OpenBlackboxDir("/");
    ASSERT_GT(dir, 0);
    BLACKBOX_DIR_ENTRY entry{};
    EXPECT_EQ(ReadBlackboxDir(dir, &entry), 0);
    EXPECT_STREQ(entry.Name, "audit.txt");
    // The length excludes the terminating zero: "audit.txt" has 9 characters.
    EXPECT_EQ(entry.NameLength, 9);
    // -3 means the end of the directory, distinct from the -1 of a failure. After a rewind the
    // same entry is returned again.
    EXPECT_EQ(ReadBlackboxDir(dir, &entry), -3);
    EXPECT_EQ(RewindBlackboxDir(dir), 0);
    EXPECT_EQ(ReadBlackboxDir(dir, &entry), 0);
    EXPECT_EQ(CloseBlackboxDir(dir), 0);
    EXPECT_EQ(ChangeBlackboxDir("/"), 0);

    EXPECT_EQ(DeleteBlackboxFile("audit.txt"), 0);
    EXPECT_EQ(GetBlackboxFileSize("audit.txt"), -1);
    // Opening for reading does not create a missing file.
    EXPECT_EQ(OpenBlackboxFile("audit.txt", "r"), -1);
}

// The next blackbox answer cut to `length` bytes, its size field with it.
void cutNextAnswer(ctrlsim::CController &controller, int length)
{
    CFault cut = fault(CFault::Wire, 0);
    cut.service = 17;
    // Both values are equal, so the short answer agrees with its own size field and the failure
    // has to come from the check on the fields read.
    cut.size = length;
    cut.length = length;
    controller.addFault(cut);
}

TEST_F(BlackboxFeeder, AnAnswerEndingBeforeTheFieldsReadIsAFailure)
{
    // The file and the directory handle are prepared before any answer is cut, so the cases below
    // fail for the cut and not for a missing file.
    const int file = OpenBlackboxFile("audit.txt", "w");
    ASSERT_GT(file, 0);
    ASSERT_EQ(CloseBlackboxFile(file), 0);
    const int dir = OpenBlackboxDir("/");
    ASSERT_GT(dir, 0);

    struct Case { const char *name; int length; std::function<int()> call; };
    // Recognisable starting values, here and in entry.NameLength, show afterwards that a failed
    // call left its outputs alone.
    uint32_t handle = 77;
    BLACKBOX_DIR_ENTRY entry{};
    entry.NameLength = 5;
    const Case cases[] = {
        {"AllocateWithoutResult", 8, [] { return AllocateBlackboxClass("VYN"); }},
        {"RegisterWithoutHandle", 12, [&handle] { return RegisterBlackboxFeeder("VYN", 1, kVynFlags, 976, &handle); }},
        {"OpenWithoutHandle", 20, [] { return OpenBlackboxFile("audit.txt", "r"); }},
        {"SizeWithoutSize", 68, [] { return GetBlackboxFileSize("audit.txt"); }},
        {"DirectoryEntryCut", 100, [dir, &entry] { return ReadBlackboxDir(dir, &entry); }},
    };
    for (const Case &c : cases) {
        // Added right before the call, since a cut is used up by one answer.
        cutNextAnswer(sim->controller(), c.length);
        EXPECT_EQ(c.call(), -1) << c.name;
    }
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(entry.NameLength, 5);
    // The controller had already moved past the entry when its answer was cut. After such a -1,
    // reading on skips an entry; a rewind is needed to see it again.
    EXPECT_EQ(ReadBlackboxDir(dir, &entry), -3) << "the cut answer took the only entry";
}

// Returns 0 when initialisation does not report 1 and the allocation gives -1. Terminating after a
// failed initialisation is part of the sequence.
const channeltest::CChildJob kWithoutTheChannelModule("WithoutTheChannelModule", [](channeltest::CSkippingClock &) {
    const bool initialised = InitBlackboxLibrary() == 1;
    const int allocated = AllocateBlackboxClass("VYN");
    TerminateBlackboxLibrary();
    return !initialised && allocated == -1 ? 0 : 1;
});

// A plain test without the fixture, whose SetUp insists on a successful initialisation.
TEST(BlackboxModule, WithoutTheChannelModuleNothingIsSent)
{
    const int status = channeltest::inChild(kWithoutTheChannelModule);
    EXPECT_EQ(status, 0);
}

} // namespace
