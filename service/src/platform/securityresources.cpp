/*
 * Turns resource names into paths in one directory and carries the accepted signer keys, whose
 * short id yields both the rpm package name and the key's file name.
 */
#include "platform/securityresources.h"

#include "global/global.h"

namespace {

// The resources live in this folder of the data directory beside the program directory.
const char kResourceFolder[] = "../data/security";
const char kCurrentKey[] = "NEWTESK5.pem";

} // namespace

// The id 788a4a2d with the stamp 6b29a1bb gives "gpg-pubkey-788a4a2d-6b29a1bb".
QString CSignerKey::packageName() const
{
    return QStringLiteral("gpg-pubkey-%1-%2").arg(shortId, stamp);
}

// The id 788a4a2d gives "788A4A2D.pub"; the case matters where file names are case-sensitive.
QString CSignerKey::fileName() const
{
    return shortId.toUpper() + QStringLiteral(".pub");
}

CSecurityResources::CSecurityResources(const QString &directory, const QList<CSignerKey> &acceptedKeys)
    : m_directory(directory), m_acceptedKeys(acceptedKeys)
{
}

CSecurityResources CSecurityResources::builtIn()
{
    // Integrity constants, in their fixed order: the keys of data/security/<ID>.pub.
    static const QList<CSignerKey> accepted{{QStringLiteral("788a4a2d"), QStringLiteral("6b29a1bb")},
                                            {QStringLiteral("a9f6d7f3"), QStringLiteral("6b29a1bb")},
                                            {QStringLiteral("ae328bb8"), QStringLiteral("6b29a1bd")},
                                            {QStringLiteral("ab8bda6b"), QStringLiteral("6b29a1be")}};
    // cleanPath folds the ".." away in the text alone, without asking the disk.
    return CSecurityResources(QDir::cleanPath(CGlobal::programDirectory().filePath(QLatin1String(kResourceFolder))),
                              accepted);
}

QString CSecurityResources::path(const QString &name) const
{
    return m_directory + QLatin1Char('/') + name;
}

QString CSecurityResources::currentComponentKey() const
{
    return path(QLatin1String(kCurrentKey));
}
