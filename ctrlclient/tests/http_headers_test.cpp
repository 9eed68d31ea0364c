// Header lists of the HTTP client.
#include "http.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using nvsrv::HttpHeaders;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs entries(const HttpHeaders &headers)
{
    Pairs pairs;
    for (size_t i = 0; i < headers.Count(); ++i)
        pairs.emplace_back(headers.At(i).name.CStr(), headers.At(i).value.CStr());
    return pairs;
}

TEST(HttpHeadersTest, ReplaceKeepsThePositionOfAnEntryOfAnyCase)
{
    HttpHeaders h;
    h.Add("Accept", "*/*");
    h.Add("x-auth-token", "old");
    h.Add("Host", "h");
    h.Set("X-Auth-Token", "  new", true);
    EXPECT_EQ(entries(h), (Pairs{{"Accept", "*/*"}, {"x-auth-token", "new"}, {"Host", "h"}}));
}

TEST(HttpHeadersTest, MultiValueNamesGetAnotherEntry)
{
    for (const char *name : {"Via", "cookie", "Set-Cookie", "CONNECTION", "Server-Timing"}) {
        HttpHeaders h;
        h.Add(name, "a");
        h.Set(name, "b", true);
        EXPECT_EQ(entries(h), (Pairs{{name, "a"}, {name, "b"}})) << name;
        EXPECT_TRUE(HttpHeaders::IsMultiValueHeader(name));
    }
    EXPECT_FALSE(HttpHeaders::IsMultiValueHeader("Vias"));
}

TEST(HttpHeadersTest, SetWithoutReplaceOnlyAddsMissingNames)
{
    HttpHeaders h;
    h.Add("Via", "a");
    h.Add("ETag", "1");
    h.Set("via", "b", false);
    h.Set("etag", "2", false);
    h.Set("New", "x", false);
    EXPECT_EQ(entries(h), (Pairs{{"Via", "a"}, {"ETag", "1"}, {"New", "x"}}));
}

TEST(HttpHeadersTest, AddDropsLeadingWhiteSpaceOnly)
{
    HttpHeaders h;
    h.Add(" \tName ", "  value \t");
    EXPECT_EQ(entries(h), (Pairs{{"Name ", "value \t"}}));
}

TEST(HttpHeadersTest, TotalSizeCountsSeparatorAndLineEnd)
{
    HttpHeaders h;
    EXPECT_EQ(h.TotalSize(), 0u);
    h.Add("A", "b");
    h.Add("Cc", "dd");
    EXPECT_EQ(h.TotalSize(), 14u);
}

TEST(HttpHeadersTest, FindAndGetIgnoreCase)
{
    HttpHeaders h;
    h.Add("Content-Type", "text/plain");
    h.Add("content-type", "second");
    EXPECT_EQ(h.Find("CONTENT-TYPE"), 0u);
    EXPECT_STREQ(h.Get("content-TYPE").CStr(), "text/plain");
    EXPECT_EQ(h.Find("Content-Typ"), h.Count());
    EXPECT_TRUE(h.Get("Missing").IsEmpty());
}

TEST(HttpHeadersTest, MergeReplacesInTheOtherListsOrder)
{
    HttpHeaders mine;
    mine.Add("Host", "h");
    mine.Add("Content-Type", "application/octet-string");
    mine.Add("Via", "1");
    HttpHeaders theirs;
    theirs.Add("content-type", "application/json");
    theirs.Add("Via", "2");
    theirs.Add("OData-Version", "4.0");
    mine.Merge(theirs);
    EXPECT_EQ(entries(mine), (Pairs{{"Host", "h"},
                                   {"Content-Type", "application/json"},
                                   {"Via", "1"},
                                   {"Via", "2"},
                                   {"OData-Version", "4.0"}}));
    mine.Merge(mine);
    EXPECT_EQ(mine.Count(), 7u);   // the two Via entries once more
}

TEST(HttpHeadersTest, EntriesSurviveGrowthCopyAndClear)
{
    HttpHeaders h;
    Pairs expected;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "Name-" + std::to_string(i);
        const std::string value(static_cast<size_t>(i), 'v');
        h.Add(name.c_str(), value.c_str());
        expected.emplace_back(name, value);
    }
    EXPECT_EQ(entries(h), expected);
    HttpHeaders copy(h);
    h.Clear();
    EXPECT_EQ(h.Count(), 0u);
    EXPECT_EQ(entries(copy), expected);
    h = copy;
    EXPECT_EQ(entries(h), expected);
}

} // namespace
