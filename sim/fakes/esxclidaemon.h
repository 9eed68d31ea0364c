// esxcli's daemon control of the agent's service for the host fake, from the scenario's "daemon":
//   "daemon": { "program": "<path>" }
// "daemon control start -s vyn" starts "<program> /svc" detached, in a session of its own, with the
// fake's environment (so below the same $VYN_ROOT); "daemon control stop -s vyn" sends SIGTERM to
// the process named by $VYN_ROOT/var/run/vmware/daemon-vyn-vyn.pid.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// Answers the call and sets the exit status; false when the scenario models no daemon or the call
// is not one of the two, for the generic answer to take it.
bool answerDaemonControl(const Json::Value &scenario, const std::vector<std::string> &args, int &status);
