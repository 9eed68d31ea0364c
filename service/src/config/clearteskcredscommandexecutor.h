// CLEARTESKCREDS: the stored controller user name and password forgotten, and the pinned
// controller certificate with them, so that a replaced controller can be trusted anew.
#pragma once

#include "app/commandexecutor.h"

// The gate of the clearing commands: refused, with the reason shown, while a deploy is in
// progress; what names the kind ("credentials", "certificates").
bool isClearingAllowed(CCommandExecutor &executor, CVYNMetadataInterface &metadata, const char *what);

class CClearTESKCredsCommandExecutor : public CCommandExecutor
{
public:
    CClearTESKCredsCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);

    // 15 while a deploy is in progress; 1 when the credentials or the pin could not be removed.
    int execute() override;
    bool isCommandAllowed() override;


private:
    // True when no pin file is left.
    bool removePinnedCertificate();
};
