// Checks a query condition and translates it into blank-separated tokens:
// "(", ")", "AND", "OR" and one identifier|$|operator|$|value token per comparison.
#pragma once

#include <QString>

class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString &condition);
    virtual ~CConditionParser();

    // The translated text, or empty text (the error printed) when the condition is malformed.
    QString parse();

    // The SQL string literal a translated braced value stands for.
    static QString decodeLiteral(const QString &value);

private:
    QChar nextChar();
    QChar peekChar(int offset) const;
    bool copyTwoChars();
    bool skipWhitespace();
    bool parseOpenParenthesis();
    bool parseCloseParenthesis();
    bool parseIdentChars();
    bool parseIdent();
    bool parseLessThan();
    bool parseGreaterThan();
    bool parseEquals();
    bool parseLessOrEqual();
    bool parseGreaterOrEqual();
    bool parseNotEqual();
    bool parseLike();
    bool parseOperator();
    bool parseOpenBrace();
    bool parseCloseBrace();
    bool parseBracedValue();
    bool parseValue();
    bool parseLogicalOperator();
    bool parseCondition();
    bool parseClosing();
    [[noreturn]] void fail(const char *text) const;

    int m_position = -1;
    int m_depth = 0;
    QString m_output;
    QString m_input;
};
