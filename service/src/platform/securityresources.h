// The built-in resources of the security checks: the directory of the key files and hash lists
// delivered with the build, and the signer keys whose packages are accepted.
#pragma once

#include <QList>
#include <QString>

// An accepted signer key: installed in rpm's key ring as "gpg-pubkey-<shortId>-<stamp>".
struct CSignerKey
{
    QString shortId; // 8 lower-case hex digits
    QString stamp;   // 8 lower-case hex digits

    QString packageName() const;
    // The key's built-in file: the short id in upper case and ".pub".
    QString fileName() const;
};

class CSecurityResources
{
public:
    CSecurityResources(const QString &directory, const QList<CSignerKey> &acceptedKeys);

    // The build's own: the data directory beside the executable and the four accepted keys.
    static CSecurityResources builtIn();

    // The full path of the resource of that name (which may not exist).
    QString path(const QString &name) const;
    // The current signer key of component signatures, in SubjectPublicKeyInfo form.
    QString currentComponentKey() const;
    const QList<CSignerKey> &acceptedKeys() const { return m_acceptedKeys; }

private:
    QString m_directory;
    QList<CSignerKey> m_acceptedKeys;
};
