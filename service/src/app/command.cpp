#include "app/command.h"

#include "global/global.h"
#include "logger/logger.h"

#include <algorithm>

namespace {

const int kMaxRebootMessageLength = 256;

bool isBaselineUri(const QString &value)
{
    if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return true;
    return (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
           && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

} // namespace

bool isOneOfWords(const QString &text, const char *const *first, const char *const *last)
{
    return std::any_of(first, last, [&text](const char *word) {
        return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    });
}

void printAndLogMessage(const QString &message, bool quiet)
{
    if (!quiet)
        CGlobal::printMessage(message, true);
    VYN_LOG(CLogger::Info, message);
}

bool validateSettingValue(int keywordIndex, QString &value, bool quiet)
{
    QString message;
    switch (keywordIndex) {
    case KeywordMode:
        if (isOneOfWords(value, {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"}))
            return true;
        message = QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot");
        break;
    case KeywordStagingDirectory:
        if (!value.isEmpty())
            return true;
        message = QStringLiteral("Invalid options: Staging directory path cannot be empty");
        break;
    case KeywordRebootMessage:
        if (value.size() <= kMaxRebootMessageLength)
            return true;
        message = QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                      .arg(kMaxRebootMessageLength);
        break;
    case KeywordBaselineUri:
        if (isBaselineUri(value))
            return true;
        message = QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso");
        break;
    default:
        return true;
    }
    printAndLogMessage(message, quiet);
    return false;
}
