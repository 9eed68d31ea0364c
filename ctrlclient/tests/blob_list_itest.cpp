// Listing a namespace through the older BLOB interface against the controller simulator: pages,
// the busy status, the separators and the request layout.
#include "tolm_itest_support.h"

using namespace tolmtest;
using ctrlsim::CListPage;
using ctrlsim::get32;

namespace {

// The tests share the base fixture's holder, sim and clock. Each one starts the simulator itself,
// because some must change its configuration before the start.
class BlobList : public CCommandTest
{
protected:
    // Puts the page size into the scenario before the controller starts. A size below the number
    // of stored keys makes a listing take several commands.
    void startWithPageSize(int size)
    {
        CConfig c = controller();
        c.scenario["blobStore"]["listPageSize"] = size;
        startController(c);
    }

    // Copies each name by its stated length instead of up to a terminator, so an empty name stays
    // an element of its own and a wrong length shows in the comparison.
    static std::vector<std::string> strings(const std::vector<nvsrv::Text> &names)
    {
        std::vector<std::string> out;
        for (const nvsrv::Text &t : names)
            out.emplace_back(t.CStr(), t.Length());
        return out;
    }
};

TEST_F(BlobList, ListAnsweredInTwoPagesYieldsBothInOrder)
{
    // Five keys at three to a page give one page of three names and one of two, hence exactly two
    // list commands.
    startWithPageSize(3);
    for (const char *key : {"a1", "a2", "b1", "b2", "c1"})
        sim->controller().blobs().put("tmp", key, Bytes{1});
    std::vector<nvsrv::Text> names;
    ASSERT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 0u);
    EXPECT_EQ(strings(names), (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1"}));

    const auto sent = requests(kListCommand);
    ASSERT_EQ(sent.size(), 2u);
    // Offset 32 holds how many names to skip: 0 at first, then 3, the number the first page
    // brought. A continuation that did not advance it would fetch the first page again.
    EXPECT_EQ(get32(sent[0], 32), 0u);
    EXPECT_EQ(get32(sent[1], 32), 3u);
    // Fixed layout of the request: the operation at byte 8, the namespace in bytes 16 to 27 and
    // the separator in bytes 28 to 31.
    const Bytes &r = sent[0];
    EXPECT_EQ(r.size(), 80u);
    EXPECT_EQ(r[8], 7);
    EXPECT_EQ(ctrlsim::get16(r, 10), 25);
    EXPECT_EQ(ctrlsim::fieldText(r, 16, 12), "tmp");
    EXPECT_EQ(ctrlsim::fieldText(r, 28, 4), "/");
}

TEST_F(BlobList, EmptyNamespaceListsNothing)
{
    startController();
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 0u);
    EXPECT_TRUE(names.empty());
    // An empty namespace is refused with 2 on the client's side, so the count below still shows
    // just the command of the first call.
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "", names), 2u);
    EXPECT_EQ(requests(kListCommand).size(), 1u);
}

TEST_F(BlobList, NamespaceIsCutToElevenCharacters)
{
    startController();
    std::vector<nvsrv::Text> names;
    // The name has 19 characters and its field 12 bytes, so 11 characters remain with one byte to
    // spare for the terminator. The result is ignored as only the request matters here.
    Tesk::BLOB::List(holder.get(), "namespace-of-twenty", names);
    EXPECT_EQ(ctrlsim::fieldText(requests(kListCommand).at(0), 16, 12), "namespace-o");
}

TEST_F(BlobList, BusyListIsAskedAgainOnceAfterTwoAndAHalfSeconds)
{
    startController();
    sim->controller().blobs().put("tmp", "only", Bytes{1});
    // Status 101 is the busy answer. It meets the first list command, and the repeated one is
    // served from the store.
    sim->controller().addFault(fault(CFault::Status, kListCommand, 101));
    std::vector<nvsrv::Text> names;
    ASSERT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 0u);
    EXPECT_EQ(strings(names), std::vector<std::string>{"only"});
    EXPECT_EQ(requests(kListCommand).size(), 2u);
    EXPECT_EQ(clock.sleeps(2500), 1);
}

TEST_F(BlobList, SecondBusyAnswerFailsWithSix)
{
    startController();
    // The last two arguments make the fault start at the first list command and last for two, so
    // the repeat is busy as well. The client then gives up: two commands, but a single pause
    // between them.
    sim->controller().addFault(fault(CFault::Status, kListCommand, 101, 1, 2));
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 6u);
    EXPECT_EQ(requests(kListCommand).size(), 2u);
    EXPECT_EQ(clock.sleeps(2500), 1);
}

// One scripted listing and the names it must give. A page holds a flag that more pages follow, the
// count of names it claims and the text of the names joined by "/".
struct SplitCase
{
    // Becomes part of the test's name, so it must be unique in the suite and made of letters and
    // digits.
    const char *name;
    std::vector<CListPage> pages;
    std::vector<std::string> names;
};

class BlobListSplit : public BlobList, public ::testing::WithParamInterface<SplitCase>
{
};

TEST_P(BlobListSplit, SeparatorsSplitTheNames)
{
    startController();
    // The answers come from the script, so the namespace needs no stored BLOBs and a page can hold
    // text that real keys would not produce.
    sim->controller().blobs().scriptListPages(GetParam().pages);
    std::vector<nvsrv::Text> names;
    ASSERT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 0u);
    EXPECT_EQ(strings(names), GetParam().names);
}

// The claimed count agrees with the split: "a//b" counts 3 because the empty name between the
// separators is one, while "a/b/" counts 2 because nothing follows the last separator.
INSTANTIATE_TEST_SUITE_P(
    Texts, BlobListSplit,
    ::testing::Values(SplitCase{"TwoSeparatorsAddAnEmptyName", {{0, 3, "a//b"}}, {"a", "", "b"}},
                      SplitCase{"TrailingSeparatorAddsNone", {{0, 2, "a/b/"}}, {"a", "b"}},
                      SplitCase{"EmptyTextAddsNothing", {{0, 0, ""}}, {}},
                      SplitCase{"PagesFollowTheirOwnCounts", {{1, 2, "x/y"}, {0, 1, "z"}}, {"x", "y", "z"}}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

TEST_F(BlobList, MoreToComeWithoutNamesFailsInsteadOfAskingForever)
{
    startController();
    // A page without names leaves the skip count where it was, so the next request would equal the
    // last. Three pages are scripted so that a client that kept asking would be seen in the count
    // of commands.
    sim->controller().blobs().scriptListPages({{1, 0, ""}, {1, 0, ""}, {1, 0, ""}});
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(requests(kListCommand).size(), 1u);
    EXPECT_TRUE(names.empty());
}

TEST_F(BlobList, AContinuationThatRepeatsANameFails)
{
    startController();
    // The repeat shows only once the second page is in, hence two commands. The "a" taken from the
    // first page is dropped with the failure.
    sim->controller().blobs().scriptListPages({{1, 1, "a"}, {1, 1, "a"}, {1, 1, "a"}});
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(requests(kListCommand).size(), 2u);
    EXPECT_TRUE(names.empty());
}

TEST_F(BlobList, AListingPastTheBoundOfNamesFails)
{
    startController();
    std::vector<CListPage> pages;
    const size_t perPage = 500;
    // Scripts more pages than the client may ask for. With a bound of 1000 names it would make
    // pages 0 to 3, and the client would stop at the third, the first to pass the bound.
    for (size_t page = 0; page * perPage <= Tesk::BLOB::MaxListNames + perPage; ++page) {
        std::string text;
        // Running numbers keep every name distinct. A repeated one would fail the listing earlier,
        // for another reason.
        for (size_t i = 0; i < perPage; ++i)
            text += (i ? "/" : "") + std::to_string(page * perPage + i);
        pages.push_back({1, static_cast<uint32_t>(perPage), text});
    }
    sim->controller().blobs().scriptListPages(pages);
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(requests(kListCommand).size(), Tesk::BLOB::MaxListNames / perPage + 1);
    EXPECT_TRUE(names.empty());
}

TEST_F(BlobList, FailedSecondPageLeavesNoNames)
{
    // One name to a page makes "b" need a second command, and the fault meets that one. Its status
    // 604 reaches the caller as 404, and the "a" already received must not remain.
    startWithPageSize(1);
    sim->controller().blobs().put("tmp", "a", Bytes{1});
    sim->controller().blobs().put("tmp", "b", Bytes{1});
    sim->controller().addFault(fault(CFault::Status, kListCommand, 604, 2));
    std::vector<nvsrv::Text> names;
    EXPECT_EQ(Tesk::BLOB::List(holder.get(), "tmp", names), 404u);
    EXPECT_TRUE(names.empty());
}

} // namespace
