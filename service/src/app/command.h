// Settings keywords and the checks of their values, callable without a command object.
#pragma once

#include <QString>

#include <initializer_list>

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

// True when the value is acceptable for the keyword of that index; a refused value is reported
// through printAndLogMessage. Keywords without a rule accept any value.
bool validateSettingValue(int keywordIndex, QString &value, bool quiet);

// Whether the text equals one of the words, without regard to case.
bool isOneOfWords(const QString &text, const char *const *first, const char *const *last);

inline bool isOneOfWords(const QString &text, std::initializer_list<const char *> words)
{
    return isOneOfWords(text, words.begin(), words.end());
}

// Prints the message as one console line unless quiet, and logs it at INFO.
void printAndLogMessage(const QString &message, bool quiet);
