// The agent's namespace "DeployResults" on the controller; its members are what the controller holds.
#pragma once

#include "hintent/chintent.h"

class CNVToolsDeployResultNS : public CHIntentInheritor
{
public:
    CNVToolsDeployResultNS();
    CHIntent *clone() const override { return new CNVToolsDeployResultNS(*this); }
    CHIntent *create() const override { return new CNVToolsDeployResultNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;
};
