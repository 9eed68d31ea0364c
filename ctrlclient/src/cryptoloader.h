// Run-time loading of libssl and libcrypto for the controller client library: the library is
// opened by name, never linked, and every call goes through the import table below.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

// Declares the OpenSSL types, the callback types and the single import list from which both the
// pointer table and the loader's name list are generated. LoadOpenSSL fills g_Imports, after which
// callers use its fp_ members with the library's usual calling rules. The list cannot be checked
// against the library: a wrong function type compiles and resolves, and fails only when it is
// called. A successful load does not mean that every slot is filled, because optional names and
// names belonging to another library generation may stay null.
typedef struct ssl_st SSL;
// Holds the settings shared by connections, made by SSL_CTX_new and released by SSL_CTX_free.
// SSL_new copies settings such as the cipher list and the verify mode out of the context, so they
// must be set before the connection object is created; a later change to the context does not
// reach an existing SSL. Each SSL keeps its own reference, so the context may be freed while
// connections made from it are still alive.
typedef struct ssl_ctx_st SSL_CTX;
// Comes from TLS_client_method or SSLv23_client_method and goes to SSL_CTX_new. Both slots are
// optional by themselves, but a successful load guarantees at least one, so a caller must test
// which is there before calling. The object is static data inside the library: it is not freed,
// and the table has no function for doing so.
typedef struct ssl_method_st SSL_METHOD;
// BIO_s_mem and BIO_f_buffer return pointers to static descriptions that BIO_new turns into BIO
// objects. Only the resulting BIO is owned by the caller. BIO_free releases a single BIO, while
// BIO_free_all releases a whole chain built with BIO_push, so freeing just the head of a chain
// with BIO_free would leave the rest behind.
typedef struct bio_method_st BIO_METHOD;
// d2i_PKCS12_bio creates the container, PKCS12_parse takes the private key and certificate out of
// it, and PKCS12_free releases it. The parsed key and certificate are objects of their own: they
// outlive the container and are released with EVP_PKEY_free and X509_free.
typedef struct PKCS12_st PKCS12;
// Reached through EC_KEY_get0_group, where get0 means the pointer is borrowed: it belongs to the
// EC_KEY and is valid only as long as that key. The table has no function to free a group.
// EC_POINT_new and the point conversions need the group of the same curve as the key they work
// with.
typedef struct ec_group_st EC_GROUP;
// Ownership depends on where the point came from. One made by EC_POINT_new is released with
// EC_POINT_free; one returned by EC_KEY_get0_public_key belongs to its key and must not be freed.
// For a key exchange, EC_POINT_oct2point turns the peer's encoded bytes into a point, which
// ECDH_compute_key then combines with the local key.
typedef struct ec_point_st EC_POINT;
// Needed only for the second parameter of OPENSSL_init_ssl. The loader passes null there, which
// selects the library's default settings, so the layout of this type is never used.
typedef struct ossl_init_settings_st OPENSSL_INIT_SETTINGS;
// Declared at global scope so that "struct stack_st_X509 *" in the import list names this type.
// Without a visible declaration, the first such use inside nvsrv::crypto would introduce a
// separate type in that namespace, and pointers to the library's own type would no longer match.
// The import list has no function that creates or frees such a stack.
struct stack_st_X509;

namespace nvsrv {
namespace crypto {

// Used by the PEM and PKCS#8 readers to ask for a pass phrase. The callback may write at most size
// bytes to buffer and returns the number of characters written, not counting any terminator; for
// "abc" that is 3. rwflag is 0 when reading and 1 when writing encrypted data. user is the last
// argument of the reading call, handed through unchanged, which is how a caller passes the pass
// phrase without a global.
typedef int (*PasswordCallback)(char *buffer, int size, int rwflag, void *user);
// Given to SSL_CTX_set_verify and called during the handshake while the certificate chain is
// checked. ok is 1 when the current check passed and 0 when it failed. The return value replaces
// that verdict: 0 stops the handshake and 1 lets it go on, even after a failure. Returning ok
// unchanged therefore keeps the library's own decision, while returning 1 in all cases would
// accept every certificate.
typedef int (*VerifyCallbackFunction)(int ok, X509_STORE_CTX *context);
// Last parameter of ECDH_compute_key, which calls it to derive the output from the raw shared
// secret. On entry *outLength holds the room at out; the function sets it to the length written
// and returns null on failure. With a null function pointer, ECDH_compute_key copies the raw
// secret instead, cut to the requested length.
typedef void *(*KdfFunction)(const void *in, size_t inLength, void *out, size_t *outLength);

// The import table: X(optional, name, function type). One slot per name.
#define NVSRV_OPENSSL_IMPORTS(X)                                                                             \
    X(0, RAND_bytes, int (*)(unsigned char *, int))                                                          \
    X(0, ERR_get_error, unsigned long (*)())                                                                 \
    X(0, ERR_error_string_n, void (*)(unsigned long, char *, size_t))                                        \
    X(0, BIO_s_mem, const BIO_METHOD *(*)())                                                                 \
    X(0, BIO_f_buffer, const BIO_METHOD *(*)())                                                              \
    X(0, BIO_new, BIO *(*)(const BIO_METHOD *))                                                              \
    X(0, BIO_push, BIO *(*)(BIO *, BIO *))                                                                   \
    X(0, BIO_new_mem_buf, BIO *(*)(const void *, int))                                                       \
    X(0, BIO_new_connect, BIO *(*)(const char *))                                                            \
    X(0, BIO_new_ssl_connect, BIO *(*)(SSL_CTX *))                                                           \
    X(0, BIO_ssl_shutdown, void (*)(BIO *))                                                                  \
    X(0, BIO_ctrl, long (*)(BIO *, int, long, void *))                                                       \
    X(0, BIO_read, int (*)(BIO *, void *, int))                                                              \
    X(0, BIO_write, int (*)(BIO *, const void *, int))                                                       \
    X(0, BIO_gets, int (*)(BIO *, char *, int))                                                              \
    X(0, BIO_puts, int (*)(BIO *, const char *))                                                             \
    X(0, BIO_free, int (*)(BIO *))                                                                           \
    X(0, BIO_free_all, void (*)(BIO *))                                                                      \
    X(1, EVP_MD_CTX_create, EVP_MD_CTX *(*)())                                                               \
    X(1, EVP_MD_CTX_destroy, void (*)(EVP_MD_CTX *))                                                         \
    X(1, EVP_MD_CTX_new, EVP_MD_CTX *(*)())                                                                  \
    X(1, EVP_MD_CTX_free, void (*)(EVP_MD_CTX *))                                                            \
    X(0, EVP_MD_size, int (*)(const EVP_MD *))                                                               \
    X(0, EVP_MD_get_size, int (*)(const EVP_MD *))                                                           \
    X(0, EVP_DigestVerifyInit, int (*)(EVP_MD_CTX *, EVP_PKEY_CTX **, const EVP_MD *, ENGINE *, EVP_PKEY *)) \
    X(0, EVP_DigestUpdate, int (*)(EVP_MD_CTX *, const void *, size_t))                                      \
    X(0, EVP_DigestVerifyFinal, int (*)(EVP_MD_CTX *, const unsigned char *, size_t))                        \
    X(0, EVP_DigestInit_ex, int (*)(EVP_MD_CTX *, const EVP_MD *, ENGINE *))                                 \
    X(0, EVP_DigestFinal_ex, int (*)(EVP_MD_CTX *, unsigned char *, unsigned int *))                         \
    X(0, EVP_md5, const EVP_MD *(*)())                                                                       \
    X(0, EVP_sha1, const EVP_MD *(*)())                                                                      \
    X(0, EVP_sha256, const EVP_MD *(*)())                                                                    \
    X(0, EVP_sha384, const EVP_MD *(*)())                                                                    \
    X(0, EVP_sha512, const EVP_MD *(*)())                                                                    \
    X(1, HMAC_CTX_init, void (*)(HMAC_CTX *))                                                                \
    X(1, HMAC_CTX_cleanup, void (*)(HMAC_CTX *))                                                             \
    X(1, HMAC_CTX_new, HMAC_CTX *(*)())                                                                      \
    X(1, HMAC_CTX_free, void (*)(HMAC_CTX *))                                                                \
    X(0, HMAC_Init_ex, int (*)(HMAC_CTX *, const void *, int, const EVP_MD *, ENGINE *))                     \
    X(0, HMAC_Update, int (*)(HMAC_CTX *, const unsigned char *, size_t))                                    \
    X(0, HMAC_Final, int (*)(HMAC_CTX *, unsigned char *, unsigned int *))                                   \
    X(1, EVP_CIPHER_CTX_init, void (*)(EVP_CIPHER_CTX *))                                                    \
    X(1, EVP_CIPHER_CTX_cleanup, int (*)(EVP_CIPHER_CTX *))                                                  \
    X(1, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX *(*)())                                                          \
    X(1, EVP_CIPHER_CTX_free, void (*)(EVP_CIPHER_CTX *))                                                    \
    X(1, EVP_CIPHER_CTX_reset, int (*)(EVP_CIPHER_CTX *))                                                    \
    X(0, EVP_CIPHER_CTX_ctrl, int (*)(EVP_CIPHER_CTX *, int, int, void *))                                   \
    X(0, EVP_CipherInit_ex,                                                                                  \
      int (*)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *,  \
              int))                                                                                          \
    X(0, EVP_CipherUpdate, int (*)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int))    \
    X(0, EVP_CipherFinal_ex, int (*)(EVP_CIPHER_CTX *, unsigned char *, int *))                              \
    X(0, EVP_des_cbc, const EVP_CIPHER *(*)())                                                               \
    X(0, EVP_des_ede_cbc, const EVP_CIPHER *(*)())                                                           \
    X(0, EVP_des_ede3_cbc, const EVP_CIPHER *(*)())                                                          \
    X(0, EVP_aes_256_cbc, const EVP_CIPHER *(*)())                                                           \
    X(0, EVP_aes_256_gcm, const EVP_CIPHER *(*)())                                                           \
    X(0, PEM_read_bio_X509, X509 *(*)(BIO *, X509 **, PasswordCallback, void *))                             \
    X(0, d2i_X509, X509 *(*)(X509 **, const unsigned char **, long))                                         \
    X(0, i2d_X509, int (*)(const X509 *, unsigned char **))                                                  \
    X(0, X509_get_pubkey, EVP_PKEY *(*)(X509 *))                                                             \
    X(1, X509_get_signature_nid, int (*)(const X509 *))                                                      \
    X(1, X509_check_private_key, int (*)(const X509 *, const EVP_PKEY *))                                    \
    X(1, X509_get_issuer_name, X509_NAME *(*)(const X509 *))                                                 \
    X(1, X509_get_subject_name, X509_NAME *(*)(const X509 *))                                                \
    X(1, X509_NAME_print_ex, int (*)(BIO *, const X509_NAME *, int, unsigned long))                          \
    X(0, X509_free, void (*)(X509 *))                                                                        \
    X(1, X509_VERIFY_PARAM_new, X509_VERIFY_PARAM *(*)())                                                    \
    X(1, X509_VERIFY_PARAM_set_flags, int (*)(X509_VERIFY_PARAM *, unsigned long))                           \
    X(1, X509_VERIFY_PARAM_set_purpose, int (*)(X509_VERIFY_PARAM *, int))                                   \
    X(1, X509_VERIFY_PARAM_set1_host, int (*)(X509_VERIFY_PARAM *, const char *, size_t))                    \
    X(1, X509_VERIFY_PARAM_set1_ip_asc, int (*)(X509_VERIFY_PARAM *, const char *))                          \
    X(1, X509_VERIFY_PARAM_free, void (*)(X509_VERIFY_PARAM *))                                              \
    X(1, X509_STORE_new, X509_STORE *(*)())                                                                  \
    X(1, X509_STORE_load_locations, int (*)(X509_STORE *, const char *, const char *))                       \
    X(1, X509_STORE_set_default_paths, int (*)(X509_STORE *))                                                \
    X(1, X509_STORE_set1_param, int (*)(X509_STORE *, const X509_VERIFY_PARAM *))                            \
    X(1, X509_STORE_free, void (*)(X509_STORE *))                                                            \
    X(1, X509_STORE_CTX_new, X509_STORE_CTX *(*)())                                                          \
    X(1, X509_STORE_CTX_init, int (*)(X509_STORE_CTX *, X509_STORE *, X509 *, struct stack_st_X509 *))       \
    X(1, X509_STORE_CTX_set0_param, void (*)(X509_STORE_CTX *, X509_VERIFY_PARAM *))                         \
    X(1, X509_verify_cert, int (*)(X509_STORE_CTX *))                                                        \
    X(1, X509_STORE_CTX_get_error, int (*)(const X509_STORE_CTX *))                                          \
    X(1, X509_STORE_CTX_get_error_depth, int (*)(const X509_STORE_CTX *))                                    \
    X(1, X509_STORE_CTX_free, void (*)(X509_STORE_CTX *))                                                    \
    X(1, X509_verify_cert_error_string, const char *(*)(long))                                               \
    X(0, PEM_read_bio_PrivateKey, EVP_PKEY *(*)(BIO *, EVP_PKEY **, PasswordCallback, void *))               \
    X(0, d2i_PKCS8PrivateKey_bio, EVP_PKEY *(*)(BIO *, EVP_PKEY **, PasswordCallback, void *))               \
    X(0, d2i_PKCS12_bio, PKCS12 *(*)(BIO *, PKCS12 **))                                                      \
    X(0, PKCS12_parse, int (*)(PKCS12 *, const char *, EVP_PKEY **, X509 **, struct stack_st_X509 **))       \
    X(0, PKCS12_free, void (*)(PKCS12 *))                                                                    \
    X(0, EVP_PKEY_CTX_new, EVP_PKEY_CTX *(*)(EVP_PKEY *, ENGINE *))                                          \
    X(0, EVP_PKEY_CTX_free, void (*)(EVP_PKEY_CTX *))                                                        \
    X(0, EVP_PKEY_free, void (*)(EVP_PKEY *))                                                                \
    X(0, EVP_PKEY_CTX_ctrl, int (*)(EVP_PKEY_CTX *, int, int, int, int, void *))                             \
    X(0, EVP_PKEY_size, int (*)(const EVP_PKEY *))                                                           \
    X(0, EVP_PKEY_get_size, int (*)(const EVP_PKEY *))                                                       \
    X(0, EVP_PKEY_get1_RSA, RSA *(*)(EVP_PKEY *))                                                            \
    X(0, EVP_PKEY_get1_EC_KEY, EC_KEY *(*)(EVP_PKEY *))                                                      \
    X(0, EVP_PKEY_encrypt_init, int (*)(EVP_PKEY_CTX *))                                                     \
    X(0, EVP_PKEY_encrypt, int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))\
    X(0, EVP_PKEY_decrypt_init, int (*)(EVP_PKEY_CTX *))                                                     \
    X(0, EVP_PKEY_decrypt, int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))\
    X(0, EVP_PKEY_sign_init, int (*)(EVP_PKEY_CTX *))                                                        \
    X(0, EVP_PKEY_sign, int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t))   \
    X(0, EVP_PKEY_verify_init, int (*)(EVP_PKEY_CTX *))                                                      \
    X(0, EVP_PKEY_verify,                                                                                    \
      int (*)(EVP_PKEY_CTX *, const unsigned char *, size_t, const unsigned char *, size_t))                 \
    X(0, RSA_free, void (*)(RSA *))                                                                          \
    X(0, RSA_size, int (*)(const RSA *))                                                                     \
    X(0, EC_KEY_new_by_curve_name, EC_KEY *(*)(int))                                                         \
    X(0, EC_KEY_free, void (*)(EC_KEY *))                                                                    \
    X(0, EC_KEY_get0_group, const EC_GROUP *(*)(const EC_KEY *))                                             \
    X(0, EC_KEY_get0_public_key, const EC_POINT *(*)(const EC_KEY *))                                        \
    X(0, EC_KEY_generate_key, int (*)(EC_KEY *))                                                             \
    X(0, EC_POINT_new, EC_POINT *(*)(const EC_GROUP *))                                                      \
    X(0, EC_POINT_free, void (*)(EC_POINT *))                                                                \
    X(0, EC_POINT_oct2point, int (*)(const EC_GROUP *, EC_POINT *, const unsigned char *, size_t, BN_CTX *)) \
    X(0, EC_POINT_point2oct,                                                                                 \
      size_t (*)(const EC_GROUP *, const EC_POINT *, int, unsigned char *, size_t, BN_CTX *))                \
    X(0, EC_GROUP_get_degree, int (*)(const EC_GROUP *))                                                     \
    X(0, EC_GROUP_get_curve_name, int (*)(const EC_GROUP *))                                                 \
    X(0, ECDH_compute_key, int (*)(void *, size_t, const EC_POINT *, const EC_KEY *, KdfFunction))           \
    X(1, OPENSSL_add_all_algorithms_conf, void (*)())                                                        \
    X(1, OPENSSL_add_all_algorithms_noconf, void (*)())                                                      \
    X(1, EVP_add_cipher, int (*)(const EVP_CIPHER *))                                                        \
    X(1, EVP_add_digest, int (*)(const EVP_MD *))                                                            \
    X(1, SSLeay_version, const char *(*)(int))                                                               \
    X(1, OpenSSL_version, const char *(*)(int))                                                              \
    X(1, OPENSSL_init_ssl, int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *))                                 \
    X(1, OPENSSL_config, void (*)(const char *))                                                             \
    X(1, SSL_library_init, int (*)())                                                                        \
    X(1, SSL_load_error_strings, void (*)())                                                                 \
    X(1, SSLv23_client_method, const SSL_METHOD *(*)())                                                      \
    X(1, TLS_client_method, const SSL_METHOD *(*)())                                                         \
    X(0, SSL_CTX_new, SSL_CTX *(*)(const SSL_METHOD *))                                                      \
    X(0, SSL_CTX_ctrl, long (*)(SSL_CTX *, int, long, void *))                                               \
    X(1, SSL_CTX_set_options, uint64_t (*)(SSL_CTX *, uint64_t))                                             \
    X(0, SSL_CTX_set_cipher_list, int (*)(SSL_CTX *, const char *))                                          \
    X(0, SSL_CTX_set_verify, void (*)(SSL_CTX *, int, VerifyCallbackFunction))                               \
    X(0, SSL_CTX_set_verify_depth, void (*)(SSL_CTX *, int))                                                 \
    X(1, SSL_CTX_set_cert_store, void (*)(SSL_CTX *, X509_STORE *))                                          \
    X(0, SSL_CTX_free, void (*)(SSL_CTX *))                                                                  \
    X(0, SSL_new, SSL *(*)(SSL_CTX *))                                                                       \
    X(0, SSL_get_error, int (*)(const SSL *, int))                                                           \
    X(0, SSL_ctrl, long (*)(SSL *, int, long, void *))                                                       \
    X(1, SSL_set1_host, int (*)(SSL *, const char *))                                                        \
    X(1, SSL_get0_param, X509_VERIFY_PARAM *(*)(SSL *))                                                      \
    X(0, SSL_use_certificate, int (*)(SSL *, X509 *))                                                        \
    X(0, SSL_use_PrivateKey, int (*)(SSL *, EVP_PKEY *))                                                     \
    X(0, SSL_connect, int (*)(SSL *))                                                                        \
    X(0, SSL_get_peer_certificate, X509 *(*)(const SSL *))                                                   \
    X(0, SSL_get1_peer_certificate, X509 *(*)(const SSL *))                                                  \
    X(0, SSL_get_verify_result, long (*)(const SSL *))                                                       \
    X(0, SSL_read, int (*)(SSL *, void *, int))                                                              \
    X(0, SSL_write, int (*)(SSL *, const void *, int))                                                       \
    X(0, SSL_shutdown, int (*)(SSL *))                                                                       \
    X(0, SSL_set_connect_state, void (*)(SSL *))                                                             \
    X(0, SSL_free, void (*)(SSL *))

// The resolved functions (fp_ and the function's name; null when the library lacks it),
// the library handle and its version text.
template <class T> using ImportSlot = T;

// Must stay plain data. LoadOpenSSLInto clears it with memset, and the loader writes slots by byte
// offset through offsetof, so a member with a constructor, a virtual function or a std::string
// would break both. The library stays open for as long as the table is in use, because each
// pointer in it leads into the library's memory. g_Imports has static storage and therefore starts
// out zeroed, so before a load its slots are null rather than random.
struct ImportTable
{
// ImportSlot lets the macro put the type before the name. A function pointer type such as int
// (*)(SSL *) cannot simply be followed by a member name, since C++ wants that name inside the
// parentheses; ImportSlot<int (*)(SSL *)> fp_SSL_connect; is valid and means the same. Commas in a
// type are harmless as long as they stand inside its parentheses, which keep the preprocessor from
// splitting the type into several macro arguments. The optional flag is not used here, only in the
// loader's rows.
#define NVSRV_IMPORT_SLOT(optional, name, type) ImportSlot<type> fp_##name;
    // Adding a line to the import list is enough to create both the slot and the row that fills
    // it. With flag 0, a library without the symbol fails the whole load, except for the three
    // renamed pairs such as EVP_PKEY_size and EVP_PKEY_get_size, where version3 decides which one
    // may be missing. With flag 1 the slot may be null after a successful load, so callers test it
    // first. For functions that exist in two forms, such as HMAC_CTX_new/free and
    // HMAC_CTX_init/cleanup, mark both forms optional and add a group test to checkPairs.
    NVSRV_OPENSSL_IMPORTS(NVSRV_IMPORT_SLOT)
#undef NVSRV_IMPORT_SLOT
    void *library;
    // Text owned by the library, so it is not freed and is valid only while the library is open.
    // It comes from OpenSSL_version or, when that is absent, from SSLeay_version, and is an empty
    // string when neither gives a text. Before a load into g_Imports, and after any failed load,
    // it is null, so check the load result before printing it.
    const char *versionText;
    // Set from versionText before missing names are judged. It is false for any text that does not
    // begin with "OpenSSL ", whatever number follows, and for an empty text. Such a library is
    // held to the older names: EVP_MD_size, EVP_PKEY_size and SSL_get_peer_certificate must then
    // be present, while their newer forms may be null.
    bool version3;   // the 3.x rules apply
};

// The process-wide table, filled once by LoadOpenSSL.
extern ImportTable g_Imports;

// True when the version text names OpenSSL 3 or later.
bool IsVersion3(const char *versionText);

// Finds libssl (libraryName, else the 64-bit libssl files "/sbin/ldconfig -p" lists), resolves
// the table into `table` and initialises the library. 0 on success, -1 on failure.
int LoadOpenSSLInto(ImportTable &table, const char *libraryName);

// The process-wide load: "libssl.so" into g_Imports. Run once by crypto::Initialize.
int LoadOpenSSL();

} // namespace crypto
} // namespace nvsrv
