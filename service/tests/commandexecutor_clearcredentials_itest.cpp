// CLEARTESKCREDS and CLEARCERTIFICATE against the simulator: the gate over the request state, the
// removals and the key file they leave, the pinned controller certificate that CLEARTESKCREDS
// removes, and an on-demand run of it against a replaced controller.
#include "commandexecutor_credentials_itest_support.h"

#include "app/nvtoolsapplication.h"
#include "config/clearteskcredscommandexecutor.h"
#include "config/deletecertificatecommandexecutor.h"

namespace {

using namespace credentialtest;

// Clears the stored login and the stored certificate and checks the output, the exit code and the
// files left behind. Both kinds share one record and one key file, so the tests usually store both
// and watch what the removal of one does to the other. The pinned controller certificate goes only
// with the login. Executors run directly through run(), while runAgent() sends the command line
// through the whole application. Exit code 15 stands for a refusal during a deploy, 1 for a
// removal that failed and 0 for success.
const char kCredentialsRemoved[] = "Removed Tesk credentials from database.";
const char kCredentialsNotRemoved[] = "Unable to remove Tesk credentials from database.";
const char kCertificateRemoved[] = "Removed Tesk certificate details from database.";
const char kCertificateNotRemoved[] = "Unable to remove Tesk certificate details from database.";
const char kPinNotRemoved[] = "Unable to remove the pinned Tesk certificate.";
// Has the form of a pin written by a real connection, hex digits and a line break, as the last
// test expects it.
const QByteArray kPinned = "00ff\n";

class ClearCredentials : public CCredentialCommandTest
{
protected:
    // Returned as the base type, like the other command, so that run() takes either. This one
    // needs no adapter.
    std::unique_ptr<CCommandExecutor> clearCredentials(bool silent = false)
    {
        return std::make_unique<CClearTESKCredsCommandExecutor>(false, silent, metadata.get());
    }
    std::unique_ptr<CCommandExecutor> clearCertificate()
    {
        return std::make_unique<CDeleteCertificateCommandExecutor>(false, false, metadata.get(), adapter.get());
    }
    // One run of the executor; its console output.
    QByteArray run(std::unique_ptr<CCommandExecutor> executor, int &result)
    {
        // The executor was handed over to this function and is destroyed on return, before the
        // test looks at the files.
        return standardOutputOf([&] { result = executor->execute(); });
    }
    // One on-demand run of the agent with that command line.
    QByteArray runAgent(const char *word, int &result)
    {
        // An argument vector wants writable characters, so the words are copied into local
        // buffers. They are declared ahead of the application and therefore outlive it.
        char program[] = "vyn";
        QByteArray command(word);
        char *argv[] = {program, command.data(), nullptr};
        // The closing null pointer is not counted.
        int argc = 2;
        CNVTOOLSApplication application(argc, argv, false, true, false);
        return standardOutputOf([&] { result = application.runOnDemandCommand(); });
    }
    // The full path below the host root, for direct file calls; the fixture's helpers take kPin
    // without the root.
    QString pinPath() const { return hosted(kPin); }
};

TEST_F(ClearCredentials, ADeployInProgressRefusesBothCommandsAndChangesNothing)
{
    struct Row
    {
        const char *status;
        bool allowed;
    };
    // Upper and lower case make no difference to the gate. It stops the stages still under way;
    // Staged is a finished one, and an empty status means that none is recorded.
    const Row rows[] = {{"installing", false}, {"STAGING", false}, {"Activating", false}, {"Staged", true}, {"", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        // Stored again for each row, as an allowed row has removed everything.
        storeBoth();
        write(kPin, kPinned);
        setRequestStatus(QLatin1String(r.status));
        const QByteArray before = contents(kDetails);
        // Neither command returns -1, so a run that never set its result would be noticed.
        int credentials = -1;
        int certificate = -1;
        const QByteArray console = run(clearCredentials(), credentials) + run(clearCertificate(), certificate);
        if (r.allowed) {
            EXPECT_EQ(console, QByteArray(kCredentialsRemoved) + "\n" + kCertificateRemoved + "\n");
            EXPECT_EQ(credentials + certificate, 0);
            EXPECT_FALSE(exists(kPin));
            continue;
        }
        // The message repeats the status in the spelling it was stored with, so the expected text
        // is built from the row.
        const QString status = QLatin1String(r.status);
        EXPECT_EQ(console, "Current deploy status is " + status.toUtf8()
                               + ". Tesk credentials cannot be cleared in this state\nCurrent deploy status is "
                               + status.toUtf8() + ". Tesk certificates cannot be cleared in this state\n");
        EXPECT_EQ(credentials, 15);
        EXPECT_EQ(certificate, 15);
        // The record is compared byte for byte: a refused command must not even rewrite it.
        EXPECT_EQ(contents(kDetails), before);
        EXPECT_EQ(contents(kPin), kPinned);
        EXPECT_TRUE(exists(kKeyFile));
    }
}

TEST_F(ClearCredentials, WithoutARecordBothFailAndOnlyClearTeskCredsRemovesThePin)
{
    write(kPin, kPinned);
    int result = 0;
    // Runs first because the other command would remove the pin, and then nothing could be said
    // about this one.
    EXPECT_EQ(run(clearCertificate(), result), QByteArray(kCertificateNotRemoved) + "\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(contents(kPin), kPinned) << "CLEARCERTIFICATE leaves the pin alone";

    // The missing record makes the command fail, yet the pin is removed all the same; the two
    // steps do not depend on each other.
    EXPECT_EQ(run(clearCredentials(), result), QByteArray(kCredentialsNotRemoved) + "\n");
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(exists(kPin));
    EXPECT_TRUE(log->contains(CLogger::Info, "Removed the pinned controller certificate " + pinPath()));
    EXPECT_FALSE(exists(kDetails));

    // The code is still 1 because there is no record, but in silent mode the message about it is
    // left out.
    EXPECT_EQ(run(clearCredentials(true), result), QByteArray()) << "silent, and no pin is nothing to report";
    EXPECT_EQ(result, 1);
}

TEST_F(ClearCredentials, TheKeyFileStaysWhileTheOtherKindIsStored)
{
    storeBoth();
    int result = 1;
    run(clearCredentials(), result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(recordMember("username"), QString());
    EXPECT_EQ(recordMember("password"), QString());
    EXPECT_EQ(recordMember("certificatepath"), QString::fromStdString(pki.certificateFile));
    // The certificate half of the record is still there, so the key file has to stay; it goes
    // further down, when the second command removes the last of the two.
    EXPECT_TRUE(exists(kKeyFile));
    EXPECT_EQ(modeOf(kKeyFile), 0600);
    EXPECT_EQ(modeOf(kDetails), 0600);

    run(clearCertificate(), result);
    EXPECT_EQ(result, 0);
    // The three members are cleared together, while the record itself and its passphrase remain.
    for (const char *member : {"certificatepath", "privatekeypath", "privatekeypassword"})
        EXPECT_EQ(recordMember(member), QString()) << member;
    EXPECT_FALSE(recordMember("passphrase").isEmpty()) << "the other members stay";
    EXPECT_FALSE(exists(kKeyFile));
    EXPECT_EQ(modeOf(kDetails), 0600);
}

TEST_F(ClearCredentials, APinThatCannotBeRemovedGivesOne)
{
    storeBoth();
    QFile::remove(pinPath());
    // A directory with something in it cannot be deleted as a file, so removing the pin fails for
    // every user.
    ASSERT_TRUE(QDir().mkpath(pinPath() + "/held"));
    int result = 0;
    EXPECT_EQ(run(clearCredentials(), result),
              QByteArray(kCredentialsRemoved) + "\n" + kPinNotRemoved + "\n");
    // The credentials are removed first and reported as such; the pin's failure alone then turns
    // the result into 1.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log->contains(CLogger::Error, kPinNotRemoved));
    EXPECT_EQ(recordMember("username"), QString()) << "the credentials went all the same";
}

TEST_F(ClearCredentials, AReplacedControllerIsTrustedAnewAfterClearTeskCreds)
{
    CZEPAdapter first(QString(), false, true);
    ASSERT_EQ(first.storeCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword)), 0);
    QString etag;
    // The first successful connection is what writes the pin that is read next.
    ASSERT_TRUE(first.testConnection(etag));
    const QByteArray pinnedFirst = contents(kPin);
    ASSERT_FALSE(pinnedFirst.isEmpty()) << "the first controller's certificate is pinned";
    first.destroyRequestObject();

    // A new key and certificate give the controller another fingerprint than the pinned one, as
    // after an exchange of the hardware.
    sim->controller().renewIdentity(ctrlsim::CConfig::Key::Rsa, ctrlsim::CConfig::Signer::Self);
    // Ends the connections made under the old certificate, so that the next one meets the new one.
    sim->resetConnections();
    int result = -1;
    const QByteArray console = runAgent("-clearteskcreds", result);
    EXPECT_EQ(result, 0) << console.constData();
    EXPECT_TRUE(console.contains(kCredentialsRemoved)) << console.constData();
    EXPECT_EQ(recordMember("username"), QString());
    EXPECT_EQ(recordMember("password"), QString());
    EXPECT_FALSE(exists(kPin));

    CZEPAdapter next(QString(), false, true);
    // The record no longer holds a login, so this adapter is given one directly.
    next.setTeskCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword));
    EXPECT_TRUE(next.testConnection(etag)) << "the replaced controller is taken";
    // With the old pin gone, the connection pins the certificate it meets: its fingerprint in hex
    // and a line break.
    EXPECT_EQ(contents(kPin), QByteArray::fromStdString(ctrlsim::toHex(sim->controller().certificateFingerprint())) + "\n");

    // The gate also holds when the command comes through the whole application, and its exit code
    // is passed on unchanged.
    setRequestStatus(QStringLiteral("Staging"));
    EXPECT_TRUE(runAgent("-clearteskcreds", result)
                    .contains("Current deploy status is Staging. Tesk credentials cannot be cleared in this state"));
    EXPECT_EQ(result, 15);
}

} // namespace
