// Runs of the update manager's stand-in through the adapter: a staging directory whose "x64" folder
// holds the stand-in under the build's program name, and a stage input file encrypted with the key
// that the run hands over. Load the crypto library before the test's host root is set.
#pragma once

#include "kolfake.h"

#include "platform/cryptointerfacelinux.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

class CStagedUpdateManager
{
public:
    CStagedUpdateManager(const QString &stagingDirectory, bool debranded)
        : m_directory(stagingDirectory),
          m_program(QDir(stagingDirectory).absoluteFilePath(debranded ? "x64/kol_bin_x64" : "x64/nvkol_bin_x64"))
    {
        QDir().mkpath(stagingDirectory + "/x64");
        EXPECT_TRUE(QFile::copy(CKolFake::program(), m_program));
        QFile::setPermissions(m_program, QFile::permissions(m_program) | QFile::ExeOwner);
    }

    QString programPath() const { return m_program; }
    QString inputPath() const { return m_directory + "/stageinputfile.txt"; }
    QStringList arguments() const { return {"-overridedb", "-inputfileenc", inputPath()}; }
    void removeProgram() const { QFile::remove(m_program); }

    // The input text encrypted with a new key, which is returned.
    QString writeInput(const QString &text = QStringLiteral("SILENT=YES")) const
    {
        CCryptoInterfaceLinux crypto(16);
        QString cipher;
        QString key;
        EXPECT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
        EXPECT_EQ(crypto.encrypt(text, cipher), 0);
        EXPECT_EQ(crypto.exportKey(CCryptoInterfaceLinux::SessionKey, key, false), 0);
        QFile file(inputPath());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cipher.toLatin1());
        return key;
    }

private:
    QString m_directory;
    QString m_program;
};
