// Controller credentials on the command line against the simulator: the parameters taken out of
// the list, the stored credentials reloaded, the key questions of a certificate, the run's
// certificate on the request path, and SET's prompt, test and store over a pseudo-terminal, with
// the password kept out of the console, the logs, the blackbox and the record's clear text.
#include "nvtoolsapplication_itest_support.h"

#include "app/command.h"
#include "platform/cryptointerfacelinux.h"

#include "consoleoutput.h"
#include "terminal.h"

#include <string>

namespace {

using namespace apptest;

// This text is also what runOnTerminal waits for before it types the password, so a change of
// wording in the service fails the terminal runs as well as the console comparisons.
const char kPasswordPrompt[] = "Provide Tesk password for Tesk username: ";
const char kSaved[] =
    "Successfully saved Tesk credentials. Use the command vyn -clearteskcreds to clear stored Tesk credentials.";
const char kRefused[] = "Tesk cannot be accessed with the username and password supplied.";
const char kKeyPathPrompt[] = "Enter private key path :";
const char kKeyQuestion[] = "Does private key has an associated password(yes/no) :";
const char kKeyPasswordPrompt[] = "Enter private key password :";
// Typed as the third input line in the key questions test and then searched for in the console, so
// it must be a text that no prompt contains.
const char kKeyPassword[] = "k3y-pa55";

// The one-argument form leaves parameter_value out altogether, which stands for a word given
// without a value. That is a different case from an empty value, and some tests depend on it.
HSharedPtr parameter(const QString &name)
{
    HSharedPtr object(new CHIntent);
    object->setString(QStringLiteral("parameter_name"), name);
    return object;
}

HSharedPtr parameter(const QString &name, const QString &value)
{
    HSharedPtr object = parameter(name);
    object->setString(QStringLiteral("parameter_value"), value);
    return object;
}

// The order of the list is kept, so a comparison with the result also pins that the parameters
// left over stay in their original sequence.
QStringList namesOf(const HIntentList &parameters)
{
    QStringList names;
    bool ok = false;
    for (const HSharedPtr &p : parameters)
        names << p->getString(QStringLiteral("parameter_name"), ok);
    return names;
}

// Tests work in two ways: they call handleTESKCredentials on an application made in this process,
// or they start the helper program through runOnTerminal. Both leave their records and logs under
// the same temporary root and talk to the same simulator, which is why recordMember, decrypted and
// logsAndBlackbox serve either way.
class Credentials : public AppTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    // A secured controller: only the right password logs in.
    void SetUp() override
    {
        // The base goes first, as the line below already works on the simulator. Without the
        // raised security state the wrong password test would have no refusal to see.
        AppTest::SetUp();
        sim->controller().setSecurityState(sessiontest::HighSecurity);
    }

    // Reads what the application's adapter holds in memory, not the stored record, and joins it as
    // "admin/pw-2". It needs makeApp to have been called, since app is null until then.
    QString heldUser()
    {
        QString user, password;
        app->zepAdapter()->getTeskCredentials(user, password);
        return user + QLatin1Char('/') + password;
    }
    // Creates an empty file in the temporary root. Empty is enough for the tests that use it,
    // because they check only which questions follow once the file exists.
    QString file(const char *name) const
    {
        const QString path = root.path() + QLatin1Char('/') + QLatin1String(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }

    // One run of the terminal helper on a pseudo-terminal: each answer is typed once the output
    // shows the prompt before it.
    int runOnTerminal(const QStringList &words, const QList<QPair<QByteArray, QByteArray>> &answers)
    {
        // The leading :: picks the free function; without it the name would find this member,
        // which hides it. The output of the run ends up in the terminal member.
        return ::runOnTerminal(NVTOOLSAPPLICATION_TERMINAL, words, answers, terminal);
    }

    // A member that is absent reads as an empty string, because JsonCpp turns a null value into
    // "". The checks that nothing was stored rely on this.
    QString recordMember(const char *name) const
    {
        return QString::fromStdString(record(QLatin1String(kDetails))[name].asString());
    }
    // A stored secret decrypted with the key file and the record's pass phrase alone.
    QString decrypted(const char *name) const
    {
        QString wrapped, plain;
        CCryptoInterfaceLinux crypto;
        const QString keyFile = root.path() + QStringLiteral("/opt/vyn/vital/vyn_aes");
        // The steps run from left to right and stop at the first that fails: the pass phrase is
        // imported as key 1, then the text of the key file as key 0, and only then is the member
        // decrypted. A failure gives a marker text instead of an empty string, so that it shows
        // plainly in a failed comparison.
        if (!CGlobal::readFileContents(wrapped, keyFile) || crypto.importKey(1, recordMember("passphrase"), false) != 0
            || crypto.importKey(0, wrapped, true) != 0 || crypto.decrypt(recordMember(name), plain) != 0)
            return QStringLiteral("<undecryptable>");
        return plain;
    }
    // Every log file of the host root and every blackbox record, as one text.
    QByteArray logsAndBlackbox() const
    {
        QByteArray all;
        // Without the Subdirectories flag the iterator lists just the files directly in this
        // directory.
        QDirIterator files(root.path() + QStringLiteral("/opt/vyn/tmp"), QDir::Files);
        while (files.hasNext()) {
            QFile f(files.next());
            if (f.open(QIODevice::ReadOnly))
                all += f.readAll();
        }
        // The record data is raw bytes. Passing the size keeps everything behind an embedded zero
        // byte, which a plain C string conversion would cut off and so hide from the search.
        for (const auto &entry : sim->controller().blackbox().records())
            all += QByteArray(reinterpret_cast<const char *>(entry.data.data()), int(entry.data.size()));
        return all;
    }

    // Holds the output of the latest terminal run, so it has to be checked before the next run
    // starts.
    QByteArray terminal;
};

TEST_F(Credentials, ParametersTakenOutOfTheListAnyCaseTheLastValueWinning)
{
    // Seven parameters go in and three stay. Of the two user names "admin" wins over "first", and
    // of the two passwords "pw-2" wins over "pw-1". TESKCERTIFICATE has no value here and stays in
    // the list, whereas the certificates with a path in the tests below are taken out.
    HIntentList parameters{parameter("teskusername", "first"),  parameter("mode", "autostage"),
                           parameter("TESKUSERNAME", "admin"),  parameter("TeskPassword", "pw-1"),
                           parameter("teskpassword", "pw-2"),   parameter("TESKCERTIFICATE"),
                           parameter("PollingIntervalInMinutes", "10")};
    CNVTOOLSApplication &a = makeApp();
    // The input is empty, so a question would have nothing to read; the empty console below shows
    // that none was asked.
    const QByteArray console = consoleWithInput({}, [&] { a.handleTESKCredentials(CommandStatus, {}, parameters); });
    EXPECT_EQ(namesOf(parameters),
              QStringList({"mode", "TESKCERTIFICATE", "PollingIntervalInMinutes"}));
    EXPECT_EQ(heldUser(), QStringLiteral("admin/pw-2"));
    EXPECT_TRUE(console.isEmpty()) << console.constData();
    EXPECT_FALSE(hasRecord(QLatin1String(kDetails))) << "a run's credentials are not stored";
    EXPECT_TRUE(loggedInfo("In handleTESKCredentials()"));
}

TEST_F(Credentials, WithoutAUserNameTheStoredCredentialsAreReloaded)
{
    // A separate adapter stores the credentials first, so the application made later can have them
    // only from the stored record.
    CZEPAdapter other(QString(), false, true);
    ASSERT_EQ(other.storeCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword)), 0);
    // Three ways to lack a usable user name: a password alone, a certificate whose file does not
    // exist, and the user name word without a value. The loop takes each list by value because the
    // call removes entries from it.
    for (HIntentList parameters : {HIntentList{parameter("TESKPASSWORD", "typed")},
                                   HIntentList{parameter("teskcertificate", root.path() + "/none.pem")},
                                   HIntentList{parameter("TESKUSERNAME")}}) {
        CNVTOOLSApplication &a = makeApp();
        const QByteArray console = consoleWithInput({}, [&] { a.handleTESKCredentials(CommandSet, {}, parameters); });
        // In the first case the typed password is dropped as well: the pair held is the stored
        // one, not "admin/typed".
        EXPECT_EQ(heldUser(), QStringLiteral("admin/") + QLatin1String(sessiontest::kPassword));
        EXPECT_TRUE(parameters.isEmpty());
        EXPECT_TRUE(console.isEmpty()) << "nothing asked, nothing tested: " << console.constData();
        // makeApp builds the new object before the assignment would destroy the old one, so the
        // reset here keeps two applications from existing at once.
        app.reset();
    }
}

TEST_F(Credentials, SetHandsOnTheListWithoutTheCredentials)
{
    HIntentList parameters{parameter("TeskUserName", "admin"), parameter("Mode", "autostage")};
    CNVTOOLSApplication &a = makeApp();
    const QByteArray console = consoleWithInput(QByteArray(sessiontest::kPassword) + "\n",
                                         [&] { a.handleTESKCredentials(CommandSet, {}, parameters); });
    EXPECT_EQ(namesOf(parameters), QStringList{"Mode"});
    // The whole console is compared, so this also proves that the password read from the input was
    // not echoed and that nothing else was printed.
    EXPECT_EQ(console, QByteArray(kPasswordPrompt) + "\n\n" + kSaved + "\n");
}

TEST_F(Credentials, KeyPasswordIsAskedOnlyForAYesAnswer)
{
    struct Case
    {
        const char *answer;
        bool asked;
    };
    const QString certificate = file("client.pem");
    const QString key = file("client.key");
    // The answer counts as yes whatever its case, with blanks before it and with more words after
    // it; "no" and an empty line skip the password question.
    for (const Case &c : {Case{"YES", true}, Case{"  yes please", true}, Case{"no", false}, Case{"", false}}) {
        HIntentList parameters{parameter("TESKCERTIFICATE", certificate)};
        CNVTOOLSApplication &a = makeApp();
        // Three lines are offered each time: the key path, the answer and the key password. After
        // "no" or an empty answer the third is simply left unread.
        const QByteArray console =
            consoleWithInput(key.toUtf8() + "\n" + c.answer + "\n" + kKeyPassword + "\n",
                      [&] { a.handleTESKCredentials(CommandStatus, {}, parameters); });
        EXPECT_TRUE(console.contains(kKeyPathPrompt)) << c.answer;
        EXPECT_TRUE(console.contains(kKeyQuestion)) << c.answer;
        EXPECT_EQ(console.contains(kKeyPasswordPrompt), c.asked) << c.answer;
        EXPECT_FALSE(console.contains(kKeyPassword)) << "no echo off a terminal either";
        EXPECT_TRUE(parameters.isEmpty());
        app.reset();
    }
}

TEST_F(Credentials, MissingFilesAskNoFurther)
{
    const QString certificate = file("client.pem");
    struct Case
    {
        QString certificate;
        QByteArray expected;
    };
    // A missing certificate asks nothing at all. An existing one asks for the key path, and the
    // absent key typed there ends the questions before the one about a key password.
    for (const Case &c : {Case{root.path() + "/absent.pem", QByteArray()},
                          Case{certificate, QByteArray(kKeyPathPrompt) + "\n\n"}}) {
        HIntentList parameters{parameter("TESKCERTIFICATE", c.certificate)};
        CNVTOOLSApplication &a = makeApp();
        EXPECT_EQ(consoleWithInput(root.path().toUtf8() + "/absent.key\n",
                            [&] { a.handleTESKCredentials(CommandStatus, {}, parameters); }),
                  c.expected);
        app.reset();
    }
}

TEST_F(Credentials, SetOverATerminalPromptsWithoutEchoTestsAndStoresEncrypted)
{
    const QByteArray password = sessiontest::kPassword;
    struct Case
    {
        QStringList words;
        bool prompted;
    };
    const Case cases[] = {
        {{"-set", "TeskUserName=admin"}, true},
        {{"-set", "teskusername=admin", "TESKPASSWORD=" + QString::fromUtf8(password)}, false},
    };
    for (const Case &c : cases) {
        // The record of the case before has to go, or the second case could pass on what the first
        // one stored.
        QFile::remove(root.path() + QStringLiteral("/opt/vyn/vital/CVYNTeskDetails.json"));
        // In the second case the prompt never appears, so the prepared answer is not typed. The
        // status only has to differ from 255; the output and the record decide the rest.
        EXPECT_NE(runOnTerminal(c.words, {{kPasswordPrompt, password + "\n"}}), 255);
        EXPECT_EQ(terminal.contains(kPasswordPrompt), c.prompted) << terminal.constData();
        EXPECT_TRUE(terminal.contains(kSaved)) << terminal.constData();
        EXPECT_FALSE(terminal.contains(password)) << terminal.constData();
        EXPECT_EQ(recordMember("username"), QStringLiteral("admin"));
        // Decrypting back to the password proves that the right secret was stored; the search
        // through the raw file below proves that it is not there in clear.
        EXPECT_EQ(decrypted("password"), QLatin1String(password));
        QFile stored(root.path() + QStringLiteral("/opt/vyn/vital/CVYNTeskDetails.json"));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_FALSE(stored.readAll().contains(password));
    }
    const QByteArray logs = logsAndBlackbox();
    // A search for a missing text also succeeds on empty logs, so this line and the next first
    // make sure that there was something to search.
    EXPECT_TRUE(logs.contains("In handleTESKCredentials()")) << "the helper's log was read";
    EXPECT_FALSE(sim->controller().blackbox().records().empty()) << "the helper's audit records were sent";
    EXPECT_FALSE(logs.contains(password));
}

TEST_F(Credentials, AWrongPasswordOverATerminalStoresNothing)
{
    const QByteArray wrong = "wr0ng-pa55";
    runOnTerminal({QStringLiteral("-set"), QStringLiteral("teskusername=admin")}, {{kPasswordPrompt, wrong + "\n"}});
    EXPECT_TRUE(terminal.contains(kRefused)) << terminal.constData();
    EXPECT_FALSE(terminal.contains(kSaved));
    EXPECT_FALSE(terminal.contains(wrong));
    EXPECT_TRUE(recordMember("username").isEmpty()) << "nothing stored";
    EXPECT_FALSE(logsAndBlackbox().contains(wrong));
}

// Nothing typed at the prompt, blanks alone, or the end of the input: the credentials are refused
// with nothing sent; over a terminal the run ends at once with the refusal and status 1.
TEST_F(Credentials, AnEmptyPasswordAtThePromptRefusesTheCredentialsWithNothingSent)
{
    // An empty line, a line of blanks and a tab, and an input that ends without any line must all
    // be refused alike.
    for (const QByteArray &input : {QByteArray("\n"), QByteArray("  \t\n"), QByteArray()}) {
        HIntentList parameters{parameter("teskusername", "admin"), parameter("mode", "autostage")};
        CNVTOOLSApplication &a = makeApp();
        // Counted after makeApp, so that requests made while the application is built do not
        // disturb the comparison.
        const size_t requests = total();
        // Starts as true so that the false expected below can only come from the call.
        bool taken = true;
        const QByteArray console =
            consoleWithInput(input, [&] { taken = a.handleTESKCredentials(CommandSet, {}, parameters); });
        EXPECT_FALSE(taken);
        EXPECT_EQ(total(), requests) << "nothing sent";
        EXPECT_FALSE(console.contains(kSaved)) << console.constData();
        app.reset();
    }
    EXPECT_EQ(runOnTerminal({QStringLiteral("-set"), QStringLiteral("teskusername=admin")}, {{kPasswordPrompt, "\n"}}),
              1);
    EXPECT_TRUE(terminal.contains(kRefused)) << terminal.constData();
    EXPECT_TRUE(recordMember("username").isEmpty()) << "nothing stored";
}

// A controller that takes certificate logins of the test's own authority.
class RunCertificate : public CAdapterTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    void SetUp() override
    {
        // The stored record and its key file live in this directory, so it is made before anything
        // is stored.
        root.make(QStringLiteral("/opt/vyn/vital"));
        pki = ctrlsim::writeClientPki(root.path().toStdString(), ctrlsim::crypto::KeyKind::Ec);
        ctrlsim::CConfig config = sessiontest::controller(sessiontest::HighSecurity);
        // The authority has to be in the configuration before the controller starts with it on the
        // next line.
        config.clientCaFiles = {pki.caFile};
        startAdapterTest(config);
    }
    void TearDown() override
    {
        // Left to its own destructor, the application would outlive the base's TearDown and what
        // that takes down.
        app.reset();
        CAdapterTest::TearDown();
    }

    ctrlsim::CClientPki pki;
    // The argument data are members declared before app, so they are destroyed after it and stay
    // valid for its whole life.
    int argc = 1;
    char name[4] = "vyn";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<CNVTOOLSApplication> app;
};

TEST_F(RunCertificate, TheRequestPathUsesTheCertificateGivenForTheRun)
{
    // These credentials would log in too, which makes them a real rival to the certificate given
    // for the run.
    CZEPAdapter other(QString(), false, true);
    ASSERT_EQ(other.storeCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword)), 0);
    app = std::make_unique<CNVTOOLSApplication>(argc, argv, false, true, false);
    HIntentList parameters{parameter("TeskCertificate", QString::fromStdString(pki.certificateFile))};
    // The input answers two questions: the path of the key, then "no" for a key without a
    // password.
    consoleWithInput(QByteArray::fromStdString(pki.keyFile) + "\nno\n",
              [&] { app->handleTESKCredentials(CommandStatus, {}, parameters); });
    QByteArray answer;
    QString etag;
    ASSERT_EQ(app->zepAdapter()->executeRESTCall(QStringLiteral("rawget"), QLatin1String(sessiontest::kManager), answer,
                                                 QString(), etag),
              0);
    const std::string owner = lastTokenOwner();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the owner begins with "channel:".
    EXPECT_EQ(owner.rfind("channel:", 0), 0u) << owner;
    EXPECT_NE(owner, std::string("channel:") + sessiontest::kUser) << "the run's certificate, not the stored password";
}

} // namespace
