// Optional components of the agent's settings that a deploy installs.
#pragma once

#include "hintent/chintent.h"

class CVYNOptionalComponents : public CHIntentInheritor
{
public:
    CVYNOptionalComponents();
    CHIntent *clone() const override { return new CVYNOptionalComponents(*this); }
    CHIntent *create() const override { return new CVYNOptionalComponents; }
};
