// State of the appliance's request as the agent reports it.
#pragma once

#include "hintent/chintent.h"

class CMXInstallState : public CHIntentInheritor
{
public:
    CMXInstallState();
    CHIntent *clone() const override { return new CMXInstallState(*this); }
    CHIntent *create() const override { return new CMXInstallState; }
};
