// The management appliance's settings for this server, the local copy of "NvServerSettings".
#pragma once

#include "hintent/chintent.h"

class CMXData : public CHIntentInheritor
{
public:
    CMXData();
    CHIntent *clone() const override { return new CMXData(*this); }
    CHIntent *create() const override { return new CMXData; }
};
