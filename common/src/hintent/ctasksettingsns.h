// The agent's own task settings ("tasksettings") on the controller.
#pragma once

#include "hintent/chintent.h"

class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS();
    CHIntent *clone() const override { return new CTaskSettingsNS(*this); }
    CHIntent *create() const override { return new CTaskSettingsNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;

    // Every content is accepted.
    bool validate() const { return true; }
};
