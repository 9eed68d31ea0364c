// ADDCERTIFICATE: a client certificate, its private key and the key's password, tried against the
// controller and stored for later runs.
#pragma once

#include "app/commandexecutor.h"

#include <QString>

class CZEPAdapter;

class CAddCertificateCommandExecutor : public CCommandExecutor
{
public:
    CAddCertificateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                   CZEPAdapter *adapter, const HIntentList &parameters);
    // The key password is wiped.
    ~CAddCertificateCommandExecutor() override;

    // 15 when the controller refuses certificates, 1 for a missing file or a certificate that was
    // not stored, 0 once stored.
    int execute() override;
    // A generation above 4 with firmware 2.10 or later.
    bool isCommandAllowed() override;
    // Tries the certificate and stores it when the controller takes it; true when stored.
    bool addCertificate();

    CZEPAdapter *adapter() const { return m_adapter; }
    HIntentList parameters() const { return m_parameters; }

private:
    // The answer to the prompt, trimmed.
    static QString ask(const QString &prompt, bool echo);
    // False, reported, when no file is at the path.
    bool isPresent(const QString &path);

    CZEPAdapter *m_adapter;
    HIntentList m_parameters;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
};
