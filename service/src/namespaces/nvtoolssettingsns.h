// The agent's namespace "Settings" on the controller (local record "CVYNSettingsData"), with its check.
#pragma once

#include "hintent/chintent.h"

class CNVToolsSettingsNS : public CHIntentInheritor
{
public:
    CNVToolsSettingsNS();
    CHIntent *clone() const override { return new CNVToolsSettingsNS(*this); }
    CHIntent *create() const override { return new CNVToolsSettingsNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;

    // True when the baselines, request status, operation mode, reboot options and reboot flag are
    // all acceptable; every rule runs and logs its own failure.
    bool validate() const;

private:
    bool validateRebootOptions() const;
};
