// rpm's own behaviour for the host fake, from the scenario's "rpmdb" object:
//   "rpmdb": {
//     "keyring": "<file>",            installed key packages, one name a line; --import appends
//     "installed": ["bash-5.2-1"],    other installed packages, shown by -qa
//     "importFails": true,            every --import fails, the key ring unchanged
//     "packages": {                   package files by file name
//       "<name>.rpm": { "signer": "<16 hex key id>" (none: unsigned), "digests": true (false: altered),
//                       "summary": "...", "description": "..." } } }
// Answered: --checksig, -qpi, -qp --qf with a signature tag, -qa, -q gpg-pubkey, --import.
// An imported key is named as rpm names it: gpg-pubkey-<last 8 hex of the key id>-<creation time>.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// Answers the call and sets the exit status; false when the scenario models no rpm or the call
// is none of the above, for the generic answer to take it.
bool answerRpm(const Json::Value &scenario, const std::vector<std::string> &args, int &status);
