// Run-time loading of libssl and libcrypto for the controller client library.
#include "cryptoloader.h"

#include "support.h"

#include "hostroot/hostroot.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nvsrv {
namespace crypto {

// Turns the import list into a table of live OpenSSL function pointers. LoadOpenSSL opens the
// library by its plain name or, failing that, tries the candidates from the ldconfig cache, then
// resolves the slots, checks the either-or groups and initialises the library. The order matters:
// the version check and the initialisation call through slots that must already be filled. A
// failed check closes the library and zeroes the table, so a caller sees either a checked table or
// an empty one. No lock is taken here, so the load must finish before other threads read
// g_Imports.
ImportTable g_Imports;

namespace {

// Pairs the symbol name for dlsym with the byte position of its pointer, so that one loop can fill
// slots of many different function types.
struct ImportEntry
{
    bool optional;
    const char *name;
    size_t offset;   // of the slot in ImportTable
};

// Expands the same list that declares the slots, so rows and slots cannot drift apart. X(1,
// OpenSSL_version, ...) becomes {true, "OpenSSL_version", offsetof(ImportTable,
// fp_OpenSSL_version)}.
const ImportEntry s_entries[] = {
#define NVSRV_IMPORT_ENTRY(optional, name, type) {optional != 0, #name, offsetof(ImportTable, fp_##name)},
    NVSRV_OPENSSL_IMPORTS(NVSRV_IMPORT_ENTRY)
#undef NVSRV_IMPORT_ENTRY
};

// Views a function-pointer slot as void *, the type dlsym returns. This relies on both pointer
// kinds having the same size and form, as POSIX systems provide.
void *&slotOf(ImportTable &table, const ImportEntry &entry)
{
    return *reinterpret_cast<void **>(reinterpret_cast<char *>(&table) + entry.offset);
}

// Mandatory entries that one generation of the library lacks by design.
const char *const s_deprecatedIn3[] = {"EVP_MD_size", "EVP_PKEY_size", "SSL_get_peer_certificate"};
// Each name is the replacement for the one at the same index in s_deprecatedIn3. A new pair needs
// both lists and the array size in isOneOf changed together.
const char *const s_newIn3[] = {"EVP_MD_get_size", "EVP_PKEY_get_size", "SSL_get1_peer_certificate"};

bool isOneOf(const char *name, const char *const (&names)[3])
{
    for (const char *n : names) {
        if (!std::strcmp(n, name))
            return true;
    }
    return false;
}

// Makes one shell word of any text: a single quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string shellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The 64-bit libssl files that ldconfig lists, highest major version first; the first one
// that opens and has RAND_bytes.
void *locateLibrary()
{
    NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::Initialize: Attempting to locate OpenSSL shared library\n");
    // sort splits at dots and compares from the third field as a number, so /lib64/libssl.so.3
    // comes before /lib64/libssl.so.1.1. A plain libssl.so has no third field, counts as 0 and
    // comes last.
    const std::string command = shellQuoted(vyn::hostPath("/sbin/ldconfig"))
        + " -p | grep '64.*libssl.so' | sed 's/^.*libssl.*=> //' | sort -t. -k 3 -n -r";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return nullptr;
    void *found = nullptr;
    char line[4096];
    while (!found && std::fgets(line, sizeof(line), pipe)) {
        line[std::strcspn(line, "\n")] = 0;
        if (!line[0])
            continue;
        NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::Initialize: Checking %s\n", line);
        void *handle = ::dlopen(line, RTLD_LAZY);
        if (!handle) {
            NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::Initialize: Invalid file\n");
            continue;
        }
        // RAND_bytes belongs to libcrypto, but dlsym on a handle also searches the libraries it
        // depends on. The same behaviour lets one libssl handle serve the whole import list.
        if (!::dlsym(handle, "RAND_bytes")) {
            NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::Initialize: Incorrect library\n");
            ::dlclose(handle);
            continue;
        }
        NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::Initialize: Found OpenSSL shared library\n");
        found = handle;
    }
    ::pclose(pipe);
    return found;
}

// Every slot resolved; false when a mandatory entry is missing and not forgiven.
bool resolveEntries(ImportTable &table)
{
    // Missing symbols are only stored as null here. They are judged in the second loop, because
    // whether a gap is forgiven depends on the version, which is itself read through a resolved
    // slot.
    for (const ImportEntry &entry : s_entries)
        slotOf(table, entry) = ::dlsym(table.library, entry.name);

    // The text is never left null, since it is passed to %s below.
    table.versionText = "";
    if (table.fp_OpenSSL_version)
        table.versionText = table.fp_OpenSSL_version(0);
    else if (table.fp_SSLeay_version)
        table.versionText = table.fp_SSLeay_version(0);
    if (!table.versionText)
        table.versionText = "";
    table.version3 = IsVersion3(table.versionText);
    NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::Initialize: Using %s version\n", table.versionText);

    bool ok = true;
    for (const ImportEntry &entry : s_entries) {
        const bool resolved = slotOf(table, entry) != nullptr;
        if (resolved || entry.optional) {
            NVSRV_DEBUG(NVSRV_DEBUG_I,
                        "crypto::Initialize: ImportTable:name - %s, ImportTable:optional - %d, "
                        "ImportTable:ppFunction - %d\n",
                        entry.name, entry.optional ? 1 : 0, resolved ? 1 : 0);
            continue;
        }
        NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::Initialize: Can't import %s\n", entry.name);
        // With "OpenSSL 3.0.2" a missing EVP_MD_size is forgiven but a missing EVP_MD_get_size is
        // not; with "OpenSSL 1.1.1" it is the other way round.
        if (table.version3 && isOneOf(entry.name, s_deprecatedIn3)) {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::Initialize: Ignoring import error because %s is deprecated in %s\n",
                        entry.name, table.versionText);
        } else if (!table.version3 && isOneOf(entry.name, s_newIn3)) {
            NVSRV_DEBUG(NVSRV_DEBUG_I,
                        "crypto::Initialize: Ignoring import error because the method %s is not applicable for "
                        "OpenSSL version %s\n",
                        entry.name, table.versionText);
        } else {
            NVSRV_DEBUG(NVSRV_DEBUG_E,
                        "crypto::Initialize: Ignoring import error because %s is deprecated in %s and ok value "
                        "is %d\n",
                        entry.name, table.versionText, 0);
            // The loop goes on after a failure, so one run logs every missing name.
            ok = false;
        }
    }
    return ok;
}

bool checkPair(bool present, const char *message)
{
    if (!present)
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s", message);
    return present;
}

// The functions that must be present in one of their two forms.
bool checkPairs(const ImportTable &t)
{
    bool ok = checkPair(t.fp_OPENSSL_init_ssl || (t.fp_SSL_library_init && t.fp_SSL_load_error_strings),
                        "crypto::Initialize: Must have OPENSSL_init_ssl or SSL_library_init\n");
    // &= evaluates its right side even when ok is already false, so each unmet group gets its own
    // message.
    ok &= checkPair((t.fp_EVP_MD_CTX_new && t.fp_EVP_MD_CTX_free) || (t.fp_EVP_MD_CTX_create && t.fp_EVP_MD_CTX_destroy),
                    "crypto::Initialize: Must have EVP_MD_CTX new/free or create/destroy\n");
    ok &= checkPair((t.fp_HMAC_CTX_new && t.fp_HMAC_CTX_free) || (t.fp_HMAC_CTX_init && t.fp_HMAC_CTX_cleanup),
                    "crypto::Initialize: Must have HMAC_CTX new/free or init/cleanup\n");
    ok &= checkPair((t.fp_EVP_CIPHER_CTX_new && t.fp_EVP_CIPHER_CTX_free)
                        || (t.fp_EVP_CIPHER_CTX_init && t.fp_EVP_CIPHER_CTX_cleanup),
                    "crypto::Initialize: Must have EVP_CIPHER_CTX new/free or init/cleanup\n");
    ok &= checkPair(t.fp_TLS_client_method || t.fp_SSLv23_client_method,
                    "crypto::Initialize: Must have TLS_client_method or SSLv23_client_method\n");
    return ok;
}

void initialiseLibrary(const ImportTable &t)
{
    // Runs only after checkPairs has passed, so without OPENSSL_init_ssl both older functions are
    // known to be present.
    if (t.fp_OPENSSL_init_ssl) {
        t.fp_OPENSSL_init_ssl(0x200002, nullptr);
    } else {
        t.fp_SSL_library_init();
        t.fp_SSL_load_error_strings();
    }
    if (t.fp_OPENSSL_config)
        t.fp_OPENSSL_config(nullptr);
    if (t.fp_OPENSSL_add_all_algorithms_conf) {
        t.fp_OPENSSL_add_all_algorithms_conf();
        return;
    }
    if (t.fp_OPENSSL_add_all_algorithms_noconf) {
        t.fp_OPENSSL_add_all_algorithms_noconf();
        return;
    }
    // Reached only when neither add-all function exists. The cipher and digest getters called here
    // are mandatory imports, so they need no null test.
    if (t.fp_EVP_add_cipher) {
        for (auto cipher : {t.fp_EVP_des_cbc, t.fp_EVP_des_ede_cbc, t.fp_EVP_des_ede3_cbc, t.fp_EVP_aes_256_cbc,
                            t.fp_EVP_aes_256_gcm})
            t.fp_EVP_add_cipher(cipher());
    }
    if (t.fp_EVP_add_digest) {
        for (auto digest : {t.fp_EVP_md5, t.fp_EVP_sha1, t.fp_EVP_sha256, t.fp_EVP_sha384, t.fp_EVP_sha512})
            t.fp_EVP_add_digest(digest());
    }
}

} // namespace

bool IsVersion3(const char *versionText)
{
    // "OpenSSL 3.0.2" gives 3 and true, "OpenSSL 1.1.1" gives 1 and false. A text such as
    // "LibreSSL 3.8.0" fails the prefix test, so its number is never compared.
    static const char prefix[] = "OpenSSL ";
    if (!versionText || std::strncmp(versionText, prefix, sizeof(prefix) - 1) != 0)
        return false;
    return std::strtol(versionText + sizeof(prefix) - 1, nullptr, 10) >= 3;
}

int LoadOpenSSLInto(ImportTable &table, const char *libraryName)
{
    std::memset(&table, 0, sizeof(table));
    table.library = ::dlopen(libraryName, RTLD_LAZY);
    if (!table.library)
        table.library = locateLibrary();
    if (!table.library) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::Initialize: Can't load the OpenSSL shared library\n");
        return -1;
    }
    bool ok = resolveEntries(table);
    // checkPairs stands on the left so that it runs, and logs, even when resolveEntries has
    // failed.
    ok = checkPairs(table) && ok;
    if (ok)
        initialiseLibrary(table);
    const int result = ok ? 0 : -1;
    NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::Initialize: return value %d\n", result);
    if (!ok) {
        ::dlclose(table.library);
        // The slots and versionText point into the library just closed, so they must not survive
        // it.
        std::memset(&table, 0, sizeof(table));
    }
    return result;
}

int LoadOpenSSL()
{
    return LoadOpenSSLInto(g_Imports, "libssl.so");
}

} // namespace crypto
} // namespace nvsrv
