// Proves staged component packages, RPM packages and the update manager's own files against the
// build's hash lists and signer keys, and imports signer keys into rpm's key ring.
//
// Verification always uses the built-in lists and keys, never a same-named file in the staging
// directory. Tools run with an argument vector, in the directory they work on, and their output
// is read through a pipe; the process's working directory is never changed.
#pragma once

#include "platform/securityresources.h"
#include "platform/securityutility.h"

#include <QString>
#include <QStringList>

class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    CSecurityUtilityLinux();
    explicit CSecurityUtilityLinux(const CSecurityResources &resources);
    ~CSecurityUtilityLinux() override = default;

    int verifyComponents(const QString &stagingDirectory) override;
    int checksigOne(const QString &packagePath) override;
    int verifyUpdateManagerFiles(const QString &stagingDirectory) override;
    int importKnownKeys() override;
    int hasKnownKey(const QString &packagePath) override;

    // Component packages (in stagingDirectory)
    int verifyAgainstSha512List(QStringList &componentList);
    int verifyRpmPackages();
    int verifySigner(const QString &fileName);

    // The known-key file: installed key package names that the signer check accepts.
    QStringList readKnownKeys();
    bool appendKnownKey(const QString &keyName);

    // The update manager's files
    int verifyAggregateHashList(const QString &stagingDirectory);
    int verifyLegacyHashList(const QString &stagingDirectory);
    QStringList versionsFromBuildFiles(const QStringList &fileNames) const;
    int verifyAnyVersion(const QStringList &versions);
    int verifyVersionSha512File(const QString &version);
    QString findHashForFile(const QString &hashList, const QString &filePath) const;

    // Signer keys: keysGiven false imports the build's key archive instead of the directory's keys.
    int importKeysFromArchive(const QString &keyDirectory, bool keysGiven);
    int importKeysFromDirectory(const QString &keyDirectory);

    QString stagingDirectory() const { return m_stagingDirectory; }

private:
    bool isAcceptedShortId(const QString &shortId) const;
    bool keysToImport(const QString &keyDirectory, QStringList &keyFiles, QStringList &shortIds);
    void recordImportedKey(const QString &shortId);

    CSecurityResources m_resources;
    QString m_stagingDirectory;
};
