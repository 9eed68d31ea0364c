// Result of the last inventory or deploy, the local copy of the namespace "SystemInventory".
#pragma once

#include "hintent/chintent.h"

class CSystemInventory : public CHIntentInheritor
{
public:
    CSystemInventory();
    CHIntent *clone() const override { return new CSystemInventory(*this); }
    CHIntent *create() const override { return new CSystemInventory; }
};
