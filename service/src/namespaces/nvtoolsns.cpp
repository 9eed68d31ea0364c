/*
 * Checks the agent's root settings one rule at a time and joins the outcomes into a single bool.
 * Each rule reads its member, judges it and logs a failure before the next one starts.
 */
#include "namespaces/nvtoolsns.h"

#include "app/command.h"
#include "logger/logger.h"
#include "namespaces/namespacerules.h"

CNVToolsNS::CNVToolsNS() { setClassName(QStringLiteral("CNVToolsNS")); }

bool CNVToolsNS::validate() const
{
    // The limits are inclusive: 2 and 1440 pass, while 1 gives the entry "PollingIntervalInMinutes
    // value 1 is invalid".
    bool valid = VYN_REPORT_RULE(rangeRule(*this, QStringLiteral("PollingIntervalInMinutes"), 2, 1440), CLogger::Info,
                                 QStringLiteral("Unable to find polling interval in vyn settings namespace"),
                                 QStringLiteral("PollingIntervalInMinutes value %1 is invalid"));
    // Keep &= here: && would skip the remaining rules, and their entries, after the first failure.
    valid &= VYN_REPORT_RULE(
        textRule(*this, QStringLiteral("StagingDirectory"),
                 [](QString value) { return validateSettingValue(KeywordStagingDirectory, value, false); }),
        CLogger::Info, QStringLiteral("Unable to find Staging directory in vyn settings namespace"),
        QStringLiteral("Staging directory value %1 is invalid"));
    valid &= VYN_REPORT_RULE(
        textRule(*this, QStringLiteral("Mode"),
                 [](QString value) { return validateSettingValue(KeywordMode, value, false); }),
        CLogger::Info, QStringLiteral("Unable to find mode in vyn namespace"),
        QStringLiteral("Mode value %1 is invalid"));
    // The requestor is the one rule here that logs at Error; the others use Info.
    valid &= VYN_REPORT_RULE(
        textRule(*this, QStringLiteral("OperationRequestor"),
                 [](const QString &value) {
                     return isOneOfWords(value, {"NVMexar", "OS Administrator", "Tesk Relaykit"});
                 }),
        CLogger::Error, QStringLiteral("Unable to find OperationRequestor in nvvyn namespace"),
        QStringLiteral("OperationRequestor value %1 is invalid"));
    return valid;
}
