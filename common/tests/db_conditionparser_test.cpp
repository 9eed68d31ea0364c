/*
 * Feeds condition texts to CConditionParser and compares both the token text it returns and what
 * it prints meanwhile. Two tables drive the parameterised tests: translations must print nothing,
 * and failures must give an empty result and one exact line. A last test sends literals through
 * parse() and decodeLiteral() to get the typed text back. Each case uses a new parser and calls
 * parse() once.
 */
#include "hintent/cconditionparser.h"

#include "db_support.h"

#include <gtest/gtest.h>

namespace {

struct Translation {
    const char *condition;
    const char *translated;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failing case then shows its condition.
void PrintTo(const Translation &translation, std::ostream *out)
{
    *out << translation.condition;
}

class ConditionTranslation : public testing::TestWithParam<Translation>
{
};

TEST_P(ConditionTranslation, GivesTheTokenText)
{
    CConditionParser parser(QString::fromUtf8(GetParam().condition));
    QString result;
    std::string out = printedBy([&] { result = parser.parse(); });
    EXPECT_EQ(result.toStdString(), GetParam().translated);
    EXPECT_EQ(out, "");
}

// The parts of a comparison are joined by "|$|", while parentheses, AND and OR stand between
// single spaces. AND and OR come out in capitals, but LIKE keeps its typed case. A text in braces
// becomes a quoted literal: a quote is doubled, and space, "%" and "|" turn into %20, %25 and %7C,
// so "50%20|$|b" gives '50%2520%7C$%7Cb'.
INSTANTIATE_TEST_SUITE_P(
    Parser, ConditionTranslation,
    testing::Values(Translation{"(a.b = c.d) or x<y", "( a.b|$|=|$|c.d ) OR x|$|<|$|y"},
                    Translation{"a LIKE b", "a|$|LIKE|$|b"}, Translation{"a lIkE b", "a|$|lIkE|$|b"},
                    Translation{"a == b", "a|$|==|$|b"}, Translation{"a <= b", "a|$|<=|$|b"},
                    Translation{"a >= b", "a|$|>=|$|b"}, Translation{"a != b", "a|$|!=|$|b"},
                    Translation{"a <> b", "a|$|<>|$|b"}, Translation{"a>b", "a|$|>|$|b"},
                    Translation{"a = {x y}", "a|$|=|$|'x%20y'"}, Translation{"a = {it's}", "a|$|=|$|'it''s'"},
                    Translation{"a = {50%20|$|b}", "a|$|=|$|'50%2520%7C$%7Cb'"},
                    Translation{"  h_id = 42 \t", "h_id|$|=|$|42"},
                    Translation{"a = b \t AnD  c = d", "a|$|=|$|b AND c|$|=|$|d"},
                    Translation{"((a = b) Or (c = {d})) and e = f",
                                "( ( a|$|=|$|b ) OR ( c|$|=|$|'d' ) ) AND e|$|=|$|f"},
                    Translation{"( a = b )", "( a|$|=|$|b )"}));

struct Failure {
    const char *condition;
    const char *message;
};

void PrintTo(const Failure &failure, std::ostream *out)
{
    *out << failure.condition;
}

class ConditionFailure : public testing::TestWithParam<Failure>
{
};

TEST_P(ConditionFailure, PrintsTheErrorAndGivesNothing)
{
    CConditionParser parser(QString::fromUtf8(GetParam().condition));
    // Starts non-empty, so an empty result must come from parse().
    QString result = "unset";
    std::string out = printedBy([&] { result = parser.parse(); });
    EXPECT_TRUE(result.isEmpty());
    EXPECT_EQ(out, std::string(GetParam().message) + "\n");
}

// Messages are compared whole, so the trailing spaces in some of them count. AND needs a space
// behind it: "a = b AND" fails just like "a = b ANDc = d".
INSTANTIATE_TEST_SUITE_P(
    Parser, ConditionFailure,
    testing::Values(Failure{"a =< b", "Error parsing ident/value at a "}, Failure{"a ! b", "Error parsing operator at a"},
                    Failure{"= b", "Error parsing ident at = b"}, Failure{"", "Error parsing ident at "},
                    Failure{"a = b)", "Error parsing, additional parenthese  a = "},
                    Failure{"(a = b", "Error parsing, expecting a ) at (a = "},
                    Failure{"a = b AND", "Error parsing, expecting a space at a = b AN"},
                    Failure{"(a = b)and c = d", "Error parsing, expecting a space at (a = b)an"},
                    Failure{"a = b ANDc = d", "Error parsing, expecting a space at a = b AN"},
                    Failure{"a = b c = d", "Error parsing string operator at a = b"},
                    Failure{"a = b an c = d", "Error parsing string operator at a = b a"},
                    Failure{"a = {}", "Error parsing ident/value at a = "},
                    Failure{"a = {x", "Error parsing ident/value at a = {"},
                    Failure{"(a = b))", "Error parsing, additional parenthese  (a = b"},
                    Failure{"a = (b)", "Error parsing ident/value at a ="}));

TEST(ConditionLiteral, DecodesBackToTheTypedText)
{
    for (const char *typed : {"x y", "50%20 off", "a|$|b", "100%"}) {
        CConditionParser parser(QString("m = {%1}").arg(typed));
        QString token = parser.parse();
        // One separator stands on each side of the operator. Left unencoded, the typed "a|$|b"
        // would raise the count to 4.
        ASSERT_EQ(token.count("|$|"), 2) << typed;
        EXPECT_FALSE(token.contains(' '));
        // Takes all that follows the second separator, such as 'x%20y' with its quotes; decoding
        // keeps the quotes, so the expected text has them too.
        QString value = token.section("|$|", 2);
        EXPECT_EQ(CConditionParser::decodeLiteral(value), QString("'%1'").arg(typed));
    }
}

} // namespace
