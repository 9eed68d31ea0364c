/*
 * Takes a key directory from the command parameters and passes it to the security utility,
 * reporting the outcome on the console and in the log. The permission check does more than check:
 * it also stores the directory that execute() uses, so it has to run first.
 */
#include "config/importkeyscommandexecutor.h"

#include "constants/constants.h"
#include "global/global.h"
#include "platform/securityutilitylinux.h"
#include "state/vynmetadatainterface.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(bool runningAsService, bool silent,
                                                       CVYNMetadataInterface *metadataInterface,
                                                       CZEPInterface *zepInterface,
                                                       const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                                       const HIntentList &parameters)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_zepInterface(zepInterface)
    , m_securityUtility(securityUtility)
    , m_parameters(parameters)
{
}

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    bool allowed = false;
    // Later values overwrite earlier ones: with "/a", "" and "/b" the directory becomes "/b". The
    // parameter's name is not looked at, and a null parameter counts as an empty value.
    for (const HSharedPtr &parameter : qAsConst(m_parameters)) {
        bool ok = false;
        const QString value = parameter ? parameter->getString(QStringLiteral("parameter_value"), ok) : QString();
        if (value.isEmpty())
            continue;
        m_keyDirectory = value;
        allowed = true;
    }
    const QString status =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("RequestStatus"));
    // This test comes last so that it overrides a directory found above. The directory may then
    // already be stored, but execute() does not use it after a refusal.
    if (status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0) {
        report("The Import of public keys has failed since the status is Installing.");
        allowed = false;
    }
    return allowed;
}

int CImportKeysCommandExecutor::execute()
{
    if (!isCommandAllowed()) {
        report("The Import of public keys has failed. The command was not structured correctly.");
        return 1;
    }
    // The stored directory is turned into a host path only here, so the member keeps the text as
    // it was given.
    const int result = m_securityUtility->importKeysFromArchive(CGlobal::hostPath(m_keyDirectory), true);
    report(result == 0 ? "The Import of the public keys has been successfully done."
                       : "The Import of public keys has failed. Check Logs for more details.");
    return result;
}

void CImportKeysCommandExecutor::report(const char *message)
{
    displayAndLog(QLatin1String(message), true, true, KindInfo);
}
