// The controller credentials of the built program: stored by SET, cleared by CLEARTESKCREDS against
// a controller whose certificate changed, the new certificate pinned by the next command, and the
// clearing refused during a stage; then IMPORTKEYS of a key archive the test makes.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;
using e2e::CRun;

// The same name and password go to -set in the test, so the stored credentials match an account
// the simulator was started with.
const QByteArray kScenario = R"({"accounts": [{"name": "admin", "password": "s3cret!"}]})";
const QString kPin = QStringLiteral("/opt/vyn/vital/teskcert.pin");

TEST(Certificates, ClearTeskCredsLetsTheNextCommandTrustAReplacedController)
{
    CAgentHost host;
    host.startSimulator(kScenario);
    CRun run = host.run({QStringLiteral("-set"), QStringLiteral("TESKUSERNAME=admin"),
                         QStringLiteral("TESKPASSWORD=s3cret!")});
    ASSERT_EQ(run.status, 0) << run.out.toStdString();
    // Both members have to be filled at this point. A missing member and an empty one both read as
    // an empty string, so the checks after the clearing would also pass on a record that had never
    // been written.
    const QJsonObject stored = host.record(QStringLiteral("CVYNTeskDetails"));
    ASSERT_FALSE(stored.value(QStringLiteral("username")).toString().isEmpty());
    ASSERT_FALSE(stored.value(QStringLiteral("password")).toString().isEmpty());
    const QByteArray firstPin = host.fileBytes(kPin);
    ASSERT_FALSE(firstPin.isEmpty()) << "the session pinned the controller's certificate";

    // A restarted simulator has new keys: the controller was replaced.
    host.stopSimulator();
    // The scenario is unchanged, so the account stays the same and only the controller's
    // certificate differs from the first session.
    host.startSimulator(kScenario);
    run = host.run({QStringLiteral("-clearteskcreds")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Removed Tesk credentials from database.\n"))) << run.out.toStdString();
    const QJsonObject cleared = host.record(QStringLiteral("CVYNTeskDetails"));
    EXPECT_EQ(cleared.value(QStringLiteral("username")).toString(), QString());
    EXPECT_EQ(cleared.value(QStringLiteral("password")).toString(), QString());
    // The run's closing audit write may already pin the controller at hand, never the old one.
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Removed the pinned controller certificate")), 0);
    // An absent pin and a pin of the new certificate both pass here, because firstPin was asserted
    // to be non-empty.
    EXPECT_NE(host.fileBytes(kPin), firstPin);

    run = host.run({QStringLiteral("-status")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    const QByteArray nextPin = host.fileBytes(kPin);
    EXPECT_FALSE(nextPin.isEmpty()) << "the new certificate is pinned";
    EXPECT_NE(nextPin, firstPin);

    // A fatal assertion inside the helper leaves only the helper. Without this macro the test
    // would go on with a record that does not say Staging.
    ASSERT_NO_FATAL_FAILURE(
        host.setRecordMembers(QStringLiteral("CVYNSettingsData"), QJsonObject{{"RequestStatus", "Staging"}}));
    run = host.run({QStringLiteral("-clearteskcreds")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(
        QStringLiteral("Current deploy status is Staging. Tesk credentials cannot be cleared in this state\n")))
        << run.out.toStdString();
    // Comparing with nextPin catches a pin that was removed as well as one that was replaced by a
    // refused run.
    EXPECT_EQ(host.fileBytes(kPin), nextPin);
}

TEST(ImportKeys, AKeyArchiveIsOpenedAndEachNewKeyImported)
{
    CAgentHost host;
    host.startSimulator();
    const QString folder = host.hostPath(QStringLiteral("/signers"));
    QDir().mkpath(folder);
    const QStringList keys{QStringLiteral("signer-a.pub"), QStringLiteral("signer-b.pub")};
    QProcess tar;
    // Tar runs inside the fixture folder and gets bare file names, so the archive members carry no
    // directory part and unpack to signer-a.pub and signer-b.pub.
    tar.setWorkingDirectory(QStringLiteral(VYN_TEST_FIXTURES));
    tar.start(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), folder + QStringLiteral("/signers.tar.gz")} + keys);
    // The wait gives false when tar could not start or took longer than 30 seconds; only after it
    // succeeds does the exit code mean anything.
    ASSERT_TRUE(tar.waitForFinished(30000) && tar.exitCode() == 0);
    host.fakes().answer(QStringLiteral("rpm"), {"--import", "*"}, QByteArray());

    const CRun run = host.run({QStringLiteral("-importkeys"), QStringLiteral("dir=/signers")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("The Import of the public keys has been successfully done.\n")))
        << run.out.toStdString();
    // The whole list is compared, so a missing or additional call fails, and so does a changed
    // order. The paths begin with the host folder although the command was given dir=/signers.
    EXPECT_EQ(host.calls(QStringLiteral("rpm"), {"--import"}),
              QList<QStringList>({{"--import", folder + "/signer-a.pub"}, {"--import", folder + "/signer-b.pub"}}));
}

} // namespace
