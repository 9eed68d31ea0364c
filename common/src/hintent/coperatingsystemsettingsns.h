// The management appliance's settings for this server ("NvServerSettings", "firmwaredriverbaselinesettings").
#pragma once

#include "hintent/chintent.h"

class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    CHIntent *clone() const override { return new COperatingSystemSettingsNS(*this); }
    CHIntent *create() const override { return new COperatingSystemSettingsNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;
};
