// Files, tools and signatures for tests: bytes in and out of files, a tool run that must succeed,
// and RSA keys and ".compsig" signature files made with the openssl tool.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// Runs a tool in a directory; the test fails unless it ends with status 0.
inline QByteArray runOk(const QString &program, const QStringList &arguments, const QString &directory = QString(),
                        const QByteArray &input = QByteArray())
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << program.toStdString() << " could not be started";
        return QByteArray();
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString()
                      << " failed: " << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

inline QString writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    return path;
}

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An RSA key pair made by openssl: the private key, its SubjectPublicKeyInfo and PKCS#1 forms.
struct CTestRsaKey
{
    QString privateKey;
    QString spki;
    QString pkcs1;
};

inline CTestRsaKey makeRsaKey(const QString &directory, const QString &name)
{
    CTestRsaKey key{directory + "/" + name + ".key", directory + "/" + name + ".pem", directory + "/" + name + ".rsa"};
    runOk("openssl", {"genrsa", "-out", key.privateKey, "2048"});
    runOk("openssl", {"rsa", "-in", key.privateKey, "-pubout", "-out", key.spki});
    runOk("openssl", {"rsa", "-in", key.privateKey, "-RSAPublicKey_out", "-out", key.pkcs1});
    return key;
}

// Writes the ".compsig" signature file of a file, signed with the key by openssl.
inline void signFile(const QString &file, const QString &signatureFile, const CTestRsaKey &key)
{
    static const QByteArray head = "Tesk component signature\nVersion: 2\n";
    const QString signedPart = signatureFile + ".part";
    writeBytes(signedPart, head + readBytes(file));
    const QByteArray signature = runOk("openssl", {"dgst", "-sha512", "-sign", key.privateKey, signedPart});
    QFile::remove(signedPart);
    writeBytes(signatureFile, head + QByteArray("NVIMAGE\0", 8) + "Signature: " + signature.toBase64()
                                  + "\nFingerprint Length: 20\nFingerprint: 00112233445566778899aabbccddeeff00112233\n");
}
