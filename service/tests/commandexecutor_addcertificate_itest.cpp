// ADDCERTIFICATE against the simulator: the gate over the controller's version, the prompts and
// the files they name, the connection test and the store, and, over a pseudo-terminal, the key
// password trimmed, stored encrypted and found nowhere in the clear.
#include "commandexecutor_credentials_itest_support.h"

#include "config/addcertificatecommandexecutor.h"

namespace {

using namespace credentialtest;

// Runs the command that adds a certificate and compares its prompts, its exit code and what it
// leaves in the stored record. Most tests build the executor in this process on the fixture's
// metadata and adapter and feed the prompts from standard input. The terminal tests start the
// program itself, answer its prompts as they appear and read the record back here. The exit codes
// tell the stages apart: 15 for a refusal at the gate, 1 for a failure after it and 0 once the
// certificate is stored. The simulated controller must have its version before an executor runs,
// because the gate asks for it first.
const char kRefusal[] = "Adding certificates is supported only for Tesk 5 with version greater than or equal to 2.10";
const char kStored[] =
    "Successfully connected to Tesk. Use the command vyn -clearcertificate to clear stored Tesk certificate.";
const char kUnreachable[] = "Tesk connection was unsuccessful. Try again or verify Tesk is in CAC mode and that this "
                            "certificate has been imported";
const char kNotSaved[] = "Error while saving certificate to database.";
// The prompts come in this order, and the password prompt only after a yes. The terminal tests
// pair each answer with the prompt it belongs to, so these texts must match the program's output.
const char kKeyPathPrompt[] = "Enter private key path :";
const char kKeyQuestion[] = "Does private key has an associated password(yes/no) :";
const char kKeyPasswordPrompt[] = "Enter private key password :";

// Builds one parameter in the form CCommand puts into its tree, without parameter_index, which the
// executor does without here.
HSharedPtr parameter(const QString &name, const QString &value)
{
    HSharedPtr object(new CHIntent);
    object->setString(QStringLiteral("parameter_name"), name);
    object->setString(QStringLiteral("parameter_value"), value);
    return object;
}

// With an empty path two blanks meet in the text. The command prints a single one there, so tests
// for that case pass the result through simplified().
QString missing(const QString &path)
{
    return QStringLiteral("The file %1 is not present in the provided location").arg(path);
}

class AddCertificate : public CCredentialCommandTest
{
protected:
    // The executor is given plain pointers to objects the fixture owns, so it must not outlive the
    // test.
    std::unique_ptr<CAddCertificateCommandExecutor> executor(const HIntentList &parameters, bool silent = false)
    {
        return std::make_unique<CAddCertificateCommandExecutor>(false, silent, metadata.get(), adapter.get(),
                                                                parameters);
    }
    // The name must be in upper case; the executor treats a parameter called filename as if no
    // file had been given.
    HIntentList certificate() const
    {
        return {parameter(QStringLiteral("FILENAME"), named(pki.certificateFile))};
    }
    // One run with the typed lines on standard input; its console output.
    QByteArray run(const HIntentList &parameters, const QByteArray &typed, int &result)
    {
        // Built before the capture starts, so the returned text holds only what execute() prints.
        auto e = executor(parameters);
        return consoleWithInput(typed, [&] { result = e->execute(); });
    }
    int runOnTerminal(const QStringList &words, const QList<QPair<QByteArray, QByteArray>> &answers)
    {
        // The leading colons are needed: without them the name would find this member, which hides
        // the free function.
        return ::runOnTerminal(NVTOOLSAPPLICATION_TERMINAL, words, answers, terminal);
    }
    // Joins the raw data of all records the simulated controller holds, so that a text can be
    // searched for without knowing the format of a record.
    QByteArray blackbox() const
    {
        QByteArray all;
        for (const auto &entry : sim->controller().blackbox().records())
            all += QByteArray(reinterpret_cast<const char *>(entry.data.data()), int(entry.data.size()));
        return all;
    }

    // Output of the latest terminal run. A second run in the same test replaces it, which the
    // checks for an absent prompt depend on.
    QByteArray terminal;
};

TEST_F(AddCertificate, AMissingFileEndsTheCommandBeforeTheNextPrompt)
{
    struct Case
    {
        HIntentList parameters;
        QByteArray typed;
        QString error;
        QByteArray prompts;
    };
    // The first row fails on the certificate before any prompt. The second has its name in lower
    // case and so fails with an empty path. The third gets as far as the key path; the key is
    // missing, so the typed yes is never read.
    const Case cases[] = {
        {{parameter("FILENAME", "/absent.pem")}, "", missing("/absent.pem"), ""},
        {{parameter("filename", named(pki.certificateFile))}, "", missing(QString()).simplified(), ""},
        {certificate(), "/absent.key\nyes\n", missing("/absent.key"), QByteArray(kKeyPathPrompt) + "\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        int result = 0;
        // The whole output is compared, so a prompt too many fails the row as surely as a wrong
        // message.
        EXPECT_EQ(run(c.parameters, c.typed, result), c.prompts + c.error.toUtf8() + "\n");
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(log->contains(CLogger::Error, c.error));
    }
    EXPECT_FALSE(exists(kDetails));
    EXPECT_TRUE(requests().empty()) << "no connection tried";
}

// Case and surrounding words do not matter as long as yes occurs, so "  yes please" counts and a
// lone y does not. Any other answer, an empty one included, means that the key has no password.
TEST_F(AddCertificate, TheKeyPasswordIsAskedForAYesAnywhereInTheAnswer)
{
    struct Case
    {
        const char *answer;
        bool asked;
    };
    for (const Case &c : {Case{"YES", true}, Case{"  yes please", true}, Case{"y", false}, Case{"no", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.answer);
        int result = 1;
        // The key with a password goes with the rows that are asked for it; the others need the
        // plain key, or the connection test could not use it.
        const std::string &key = c.asked ? pki.keyFile : plainKey;
        // The password is typed with a blank on either side and expected back without them. In the
        // rows that are not asked, this last line stays unread.
        const QByteArray typed = named(key).toUtf8() + "\n" + c.answer + "\n " + kKeyPassword + " \n";
        const QByteArray console = run(certificate(), typed, result);
        EXPECT_TRUE(console.contains(kKeyQuestion));
        EXPECT_EQ(console.contains(kKeyPasswordPrompt), c.asked);
        EXPECT_FALSE(console.contains(kKeyPassword));
        EXPECT_TRUE(console.endsWith(QByteArray(kStored) + "\n")) << console.constData();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(recordMember("certificatepath"), QString::fromStdString(pki.certificateFile));
        EXPECT_EQ(recordMember("privatekeypath"), QString::fromStdString(key));
        // Without a password the member decrypts to an empty string.
        EXPECT_EQ(decrypted("privatekeypassword"), c.asked ? QString(kKeyPassword) : QString());
    }
    EXPECT_TRUE(log->contains(CLogger::Info, "Adding the certificate"));
    EXPECT_TRUE(log->contains(CLogger::Info, kStored));
}

TEST_F(AddCertificate, AFailedConnectionTestOrStoreEndsWithOneAndKeepsTheRecord)
{
    struct Case
    {
        bool managersFail;
        const char *message;
    };
    for (const Case &c : {Case{true, kUnreachable}, Case{false, kNotSaved}}) {
        SCOPED_TRACE(c.message);
        // The first row scripts failing answers and the second needs a connection that works, so
        // each row starts its controller anew.
        startController(CVersion{5, 2, 10});
        // The second row puts a directory where the record belongs, other runs a file. Each of
        // these two calls removes one kind and leaves the other alone, so together they clear the
        // path.
        QDir(hosted(kDetails)).removeRecursively();
        QFile::remove(hosted(kDetails));
        // Either the controller answers the request with 500, or a directory takes the place of
        // the record file, which lets the connection test pass and the write fail.
        if (c.managersFail)
            service->script(sessiontest::script("GET", 500, 100, kManagers));
        else
            ASSERT_TRUE(QDir().mkpath(hosted(kDetails))) << "a record that cannot be written";
        int result = 0;
        const QByteArray console = run(certificate(), named(plainKey).toUtf8() + "\nno\n", result);
        EXPECT_TRUE(console.endsWith(QByteArray(c.message) + "\n")) << console.constData();
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(log->contains(CLogger::Info, c.message));
        // Asks for a file and not for mere existence, since the directory made for the second row
        // is still there.
        EXPECT_FALSE(QFileInfo(hosted(kDetails)).isFile()) << "nothing stored";
    }
}

TEST_F(AddCertificate, OverATerminalTheKeyPasswordIsTrimmedStoredEncryptedAndNeverInTheClear)
{
    storeUser(); // the audit records reach the secured controller with them
    const QStringList words{QStringLiteral("-addcertificate"), named(pki.certificateFile)};
    const QByteArray key = named(pki.keyFile).toUtf8();
    EXPECT_EQ(runOnTerminal(words, {{kKeyPathPrompt, key + "\n"},
                                    {kKeyQuestion, "YES\n"},
                                    {kKeyPasswordPrompt, QByteArray(" ") + kKeyPassword + " \n"}}),
              0)
        << terminal.constData();
    // Shows that echo is on for the path, which gives weight to the password's absence two checks
    // further on.
    EXPECT_TRUE(terminal.contains(key)) << "the key path is echoed";
    EXPECT_TRUE(terminal.contains(kStored)) << terminal.constData();
    EXPECT_FALSE(terminal.contains(kKeyPassword)) << terminal.constData();
    EXPECT_EQ(decrypted("privatekeypassword"), QLatin1String(kKeyPassword)) << "read back in this process";
    EXPECT_EQ(recordMember("privatekeypath"), QString::fromStdString(pki.keyFile));
    EXPECT_EQ(modeOf(kDetails), 0600);
    EXPECT_EQ(filesHolding(kKeyPassword), QStringList()) << "no log, record or temporary file in the clear";
    EXPECT_FALSE(blackbox().contains(kKeyPassword));

    // A second run over the stored record: y is not a yes, so no password is asked for, and the
    // one stored before is replaced by an empty one.
    EXPECT_EQ(runOnTerminal(words, {{kKeyPathPrompt, named(plainKey).toUtf8() + "\n"}, {kKeyQuestion, "y\n"}}),
              0);
    EXPECT_FALSE(terminal.contains(kKeyPasswordPrompt)) << terminal.constData();
    EXPECT_EQ(decrypted("privatekeypassword"), QString());
}

TEST_F(AddCertificate, ARefusalOverATerminalIsAuditedInTheBlackbox)
{
    startController(CVersion{5, 2, 5});
    storeUser();
    // No answers are supplied, because the refusal has to come before the first prompt. Firmware
    // 2.05 is below 2.10 although the generation is right.
    EXPECT_EQ(runOnTerminal({QStringLiteral("-addcertificate"), named(pki.certificateFile)}, {}), 15);
    EXPECT_TRUE(terminal.contains(kRefusal)) << terminal.constData();
    EXPECT_FALSE(terminal.contains(kKeyPathPrompt));
    EXPECT_TRUE(blackbox().contains(kRefusal));
}

// Last in the file, and generation 4 last among the controllers: the channel module keeps the
// generation of a controller of generation 4 or below for the rest of the process.
TEST_F(AddCertificate, TheGateWantsGenerationFiveOrLaterWithFirmwareTwoTenOrLater)
{
    struct Row
    {
        CVersion version;
        bool allowed;
        const char *logged; // the version line, or the error of an unreadable version
    };
    // The last two numbers are logged as one decimal: 2 and 10 give 2.1, 2 and 5 give 2.05, 2 and
    // 30 give 2.3. Both conditions must hold: generation 6 fails with firmware 1.1, and generation
    // 4 fails in spite of 2.3.
    const Row rows[] = {
        {{5, 2, 10}, true, "Tesk version is 5, 2.1"},
        {{5, 2, 5}, false, "Tesk version is 5, 2.05"},
        {{6, 1, 10}, false, "Tesk version is 6, 1.1"},
        {{4, 2, 30}, false, "Tesk version is 4, 2.3"},
        {{5, 2, 10, true}, false, "Failed to get Tesk version"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.logged);
        startController(r.version);
        // Without parameters a run that passes the gate stops at once on the missing file, so exit
        // code 1 proves the gate was passed and no prompt needs an answer.
        auto e = executor({});
        int result = 0;
        const QByteArray console = standardOutputOf([&] { result = e->execute(); });
        // An unreadable version also ends with 15, but it is logged as an error and prints
        // nothing, so it must not be expected to show the refusal text.
        const bool refusedByVersion = !r.allowed && !r.version.unreadable;
        if (r.allowed)
            EXPECT_EQ(console, missing(QString()).simplified().toUtf8() + "\n") << "the gate let it by";
        else
            EXPECT_EQ(console, refusedByVersion ? QByteArray(kRefusal) + "\n" : QByteArray());
        EXPECT_EQ(result, r.allowed ? 1 : 15);
        EXPECT_TRUE(log->contains(r.version.unreadable ? CLogger::Error : CLogger::Info, r.logged));
        EXPECT_EQ(log->contains(CLogger::Info, kRefusal), refusedByVersion);
        EXPECT_FALSE(exists(kDetails));
    }
}

} // namespace
