// The command object: its command tree and the parameter check of each command.
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "app/command.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Puts a command's index and parameter text through CCommand and compares the verdict, the
// resulting tree, the console output and the log lines with what is expected. Most tests go
// through check(), which runs validateParameters() first and reads the tree afterwards, since the
// check is what fills it. A table of ParameterCase rows covers the commands one by one, and the
// single tests after it look at messages, created directories and the order of checking. File
// paths in a parameter text are looked up below a temporary root that stands in for the host. The
// last two tests cover the functions that mask passwords in a command line.
QJsonObject parsed(const QString &json)
{
    // Comparing objects instead of texts makes blanks and the order of members irrelevant; the
    // order inside an array still counts. Text that is not a JSON object comes out as an empty
    // object.
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// The parameters of a tree as NAME=value texts, in order.
QStringList parametersOf(const HSharedPtr &tree)
{
    // A switch without a value still gives a text ending in the equals sign, such as SIMULATE=, so
    // it can be told from a parameter that is absent.
    QStringList out;
    bool ok = false;
    HSharedPtr parameters = tree->getHIntent(QStringLiteral("parameters"), ok);
    // A tree without the member gives the same empty list as one whose member holds no parameters.
    if (!parameters)
        return out;
    for (const HSharedPtr &parameter : parameters->getHIntentList(QStringLiteral("parameter"), ok))
        out << parameter->getString(QStringLiteral("parameter_name"), ok) + QLatin1Char('=')
                   + parameter->getString(QStringLiteral("parameter_value"), ok);
    return out;
}

// A command run through its check; what it printed and logged are kept.
struct CChecked
{
    bool accepted = false;
    // Shares ownership of the tree, so it can still be read after the command that built it is
    // gone.
    HSharedPtr tree;
    std::string console;
    QStringList log;
};

// Builds the command, runs the check once and gathers its traces. The command lives only inside
// this function, so everything a test wants to see has to be copied into the result here.
CChecked check(int index, const QString &parameterText)
{
    // Declared ahead of the command, so that lines logged while the command is constructed are
    // kept as well.
    CLogCapture log;
    CChecked result;
    CCommand command(index, QStringLiteral("WORD"), parameterText, nullptr);
    ::testing::internal::CaptureStdout();
    result.accepted = command.validateParameters();
    // Ends the capture. Google Test allows one capture of standard output at a time, so it has to
    // be closed before the next call of this function opens another.
    result.console = ::testing::internal::GetCapturedStdout();
    result.tree = command.commandIntent();
    result.log = log.entries();
    return result;
}

// An empty parameter text is accepted for STATUS and still leaves a parameters member in the tree,
// as an empty object.
TEST(CommandTree, StatusWithoutParameters)
{
    CCommand command(CommandStatus, QStringLiteral("STATUS"), QString(), nullptr);
    ASSERT_TRUE(command.validateParameters());
    const HSharedPtr tree = command.commandIntent();
    EXPECT_EQ(tree->className(), QStringLiteral("command"));
    EXPECT_EQ(parsed(tree->toJsonText()), parsed(R"({"command_name":"STATUS","command_index":2,"parameters":{}})"));
    // The class name of the nested object does not appear in the JSON text, so it is asked for
    // separately.
    EXPECT_EQ(tree->getHIntent(QStringLiteral("parameters"))->className(), QStringLiteral("CHIntent"));
}

// For SET the index comes from the keyword and not from the position: REBOOTALLOWED is written
// first and gets 23, MODE second and gets 2. Names are put in upper case. The value yes is turned
// into True, while autodeploy is entered as typed.
TEST(CommandTree, SetParametersInOrderWithTheirKeywordIndices)
{
    CCommand command(CommandSet, QStringLiteral("SET"), QStringLiteral("rebootallowed=yes mode=autodeploy"), nullptr);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(command.validateParameters());
    // A successful check prints nothing. The capture also has to be closed before the test ends.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(parsed(command.commandIntent()->toJsonText()), parsed(R"({"command_name":"SET","command_index":6,
        "parameters":{"parameter":[
            {"parameter_name":"REBOOTALLOWED","parameter_value":"True","parameter_index":23},
            {"parameter_name":"MODE","parameter_value":"autodeploy","parameter_index":2}]}})"));
}

// Only SET looks up keyword indices; here the switch gets -1. Having no equals sign, it is entered
// with an empty value.
TEST(CommandTree, OtherCommandsGiveTheirParametersIndexMinusOne)
{
    CCommand command(CommandStatus, QStringLiteral("STATUS"), QStringLiteral("serversettings"), nullptr);
    ASSERT_TRUE(command.validateParameters());
    EXPECT_EQ(parsed(command.commandIntent()->toJsonText()), parsed(R"({"command_name":"STATUS","command_index":2,
        "parameters":{"parameter":[
            {"parameter_name":"SERVERSETTINGS","parameter_value":"","parameter_index":-1}]}})"));
}

// The command name is the mark of a passed check: it is missing from the tree after a refusal. The
// table test below relies on the same rule for each of its rows.
TEST(CommandTree, FailedCheckLeavesNoCommandName)
{
    CCommand command(CommandStatus, QStringLiteral("STATUS"), QStringLiteral("simulate"), nullptr);
    EXPECT_FALSE(command.validateParameters());
    EXPECT_FALSE(command.commandIntent()->hasMember(QStringLiteral("command_name")));
}

TEST(CommandTree, InitializeStartsANewTree)
{
    CCommand command(CommandSet, QStringLiteral("SET"), QStringLiteral("mode=autostage"), nullptr);
    ASSERT_TRUE(command.validateParameters());
    // Kept across the next initialize() to see whether the old tree is replaced or overwritten.
    const HSharedPtr first = command.commandIntent();
    command.initialize(CommandDeploy, QStringLiteral("DEPLOY"), QStringLiteral("simulate"));
    ASSERT_TRUE(command.validateParameters());
    EXPECT_EQ(parsed(command.commandIntent()->toJsonText()), parsed(R"({"command_name":"DEPLOY","command_index":4,
        "parameters":{"parameter":[
            {"parameter_name":"SIMULATE","parameter_value":"","parameter_index":-1}]}})"));
    // Whoever still holds the first tree sees it unchanged, so initialize() must make a new tree
    // and not empty the one in use.
    EXPECT_EQ(parametersOf(first), QStringList{"MODE=autostage"});
}

// One row of the table: the command and text to check, the kind of host to check them on, and the
// expected verdict and parameters.
struct ParameterCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters and digits.
    const char *name;
    int index;
    const char *text;
    // Whether the host passes for ESXi 7.0.0 during the check; START, STOP and REGISTER are
    // refused there while STATUS is not.
    bool esxi700;
    bool accepted;
    // Expected NAME=value texts in order; compared only when the row is to be accepted.
    QStringList parameters;

    // Google Test finds this through the argument's type and prints the row's name in a failure
    // instead of the bytes of the struct.
    friend void PrintTo(const ParameterCase &c, std::ostream *out) { *out << c.name; }
};

// Gives each row a host root of its own with a directory /keys and an empty file /etc/vyn.cfg, the
// two paths that the import rows name and expect to be found.
class ParameterCheck : public ::testing::TestWithParam<ParameterCase>
{
protected:
    void SetUp() override
    {
        QDir().mkpath(m_root.path() + QStringLiteral("/keys"));
        QFile file(m_root.path() + QStringLiteral("/etc/vyn.cfg"));
        // Opening a file for writing does not create its directory, so this has to come before
        // open(). The QFile made above touches nothing on disk until then.
        QDir().mkpath(m_root.path() + QStringLiteral("/etc"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The setting outlives a single test, so it is put back here; otherwise a row for ESXi 7.0.0
    // would change the outcome of the tests after it.
    void TearDown() override { setEsxi700Host(false); }

    CTestRoot m_root;
};

TEST_P(ParameterCheck, AcceptsAndEntersItsParameters)
{
    const ParameterCase &c = GetParam();
    // Has to be set before the check runs, as the verdict for some commands depends on it.
    setEsxi700Host(c.esxi700);
    const CChecked result = check(c.index, QString::fromUtf8(c.text));
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.tree->hasMember(QStringLiteral("command_name")), c.accepted);
    // For a refused row the missing command name is enough; whatever parameters were entered
    // before the refusal are not looked at.
    if (c.accepted) {
        EXPECT_EQ(parametersOf(result.tree), c.parameters);
    }
}

const QStringList kNone;
const char *const kCredentials = "teskusername=admin teskpassword=pw teskcertificate=/etc/c.pem";

// A word is split at its first equals sign, so teskpassword=a=b= keeps a=b= as its value. A
// repeated name is fine, but two blanks in a row are refused because of the empty word between
// them. CONFIGURE drops the values of its switches: serversettings=x is entered as
// SERVERSETTINGS=. The finish command passes over an unrelated word in front of the return code
// and refuses one behind it. VERSION keeps its word as typed, where the other commands use upper
// case names.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParameterCheck,
    ::testing::Values(
        ParameterCase{"NoCommand", CommandNone, "", false, false, kNone},
        ParameterCase{"Recovery", CommandRecovery, "", false, false, kNone},
        ParameterCase{"ScheduledDeploy", CommandScheduledDeploy, "", false, false, kNone},
        ParameterCase{"Unused", CommandUnused, "", false, false, kNone},
        ParameterCase{"AboveTheTable", 29, "", false, false, kNone},
        ParameterCase{"HelpEmpty", CommandHelp, "", false, true, kNone},
        ParameterCase{"HelpWithText", CommandHelp, "more", false, false, kNone},
        ParameterCase{"StatusEmpty", CommandStatus, "", false, true, kNone},
        ParameterCase{"StatusServerSettings", CommandStatus, "ServerSettings", false, true, {"SERVERSETTINGS="}},
        ParameterCase{"StatusCredentials", CommandStatus, kCredentials, false, true,
                      {"TESKUSERNAME=admin", "TESKPASSWORD=pw", "TESKCERTIFICATE=/etc/c.pem"}},
        ParameterCase{"StatusSimulate", CommandStatus, "simulate", false, false, kNone},
        ParameterCase{"CredentialKeepsItsEquals", CommandStatus, "teskpassword=a=b=", false, true,
                      {"TESKPASSWORD=a=b="}},
        ParameterCase{"StageSwitch", CommandStage, "simulate", false, true, {"SIMULATE="}},
        ParameterCase{"StageEmptyName", CommandStage, "=simulate", false, false, kNone},
        ParameterCase{"StageRepeatedName", CommandStage, "simulate SIMULATE", false, true, {"SIMULATE=", "SIMULATE="}},
        ParameterCase{"StageDoubleBlank", CommandStage, "simulate  simulate", false, false, kNone},
        ParameterCase{"DeployTwoSwitches", CommandDeploy, "offlinehighsecurity noautoverify", false, true,
                      {"OFFLINEHIGHSECURITY=", "NOAUTOVERIFY="}},
        ParameterCase{"DeployRebootSimulate", CommandDeployReboot, "simulate", false, false, kNone},
        ParameterCase{"ClearStagingUser", CommandClearStaging, "teskusername=u", false, true, {"TESKUSERNAME=u"}},
        ParameterCase{"ClearStagingCertificate", CommandClearStaging, "teskcertificate=c", false, false, kNone},
        ParameterCase{"ActivateForce", CommandActivate, "force", false, true, {"FORCE="}},
        ParameterCase{"VerifyForce", CommandVerify, "Force=1", false, true, {"FORCE=1"}},
        ParameterCase{"StartCredentials", CommandStart, "teskusername=u", false, true, {"TESKUSERNAME=u"}},
        ParameterCase{"StartOnEsxi700", CommandStart, "", true, false, kNone},
        ParameterCase{"StopOnEsxi700", CommandStop, "", true, false, kNone},
        ParameterCase{"RegisterEmpty", CommandRegister, "", false, true, kNone},
        ParameterCase{"RegisterOnEsxi700", CommandRegister, "", true, false, kNone},
        ParameterCase{"StatusOnEsxi700", CommandStatus, "", true, true, kNone},
        ParameterCase{"SetEmpty", CommandSet, "", false, false, kNone},
        ParameterCase{"SetWithoutEquals", CommandSet, "mode", false, false, kNone},
        ParameterCase{"SetInternalKeyword", CommandSet, "requeststatus=Idle", false, false, kNone},
        ParameterCase{"SetStagingDirectory", CommandSet, "stagingdirectory=/stage", false, true,
                      {"STAGINGDIRECTORY=/stage"}},
        ParameterCase{"SetPasswordKeepsItsEquals", CommandSet, "teskpassword=p=q", false, true, {"TESKPASSWORD=p=q"}},
        ParameterCase{"ImportConfigFile", CommandImportConfig, " /etc/vyn.cfg ", false, true,
                      {"FILENAME=/etc/vyn.cfg"}},
        ParameterCase{"ImportConfigEmpty", CommandImportConfig, "", false, false, kNone},
        ParameterCase{"AddCertificateMissing", CommandAddCertificate, "/etc/none.pem", false, false, kNone},
        ParameterCase{"ExportConfigEmpty", CommandExportConfig, "", false, true, {"FILENAME="}},
        ParameterCase{"VersionEmpty", CommandVersion, "", false, true, kNone},
        ParameterCase{"VersionShortAsTyped", CommandVersion, "Short", false, true, {"Short="}},
        ParameterCase{"VersionTwoWords", CommandVersion, "short short", false, false, kNone},
        ParameterCase{"ConfigureBiosLowerCase", CommandConfigure, "options=bios,raid", false, true,
                      {"OPTIONS=bios,raid"}},
        ParameterCase{"ConfigureOtherOptions", CommandConfigure, "options=raid", false, false, kNone},
        ParameterCase{"ConfigureSwitchesDropValues", CommandConfigure, "serversettings=x Stage", false, true,
                      {"SERVERSETTINGS=", "STAGE="}},
        ParameterCase{"ConfigureEmpty", CommandConfigure, "", false, false, kNone},
        ParameterCase{"ImportKeysDirectory", CommandImportKeys, "dir=/keys", false, true, {"IMPORTKEYS=/keys"}},
        ParameterCase{"ImportKeysOtherName", CommandImportKeys, "path=/keys", false, false, kNone},
        ParameterCase{"ImportKeysMissing", CommandImportKeys, "dir=/none", false, false, kNone},
        ParameterCase{"ImportKeysEmpty", CommandImportKeys, "", false, false, kNone},
        ParameterCase{"DeployFinishCode", CommandDeployFinish, "vynreturncode=0", false, true, {"VYNRETURNCODE=0"}},
        ParameterCase{"DeployFinishEmpty", CommandDeployFinish, "", false, true, kNone},
        ParameterCase{"DeployFinishUnrelatedAfter", CommandDeployFinish, "vynreturncode=0 other", false, false, kNone},
        ParameterCase{"DeployFinishUnrelatedBefore", CommandDeployFinish, "other VynReturnCode=3", false, true,
                      {"VYNRETURNCODE=3"}},
        ParameterCase{"DeployFinishNoValue", CommandDeployFinish, "vynreturncode", false, false, kNone},
        ParameterCase{"QueuedUpdateCode", CommandTeskQueuedUpdate, "vynreturncode=1", false, true,
                      {"VYNRETURNCODE=1"}},
        ParameterCase{"ClearCertificateEmpty", CommandClearCertificate, "", false, true, kNone}),
    [](const ::testing::TestParamInfo<ParameterCase> &info) { return std::string(info.param.name); });

// An unknown keyword makes the check fail but does not end it: colour is passed over without a
// message of its own, and mode=manual is then judged and reported. The message appears once on the
// console and once in the log.
TEST(SetCheck, KeywordOutsideTheTableStillLetsALaterValueBeChecked)
{
    const CChecked result = check(CommandSet, QStringLiteral("colour=red mode=manual"));
    EXPECT_FALSE(result.accepted);
    const char *message = "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
    EXPECT_EQ(result.console, std::string(message) + "\n");
    EXPECT_EQ(result.log, QStringList{QStringLiteral("[INFO] ") + message});
}

// A known keyword with a bad value ends the check at once. The delay 5 lies below 60, so only the
// range message appears and the equally wrong mode=manual is never reported.
TEST(SetCheck, RefusedValueStopsTheCheck)
{
    const CChecked result = check(CommandSet, QStringLiteral("rebootdelay=5 mode=manual"));
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.console, "Invalid options: Value given is out of range (60-3600)\n");
}

// The fresh root holds no such file, and both commands refuse it without a word on the console or
// in the log, so a caller has nothing but the return value to go by.
TEST(FileNameCheck, MissingFileFailsWithoutAMessage)
{
    CTestRoot root;
    for (int index : {CommandImportConfig, CommandAddCertificate}) {
        const CChecked result = check(index, QStringLiteral("/etc/missing.cfg"));
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.console, "");
        EXPECT_TRUE(result.log.isEmpty()) << result.log.join('\n').toStdString();
    }
}

TEST(ExportConfigCheck, MissingDirectoryIsCreatedBelowTheHostRoot)
{
    CTestRoot root;
    // Only the upper part of the path exists; the check has to create both exports and new.
    root.make(QStringLiteral("/opt/vyn"));
    const CChecked result = check(CommandExportConfig, QStringLiteral("/opt/vyn/exports/new/vyn.cfg"));
    EXPECT_TRUE(result.accepted);
    // The directory is made below the root, while the tree and the log keep the path as the user
    // gave it, without the root in front.
    EXPECT_TRUE(QFileInfo(root.path() + QStringLiteral("/opt/vyn/exports/new")).isDir());
    EXPECT_EQ(parametersOf(result.tree), QStringList{"FILENAME=/opt/vyn/exports/new/vyn.cfg"});
    EXPECT_EQ(result.log, (QStringList{"[INFO] Absolute path of the file is /opt/vyn/exports/new",
                                       "[INFO] Successfully created the location provided"}));
}

TEST(ExportConfigCheck, DirectoryThatCannotBeCreatedFails)
{
    CTestRoot root;
    // A plain file stands where a directory is needed. That makes the creation fail for every
    // user, root included, which missing write permission would not.
    QFile blocker(root.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const CChecked result = check(CommandExportConfig, QStringLiteral("/blocker/sub/vyn.cfg"));
    EXPECT_FALSE(result.accepted);
    EXPECT_FALSE(result.tree->hasMember(QStringLiteral("command_name")));
    // The second line is the one of interest. value() gives an empty string for an index past the
    // end, so a shorter log fails the comparison instead of ending the program.
    EXPECT_EQ(result.log.value(1), QStringLiteral("[INFO] Could not create the provided location"));
}

// The value of VYNRETURNCODE gets a log line of its own and that of TESKPASSWORD does not. The
// whole log is compared, so any further line that showed the password would fail the test.
TEST(DeployFinishCheck, LogsTheTextWithItsPasswordMasked)
{
    const CChecked result = check(CommandDeployFinish, QStringLiteral("teskpassword=s3cret vynreturncode=0"));
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.log,
              (QStringList{"[INFO] Inside validateParametersInstallFinishCommand rest of the command "
                           "teskpassword=******** vynreturncode=0",
                           "[INFO] Parameter name TESKPASSWORD", "[INFO] Parameter name VYNRETURNCODE",
                           "[INFO] Parameter value 0"}));
}

// In a joined line only a blank ends a password. Of "two words" the first word is masked and the
// second stays, while a line break, as in "Sec\nret9", belongs to the value and is masked with it.
// An empty value is left as it is. In an address, everything up to the last @ goes, so
// user:p@ss@host becomes <********>host; me@corp is no address and stays.
TEST(MaskCommandText, PasswordsAndAddressCredentials)
{
    struct Case
    {
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"-status teskusername=admin TeskPassword=a=b teskcertificate=/c.pem",
         "-status teskusername=admin TeskPassword=******** teskcertificate=/c.pem"},
        {"-set teskpassword=two words", "-set teskpassword=******** words"},
        {"-set teskpassword= mode=x", "-set teskpassword= mode=x"},
        {"-status teskpassword=Sec\nret9 -installer", "-status teskpassword=******** -installer"},
        {"-status teskpassword=\tx\r\n", "-status teskpassword=********"},
        {"-status \nteskpassword=secret", "-status \nteskpassword=********"},
        {QString("-status ") + QChar(0x85) + "TESKPASSWORD=secret",
         QString("-status ") + QChar(0x85) + "TESKPASSWORD=********"},
        {"-set baselineuri=https://user:p@ss@host/kdp.iso teskusername=me@corp",
         "-set baselineuri=https://<********>host/kdp.iso teskusername=me@corp"},
        {"-set baselineuri=HTTP://host/kdp.iso", "-set baselineuri=HTTP://host/kdp.iso"},
        {"-stage", "-stage"},
    };
    CLogCapture log;
    for (const Case &c : cases)
        EXPECT_EQ(maskCommandText(c.text), c.masked);
    // Masking logs nothing itself, so the clear text cannot reach the log from there.
    EXPECT_TRUE(log.entries().isEmpty());
}

// With the arguments still apart, the end of a password is known: "teskpassword=two words" is
// masked whole, where the joined line would leave the second word. An argument that begins with
// another word, like "-status teskpassword=abc -installer", is masked as a line, so -installer
// survives. The name has to match from its start, which leaves xteskpassword alone.
TEST(MaskCommandText, EachArgumentIsMaskedBeforeTheJoin)
{
    struct Case
    {
        QStringList arguments;
        QString masked;
    };
    const Case cases[] = {
        {{"-set", "teskpassword=two words", "mode=x"}, "-set teskpassword=******** mode=x"},
        {{"-status", "TESKPASSWORD=Sec\nret9 x"}, "-status TESKPASSWORD=********"},
        {{"-status teskpassword=abc -installer"}, "-status teskpassword=******** -installer"},
        {{"-set", "TESKPASSWORD=", "mode=x"}, "-set TESKPASSWORD= mode=x"},
        {{"-set", "xteskpassword=abc"}, "-set xteskpassword=abc"},
        {{"-set", "baselineuri=https://u:p@host/a.iso"}, "-set baselineuri=https://<********>host/a.iso"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(maskArguments(c.arguments), c.masked) << c.arguments.join(QLatin1Char('|')).toStdString();
}

} // namespace
