// The two AES layouts, held against the openssl tool, and the hex-text helpers over them.
#include "crypto_support.h"
#include "global/global.h"
#include "global/opensslloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Keys are passed as hex digits: 64 of them make the 32 bytes of AES-256, and the 32 below make
// the 16 bytes of AES-128.
const QByteArray kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const QByteArray kKey128 = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Runs the openssl tool in CBC mode with the fixed initialisation vector and returns its raw
// output. It gives a reference that does not depend on the code under test.
QByteArray opensslCipher(const char *cipher, const QByteArray &keyHex, const QByteArray &input, bool decrypt = false)
{
    // With -nopad the tool adds nothing, so the caller must pass whole blocks, already laid out by
    // aes256Form or aes128Form.
    QStringList arguments = {QStringLiteral("enc"), QString::fromLatin1(cipher), QStringLiteral("-nopad"),
                             QStringLiteral("-K"), QString::fromLatin1(keyHex), QStringLiteral("-iv"),
                             QString::fromLatin1(fixedIvHex())};
    if (decrypt)
        arguments << QStringLiteral("-d");
    return runOpenssl(arguments, input);
}

// Gives a repeating alphabet of the wanted length, so a lost or shifted byte shows up in a
// comparison.
QByteArray text(int length)
{
    QByteArray bytes;
    for (int i = 0; i < length; ++i)
        bytes.append(char('a' + i % 26));
    return bytes;
}

// The AES-256 form: the plaintext and 32 - (L mod 32) zero bytes.
QByteArray aes256Form(const QByteArray &plain)
{
    return plain + QByteArray(32 - plain.size() % 32, '\0');
}

// The AES-128 form: a block of the pad count p, the plaintext, p bytes of p.
QByteArray aes128Form(const QByteArray &plain)
{
    // The outer modulo turns 16 into 0 for full blocks. Five bytes give p = 11 and a form of 16 +
    // 5 + 11 = 32 bytes; sixteen bytes give p = 0 and no tail.
    const int p = (16 - plain.size() % 16) % 16;
    return QByteArray(16, char(p)) + plain + QByteArray(p, char(p));
}

// Loads the library once for the whole suite, because the cipher functions are reached through
// global pointers that the loader fills.
class CryptoAesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    // Created anew for each test, so a log check sees only entries from its own test.
    CLogCapture m_log;
};

class CryptoAesLengthTest : public CryptoAesTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CryptoAesLengthTest, Aes256EqualsTheToolOnThePaddedInput)
{
    const QByteArray plain = text(GetParam());
    QByteArray cipher;
    ASSERT_TRUE(CGlobal::encryptAes256(plain, kKey256, cipher));
    // A full block of 32 gains another one: 31 bytes give 32, but 32 bytes give 64.
    EXPECT_EQ(cipher.size(), (plain.size() / 32 + 1) * 32);
    EXPECT_EQ(cipher.toHex(), opensslCipher("-aes-256-cbc", kKey256, aes256Form(plain)).toHex());
}

TEST_P(CryptoAesLengthTest, Aes128EqualsTheToolOnThePaddedInput)
{
    const QByteArray plain = text(GetParam());
    QByteArray cipher;
    ASSERT_TRUE(CGlobal::encryptAes128(plain, kKey128, cipher));
    EXPECT_EQ(cipher.toHex(), opensslCipher("-aes-128-cbc", kKey128, aes128Form(plain)).toHex());
    // The reverse check: the tool decrypts our output back to the full layout, including the lead
    // block and the tail.
    EXPECT_EQ(opensslCipher("-aes-128-cbc", kKey128, cipher, true).toHex(), aes128Form(plain).toHex());
}

// The zero bytes added before encryption must not show up in the text that comes back.
TEST_P(CryptoAesLengthTest, HexTextRoundTrips)
{
    const QString plain = QString::fromLatin1(text(GetParam()));
    QString cipher;
    ASSERT_TRUE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), cipher, false));
    QString back;
    ASSERT_TRUE(CGlobal::decryptFromHex(cipher, QString::fromLatin1(kKey256), back, false));
    EXPECT_EQ(back, plain);
}

// Has the signature of the real function and reports success but does nothing, so the cipher
// context stays at its default, with padding on.
int keepPadding(EVP_CIPHER_CTX *, int)
{
    return 1;
}

// Why padding is switched off: with it on, the one update call keeps the last block back.
class CryptoAesPaddingOnTest : public CryptoAesTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CryptoAesPaddingOnTest, TextsEndingInTheLastBlockComeBackShort)
{
    const QString plain = QString::fromLatin1(text(GetParam()));
    // The pointer is shared by the whole process and has to be put back. The checks in between are
    // EXPECT and not ASSERT, since an ASSERT would leave the function before the restore.
    OpenSSL_fptr_EVP_CIPHER_CTX_set_padding_t saved = g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = &keepPadding;
    QString cipher, back;
    EXPECT_TRUE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), cipher, false));
    EXPECT_TRUE(CGlobal::decryptFromHex(cipher, QString::fromLatin1(kKey256), back, false));
    g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = saved;
    // When decrypting with padding on, the update call holds back the last 16 bytes. For 17
    // characters the layout has 32 bytes, of which 16 come back, so the last character is missing.
    EXPECT_NE(back, plain);
}

// The lengths lie on and around the limits of the 16-byte and 32-byte blocks, where the amount of
// padding jumps.
INSTANTIATE_TEST_SUITE_P(Lengths, CryptoAesLengthTest,
                         ::testing::Values(0, 1, 5, 15, 16, 17, 24, 31, 32, 33, 48, 49, 55, 63, 64, 65));
// Only lengths that reach into the last 16 bytes of the layout belong here. With 5 or 32
// characters the block held back has only zero bytes, and the text would come back whole.
INSTANTIATE_TEST_SUITE_P(Lengths, CryptoAesPaddingOnTest, ::testing::Values(17, 24, 31, 49, 55, 63));

TEST_F(CryptoAesTest, Aes128FormOfTheEdgeList)
{
    QByteArray cipher;
    ASSERT_TRUE(CGlobal::encryptAes128("12345", kKey128, cipher));
    EXPECT_EQ(cipher.size(), 32);
    EXPECT_EQ(opensslCipher("-aes-128-cbc", kKey128, cipher, true),
              QByteArray(16, char(11)) + "12345" + QByteArray(11, char(11)));
    ASSERT_TRUE(CGlobal::encryptAes128("0123456789abcdef", kKey128, cipher));
    // A full block has pad count 0, so the lead block is all zero bytes and nothing follows the
    // text.
    EXPECT_EQ(opensslCipher("-aes-128-cbc", kKey128, cipher, true), QByteArray(16, '\0') + "0123456789abcdef");
}

TEST_F(CryptoAesTest, TextOutsideAsciiRoundTripsAsUtf8)
{
    const QString plain = QStringLiteral("Grüße aus Köln – 東京 ✓");
    QString cipher;
    ASSERT_TRUE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), cipher, false));
    // The text has 21 characters but 32 bytes in UTF-8. The full block gains a second one, and 64
    // bytes make 128 hex digits.
    EXPECT_EQ(cipher.size(), 128);
    QString back;
    ASSERT_TRUE(CGlobal::decryptFromHex(cipher, QString::fromLatin1(kKey256), back, false));
    EXPECT_EQ(back, plain);
}

// With the last argument true, the input is taken as hex digits and the output is given as hex
// digits. The zero bytes of the padding then stay visible, so the caller gets more digits than it
// passed in.
TEST_F(CryptoAesTest, HexDigitsOfFullBlocksGainABlockOfZeroDigits)
{
    const QString digits = QString::fromLatin1(kKey128 + kKey128);
    QString empty, cipher, back;
    ASSERT_TRUE(CGlobal::encryptToHex(QString(), QString::fromLatin1(kKey256), empty, false));
    EXPECT_EQ(empty.size(), 64);
    ASSERT_TRUE(CGlobal::encryptToHex(digits, QString::fromLatin1(kKey256), cipher, true));
    EXPECT_EQ(cipher.size(), 128);
    EXPECT_EQ(cipher, cipher.toLower());
    ASSERT_TRUE(CGlobal::decryptFromHex(cipher, QString::fromLatin1(kKey256), back, true));
    // The 64 digits are 32 bytes and gain 32 zero bytes, which come back as 64 zero digits.
    EXPECT_EQ(back, digits + QString(64, QLatin1Char('0')));
}

// Pairs the last decrypted byte with the number of bytes, out of 32, that decryption must keep.
struct STrailingCase
{
    int lastByte;
    int kept;
};

class CryptoTrailingCountTest : public CryptoAesTest, public ::testing::WithParamInterface<STrailingCase>
{
};

// Decryption reads the last byte as a count of bytes to drop, but only if it is from 1 to 31. A
// last byte of 5 leaves 32 - 5 = 27 bytes, while 0, 32 and 200 leave all 32.
TEST_P(CryptoTrailingCountTest, DropsOnlyCountsBelow32)
{
    QByteArray plain = text(32);
    // The tool encrypts this block as it is, so the test controls the last byte that decryption
    // sees.
    plain[31] = char(GetParam().lastByte);
    QByteArray back;
    ASSERT_TRUE(CGlobal::decryptAes256(opensslCipher("-aes-256-cbc", kKey256, plain), kKey256, back));
    EXPECT_EQ(back, plain.left(GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(LastBytes, CryptoTrailingCountTest,
                         ::testing::Values(STrailingCase{5, 27}, STrailingCase{1, 31}, STrailingCase{31, 1},
                                           STrailingCase{0, 32}, STrailingCase{32, 32}, STrailingCase{200, 32}));

TEST_F(CryptoAesTest, CiphertextNotAMultipleOf32IsRefused)
{
    QByteArray back = "left over";
    // 48 bytes are whole AES blocks but not a multiple of 32, which this layout requires. The
    // output is emptied and does not keep its earlier content.
    EXPECT_FALSE(CGlobal::decryptAes256(QByteArray(48, 'x'), kKey256, back));
    EXPECT_TRUE(back.isEmpty());
    QString text;
    EXPECT_FALSE(CGlobal::decryptFromHex(QString(96, QLatin1Char('a')), QString::fromLatin1(kKey256), text, false));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Decryption failed.")));
    // Empty text already fails at the hex decoding step, hence the different message and level.
    EXPECT_FALSE(CGlobal::decryptFromHex(QString(), QString::fromLatin1(kKey256), text, false));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failure while hex decoding the data")));
}

// Each key length is checked before anything is written: 63 digits are too few for AES-256 and 31
// for AES-128, and the output keeps its old text.
TEST_F(CryptoAesTest, AKeyWithTooFewDigitsIsRefused)
{
    QString output = QStringLiteral("unchanged");
    EXPECT_FALSE(CGlobal::encryptToHex(QStringLiteral("text"), QString::fromLatin1(kKey256.left(63)), output, false));
    EXPECT_FALSE(CGlobal::decryptFromHex(QString(64, QLatin1Char('0')), QString::fromLatin1(kKey256.left(10)), output, false));
    // encryptData returns 0 for success and 1 for failure, unlike the boolean helpers above.
    EXPECT_EQ(CGlobal::encryptData(QStringLiteral("text"), output, QString::fromLatin1(kKey128.left(31))), 1);
    EXPECT_EQ(output, QStringLiteral("unchanged"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("The key holds fewer than 64 hex digits")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("The key holds fewer than 32 hex digits")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Data encryption failed")));
}

TEST_F(CryptoAesTest, EncryptDataTakesLatin1Bytes)
{
    QString output;
    ASSERT_EQ(CGlobal::encryptData(QStringLiteral("caf\u00e9"), output, QString::fromLatin1(kKey128)), 0);
    // In Latin-1 é is the one byte e9, so the input has 4 bytes and the pad count is 12. In UTF-8
    // it would have 5 bytes and give another ciphertext.
    EXPECT_EQ(output.toLatin1(), opensslCipher("-aes-128-cbc", kKey128, aes128Form("caf\xe9")).toHex());
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Data encryption success return buffer size is 32")));

    ASSERT_EQ(CGlobal::encryptData(QString(), output, QString::fromLatin1(kKey128)), 0);
    // Empty text still produces the lead block: 16 bytes, or 32 hex digits.
    EXPECT_EQ(output.size(), 32);
}

// The euro sign has no Latin-1 code, and converting it would put another character in its place.
// The call is refused and the output left alone.
TEST_F(CryptoAesTest, EncryptDataRefusesTextOutsideLatin1)
{
    QString output = QStringLiteral("unchanged");
    EXPECT_EQ(CGlobal::encryptData(QStringLiteral("price 5 \u20ac"), output, QString::fromLatin1(kKey128)), 1);
    EXPECT_EQ(output, QStringLiteral("unchanged"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("outside Latin-1")));
}

// An empty key differs from one that is too short: it fails with the same return value but writes
// no log entry.
TEST_F(CryptoAesTest, EncryptDataWithAnEmptyKeyFailsSilently)
{
    QString output;
    EXPECT_EQ(CGlobal::encryptData(QStringLiteral("text"), output, QString()), 1);
    EXPECT_EQ(m_log.count(CLogger::Info) + m_log.count(CLogger::Error), 0);
}

// With the flag set, the cipher context is prepared through the init pointer in place of the reset
// pointer. The ciphertext must be the same on both paths.
TEST_F(CryptoAesTest, TheLegacyFlagSelectsTheOlderInitialiser)
{
    const QString plain = QStringLiteral("legacy path");
    QString expected, cipher;
    ASSERT_TRUE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), expected, false));

    g_OpenSSL_isLegacyVersion = true;
    // The version-3 library leaves the init slot empty, so the flag alone makes the operation
    // fail.
    EXPECT_FALSE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), cipher, false));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_CIPHER_CTX_init/EVP_CIPHER_CTX_reset call failed")));
    // As the version-1 loader does without EVP_CIPHER_CTX_init: the reset function in its slot.
    const OpenSSL_fptr_EVP_CIPHER_CTX_reset_t reset = g_OpenSSL_fptr_EVP_CIPHER_CTX_reset;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_init =
        reinterpret_cast<OpenSSL_fptr_EVP_CIPHER_CTX_init_t>(::dlsym(g_OpenSSL_handle, "EVP_CIPHER_CTX_reset"));
    // With the reset slot empty, success shows that the init slot was used.
    g_OpenSSL_fptr_EVP_CIPHER_CTX_reset = nullptr;
    EXPECT_TRUE(CGlobal::encryptToHex(plain, QString::fromLatin1(kKey256), cipher, false));
    EXPECT_EQ(cipher, expected);

    // All three globals go back to their loaded state, as later tests in the process use them.
    g_OpenSSL_fptr_EVP_CIPHER_CTX_reset = reset;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_init = nullptr;
    g_OpenSSL_isLegacyVersion = false;
}

// A slot emptied for one test and restored after it.
template <typename T> class CEmptiedSlot
{
public:
    // The members are initialised before the body runs, so m_saved holds the real pointer by the
    // time the slot is set to null.
    explicit CEmptiedSlot(T &slot) : m_slot(slot), m_saved(slot) { slot = nullptr; }
    ~CEmptiedSlot() { m_slot = m_saved; }

private:
    // A reference to the global itself, so that the destructor can write the saved pointer back.
    T &m_slot;
    T m_saved;
};

// Runs one operation while the slot is null. The result is computed before the guard is destroyed,
// so the pointer is restored only after the call.
template <typename T> bool runWithout(T &slot, bool encrypt)
{
    CEmptiedSlot<T> emptied(slot);
    QString output;
    if (encrypt)
        return CGlobal::encryptToHex(QStringLiteral("text"), QString::fromLatin1(kKey256), output, false);
    // 64 zero digits are 32 bytes, a valid length, so decryption gets past its input checks and
    // reaches the missing function.
    return CGlobal::decryptFromHex(QString(64, QLatin1Char('0')), QString::fromLatin1(kKey256), output, false);
}

TEST_F(CryptoAesTest, AnEmptySlotFailsTheOperationWithItsMessage)
{
    struct SCase
    {
        bool result;
        const char *message;
    };
    // Every call runs while this array is being built; the loop afterwards only compares the
    // results and searches the collected log.
    const SCase cases[] = {
        {runWithout(g_OpenSSL_fptr_EVP_CIPHER_CTX_new, true), "OpenSSL EVP_CIPHER_CTX_new/EVP_CIPHER_CTX_free call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_CIPHER_CTX_free, false), "OpenSSL EVP_CIPHER_CTX_new/EVP_CIPHER_CTX_free call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_aes_256_cbc, true), "OpenSSL EVP_aes_256_cbc call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_EncryptInit_ex, true), "OpenSSL EVP_EncryptInit_ex call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_DecryptInit_ex, false), "OpenSSL EVP_DecryptInit_ex call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_EncryptUpdate, true), "OpenSSL EVP_EncryptUpdate call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_DecryptUpdate, false), "OpenSSL EVP_DecryptUpdate call failed"},
        {runWithout(g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding, true), "OpenSSL EVP_CIPHER_CTX_set_padding call failed"},
    };
    for (const SCase &c : cases) {
        EXPECT_FALSE(c.result) << c.message;
        EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QString::fromLatin1(c.message))) << c.message;
    }
    QByteArray cipher;
    // This guard stays in force until the end of the test, where its destructor restores the
    // pointer.
    CEmptiedSlot<OpenSSL_fptr_EVP_aes_128_cbc_t> emptied(g_OpenSSL_fptr_EVP_aes_128_cbc);
    EXPECT_FALSE(CGlobal::encryptAes128("text", kKey128, cipher));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_aes_128_cbc call failed")));
}

} // namespace
