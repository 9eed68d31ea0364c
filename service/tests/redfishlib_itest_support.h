// Shared by the controller session's tests against the simulator: a temporary host root, the
// simulator with its Redfish service behind the tunnel (writes without the provider header are
// refused), one use of the channel module held for the test as the process holds one, and the
// log entries read back.
#pragma once

#include "channel_itest_support.h"
#include "namespaces_logcapture.h"
#include "rest/redfishlib.h"

#include "ctrlsim/redfishservice.h"

#include <memory>
#include <string>

namespace sessiontest {

const char kManager[] = "/redfish/v1/Managers/1";
const char kUser[] = "admin";
const char kPassword[] = "s3cret!";

// The controller's security states by name.
enum State { Production = 3, HighSecurity = 4, Fips = 5, Cnsa = 6 };

inline ctrlsim::CConfig controller(int state)
{
    ctrlsim::CConfig c;
    c.generation = 5;
    c.securityState = state;
    c.accounts = {{kUser, kPassword, 0x1F}};
    return c;
}

// A scripted answer for the next `times` requests of a method and path.
inline ctrlsim::CRedfishScript script(const std::string &method, int status, int times = 1,
                                      const std::string &path = kManager)
{
    ctrlsim::CRedfishScript s;
    s.method = method;
    s.path = path;
    s.status = status;
    s.times = times;
    return s;
}

class CSessionTest : public channeltest::CChannelTest
{
protected:
    void TearDown() override
    {
        lib.reset();
        QuibSec_ClearCredentials();
        QuibClearSecurityDisabled();
        CChannelTest::TearDown();
    }

    // A fresh controller, Redfish service and log. Each controller has a certificate of its
    // own: the pin of the last one goes.
    void startWith(const ctrlsim::CConfig &config)
    {
        QFile::remove(root.path() + QLatin1String(QUIBSEC_PinFile));
        log.reset(); // the capture it replaces lets go of the global logger first
        log = std::make_unique<CLogCapture>();
        start(config);
        service = std::make_unique<ctrlsim::CRedfishService>();
        service->setAccounts({{kUser, kPassword}});
        service->requireProviderHeader(true);
        service->attachTunnel(sim->controller().blobs());
    }

    std::unique_ptr<CRedfishLib> make(const QString &user = QString(), const QString &password = QString(),
                                      const QString &certificate = QString(), const QString &key = QString())
    {
        return std::make_unique<CRedfishLib>(user, password, true, certificate, key, QString());
    }

    int call(CRedfishLib &session, const char *verb, const QString &link = QLatin1String(kManager),
             const QString &body = QString())
    {
        out.clear();
        etag.clear();
        return session.executeRedfishCall(QLatin1String(verb), link, body, out, etag, 0);
    }

    std::vector<ctrlsim::CHttpRequestSeen> requests() const { return service->requests(); }

    // Who the token of the last request stands for: "channel:<user>" for a channel login,
    // "rest:<user>" for a session of the Redfish service, "none" without a token, "unknown"
    // for one the simulator does not hold, and "no request" before any.
    std::string lastTokenOwner() const
    {
        const auto seen = requests();
        if (seen.empty())
            return "no request";
        const std::string token = seen.back().header("X-Auth-Token");
        if (token.empty())
            return "none";
        ctrlsim::CSession channel;
        if (sim->controller().sessionOf(token, channel))
            return "channel:" + channel.user;
        std::string user;
        return service->sessionOf(token, user) ? "rest:" + user : "unknown";
    }

    bool logged(const QString &entry) const { return log->entries().contains(entry); }
    int count(const QString &entry) const { return log->entries().count(entry); }

    std::unique_ptr<CLogCapture> log;
    std::unique_ptr<ctrlsim::CRedfishService> service;
    std::unique_ptr<CRedfishLib> lib;
    QByteArray out;
    QString etag;
};

} // namespace sessiontest
