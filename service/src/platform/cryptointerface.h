// The abstract key interface: key generation, export and import, and encryption with the session key.
#pragma once

#include <QString>

class CCryptoInterface
{
public:
    virtual int generateKey(int keyType) = 0;
    virtual int initialize() = 0;
    virtual int exportKey(int keyType, QString &output, bool wrapped) = 0;
    virtual int importKey(int keyType, const QString &value, bool wrapped) = 0;
    virtual int encrypt(const QString &text, QString &output) = 0;
    virtual int decrypt(const QString &cipherHex, QString &output) = 0;

protected:
    // Not virtual: an object is destroyed through its own class.
    ~CCryptoInterface() = default;
};
