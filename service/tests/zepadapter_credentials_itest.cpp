// The adapter's credentials against the simulator: stores, removals and reloads across agent
// processes in a temporary host root, the records lock between a store and the tick's save, the
// run's certificate, and secrets kept out of logs, console output and requests.
#include "zepadapter_itest_support.h"

#include "global/global.h"
#include "hintent/chintent.h"
#include "platform/cryptointerfacelinux.h"
#include "rest/zepadapter.h"

#include <QDirIterator>
#include <QProcess>

#include <sys/stat.h>

using namespace adaptertest;
using namespace sessiontest;

namespace {

// This account is registered in the simulator next to the default one, so the owner of a request's
// token shows which stored user the adapter logged in with.
const char kSecondUser[] = "operator";
const char kSecondPassword[] = "n3w-pa55";
const char kKeyPassword[] = "k3y-pa55";

// Secrets are stored on two sides: by the adapter inside the test process, and by run(), which
// starts a separate agent program. Both work on the same record and key file below the temporary
// root, so a test can store on one side and then reload, decrypt or remove on the other. The tests
// read the files back through member() and decrypted() and learn which login was used from
// requestOwner().
class AdapterCredentials : public CAdapterTest
{
protected:
    // Before any host root: the crypto library is looked for below it.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    void SetUp() override
    {
        // The record and the key file live in this directory. startAdapterTest() makes only the
        // tmp, bin and data directories, so without this line a store would have no directory to
        // write to.
        root.make(QStringLiteral("/opt/vyn/vital"));
        pki = ctrlsim::writeClientPki(root.path().toStdString(), ctrlsim::crypto::KeyKind::Ec);
        certificate = QString::fromStdString(pki.certificateFile);
        // The private key under a password: a certificate login works only with the plain one.
        key = root.path() + QStringLiteral("/client-encrypted.key");
        // If openssl cannot be started or fails, the result is not 0 and the test body is skipped,
        // because the assertion fails inside SetUp.
        ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                                    {QStringLiteral("pkey"), QStringLiteral("-in"), QString::fromStdString(pki.keyFile),
                                     QStringLiteral("-out"), key, QStringLiteral("-aes256"), QStringLiteral("-passout"),
                                     QStringLiteral("pass:") + QLatin1String(kKeyPassword)}),
                  0);
        ctrlsim::CConfig config = controller(HighSecurity);
        config.accounts.push_back({kSecondUser, kSecondPassword, 0x1F});
        // The simulator is given the authority that belongs to the client certificate. This has to
        // be in the configuration before startAdapterTest() starts the controller with it.
        config.clientCaFiles = {pki.caFile};
        startAdapterTest(config);
        make();
    }

    // One agent process; its exit status, its output kept for the secrets check.
    int run(const QStringList &arguments)
    {
        QProcess agent;
        // Error output is merged in as well, so that a secret printed on either channel ends up in
        // the text searched later.
        agent.setProcessChannelMode(QProcess::MergedChannels);
        agent.start(QStringLiteral(ZEPADAPTER_CREDENTIALS), arguments);
        EXPECT_TRUE(agent.waitForFinished(120000));
        console += agent.readAll();
        // A crashed process has no meaningful exit code, so it is reported as -1 and cannot pass
        // for a success or for the "nothing to do" result 1.
        return agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -1;
    }

    // The file is read again on each call, so the result includes what another process has written
    // since.
    HSharedPtr record() const
    {
        bool ok = false;
        return CHIntent::loadFromJsonFile(QStringLiteral("CVYNTeskDetails"), ok);
    }
    QString member(const char *name) const
    {
        bool ok = false;
        const HSharedPtr r = record();
        // The marker is not empty, so a check that a member is empty after a removal also proves
        // that the record itself is still there.
        return r ? r->getString(QLatin1String(name), ok) : QStringLiteral("<no record>");
    }
    QString keyFile() const { return root.path() + QStringLiteral("/opt/vyn/vital/vyn_aes"); }
    QString recordFile() const { return root.path() + QStringLiteral("/opt/vyn/vital/CVYNTeskDetails.json"); }

    // A stored secret decrypted with the key file and the record's pass phrase alone.
    QString decrypted(const char *name) const
    {
        QString wrapped, plain;
        CCryptoInterfaceLinux crypto;
        // The order matters: the pass phrase is imported first, then the wrapped key from the
        // file, and only then is the member decrypted. The chain stops at the first step that
        // fails and gives a marker that equals none of the expected passwords.
        if (!CGlobal::readFileContents(wrapped, keyFile()) || crypto.importKey(1, member("passphrase"), false) != 0
            || crypto.importKey(0, wrapped, true) != 0 || crypto.decrypt(member(name), plain) != 0)
            return QStringLiteral("<undecryptable>");
        return plain;
    }

    // A request through the adapter; the owner of the token it carried.
    std::string requestOwner()
    {
        QByteArray answer;
        QString tag;
        // The answer is not looked at. The call is there to make the adapter log in if it has to
        // and send a request whose token can be traced.
        adapter->executeRESTCall(QStringLiteral("rawget"), QLatin1String(kManager), answer, QString(), tag);
        return lastTokenOwner();
    }
    bool certificateOwner(const std::string &owner) const
    {
        // A certificate session is recognised by exclusion: it has the "channel:" prefix but
        // belongs to neither password account. So "channel:operator" and "none" both give false.
        return owner.rfind("channel:", 0) == 0 && owner != std::string("channel:") + kUser
            && owner != std::string("channel:") + kSecondUser;
    }
    // The absolute number means little because earlier steps log in too; compare the counts before
    // and after a step.
    int logins() const { return int(log->entries().filter(QStringLiteral("retCode of login is")).size()); }

    ctrlsim::CClientPki pki;
    QString certificate, key;
    // Output gathered by run() over the whole test. Processes started in another way do not add to
    // it.
    QByteArray console;
};

TEST_F(AdapterCredentials, StoresInNewProcessesShareOneKeyPair)
{
    // Child processes inherit the mask. With a mask of 0 nothing is taken away from the mode a
    // file is created with, so the 0600 checked below must come from the storing code itself.
    const mode_t previous = ::umask(0);
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    EXPECT_TRUE(QFileInfo(keyFile()).size() > 0);
    EXPECT_FALSE(member("passphrase").isEmpty());
    EXPECT_EQ(member("username"), QLatin1String(kUser));
    EXPECT_NE(member("password"), QLatin1String(kPassword));
    EXPECT_EQ(decrypted("password"), QLatin1String(kPassword));
    bool ok = false;
    // The flag is checked together with ok, so that a failed read is not taken for a stored false.
    EXPECT_FALSE(record()->getBool(QStringLiteral("isread"), ok));
    EXPECT_TRUE(ok);

    ASSERT_EQ(run({QStringLiteral("certificate"), certificate, key, QLatin1String(kKeyPassword)}), 0);
    ::umask(previous);
    EXPECT_EQ(member("certificatepath"), certificate);
    EXPECT_EQ(member("privatekeypath"), key);
    EXPECT_EQ(decrypted("privatekeypassword"), QLatin1String(kKeyPassword));
    // The password was encrypted by the first process. Had the second one made a new key pair,
    // this text could no longer be decrypted with the key file now on disk.
    EXPECT_EQ(decrypted("password"), QLatin1String(kPassword)) << "the stored keys were reused";
    for (const QString &file : {keyFile(), recordFile()}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
        // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly read and
        // write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file.toStdString();
    }
}

TEST_F(AdapterCredentials, StoresInOneProcessShareOneKeyPairAndHandOverThePlainKeyPassword)
{
    // The certificate is stored first here and the credentials second, the reverse of the previous
    // test, so either kind may be the one that creates the keys.
    ASSERT_EQ(adapter->storeCertificate(certificate, key, QLatin1String(kKeyPassword)), 0);
    EXPECT_TRUE(certificateOwner(requestOwner())) << "the encrypted key opened with the plain password";
    ASSERT_EQ(adapter->storeCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    EXPECT_EQ(decrypted("password"), QLatin1String(kPassword));
    EXPECT_EQ(decrypted("privatekeypassword"), QLatin1String(kKeyPassword));
    // The login above needed the plain password in memory, while the record must still hold the
    // encrypted form.
    EXPECT_NE(member("privatekeypassword"), QLatin1String(kKeyPassword));
}

TEST_F(AdapterCredentials, RemovalsKeepTheKeyFileUntilTheLastKindGoes)
{
    // A removal answers 1 when there is nothing of its kind in the record and 0 when it removed
    // something.
    EXPECT_EQ(adapter->removeCredentials(), 1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] DB does not contain Tesk credentials, doing nothing")));
    EXPECT_EQ(adapter->removeCertificate(), 1);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] DB does not contain Tesk certificate, doing nothing")));

    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    ASSERT_EQ(run({QStringLiteral("certificate"), certificate, key, QLatin1String(kKeyPassword)}), 0);
    EXPECT_EQ(run({QStringLiteral("remove")}), 0);
    EXPECT_TRUE(member("username").isEmpty());
    EXPECT_TRUE(member("password").isEmpty());
    // The certificate's key password is still encrypted with these keys, so deleting the file
    // together with the user's credentials would make it unreadable.
    EXPECT_TRUE(QFileInfo::exists(keyFile()));
    EXPECT_EQ(decrypted("privatekeypassword"), QLatin1String(kKeyPassword));
    EXPECT_EQ(run({QStringLiteral("removecertificate")}), 0);
    EXPECT_TRUE(member("certificatepath").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(keyFile()));
}

TEST_F(AdapterCredentials, AKeyFileOfAnotherPassPhraseGivesNewKeys)
{
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    const HSharedPtr changed = record();
    // Only the pass phrase in the record is replaced, so the key file on disk stays as it was and
    // can no longer be opened with it.
    changed->setString(QStringLiteral("passphrase"), QString(64, QLatin1Char('a')));
    bool ok = false;
    CHIntent::saveToJsonFile(changed, QStringLiteral("CVYNTeskDetails"), ok);
    ASSERT_TRUE(ok);
    const QString oldKey = [&] { QString t; CGlobal::readFileContents(t, keyFile()); return t; }();

    // The old keys cannot be recovered, so the store must replace them and still succeed. A
    // warning is the only sign of it to the user.
    ASSERT_EQ(adapter->storeCredentials(QLatin1String(kSecondUser), QLatin1String(kSecondPassword)), 0);
    EXPECT_TRUE(logged(QStringLiteral("[WARN] The key file does not match the stored pass phrase; new keys are made")));
    QString newKey;
    CGlobal::readFileContents(newKey, keyFile());
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(decrypted("password"), QLatin1String(kSecondPassword));
    // A separate process stores next. The password can still be decrypted afterwards, so the new
    // pass phrase and the new key file match and were reused.
    EXPECT_EQ(run({QStringLiteral("certificate"), certificate, key, QLatin1String(kKeyPassword)}), 0);
    EXPECT_EQ(decrypted("password"), QLatin1String(kSecondPassword)) << "and later stores keep them";
}

TEST_F(AdapterCredentials, ReloadsFollowTheKeyFileAndTheRecord)
{
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    // A reload answers 0 when what the adapter holds has changed and 1 when there was nothing new
    // to take over.
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    EXPECT_EQ(requestOwner(), std::string("channel:") + kUser);

    // Unchanged credentials: already loaded, no new login.
    const int before = logins();
    EXPECT_EQ(adapter->reloadCredentials(), 1);
    EXPECT_EQ(requestOwner(), std::string("channel:") + kUser);
    // The same count means the second request went out on the existing session.
    EXPECT_EQ(logins(), before);

    // Stored by a second process: the new user logs in.
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kSecondUser), QLatin1String(kSecondPassword)}), 0);
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    EXPECT_EQ(requestOwner(), std::string("channel:") + kSecondUser);

    // The key file removed while credentials are held: the next request logs in without any.
    ASSERT_TRUE(QFile::remove(keyFile()));
    // Dropping the held credentials also counts as a change, hence 0 and not 1.
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    QString user, password;
    adapter->getTeskCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
    EXPECT_EQ(requestOwner(), "none");
}

TEST_F(AdapterCredentials, ReloadsOfRecordsWithOneKind)
{
    // A user name without a password: nothing to load.
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    const HSharedPtr changed = record();
    // The user name stays in the record, so the reload has to look at both members and not just at
    // the name.
    changed->setString(QStringLiteral("password"), QString());
    bool ok = false;
    CHIntent::saveToJsonFile(changed, QStringLiteral("CVYNTeskDetails"), ok);
    EXPECT_EQ(adapter->reloadCredentials(), 1);

    // Only a certificate: loaded.
    ASSERT_EQ(run({QStringLiteral("remove")}), 0);
    ASSERT_EQ(run({QStringLiteral("certificate"), certificate, key, QLatin1String(kKeyPassword)}), 0);
    // A record without a user name is still worth loading if it names a certificate.
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    EXPECT_TRUE(certificateOwner(requestOwner()));
}

TEST_F(AdapterCredentials, TheRunsCertificateOutlastsAReload)
{
    adapter->setTeskCertificate(certificate, key, QLatin1String(kKeyPassword));
    // The test never creates these two files. A login with the stored paths could not succeed, so
    // a certificate session afterwards must come from the pair set for this run.
    ASSERT_EQ(run({QStringLiteral("certificate"), root.path() + QStringLiteral("/stored.pem"),
                   root.path() + QStringLiteral("/stored.key"), QLatin1String(kKeyPassword)}),
              0);
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    EXPECT_TRUE(certificateOwner(requestOwner())) << "the run's certificate, not the stored one";
}

TEST_F(AdapterCredentials, AStoreWhileTheTickSavesTheRecordIsNeverLost)
{
    QProcess store, tick;
    for (QProcess *p : {&store, &tick})
        p->setProcessChannelMode(QProcess::ForwardedChannels);
    // Both processes are started before either is waited for, so that their rounds overlap. Each
    // reads and rewrites the same record, and without a lock a save could put back an older copy
    // over a fresh store.
    store.start(QStringLiteral(ZEPADAPTER_CREDENTIALS), {QStringLiteral("storerounds"), QStringLiteral("200")});
    tick.start(QStringLiteral(ZEPADAPTER_CREDENTIALS), {QStringLiteral("tickrounds"), QStringLiteral("200")});
    for (QProcess *p : {&store, &tick}) {
        ASSERT_TRUE(p->waitForFinished(300000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    }
    EXPECT_EQ(store.exitCode(), 0) << "stores whose credentials were not in the record afterwards";
    EXPECT_EQ(tick.exitCode(), 0);
    // The rounds count from 0, so the last of 200 stores writes user199 and password199. Any other
    // value means that a later save overwrote it.
    EXPECT_EQ(member("username"), QStringLiteral("user199"));
    EXPECT_EQ(decrypted("password"), QStringLiteral("password199"));
}

TEST_F(AdapterCredentials, SecretsReachNoLogConsoleOrRequest)
{
    ASSERT_EQ(run({QStringLiteral("store"), QLatin1String(kUser), QLatin1String(kPassword)}), 0);
    ASSERT_EQ(run({QStringLiteral("certificate"), certificate, key, QLatin1String(kKeyPassword)}), 0);
    // The steps up to here put the secrets to use: both kinds are stored by agents and reloaded,
    // then a store and a request follow in this process.
    EXPECT_EQ(adapter->reloadCredentials(), 0);
    requestOwner();
    ASSERT_EQ(adapter->storeCredentials(QLatin1String(kSecondUser), QLatin1String(kSecondPassword)), 0);
    requestOwner();
    // The pass phrase and the text of the key file together open the stored passwords, so they are
    // searched for like the passwords.
    const QString passPhrase = member("passphrase");
    QString wrapped;
    CGlobal::readFileContents(wrapped, keyFile());

    QByteArray logs = console;
    QDirIterator files(root.path() + QStringLiteral("/opt/vyn/tmp"), QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        logs += file.readAll();
    }
    // The checks below look for something absent and would pass on empty logs. This line is tested
    // before the test process's own log is added, so it speaks for the agents' output.
    ASSERT_TRUE(logs.contains("Initializing keys")) << "the agent processes' logs were read";
    logs += log->entries().join(QLatin1Char('\n')).toUtf8();
    for (const QByteArray &secret : {QByteArray(kPassword), QByteArray(kSecondPassword), QByteArray(kKeyPassword),
                                    passPhrase.toUtf8(), wrapped.toUtf8()}) {
        EXPECT_FALSE(logs.contains(secret)) << secret.constData();
        for (const auto &request : requests())
            EXPECT_EQ(request.raw.find(secret.toStdString()), std::string::npos) << request.target;
    }
}

} // namespace
