// A gpg key pair in a home folder of its own, for tests of detached signatures: its public key
// exported as text, data signed. The home and its agent go with the object.
#pragma once

#include "signing.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class CGpgSigner
{
public:
    explicit CGpgSigner(const QString &name)
    {
        gpg({"--quick-gen-key", name + " <" + name + "@signer.test>", "ed25519", "sign", "never"});
    }
    ~CGpgSigner() { QProcess::execute(QStringLiteral("gpgconf"), {"--homedir", m_home.path(), "--kill", "gpg-agent"}); }
    CGpgSigner(const CGpgSigner &) = delete;
    CGpgSigner &operator=(const CGpgSigner &) = delete;

    QByteArray publicKey() const { return gpg({"--armor", "--export"}); }
    // A detached binary signature of the data.
    QByteArray sign(const QByteArray &data) const
    {
        const QString file = m_home.filePath(QStringLiteral("data"));
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(data);
        out.close();
        return gpg({"--output", "-", "--detach-sign", file});
    }

private:
    QByteArray gpg(const QStringList &arguments) const
    {
        return runOk(QStringLiteral("gpg"),
                     QStringList{"--homedir", m_home.path(), "--batch", "--pinentry-mode", "loopback", "--passphrase", ""}
                         + arguments);
    }

    QTemporaryDir m_home;
};
