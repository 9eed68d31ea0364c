// The error a condition text raises while it is parsed.
#pragma once

#include <QString>

#include <exception>

class CParserException : public std::exception
{
public:
    explicit CParserException(const QString &message) : m_message(message) {}

    QString message() const { return m_message; }

private:
    QString m_message;
};
