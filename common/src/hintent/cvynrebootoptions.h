// How the agent reboots the server when a deploy needs it.
#pragma once

#include "hintent/chintent.h"

class CVYNRebootOptions : public CHIntentInheritor
{
public:
    CVYNRebootOptions();
    CHIntent *clone() const override { return new CVYNRebootOptions(*this); }
    CHIntent *create() const override { return new CVYNRebootOptions; }
};
