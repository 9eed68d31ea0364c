// The controller session's logins against the simulator: the path each security state and set
// of held credentials takes, the token the controller sees next, and the credentials the channel
// module keeps for the process.
#include "redfishlib_itest_support.h"

using namespace sessiontest;

namespace {

enum class Held { None, Password, UserOnly, Certificate, FailingCertificateThenPassword };

const QString kWarn = QStringLiteral(
    "[WARN] Tesk is in production mode: the channel security is switched off for this process");
const QString kDefaultPath = QStringLiteral("[INFO] Performing login in production mode");
const QString kDefaultCredentialsPath = QStringLiteral("[INFO] Tesk is in production mode, passing default credentials");
const QString kPasswordPath = QStringLiteral("[INFO] Passing available Tesk credentials to login");
const QString kCertificatePath = QStringLiteral("[INFO] Passing available Tesk certificate to login");
const char kCertificateOwner[] = "channel:certificate";

class SessionLogin : public CSessionTest
{
protected:
    // Starts the controller for the row and builds the object with the row's credentials.
    void loginWith(int state, Held held)
    {
        const ctrlsim::CClientPki pki =
            ctrlsim::writeClientPki(root.path().toStdString(), ctrlsim::crypto::KeyKind::Ec);
        ctrlsim::CConfig config = controller(state);
        if (held == Held::Certificate)
            config.clientCaFiles = {pki.caFile};
        startWith(config);
        const QString certificate = QString::fromStdString(pki.certificateFile);
        const QString key = QString::fromStdString(pki.keyFile);
        switch (held) {
        case Held::None:
            lib = make();
            break;
        case Held::Password:
            lib = make(kUser, kPassword);
            break;
        case Held::UserOnly:
            lib = make(kUser);
            break;
        case Held::Certificate:
            lib = make(QString(), QString(), certificate, key);
            break;
        case Held::FailingCertificateThenPassword:
            lib = make(kUser, kPassword, certificate, key);
            break;
        }
    }

    // The owner of the token, the certificate's channel session named as one.
    std::string owner() const
    {
        const std::string o = lastTokenOwner();
        return o.rfind("channel:", 0) == 0 && o != std::string("channel:") + kUser ? kCertificateOwner : o;
    }

    struct Row
    {
        int state;
        Held held;
        int login;
        QString path;  // the entry of the path taken
        std::string owner;
        bool warn;
    };

    // Per row: the login's result and path, the WARN, and the token the next request carries.
    void check(const std::vector<Row> &table)
    {
        for (const Row &row : table) {
            SCOPED_TRACE(testing::Message() << "state " << row.state << ", credentials " << int(row.held));
            loginWith(row.state, row.held);
            EXPECT_EQ(loginResult(), row.login);
            EXPECT_TRUE(row.path.isEmpty() || logged(row.path));
            EXPECT_EQ(logged(kWarn), row.warn);
            const bool sessionPosted = !requests().empty();
            call(*lib, "rawget");
            EXPECT_EQ(owner(), row.owner);
            if (sessionPosted) { // the session service's POST goes without the provider header
                EXPECT_EQ(requests().front().method, "POST");
                EXPECT_EQ(requests().front().header("X-VOLK-ZEP-PROVIDER-ID"), "");
            }
            TearDown();
        }
    }

    int loginResult() const
    {
        for (const QString &e : log->entries())
            if (e.startsWith(QLatin1String("[INFO] In CRedfishLib(), retCode of login is ")))
                return e.section(QLatin1Char(' '), -1).toInt();
        return 999;
    }
};

// Production: the channel security goes off, and the session service takes the default login.
TEST_F(SessionLogin, ProductionLogsInWithTheDefaultCredentials)
{
    check({
        {Production, Held::None, 0, kDefaultPath, "rest:", true},
        {Production, Held::Password, 0, kDefaultCredentialsPath, "rest:", true},
        {Production, Held::UserOnly, -1, QString(), "no request", false},
        {Production, Held::Certificate, nvsrv::NVSRV_RC_NotSupported, kCertificatePath, "none", true},
        {Production, Held::FailingCertificateThenPassword, 0, kDefaultCredentialsPath, "rest:", true},
    });
}

TEST_F(SessionLogin, SecuredStatesLogInWithTheHeldCredentialsOverTheChannel)
{
    std::vector<Row> table;
    for (int state : {HighSecurity, Fips, Cnsa}) {
        table.push_back({state, Held::None, 0, QString(), "none", false});
        table.push_back({state, Held::Password, 0, kPasswordPath, std::string("channel:") + kUser, false});
        table.push_back({state, Held::UserOnly, -1, QString(), "no request", false});
        table.push_back({state, Held::Certificate, 0, kCertificatePath, kCertificateOwner, false});
        table.push_back({state, Held::FailingCertificateThenPassword, 0, kPasswordPath,
                         std::string("channel:") + kUser, false});
    }
    check(table);
}

TEST_F(SessionLogin, UserWithoutPasswordFailsEveryRequestInTheLibrary)
{
    startWith(controller(Fips));
    lib = make(kUser);
    EXPECT_EQ(lib->login(), -1);
    EXPECT_EQ(call(*lib, "rawget"), CRedfishLib::OtherStatus);
    EXPECT_TRUE(requests().empty());
}

TEST_F(SessionLogin, APasswordChangedOnTheControllerTakesEffectAtTheNextLogin)
{
    startWith(controller(Fips));
    lib = make(kUser, kPassword);
    ASSERT_EQ(call(*lib, "rawget"), 0);
    sim->controller().setPassword(kUser, "n3w-secret");
    lib->setTeskCredentials(kUser, QStringLiteral("n3w-secret"));
    ctrlsim::CRedfishScript lost;
    lost.method = "GET";
    lost.path = kManager;
    lost.status = 401;
    service->script(lost);
    EXPECT_EQ(call(*lib, "rawget"), 0) << "logged in again with the new password and repeated";
    EXPECT_FALSE(logged(QStringLiteral("[ERROR] Unable to login to Tesk")));
    EXPECT_EQ(lastTokenOwner(), std::string("channel:") + kUser);
}

TEST_F(SessionLogin, ASecondObjectWithoutCredentialsLeavesTheFirstOnesInTheModule)
{
    startWith(controller(Fips));
    lib = make(kUser, kPassword);
    ASSERT_EQ(call(*lib, "rawget"), 0);
    const std::unique_ptr<CRedfishLib> second = make();
    EXPECT_EQ(call(*second, "rawget"), 0) << "its channel logs in with the process's credentials";
    EXPECT_EQ(lastTokenOwner(), std::string("channel:") + kUser);
    EXPECT_EQ(call(*lib, "rawget"), 0);
    EXPECT_EQ(lastTokenOwner(), std::string("channel:") + kUser);
}

TEST_F(SessionLogin, DroppedModuleCredentialsAreNotUsedByTheNextLogin)
{
    startWith(controller(Fips));
    lib = make(kUser, kPassword);
    ASSERT_EQ(call(*lib, "rawget"), 0);
    lib.reset();
    CRedfishLib::dropModuleCredentials();
    lib = make();
    EXPECT_EQ(call(*lib, "rawget"), CRedfishLib::Unauthorized);
    EXPECT_EQ(lastTokenOwner(), "none");
}

} // namespace
