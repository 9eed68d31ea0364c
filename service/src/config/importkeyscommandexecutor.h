// IMPORTKEYS: the signer public keys of a named directory handed to the security utility.
#pragma once

#include "app/commandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CSecurityUtilityLinux;
class CZEPInterface;

class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    CImportKeysCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                               CZEPInterface *zepInterface,
                               const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                               const HIntentList &parameters);

    // 1 when refused, else the security utility's result.
    int execute() override;
    // Takes the last non-empty parameter value as the key directory; refused without one or while
    // installing.
    bool isCommandAllowed() override;

    CZEPInterface *zepInterface() const { return m_zepInterface; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    HIntentList parameters() const { return m_parameters; }

private:
    void report(const char *message);

    CZEPInterface *m_zepInterface;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    HIntentList m_parameters;
    QString m_keyDirectory;
};
