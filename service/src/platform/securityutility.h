// The abstract security utility: component, package and update-manager file checks, signer keys.
#pragma once

#include <QString>

class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() = default;

    // Each check gives 0 when proved, 1 otherwise.
    virtual int verifyComponents(const QString &stagingDirectory) = 0;
    virtual int checksigOne(const QString &packagePath) = 0;
    virtual int verifyUpdateManagerFiles(const QString &stagingDirectory) = 0;
    virtual int importKnownKeys() = 0;
    virtual int hasKnownKey(const QString &packagePath) = 0;
};
