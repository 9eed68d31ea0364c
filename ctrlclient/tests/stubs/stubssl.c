/* A stand-in for libssl in the crypto loader's tests. It exports every name the loader
 * imports; each built variant hides some of them with a linker version script and reports
 * its own version text (STUB_VERSION). The initialisation entries record their calls, which
 * stub_calls() returns as a comma-separated list and stub_reset() forgets. */
#include <stdio.h>
#include <string.h>

#ifndef STUB_VERSION
/* Applies only when the build defines no version text of its own; both version functions below
   return it. */
#define STUB_VERSION "OpenSSL 3.0.0 stub"
#endif

/* Static storage is zeroed, so the list is a valid empty string before any stub_reset(). */
static char s_calls[1024];

/* Appends at the current end of the list and writes a comma only when something is already there.
   SSL_library_init followed by SSL_load_error_strings thus reads
   "SSL_library_init,SSL_load_error_strings", with no comma at either end. */
static void record(const char *name)
{
    size_t used = strlen(s_calls);
    /* The bound is the room left, terminator included, so a list that outgrows the buffer is cut
       short but stays terminated. */
    snprintf(s_calls + used, sizeof(s_calls) - used, "%s%s", used ? "," : "", name);
}

/* Hands out the live buffer rather than a copy: a later recorded call or a reset changes what an
   earlier result shows. */
const char *stub_calls(void)
{
    return s_calls;
}

void stub_reset(void)
{
    /* Ending the string at its first byte is enough, because record() finds the end with strlen(). */
    s_calls[0] = 0;
}

/* Entries the loader only resolves, never calls. */
#define STUB(name) \
    int name(void) { return 0; }

/* Only the addresses matter here, so the real signatures are not reproduced. Old and new spellings
   of the same function stand side by side, such as EVP_MD_CTX_create and EVP_MD_CTX_new, which
   lets a variant imitate either library generation by hiding the other's names. */
STUB(ERR_get_error)
STUB(ERR_error_string_n)
STUB(BIO_s_mem)
STUB(BIO_f_buffer)
STUB(BIO_new)
STUB(BIO_push)
STUB(BIO_new_mem_buf)
STUB(BIO_new_connect)
STUB(BIO_new_ssl_connect)
STUB(BIO_ssl_shutdown)
STUB(BIO_ctrl)
STUB(BIO_read)
STUB(BIO_write)
STUB(BIO_gets)
STUB(BIO_puts)
STUB(BIO_free)
STUB(BIO_free_all)
STUB(EVP_MD_CTX_create)
STUB(EVP_MD_CTX_destroy)
STUB(EVP_MD_CTX_new)
STUB(EVP_MD_CTX_free)
STUB(EVP_MD_size)
STUB(EVP_MD_get_size)
STUB(EVP_DigestVerifyInit)
STUB(EVP_DigestUpdate)
STUB(EVP_DigestVerifyFinal)
STUB(EVP_DigestInit_ex)
STUB(EVP_DigestFinal_ex)
STUB(HMAC_CTX_init)
STUB(HMAC_CTX_cleanup)
STUB(HMAC_CTX_new)
STUB(HMAC_CTX_free)
STUB(HMAC_Init_ex)
STUB(HMAC_Update)
STUB(HMAC_Final)
STUB(EVP_CIPHER_CTX_init)
STUB(EVP_CIPHER_CTX_cleanup)
STUB(EVP_CIPHER_CTX_new)
STUB(EVP_CIPHER_CTX_free)
STUB(EVP_CIPHER_CTX_reset)
STUB(EVP_CIPHER_CTX_ctrl)
STUB(EVP_CipherInit_ex)
STUB(EVP_CipherUpdate)
STUB(EVP_CipherFinal_ex)
STUB(PEM_read_bio_X509)
STUB(d2i_X509)
STUB(i2d_X509)
STUB(X509_get_pubkey)
STUB(X509_get_signature_nid)
STUB(X509_check_private_key)
STUB(X509_get_issuer_name)
STUB(X509_get_subject_name)
STUB(X509_NAME_print_ex)
STUB(X509_free)
STUB(X509_VERIFY_PARAM_new)
STUB(X509_VERIFY_PARAM_set_flags)
STUB(X509_VERIFY_PARAM_set_purpose)
STUB(X509_VERIFY_PARAM_set1_host)
STUB(X509_VERIFY_PARAM_set1_ip_asc)
STUB(X509_VERIFY_PARAM_free)
STUB(X509_STORE_new)
STUB(X509_STORE_load_locations)
STUB(X509_STORE_set_default_paths)
STUB(X509_STORE_set1_param)
STUB(X509_STORE_free)
STUB(X509_STORE_CTX_new)
STUB(X509_STORE_CTX_init)
STUB(X509_STORE_CTX_set0_param)
STUB(X509_verify_cert)
STUB(X509_STORE_CTX_get_error)
STUB(X509_STORE_CTX_get_error_depth)
STUB(X509_STORE_CTX_free)
STUB(X509_verify_cert_error_string)
STUB(PEM_read_bio_PrivateKey)
STUB(d2i_PKCS8PrivateKey_bio)
STUB(d2i_PKCS12_bio)
STUB(PKCS12_parse)
STUB(PKCS12_free)
STUB(EVP_PKEY_CTX_new)
STUB(EVP_PKEY_CTX_free)
STUB(EVP_PKEY_free)
STUB(EVP_PKEY_CTX_ctrl)
STUB(EVP_PKEY_size)
STUB(EVP_PKEY_get_size)
STUB(EVP_PKEY_get1_RSA)
STUB(EVP_PKEY_get1_EC_KEY)
STUB(EVP_PKEY_encrypt_init)
STUB(EVP_PKEY_encrypt)
STUB(EVP_PKEY_decrypt_init)
STUB(EVP_PKEY_decrypt)
STUB(EVP_PKEY_sign_init)
STUB(EVP_PKEY_sign)
STUB(EVP_PKEY_verify_init)
STUB(EVP_PKEY_verify)
STUB(RSA_free)
STUB(RSA_size)
STUB(EC_KEY_new_by_curve_name)
STUB(EC_KEY_free)
STUB(EC_KEY_get0_group)
STUB(EC_KEY_get0_public_key)
STUB(EC_KEY_generate_key)
STUB(EC_POINT_new)
STUB(EC_POINT_free)
STUB(EC_POINT_oct2point)
STUB(EC_POINT_point2oct)
STUB(EC_GROUP_get_degree)
STUB(EC_GROUP_get_curve_name)
STUB(ECDH_compute_key)
STUB(SSLv23_client_method)
STUB(TLS_client_method)
STUB(SSL_CTX_new)
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_set_options)
STUB(SSL_CTX_set_cipher_list)
STUB(SSL_CTX_set_verify)
STUB(SSL_CTX_set_verify_depth)
STUB(SSL_CTX_set_cert_store)
STUB(SSL_CTX_free)
STUB(SSL_new)
STUB(SSL_get_error)
STUB(SSL_ctrl)
STUB(SSL_set1_host)
STUB(SSL_get0_param)
STUB(SSL_use_certificate)
STUB(SSL_use_PrivateKey)
STUB(SSL_connect)
STUB(SSL_get_peer_certificate)
STUB(SSL_get1_peer_certificate)
STUB(SSL_get_verify_result)
STUB(SSL_read)
STUB(SSL_write)
STUB(SSL_shutdown)
STUB(SSL_set_connect_state)
STUB(SSL_free)

/* Entries the loader calls. */
static const int s_object = 0;

/* Every getter made here returns the one address of s_object. It is never null, and
   EVP_add_cipher() and EVP_add_digest() compare against it to tell whether they were given a
   getter's result. */
#define OBJECT(name) \
    const void *name(void) { return &s_object; }

/* Ciphers and digests share that address, so the call list shows that some algorithm was added but
   not which one. */
OBJECT(EVP_des_cbc)
OBJECT(EVP_des_ede_cbc)
OBJECT(EVP_des_ede3_cbc)
OBJECT(EVP_aes_256_cbc)
OBJECT(EVP_aes_256_gcm)
OBJECT(EVP_md5)
OBJECT(EVP_sha1)
OBJECT(EVP_sha256)
OBJECT(EVP_sha384)
OBJECT(EVP_sha512)

int RAND_bytes(unsigned char *buffer, int length)
{
    /* A fixed fill makes the "random" bytes predictable for a test. */
    memset(buffer, 0x5A, (size_t)length);
    /* OpenSSL reports success as 1 here, as in the other int entries below. */
    return 1;
}

/* The newer name of the version query; the type is ignored, so any request yields the whole
   version text. */
const char *OpenSSL_version(int type)
{
    (void)type;
    return STUB_VERSION;
}

/* The older name of the same query, for variants that hide OpenSSL_version. */
const char *SSLeay_version(int type)
{
    (void)type;
    return STUB_VERSION;
}

/* Only the exact value 0x200002 is recorded under the plain name. Any other value, even one with
   additional bits, gets the marked text, so comparing the call list also checks the argument. */
int OPENSSL_init_ssl(unsigned long long options, const void *settings)
{
    (void)settings;
    record(options == 0x200002 ? "OPENSSL_init_ssl" : "OPENSSL_init_ssl(other options)");
    return 1;
}

/* Belongs to the older start-up sequence, which the list lets a test tell from a single
   OPENSSL_init_ssl. */
int SSL_library_init(void)
{
    record("SSL_library_init");
    return 1;
}

void SSL_load_error_strings(void)
{
    record("SSL_load_error_strings");
}

void OPENSSL_config(const char *name)
{
    /* A null name is the plain case; passing a name shows up in the list. */
    record(name ? "OPENSSL_config(name)" : "OPENSSL_config");
}

void OPENSSL_add_all_algorithms_conf(void)
{
    /* The conf and noconf entries record different texts, so a test can see which one the loader
       chose. */
    record("OPENSSL_add_all_algorithms_conf");
}

void OPENSSL_add_all_algorithms_noconf(void)
{
    record("OPENSSL_add_all_algorithms_noconf");
}

int EVP_add_cipher(const void *cipher)
{
    /* Any pointer other than s_object gets the "(null)" text, not just a null one. */
    record(cipher == &s_object ? "EVP_add_cipher" : "EVP_add_cipher(null)");
    return 1;
}

int EVP_add_digest(const void *digest)
{
    /* Works as in EVP_add_cipher(), with its own name in the list. */
    record(digest == &s_object ? "EVP_add_digest" : "EVP_add_digest(null)");
    return 1;
}
