#include "app/helpcommandexecutor.h"

#include "app/producttexts.h"
#include "constants/constants.h"
#include "global/global.h"

CHelpCommandExecutor::CHelpCommandExecutor(bool runningAsService, bool silent,
                                           CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

CHelpCommandExecutor::~CHelpCommandExecutor() = default;

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}

int CHelpCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    displayAndLog(QLatin1String(vynproduct::kBanner), true, true, KindInfo, 0);
    const QString helpFile = QLatin1String(vynconst::kHelpFile);
    QString text;
    if (!CGlobal::readFileContents(text, CGlobal::programDirectory().path() + QLatin1Char('/') + helpFile)) {
        displayAndLog(QStringLiteral("Failed to read the %1 content").arg(helpFile), true, true, KindInfo, 0);
        return 1;
    }
    // The text keeps its layout and is never logged.
    displayAndLog(text, false, true, KindShowOnly, 0);
    return 0;
}
