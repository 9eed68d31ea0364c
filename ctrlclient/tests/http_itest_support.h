// Shared by the tests that run the TLS socket and the HTTP client against the simulator's
// HTTPS face: the test PKI (made once per test program), a host root per test, and the test
// CA named by SSL_CERT_FILE, so that the crypto library's default locations find it.
#pragma once

#include "ctrlsim/httpsserver.h"
#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace httptest {

class CPeerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/vyn-httppki-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        std::string error;
        ASSERT_TRUE(ctrlsim::makeTestPki(s_dir, s_pki, &error)) << error;
    }
    static void TearDownTestSuite() { nvsrvtest::run("rm -rf '" + s_dir + "'"); }

    void SetUp() override
    {
        ASSERT_FALSE(s_pki.caFile.empty());
        setenv("SSL_CERT_FILE", s_pki.caFile.c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // A started peer; a test fails when it cannot start.
    std::unique_ptr<ctrlsim::CHttpsServer> startPeer(const std::string &certificate, const std::string &key,
                                                     bool tls = true, bool askClientCertificate = false)
    {
        ctrlsim::CHttpsOptions options;
        options.tls = tls;
        options.certificateFile = certificate;
        options.keyFile = key;
        options.askClientCertificate = askClientCertificate;
        if (askClientCertificate)
            options.clientCaFile = s_pki.caFile; // a certificate presented must be the test CA's
        auto peer = std::make_unique<ctrlsim::CHttpsServer>(options);
        std::string error;
        EXPECT_TRUE(peer->start(&error)) << error;
        return peer;
    }
    std::unique_ptr<ctrlsim::CHttpsServer> startGoodPeer() { return startPeer(s_pki.goodCertificate, s_pki.goodKey); }

    static const ctrlsim::CTestPki &pki() { return s_pki; }

    nvsrvtest::TempRoot m_root;

private:
    static inline std::string s_dir;
    static inline ctrlsim::CTestPki s_pki;
};

} // namespace httptest
