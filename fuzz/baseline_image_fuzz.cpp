// The baseline image's files as STAGE reads them, from a small image the input builds in the host
// root: the update manager's hash list (aggregate or legacy) signed with a key the run makes and
// the security utility trusts, the component database that the self-discovery queries read, and
// the message registry whose texts the report fills.
//
// The input: a flags byte (1: the legacy list, 2: a hashed file changed after signing, 4: the
// signature broken), the list (a length-prefixed piece, where "%0" to "%6" stand for the digests
// of the hashed files and "%L" for the legacy line over them), the database's rows (a piece of
// "<component file name>\t<key's expected path>" lines) and the registry (the rest).
//
// A list is accepted only signed, over files unchanged since, and naming each hashed file with its
// digest (the legacy line: the digest of them all); a self-discovery component is a file of the
// components folder; filling a message text takes no argument more than once per marker.
#include "fuzzsupport.h"

#include "deploy/report.h"
#include "global/global.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/chintent.h"
#include "kol/stagecommandexecutor.h"
#include "platform/securityresources.h"
#include "platform/securityutilitylinux.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace {

const QStringList kHashedFiles{"gatherlogs.sh",       "x64/nvoncfg",        "x64/kol_bin_x64",
                               "x64/kol_service_x64", "x64/kol_drop_table_x64", "x64/libnvoncfg64.so",
                               "x64/kol_migration_x64"};
const QByteArray kSignatureHead("Tesk component signature\nVersion: 2\n");

enum Flags { LegacyList = 1, ChangedAfterSigning = 2, BrokenSignature = 4 };

QString s_staging;
QString s_components;
EVP_PKEY *s_key = nullptr;

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(),
                  "a file of the image is written");
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The signing key, and its public half in the security utility's resources.
void makeKey(const QString &resources)
{
    s_key = EVP_RSA_gen(2048);
    fuzz::require(s_key != nullptr, "a signing key is made");
    QDir().mkpath(resources);
    FILE *file = std::fopen(QFile::encodeName(resources + "/NEWTESK5.pem").constData(), "wb");
    fuzz::require(file && PEM_write_PUBKEY(file, s_key) == 1 && std::fclose(file) == 0, "the public key is written");
}

QByteArray sign(const QByteArray &bytes)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    fuzz::require(context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha512(), nullptr, s_key) == 1
                      && EVP_DigestSign(context.get(), nullptr, &length, nullptr, 0) == 1,
                  "the signer starts");
    QByteArray signature(int(length), '\0');
    fuzz::require(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()))
                      == 1,
                  "the list is signed");
    signature.resize(int(length));
    return signature;
}

QByteArray signatureFile(const QByteArray &list, bool broken)
{
    QByteArray signature = sign(kSignatureHead + list);
    if (broken)
        signature[0] = char(signature[0] ^ 1);
    return kSignatureHead + QByteArray("NVIMAGE\0", 8) + "Signature: " + signature.toBase64()
           + "\nFingerprint Length: 20\nFingerprint: 00112233445566778899aabbccddeeff00112233\n";
}

QByteArray digestOf(const QString &relative)
{
    return QCryptographicHash::hash(read(s_staging + "/" + relative), QCryptographicHash::Sha512).toHex();
}

QByteArray legacyLine()
{
    QByteArray lines;
    for (const QString &relative : kHashedFiles)
        lines += digestOf(relative) + "  " + relative.toUtf8() + "\n";
    return QCryptographicHash::hash(lines, QCryptographicHash::Sha512).toHex() + "  -";
}

QByteArray expandedList(QByteArray list)
{
    list.replace("%L", legacyLine());
    for (int i = 0; i < kHashedFiles.size(); ++i)
        list.replace("%" + QByteArray::number(i), digestOf(kHashedFiles.at(i)));
    return list;
}

// Every hashed file named with its digest, as sha512sum writes and checks it.
bool namesEveryDigest(const QByteArray &list)
{
    for (const QString &relative : kHashedFiles) {
        const QRegularExpression line(QStringLiteral("(^|\\n)") + QString::fromLatin1(digestOf(relative))
                                          + QStringLiteral(" [ *]") + QRegularExpression::escape(relative)
                                          + QStringLiteral("\\r?(\\n|$)"),
                                      QRegularExpression::CaseInsensitiveOption);
        if (!line.match(QString::fromUtf8(list)).hasMatch())
            return false;
    }
    return true;
}

void checkHashList(uint8_t flags, const std::string &templateText)
{
    const bool legacy = flags & LegacyList;
    const QString base = s_staging + (legacy ? "/kol_linux64" : "/kol_aggr_linux64");
    QFile::remove(s_staging + "/kol_linux64.hash");
    QFile::remove(s_staging + "/kol_aggr_linux64.hash");
    for (const QString &relative : kHashedFiles)
        put(s_staging + "/" + relative, "stub " + relative.toUtf8() + "\n");
    const QByteArray list = expandedList(QByteArray::fromStdString(templateText));
    put(base + ".hash", list);
    put(base + ".compsig", signatureFile(list, flags & BrokenSignature));
    if (flags & ChangedAfterSigning)
        put(s_staging + "/" + kHashedFiles.at(flags % kHashedFiles.size()), "changed\n");
    static CSecurityUtilityLinux security(
        CSecurityResources(CGlobal::hostPath(QStringLiteral("/resources")), QList<CSignerKey>()));
    if (security.verifyUpdateManagerFiles(s_staging) != 0)
        return;
    fuzz::require(!(flags & (ChangedAfterSigning | BrokenSignature)), "a list is accepted only signed, over "
                                                                      "unchanged files");
    fuzz::require(legacy ? list.trimmed() == legacyLine() : namesEveryDigest(list),
                  "an accepted list names every hashed file's digest");
}

void execute(sqlite3 *db, const char *sql)
{
    fuzz::require(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "the database is built");
}

void insert(sqlite3 *db, const char *sql, int id, const QString &text)
{
    sqlite3_stmt *statement = nullptr;
    const QByteArray utf8 = text.toUtf8();
    fuzz::require(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, "a row is prepared");
    sqlite3_bind_int(statement, 1, id);
    sqlite3_bind_text(statement, 2, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    fuzz::require(sqlite3_step(statement) == SQLITE_DONE, "a row is written");
    sqlite3_finalize(statement);
}

// The database of the rows, and a file in the components folder for each plain package name.
QString buildDatabase(const QString &rows)
{
    const QString path = CGlobal::hostPath(QStringLiteral("/image/db/BaselineDB.pdb"));
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    QDir(s_components).removeRecursively();
    QDir().mkpath(s_components);
    put(s_components + "/unknown.kpak", "kpak\n");
    sqlite3 *db = nullptr;
    fuzz::require(sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK, "the database opens");
    // One transaction, nothing synced: the file is rebuilt for every input.
    execute(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER, component_file_name_h_STRING TEXT);"
                "CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, sw_key_expected_path_h_STRING TEXT);");
    int id = 0;
    for (const QString &line : rows.split(QLatin1Char('\n'))) {
        const QString name = line.section(QLatin1Char('\t'), 0, 0);
        insert(db, "INSERT INTO CComponent VALUES (?, ?)", ++id, name);
        insert(db, "INSERT INTO CSWKey VALUES (?, ?)", id, line.section(QLatin1Char('\t'), 1));
        // Only a name the file system can hold becomes a file of the image.
        const bool storable = QFile::encodeName(name).size() <= NAME_MAX;
        if (CGlobal::isPlainFileName(name) && (name.endsWith(".rpm") || name.endsWith(".kpak")) && id % 4 != 0
            && storable)
            put(s_components + "/" + name, "package\n");
    }
    execute(db, "COMMIT;");
    sqlite3_close(db);
    return path;
}

void checkSelfDiscovery(const std::string &rows)
{
    const QString database = buildDatabase(QString::fromStdString(rows));
    QStringList components;
    CStageCommandExecutor::getSelfDiscoveryComponents(components, database, s_components);
    CDBConnectionPool::instance()->reset();
    for (const QString &name : components)
        fuzz::require(!name.contains(QLatin1Char('/')) && QFileInfo(s_components + "/" + name).isFile(),
                      "a self-discovery component is a file of the components folder");
}

void checkRegistry(const std::string &text)
{
    const HSharedPtr registry = CHIntent::fromJson(QString::fromStdString(text));
    bool ok = false;
    const HSharedPtr messages = registry ? registry->getHIntent(QStringLiteral("Messages"), ok) : HSharedPtr();
    if (!messages)
        return;
    static const QRegularExpression marker(QStringLiteral("%[0-9]"));
    const QStringList arguments{QStringLiteral("<first>"), QStringLiteral("<second>")};
    for (const QString &name : messages->memberNames()) {
        const HSharedPtr message = messages->getHIntent(name, ok);
        if (!message)
            continue;
        const QString text = message->getString(QStringLiteral("Message"), ok);
        const QString filled = CReport::fillArguments(text, arguments);
        const int markers = int(text.count(marker));
        fuzz::require(filled.size() <= text.size() + markers * 8, "a filled text grows by its arguments only");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    // The cryptography library is found outside the host root: it is loaded before one is set.
    fuzz::require(CGlobal::loadLibcrypto3() == 0, "the cryptography library loads");
    fuzz::hostRoot();
    s_staging = CGlobal::hostPath(QStringLiteral("/staging"));
    s_components = CGlobal::hostPath(QStringLiteral("/image/packages/components"));
    put(s_staging + "/kol880_b12.txt", "build\n");
    makeKey(CGlobal::hostPath(QStringLiteral("/resources")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    const std::string list = input.piece();
    const std::string rows = input.piece();
    checkHashList(flags, list);
    checkSelfDiscovery(rows);
    checkRegistry(input.rest());
    return 0;
}
