/*
 * Checks the agent's "Settings" namespace, from the baselines to the nested reboot options, and
 * reports each failed rule in the log. Text and range rules go through the shared rule functions,
 * with a wrapper here that masks baseline addresses before they can be logged. The reboot options
 * have their own method because their members sit one object deeper, and the reboot flag is read
 * directly since only its presence counts.
 */
#include "namespaces/nvtoolssettingsns.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "namespaces/namespacerules.h"

namespace {

// A refused baseline address goes into its entry masked; the object keeps its own text.
CRuleResult baselineRule(const CHIntent &object, const QString &member)
{
    // The lambda takes its value by copy, so whatever the check does to it reaches neither the
    // result nor the object.
    CRuleResult result = textRule(object, member,
                                  [](QString value) { return validateSettingValue(KeywordBaselineUri, value, false); });
    // Masking has to come after the rule, which must judge the full address. A passed value needs
    // none, because reportRule() writes no entry for it.
    if (result.outcome == CRuleResult::Refused)
        CGlobal::maskUri(result.value);
    return result;
}

// Accepts the idle state as well as the words of the shared state table, which is passed as a
// begin and end pointer, so a state added to that table is accepted here too.
bool isRequestStatus(const QString &value)
{
    const auto &states = vynconst::kRequestStates;
    return isOneOfWords(value, {vynconst::kRequestStateIdle})
           || isOneOfWords(value, states.data(), states.data() + states.size());
}

} // namespace

CNVToolsSettingsNS::CNVToolsSettingsNS() { setClassName(QStringLiteral("CNVToolsSettingsNS")); }

bool CNVToolsSettingsNS::validate() const
{
    bool valid = VYN_REPORT_RULE(baselineRule(*this, QStringLiteral("UriBaseline")), CLogger::Info,
                                 QStringLiteral("Unable to find Baseline uri in vyn settings namespace"),
                                 QStringLiteral("Baseline uri value %1 is invalid"));
    // The additional baseline is held to the same rule as the main one, so leaving the member out
    // also makes the namespace invalid.
    valid &= VYN_REPORT_RULE(baselineRule(*this, QStringLiteral("AdditionalBaseline")), CLogger::Info,
                             QStringLiteral("Unable to find Additional Baseline uri in vyn settings namespace"),
                             QStringLiteral("Additional Baseline uri value %1 is invalid"));
    valid &= VYN_REPORT_RULE(textRule(*this, QStringLiteral("RequestStatus"), isRequestStatus), CLogger::Info,
                             QStringLiteral("Unable to find request status in vyn settings namespace"),
                             QStringLiteral("Request Status value %1 is invalid"));
    valid &= VYN_REPORT_RULE(
        textRule(*this, QStringLiteral("OperationMode"),
                 [](const QString &value) { return isOneOfWords(value, {"Offline", "Online"}); }),
        CLogger::Info, QStringLiteral("Unable to find Operation Mode in vyn settings namespace"),
        QStringLiteral("Operation Mode value %1 is invalid"));
    // Called on the right of &=, so the reboot options are checked and logged even when an earlier
    // rule failed.
    valid &= validateRebootOptions();
    bool ok = false;
    // The flag's value is ignored on purpose of the rule: false is as acceptable as true, and only
    // a flag that cannot be read fails. ok therefore joins the result at the end.
    getBool(QStringLiteral("RebootAllowed"), ok);
    if (!ok)
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to find reboot allowed flag in vyn settings namespace"));
    return valid && ok;
}

// Delay, message and action of the nested reboot options; nothing more is said when they are missing.
bool CNVToolsSettingsNS::validateRebootOptions() const
{
    bool ok = false;
    HSharedPtr options = getHIntent(QStringLiteral("RebootOptions"), ok);
    // This return must stay ahead of the rules below, which dereference options.
    if (!ok || !options) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to find reboot options in vyn settings namespace"));
        return false;
    }
    // The delay is in seconds with both ends allowed: 60 and 3600 pass, 59 is refused and named in
    // the entry.
    bool valid = VYN_REPORT_RULE(rangeRule(*options, QStringLiteral("DelaySeconds"), 60, 3600), CLogger::Info,
                                 QStringLiteral("Unable to find reboot delay in vyn settings namespace"),
                                 QStringLiteral("Reboot delay value %1 is invalid"));
    valid &= VYN_REPORT_RULE(
        textRule(*options, QStringLiteral("RebootMessage"),
                 [](QString value) { return validateSettingValue(KeywordRebootMessage, value, false); }),
        CLogger::Info, QStringLiteral("Unable to find reboot message in vyn settings namespace"),
        QStringLiteral("Reboot message value %1 is invalid"));
    valid &= VYN_REPORT_RULE(
        textRule(*options, QStringLiteral("Action"),
                 [](const QString &value) { return isOneOfWords(value, {"Always", "Never", "Yes", "No", "IfNeeded"}); }),
        CLogger::Info, QStringLiteral("Unable to find reboot action in vyn settings namespace"),
        QStringLiteral("Reboot action value %1 is invalid"));
    return valid;
}
