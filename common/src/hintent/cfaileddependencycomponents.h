// One component whose dependency failed; every member is text.
#pragma once

#include "hintent/chintent.h"

class CFailedDependencyComponents : public CHIntentInheritor
{
public:
    CFailedDependencyComponents();
    CHIntent *clone() const override { return new CFailedDependencyComponents(*this); }
    CHIntent *create() const override { return new CFailedDependencyComponents; }
};
