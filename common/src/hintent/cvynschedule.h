// Schedule of a deploy in the agent's settings.
#pragma once

#include "hintent/chintent.h"

class CVYNSchedule : public CHIntentInheritor
{
public:
    CVYNSchedule();
    CHIntent *clone() const override { return new CVYNSchedule(*this); }
    CHIntent *create() const override { return new CVYNSchedule; }
};
