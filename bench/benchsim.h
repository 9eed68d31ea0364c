// Set-up shared by the benchmarks that run against the controller simulator.
#pragma once

#include "ctrlsim/simulator.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace benchsim {

[[noreturn]] inline void fail(const char *what, const std::string &detail = std::string())
{
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

// A fresh directory /tmp/<name>.XXXXXX, made the host root.
inline std::string makeHostRoot(const std::string &name)
{
    std::string dir = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(&dir[0]))
        fail("mkdtemp");
    setenv("VYN_ROOT", dir.c_str(), 1);
    return dir;
}

// A started generation-5 controller that serves plain command packets too.
inline std::unique_ptr<ctrlsim::CSimulator> startSimulator(std::vector<ctrlsim::CAccount> accounts = {})
{
    ctrlsim::CConfig config;
    config.generation = 5;
    config.securityState = 3;
    config.accounts = std::move(accounts);
    auto sim = std::make_unique<ctrlsim::CSimulator>(config);
    std::string error;
    if (!sim->start(&error))
        fail("simulator:", error);
    return sim;
}

} // namespace benchsim
