// One parsed command and its command tree; the settings keywords and the checks of their values,
// callable without a command object.
#pragma once

#include "hintent/chintent.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <initializer_list>

class CVYNMetadataInterface;

// The number of each command, as the parser, the parameter checks, the dispatcher and the factory know it.
enum CommandIndex {
    CommandNone = 0,
    CommandHelp = 1,
    CommandStatus = 2,
    CommandStage = 3,
    CommandDeploy = 4,
    CommandDeployReboot = 5,
    CommandSet = 6,
    CommandImportConfig = 7,
    CommandExportConfig = 8,
    CommandRegister = 9,
    CommandDeregister = 10,
    CommandClearStaging = 11,
    CommandActivate = 12,
    CommandStop = 13,
    CommandStart = 14,
    CommandVersion = 15,
    CommandDeployFinish = 16,
    CommandVerify = 17,
    CommandRecovery = 18,
    CommandIsSelfUpdate = 19,
    CommandConfigure = 20,
    CommandScheduledDeploy = 21,
    CommandImportKeys = 22,
    CommandImportConfigFromKdp = 23,
    CommandUnused = 24,
    CommandTeskQueuedUpdate = 25,
    CommandClearTeskCreds = 26,
    CommandAddCertificate = 27,
    CommandClearCertificate = 28
};

// The number of each settings keyword, as SET, the configuration files and the namespace checks use it.
enum SettingsKeywordIndex {
    KeywordPollingIntervalInMinutes = 1,
    KeywordMode = 2,
    KeywordStagingDirectory = 3,
    KeywordForce = 4,
    KeywordIgnoreWarnings = 5,
    KeywordOptionalComponents = 6,
    KeywordAction = 7,
    KeywordRebootMessage = 8,
    KeywordRebootDelay = 9,
    KeywordBaselineUri = 10,
    KeywordSaveLogs = 11,
    KeywordStageRetryCount = 12,
    KeywordTpmBypassFlag = 13,
    KeywordOperationRequestor = 14,
    KeywordIsSelfUpdate = 15,
    KeywordSelfUpdateStatus = 16,
    KeywordVynCompName = 17,
    KeywordNvkolPid = 18,
    KeywordRequestStatus = 19,
    KeywordBaselineVersion = 20,
    KeywordInstallStageOccurredMode = 21,
    KeywordVerify = 22,
    KeywordRebootAllowed = 23,
    KeywordEnableTeskQueuedUpdates = 24,
    KeywordTeskUserName = 25,
    KeywordTeskPassword = 26,
    KeywordDirectDeploy = 27,
    KeywordTeskCertificate = 28,
    KeywordUpdateSubOperationAllowed = 29
};

using SettingsKeywordTable = QHash<QString, int>;

// Empties the public table, then enters the keywords a user may set into it and the keywords of
// agent states, which only a configuration import writes, into the internal table.
void initSettingsKeywordTables(SettingsKeywordTable &publicTable, SettingsKeywordTable &internalTable);

// True when the value is acceptable for the keyword of that index, after normalising it in place; a
// refused value is reported through printAndLogMessage. Keywords without a rule accept any value.
bool validateSettingValue(int keywordIndex, QString &value, bool quiet);

// Whether a configuration import may pass over a refused value of this keyword: `allow` for the
// internal keywords of agent states, false for all others.
bool isInternalSettingKeyword(int keywordIndex, const QString &value, bool allow);

// The comma-separated list checks of the installation options and the optional components.
bool normaliseInstallationOptions(QString &value);
bool normaliseOptionalComponents(const QString &value);

// Whether the text equals one of the words, without regard to case.
bool isOneOfWords(const QString &text, const char *const *first, const char *const *last);

inline bool isOneOfWords(const QString &text, std::initializer_list<const char *> words)
{
    return isOneOfWords(text, words.begin(), words.end());
}

// Prints the message as one console line unless quiet, and logs it at INFO.
void printAndLogMessage(const QString &message, bool quiet);

// Command-line text fit for a log entry: the value of every TESKPASSWORD piece becomes asterisks and
// the user information of every http or https address the mask.
QString maskCommandText(const QString &text);
// The arguments masked one by one and joined with blanks: the whole value of an argument that is a
// TESKPASSWORD piece goes, blanks included.
QString maskArguments(const QStringList &arguments);

// Whether the host's operating system is ESXi 7.0.0, set once at start.
bool isEsxi700Host();
void setEsxi700Host(bool esxi700);

class CCommand
{
public:
    CCommand(int commandIndex, const QString &commandWord, const QString &parameterText,
             CVYNMetadataInterface *metadataInterface);
    ~CCommand();
    CCommand(const CCommand &) = delete;
    CCommand &operator=(const CCommand &) = delete;

    // Starts a new command: the tree and the parameters built before are dropped.
    void initialize(int commandIndex, const QString &commandWord, const QString &parameterText);
    void buildParameterIntent(const QString &name, const QString &value);
    void buildCommandIntent();
    // The check of the command's parameter text; on success the command tree has been built.
    bool validateParameters();

    // The command tree; it has a "command_name" only when the check succeeded.
    HSharedPtr commandIntent() const { return m_commandIntent; }

private:
    struct CPiece
    {
        QString name; // upper-cased
        QString value;
        bool hasValue = false;
    };
    QList<CPiece> pieces() const;
    bool validateByIndex();
    bool validateNoParameters();
    bool validateNamedParameters(const QStringList &allowedNames);
    bool validateParametersSetCommand();
    bool validateParametersExportConfigCommand();
    bool validateFileNameParameter();
    bool validateParametersVersionCommand();
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersTeskQueuedUpdateCommand();
    bool validateReturnCodeParameters(const QString &checkName);

    int m_commandIndex = 0;
    int m_currentParameterIndex = -1;
    [[maybe_unused]] CVYNMetadataInterface *m_metadataInterface = nullptr;
    QString m_commandWord;
    QString m_parameterText;
    SettingsKeywordTable m_publicKeywords;
    SettingsKeywordTable m_internalKeywords;
    HSharedPtr m_parametersIntent;
    HSharedPtr m_commandIntent;
};
