// URLs and the IP-literal test of the TLS socket.
#include "tlssocket.h"

#include <gtest/gtest.h>

#include <string>

using nvsrv::URL;

namespace {

struct ParseCase
{
    const char *text;
    const char *scheme, *user, *password, *host;
    int port;
    const char *path, *query, *fragment;
};

const ParseCase kParsed[] = {
    {"https://admin:s3cret@host.example:8443/redfish/v1?$expand=*#top", "https", "admin", "s3cret", "host.example",
     8443, "/redfish/v1", "?$expand=*", "#top"},
    {"host:8080/path", "", "", "", "host", 8080, "/path", "", ""},
    {"127.0.0.1:443", "", "", "", "127.0.0.1", 443, "", "", ""},
    {"http://h:65535", "http", "", "", "h", 65535, "", "", ""},
    {"https://h?x=1#y", "https", "", "", "h", 0, "", "?x=1", "#y"},
    {"https://h#frag?not-a-query", "https", "", "", "h", 0, "", "", "#frag?not-a-query"},
    {"http://user@h/", "http", "user", "", "h", 0, "/", "", ""},
    {"http://user:@h/", "http", "user", "", "h", 0, "/", "", ""},
    {"http://h/a@b", "http", "", "", "h", 0, "/a@b", "", ""},
    {"/redfish/v1/Systems", "", "", "", "", 0, "/redfish/v1/Systems", "", ""},
    {"vnic:", "vnic", "", "", "", 0, "", "", ""},
    {"LOCAL:", "LOCAL", "", "", "", 0, "", "", ""},
    {"mailto:someone", "mailto", "", "", "someone", 0, "", "", ""},
    {"h", "", "", "", "h", 0, "", "", ""},
    {"", "", "", "", "", 0, "", "", ""},
};

TEST(UrlTest, ParseSplitsIntoParts)
{
    for (const ParseCase &c : kParsed) {
        URL url;
        ASSERT_TRUE(url.Parse(c.text)) << c.text;
        EXPECT_STREQ(url.scheme.CStr(), c.scheme) << c.text;
        EXPECT_STREQ(url.user.CStr(), c.user) << c.text;
        EXPECT_STREQ(url.password.CStr(), c.password) << c.text;
        EXPECT_STREQ(url.host.CStr(), c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_STREQ(url.path.CStr(), c.path) << c.text;
        EXPECT_STREQ(url.query.CStr(), c.query) << c.text;
        EXPECT_STREQ(url.fragment.CStr(), c.fragment) << c.text;
    }
}

TEST(UrlTest, ParseRefusesBadPortsAndALeadingColon)
{
    for (const char *text : {"http://h:0/", "http://h:65536/", "http://h:8a/", "http://h:/", "http://h:",
                             "h:99999999999", ":80", "http://h:-1/"}) {
        URL url;
        url.host.Assign("stale");
        EXPECT_FALSE(url.Parse(text)) << text;
        EXPECT_TRUE(url.host.IsEmpty()) << text;
        EXPECT_EQ(url.port, 0) << text;
    }
}

TEST(UrlTest, ToTextRebuildsTheUrl)
{
    const struct
    {
        const char *parsed;
        const char *text;
    } cases[] = {
        {"https://admin:pw@h:8443/p?q=1#f", "https://admin:pw@h:8443/p?q=1#f"},
        {"http://user@h/", "http://user@h/"},
        {"host:8080/path", "//host:8080/path"},
        {"/a/b?c", "/a/b?c"},
        {"vnic:", ""},
    };
    for (const auto &c : cases) {
        URL url;
        ASSERT_TRUE(url.Parse(c.parsed));
        EXPECT_STREQ(url.ToText().CStr(), c.text) << c.parsed;
    }
}

TEST(UrlTest, ToTextAndPathAndQueryAddMissingMarks)
{
    URL url;
    url.scheme.Assign("https");
    url.host.Assign("h");
    url.query.Assign("a=1");
    url.fragment.Assign("top");
    EXPECT_STREQ(url.ToText().CStr(), "https://h?a=1#top");
    EXPECT_STREQ(url.PathAndQuery().CStr(), "/?a=1");
    url.path.Assign("/x");
    url.query.Assign("?b");
    EXPECT_STREQ(url.PathAndQuery().CStr(), "/x?b");
    url.query.Release();
    EXPECT_STREQ(url.PathAndQuery().CStr(), "/x");
}

TEST(UrlTest, PercentEncodeAndNeedsEncoding)
{
    EXPECT_STREQ(URL::PercentEncode("\xC3").CStr(), "%C3");
    EXPECT_STREQ(URL::PercentEncode(" ").CStr(), "%20");
    EXPECT_STREQ(URL::PercentEncode("a").CStr(), "a");
    EXPECT_STREQ(URL::PercentEncode("a/b?c=d&e").CStr(), "a%2Fb%3Fc%3Dd%26e");
    EXPECT_STREQ(URL::PercentEncode("!*'();:@&=+$,/?%#[]").CStr(),
                 "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_STREQ(URL::PercentEncode("-_.~Az09").CStr(), "-_.~Az09");
    EXPECT_STREQ(URL::PercentEncode("").CStr(), "");

    EXPECT_FALSE(URL::NeedsEncoding("Systems-1_a.b~"));
    for (const char *text : {"a b", "a\tb", "\x80", "x#", "[", "%"})
        EXPECT_TRUE(URL::NeedsEncoding(text)) << text;
}

TEST(IpLiteralTest, DigitsWithDotsOrHexWithColons)
{
    for (const char *host : {"127.0.0.1", "10.0", "::1", "[::1]", "fe80::1%2", "[2001:db8::a]"})
        EXPECT_TRUE(nvsrv::IsIpLiteral(host)) << host;
    for (const char *host : {"localhost", "10", "1.2.3.4a", "fe80::1%eth0", "host.example", "", "abc"})
        EXPECT_FALSE(nvsrv::IsIpLiteral(host)) << host;
}

} // namespace
