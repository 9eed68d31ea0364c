/*
 * Translates a typed query condition in one pass from left to right, through small steps that
 * share the input, the read position, the parenthesis depth and the output. parse loops over
 * opening parentheses, one comparison, closing parentheses and a logical operator until the input
 * ends. The steps look ahead with peekChar and consume and append on a match; a syntax error
 * throws from fail, and parse turns it into empty text. Since parse does not reset that state, an
 * object translates one condition.
 */
#include "hintent/cconditionparser.h"

#include "hintent/cparserexception.h"
#include "hintent/dbprint.h"

#include <QUrl>

namespace {

// The three parts of a comparison cannot contain this mark: identifier characters leave out | and
// $, and a | in a literal becomes %7C.
const QString separator = QStringLiteral("|$|");

bool isIdentChar(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('_');
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool isLiteralChar(QChar c)
{
    // peekChar answers a null character at the end of the input, so excluding it ends the loop
    // over an unclosed literal.
    return !c.isNull() && c != QLatin1Char('{') && c != QLatin1Char('}');
}

// A literal keeps no blank and no token separator: blanks, "%" and "|" are
// percent-encoded, so that decoding gives back exactly the typed text.
QString encodeLiteralChar(QChar c)
{
    switch (c.unicode()) {
    case ' ':
        return QStringLiteral("%20");
    case '%':
        return QStringLiteral("%25");
    case '|':
        return QStringLiteral("%7C");
    // A quote is doubled as SQL expects inside a literal; percent-decoding leaves the pair, so
    // {it's} is decoded to 'it''s'.
    case '\'':
        return QStringLiteral("''");
    default:
        return QString(c);
    }
}

} // namespace

CConditionParser::CConditionParser() = default;

// Trimming matters at the end: a trailing blank would count as spacing before a logical operator
// and leave a blank at the end of the output.
CConditionParser::CConditionParser(const QString &condition) : m_input(condition.trimmed())
{
}

CConditionParser::~CConditionParser() = default;

QString CConditionParser::decodeLiteral(const QString &value)
{
    return QUrl::fromPercentEncoding(value.toUtf8());
}

[[noreturn]] void CConditionParser::fail(const char *text) const
{
    const QString consumed = m_position < 0 ? m_input : m_input.left(m_position);
    throw CParserException(QLatin1String(text) + consumed);
}

QChar CConditionParser::nextChar()
{
    // m_position is the index of the last consumed character, -1 before the first; it does not
    // move past the last character.
    if (m_position + 1 >= m_input.size())
        return QChar();
    return m_input.at(++m_position);
}

QChar CConditionParser::peekChar(int offset) const
{
    int index = m_position + offset;
    return index >= 0 && index < m_input.size() ? m_input.at(index) : QChar();
}

bool CConditionParser::copyTwoChars()
{
    m_output += nextChar();
    m_output += nextChar();
    return true;
}

bool CConditionParser::skipWhitespace()
{
    bool skipped = false;
    while (isBlank(peekChar(1))) {
        nextChar();
        skipped = true;
    }
    return skipped;
}

bool CConditionParser::parseOpenParenthesis()
{
    if (peekChar(1) != QLatin1Char('('))
        return false;
    nextChar();
    // Parentheses are written with their inner blank, so they become tokens of their own whatever
    // the typed spacing.
    m_output += QLatin1String("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::parseCloseParenthesis()
{
    if (peekChar(1) != QLatin1Char(')'))
        return false;
    // A closing parenthesis without an open one fails here, before the depth could go negative.
    if (m_depth - 1 < 0)
        fail("Error parsing, additional parenthese  ");
    nextChar();
    m_output += QLatin1String(" )");
    --m_depth;
    return true;
}

bool CConditionParser::parseIdentChars()
{
    bool found = false;
    while (isIdentChar(peekChar(1))) {
        m_output += nextChar();
        found = true;
    }
    return found;
}

bool CConditionParser::parseIdent()
{
    if (!parseIdentChars())
        fail("Error parsing ident at ");
    return true;
}

bool CConditionParser::parseLessThan()
{
    // The look-ahead turns down two-character operators; otherwise <= would be read as < followed
    // by an invalid value.
    if (peekChar(1) != QLatin1Char('<') || peekChar(2) == QLatin1Char('=') || peekChar(2) == QLatin1Char('>'))
        return false;
    m_output += nextChar();
    return true;
}

bool CConditionParser::parseGreaterThan()
{
    if (peekChar(1) != QLatin1Char('>') || peekChar(2) == QLatin1Char('='))
        return false;
    m_output += nextChar();
    return true;
}

bool CConditionParser::parseEquals()
{
    if (peekChar(1) != QLatin1Char('='))
        return false;
    m_output += nextChar();
    if (peekChar(1) == QLatin1Char('='))
        m_output += nextChar();
    return true;
}

bool CConditionParser::parseLessOrEqual()
{
    return peekChar(1) == QLatin1Char('<') && peekChar(2) == QLatin1Char('=') && copyTwoChars();
}

bool CConditionParser::parseGreaterOrEqual()
{
    return peekChar(1) == QLatin1Char('>') && peekChar(2) == QLatin1Char('=') && copyTwoChars();
}

bool CConditionParser::parseNotEqual()
{
    const QChar first = peekChar(1);
    const QChar second = peekChar(2);
    bool notEqual = (first == QLatin1Char('!') && second == QLatin1Char('='))
        || (first == QLatin1Char('<') && second == QLatin1Char('>'));
    return notEqual && copyTwoChars();
}

bool CConditionParser::parseLike()
{
    if (m_input.midRef(m_position + 1, 4).compare(QLatin1String("like"), Qt::CaseInsensitive) != 0)
        return false;
    for (int i = 0; i < 4; ++i)
        m_output += nextChar();
    return true;
}

bool CConditionParser::parseOperator()
{
    if (parseLessThan() || parseGreaterThan() || parseEquals() || parseLessOrEqual() || parseGreaterOrEqual()
        || parseNotEqual() || parseLike())
        return true;
    fail("Error parsing operator at ");
}

bool CConditionParser::parseOpenBrace()
{
    if (peekChar(1) != QLatin1Char('{'))
        return false;
    nextChar();
    m_output += QLatin1Char('\'');
    return true;
}

bool CConditionParser::parseCloseBrace()
{
    if (peekChar(1) != QLatin1Char('}'))
        return false;
    nextChar();
    m_output += QLatin1Char('\'');
    return true;
}

bool CConditionParser::parseBracedValue()
{
    if (!parseOpenBrace())
        return false;
    // The opening brace is already consumed when this returns false for {} or a missing }.
    // parseValue then still throws, because the next character is a brace or the end, which
    // parseIdentChars cannot read.
    bool read = false;
    while (isLiteralChar(peekChar(1))) {
        m_output += encodeLiteralChar(nextChar());
        read = true;
    }
    return read && parseCloseBrace();
}

bool CConditionParser::parseValue()
{
    if (parseBracedValue() || parseIdentChars())
        return true;
    fail("Error parsing ident/value at ");
}

bool CConditionParser::parseLogicalOperator()
{
    // False means the end of the input; other text must spell AND or OR, in capitals or small
    // letters, and is written in capitals.
    const QChar first = peekChar(1).toUpper();
    if (first.isNull())
        return false;
    const QString word = first == QLatin1Char('A') ? QStringLiteral("AND") : QStringLiteral("OR");
    if (first != QLatin1Char('A') && first != QLatin1Char('O'))
        fail("Error parsing string operator at ");
    for (QChar expected : word) {
        if (peekChar(1).toUpper() != expected)
            fail("Error parsing string operator at ");
        nextChar();
    }
    m_output += word;
    return true;
}

bool CConditionParser::parseCondition()
{
    // Name = {a b} becomes Name|$|=|$|'a%20b'; the blanks around the operator are optional and
    // dropped.
    skipWhitespace();
    parseIdent();
    skipWhitespace();
    m_output += separator;
    parseOperator();
    m_output += separator;
    skipWhitespace();
    return parseValue();
}

// Closing parentheses and blanks after a comparison; true when blanks came last.
bool CConditionParser::parseClosing()
{
    bool spaced = false;
    for (;;) {
        if (parseCloseParenthesis())
            spaced = false;
        else if (skipWhitespace())
            spaced = true;
        else
            return spaced;
    }
}

QString CConditionParser::parse()
{
    // (a=1) and b={x y} gives ( a|$|=|$|1 ) AND b|$|=|$|'x%20y', with one blank between tokens.
    try {
        for (;;) {
            while (parseOpenParenthesis() || skipWhitespace()) {
            }
            parseCondition();
            const bool spaced = parseClosing();
            if (spaced)
                m_output += QLatin1Char(' ');
            if (!parseLogicalOperator()) {
                if (m_depth != 0)
                    fail("Error parsing, expecting a ) at ");
                return m_output;
            }
            // The operator word needs a blank on both sides: a={x}AND b=2 fails, as nothing
            // separates } from AND.
            if (!spaced || !skipWhitespace())
                fail("Error parsing, expecting a space at ");
            m_output += QLatin1Char(' ');
        }
    } catch (const CParserException &error) {
        dbPrint("%s\n", error.message().toUtf8().constData());
        return QString();
    }
}
