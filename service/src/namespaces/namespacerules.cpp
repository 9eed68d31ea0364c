/*
 * Splits the check of one namespace member in two: textRule() or rangeRule() reads and judges it,
 * and reportRule() turns the outcome into at most one log entry and a bool.
 */
#include "namespaces/namespacerules.h"

#include "hintent/chintent.h"
#include "logger/logger.h"

CRuleResult textRule(const CHIntent &object, const QString &member, const std::function<bool(QString)> &accepts)
{
    bool ok = false;
    QString value = object.getString(member, ok);
    if (!ok)
        return {CRuleResult::Missing, QString()};
    return {accepts(value) ? CRuleResult::Passed : CRuleResult::Refused, value};
}

CRuleResult rangeRule(const CHIntent &object, const QString &member, qlonglong low, qlonglong high)
{
    bool ok = false;
    qlonglong value = object.getLongLong(member, ok);
    if (!ok)
        return {CRuleResult::Missing, QString()};
    // Both ends are allowed: with 2 and 1440, 1440 passes and 1441 is refused. The number is kept
    // as text for the entry.
    return {value >= low && value <= high ? CRuleResult::Passed : CRuleResult::Refused, QString::number(value)};
}

bool reportRule(const CRuleResult &result, int level, const QString &missingEntry, const QString &refusedEntry,
                const char *sourceFile, int line)
{
    if (result.outcome == CRuleResult::Passed)
        return true;
    // Without a logger the entry is dropped, but the rule still counts as failed.
    CLogger *logger = globalLogger();
    if (logger) {
        QString entry = result.outcome == CRuleResult::Missing ? missingEntry : refusedEntry.arg(result.value);
        logger->log(globalLogFilePath(), level, sourceFile, line, entry);
    }
    return false;
}
