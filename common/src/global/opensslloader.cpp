/*
 * Finds a libcrypto shared library on the host, opens it at run time and fills the global table of
 * function pointers that the signature check calls through. Both load functions pass a description
 * of their generation to loadLibcrypto, which empties the table, lists candidate paths and tries
 * them from the last name to the first. The version slots are resolved before the rest, because
 * checkOpenSSLVersion calls through them. A library that yields its required symbols stays open
 * and its handle is published; one that is opened but rejected is closed and the table emptied
 * again. Table, handle and flag are plain globals without a lock.
 */
#include "global/opensslloader.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <dlfcn.h>

// Expands one table entry into the definition of its slot, whose type and extern declaration come
// from the same list in the header, so the two cannot drift apart.
#define VYN_OPENSSL_DEFINE_SLOT(name, result, params) OpenSSL_fptr_##name##_t g_OpenSSL_fptr_##name = nullptr;
VYN_OPENSSL_ENTRIES(VYN_OPENSSL_DEFINE_SLOT)
#undef VYN_OPENSSL_DEFINE_SLOT

void *g_OpenSSL_handle = nullptr;
bool g_OpenSSL_isLegacyVersion = false;

namespace {

// Empties the whole table, including the two version slots, but leaves g_OpenSSL_handle and
// g_OpenSSL_isLegacyVersion as they are.
void clearEntries()
{
#define VYN_OPENSSL_CLEAR_SLOT(name, result, params) g_OpenSSL_fptr_##name = nullptr;
    VYN_OPENSSL_ENTRIES(VYN_OPENSSL_CLEAR_SLOT)
#undef VYN_OPENSSL_CLEAR_SLOT
}

QString loaderError()
{
    // dlerror hands out a pending message once and then forgets it, so the text is copied into a
    // QString here. A null result means that no error is pending and gives an empty string.
    const char *text = ::dlerror();
    return text ? QString::fromLocal8Bit(text) : QString();
}

// The Debian multiarch library directories of this build's architecture.
QStringList multiarchDirectories()
{
#if defined(__x86_64__)
    const QString triplet = QStringLiteral("x86_64-linux-gnu");
#elif defined(__aarch64__)
    const QString triplet = QStringLiteral("aarch64-linux-gnu");
#else
    const QString triplet;
#endif
    // On other architectures the list is empty, so only the directories passed by the caller are
    // searched.
    if (triplet.isEmpty())
        return {};
    return {QStringLiteral("/usr/lib/") + triplet, QStringLiteral("/lib/") + triplet};
}

// Full paths of the matching files, one per file name (the first directory wins), sorted by name.
int findLibraries(QStringList directories, const QStringList &patterns, QStringList &paths)
{
    // The multiarch directories go last, so a file of the same name in one of the caller's
    // directories takes precedence over theirs.
    directories += multiarchDirectories();
    QMap<QString, QString> byName;
    for (const QString &directory : qAsConst(directories)) {
        const QFileInfoList files = QDir(CGlobal::hostPath(directory)).entryInfoList(patterns, QDir::Files);
        for (const QFileInfo &file : files) {
            if (!byName.contains(file.fileName()))
                byName.insert(file.fileName(), file.absoluteFilePath());
        }
    }
    // With no match the result is 1 and paths is left untouched; callers test the result, not the
    // list.
    if (byName.isEmpty())
        return 1;
    // QMap keeps its keys in ascending order, so values() yields the paths ordered by file name,
    // whichever directory each came from. loadLibcrypto relies on this when it walks the list
    // backwards.
    paths = byName.values();
    return 0;
}

// Resolves symbols of one candidate library into the entry table, logging what is missing.
class CSymbolResolver
{
public:
    explicit CSymbolResolver(void *handle) : m_handle(handle) {}

    // Clears a pending loader message first, so that a text read afterwards belongs to this dlsym
    // call. The slot is written even on failure, which leaves it null, and m_error keeps the
    // message because dlerror would not return it a second time.
    template <typename T> bool lookup(const char *name, T &slot)
    {
        ::dlerror();
        slot = reinterpret_cast<T>(::dlsym(m_handle, name));
        m_error = slot ? QString() : loaderError();
        return slot != nullptr;
    }

    template <typename T> bool required(const char *name, T &slot)
    {
        if (lookup(name, slot))
            return true;
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to find symbol %1, error is [%2]").arg(QLatin1String(name), m_error));
        return false;
    }

    // The primary symbol is missing: the fallback goes into the given slot.
    template <typename T> bool fallback(const char *primary, const char *alternative, T &slot, const char *failedName)
    {
        // m_error still holds the failure of the primary symbol here, so fallback has to be called
        // right after that failed lookup. The next lookup overwrites it, and the final error then
        // carries the alternative's message under failedName.
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to find symbol %1, [%2]").arg(QLatin1String(primary), m_error));
        VYN_LOG(CLogger::Info, QStringLiteral("Look for %1").arg(QLatin1String(alternative)));
        if (lookup(alternative, slot))
            return true;
        VYN_LOG(CLogger::Error,
                QStringLiteral("Unable to find symbol %1, error is [%2]").arg(QLatin1String(failedName), m_error));
        return false;
    }

    // A missing symbol is only logged and its slot stays null, so code that uses such a slot has
    // to test it first.
    template <typename T> void optional(const char *name, T &slot)
    {
        if (!lookup(name, slot))
            VYN_LOG(CLogger::Info, QStringLiteral("Unable to find g_OpenSSL_fptr_%1").arg(QLatin1String(name)));
    }

    QString error() const { return m_error; }

private:
    void *m_handle;
    QString m_error;
};

// The && chain stops at the first missing symbol, so a failed set can leave the table partly
// filled; tryCandidate clears it afterwards.
bool resolveKeyReaders(CSymbolResolver &r)
{
    return r.required("RSA_new", g_OpenSSL_fptr_RSA_new)
           && r.required("PEM_read_RSA_PUBKEY", g_OpenSSL_fptr_PEM_read_RSA_PUBKEY)
           && r.required("PEM_read_RSAPublicKey", g_OpenSSL_fptr_PEM_read_RSAPublicKey)
           && r.required("EVP_PKEY_new", g_OpenSSL_fptr_EVP_PKEY_new)
           && r.required("EVP_PKEY_assign", g_OpenSSL_fptr_EVP_PKEY_assign);
}

bool resolveDigest(CSymbolResolver &r)
{
    if (!r.required("EVP_sha512", g_OpenSSL_fptr_EVP_sha512)
        || !r.required("EVP_DigestUpdate", g_OpenSSL_fptr_EVP_DigestUpdate))
        return false;
    // The verification calls are resolved as a pair: EVP_DigestVerifyInit with
    // EVP_DigestVerifyFinal, or else EVP_DigestInit_ex with EVP_VerifyFinal. The slots of the pair
    // not chosen stay null, and the signature check picks its branch by that, so mixing the pairs
    // would break it.
    if (r.lookup("EVP_DigestVerifyInit", g_OpenSSL_fptr_EVP_DigestVerifyInit))
        return r.required("EVP_DigestVerifyFinal", g_OpenSSL_fptr_EVP_DigestVerifyFinal);
    return r.fallback("EVP_DigestVerifyInit", "EVP_DigestInit_ex", g_OpenSSL_fptr_EVP_DigestInit_ex, "EVP_DigestInit_ex")
           && r.required("EVP_VerifyFinal", g_OpenSSL_fptr_EVP_VerifyFinal);
}

bool resolveCiphers(CSymbolResolver &r)
{
    return r.required("EVP_EncryptInit_ex", g_OpenSSL_fptr_EVP_EncryptInit_ex)
           && r.required("EVP_DecryptInit_ex", g_OpenSSL_fptr_EVP_DecryptInit_ex)
           && r.required("EVP_aes_256_cbc", g_OpenSSL_fptr_EVP_aes_256_cbc)
           && r.required("EVP_aes_128_cbc", g_OpenSSL_fptr_EVP_aes_128_cbc)
           && r.required("EVP_EncryptUpdate", g_OpenSSL_fptr_EVP_EncryptUpdate)
           && r.required("EVP_DecryptUpdate", g_OpenSSL_fptr_EVP_DecryptUpdate)
           && r.required("EVP_CIPHER_CTX_set_padding", g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding);
}

// Release functions of the signature check's objects; without them the objects are not freed.
void resolveReleasers(CSymbolResolver &r)
{
    r.optional("RSA_free", g_OpenSSL_fptr_RSA_free);
    r.optional("EVP_PKEY_free", g_OpenSSL_fptr_EVP_PKEY_free);
    // The older name is tried first and lands in the EVP_MD_CTX_free slot, so the release code
    // needs to know just one slot. If it is absent, the second lookup overwrites the null with the
    // newer name.
    if (!r.lookup("EVP_MD_CTX_destroy", g_OpenSSL_fptr_EVP_MD_CTX_free))
        r.optional("EVP_MD_CTX_free", g_OpenSSL_fptr_EVP_MD_CTX_free);
}

// The AES_* slots, EVP_MD_CTX_create and EVP_CIPHER_CTX_init are not looked up for this generation
// and remain null. The releasers come last because their absence does not reject the library.
bool resolveVersion3Set(CSymbolResolver &r)
{
    if (!resolveKeyReaders(r) || !r.required("EVP_CIPHER_CTX_free", g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
        || !r.required("EVP_CIPHER_CTX_reset", g_OpenSSL_fptr_EVP_CIPHER_CTX_reset)
        || !r.required("EVP_CIPHER_CTX_new", g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
        || !r.required("EVP_MD_CTX_new", g_OpenSSL_fptr_EVP_MD_CTX_new) || !resolveDigest(r) || !resolveCiphers(r))
        return false;
    resolveReleasers(r);
    return true;
}

bool resolveVersion1Set(CSymbolResolver &r)
{
    if (!r.lookup("AES_set_decrypt_key", g_OpenSSL_fptr_AES_set_decrypt_key)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to find symbol AES_set_decrypt_key, error is : [%1]").arg(r.error()));
        return false;
    }
    if (!r.required("AES_set_encrypt_key", g_OpenSSL_fptr_AES_set_encrypt_key)
        || !r.required("AES_cbc_encrypt", g_OpenSSL_fptr_AES_cbc_encrypt) || !resolveKeyReaders(r))
        return false;
    // Whichever of the two names exists ends up in the EVP_MD_CTX_create slot, and the
    // EVP_MD_CTX_new slot stays null. EVP_CIPHER_CTX_init below is treated the same way, with
    // EVP_CIPHER_CTX_reset as its alternative.
    if (!r.lookup("EVP_MD_CTX_create", g_OpenSSL_fptr_EVP_MD_CTX_create)
        && !r.fallback("EVP_MD_CTX_create", "EVP_MD_CTX_new", g_OpenSSL_fptr_EVP_MD_CTX_create, "EVP_MD_CTX_create"))
        return false;
    if (!resolveDigest(r))
        return false;
    if (!r.lookup("EVP_CIPHER_CTX_init", g_OpenSSL_fptr_EVP_CIPHER_CTX_init)
        && !r.fallback("EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset", g_OpenSSL_fptr_EVP_CIPHER_CTX_init,
                       "EVP_CIPHER_CTX_init"))
        return false;
    r.optional("EVP_CIPHER_CTX_new", g_OpenSSL_fptr_EVP_CIPHER_CTX_new);
    r.optional("EVP_CIPHER_CTX_free", g_OpenSSL_fptr_EVP_CIPHER_CTX_free);
    if (!resolveCiphers(r))
        return false;
    resolveReleasers(r);
    return true;
}

// What sets one library generation apart for the shared loading code: how its files are found, the
// value g_OpenSSL_isLegacyVersion must have after the version test, the message when no file is
// found, and the symbols it needs.
struct SGeneration
{
    int (*find)(QStringList &);
    bool legacy;
    const char *notFound;
    bool (*resolve)(CSymbolResolver &);
};

// After this the slots may point into unmapped code, so tryCandidate empties the table straight
// after each call.
void closeLibrary(void *handle, const QString &path)
{
    if (::dlclose(handle) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("dlclose call failed for library %1, error is : [%2]").arg(path, loaderError()));
}

// Skipped lets the search go on with the next path, while OtherGeneration ends it at once and
// makes the load fail.
enum class ECandidate { Used, Skipped, OtherGeneration };

ECandidate tryCandidate(const QString &path, const SGeneration &generation)
{
    // RTLD_LAZY puts off binding the library's own function references until they are first
    // called. Without RTLD_GLOBAL its symbols are not offered to libraries loaded later; the
    // program reaches them through dlsym on this handle.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_LAZY);
    if (!handle) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed opening library %1, error is [%2]").arg(path, loaderError()));
        return ECandidate::Skipped;
    }
    CSymbolResolver resolver(handle);
    resolver.lookup("OpenSSL_version", g_OpenSSL_fptr_OpenSSL_version);
    resolver.lookup("SSLeay_version", g_OpenSSL_fptr_SSLeay_version);
    if (!CGlobal::checkOpenSSLVersion()) {
        VYN_LOG(CLogger::Error, QStringLiteral("OpenSSL_version or SSLeay_version symbol not found."));
    } else if (g_OpenSSL_isLegacyVersion != generation.legacy) {
        closeLibrary(handle, path);
        clearEntries();
        return ECandidate::OtherGeneration;
    }
    if (!generation.resolve(resolver)) {
        closeLibrary(handle, path);
        clearEntries();
        return ECandidate::Skipped;
    }
    // The handle is published only once the required symbols are resolved, so a non-null handle
    // goes together with a usable table.
    g_OpenSSL_handle = handle;
    VYN_LOG(CLogger::Info, QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(path));
    return ECandidate::Used;
}

// A load defines the whole table: slots of the other generation stay null.
int loadLibcrypto(const SGeneration &generation)
{
    clearEntries();
    g_OpenSSL_handle = nullptr;
    QStringList paths;
    if (generation.find(paths) != 0) {
        VYN_LOG(CLogger::Error, QString::fromLatin1(generation.notFound));
        return 1;
    }
    // Walking backwards tries the highest name first. For example, libcrypto.so sorts before the
    // libcrypto.so.1.* names, so the bare name is tried after them.
    for (int i = paths.size() - 1; i >= 0; --i) {
        switch (tryCandidate(paths.at(i), generation)) {
        case ECandidate::Used: return 0;
        case ECandidate::OtherGeneration: return 1;
        case ECandidate::Skipped: break;
        }
    }
    return 1;
}

} // namespace

// The exact name and the dotted pattern are separate because a plain libcrypto.so.3* would also
// match a name such as libcrypto.so.30.
int CGlobal::findLibcrypto3(QStringList &paths)
{
    return findLibraries({QStringLiteral("/usr/lib64"), QStringLiteral("/lib64"), QStringLiteral("/usr/local/lib64")},
                         {QStringLiteral("libcrypto.so.3"), QStringLiteral("libcrypto.so.3.*")}, paths);
}

// The bare libcrypto.so may lead to a library of either generation, which is why tryCandidate
// compares the reported version and does not rely on the file name.
int CGlobal::findLibcrypto1(QStringList &paths)
{
    return findLibraries({QStringLiteral("/usr/lib64"), QStringLiteral("/lib64")},
                         {QStringLiteral("libcrypto.so"), QStringLiteral("libcrypto.so.1.*"), QStringLiteral("libcrypto.so.0.*")},
                         paths);
}

int CGlobal::loadLibcrypto3()
{
    return loadLibcrypto({&CGlobal::findLibcrypto3, false, "Failed to locate libcrypto.so.3 file on the system",
                          &resolveVersion3Set});
}

int CGlobal::loadLibcrypto1()
{
    return loadLibcrypto({&CGlobal::findLibcrypto1, true,
                          "Failed to locate libcrypto.so or libcrypto.so.* files on the system", &resolveVersion1Set});
}

// Prefers OpenSSL_version and falls back to SSLeay_version; when neither gives a text it returns
// false and leaves the legacy flag unchanged. The space in the patterns ties the match to the
// start of a number: a text beginning "OpenSSL 1." contains " 1." and sets the flag, while the
// "3." inside "1.3." does not count as " 3.".
bool CGlobal::checkOpenSSLVersion()
{
    OpenSSL_fptr_OpenSSL_version_t version =
        g_OpenSSL_fptr_OpenSSL_version ? g_OpenSSL_fptr_OpenSSL_version : g_OpenSSL_fptr_SSLeay_version;
    if (!version)
        return false;
    const char *text = version(0);
    if (!text)
        return false;
    const QByteArray reported(text);
    if (reported.contains(" 3.")) {
        g_OpenSSL_isLegacyVersion = false;
        return true;
    }
    if (reported.contains(" 1.") || reported.contains(" 0.")) {
        g_OpenSSL_isLegacyVersion = true;
        return true;
    }
    return false;
}
