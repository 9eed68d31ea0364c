// The management appliance's task settings ("mxtasksettings") on the controller, with their check.
#pragma once

#include "hintent/chintent.h"

class CMXTaskSettingsNS : public CHIntentInheritor
{
public:
    CMXTaskSettingsNS();
    CHIntent *clone() const override { return new CMXTaskSettingsNS(*this); }
    CHIntent *create() const override { return new CMXTaskSettingsNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;

    // True when "TaskSettings" is a list and every task in it passes; every task is checked.
    bool validate() const;
};
