// Installation options of the agent's settings: which components a deploy may downgrade or rewrite.
#pragma once

#include "hintent/chintent.h"

class CVYNInstallationOptions : public CHIntentInheritor
{
public:
    CVYNInstallationOptions();
    CHIntent *clone() const override { return new CVYNInstallationOptions(*this); }
    CHIntent *create() const override { return new CVYNInstallationOptions; }
};
