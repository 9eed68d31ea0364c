// The esxcli output parser: install outputs to result codes and identifiers, the codes of
// firmware packages, and the name and version of a component query.
#include "namespaces_logcapture.h"

#include "taskqueue/esxclioutputparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct OutputCase
{
    std::string label;
    QString text;
    int code;
    QString identifier;
    // The ERROR entry due, or empty for none.
    QString error;
};

std::ostream &operator<<(std::ostream &out, const OutputCase &c)
{
    return out << c.label;
}

const QString kUnknownHeader = QStringLiteral("ESXCLI console output has an unknown header string = [%1]");
const QString kUnknownMessage = QStringLiteral("ESXCLI console output Message string [%1] does not match known values");

QString resultBlock(const QString &header, const QString &lines)
{
    return header + QStringLiteral("\n") + lines;
}

QString vibLists()
{
    return QStringLiteral("   VIBs Installed: Tesk_bootbank_nicdrv_2.0.1-1OEM.700.1.0.1\n"
                          "   VIBs Removed: Tesk_bootbank_nicdrv_1.9.0-1OEM.700.1.0.1\n"
                          "   VIBs Skipped:\n");
}

// Each recognised message with "Reboot Required" true (in several cases), false and absent.
std::vector<OutputCase> messageCases()
{
    struct Message
    {
        std::string label;
        const char *text;
        int codeWithoutReboot;
    };
    const Message messages[] = {
        {"finished", "Operation finished successfully.", 0},
        {"completed", "The update completed successfully, but the system needs to be rebooted for the changes to be effective.", 0},
        {"not changed", "Host is not changed.", 2},
    };
    std::vector<OutputCase> cases;
    for (const Message &message : messages) {
        const QString line = QStringLiteral("   Message: %1\n").arg(message.text);
        for (const char *reboot : {"true", "TRUE", "True"})
            cases.push_back({message.label + ", reboot " + reboot,
                             resultBlock("Installation Result", line + "   Reboot Required: " + reboot + "\n" + vibLists()),
                             1, "SystemResetRequired", ""});
        cases.push_back({message.label + ", reboot false",
                         resultBlock("Installation Result", line + "   Reboot Required: false\n" + vibLists()),
                         message.codeWithoutReboot, "Success", ""});
        cases.push_back({message.label + ", reboot absent", resultBlock("Installation Result", line + vibLists()),
                         message.codeWithoutReboot,
                         "Success", ""});
    }
    return cases;
}

std::vector<OutputCase> formCases()
{
    const QString finished = QStringLiteral("   Message: Operation finished successfully.\n   Reboot Required: false\n");
    return {
        {"header without colon", resultBlock("Installation Result", finished + vibLists()), 0, "Success", ""},
        {"header with colon", resultBlock("Installation Result:", finished + vibLists()), 0, "Success", ""},
        {"lower-case header", resultBlock("installation result", finished), 7, "UpdateFailed",
         kUnknownHeader.arg("installation result")},
        {"removal header", resultBlock("Removal Result", finished), 7, "UpdateFailed", kUnknownHeader.arg("Removal Result")},
        {"update header", resultBlock("Update Result", finished), 7, "UpdateFailed", kUnknownHeader.arg("Update Result")},
        {"no-match error", "[NoMatchError]\n No bundle in the depot matches 'nicdrv'.\n", 7, "UpdateFailed",
         kUnknownHeader.arg("[NoMatchError]")},
        {"acceptance configuration error", "[AcceptanceConfigError]\n The host refuses community packages.\n", 7,
         "UpdateFailed", kUnknownHeader.arg("[AcceptanceConfigError]")},
        {"empty output", "", 7, "UpdateFailed", kUnknownHeader.arg("")},
        {"blank output", " \n\t\n", 7, "UpdateFailed", kUnknownHeader.arg("")},
        {"no message line", resultBlock("Installation Result", "   Reboot Required: false\n" + vibLists()), 7,
         "UpdateFailed", kUnknownMessage.arg("")},
        {"unknown message", resultBlock("Installation Result", "   Message: Nothing was selected.\n"), 7, "UpdateFailed",
         kUnknownMessage.arg("Nothing was selected.")},
        {"value holding colons", resultBlock("Installation Result", "   Message: Depot at http://depot:8080/x: unreachable\n"),
         7, "UpdateFailed", kUnknownMessage.arg("Depot at http://depot:8080/x: unreachable")},
        {"message first, then the lists",
         resultBlock("Installation Result",
                     "   Message: The update completed successfully, but the system needs to be rebooted for the changes "
                     "to be effective.\n   Reboot Required: true\n"
                         + vibLists()),
         1, "SystemResetRequired", ""},
        {"lists first, reboot after them",
         resultBlock("Installation Result",
                     "   Components Installed: Tesk-nicdrv_2.0.1-1OEM.800\n   Components Removed: Tesk-nicdrv_1.9.0-1OEM.800\n"
                     "   Components Skipped:\n   Message: Operation finished successfully.\n   Reboot Required: true\n"
                     "   DPU Results:\n"),
         1, "SystemResetRequired", ""},
        {"unindented lines", "Installation Result\nMessage: Host is not changed.\nReboot Required: false\nVIBs Installed:\n", 2,
         "Success", ""},
        {"lines without a colon and empty lines",
         "Installation Result\n\n   Message: Operation finished successfully.\n   see the log\n\n   Reboot Required: true\n", 1,
         "SystemResetRequired", ""},
        {"CRLF line ends",
         "Installation Result\r\n   Message: Operation finished successfully.\r\n   Reboot Required: true\r\n   VIBs Removed:\r\n",
         1, "SystemResetRequired", ""},
        {"signer error under a header with a leading blank",
         " [InstallationError]\n ('Tesk_bootbank_nicdrv_2.0.1-1OEM', 'Could not find a trusted signer: self signed')\n"
         " See the host log for details.\n",
         100, "UpdateInvalidFile", ""},
        {"signer error in another case", "[InstallationError]\n Package check: could NOT find A Trusted Signer.\n", 100,
         "UpdateInvalidFile", ""},
        {"signer error broken over two lines",
         "[InstallationError]\n ('Tesk_bootbank_nicdrv_2.0.1-1OEM', 'Could not find a\n   trusted signer: chain too short')\n",
         100, "UpdateInvalidFile", ""},
        {"other installation error", "[InstallationError]\n No room left on the boot bank for Tesk_bootbank_nicdrv.\n", 7,
         "UpdateFailed", "ESXCLI console output has an unknown installation error"},
        {"acceptance-level dependency error",
         "[DependencyError]\n Tesk_bootbank_nicdrv is community supported, below the host's level.\n"
         " Change the host acceptance level to install it.\n",
         6, "UpdateDependencyFailure", ""},
        {"missing requirement",
         " [DependencyError]\n Tesk_bootbank_nicdrv needs vmkapi_2_9_0_0, which nothing on the host provides.\n", 7,
         "UpdateFailed", "ESXCLI console output has an unknown dependency error"},
        {"downgrade error", "[ComponentDowngradeError]\n Tesk-nicdrv 2.0.1 is installed; 1.9.0 would be a downgrade.\n", 3,
         "UpdateFailed", ""},
        {"downgrade error with attribute lines",
         "[ComponentDowngradeError]\n Message: Operation finished successfully.\n Reboot Required: true\n", 3, "UpdateFailed",
         ""},
    };
}

std::vector<OutputCase> allCases()
{
    std::vector<OutputCase> cases = formCases();
    for (const OutputCase &c : messageCases())
        cases.push_back(c);
    return cases;
}

class InstallOutput : public ::testing::TestWithParam<OutputCase>
{
protected:
    CLogCapture m_log;
    CEsxcliOutputParser m_parser;
};

TEST_P(InstallOutput, GivesItsCodeIdentifierAndError)
{
    const OutputCase &c = GetParam();
    m_parser.reset();
    ASSERT_EQ(m_parser.parse(c.text, CEsxcliOutputParser::kInstallOutput), 0);
    int code = -5;
    QString identifier;
    ASSERT_EQ(m_parser.getResult(code, identifier), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(identifier, c.identifier);
    const QStringList errors = m_log.messagesOf(CLogger::Error);
    if (c.error.isEmpty()) {
        EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
        return;
    }
    EXPECT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(m_log.contains(CLogger::Error, c.error)) << errors.join('\n').toStdString();
    EXPECT_TRUE(m_log.contains(CLogger::Info, "ESXCLI console output is : " + c.text.trimmed()));
}

INSTANTIATE_TEST_SUITE_P(Outputs, InstallOutput, ::testing::ValuesIn(allCases()));

TEST(InstallOutputLines, LinesWithoutAColonAreIgnoredAndLogged)
{
    CLogCapture log;
    CEsxcliOutputParser parser;
    parser.parse("Installation Result\n\n   Message: Operation finished successfully.\n   see   the log\n", 0);
    EXPECT_TRUE(log.messagesOf(CLogger::Info).contains("Ignoring line []"));
    EXPECT_TRUE(log.messagesOf(CLogger::Info).contains("Ignoring line [see the log]"));
}

TEST(InstallOutputLines, ALaterLineReplacesAnEarlierOne)
{
    CEsxcliOutputParser parser;
    parser.parse("Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: true\n"
                 "   Reboot Required: false\n",
                 0);
    int code = -1;
    QString identifier;
    parser.getResult(code, identifier);
    EXPECT_EQ(code, 0);
}

TEST(ParserResult, PresentOnlyBetweenAParseAndTheNextReset)
{
    CEsxcliOutputParser parser;
    int code = 42;
    QString identifier = "untouched";
    EXPECT_EQ(parser.getResult(code, identifier), 1);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(identifier, "untouched");

    parser.parse("Installation Result\n   Message: Host is not changed.\n", 0);
    EXPECT_EQ(parser.getResult(code, identifier), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(identifier, "Success");

    parser.reset();
    code = 42;
    identifier = "untouched";
    EXPECT_EQ(parser.getResult(code, identifier), 1);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(identifier, "untouched");
}

TEST(ParserResult, AnotherComponentTypeIsRefused)
{
    CLogCapture log;
    CEsxcliOutputParser parser;
    EXPECT_EQ(parser.parse("Installation Result\n   Message: Host is not changed.\n", 1), 1);
    EXPECT_TRUE(log.contains(CLogger::Error, "ESXCLI console output from an unknown component type is provided"));
    int code = 42;
    QString identifier;
    EXPECT_EQ(parser.getResult(code, identifier), 1);
}

struct CodeCase
{
    int code;
    const char *identifier;
};

class FirmwareCode : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(FirmwareCode, GivesTheIdentifierOfTheCode)
{
    CEsxcliOutputParser parser;
    // The header of a downgrade error never reaches the code of a package: the reset clears it.
    parser.parse("[ComponentDowngradeError]\n Tesk-nicdrv would be downgraded.\n", 0);
    parser.reset();
    QString identifier;
    parser.setResultType(GetParam().code, identifier);
    EXPECT_EQ(identifier, GetParam().identifier);
    int code = -1;
    QString stored;
    EXPECT_EQ(parser.getResult(code, stored), 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, FirmwareCode,
                         ::testing::Values(CodeCase{0, "Success"}, CodeCase{1, "SystemResetRequired"},
                                           CodeCase{2, "AlreadyUpToDate"}, CodeCase{3, "AlreadyUpToDate"},
                                           CodeCase{4, "UpdateFailed"}, CodeCase{5, "UpdateCancelled"},
                                           CodeCase{6, "UpdateDependencyFailure"}, CodeCase{8, "UpdateFailed"},
                                           CodeCase{100, "InternalError"}, CodeCase{-1, "UpdateFailed"}));

TEST(FirmwareCodeAfterParse, TheStoredCodeIsThePackages)
{
    CEsxcliOutputParser parser;
    parser.parse("Installation Result\n   Message: Operation finished successfully.\n", 0);
    QString identifier;
    parser.setResultType(5, identifier);
    int code = -1;
    QString stored;
    ASSERT_EQ(parser.getResult(code, stored), 0);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(stored, "UpdateCancelled");
}

struct NameVersionCase
{
    const char *label;
    const char *text;
    const char *version;
    // The name found, or null when none is (the name argument then keeps its value).
    const char *name;
};

std::ostream &operator<<(std::ostream &out, const NameVersionCase &c)
{
    return out << c.label;
}

class ComponentQuery : public ::testing::TestWithParam<NameVersionCase>
{
};

TEST_P(ComponentQuery, GivesNameAndVersion)
{
    const NameVersionCase &c = GetParam();
    CLogCapture log;
    QString name = "kept";
    EXPECT_EQ(CEsxcliOutputParser::parseComponentNameVersion(c.text, name), c.version);
    const QStringList errors = log.messagesOf(CLogger::Error);
    if (c.name) {
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(errors.isEmpty());
        EXPECT_TRUE(log.contains(CLogger::Info,
                                 QString("Component name is %1 and displayversion is %2").arg(c.name, c.version)));
        return;
    }
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(errors, QStringList{"Component name or version could not be parsed"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ComponentQuery,
    ::testing::Values(
        NameVersionCase{"name before version",
                        "Component.Info.Name.string=esxbundle\nComponent.Info.DisplayVersion.string=1.2.3.5-1OEM\n",
                        "1.2.3.5-1OEM", "esxbundle"},
        NameVersionCase{"version before name",
                        "Component.Info.DisplayVersion.string=1.2.3.5-1OEM\nComponent.Info.Name.string=esxbundle\n",
                        "1.2.3.5-1OEM", "esxbundle"},
        NameVersionCase{"among other lines",
                        "Component.Info.Vendor.string=Tesk\nComponent.Info.DisplayName.string=Tesk NIC driver\n"
                        "Component.Info.Name.string=esxbundle\nComponent.Info.Version.string=1.2.3.5-1OEM.700\n"
                        "Component.Info.DisplayVersion.string=1.2.3.5-1OEM\n",
                        "1.2.3.5-1OEM", "esxbundle"},
        NameVersionCase{"value up to the next equals sign", "Component.Info.Name.string=esx=bundle\nDisplayVersion=2.0=x\n",
                        "2.0", "esx"},
        NameVersionCase{"later version replaces earlier",
                        "DisplayVersion=1.0\nDisplayVersion=2.0\nComponent.Info.Name.string=esxbundle\nDisplayVersion=3.0\n",
                        "2.0", "esxbundle"},
        NameVersionCase{"name line without a value, then one with",
                        "Component.Info.Name.string\nComponent.Info.DisplayVersion.string=1.0\n"
                        "Component.Info.Name.string=esxbundle\n",
                        "1.0", "esxbundle"},
        NameVersionCase{"second piece DisplayName is no name line",
                        "Component.DisplayName.string=esxbundle\nComponent.Info.DisplayVersion.string=1.0\n", "1.0", nullptr},
        NameVersionCase{"fewer than three pieces is no name line",
                        "Component.Name=esxbundle\nComponent.Info.DisplayVersion.string=1.0\n", "1.0", nullptr},
        NameVersionCase{"third piece must be Name whole",
                        "Component.Info.Names.string=esxbundle\nComponent.Info.DisplayVersion.string=1.0\n", "1.0", nullptr},
        NameVersionCase{"name but no version", "Component.Info.Name.string=esxbundle\n", "", nullptr},
        NameVersionCase{"nothing at all", "", "", nullptr}));

} // namespace
