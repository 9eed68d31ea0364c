// The agent's root namespace "NVVYN" on the controller (local record "CVYNData"), with its check.
#pragma once

#include "hintent/chintent.h"

class CNVToolsNS : public CHIntentInheritor
{
public:
    CNVToolsNS();
    CHIntent *clone() const override { return new CNVToolsNS(*this); }
    CHIntent *create() const override { return new CNVToolsNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;

    // True when polling interval, staging directory, mode and requestor are all acceptable;
    // every rule runs and logs its own failure.
    bool validate() const;
};
