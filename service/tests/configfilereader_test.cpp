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

bool readText(const QByteArray &text, HIntentList &entries, bool quiet = true, QString *read = nullptr)
{
    QTemporaryDir directory;
    const QString path = directory.path() + QStringLiteral("/c.dat");
    if (read)
        *read = path;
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

// The reader would skip these lines as comments or trim them.
TEST(ConfigFileReaderValues, CommentLikeOrPaddedValuesAreNotReadable)
{
    for (const char *value : {"#maintenance-window", "//var/tmp/s9", " padded", "padded ", "\tpadded"})
        EXPECT_FALSE(isReadableConfigValue(KeywordRebootMessage, QLatin1String(value))) << value;
    EXPECT_TRUE(isReadableConfigValue(KeywordRebootMessage, QStringLiteral("a # b // c")));
}

// A refused value reaches the log masked when it can carry credentials, else cut short.
TEST(ConfigFileReaderFailures, ARefusedValueIsLoggedMaskedOrShort)
{
    const QString masked = QStringLiteral("Parameter value <********> for parameter BASELINEURI is invalid");
    struct Case
    {
        QByteArray text;
        QString message;
    };
    const Case cases[] = {
        {"[<BASELINEURI>]\nhttps://admin:Secr3tPW2@h/x.img\n", masked},
        {"[<BASELINEURI>]\nftp://admin:Secr3tPW2@h/x.iso\n", masked},
        {"[<REBOOTMESSAGE>]\n" + QByteArray(300, 'm') + "\n",
         "Parameter value " + QString(32, 'm') + "... for parameter REBOOTMESSAGE is invalid"},
    };
    for (const Case &c : cases) {
        CLogCapture log;
        HIntentList entries;
        EXPECT_FALSE(readText(c.text, entries));
        EXPECT_TRUE(log.contains(CLogger::Info, c.message)) << log.entries().join('\n').toStdString();
        EXPECT_FALSE(log.entries().join('\n').contains(QStringLiteral("Secr3tPW2")));
    }
}

TEST(ConfigFileReaderFailures, AnOversizedFileOrLineIsRefusedWithAnError)
{
    const QByteArray line(8 * 1024, 'm');
    struct Case
    {
        const char *name;
        QByteArray text;
        bool read;
        QString error;
    };
    const Case cases[] = {
        {"a line of 8 KiB", "[<SAVELOGS>]\ntrue\n# " + line.left(line.size() - 2) + "\n", true, QString()},
        {"a longer line", "[<SAVELOGS>]\ntrue\n# " + line + "\n", false,
         "Line 3 of config file %1 has more than 8192 characters"},
        {"a file of 1 MiB", "[<SAVELOGS>]\ntrue\n" + QByteArray(1024 * 1024 - 18, '\n'), true, QString()},
        {"a larger file", "[<SAVELOGS>]\ntrue\n" + QByteArray(1024 * 1024 - 17, '\n'), false,
         "Config file %1 has 1048577 bytes, more than the 1048576 a config file may have"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CLogCapture log;
        HIntentList entries;
        QString path;
        EXPECT_EQ(readText(c.text, entries, true, &path), c.read);
        EXPECT_EQ(described(entries), c.read ? QStringList{"SAVELOGS 11 true"} : QStringList());
        if (!c.read) {
            EXPECT_TRUE(log.contains(CLogger::Error, c.error.arg(path))) << log.entries().join('\n').toStdString();
        }
        EXPECT_LT(log.entries().join('\n').size(), 1024) << "nothing of the line in the log";
    }
}

} // namespace
