// The call log and the numbered call faults that every host-tool stand-in shares (the host fake and
// the update manager's), so that one number counts the calls of all of them:
// each call appends one JSON line {"tool", "args", "cwd"} to the file named by VYN_FAKE_LOG, and the
// scenario file named by VYN_FAKE_SCENARIO may hold
//   "callFaults": [ { "call": 3, "fault": "fails" | "silent" | "unstartable" | "hangs", "exit": 1 } ]
// which replace the answer of the call of that number, counted from 1 over the log: "fails" prints
// nothing and exits with "exit" (1 unless given), "silent" prints nothing and exits 0, "unstartable"
// exits 127 as a shell reports a program it cannot run, "hangs" waits until it is killed. A faulted
// call does nothing else.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// Appends the call to the log; its number among all the calls logged, 0 without a log.
int recordCall(const std::string &tool, const std::vector<std::string> &args);
// The scenario file; false when none is named, it is missing or it does not parse.
bool loadFakeScenario(Json::Value &scenario);
// The status of the call of that number when the scenario's "callFaults" name it; false when they do
// not. A hanging call does not return.
bool answerCallFault(const Json::Value &scenario, int number, int &status);
