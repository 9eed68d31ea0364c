#include "hintent/cvyndata.h"

#include "constants/constants.h"
#include "global/global.h"

namespace {
const CHIntentRegistrar<CVYNData> s_registrar(QStringLiteral("CVYNData"));

QString defaultStagingDirectory()
{
    QString temp;
    if (!CGlobal::getTempPath(temp) || temp.isEmpty())
        return QString();
    return temp + QLatin1Char('/') + QLatin1String(vynconst::kStagingDirectoryName);
}
} // namespace

CVYNData::CVYNData()
{
    setClassName(QStringLiteral("CVYNData"));
    setString("ServiceState", "Disabled");
    setString("ServiceVersion", vynconst::kVersionRecord);
    setString("Mode", CGlobal::s_supportedController ? "autostage" : "ondemand");
    setLongLong("PollingIntervalInMinutes", 5);
    setString("OperationRequestor", "OS Administrator");
    setString("StagingDirectory", defaultStagingDirectory());
    setBool("IsSelfUpdate", false);
    setLongLong("NVKOLPID", 0);
    setString("LastBootUptime", "None");
    setString("LastOperationTime", "None");
    setString("Verify", "autoVerify");
    setString("SelfUpdateStatus", "None");
    setString("VYNCompName", "");
    setString("ID", "NVVYN");
    setString("etag", "");
    setBool("isWriteSynced", true);
    setStringList("Capabilities", QStringList(QStringLiteral("BundleRuntimeUpdate")));
    setBool("IsStagingPathValid", true);
    enableActiveRecord();
}
