// Session key and pass phrase of the credential store and the update manager's input files.
#pragma once

#include "platform/cryptointerface.h"

#include <QString>

// Holds both secrets as text for the life of the object; they start empty and are set by
// generateKey or importKey.
class CCryptoInterfaceLinux final : public CCryptoInterface
{
public:
    // The methods take these as plain int, so each checks the value before it picks a member.
    enum KeyType { SessionKey = 0, PassPhrase = 1 };

    CCryptoInterfaceLinux() = default;
    explicit CCryptoInterfaceLinux(int keySize) : m_keySize(keySize) {}
    ~CCryptoInterfaceLinux() = default;

    int generateKey(int keyType) override;
    int initialize() override;
    int exportKey(int keyType, QString &output, bool wrapped) override;
    int importKey(int keyType, const QString &value, bool wrapped) override;
    int encrypt(const QString &text, QString &output) override;
    int decrypt(const QString &cipherHex, QString &output) override;

private:
    QString m_passPhrase;
    QString m_sessionKey;
    // In bytes, not hex digits; encrypt accepts 16 and 32.
    int m_keySize = 32;
};
