// The configuration file's reader: comments, keyword and value lines, the keyword tables, the value
// check and the failures, each logged at INFO.
#include "namespaces_logcapture.h"

#include "config/configfilereader.h"

#include "consoleoutput.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char *name;
    const char *text;
    bool read;
    QStringList entries; // "KEYWORD index value"
    QString message;     // the INFO entry of a failure
};

class ConfigFileReader : public ::testing::TestWithParam<Case>
{
};

QStringList described(const HIntentList &entries)
{
    QStringList texts;
    bool ok = false;
    for (const HSharedPtr &entry : entries)
        texts << entry->getString(QStringLiteral("parameter_name"), ok) + QLatin1Char(' ')
                     + QString::number(entry->getLongLong(QStringLiteral("parameter_index"), ok)) + QLatin1Char(' ')
                     + entry->getString(QStringLiteral("parameter_value"), ok);
    return texts;
}

bool readText(const QByteArray &text, HIntentList &entries, bool quiet = true)
{
    QTemporaryDir directory;
    const QString path = directory.path() + QStringLiteral("/c.dat");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    file.close();
    SettingsKeywordTable publicTable;
    SettingsKeywordTable internalTable;
    initSettingsKeywordTables(publicTable, internalTable);
    return readConfigFile(path, publicTable, internalTable,
                          [quiet](int index, QString &value) { return validateSettingValue(index, value, quiet); },
                          entries);
}

TEST_P(ConfigFileReader, ReadsByItsRules)
{
    const Case &c = GetParam();
    CLogCapture log;
    HIntentList entries;
    EXPECT_EQ(readText(c.text, entries), c.read);
    EXPECT_EQ(described(entries), c.entries);
    if (!c.message.isEmpty()) {
        EXPECT_TRUE(log.contains(CLogger::Info, c.message)) << log.entries().join('\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigFileReader,
    ::testing::Values(
        Case{"LowerCaseKeyword", "[<mode>]\nautodeploy\n", true, {"MODE 2 autodeploy"}, {}},
        Case{"Comments", "  # note\n// x\n\n[<SAVELOGS>]\n  true  \n", true, {"SAVELOGS 11 true"}, {}},
        Case{"KeywordWithComment", "[<MODE>] # x\n", false, {}, "Parameter followed by multiple values"},
        Case{"ValueFirst", "true\n[<SAVELOGS>]\ntrue\n", false, {}, "Parameter followed by multiple values"},
        Case{"UnknownKeyword", "[<SAVELOGS>]\ntrue\n[<foo>]\nx\n", false, {}, "Parameter name FOO is invalid"},
        Case{"EmptyKeyword", "[< >]\nx\n", false, {}, "Parameter name is an empty string; config file incorrect"},
        Case{"TwoValues", "[<SAVELOGS>]\ntrue\nfalse\n", false, {}, "Parameter followed by multiple values"},
        Case{"EmptyValueDropped", "[<REBOOTMESSAGE>]\n\n[<SAVELOGS>]\ntrue\n", true, {"SAVELOGS 11 true"}, {}},
        Case{"KeywordAtTheEnd", "[<SAVELOGS>]\ntrue\n[<MODE>]\n", true, {"SAVELOGS 11 true"}, {}},
        Case{"DuplicatesInOrder", "[<MODE>]\nautostage\n[<REQUESTSTATUS>]\nIdle\n[<MODE>]\nOnDemand\n", true,
             {"MODE 2 autostage", "REQUESTSTATUS 19 Idle", "MODE 2 OnDemand"}, {}},
        Case{"ValueAsRead", "[<REBOOTALLOWED>]\nyes\n", true, {"REBOOTALLOWED 23 yes"}, {}},
        Case{"InvalidValue", "[<SAVELOGS>]\ntrue\n[<POLLINGINTERVALINMINUTES>]\n1\n", false, {},
             "Parameter value 1 for parameter POLLINGINTERVALINMINUTES is invalid"},
        Case{"CrLfLines", "[<SAVELOGS>]\r\ntrue\r\n", true, {"SAVELOGS 11 true"}, {}},
        Case{"OnlyComments", "# a\n\n// b\n", true, {}, {}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(ConfigFileReaderFailures, UnopenableFileFailsWithItsMessage)
{
    CLogCapture log;
    SettingsKeywordTable publicTable;
    SettingsKeywordTable internalTable;
    initSettingsKeywordTables(publicTable, internalTable);
    HIntentList entries{HSharedPtr::create()};
    EXPECT_FALSE(readConfigFile(QStringLiteral("/nonexistent/c.dat"), publicTable, internalTable,
                                [](int, QString &) { return true; }, entries));
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_TRUE(log.contains(CLogger::Info, QStringLiteral("File read operation failed")));
}

TEST(ConfigFileReaderFailures, ValueCheckPrintsItsMessageUnlessQuiet)
{
    CLogCapture log;
    HIntentList entries;
    for (bool quiet : {true, false}) {
        const QByteArray console =
            standardOutputOf([&] { EXPECT_FALSE(readText("[<MODE>]\nsometimes\n", entries, quiet)); });
        EXPECT_EQ(console.contains("Invalid options: Supported values are OnDemand"), !quiet);
    }
    EXPECT_TRUE(log.contains(CLogger::Info, "Parameter value sometimes for parameter MODE is invalid"));
}

TEST(ConfigFileReaderValues, ReadableValues)
{
    EXPECT_TRUE(isReadableConfigValue(KeywordRebootMessage, QString()));
    EXPECT_TRUE(isReadableConfigValue(KeywordRebootDelay, QStringLiteral("60")));
    EXPECT_FALSE(isReadableConfigValue(KeywordRebootDelay, QStringLiteral("-3276890")));
    EXPECT_FALSE(isReadableConfigValue(KeywordVynCompName, QStringLiteral("a\nb")));
    EXPECT_FALSE(isReadableConfigValue(KeywordRebootMessage, QStringLiteral("[<X>]")));
    EXPECT_TRUE(isReadableConfigValue(KeywordBaselineUri, QStringLiteral("https://<********>h/k.iso")));
}

} // namespace
