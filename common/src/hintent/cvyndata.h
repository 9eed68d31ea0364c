// The agent's own states, the local copy of its root namespace "NVVYN" (record "CVYNData").
#pragma once

#include "hintent/chintent.h"

class CVYNData : public CHIntentInheritor
{
public:
    CVYNData();
    CHIntent *clone() const override { return new CVYNData(*this); }
    CHIntent *create() const override { return new CVYNData; }
    // "stagingdirectory" in the log directory, which only root may write into.
    static QString defaultStagingDirectory();
};
