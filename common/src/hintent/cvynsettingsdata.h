// The agent's settings, the local copy of its namespace "Settings" (record "CVYNSettingsData").
#pragma once

#include "hintent/chintent.h"

class CVYNSettingsData : public CHIntentInheritor
{
public:
    CVYNSettingsData();
    CHIntent *clone() const override { return new CVYNSettingsData(*this); }
    CHIntent *create() const override { return new CVYNSettingsData; }
};
