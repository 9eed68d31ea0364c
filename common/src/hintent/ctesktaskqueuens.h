// The controller's update task queue ("updatetaskqueue"), read only.
#pragma once

#include "hintent/chintent.h"

class CTESKTaskQueueNS : public CHIntentInheritor
{
public:
    CTESKTaskQueueNS();
    CHIntent *clone() const override { return new CTESKTaskQueueNS(*this); }
    CHIntent *create() const override { return new CTESKTaskQueueNS; }
    // A namespace read from the controller or a record is assigned in whole.
    using CHIntent::operator=;
};
