// The command-line parser: command words, prefixes, its log entries and the command tree it hands out.
#include "namespaces_logcapture.h"

#include "app/commandlineparser.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <ostream>

namespace {

const char *const kFalse = "[INFO] at the end of the parseSingleCommand status is false";

struct LineCase
{
    const char *name;
    const char *line;
    bool parsed;
    int index; // of the command tree, when parsed
    QStringList entries;        // after the DEBUG entry of the line
    const char *debug = nullptr; // the line as that entry shows it, when it is masked

    friend void PrintTo(const LineCase &c, std::ostream *out) { *out << c.name; }
};

class CommandLine : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(CommandLine, GivesItsIndexOrFailsWithItsEntries)
{
    const LineCase &c = GetParam();
    CLogCapture log;
    globalLogger()->setDebugEnabled(true);
    CCommandLineParser parser(nullptr);
    EXPECT_EQ(parser.parse(QString::fromUtf8(c.line)), c.parsed);
    const HSharedPtr tree = parser.getCommandIntent();
    ASSERT_EQ(!tree.isNull(), c.parsed);
    if (tree) {
        bool ok = false;
        EXPECT_EQ(tree->getLongLong(QStringLiteral("command_index"), ok), c.index);
    }
    const QString shown = QString::fromUtf8(c.debug ? c.debug : c.line);
    // An entry ends at its last visible character.
    const QString debug = (QStringLiteral("[DEBUG] Command without EXE name: ") + shown).trimmed();
    EXPECT_EQ(log.entries(), QStringList{debug} + c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLine,
    ::testing::Values(
        LineCase{"LowerCaseDash", "-status", true, 2, {"[INFO] Inside the validate parameter check for status"}},
        LineCase{"MixedCaseSlash", "/Status", true, 2, {"[INFO] Inside the validate parameter check for status"}},
        LineCase{"UpperCaseDash", "-STATUS", true, 2, {"[INFO] Inside the validate parameter check for status"}},
        LineCase{"QuestionMarkIsHelp", "/?", true, 1, {}},
        LineCase{"HelpWord", "-help", true, 1, {}},
        LineCase{"TwoBlanksBeforeTheParameter", "-stage  simulate", true, 3, {}},
        LineCase{"NoPrefix", "status teskpassword=pw", false, 0,
                 {"[INFO] Command status teskpassword=******** is invalid", kFalse},
                 "status teskpassword=********"},
        LineCase{"DoubledPrefix", "--status", false, 0, {"[INFO] Command -STATUS is invalid", kFalse}},
        LineCase{"LonePrefix", "-", false, 0, {"[INFO] Command  is invalid", kFalse}},
        LineCase{"EmptyLine", "", false, 0, {"[INFO] No command provided"}},
        LineCase{"RecoveryIsInternal", "-recovery", false, 0, {"[INFO] Command RECOVERY is invalid", kFalse}},
        LineCase{"ScheduledDeployIsInternal", "-scheduleddeploy", false, 0,
                 {"[INFO] Command SCHEDULEDDEPLOY is invalid", kFalse}},
        LineCase{"QueuedUpdateIsInternal", "/teskqueuedupdate", false, 0,
                 {"[INFO] Command TESKQUEUEDUPDATE is invalid", kFalse}},
        LineCase{"RefusedParameters", "-deployreboot simulate", false, 0, {kFalse}},
        LineCase{"RebootMessageOfTwoWords", "-set rebootmessage=two words", false, 0, {kFalse}}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(CommandLineParser, EveryWordGivesItsIndex)
{
    struct Word
    {
        const char *word;
        int index;
        const char *parameters;
    };
    const Word words[] = {{"help", 1, ""},           {"status", 2, ""},          {"stage", 3, ""},
                          {"deploy", 4, ""},         {"deployreboot", 5, ""},    {"set", 6, "mode=ondemand"},
                          {"importconfig", 7, "/"},  {"exportconfig", 8, ""},    {"register", 9, ""},
                          {"deregister", 10, ""},    {"clearstaging", 11, ""},   {"activate", 12, ""},
                          {"stop", 13, ""},          {"start", 14, ""},          {"version", 15, ""},
                          {"deployfinish", 16, ""},  {"verify", 17, ""},         {"isselfupdate", 19, ""},
                          {"configure", 20, "stage"}, {"importkeys", 22, "dir=/"}, {"importconfigfromkdp", 23, ""},
                          {"clearteskcreds", 26, ""}, {"addcertificate", 27, "/"}, {"clearcertificate", 28, ""}};
    for (const Word &w : words) {
        CLogCapture log;
        CCommandLineParser parser(nullptr);
        ASSERT_TRUE(parser.parse(QStringLiteral("-%1 %2").arg(w.word, w.parameters))) << w.word;
        bool ok = false;
        EXPECT_EQ(parser.getCommandIntent()->getLongLong(QStringLiteral("command_index"), ok), w.index) << w.word;
    }
}

TEST(CommandLineParser, SecondParseReinitialisesTheCommand)
{
    CLogCapture log;
    CCommandLineParser parser(nullptr);
    ASSERT_TRUE(parser.parse(QStringLiteral("-set mode=autostage")));
    const HSharedPtr first = parser.getCommandIntent();
    ASSERT_TRUE(parser.parse(QStringLiteral("-status")));
    const HSharedPtr second = parser.getCommandIntent();
    EXPECT_EQ(QJsonDocument::fromJson(second->toJsonText().toUtf8()),
              QJsonDocument::fromJson(R"({"command_index":2,"command_name":"STATUS","parameters":{}})"));
    EXPECT_TRUE(first->hasMember(QStringLiteral("command_name")));
    EXPECT_FALSE(parser.parse(QStringLiteral("-status simulate")));
    EXPECT_TRUE(parser.getCommandIntent().isNull());
    EXPECT_FALSE(parser.parse(QStringLiteral("-nosuchword")));
    EXPECT_TRUE(parser.getCommandIntent().isNull());
}

TEST(CommandLineParser, DebugEntryHidesThePasswordAndTheAddressCredentials)
{
    CLogCapture log;
    globalLogger()->setDebugEnabled(true);
    CCommandLineParser parser(nullptr);
    parser.parse(QStringLiteral("-status teskusername=admin teskpassword=Pa55word teskcertificate=/etc/tesk.pem "
                                "baselineuri=https://fwuser:Fw5ecret@repo.example/kdp.iso"));
    const QStringList entries = log.entries();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first(), QStringLiteral("[DEBUG] Command without EXE name: -status teskusername=admin "
                                              "teskpassword=******** teskcertificate=/etc/tesk.pem "
                                              "baselineuri=https://<********>repo.example/kdp.iso"));
    const QString all = entries.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("Pa55word")));
    EXPECT_FALSE(all.contains(QStringLiteral("fwuser")));
    EXPECT_FALSE(all.contains(QStringLiteral("Fw5ecret")));
    EXPECT_FALSE(all.contains(QStringLiteral("the masked uri is")));
}

} // namespace
