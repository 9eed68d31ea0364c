// Firmware bundles and packages: the carrier's esxcli runs recorded by the host fake, the firmware
// programs as shell scripts that log, record their arguments and directory, and end as told.
#include "install_support.h"

#include "signing.h"

#include <QTemporaryDir>

#include <csignal>

namespace {

// Finished output lets the firmware program run. It does not settle the result, which then comes
// from the program's own exit status.
const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: Klar-Component-nic_2.1.0\n";
const QByteArray kNoSigner =
    "[InstallationError]\n ('Klar-Component-nic_2.1.0', 'Could not find a trusted signer: self signed')\n";
// Two names are derived from this one: the version query uses "nic", the part before the first
// underscore, and the removal uses "nic_2.1.0", with "_VMw.zip" cut off, behind the prefix. Change
// kQuery and kRemove along with it.
const QString kBundle = "nic_2.1.0_VMw.zip";
const QStringList kQuery{"--formatter=keyvalue", "software", "component", "get", "-n", "nic"};
const QStringList kRemove{"software", "component", "remove", "-n", "Klar-Component-nic_2.1.0"};


// A firmware program: appends a line to the component log, records its directory and arguments,
// then exits with the status or, when signal is set, ends by that signal.
QByteArray firmwareScript(int status, int signal = 0)
{
    // The script sends the signal to its own shell, so the agent sees a program ended by a signal
    // and not one with an exit status. The status is then ignored.
    const QByteArray end = signal ? "kill -" + QByteArray::number(signal) + " $$\n" : "exit " + QByteArray::number(status) + "\n";
    // Working directory and arguments go one to a line into program.run, where programRun() reads
    // them. The script finds its files through VYN_ROOT, which therefore has to be in the
    // environment the agent starts it with.
    return "#!/bin/sh\n"
           "echo \"flashed $*\" >> \"$VYN_ROOT/var/rmz/Component.log\"\n"
           "echo console output\n"
           "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$VYN_ROOT/program.run\"\n"
           + end;
}

class FirmwareInstall : public CSignedInstallTest
{
protected:
    FirmwareInstall()
    {
        // A 7.0 host makes the installs use the component commands, which kApply, kQuery and
        // kRemove spell out.
        hostVersion("VMware ESXi 7.0.3 build-2\n");
        m_before = QDir::currentPath();
    }
    // The bundle's program runs in its own directory, so each test checks at its end that the
    // process is back where it started, after failed installs too.
    ~FirmwareInstall() override { EXPECT_EQ(QDir::currentPath(), m_before); }

    // The directory and arguments the firmware program ran with; empty when it did not run.
    QStringList programRun() const
    {
        QString text;
        if (!CGlobal::readFileContents(text, m_root.path() + "/program.run"))
            return {};
        // The first entry is the directory and the rest are the arguments. Skipping empty parts
        // drops the end of the last line, and would also hide an argument that is empty.
        return text.split('\n', Qt::SkipEmptyParts);
    }
    // canonicalPath() is empty for a directory that does not exist, so call this only after the
    // carrier install has placed the program.
    QString firmwareDirectory() const { return QDir(m_root.path() + "/opt/Klar_Component/nic_2.1.0").canonicalPath(); }

    // The carrier install answers with the output and, unless no signer is trusted, places the program.
    void carrier(const QStringList &words, const QByteArray &output, const QByteArray &script)
    {
        // The program file appears when the fake answers this call, whatever the output says. The
        // refusal tests need that: a program that could run is there, and it must not.
        m_fakes.answer("esxcli", QStringList(words) << "-d" << m_stage + "/" + kBundle, output, 0, QByteArray(),
                       {{"opt/Klar_Component/nic_2.1.0/Execute_Component", script, 0755}});
        m_fakes.answer("esxcli", kRemove, "Removal Result\n");
    }
    int installBundle(QStringList parameters)
    {
        // The install call changes the parameter list it is given. The copy taken by this helper
        // hides that, so the test that checks the change calls the method directly.
        return m_install.installEsxiComponent(m_stage, kBundle, parameters, m_code, m_message, 3600000);
    }
    // The bundle file in the staging directory, signed by the key (none: no signature).
    void bundleFile(const CTestRsaKey *signer)
    {
        const QString path = m_stage + "/" + kBundle;
        // The content need not be a real zip, since the fake does the installing. The file exists
        // so that there is something to sign.
        writeFile(path, "carrier");
        if (signer)
            signFile(path, path + ".compsig", *signer);
    }

    // The package cp1.vmexe64 in the staging directory, signed by the key (none: no signature).
    QString package(const QByteArray &script, const CTestRsaKey *signer)
    {
        const QString path = m_stage + "/cp1.vmexe64";
        writeFile(path, script);
        // The execute bit has to be set here because the agent starts this file itself. The
        // signature comes last, made over the finished content.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (signer)
            signFile(path, path + ".compsig", *signer);
        return path;
    }
    int installPackage(QStringList parameters, qint64 size = 1024)
    {
        // The size is passed on as a number and not taken from the file, so the tests can go past
        // 100 MiB without writing such a file.
        return m_install.installFirmwareComponent(m_stage, "cp1.vmexe64", parameters, m_code, m_message, size);
    }

    int m_code = 100;
    QString m_message = "UpdateFailed";
    QString m_before;
};

const QStringList kApply{"software", "component", "apply"};

TEST_F(FirmwareInstall, BundleRunsTheCarriersProgramWithTheDefaultsAndRemovesTheCarrier)
{
    carrier(kApply, kFinished, firmwareScript(0));
    EXPECT_EQ(installBundle({}), 0) << logText();
    EXPECT_EQ(m_code, 0);
    EXPECT_EQ(m_message, "Success");
    // With no parameters given, the program gets the defaults "-s -f" and runs in the directory
    // where the carrier placed it.
    EXPECT_EQ(programRun(), QStringList({firmwareDirectory(), "-s", "-f"}));
    // Fixes the order: install the carrier, ask for the installed version, run the program, remove
    // the carrier. The fake has no version to report here, and the program runs all the same.
    EXPECT_EQ(esxcliCalls(), QList<QStringList>({QStringList(kApply) << "-d" << m_stage + "/" + kBundle, kQuery, kRemove}));
    QString console;
    ASSERT_TRUE(CGlobal::readFileContents(console, logFile("nic_2.1.0_VMw.log")));
    // The bundle's console log holds esxcli's output first and the program's own output after it.
    EXPECT_TRUE(console.startsWith(QString::fromUtf8(kFinished))) << console.toStdString();
    EXPECT_TRUE(console.contains("console output\n")) << console.toStdString();
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Setting the default fw component parameters -s -f ")) << logText();
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Execute_Component executed with return code 0")) << logText();
}

TEST_F(FirmwareInstall, BundleGivesTheFlagToEsxcliAndTheRestToTheProgram)
{
    // The flag makes the agent check the signature itself, so without a good one this install
    // would stop before it reached esxcli.
    bundleFile(current());
    carrier(QStringList(kApply) << "--no-sig-check", kFinished, firmwareScript(0));
    QStringList parameters{"--no-sig-check", "-x"};
    EXPECT_EQ(m_install.installEsxiComponent(m_stage, kBundle, parameters, m_code, m_message, 3600000), 0)
        << logText();
    // The flag is taken out of the caller's list, and the parameters left over are the ones for
    // the program.
    EXPECT_EQ(parameters, QStringList{"-x"});
    // value(0) gives an empty list when there was no call, so the test fails with a readable
    // difference instead of stopping on a bad index.
    EXPECT_EQ(esxcliCalls().value(0), QStringList(kApply) << "--no-sig-check" << "-d" << m_stage + "/" + kBundle);
    // Any parameter left after the flag replaces the defaults, so "-s -f" is gone and only "-x"
    // arrives.
    EXPECT_EQ(programRun(), QStringList({firmwareDirectory(), "-x"}));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Setting the passed parameters --no-sig-check")) << logText();
}

struct RefusedCase
{
    const char *label;
    QStringList parameters;
    QByteArray output;
    // The installed component the version query reports.
    QByteArray installed;
    int code;
    const char *message;
    // False means that esxcli reports success but the file to run is not there.
    bool placesProgram;
};

std::ostream &operator<<(std::ostream &out, const RefusedCase &c)
{
    return out << c.label;
}

class BundleRefused : public FirmwareInstall, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(BundleRefused, TheProgramDoesNotRunAndTheCarrierIsRemoved)
{
    const RefusedCase &c = GetParam();
    QStringList words = kApply;
    // The bundle is signed for the flag cases so that the agent's own check passes and the refusal
    // really comes from esxcli's output.
    if (c.parameters.contains("--no-sig-check")) {
        bundleFile(current());
        words << "--no-sig-check";
    }
    if (c.placesProgram)
        carrier(words, c.output, firmwareScript(0));
    else
        m_fakes.answer("esxcli", QStringList(words) << "-d" << m_stage + "/" + kBundle, c.output);
    // carrier() registers this answer too, but the branch without a program does not go through
    // it.
    m_fakes.answer("esxcli", kRemove, "Removal Result\n");
    if (!c.installed.isEmpty())
        m_fakes.answer("esxcli", kQuery, c.installed);
    EXPECT_EQ(installBundle(c.parameters), 96) << logText();
    EXPECT_EQ(m_code, c.code);
    EXPECT_EQ(m_message, c.message);
    EXPECT_TRUE(programRun().isEmpty());
    // The last call must be the removal even where esxcli reported an error, so that a refused
    // carrier does not stay on the host.
    EXPECT_EQ(esxcliCalls().last(), kRemove);
}

// In the downgrade case 3.0.0-1 is installed and the bundle brings 2.1.0, so the program is held
// back. Code is 0 there because the carrier itself went in, and only the return of 96 and the
// message show the failure. A missing signer leaves code at its start value of 100.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BundleRefused,
    ::testing::Values(
        RefusedCase{"no trusted signer", {}, kNoSigner, {}, 100, "UpdateInvalidFile", true},
        RefusedCase{"no trusted signer whatever the flag says", {"--no-sig-check", "-x"}, kNoSigner, {}, 100,
                    "UpdateInvalidFile", true},
        RefusedCase{"downgrade", {}, kFinished,
                    "Component.Info.Name.string=nic\nComponent.Info.DisplayVersion.string=3.0.0-1\n", 0, "UpdateFailed",
                    true},
        RefusedCase{"output not understood", {}, "something else\n", {}, 7, "UpdateFailed", true},
        RefusedCase{"carrier without its program", {}, kFinished, {}, 0, "UpdateFailed", false}));

// With "--no-sig-check" esxcli checks no signer: the agent checks the bundle before the carrier is
// installed, and without the flag leaves the check to esxcli.
TEST_F(FirmwareInstall, BundleWithTheFlagNeedsTheComponentKeysSignature)
{
    const struct
    {
        const char *label;
        QStringList parameters;
        const CTestRsaKey *signer;
        int result;
        const char *message;
    } cases[] = {{"unsigned", {"--no-sig-check"}, nullptr, 96, "UpdateInvalidFile"},
                 {"signed by another key", {"--no-sig-check"}, other(), 96, "UpdateInvalidFile"},
                 {"signed", {"--no-sig-check"}, current(), 0, "Success"},
                 {"unsigned without the flag", {}, nullptr, 0, "Success"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one directory, so calls, the program's record and the signature of the
        // case before must go first. Otherwise the last, unsigned case would still find the
        // signature of the third.
        QFile::remove(m_root.path() + "/fakecalls.log");
        QFile::remove(m_root.path() + "/program.run");
        QFile::remove(m_stage + "/" + kBundle + ".compsig");
        bundleFile(c.signer);
        QStringList words = kApply;
        if (!c.parameters.isEmpty())
            words << "--no-sig-check";
        carrier(words, kFinished, firmwareScript(0));
        // The message also carries over from the case before and has to start from the same value
        // each time.
        m_message = "UpdateFailed";
        EXPECT_EQ(installBundle(c.parameters), c.result) << logText();
        EXPECT_EQ(m_message, c.message);
        EXPECT_EQ(programRun().isEmpty(), c.result != 0);
        // A bundle refused for its signature must not reach esxcli at all, so there is no carrier
        // to remove either.
        EXPECT_EQ(esxcliCalls().isEmpty(), c.result != 0);
    }
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Signature verification of component " + kBundle + " failed"))
        << logText();
}

// A program that exists with its execute bit but cannot be started has flashed nothing.
TEST_F(FirmwareInstall, AProgramThatCannotStartIsAFailureOnBothPaths)
{
    // The kernel cannot start a script whose interpreter is missing, even with the execute bit
    // set. The "exit 0" is there to show that its success is not taken for granted.
    const QByteArray script = "#!/nonexistent/interpreter\nexit 0\n";
    package(script, current());
    EXPECT_EQ(installPackage({}), 96) << logText();
    // Code becomes 96 here and does not stay at 100, so a failed start can be told from a package
    // refused for its signature, which keeps 100.
    EXPECT_EQ(m_code, 96);
    EXPECT_EQ(m_message, "UpdateFailed");
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Firmware program " + m_stage + "/cp1.vmexe64 could not be started"))
        << logText();

    // The package half has changed both values, so they are set back before the bundle half.
    m_code = 100;
    m_message = "UpdateFailed";
    carrier(kApply, kFinished, script);
    EXPECT_EQ(installBundle({}), 96) << logText();
    EXPECT_EQ(m_code, 96);
    EXPECT_EQ(m_message, "UpdateFailed");
    // The bundle's program is started by a relative name from its own directory, while the package
    // is started by its full path. The two log lines differ for that reason.
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Firmware program ./Execute_Component could not be started"))
        << logText();
    EXPECT_EQ(esxcliCalls().last(), kRemove);
}

TEST_F(FirmwareInstall, BundleWithoutAComponentLogInstallsNothing)
{
    // A plain file named var keeps the folder var/rmz, where the component log belongs, from being
    // created.
    writeFile(m_root.path() + "/var", "a file where the folder belongs");
    carrier(kApply, kFinished, firmwareScript(0));
    EXPECT_EQ(installBundle({}), 96);
    // The component log must be set up before anything is installed, so a failure there leaves the
    // host unchanged.
    EXPECT_TRUE(esxcliCalls().isEmpty());
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Unable to configure component log")) << logText();
}

// When signal is not 0, the script ignores status and result is the failure code 96.
struct StatusCase
{
    int status;
    int signal;
    int result;
    const char *message;
};

std::ostream &operator<<(std::ostream &out, const StatusCase &c)
{
    return out << "status " << c.status << " signal " << c.signal;
}

class ProgramStatus : public FirmwareInstall, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(ProgramStatus, BecomesTheResultAndItsMessage)
{
    const StatusCase &c = GetParam();
    package(firmwareScript(c.status, c.signal), current());
    EXPECT_EQ(installPackage({}), c.result) << logText();
    EXPECT_EQ(m_code, c.result);
    EXPECT_EQ(m_message, c.message);
    // The line about the signal must be logged exactly when a signal was used, so the same check
    // also covers the cases that end by an exit status.
    EXPECT_EQ(m_log.contains(CLogger::Error, QString("Firmware program %1/cp1.vmexe64 was ended by signal %2 (%3)")
                                                 .arg(m_stage)
                                                 .arg(c.signal)
                                                 .arg(QString::fromLocal8Bit(::strsignal(c.signal)))),
              c.signal != 0)
        << logText();
}

TEST_P(ProgramStatus, BecomesTheBundlesResultToo)
{
    const StatusCase &c = GetParam();
    // Runs the same table through the bundle path, so that both ways of installing give a
    // program's status the same meaning.
    carrier(kApply, kFinished, firmwareScript(c.status, c.signal));
    EXPECT_EQ(installBundle({}), c.result) << logText();
    EXPECT_EQ(m_code, c.result);
    EXPECT_EQ(m_message, c.message);
    // Whatever the program's status, the carrier is removed afterwards, for a failed or cancelled
    // update too.
    EXPECT_EQ(esxcliCalls().last(), kRemove);
}

// Exit statuses pass through unchanged, and 2 and 3 share a message. The signals are 1 and 6 on
// Linux, the same numbers as the statuses for "SystemResetRequired" and "UpdateDependencyFailure".
// Expecting 96 shows that a signal is not mistaken for a status.
INSTANTIATE_TEST_SUITE_P(Statuses, ProgramStatus,
                         ::testing::Values(StatusCase{0, 0, 0, "Success"}, StatusCase{1, 0, 1, "SystemResetRequired"},
                                           StatusCase{2, 0, 2, "AlreadyUpToDate"}, StatusCase{3, 0, 3, "AlreadyUpToDate"},
                                           StatusCase{4, 0, 4, "UpdateFailed"}, StatusCase{5, 0, 5, "UpdateCancelled"},
                                           StatusCase{6, 0, 6, "UpdateDependencyFailure"},
                                           StatusCase{100, 0, 100, "InternalError"},
                                           StatusCase{0, SIGHUP, 96, "UpdateFailed"},
                                           StatusCase{0, SIGABRT, 96, "UpdateFailed"}));

struct ArgumentCase
{
    const char *label;
    QStringList parameters;
    qint64 size;
    // "S" stands for the staging directory.
    QStringList arguments;
};

std::ostream &operator<<(std::ostream &out, const ArgumentCase &c)
{
    return out << c.label;
}

class PackageArguments : public FirmwareInstall, public ::testing::WithParamInterface<ArgumentCase>
{
};

TEST_P(PackageArguments, ReachTheProgram)
{
    const ArgumentCase &c = GetParam();
    package(firmwareScript(0), current());
    EXPECT_EQ(installPackage(c.parameters, c.size), 0) << logText();
    // The package runs in the staging directory, and that path comes first in the program's
    // record, ahead of its arguments.
    QStringList expected{QDir(m_stage).canonicalPath()};
    // Only a capital "S" is replaced, so "--tmp=S" gets the staging path while the default "-s"
    // stays as it is.
    for (const QString &argument : c.arguments)
        expected << QString(argument).replace("S", m_stage);
    EXPECT_EQ(programRun(), expected);
}

// 104857600 is 100 * 1024 * 1024, and "--tmp" appears only above it, so one more byte makes the
// difference. The flag is stripped first: alone it leaves nothing and the defaults return, with
// "-v" beside it only "-v" is passed.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PackageArguments,
    ::testing::Values(ArgumentCase{"defaults", {}, 1024, {"-s", "-f"}},
                      ArgumentCase{"exactly 100 MiB", {}, 104857600, {"-s", "-f"}},
                      ArgumentCase{"one byte more", {}, 104857601, {"--tmp=S", "-s", "-f"}},
                      ArgumentCase{"only the flag", {"--no-sig-check"}, 1024, {"-s", "-f"}},
                      ArgumentCase{"the flag and another", {"--no-sig-check", "-v"}, 1024, {"-v"}}));

TEST_F(FirmwareInstall, PackageConsoleLogHoldsTheComponentLogAfterTheRun)
{
    package(firmwareScript(0), current());
    EXPECT_EQ(installPackage({}), 0) << logText();
    QString console;
    // The log's name keeps the extension, with the dot turned into an underscore: cp1.vmexe64
    // becomes cp1_vmexe64.log.
    ASSERT_TRUE(CGlobal::readFileContents(console, logFile("cp1_vmexe64.log")));
    // The exact comparison also shows that the program's own "console output" line is not in this
    // log, unlike in the bundle's.
    EXPECT_EQ(console, "\n=============== Klar Update Tool Installation Log ===============\nflashed -s -f\n");
}

struct SignatureCase
{
    const char *label;
    // Signed by another key; unsigned otherwise.
    bool otherSigner;
};

std::ostream &operator<<(std::ostream &out, const SignatureCase &c)
{
    return out << c.label;
}

class PackageSignature : public FirmwareInstall, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(PackageSignature, WithoutAGoodOneThePackageDoesNotRun)
{
    package(firmwareScript(0), GetParam().otherSigner ? other() : nullptr);
    // The flag is passed on purpose: for a package it does not lift the signature check.
    EXPECT_EQ(installPackage({"--no-sig-check"}), 96) << logText();
    // Code and message keep their start values here, whereas a bundle with a bad signature gets
    // "UpdateInvalidFile".
    EXPECT_EQ(m_code, 100);
    EXPECT_EQ(m_message, "UpdateFailed");
    EXPECT_TRUE(programRun().isEmpty());
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Signature verification of component cp1.vmexe64 failed")) << logText();
}

// A missing signature and one made with the wrong key must end alike, with the same result and the
// same log line.
INSTANTIATE_TEST_SUITE_P(Signatures, PackageSignature,
                         ::testing::Values(SignatureCase{"no signature", false},
                                           SignatureCase{"another key", true}));

} // namespace
