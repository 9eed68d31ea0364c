// The sweep's scenarios of the light commands: STATUS, SET, REGISTER, DEREGISTER, EXPORTCONFIG and
// IMPORTCONFIG, CLEARTESKCREDS, CONFIGURE.
#include "sweep.h"

namespace {

using sweep::CFault;

const bool g_status = sweep::add([] {
    sweep::CScenario s;
    s.name = QStringLiteral("status");
    s.commands = {{QStringLiteral("-status")}};
    return s;
}());

} // namespace
