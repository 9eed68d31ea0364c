// The rules of the namespace checks: each reads one member, and its outcome writes one entry.
#pragma once

#include <QString>

#include <functional>

class CHIntent;

struct CRuleResult
{
    enum Outcome { Passed, Missing, Refused };
    Outcome outcome;
    QString value; // the value read, as it goes into the entry
};

// A STRING member that accepts must accept; accepts gets its own copy of the value.
CRuleResult textRule(const CHIntent &object, const QString &member, const std::function<bool(QString)> &accepts);
// An integer member, taken at its full 64 bits, within low and high.
CRuleResult rangeRule(const CHIntent &object, const QString &member, qlonglong low, qlonglong high);

// Writes the rule's entry (the missing entry, or the refused entry with %1 the value) at that level,
// naming the given source; true when the rule passed.
bool reportRule(const CRuleResult &result, int level, const QString &missingEntry, const QString &refusedEntry,
                const char *sourceFile, int line);

#define VYN_REPORT_RULE(result, level, missingEntry, refusedEntry)                                                 \
    reportRule((result), (level), (missingEntry), (refusedEntry), __FILE__, __LINE__)
