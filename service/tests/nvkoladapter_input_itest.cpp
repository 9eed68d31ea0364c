// The update manager's input text and argument list by operation, build, settings, version,
// credentials and TPM; the encrypted file and its key; and the refusal of a value that would add
// lines to the input file.
#include "nvkoladapter_operations_support.h"

#include <QRegularExpression>

using namespace operationstest;

namespace {

class InputFile : public CKolOperationsTest
{
protected:
    // The text with %S the staging directory, %P the source path, %I the input file of the
    // operation, %D the StagingDirectory setting.
    QString expand(QString text, const QString &operation) const
    {
        return text.replace("%I", inputFile(operation.toLower().toLatin1().constData()))
            .replace("%S", m_staging)
            .replace("%P", m_source)
            .replace("%D", kStagingSetting);
    }
};

// Compares both outputs whole, so a surplus line, a missing one and a changed order fail alike,
// without a file having to be decrypted.
TEST_F(InputFile, TheTextAndTheArgumentsOfEachCase)
{
    struct Row
    {
        const char *operation;
        bool debranded;
        const char *settings;
        const char *version;
        const char *credentials; // "both", "user" or ""
        bool tpm;
        const char *text;
        const char *arguments;
    };
    const char *stage = "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
                        "REPORTDIR=%S";
    // Starts with a line break because the stage text ends without one; the second makes the blank
    // line before the section. The password holds a space and an equals sign to show that it is
    // written unquoted and unescaped.
    const QString block = "\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\nTESK_USERNAME=admin\n"
                          "TESK_PASSWORD=pa ss=word\n[END]";
    // Kept in a named string because the rows store bare pointers: c_str() of a temporary would
    // dangle once the table is built.
    const std::string stageBlock = (QString(stage) + block).toStdString();
    const std::string tpmStage = (QString("TPMBYPASS=YES\n") + stage).toStdString();
    // The TPM rule changes with the version: 7.4 adds -tpmbypass, 7.5 adds -ignore_tpm, and 7.6,
    // 8.1 and an unknown version put TPMBYPASS=YES in the text instead. The target block appears
    // with 8.1 and both credentials; with 8.0, or with the user alone, it is left out. S with F
    // gives FORCEALL=YES in place of the two single options. Verify drops FORCEALL, REWRITE,
    // DOWNGRADE and the warnings flag but keeps ROMONLY.
    const Row rows[] = {
        {"Stage", false, "", "8.0.0", "", false, stage, "-overridedb -inputfileenc %I"},
        {"Stage", true, "", "8.0.0", "", false,
         "DEBUGLOGDIR=%D/koldebuglogdir\nSILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\n"
         "ONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=%S",
         "-overridedb -inputfileenc %I"},
        {"Stage", true, "E", "8.0.0", "", false,
         "DEBUGLOGDIR=%S\nSILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\n"
         "ONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=%S",
         "-overridedb -inputfileenc %I"},
        {"Deploy", false, "", "8.0.0", "", false, "SILENT=YES\nSOURCEPATH=%P", "-inputfileenc %I"},
        {"Deploy", false, "X", "8.0.0", "", false, "SILENT=YES\nSOURCEPATH=%P\nONFAILEDDEPENDENCY=OMITCOMPONENT",
         "-inputfileenc %I"},
        {"Deploy", false, "W", "8.0.0", "", false, "SILENT=YES\nSOURCEPATH=%P", "-ignore_warnings -inputfileenc %I"},
        {"Deploy", false, "FR", "8.0.0", "", false, "SILENT=YES\nSOURCEPATH=%P\nROMONLY=YES\nREWRITE=YES",
         "-inputfileenc %I"},
        {"Stage", false, "SFD", "8.0.0", "", false,
         "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
         "REPORTDIR=%S\nFORCEALL=YES\nDOWNGRADE=YES",
         "-overridedb -inputfileenc %I"},
        {"Stage", false, "SR", "8.0.0", "", false,
         "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
         "REPORTDIR=%S\nSOFTWAREONLY=YES\nREWRITE=YES",
         "-overridedb -inputfileenc %I"},
        {"Verify", false, "SFRD", "8.0.0", "", false,
         "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=%S",
         "-inputfileenc %I"},
        {"Verify", false, "RD", "8.0.0", "", false,
         "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=%S",
         "-inputfileenc %I"},
        {"Verify", false, "FW", "8.0.0", "", false,
         "SILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
         "REPORTDIR=%S\nROMONLY=YES",
         "-inputfileenc %I"},
        {"Stage", false, "", "8.1.0", "both", false, stageBlock.c_str(), "-overridedb -inputfileenc %I"},
        {"Stage", false, "", "8.0.0", "both", false, stage, "-overridedb -inputfileenc %I"},
        {"Stage", false, "", "8.1.0", "user", false, stage, "-overridedb -inputfileenc %I"},
        {"Stage", false, "", "7.4.0", "", true, stage, "-tpmbypass -overridedb -inputfileenc %I"},
        {"Stage", false, "", "7.4.0", "", false, stage, "-overridedb -inputfileenc %I"},
        {"Stage", false, "", "7.5.0", "", true, stage, "-ignore_tpm -overridedb -inputfileenc %I"},
        {"Deploy", false, "W", "7.5.0", "", true, "SILENT=YES\nSOURCEPATH=%P",
         "-ignore_tpm -ignore_warnings -inputfileenc %I"},
        {"Stage", false, "", "8.1.0", "", true, tpmStage.c_str(), "-overridedb -inputfileenc %I"},
        {"Stage", false, "", "", "", true, tpmStage.c_str(), "-overridedb -inputfileenc %I"},
        {"Verify", false, "", "7.6.0", "", true,
         "TPMBYPASS=YES\nSILENT=YES\nSOURCEPATH=%P\nDRYRUN=YES\nCOMBINED_REPORT=YES\n"
         "ONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=%S",
         "-inputfileenc %I"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.operation << (row.debranded ? " debranded" : " branded") << " ["
                                        << row.settings << "] " << row.version << " " << row.credentials
                                        << (row.tpm ? " tpm" : ""));
        settings(row.settings);
        tpm(row.tpm);
        const QString credentials = row.credentials;
        CNVKOLAdapter &kol = makeAdapter(row.debranded, row.version, credentials.isEmpty() ? QString() : "admin",
                                         credentials == "both" ? "pa ss=word" : QString());
        QStringList arguments;
        QString text;
        // Runs first because it fills both outputs from the front: TPMBYPASS=YES must be the first
        // line of the text, and -ignore_tpm stands ahead of -overridedb. Calling it after the
        // other two would fail the TPM rows.
        kol.applyTpmBypass(arguments, text);
        text += kol.prepareInputFileContents(row.operation);
        kol.buildArgumentList(arguments, inputFile(QString(row.operation).toLower().toLatin1().constData()),
                              row.operation);
        EXPECT_EQ(text.toStdString(), expand(row.text, row.operation).toStdString());
        EXPECT_EQ(arguments, expand(row.arguments, row.operation).split(' '));
    }
    EXPECT_TRUE(
        logged(CLogger::Info, "Additional information required by KOL to run in Tesk High Security Mode is added"));
    EXPECT_TRUE(logged(CLogger::Info, QString("TEMP path is empty passing %1 as debuglogdir").arg(m_staging)));
    EXPECT_TRUE(logged(CLogger::Info, "Path for kol debug log directory: /koldebuglogdir"));
    EXPECT_TRUE(logged(CLogger::Info, "TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    EXPECT_TRUE(logged(CLogger::Info, "Added TPMBYPASS=YES in the inputfile"));
    EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::prepareInputFileContents():"));
    // The text is logged before the target block; the password never.
    EXPECT_TRUE(logged(CLogger::Info, "KOL input file content is " + expand(stage, "Stage")));
    EXPECT_FALSE(log->entries().join('\n').contains("pa ss=word"));
}

TEST_F(InputFile, TheFileHoldsTheEncryptedTextAndTheKeyGoesToTheStandardInput)
{
    tpm(false);
    CNVKOLAdapter &kol = makeAdapter(true, "8.1.0", "admin", "Pw-7781-secret");
    // Set after makeAdapter, which sets a scenario of its own for the version query.
    m_kol->setScenario(QJsonObject{{"report", QJsonObject{{"place", "none"}}}});
    HIntentList components;
    bool self = false;
    QString selfFile;
    QStringList keys;
    QStringList files;
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(kol.stage(components, self, selfFile, 20000), RunGeneralFailure) << "no report";
        QFile file(inputFile("stage"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        files << QString::fromLatin1(file.readAll());
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(files.last()).hasMatch());
        const QJsonObject record = runs(true).last();
        EXPECT_TRUE(record.value("keyValid").toBool());
        EXPECT_TRUE(record.value("keyEnded").toBool());
        keys << record.value("key").toString();
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(keys.last()).hasMatch());
        // Ends at the closing tag, so padding or a line break left after decryption would fail
        // here.
        EXPECT_TRUE(
            record.value("input").toString().endsWith("TESK_USERNAME=admin\nTESK_PASSWORD=Pw-7781-secret\n[END]"));
        EXPECT_TRUE(record.value("input").toString().startsWith("DEBUGLOGDIR="));
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(files[0], files[1]) << "each run overwrites the file";
    // A copy under a longer name, such as one with a number or suffix, would raise the count to 2.
    EXPECT_EQ(QDir(m_staging).entryList({"stageinputfile*"}, QDir::Files | QDir::Hidden).size(), 1);
    // Flushed before the search, since a secret still waiting in a buffer would not be found.
    globalLogger()->flushAuditLog();
    for (const QString &secret : {QString("Pw-7781-secret"), keys[0], keys[1]}) {
        EXPECT_FALSE(log->entries().join('\n').contains(secret));
        EXPECT_FALSE(COutsideLogs::anyContains(secret));
    }
    // A line known to be there shows that the capture works, without which the absences above
    // would prove nothing.
    EXPECT_TRUE(COutsideLogs::anyContains("KOL return code while stage is : 5"));
}

// Puts a second option inside a value: "x", a line break and DOWNGRADE=YES would turn into two
// lines of the input file, the second an option of its own. Four places times three characters,
// less the two NUL credentials, make ten cases.
TEST_F(InputFile, AValueThatWouldAddLinesIsRefusedBeforeAnythingIsWritten)
{
    tpm(false);
    // The NUL is built from a QChar because a string literal would end at it and give an empty
    // string.
    const QString breaks[] = {"\n", "\r", QString(QChar(0))};
    enum Where { Password, UserName, StagingSetting, SourcePath };
    const std::pair<Where, const char *> places[] = {{Password, "TESK_PASSWORD"},
                                                     {UserName, "TESK_USERNAME"},
                                                     {StagingSetting, "DEBUGLOGDIR"},
                                                     {SourcePath, "SOURCEPATH"}};
    for (const auto &place : places) {
        for (const QString &lineBreak : breaks) {
            SCOPED_TRACE(testing::Message() << place.second << " " << int(lineBreak[0].unicode()));
            // The controller adapter keeps a credential only up to its first NUL.
            if ((place.first == Password || place.first == UserName) && lineBreak[0].isNull())
                continue;
            QFile::remove(inputFile("stage"));
            const QString value = "x" + lineBreak + "DOWNGRADE=YES";
            settings("", "OS Administrator", place.first == StagingSetting ? value.toStdString() : kStagingSetting);
            // Debranded and 8.1 together bring DEBUGLOGDIR and the target block into the text, so
            // that the four values under test reach it. The other three values stay plain, so the
            // message has one key to name.
            CNVKOLAdapter &kol =
                makeAdapterFor(place.first == SourcePath ? value : m_source, true, "8.1.0",
                               place.first == UserName ? value : "admin", place.first == Password ? value : "secret");
            const int callsBefore = m_kol->records().size();
            HIntentList components;
            bool self = false;
            QString selfFile;
            EXPECT_EQ(kol.stage(components, self, selfFile, 20000), RunFailed);
            EXPECT_FALSE(QFileInfo::exists(inputFile("stage")));
            EXPECT_EQ(m_kol->records().size(), callsBefore) << "no run";
            const QStringList errors = log->messagesOf(CLogger::Error);
            ASSERT_FALSE(errors.isEmpty());
            EXPECT_EQ(errors.last(), QString("The value of %1 for the KOL input file holds a line break or NUL; "
                                             "KOL is not run")
                                         .arg(place.second));
            EXPECT_FALSE(log->entries().join('\n').contains("DOWNGRADE")) << "the value is not logged";
        }
    }
}

} // namespace
