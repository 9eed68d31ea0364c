// Shared by the security utility tests: a host root with the tool fakes and a captured log, a
// resource directory holding test keys and lists, the rpm fake's package model, and OpenPGP keys
// made with the openssl tool.
#pragma once

#include "fakes.h"
#include "namespaces_logcapture.h"
#include "signing.h"
#include "testroot.h"

#include "global/global.h"
#include "platform/securityutilitylinux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

// The names below a directory, relative to it, sorted.
inline QStringList treeOf(const QString &directory)
{
    QStringList names;
    const QDir root(directory);
    for (const QFileInfo &entry :
         QDir(directory).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        names << entry.fileName();
        if (entry.isDir())
            for (const QString &inner : treeOf(entry.filePath()))
                names << entry.fileName() + "/" + inner;
    }
    names.sort();
    return names;
}

// A version 4 OpenPGP RSA public key of random modulus, armored as rpm reads it. Its id is the
// last bytes of the SHA-1 fingerprint, computed by the openssl tool.
struct CTestPgpKey
{
    QByteArray armored;
    QString shortId;
    QString stamp;

    // The 16-digit key id rpm prints for a package signed by this key.
    QString keyId() const { return QStringLiteral("5a5a5a5a") + shortId; }
    CSignerKey signer() const { return CSignerKey{shortId, stamp}; }
    QString packageName() const { return signer().packageName(); }
};

inline CTestPgpKey makePgpKey(quint32 created)
{
    QByteArray modulus = runOk("openssl", {"rand", "256"});
    modulus[0] = char(quint8(modulus[0]) | 0x80);
    QByteArray body;
    body.append(char(4));
    for (int shift = 24; shift >= 0; shift -= 8)
        body.append(char((created >> shift) & 0xff));
    body.append(char(1));
    body.append(char(0x08)).append(char(0x00)).append(modulus);                             // 2048 bits
    body.append(char(0x00)).append(char(0x11)).append(char(1)).append(char(0)).append(char(1)); // 65537
    QByteArray packet;
    packet.append(char(0x99)).append(char(body.size() >> 8)).append(char(body.size() & 0xff)).append(body);
    const QByteArray fingerprint = runOk("openssl", {"dgst", "-sha1", "-binary"}, QString(), packet);
    QByteArray armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
    const QByteArray base64 = packet.toBase64();
    for (int at = 0; at < base64.size(); at += 64)
        armored += base64.mid(at, 64) + "\n";
    armored += "-----END PGP PUBLIC KEY BLOCK-----\n";
    return CTestPgpKey{armored, QString::fromLatin1(fingerprint.right(4).toHex()),
                       QStringLiteral("%1").arg(created, 8, 16, QLatin1Char('0'))};
}

// The rpm fake's model of the packages and key ring, merged into the fakes' scenario file.
class CRpmModel
{
public:
    explicit CRpmModel(const QString &keyring) : m_keyring(keyring)
    {
        writeBytes(keyring, QByteArray());
        save();
    }

    // A package file: signer a 16-digit key id, or empty for an unsigned package.
    void addPackage(const QString &name, const QString &signer, bool digests = true,
                    const QString &description = QString())
    {
        QJsonObject package{{"digests", digests}, {"summary", name}, {"description", description}};
        if (!signer.isEmpty())
            package.insert("signer", signer);
        m_packages.insert(name, package);
        save();
    }
    void addInstalled(const QString &name)
    {
        m_installed.append(name);
        save();
    }
    void installKey(const QString &packageName)
    {
        QFile file(m_keyring);
        EXPECT_TRUE(file.open(QIODevice::Append));
        file.write(packageName.toUtf8() + "\n");
    }
    QStringList keyring() const { return QString::fromUtf8(readBytes(m_keyring)).split('\n', Qt::SkipEmptyParts); }
    // Every --import fails from now on.
    void failImports()
    {
        m_importFails = true;
        save();
    }

    // Answers from the model from now on; call after the fakes' own answers are set.
    void save() const
    {
        const QString scenario = QString::fromLocal8Bit(std::getenv("VYN_FAKE_SCENARIO"));
        QJsonObject root = QJsonDocument::fromJson(readBytes(scenario)).object();
        root.insert("rpmdb", QJsonObject{{"keyring", m_keyring},
                                         {"installed", m_installed},
                                         {"packages", m_packages},
                                         {"importFails", m_importFails}});
        writeBytes(scenario, QJsonDocument(root).toJson());
    }

private:
    QString m_keyring;
    QJsonArray m_installed;
    QJsonObject m_packages;
    bool m_importFails = false;
};

// A host root with the fakes, a staging directory, a resource directory and a captured log.
class CSecurityTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The library search goes through the host root: load before one is set.
        ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    }

    CSecurityTest()
    {
        m_root.make("/opt/vyn/tmp");
        QDir().mkpath(m_stage);
        QDir().mkpath(m_resources);
        CGlobal::initTempDirectory();
    }

    CSecurityUtilityLinux utility() const
    {
        return CSecurityUtilityLinux(CSecurityResources(m_resources, m_accepted));
    }
    QString stage(const QString &name) const { return m_stage + "/" + name; }
    QString resource(const QString &name) const { return m_resources + "/" + name; }
    QString knownKeyFile() const { return m_root.path() + "/opt/vyn/.GPGimportkeys"; }

    // The list sha512sum writes for these files of the staging directory.
    QByteArray listOf(const QStringList &names, const QString &directory = QString()) const
    {
        return runOk("sha512sum", names, directory.isEmpty() ? m_stage : directory);
    }
    // An entry of that level and message; white space is not compared, as the log wraps long lines.
    bool logged(int level, const QString &message) const { return m_log.contains(level, message); }
    std::string logText() const { return m_log.entries().join("\n").toStdString(); }

    CTestRoot m_root;
    CHostFakes m_fakes{m_root.path()};
    CLogCapture m_log;
    QString m_stage = m_root.path() + "/stage";
    QString m_resources = m_root.path() + "/resources";
    QList<CSignerKey> m_accepted;
};
