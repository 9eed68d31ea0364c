// One inventoried or deployed component; every member is text.
#pragma once

#include "hintent/chintent.h"

class CComponentInventory : public CHIntentInheritor
{
public:
    CComponentInventory();
    CHIntent *clone() const override { return new CComponentInventory(*this); }
    CHIntent *create() const override { return new CComponentInventory; }
};
