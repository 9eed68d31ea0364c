// The agent's own task settings ("tasksettings") on the controller.
#pragma once

#include "hintent/chintent.h"

class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS();
    CHIntent *clone() const override { return new CTaskSettingsNS(*this); }
    CHIntent *create() const override { return new CTaskSettingsNS; }

    // Every content is accepted.
    bool validate() const { return true; }
};
