// Install schedule that the management appliance requests.
#pragma once

#include "hintent/chintent.h"

class CMXInstallSchedule : public CHIntentInheritor
{
public:
    CMXInstallSchedule();
    CHIntent *clone() const override { return new CMXInstallSchedule(*this); }
    CHIntent *create() const override { return new CMXInstallSchedule; }
};
