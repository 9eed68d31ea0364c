// The controller information commands against the controller simulator: status, firmware version
// text, security state, pass string and repository file downloads.
#include "controllerinfo.h"
#include "tolm_itest_support.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <dirent.h>

using namespace tolmtest;
using ctrlsim::get32;

namespace {

// requests() picks packets by these codes and fault() is aimed by them, so a command sent under
// another code would be missed by both.
const uint16_t kStatusCommand = 0x0002;
const uint16_t kOemCommand = 0x0129;
const uint16_t kPlainType = 2; // a channel type without security

// The packed build date of year bits 32, month 9 and day 15, above a build number.
const uint32_t kBuild20220915 = (((32u << 10) | (9u << 6) | (15u << 1)) << 16) | 0x0123;

class TolmInfo : public CCommandTest
{
protected:
    // Only the version fields differ from the secured default. They are set before the start
    // because the simulator gets its configuration there, and the holder channel is opened
    // straight after.
    void startWith(int major, int minor, uint32_t build)
    {
        CConfig c = controller();
        c.firmwareMajor = major;
        c.firmwareMinor = minor;
        c.buildValue = build;
        startController(c);
    }
};

TEST_F(TolmInfo, FirmwareVersionTextCarriesTheBuildDate)
{
    startWith(2, 7, kBuild20220915);
    EXPECT_STREQ(Tesk::GetFirmwareVersionString(holder.get()).CStr(), "Tesk 5 version 2.07 (09/15/2022)");
    Tesk::FIRMWARE_VERSION v{};
    ASSERT_TRUE(Tesk::GetFirmwareVersion(holder.get(), &v));
    EXPECT_EQ(v.Generation, 5u);
    EXPECT_EQ(v.Major, 2u);
    EXPECT_EQ(v.Minor, 7u);
    EXPECT_EQ(v.Year, 2022u);
    EXPECT_EQ(v.Month, 9u);
    EXPECT_EQ(v.Day, 15u);
    // Generation, major and minor take one byte each from the top: 5, 2 and 7 give 0x05020700.
    EXPECT_EQ(Tesk::GetFirmwareVersionNumber(holder.get()), 0x05020700u);
    const Bytes r = requests(kStatusCommand).back();
    EXPECT_EQ(r.size(), 8u);
}

// Without a build value the text loses the date together with its parentheses, while the
// structured call still succeeds and leaves the year at 0.
TEST_F(TolmInfo, BuildValueZeroGivesNoDate)
{
    startWith(1, 40, 0);
    EXPECT_STREQ(Tesk::GetFirmwareVersionString(holder.get()).CStr(), "Tesk 5 version 1.40");
    Tesk::FIRMWARE_VERSION v{};
    ASSERT_TRUE(Tesk::GetFirmwareVersion(holder.get(), &v));
    EXPECT_EQ(v.Year, 0u);
}

TEST_F(TolmInfo, OperationWithoutChannelRunsOnItsOwn)
{
    startWith(3, 5, 0);
    // Counted after the holder is open, so that a rise can come only from the call without a
    // channel.
    const int before = sim->controller().connections(-1);
    EXPECT_STREQ(Tesk::GetFirmwareVersionString(nullptr).CStr(), "Tesk 5 version 3.05");
    EXPECT_GT(sim->controller().connections(-1), before);
    EXPECT_EQ(Tesk::GetGeneration(nullptr), 5u);
}

struct StateCase
{
    const char *name;
    int generationCode;
    int generationNumber;
    int securityState;
    uint32_t expected;
};

// Each case starts its own controller, so the generation and state are in place before the channel
// opens.
class TolmSecurityState : public TolmInfo, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(TolmSecurityState, SecurityStateFollowsTheGeneration)
{
    CConfig c = controller();
    c.generationCode = GetParam().generationCode;
    c.generationNumber = GetParam().generationNumber;
    c.securityState = GetParam().securityState;
    start(c);
    // The test uses start() and opens this channel itself, because startController() would open
    // one of type 0 into the holder.
    TOLM::Channel plain(kPlainType);
    EXPECT_EQ(Tesk::GetSecurityState(&plain), GetParam().expected);
}

// Code 6 with number 5 or 6 returns the configured state. The other cases give 3 whatever is
// configured, and use 7 and 6 so that a state passed through would show. The names become test
// name suffixes, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    States, TolmSecurityState,
    ::testing::Values(StateCase{"Generation3", 5, 0, 7, 3}, StateCase{"Generation5", 6, 5, 7, 7},
                      StateCase{"CodeWithoutNumberIsGeneration3", 7, 0, 6, 3}, StateCase{"Generation6", 6, 6, 4, 4}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST_F(TolmInfo, SecurityStateOfAControllerThatDoesNotAnswerIsZero)
{
    startController();
    // Added once the holder is open, so opening it is not disturbed. A result of 0 alone does not
    // tell why the call failed; LastStatus does.
    sim->controller().addFault(fault(CFault::Drop, kStatusCommand, 0, 1, 0));
    EXPECT_EQ(Tesk::GetSecurityState(holder.get()), 0u);
    EXPECT_NE(holder->LastStatus, 0) << "the reset could not reach the controller either";
}

TEST_F(TolmInfo, AStatusAnswerIsReadOnlyAsFarAsItHoldsTheFields)
{
    // 68 bytes end before the code: read as zero, it would make an old controller in the
    // Production state. Older controllers' answers need only their generation's fields.
    struct Case { int code; int number; int length; uint32_t state; int lastStatus; };
    // The configured state is 4, so 4 means it was really read, 3 comes from an older generation
    // and 0 from a refused answer. For 6/5, 72 bytes are one too few and 73 suffice, yet 6/4 is
    // content with 72 because its state is not read from the answer.
    for (const Case c : {Case{6, 5, 68, 0, QUIBERR_ProtocolError}, Case{6, 5, 71, 0, QUIBERR_ProtocolError},
                         Case{6, 5, 72, 0, QUIBERR_ProtocolError}, Case{6, 5, 73, 4, 0}, Case{4, 0, 69, 3, 0},
                         Case{5, 0, 69, 3, 0}, Case{6, 4, 72, 3, 0}}) {
        CConfig config = controller();
        config.securityState = 4;
        config.generationCode = c.code;
        config.generationNumber = c.number;
        CFault cut = fault(CFault::Wire, kStatusCommand, 0, 1, 0);
        cut.size = c.length;
        cut.length = c.length;
        // The fault is part of the configuration, so it is in force before the channel opens.
        config.faults = {cut};
        start(config);
        TOLM::Channel plain(kPlainType);
        EXPECT_EQ(Tesk::GetSecurityState(&plain), c.state) << c.code << "/" << c.number << ", " << c.length;
        EXPECT_EQ(plain.LastStatus, c.lastStatus) << c.code << "/" << c.number << ", " << c.length;
        // The channel's scope ends only after TearDown(), so it is closed by hand first. Each
        // round needs a fresh simulator. The framework calls TearDown() again after the last
        // round, so it must bear being run twice.
        plain.Close();
        TearDown();
    }
}

TEST_F(TolmInfo, PassStringComesFromTheLegacyFlashCommand)
{
    startController();
    EXPECT_STREQ(Tesk::GetPassString(holder.get()).CStr(), "SIM-PASS-0001");
    // at() throws when no such request arrived, which fails the test instead of reading past the
    // end.
    const Bytes r = requests(0x0050).at(0);
    EXPECT_EQ(r.size(), 12u);
    EXPECT_EQ(get32(r, 8), 4u);
}

class TolmRepository : public CCommandTest
{
protected:
    // The controller must run before its repository directory can be set. The target is only a
    // path here; no file exists there until a test writes or downloads one.
    void SetUp() override
    {
        startController();
        repository = root.make("/repository").toStdString();
        target = root.make("/staging").toStdString() + "/component.zip";
        sim->controller().info().setRepositoryDirectory(repository);
    }

    void publish(const std::string &name, const Bytes &content)
    {
        nvsrvtest::writeFile(repository + "/" + name, content);
    }

    // Chunk requests and the reset request share this command, so the counts in the tests include
    // both.
    std::vector<Bytes> transfers() const { return requests(kOemCommand); }

    // The names in the staging directory: a failed download leaves none there.
    std::vector<std::string> stagingFiles() const
    {
        // Names come in directory order, unsorted, so comparisons are exact only for at most one
        // file.
        std::vector<std::string> names;
        DIR *dir = opendir(root.make("/staging").toLocal8Bit().constData());
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
        return names;
    }

    // Needs at least one transfer. The name field fills bytes 24 to 151, the rest of a 152-byte
    // request.
    void expectResetLast() const
    {
        const Bytes last = transfers().back();
        EXPECT_EQ(get32(last, 8), 7u);
        EXPECT_EQ(get32(last, 16), 0u);
        EXPECT_EQ(ctrlsim::fieldText(last, 24, 128), "") << "the reset request";
    }

    std::string repository;
    std::string target;
};

struct DownloadCase
{
    size_t size;
    std::vector<uint32_t> offsets;
};

class TolmDownload : public TolmRepository, public ::testing::WithParamInterface<DownloadCase>
{
};

TEST_P(TolmDownload, FileArrivesInChunksOf2048)
{
    // The pattern tells chunks apart: byte 0 is 0 and byte 2048 is 8. With i * 7 alone it would
    // repeat every 256 bytes, and swapped chunks would go unnoticed.
    const Bytes content = pattern(GetParam().size);
    publish("component.zip", content);
    ASSERT_EQ(Tesk::GetFileFromRepo(holder.get(), "component.zip", target.c_str()), 0);
    EXPECT_EQ(nvsrvtest::readFile(target), std::string(content.begin(), content.end()));
    std::vector<uint32_t> offsets;
    for (const Bytes &r : transfers()) {
        EXPECT_EQ(r.size(), 152u);
        EXPECT_EQ(ctrlsim::fieldText(r, 24, 128), "component.zip");
        offsets.push_back(get32(r, 16));
    }
    // The list covers every transfer, so it also shows that no reset request follows a success.
    EXPECT_EQ(offsets, GetParam().offsets);
    EXPECT_EQ(stagingFiles(), std::vector<std::string>{"component.zip"});
}

// Only a chunk shorter than 2048 ends a download. 4096 bytes fill two chunks, so a third request
// at 4096 is needed to learn that nothing is left, while 2049 bytes end with a one-byte second
// chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, TolmDownload,
                         ::testing::Values(DownloadCase{4096, {0, 2048, 4096}}, DownloadCase{100, {0}},
                                           DownloadCase{2049, {0, 2048}}));

TEST_F(TolmRepository, MissingFileFailsWithTheResetRequest)
{
    nvsrvtest::DebugCapture log(root.path().toStdString() + "/debug.log");
    EXPECT_EQ(Tesk::GetFileFromRepo(holder.get(), "absent.zip", target.c_str()), 1);
    // The refused file request and the reset.
    EXPECT_EQ(transfers().size(), 2u);
    expectResetLast();
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_NE(log.text().find("Tesk::GetFileFromRepo: Command failed (604)\n"), std::string::npos);
}

TEST_F(TolmRepository, FailureMidwayLeavesTheOldFileAndNoPart)
{
    publish("component.zip", pattern(5000));
    nvsrvtest::writeFile(target, "previous");
    // The second chunk request is dropped, when 2048 of the 5000 bytes have already come. That
    // part must not have touched the target.
    sim->controller().addFault(fault(CFault::Drop, kOemCommand, 0, 2));
    EXPECT_EQ(Tesk::GetFileFromRepo(holder.get(), "component.zip", target.c_str()), 1);
    EXPECT_EQ(nvsrvtest::readFile(target), "previous");
    EXPECT_EQ(stagingFiles(), std::vector<std::string>{"component.zip"});
    EXPECT_EQ(transfers().size(), 2u) << "no reset-and-retry: the reset request finds the channel broken";
}

TEST_F(TolmRepository, AFullFileSystemStopsTheDownloadAndRemovesThePart)
{
    publish("component.zip", pattern(20000));
    // The process may write no file past 6,000 bytes: the file system is full for it.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
    // error the download can handle.
    const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    full.rlim_cur = 6000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const int rc = Tesk::GetFileFromRepo(holder.get(), "component.zip", target.c_str());
    // Restored before the checks, because the limit holds for every file this process writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(stagingFiles().empty());
    // A whole download takes ten requests, nine full chunks and 1568 bytes. The third chunk
    // already passes the limit, at 6144 bytes.
    EXPECT_LT(transfers().size(), 10u) << "the write failed as the chunks came, not at the end";
    expectResetLast();
}

TEST_F(TolmRepository, EmptyFirstChunkIsAskedForThreeTimes)
{
    publish("component.zip", Bytes());
    EXPECT_EQ(Tesk::GetFileFromRepo(holder.get(), "component.zip", target.c_str()), 1);
    const auto sent = transfers();
    // Three requests for the file and the reset. An empty chunk ends a download only after data
    // has come; as the first one it is a failure.
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ctrlsim::fieldText(sent[i], 24, 128), "component.zip");
    expectResetLast();
    EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(TolmRepository, ChunkLengthOver2048IsRefused)
{
    publish("component.zip", pattern(3000));
    // The code argument carries the value put into the answer at offset 24: 2049, one more than a
    // chunk may hold.
    CFault f = fault(CFault::Field, kOemCommand, 2049);
    f.offset = 24;
    sim->controller().addFault(f);
    EXPECT_EQ(Tesk::GetFileFromRepo(holder.get(), "component.zip", target.c_str()), 1);
    EXPECT_EQ(transfers().size(), 2u);
    expectResetLast();
    EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(TolmRepository, DestinationThatCannotBeCreatedFails)
{
    publish("component.zip", pattern(10));
    const std::string missing = root.path().toStdString() + "/no/such/dir/file";
    EXPECT_EQ(Tesk::GetFileFromRepo(holder.get(), "component.zip", missing.c_str()), 1);
    // The reset is sent even though the failure is on the local side.
    expectResetLast();
}

} // namespace
