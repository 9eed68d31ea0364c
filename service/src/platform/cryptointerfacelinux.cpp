/*
 * Keeps a pass phrase and a session key in memory, fills them from the random device or from the
 * caller, and encrypts and decrypts text with the session key. The session key can leave and enter
 * wrapped, that is encrypted under the pass phrase, so the pass phrase has to be set before such
 * an export or import. Likewise a session key has to be generated or imported before encrypt and
 * decrypt are of use. The methods return 0 on success and 1 on failure.
 */
#include "platform/cryptointerfacelinux.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QByteArray>
#include <QFile>

// Macros, so that each entry names the caller's line.
#define logError(message) VYN_LOG(CLogger::Error, (message))

namespace {

const char *const kRandomSource = "/dev/urandom";

bool isKnownType(int keyType)
{
    return keyType == CCryptoInterfaceLinux::SessionKey || keyType == CCryptoInterfaceLinux::PassPhrase;
}

bool readRandomBytes(int count, QByteArray &bytes)
{
    QFile source(QString::fromLatin1(kRandomSource));
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        logError(QStringLiteral("Unable to open /dev/urandom to generate the key"));
        return false;
    }
    bytes = source.read(count);
    // A short read counts as a failure, so no key is made from fewer bytes than asked for.
    if (bytes.size() != count) {
        logError(QStringLiteral("Unable to read /dev/urandom"));
        return false;
    }
    return true;
}

} // namespace

// Stores each byte as two hex digits: the default size of 32 gives 64 characters. The old key
// stays in place when the type is unknown or the read fails.
int CCryptoInterfaceLinux::generateKey(int keyType)
{
    QByteArray bytes;
    if (!isKnownType(keyType)) {
        logError(QStringLiteral("Key generation of an unknown type [%1] is requested").arg(keyType));
    } else if (readRandomBytes(m_keySize, bytes)) {
        const QString value = QString::fromLatin1(CGlobal::hexEncode(bytes));
        (keyType == PassPhrase ? m_passPhrase : m_sessionKey) = value;
        return 0;
    }
    logError(QStringLiteral("Failed to generate key"));
    return 1;
}

int CCryptoInterfaceLinux::initialize()
{
    return 0;
}

int CCryptoInterfaceLinux::exportKey(int keyType, QString &output, bool wrapped)
{
    if (!isKnownType(keyType)) {
        logError(QStringLiteral("Export operation of an unknown type [%1] is requested").arg(keyType));
        return 1;
    }
    if (keyType == PassPhrase || !wrapped) {
        output = keyType == PassPhrase ? m_passPhrase : m_sessionKey;
        return 0;
    }
    if (!CGlobal::encryptToHex(m_sessionKey, m_passPhrase, output, true)) {
        logError(QStringLiteral("Failed to encrypt the session key"));
        return 1;
    }
    return 0;
}

int CCryptoInterfaceLinux::importKey(int keyType, const QString &value, bool wrapped)
{
    if (!isKnownType(keyType)) {
        logError(QStringLiteral("Import operation of an unknown type [%1] is requested").arg(keyType));
        return 1;
    }
    if (keyType == PassPhrase || !wrapped) {
        (keyType == PassPhrase ? m_passPhrase : m_sessionKey) = value;
        return 0;
    }
    // The wrapping fills the key with zero bytes to a whole block; another pass phrase leaves no
    // such fill, since the cipher carries no check of its own.
    QString sessionKey;
    // With 32 bytes the key takes 64 digits: a text of 64 passes, one of 96 passes when its last
    // 32 are all "0", and one of 63 is refused.
    const int digits = 2 * m_keySize;
    if (!CGlobal::decryptFromHex(value, m_passPhrase, sessionKey, true) || sessionKey.size() < digits
        || sessionKey.mid(digits).count(QLatin1Char('0')) != sessionKey.size() - digits) {
        logError(QStringLiteral("Failed to decrypt the session key"));
        return 1;
    }
    // Reached only after the checks, so a failed import keeps the old session key.
    m_sessionKey = sessionKey;
    return 0;
}

// The key size picks the cipher call: 16 and 32 bytes have one each, and other sizes are refused.
int CCryptoInterfaceLinux::encrypt(const QString &text, QString &output)
{
    if (m_keySize == 16) {
        QString cipher;
        if (CGlobal::encryptData(text, cipher, m_sessionKey) != 0)
            return 1;
        output = cipher;
        return 0;
    }
    if (m_keySize == 32)
        return CGlobal::encryptToHex(text, m_sessionKey, output, false) ? 0 : 1;
    logError(QStringLiteral("Key Size [%1] is not supported").arg(m_keySize));
    return 1;
}

int CCryptoInterfaceLinux::decrypt(const QString &cipherHex, QString &output)
{
    return CGlobal::decryptFromHex(cipherHex, m_sessionKey, output, false) ? 0 : 1;
}
