// Fake baseline images for tests: the directory tree of a mounted image (or of "/mnt/boot") under
// the test's host root, with the update manager's stand-in (kolfake.h) copied in as its programs,
// hash lists signed with a key the test makes, and components. The public half of the key and the
// components' checksum list go into the host root's data/security, where the security utility
// reads its built-in resources. Link the test with vynfakes.
#pragma once

#include "kolfake.h"
#include "signing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

// The signing key of the images of one test program, made on first use.
inline const CTestRsaKey &kdpTestKey()
{
    static const QTemporaryDir directory;
    static const CTestRsaKey key = makeRsaKey(directory.path(), QStringLiteral("signer"));
    return key;
}

struct CKdpComponent
{
    QString name;           // "*.kpak", or "*.rpm" for a test that models it in the rpm fake
    int size = 1024;
    int signatureFiles = 0; // "<name>.compsig", then "<name>.<n>.compsig"
    bool confFolder = false; // "<base>_conf" with one file
};

// A table of the update manager's component database; values bound by their type.
struct CKdpTable
{
    QString name;
    QStringList columns;
    QList<QVariantList> rows;
};

struct CKdpImageOptions
{
    bool debranded = true;
    QString packageFolder = QStringLiteral("packages"); // or "nv/swpackages"
    bool bundleXml = true;
    QString bundleVersion = QStringLiteral("2024.10.0");
    QString bundleRevision;                              // no revision attribute when empty
    int buildVersion = 0;                                // 0: 880 debranded, 760 branded
    int buildNumber = 12;
    QList<CKdpComponent> components;
    QList<CKdpTable> baselineDb;                         // "db/BaselineDB.pdb" (branded images)
    bool registry = false;                               // "assets/KOLRegistryEN.json"
    // Faults
    bool badSignature = false;                           // the hash list changed after signing
    bool missingProgram = false;
    bool unrunnableProgram = false;                      // the program a file that cannot be run
    bool secondMountPoint = false;                       // a second, empty one listed after this
};

class CKdpImage
{
public:
    // mountPoint is a host path ("/media/nvvynvmediaiso", "/mnt/boot").
    CKdpImage(const QString &mountPoint, const CTestRsaKey &key, const CKdpImageOptions &options = CKdpImageOptions())
        : m_options(options), m_key(key), m_mount(hostPath(mountPoint)),
          m_source(m_mount + QLatin1Char('/') + options.packageFolder)
    {
        buildUpdateManager();
        buildSignature();
        buildComponents();
        buildBaseline();
        if (options.secondMountPoint)
            QDir().mkpath(m_mount + QStringLiteral("_2"));
    }

    static QString hostPath(const QString &path) { return QString::fromLocal8Bit(std::getenv("VYN_ROOT")) + path; }
    // The data directory's security folder of the host root.
    static QString securityDirectory() { return hostPath(QStringLiteral("/opt/vyn/data/security")); }

    QStringList mountPoints() const
    {
        return m_options.secondMountPoint ? QStringList{m_mount, m_mount + QStringLiteral("_2")} : QStringList{m_mount};
    }
    // The update manager's package folder.
    QString sourceDirectory() const { return m_source; }
    QString programName() const { return m_options.debranded ? "kol_bin_x64" : "nvkol_bin_x64"; }
    QString programPath() const { return m_source + QStringLiteral("/x64/") + programName(); }
    // The files that the build's hash list covers, relative to the package folder.
    QStringList hashedFiles() const
    {
        const QString prefix = m_options.debranded ? "x64/kol_" : "x64/nvkol_";
        return {"gatherlogs.sh",        "x64/nvoncfg",           prefix + "bin_x64", prefix + "service_x64",
                prefix + "drop_table_x64", "x64/libnvoncfg64.so", prefix + "migration_x64"};
    }
    QString buildFileName() const
    {
        const int version = m_options.buildVersion ? m_options.buildVersion : (m_options.debranded ? 880 : 760);
        return QStringLiteral("kol%1_b%2.txt").arg(version).arg(m_options.buildNumber);
    }

private:
    QString file(const QString &relative) const { return m_source + QLatin1Char('/') + relative; }
    void stub(const QString &relative) const { writeBytes(file(relative), "stub " + relative.toUtf8() + "\n"); }
    void copyFake(const QString &relative) const
    {
        QDir().mkpath(QFileInfo(file(relative)).path());
        EXPECT_TRUE(QFile::copy(CKolFake::program(), file(relative))) << relative.toStdString();
    }

    void buildUpdateManager() const
    {
        const QString prefix = m_options.debranded ? "x64/kol_" : "x64/nvkol_";
        copyFake("gatherlogs.sh");
        if (m_options.unrunnableProgram)
            writeBytes(file(prefix + "bin_x64"), QByteArray("\x7f" "ELF, but no program\n"));
        else if (!m_options.missingProgram)
            copyFake(prefix + "bin_x64");
        copyFake(prefix + "service_x64");
        for (const char *name : {"x64/nvoncfg", "x64/libnvoncfg64.so"})
            stub(name);
        stub(prefix + "drop_table_x64");
        stub(prefix + "migration_x64");
        writeBytes(file(buildFileName()), "build\n");
        for (const char *name : {"zorl_cn.qm", "zorl_en.qm", "zorl_ja.qm", "masterdependency.xml",
                                    "platformdependency.xml"})
            stub(name);
        if (m_options.debranded) {
            for (const char *name : {"teskrest_quib.so", "teskrest", "teskrest.conf", "redfish.conf"})
                stub(QStringLiteral("x64/rest/") + QLatin1String(name));
            stub(QStringLiteral("x64/quibdriver/quib.ko"));
            stub(QStringLiteral("x64/quibdriver/conf/quib.conf"));
        }
        if (m_options.registry)
            writeBytes(file("assets/KOLRegistryEN.json"), "{\"Messages\": {}}\n");
    }

    static QByteArray digestOf(const QString &path)
    {
        return QCryptographicHash::hash(readBytes(path), QCryptographicHash::Sha512).toHex();
    }

    // The aggregate list of the debranded build, the legacy line of the branded one; the public
    // key in the form its check reads.
    void buildSignature() const
    {
        QByteArray lines;
        for (const QString &relative : hashedFiles()) {
            if (QFileInfo(file(relative)).isFile())
                lines += digestOf(file(relative)) + "  " + relative.toUtf8() + "\n";
        }
        const QString base = m_options.debranded ? "assets/signature/kol_aggr_linux64" : "assets/signature/kol_linux64";
        const QByteArray list =
            m_options.debranded ? lines : QCryptographicHash::hash(lines, QCryptographicHash::Sha512).toHex() + "  -\n";
        writeBytes(file(base + ".hash"), list);
        signFile(file(base + ".hash"), file(base + ".compsig"), m_key);
        if (m_options.badSignature)
            writeBytes(file(base + ".hash"), list + "\n");
        const QString keyFile = m_options.debranded ? "/NEWTESK5.pem" : "/TESK5.rsa";
        writeBytes(securityDirectory() + keyFile, readBytes(m_options.debranded ? m_key.spki : m_key.pkcs1));
    }

    void buildComponents() const
    {
        QByteArray checksums = readBytes(securityDirectory() + "/kdpUnsignedComponents.sha512");
        for (const CKdpComponent &component : m_options.components) {
            writeBytes(file(component.name), QByteArray(component.size, 'k'));
            for (int at = 0; at < component.signatureFiles; ++at) {
                const QString suffix = at == 0 ? QStringLiteral(".compsig") : QStringLiteral(".%1.compsig").arg(at);
                signFile(file(component.name), file(component.name + suffix), m_key);
            }
            if (component.confFolder)
                stub(QFileInfo(component.name).completeBaseName() + "_conf/settings.conf");
            if (component.name.endsWith(QLatin1String(".kpak")))
                checksums += digestOf(file(component.name)) + "  " + component.name.toUtf8() + "\n";
        }
        writeBytes(securityDirectory() + "/kdpUnsignedComponents.sha512", checksums);
    }

    void buildBaseline() const
    {
        if (m_options.bundleXml) {
            const QString revision = m_options.bundleRevision.isEmpty()
                                         ? QString()
                                         : QStringLiteral(" revision=\"%1\"").arg(m_options.bundleRevision);
            writeBytes(file("bp_baseline.xml"), QStringLiteral("<?xml version=\"1.0\"?>\n<bundle><version value=\"%1\"%2/>"
                                                               "<name>Baseline</name></bundle>\n")
                                                    .arg(m_options.bundleVersion, revision)
                                                    .toUtf8());
        }
        if (!m_options.baselineDb.isEmpty())
            writeDatabase(file("db/BaselineDB.pdb"));
    }

    void writeDatabase(const QString &path) const
    {
        QDir().mkpath(QFileInfo(path).path());
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        for (const CKdpTable &table : m_options.baselineDb) {
            execute(db, QStringLiteral("CREATE TABLE %1 (%2)").arg(table.name, table.columns.join(", ")));
            QStringList marks;
            for (int at = 0; at < table.columns.size(); ++at)
                marks << QStringLiteral("?");
            for (const QVariantList &row : table.rows)
                insert(db, QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(table.name, marks.join(", ")), row);
        }
        sqlite3_close(db);
    }
    static void execute(sqlite3 *db, const QString &sql)
    {
        EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sql.toStdString();
    }
    static void insert(sqlite3 *db, const QString &sql, const QVariantList &row)
    {
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr), SQLITE_OK);
        for (int at = 0; at < row.size(); ++at) {
            if (row.at(at).type() == QVariant::String)
                sqlite3_bind_text(statement, at + 1, row.at(at).toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(statement, at + 1, row.at(at).toLongLong());
        }
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    CKdpImageOptions m_options;
    CTestRsaKey m_key;
    QString m_mount;
    QString m_source;
};
