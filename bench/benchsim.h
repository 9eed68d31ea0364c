// Set-up shared by the benchmarks that run against the controller simulator.
#pragma once

#include "ctrlsim/httpsserver.h"
#include "ctrlsim/simulator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A started HTTPS face whose certificate a test CA signed; the process trusts that CA
// (SSL_CERT_FILE), whose file is given back.
inline std::unique_ptr<ctrlsim::CHttpsServer> startHttpsFace(const std::string &root, std::string *caFile = nullptr)
{
    std::string error;
    ctrlsim::CTestPki pki;
    std::filesystem::create_directory(root + "/pki");
    if (!ctrlsim::makeTestPki(root + "/pki", pki, &error))
        fail("pki:", error);
    setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    if (caFile)
        *caFile = pki.caFile;
    ctrlsim::CHttpsOptions options;
    options.certificateFile = pki.goodCertificate;
    options.keyFile = pki.goodKey;
    auto https = std::make_unique<ctrlsim::CHttpsServer>(options);
    if (!https->start(&error))
        fail("https:", error);
    return https;
}

// One set-up of type T for the whole run: made at first use, removed at exit.
template <typename T>
T &instance()
{
    static T *made = nullptr;
    if (!made) {
        made = new T;
        std::atexit([] { delete made; });
    }
    return *made;
}

} // namespace benchsim
