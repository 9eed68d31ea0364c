// mount's and umount's own behaviour for the host fake, from the scenario's "mounttable" object:
//   "mounttable": {
//     "table": "<file>",                the host's mount table, one "DEV on DIR type TYPE (OPTIONS)" a line;
//                                       mount without arguments prints it
//     "images": { "<dev>": "<dir>" },   what a device holds: mounting it links the dir's top entries into DIR
//     "failListings": 1,                the first n listings fail (counted in "<table>.listings")
//     "mountExit": 32,                  mount DEV DIR fails with this status and changes nothing
//     "umountExit": 32                  umount DIR likewise
//   }
// Answered: mount, mount [-o OPTIONS] DEV DIR, umount DIR.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// Answers the call and sets the exit status; false when the scenario models no mount table or the
// call is none of the above, for the generic answer to take it.
bool answerMount(const Json::Value &scenario, const std::string &tool, const std::vector<std::string> &args,
                 int &status);
