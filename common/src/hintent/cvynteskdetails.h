// Connection details of the controller: entry name, credentials (passwords encrypted only), version.
#pragma once

#include "hintent/chintent.h"

class CVYNTeskDetails : public CHIntentInheritor
{
public:
    CVYNTeskDetails();
    CHIntent *clone() const override { return new CVYNTeskDetails(*this); }
    CHIntent *create() const override { return new CVYNTeskDetails; }
};
