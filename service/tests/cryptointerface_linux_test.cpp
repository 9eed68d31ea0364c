// Session keys and pass phrases of CCryptoInterfaceLinux.
#include "../../common/tests/crypto_support.h"
#include "global/global.h"
#include "platform/cryptointerfacelinux.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Generates, exports, imports and uses the two secrets of CCryptoInterfaceLinux, a pass phrase and
// a session key that can be exported wrapped under it. Tests create the secrets with generate(),
// read them back as hex text through exported(), and hand them to a second object to show that
// both understand each other. A refused operation is checked by its logged error and by keys or
// output that stay as they were. libcrypto has to be loaded before the first object is used, which
// the fixture does once for the suite.
bool isLowerHex(const QString &text, int digits)
{
    return text.size() == digits && QRegularExpression(QStringLiteral("^[0-9a-f]*$")).match(text).hasMatch();
}

// The check here does not stop the test: after a failed export the caller goes on with whatever
// value holds.
QString exported(CCryptoInterfaceLinux &crypto, int type, bool wrapped = false)
{
    QString value;
    EXPECT_EQ(crypto.exportKey(type, value, wrapped), 0);
    return value;
}

class CryptoInterfaceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    // A default object with both secrets generated.
    static void generate(CCryptoInterfaceLinux &crypto)
    {
        // A failed assertion leaves only this helper, and the calling test carries on.
        ASSERT_EQ(crypto.generateKey(CCryptoInterfaceLinux::PassPhrase), 0);
        ASSERT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    }

    CLogCapture m_log;
};

TEST_F(CryptoInterfaceTest, GeneratedKeysAreLowerCaseHexOfTheKeySize)
{
    CCryptoInterfaceLinux aes256;
    CCryptoInterfaceLinux aes128(16);
    generate(aes256);
    ASSERT_EQ(aes128.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    // Two digits stand for each byte: the default key of 32 bytes gives 64 digits, the 16-byte key
    // gives 32.
    EXPECT_TRUE(isLowerHex(exported(aes256, CCryptoInterfaceLinux::SessionKey), 64));
    EXPECT_TRUE(isLowerHex(exported(aes256, CCryptoInterfaceLinux::PassPhrase), 64));
    EXPECT_TRUE(isLowerHex(exported(aes128, CCryptoInterfaceLinux::SessionKey), 32));

    // Generating again replaces the key already held.
    const QString before = exported(aes256, CCryptoInterfaceLinux::SessionKey);
    ASSERT_EQ(aes256.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    EXPECT_NE(exported(aes256, CCryptoInterfaceLinux::SessionKey), before);
    EXPECT_EQ(aes256.initialize(), 0);
}

TEST_F(CryptoInterfaceTest, AnUnknownKeyTypeIsRefusedAndChangesNothing)
{
    CCryptoInterfaceLinux crypto;
    generate(crypto);
    const QString key = exported(crypto, CCryptoInterfaceLinux::SessionKey);
    const QString phrase = exported(crypto, CCryptoInterfaceLinux::PassPhrase);
    // A text that no export could produce, so that a refused call which still touches its output
    // is noticed.
    QString output = QStringLiteral("unchanged");

    EXPECT_EQ(crypto.generateKey(2), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Key generation of an unknown type [2] is requested")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed to generate key")));
    EXPECT_EQ(crypto.exportKey(2, output, false), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Export operation of an unknown type [2] is requested")));
    // The key text is valid hex, which leaves the type as the reason for the refusal.
    EXPECT_EQ(crypto.importKey(-1, QStringLiteral("00"), false), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Import operation of an unknown type [-1] is requested")));
    EXPECT_EQ(output, QStringLiteral("unchanged"));
    EXPECT_EQ(exported(crypto, CCryptoInterfaceLinux::SessionKey), key);
    EXPECT_EQ(exported(crypto, CCryptoInterfaceLinux::PassPhrase), phrase);
}

TEST_F(CryptoInterfaceTest, TwoObjectsShareAWrappedKeyAndDecryptEachOthersText)
{
    CCryptoInterfaceLinux first;
    generate(first);
    const QString key = exported(first, CCryptoInterfaceLinux::SessionKey);
    const QString phrase = exported(first, CCryptoInterfaceLinux::PassPhrase, true);
    const QString wrapped = exported(first, CCryptoInterfaceLinux::SessionKey, true);
    // Asking for the pass phrase wrapped makes no difference: it comes out in plain form, as there
    // is no other secret to wrap it under.
    EXPECT_EQ(phrase, exported(first, CCryptoInterfaceLinux::PassPhrase));
    // A wrapped 32-byte key takes 64 bytes, hence 128 digits, twice the length of the plain one.
    EXPECT_TRUE(isLowerHex(wrapped, 128));

    CCryptoInterfaceLinux second;
    // The pass phrase has to go in first, because the session key that follows is unwrapped with
    // it.
    ASSERT_EQ(second.importKey(CCryptoInterfaceLinux::PassPhrase, phrase, false), 0);
    ASSERT_EQ(second.importKey(CCryptoInterfaceLinux::SessionKey, wrapped, true), 0);
    // Unwrapping yields 64 bytes, the 32 key bytes followed by 32 zero bytes. The exported text is
    // therefore longer than the original key, yet both objects still decrypt each other's text, as
    // shown below.
    EXPECT_EQ(exported(second, CCryptoInterfaceLinux::SessionKey), key + QString(64, QLatin1Char('0')));

    // The letter outside ASCII takes more than one byte in UTF-8, so the round trip also covers
    // the text's encoding.
    const QString password = QStringLiteral("Tesk-Pa55wörd!");
    QString cipher, plain;
    ASSERT_EQ(first.encrypt(password, cipher), 0);
    ASSERT_EQ(second.decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, password);
    ASSERT_EQ(second.encrypt(password + QStringLiteral("2"), cipher), 0);
    ASSERT_EQ(first.decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, password + QStringLiteral("2"));

    // No secret reaches the log.
    const QString log = m_log.text();
    for (const QString &secret : {key, phrase, wrapped, password, cipher})
        EXPECT_FALSE(log.contains(secret));
}

TEST_F(CryptoInterfaceTest, AKeyWrappedUnderAnotherPassPhraseIsRefused)
{
    CCryptoInterfaceLinux first;
    generate(first);

    CCryptoInterfaceLinux second;
    generate(second);
    const QString key = exported(second, CCryptoInterfaceLinux::SessionKey);
    // The second object has a pass phrase of its own, so what it unwraps is no valid key. The
    // import fails before the key already held is replaced.
    EXPECT_EQ(second.importKey(CCryptoInterfaceLinux::SessionKey, exported(first, CCryptoInterfaceLinux::SessionKey, true), true), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed to decrypt the session key")));
    EXPECT_EQ(exported(second, CCryptoInterfaceLinux::SessionKey), key);
}

TEST_F(CryptoInterfaceTest, AWrappedKeyOfAnOddBlockCountIsRefused)
{
    CCryptoInterfaceLinux crypto;
    generate(crypto);
    const QString key = exported(crypto, CCryptoInterfaceLinux::SessionKey);
    // 96 digits are 48 bytes, or three AES blocks, whereas a wrapped 32-byte key fills four. The
    // text is valid hex and a whole number of blocks, so the refusal rests on the count alone.
    EXPECT_EQ(crypto.importKey(CCryptoInterfaceLinux::SessionKey, QString(96, QLatin1Char('a')), true), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed to decrypt the session key")));
    EXPECT_EQ(exported(crypto, CCryptoInterfaceLinux::SessionKey), key);
}

TEST_F(CryptoInterfaceTest, WrappingWithoutAPassPhraseFails)
{
    CCryptoInterfaceLinux crypto;
    // Only the session key is generated, so there is nothing to wrap it with.
    ASSERT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    QString output = QStringLiteral("unchanged");
    EXPECT_EQ(crypto.exportKey(CCryptoInterfaceLinux::SessionKey, output, true), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed to encrypt the session key")));
    EXPECT_EQ(output, QStringLiteral("unchanged"));
}

TEST_F(CryptoInterfaceTest, AnUnsupportedKeySizeIsRefused)
{
    CCryptoInterfaceLinux crypto(24);
    // A 24-byte key can be generated. The size is refused only when it is used to encrypt.
    ASSERT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    QString output;
    EXPECT_EQ(crypto.encrypt(QStringLiteral("text"), output), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Key Size [24] is not supported")));
}

TEST_F(CryptoInterfaceTest, TheUpdateManagersInputFileDecryptsWithThePlainKey)
{
    CCryptoInterfaceLinux crypto(16);
    ASSERT_EQ(crypto.generateKey(CCryptoInterfaceLinux::SessionKey), 0);
    QString cipher;
    ASSERT_EQ(crypto.encrypt(QStringLiteral("abcde"), cipher), 0);
    // Five characters become 32 bytes, two AES blocks, although one block would hold them.
    EXPECT_TRUE(isLowerHex(cipher, 64));

    const QString key = exported(crypto, CCryptoInterfaceLinux::SessionKey);
    // The openssl tool decrypts independently of the class. Its -nopad option keeps the padding
    // bytes in the output, so the whole layout can be compared.
    const QByteArray plain = runOpenssl({QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-128-cbc"),
                                         QStringLiteral("-nopad"), QStringLiteral("-K"), key, QStringLiteral("-iv"),
                                         QString::fromLatin1(fixedIvHex())},
                                        QByteArray::fromHex(cipher.toLatin1()));
    // One full block of the padding byte comes first, then the text, then the padding. 16 + 5 = 21
    // bytes are filled up to 32, so 11 bytes are added, and 11 is also the value each of them
    // carries.
    EXPECT_EQ(plain, QByteArray(16, char(11)) + "abcde" + QByteArray(11, char(11)));
}

} // namespace
