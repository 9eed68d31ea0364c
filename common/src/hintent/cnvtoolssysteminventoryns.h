// The agent's namespace "SystemInventory" on the controller; a fresh object empties the namespace.
#pragma once

#include "hintent/chintent.h"

class CNVToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CNVToolsSystemInventoryNS();
    CHIntent *clone() const override { return new CNVToolsSystemInventoryNS(*this); }
    CHIntent *create() const override { return new CNVToolsSystemInventoryNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;
};
