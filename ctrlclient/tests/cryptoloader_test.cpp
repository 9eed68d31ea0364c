/*
 * Exercises LoadOpenSSLInto and IsVersion3 with GoogleTest, using both the installed OpenSSL and
 * stub shared libraries that record which initialisation functions were called. The parameterised
 * test loads a stub by path, then checks the result, a line in the captured debug log and, on
 * success, the recorded calls. The later tests ask for a library name that cannot be opened, so
 * that the loader falls back to the output of an ldconfig script placed in a temporary root. In
 * the tests that read the log, the root and the capture are set up before the load.
 */
#include "cryptoloader.h"

#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

using namespace nvsrv::crypto;
using nvsrvtest::DebugCapture;
using nvsrvtest::TempRoot;

namespace {

// Builds the full path the tests load from: "stubssl_good3" becomes "/libstubssl_good3.so" under
// NVSRV_STUB_DIR. Loading and later lookups both go through here, so they refer to the same file.
std::string stubPath(const std::string &name)
{
    return std::string(NVSRV_STUB_DIR) + "/lib" + name + ".so";
}

// The initialisation calls a loaded stub recorded.
std::string stubCalls(const std::string &name)
{
    // RTLD_NOLOAD returns a handle only if the stub is already in the process, so this reads the
    // state left by the load under test and never starts a new copy. The handle still adds a
    // reference, which the dlclose below gives back.
    void *handle = ::dlopen(stubPath(name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return "(not loaded)";
    auto calls = reinterpret_cast<const char *(*)()>(::dlsym(handle, "stub_calls"));
    // The text is copied into a std::string before dlclose, since the returned pointer comes from
    // the stub and must not be used once the stub may be unloaded.
    std::string result = calls ? calls() : "(no stub_calls)";
    ::dlclose(handle);
    return result;
}

// Forgets the calls of a stub that an earlier load left open.
void resetStub(const std::string &name)
{
    // A stub that is not resident has nothing to forget, so a null handle is simply skipped.
    if (void *handle = ::dlopen(stubPath(name).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        if (auto reset = reinterpret_cast<void (*)()>(::dlsym(handle, "stub_reset")))
            reset();
        ::dlclose(handle);
    }
}

// The adjacent literals join into one comma-separated string that is compared whole, so the order
// and the five repeats of both the cipher and the digest call matter.
const char *const kLegacyCalls =
    "SSL_library_init,SSL_load_error_strings,OPENSSL_config,"
    "EVP_add_cipher,EVP_add_cipher,EVP_add_cipher,EVP_add_cipher,EVP_add_cipher,"
    "EVP_add_digest,EVP_add_digest,EVP_add_digest,EVP_add_digest,EVP_add_digest";

} // namespace

TEST(CryptoLoader, LoadsThisMachinesLibrary)
{
    // Needs an OpenSSL 3 installation on the test machine; a 1.x library fails the version checks
    // below.
    ImportTable table;
    ASSERT_EQ(LoadOpenSSLInto(table, "libssl.so"), 0);
    EXPECT_NE(table.library, nullptr);
    EXPECT_NE(table.fp_RAND_bytes, nullptr);
    EXPECT_NE(table.fp_SSL_CTX_new, nullptr);
    EXPECT_NE(table.fp_EVP_aes_256_gcm, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(table.versionText).rfind("OpenSSL 3.", 0), 0u) << table.versionText;
    EXPECT_TRUE(table.version3);
    unsigned char random[16] = {};
    // RAND_bytes returns 1 on success, so this proves the imported pointer can really be called.
    EXPECT_EQ(table.fp_RAND_bytes(random, sizeof(random)), 1);
}

TEST(CryptoLoader, VersionRuleReadsTheMajorVersion)
{
    struct Case
    {
        const char *text;
        // A major version of 3 is not enough: "LibreSSL 3.8.2" must give false, and so must empty
        // and null text.
        bool version3;
    } cases[] = {
        {"OpenSSL 3.0.2 15 Mar 2022", true},
        {"OpenSSL 3.1.4 24 Oct 2023", true},
        {"OpenSSL 3.2.0 23 Nov 2023", true},
        {"OpenSSL 1.1.1w  11 Sep 2023", false},
        {"OpenSSL 1.0.2u  20 Dec 2019", false},
        {"LibreSSL 3.8.2", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsVersion3(c.text), c.version3) << (c.text ? c.text : "(null)");
}

struct StubCase
{
    const char *stub;
    int result;
    const char *logged;   // a line the load writes to the debug log
    // Compared only when result is 0, so the failing rows leave it empty.
    const char *calls;    // the initialisation calls of a successful load
};

class CryptoLoaderStub : public ::testing::TestWithParam<StubCase>
{
};

TEST_P(CryptoLoaderStub, LoadResultAndMessage)
{
    const StubCase &c = GetParam();
    TempRoot root;
    DebugCapture log(root.path() + "/debug.log");
    // Must run before the load; otherwise calls recorded for a stub that stayed resident would be
    // mixed into the list compared below.
    resetStub(c.stub);
    ImportTable table;
    ASSERT_EQ(LoadOpenSSLInto(table, stubPath(c.stub).c_str()), c.result);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    if (c.result == 0) {
        EXPECT_EQ(stubCalls(c.stub), c.calls);
    } else {
        // A failed load must leave no library handle or imported pointer behind in the table.
        EXPECT_EQ(table.library, nullptr);
        EXPECT_EQ(table.fp_RAND_bytes, nullptr);
    }
}

// The rows show that the reported version decides whether a missing import is tolerated: the
// 1.1.1w stub loads without EVP_PKEY_get_size, while stubssl_v3_nonew fails for want of
// EVP_MD_get_size. The lambda turns the stub name into the test name, so stub names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stubs, CryptoLoaderStub,
    ::testing::Values(
        StubCase{"stubssl_good3", 0, "crypto::Initialize: Using OpenSSL 3.0.7 stub version\n",
                 "OPENSSL_init_ssl,OPENSSL_config,OPENSSL_add_all_algorithms_conf"},
        StubCase{"stubssl_v3_noold", 0,
                 "crypto::Initialize: Ignoring import error because EVP_MD_size is deprecated in OpenSSL 3.0.7 stub\n",
                 "OPENSSL_init_ssl,OPENSSL_config,OPENSSL_add_all_algorithms_conf"},
        StubCase{"stubssl_v31_noold", 0,
                 "crypto::Initialize: Ignoring import error because SSL_get_peer_certificate is deprecated in "
                 "OpenSSL 3.1.4 stub\n",
                 "OPENSSL_init_ssl,OPENSSL_config,OPENSSL_add_all_algorithms_conf"},
        StubCase{"stubssl_v1_nonew", 0,
                 "crypto::Initialize: Ignoring import error because the method EVP_PKEY_get_size is not applicable "
                 "for OpenSSL version OpenSSL 1.1.1w stub\n",
                 "OPENSSL_init_ssl,OPENSSL_config,OPENSSL_add_all_algorithms_conf"},
        StubCase{"stubssl_legacy", 0, "crypto::Initialize: Using OpenSSL 1.0.2u stub version\n", kLegacyCalls},
        StubCase{"stubssl_v3_nonew", -1, "crypto::Initialize: Can't import EVP_MD_get_size\n", ""},
        StubCase{"stubssl_v3_nobioread", -1, "crypto::Initialize: Can't import BIO_read\n", ""},
        StubCase{"stubssl_v1_nobioread", -1,
                 "crypto::Initialize: Ignoring import error because BIO_read is deprecated in OpenSSL 1.1.1w stub "
                 "and ok value is 0\n",
                 ""},
        StubCase{"stubssl_noinit", -1, "crypto::Initialize: Must have OPENSSL_init_ssl or SSL_library_init\n", ""},
        StubCase{"stubssl_nomdctx", -1, "crypto::Initialize: Must have EVP_MD_CTX new/free or create/destroy\n", ""},
        StubCase{"stubssl_nohmacctx", -1, "crypto::Initialize: Must have HMAC_CTX new/free or init/cleanup\n", ""},
        StubCase{"stubssl_nocipherctx", -1,
                 "crypto::Initialize: Must have EVP_CIPHER_CTX new/free or init/cleanup\n", ""},
        StubCase{"stubssl_notls", -1,
                 "crypto::Initialize: Must have TLS_client_method or SSLv23_client_method\n", ""}),
    [](const ::testing::TestParamInfo<StubCase> &info) { return std::string(info.param.stub); });

TEST(CryptoLoader, LdconfigListingSkipsBadFilesAndLibrariesWithoutRandBytes)
{
    TempRoot root;
    const std::string lib = root.path() + "/lib64";
    nvsrvtest::makeDirectories(lib);
    // Only .so.9 and .so.8 get links. The script below also lists .so.10, which does not exist and
    // so yields "Invalid file".
    ASSERT_EQ(::symlink(stubPath("stubssl_norand").c_str(), (lib + "/libssl.so.9").c_str()), 0);
    ASSERT_EQ(::symlink(stubPath("stubssl_good3").c_str(), (lib + "/libssl.so.8").c_str()), 0);
    // The script lists 8, 10, 9 to show that the loader orders candidates itself. The .so.11 entry
    // lacks the x86-64 tag and the libcrypto entry has another name; neither is expected among the
    // candidates.
    nvsrvtest::writeFile(root.host("/sbin/ldconfig"),
                         "#!/bin/sh\n"
                         "[ \"$1\" = -p ] || exit 2\n"
                         "echo '5 libs found in cache'\n"
                         "printf '\\tlibssl.so.8 (libc6,x86-64) => " + lib + "/libssl.so.8\\n'\n"
                         "printf '\\tlibssl.so.10 (libc6,x86-64) => " + lib + "/libssl.so.10\\n'\n"
                         "printf '\\tlibssl.so.9 (libc6,x86-64) => " + lib + "/libssl.so.9\\n'\n"
                         "printf '\\tlibssl.so.11 (libc6) => /lib/libssl.so.11\\n'\n"
                         "printf '\\tlibcrypto.so.3 (libc6,x86-64) => /lib/libcrypto.so.3\\n'\n",
                         0755);
    DebugCapture log(root.path() + "/debug.log");
    ImportTable table;
    ASSERT_EQ(LoadOpenSSLInto(table, "libnvsrv-no-such-library.so"), 0);
    EXPECT_STREQ(table.versionText, "OpenSSL 3.0.7 stub");

    // Candidates are expected from the highest number down, compared as numbers: 10, 9, 8, where a
    // plain text sort would put 10 last. The '|' marks only separate the expected lines and are
    // not part of the log.
    const std::string expected = "crypto::Initialize: Attempting to locate OpenSSL shared library\n"
                                 "|crypto::Initialize: Checking " + lib + "/libssl.so.10\n"
                                 "|crypto::Initialize: Invalid file\n"
                                 "|crypto::Initialize: Checking " + lib + "/libssl.so.9\n"
                                 "|crypto::Initialize: Incorrect library\n"
                                 "|crypto::Initialize: Checking " + lib + "/libssl.so.8\n"
                                 "|crypto::Initialize: Found OpenSSL shared library\n";
    const std::string text = log.text();
    size_t at = 0;
    // Each piece is searched from where the previous one matched, which enforces order but allows
    // other output in between. The first piece is 64 characters long, so its '|' is at 64 and the
    // next search piece starts at 65. The last piece has no '|', so end is npos and start jumps to
    // the size, ending the loop.
    for (size_t start = 0; start < expected.size();) {
        size_t end = expected.find('|', start);
        const std::string line = expected.substr(start, end == std::string::npos ? end : end - start);
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << text;
        start = end == std::string::npos ? expected.size() : end + 1;
    }
    EXPECT_EQ(text.find("/lib/libssl.so.11"), std::string::npos);
}

TEST(CryptoLoader, NothingFoundFailsTheLoad)
{
    // Two ways to find nothing: an ldconfig that exits with 1, and, for nullptr, no ldconfig
    // script at all.
    const char *const scripts[] = {"#!/bin/sh\nexit 1\n", nullptr};
    for (const char *script : scripts) {
        // A new root for each pass keeps the first script from being present in the second.
        TempRoot root;
        if (script)
            nvsrvtest::writeFile(root.host("/sbin/ldconfig"), script, 0755);
        DebugCapture log(root.path() + "/debug.log");
        ImportTable table;
        EXPECT_EQ(LoadOpenSSLInto(table, "libnvsrv-no-such-library.so"), -1);
        EXPECT_EQ(table.library, nullptr);
        EXPECT_NE(log.text().find("crypto::Initialize: Can't load the OpenSSL shared library\n"), std::string::npos);
    }
}
