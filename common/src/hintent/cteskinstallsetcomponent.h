// One component of a controller install set, as the controller's component repository lists it.
#pragma once

#include "hintent/chintent.h"

class CResourceReader;

class CTESKInstallSetComponent : public CHIntentInheritor
{
public:
    // The number kept in "activates"; any other number reads as "unknown".
    enum Activation { ActivationUnknown = 0, Immediately = 1, AfterReboot = 2, AfterDeviceReset = 3, AfterHardPowerCycle = 4 };
    // The number kept in "criticality"; any other number reads as "unknown".
    enum Criticality { CriticalityUnknown = 0, Optional = 1, Recommended = 2, Critical = 3 };

    CTESKInstallSetComponent();
    // The adapter is not owned and must outlive the component.
    explicit CTESKInstallSetComponent(CResourceReader *adapter);
    CHIntent *clone() const override { return new CTESKInstallSetComponent(*this); }
    CHIntent *create() const override { return new CTESKInstallSetComponent; }

    static QString activatesToString(int activation);
    static int activatesFromString(const QString &text);
    static QString criticalityToString(int criticality);
    static int criticalityFromString(const QString &text);

    // Fills the target from the repository entry at the link, read through this component's adapter;
    // a failed read, or a field that is missing or empty, leaves the target's member as it was.
    void fromRepositoryComponent(const QString &link, const HSharedPtr &target) const;

private:
    CResourceReader *m_adapter = nullptr;
};
