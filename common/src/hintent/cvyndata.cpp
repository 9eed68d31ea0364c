#include "hintent/cvyndata.h"

#include "constants/constants.h"
#include "global/global.h"

#include <QDir>

namespace {
const CHIntentRegistrar<CVYNData> s_registrar(QStringLiteral("CVYNData"));
} // namespace

// The fixed log directory, not the one set at start: the registered prototype is built before. A host
// path, as the record holds every path: its readers put the host root in front.
QString CVYNData::defaultStagingDirectory()
{
    return QDir(QStringLiteral("/opt/vyn/tmp")).filePath(QLatin1String(vynconst::kStagingDirectoryName));
}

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
