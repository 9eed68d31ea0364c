// The entry-point table of the crypto library opened at run time.
// Every slot is null until CGlobal::loadLibcrypto3 or CGlobal::loadLibcrypto1 fills it;
// callers test a slot before they call through it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdio>

// The table handles AES keys through pointers only, so this forward declaration is enough and the
// header need not include the low-level AES header. Code that creates such a key needs the full
// definition from the library's own headers, since its size is not known here.
struct aes_key_st;

// X(name, result type, parameter list): one slot per library function of that name.
#define VYN_OPENSSL_ENTRIES(X)                                                                      \
    X(OpenSSL_version, const char *, (int))                                                        \
    X(SSLeay_version, const char *, (int))                                                         \
    X(AES_set_decrypt_key, int, (const unsigned char *, int, aes_key_st *))                        \
    X(AES_set_encrypt_key, int, (const unsigned char *, int, aes_key_st *))                        \
    X(AES_cbc_encrypt, void,                                                                       \
      (const unsigned char *, unsigned char *, size_t, const aes_key_st *, unsigned char *, int))  \
    X(RSA_new, RSA *, (void))                                                                      \
    X(RSA_free, void, (RSA *))                                                                     \
    X(PEM_read_RSA_PUBKEY, RSA *, (FILE *, RSA **, int (*)(char *, int, int, void *), void *))     \
    X(PEM_read_RSAPublicKey, RSA *, (FILE *, RSA **, int (*)(char *, int, int, void *), void *))   \
    X(EVP_PKEY_new, EVP_PKEY *, (void))                                                            \
    X(EVP_PKEY_free, void, (EVP_PKEY *))                                                           \
    X(EVP_PKEY_assign, int, (EVP_PKEY *, int, void *))                                             \
    X(EVP_CIPHER_CTX_new, EVP_CIPHER_CTX *, (void))                                                \
    X(EVP_CIPHER_CTX_free, void, (EVP_CIPHER_CTX *))                                               \
    X(EVP_CIPHER_CTX_reset, int, (EVP_CIPHER_CTX *))                                               \
    X(EVP_CIPHER_CTX_init, void, (EVP_CIPHER_CTX *))                                               \
    X(EVP_CIPHER_CTX_set_padding, int, (EVP_CIPHER_CTX *, int))                                    \
    X(EVP_MD_CTX_new, EVP_MD_CTX *, (void))                                                        \
    X(EVP_MD_CTX_create, EVP_MD_CTX *, (void))                                                     \
    X(EVP_MD_CTX_free, void, (EVP_MD_CTX *))                                                       \
    X(EVP_sha512, const EVP_MD *, (void))                                                          \
    X(EVP_DigestUpdate, int, (EVP_MD_CTX *, const void *, size_t))                                 \
    X(EVP_DigestVerifyInit, int, (EVP_MD_CTX *, EVP_PKEY_CTX **, const EVP_MD *, ENGINE *, EVP_PKEY *)) \
    X(EVP_DigestInit_ex, int, (EVP_MD_CTX *, const EVP_MD *, ENGINE *))                            \
    X(EVP_DigestVerifyFinal, int, (EVP_MD_CTX *, const unsigned char *, size_t))                   \
    X(EVP_VerifyFinal, int, (EVP_MD_CTX *, const unsigned char *, unsigned int, EVP_PKEY *))       \
    X(EVP_EncryptInit_ex, int,                                                                     \
      (EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *)) \
    X(EVP_DecryptInit_ex, int,                                                                     \
      (EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *)) \
    X(EVP_aes_256_cbc, const EVP_CIPHER *, (void))                                                 \
    X(EVP_aes_128_cbc, const EVP_CIPHER *, (void))                                                 \
    X(EVP_EncryptUpdate, int, (EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int)) \
    X(EVP_DecryptUpdate, int, (EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int))

// Turns one entry into a pointer type and the extern declaration of its slot. For example,
// X(RSA_new, RSA *, (void)) becomes the type OpenSSL_fptr_RSA_new_t, a pointer to a function that
// takes nothing and returns RSA *, and the variable g_OpenSSL_fptr_RSA_new of that type. The
// parameter list is passed in its own parentheses, so the commas inside it do not split it into
// several macro arguments.
#define VYN_OPENSSL_DECLARE_SLOT(name, result, params)                                              \
    using OpenSSL_fptr_##name##_t = result(*) params;                                              \
    extern OpenSSL_fptr_##name##_t g_OpenSSL_fptr_##name;
// The same list is expanded again in opensslloader.cpp to define the slots and to reset them, so a
// new entry is declared, defined and cleared without further edits. It is not resolved by that,
// however: until one of the resolve functions there looks the symbol up, its slot stays null. The
// types given in the list must match the library's real signatures, because the address from dlsym
// is cast to them and neither compiler nor linker can notice a difference.
VYN_OPENSSL_ENTRIES(VYN_OPENSSL_DECLARE_SLOT)
#undef VYN_OPENSSL_DECLARE_SLOT

// The dynamic-loader handle of the library in use; it stays open for the life of the process.
extern void *g_OpenSSL_handle;

// True when the loaded library reports a 0.x or 1.x version, false for 3.x.
extern bool g_OpenSSL_isLegacyVersion;
