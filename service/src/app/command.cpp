/*
 * Judges the parameter text of one command and, if it is acceptable, builds the intent tree that
 * describes the command. The constructor or initialize() stores the text and starts empty trees;
 * validateParameters() then picks a check by command number. The checks enter accepted parameters
 * through buildParameterIntent() and finish with buildCommandIntent(), so a refused command may
 * leave parameters behind but gets no name. SET sends its values through validateSettingValue(),
 * whose rules are free functions that work without a command object. The masking functions prepare
 * command text for the log, and one process-wide host flag closes three commands.
 */
#include "app/command.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// Compared with QString::size(), so it counts UTF-16 code units; a message of exactly 256 units
// passes.
const int kMaxRebootMessageLength = 256;
// Fixed width, so the mask does not show how long the password was.
const char kPasswordMask[] = "********";

// False until setEsxi700Host() sets it; while true, validateByIndex() refuses the register, start
// and stop commands whatever their parameters are.
bool g_esxi700Host = false;

struct CKeyword
{
    const char *word;
    int index;
};

// The words must be upper-case: pieces() upper-cases names before the lookup and a QHash key
// matches exactly, so SET would not find a mixed-case word.
const CKeyword kPublicKeywords[] = {
    {"POLLINGINTERVALINMINUTES", KeywordPollingIntervalInMinutes},
    {"MODE", KeywordMode},
    {"STAGINGDIRECTORY", KeywordStagingDirectory},
    {"FORCE", KeywordForce},
    {"IGNOREWARNINGS", KeywordIgnoreWarnings},
    {"OPTIONALCOMPONENTS", KeywordOptionalComponents},
    {"ACTION", KeywordAction},
    {"REBOOTMESSAGE", KeywordRebootMessage},
    {"REBOOTDELAY", KeywordRebootDelay},
    {"BASELINEURI", KeywordBaselineUri},
    {"SAVELOGS", KeywordSaveLogs},
    {"STAGERETRYCOUNT", KeywordStageRetryCount},
    {"TPMBYPASSFLAG", KeywordTpmBypassFlag},
    {"INSTALLSTAGEOCCURREDMODE", KeywordInstallStageOccurredMode},
    {"REBOOTALLOWED", KeywordRebootAllowed},
    {"ENABLETESKQUEUEDUPDATES", KeywordEnableTeskQueuedUpdates},
    {"TESKUSERNAME", KeywordTeskUserName},
    {"TESKPASSWORD", KeywordTeskPassword},
    {"TESKCERTIFICATE", KeywordTeskCertificate}};

// These go into a separate table. SET looks names up in the public table alone, so a user who
// names one of these gets a refused command.
const CKeyword kInternalKeywords[] = {
    {"OPERATIONREQUESTOR", KeywordOperationRequestor},
    {"ISSELFUPDATE", KeywordIsSelfUpdate},
    {"SELFUPDATESTATUS", KeywordSelfUpdateStatus},
    {"VYNCOMPNAME", KeywordVynCompName},
    {"NVKOLPID", KeywordNvkolPid},
    {"REQUESTSTATUS", KeywordRequestStatus},
    {"BASELINEVERSION", KeywordBaselineVersion},
    {"VERIFY", KeywordVerify},
    {"DIRECTDEPLOY", KeywordDirectDeploy},
    {"UPDATESUBOPERATIONALLOWED", KeywordUpdateSubOperationAllowed}};

// listMessage() fills %1 to %6 in this order, so adding or removing a word also means changing the
// message text in checkSettingValue().
const std::initializer_list<const char *> kInstallationOptions = {"DOWNGRADE", "REWRITE", "FIRMWARE",
                                                                   "SOFTWARE",  "ALL",     "None"};
const std::initializer_list<const char *> kOptionalComponents = {"SNMP", "QDA", "WBEM", "None"};

bool isBaselineUri(const QString &value)
{
    // "None" stands for no address and is accepted in any case. Otherwise both the scheme and the
    // ending must fit, so an empty value or a query behind the .iso is refused.
    if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return true;
    return (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
           && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// The check's answer; a refusal leaves its message.
bool verdict(bool accepted, QString &message, const QString &refusal)
{
    // Written on refusal alone. A check that returns false without passing through here leaves the
    // message empty, and validateSettingValue() then reports nothing.
    if (!accepted)
        message = refusal;
    return accepted;
}

bool isInRange(const QString &value, int low, int high, QString &message)
{
    // toInt() gives 0 for text that is no number or does not fit an int, so "abc" against 2-1440
    // is judged as 0 and refused. Both ends belong to the range.
    const int number = value.toInt();
    return verdict(number >= low && number <= high, message,
                   QStringLiteral("Invalid options: Value given is out of range (%1-%2)").arg(low).arg(high));
}

bool isTrueOrFalse(const QString &value, QString &message)
{
    return verdict(isOneOfWords(value, {"TRUE", "FALSE"}), message,
                   QStringLiteral("Invalid options: Supported values are true or false"));
}

// Every comma-separated piece, none trimmed and empty ones kept, must be one of the words.
bool isListOfWords(const QString &value, std::initializer_list<const char *> words)
{
    // An empty value splits into one empty piece, which matches no word; it is therefore refused
    // and does not slip through all_of() as an empty list.
    const QStringList pieces = value.split(QLatin1Char(','));
    return std::all_of(pieces.begin(), pieces.end(),
                       [&words](const QString &piece) { return isOneOfWords(piece, words); });
}

QString listMessage(const char *text, std::initializer_list<const char *> words)
{
    // arg() replaces the lowest-numbered marker still present, so the words land in list order:
    // for the optional components %1 becomes SNMP and %4 becomes None. The text needs one marker
    // per word.
    QString message = QLatin1String(text);
    for (const char *word : words)
        message = message.arg(QLatin1String(word));
    return message;
}

bool isRebootAllowedValue(QString &value, QString &message)
{
    // Yes and No are translated before the shared check, which knows just true and false. "yes" is
    // thus stored as "True", while a typed "TRUE" keeps its spelling.
    if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0)
        value = QStringLiteral("True");
    else if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0)
        value = QStringLiteral("False");
    return isTrueOrFalse(value, message);
}

bool isInstallStageOccurredMode(const QString &value)
{
    // An empty value is valid here. No message is set, so a refusal is silent.
    return value.isEmpty()
           || isOneOfWords(value, {"None", "DeployedInAutoMode", "DeployedInOnDemandMode", "StagedInAutoMode",
                                   "StagedInOnDemandMode", "StagedInOnDemandTeskQueuedMode",
                                   "StagedInAutoTeskQueuedMode", "DeployedInOnDemandTeskQueuedMode",
                                   "DeployedInAutoTeskQueuedMode"});
}

// The check of one keyword's value; a refusal leaves its message, empty for a silent refusal.
bool checkSettingValue(int keywordIndex, QString &value, QString &message)
{
    // The installation options and the reboot permission may rewrite the value; the other cases
    // judge it as it stands.
    switch (keywordIndex) {
    case KeywordPollingIntervalInMinutes: return isInRange(value, 2, 1440, message);
    case KeywordMode:
        return verdict(isOneOfWords(value, {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"}), message,
                       QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"));
    case KeywordStagingDirectory:
        return verdict(!value.isEmpty(), message,
                       QStringLiteral("Invalid options: Staging directory path cannot be empty"));
    case KeywordForce:
        return verdict(normaliseInstallationOptions(value), message,
                       listMessage("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6",
                                   kInstallationOptions));
    case KeywordIgnoreWarnings:
    case KeywordSaveLogs:
    case KeywordTpmBypassFlag:
    case KeywordEnableTeskQueuedUpdates: return isTrueOrFalse(value, message);
    case KeywordOptionalComponents:
        return verdict(normaliseOptionalComponents(value), message,
                       listMessage("Invalid options: Supported values are %1, %2, %3, or %4", kOptionalComponents));
    case KeywordAction:
        return verdict(isOneOfWords(value, {"yes", "no", "IFNEEDED", "ALWAYS", "NEVER"}), message,
                       QStringLiteral("Invalid options: Supported values for rebootaction are Always, Never or IfNeeded"));
    case KeywordRebootMessage:
        return verdict(value.size() <= kMaxRebootMessageLength, message,
                       QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                           .arg(kMaxRebootMessageLength));
    case KeywordRebootDelay: return isInRange(value, 60, 3600, message);
    case KeywordBaselineUri:
        return verdict(isBaselineUri(value), message,
                       QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso"));
    case KeywordStageRetryCount: return isInRange(value, 0, 10, message);
    case KeywordInstallStageOccurredMode: return isInstallStageOccurredMode(value);
    case KeywordRebootAllowed: return isRebootAllowedValue(value, message);
    // Keywords without a case, the credentials among them, accept any value. A new keyword that
    // needs a rule must get a case above, or its values pass unchecked.
    default: return true;
    }
}

} // namespace

void initSettingsKeywordTables(SettingsKeywordTable &publicTable, SettingsKeywordTable &internalTable)
{
    publicTable.clear();
    for (const CKeyword &keyword : kPublicKeywords)
        publicTable.insert(QLatin1String(keyword.word), keyword.index);
    // This table is not emptied first, but insert() replaces the number of a key already present,
    // so a second fill adds no duplicates.
    for (const CKeyword &keyword : kInternalKeywords)
        internalTable.insert(QLatin1String(keyword.word), keyword.index);
}

bool isOneOfWords(const QString &text, const char *const *first, const char *const *last)
{
    // Compares the whole text without trimming, so "ALL " does not match "ALL". An empty range of
    // words answers false.
    return std::any_of(first, last, [&text](const char *word) {
        return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    });
}

void printAndLogMessage(const QString &message, bool quiet)
{
    if (!quiet)
        CGlobal::printMessage(message, true);
    VYN_LOG(CLogger::Info, message);
}

bool validateSettingValue(int keywordIndex, QString &value, bool quiet)
{
    // The check works on a copy, so a refused value stays as the caller passed it. An accepted one
    // may come back changed: "software,all" for keyword 4 returns as "ALL".
    QString checked = value;
    QString message;
    if (!checkSettingValue(keywordIndex, checked, message)) {
        if (!message.isEmpty())
            printAndLogMessage(message, quiet);
        return false;
    }
    value = checked;
    return true;
}

bool isInternalSettingKeyword(int keywordIndex, const QString &, bool allow)
{
    // Covers the numbers 14 to 20 and 22, so the enum order matters. Number 21 between them is a
    // public keyword and stays out. 27 and 29 are in the internal table but answer false here, so
    // `allow` has no effect on them.
    const bool internal = (keywordIndex >= KeywordOperationRequestor && keywordIndex <= KeywordBaselineVersion)
                          || keywordIndex == KeywordVerify;
    return internal && allow;
}

bool normaliseInstallationOptions(QString &value)
{
    if (!isListOfWords(value, kInstallationOptions))
        return false;
    // One ALL anywhere makes the other entries redundant: "firmware,all" becomes "ALL". A list
    // without it keeps its case, order and repeats.
    if (value.split(QLatin1Char(',')).contains(QLatin1String("ALL"), Qt::CaseInsensitive))
        value = QStringLiteral("ALL");
    return true;
}

bool normaliseOptionalComponents(const QString &value)
{
    // Judges without rewriting, unlike the installation options, so the value is stored as typed.
    return isListOfWords(value, kOptionalComponents);
}

namespace {

// A piece naming TESKPASSWORD with a value keeps the name and gets the mask for the whole value.
// White space before the name counts as the parser's trimming drops it.
bool maskPasswordPiece(QString &piece)
{
    static const QLatin1String kPasswordName("TESKPASSWORD=");
    int start = 0;
    while (start < piece.size() && piece.at(start).isSpace())
        ++start;
    // The length test comes first so that mid() stays inside the text, and it passes over
    // "TESKPASSWORD=" with no value, where there is nothing to mask. The name has 13 characters:
    // "teskpassword=ab" has 15 and becomes the typed name followed by the asterisks.
    if (piece.size() - start <= kPasswordName.size()
        || QStringView(piece).mid(start, kPasswordName.size()).compare(kPasswordName, Qt::CaseInsensitive) != 0)
        return false;
    piece = piece.left(start + kPasswordName.size()) + QLatin1String(kPasswordMask);
    return true;
}

} // namespace

QString maskCommandText(const QString &text)
{
    // Splitting and joining at the same single blank preserves runs of blanks, because the empty
    // pieces between them are joined back.
    QStringList pieces = text.split(QLatin1Char(' '));
    for (QString &piece : pieces) {
        if (!maskPasswordPiece(piece))
            piece = CGlobal::maskedUri(piece);
    }
    return pieces.join(QLatin1Char(' '));
}

QString maskArguments(const QStringList &arguments)
{
    QStringList masked;
    // A copy, because maskPasswordPiece() edits its argument. The whole argument is tried first:
    // if "TESKPASSWORD=a b" were split at the blank, "b" would remain readable. The condition is
    // evaluated before either branch, so the first branch already yields the masked text.
    for (QString argument : arguments)
        masked << (maskPasswordPiece(argument) ? argument : maskCommandText(argument));
    return masked.join(QLatin1Char(' '));
}

bool isEsxi700Host()
{
    return g_esxi700Host;
}

void setEsxi700Host(bool esxi700)
{
    g_esxi700Host = esxi700;
}

// The interface pointer is stored but not owned; the destructor does not delete it. Setup is left
// to initialize(), so that one object can take a further command later.
CCommand::CCommand(int commandIndex, const QString &commandWord, const QString &parameterText,
                   CVYNMetadataInterface *metadataInterface)
    : m_metadataInterface(metadataInterface)
{
    initialize(commandIndex, commandWord, parameterText);
}

CCommand::~CCommand()
{
    m_publicKeywords.clear();
}

void CCommand::initialize(int commandIndex, const QString &commandWord, const QString &parameterText)
{
    m_commandIndex = commandIndex;
    m_commandWord = commandWord;
    m_parameterText = parameterText;
    // -1 means that no settings keyword applies. SET replaces it piece by piece; parameters of
    // other commands are entered with -1.
    m_currentParameterIndex = -1;
    // Fresh trees carry no "command_name", so a refused command cannot look accepted because an
    // earlier one on the same object was.
    m_parametersIntent = HSharedPtr(new CHIntent());
    m_commandIntent = HSharedPtr(new CHIntent());
    // Just SET looks keywords up; the other checks compare with fixed names.
    if (commandIndex == CommandSet)
        initSettingsKeywordTables(m_publicKeywords, m_internalKeywords);
}

void CCommand::buildParameterIntent(const QString &name, const QString &value)
{
    const QString member = QStringLiteral("parameter");
    // The list is set up with the first parameter and the size test spares it from being set anew
    // for later ones. A command without parameters has no "parameter" list at all.
    if (m_parametersIntent->listSize(member) <= 0)
        m_parametersIntent->setHIntentList(member, HIntentList(), true);
    CHIntent parameter;
    parameter.setString(QStringLiteral("parameter_name"), name);
    parameter.setString(QStringLiteral("parameter_value"), value);
    // Taken from the member, not from an argument, so SET has to assign it before calling:
    // "MODE=AutoStage" is entered with 2.
    parameter.setLongLong(QStringLiteral("parameter_index"), m_currentParameterIndex);
    m_parametersIntent->appendToHIntentList(member, &parameter, true);
}

void CCommand::buildCommandIntent()
{
    // The name is what marks the command as accepted, so this may run only after the checks have
    // passed. A second call writes the same values again.
    m_commandIntent->setString(QStringLiteral("command_name"), m_commandWord);
    m_commandIntent->setLongLong(QStringLiteral("command_index"), m_commandIndex);
    if (m_parametersIntent)
        m_commandIntent->setHIntent(QStringLiteral("parameters"), m_parametersIntent, true);
    m_commandIntent->setClassName(QStringLiteral("command"));
}

// The parameter text split at every blank and each piece at its first "=": a value keeps every
// further "=", so that a password or an address holding one reaches the command whole.
QList<CCommand::CPiece> CCommand::pieces() const
{
    QList<CPiece> result;
    // split() gives at least one piece even for an empty text: one without name or value. Double
    // or trailing blanks produce such pieces too, and the name tests of SET, configuration and key
    // import refuse them.
    for (const QString &text : m_parameterText.split(QLatin1Char(' '))) {
        CPiece piece;
        // For "teskpassword=a=b" the index is 12, giving the name TESKPASSWORD and the value
        // "a=b". "FORCE=" has an empty value but sets hasValue, which tells it from a bare
        // "FORCE".
        const int equals = text.indexOf(QLatin1Char('='));
        piece.hasValue = equals >= 0;
        piece.name = (piece.hasValue ? text.left(equals) : text).toUpper();
        if (piece.hasValue)
            piece.value = text.mid(equals + 1);
        result.append(piece);
    }
    return result;
}

bool CCommand::validateParameters()
{
    if (m_commandIndex == CommandStatus)
        VYN_LOG(CLogger::Info, QStringLiteral("Inside the validate parameter check for status"));
    return validateByIndex();
}

bool CCommand::validateByIndex()
{
    // Upper-case to match the names from pieces(), because contains() compares with regard to
    // case.
    static const QStringList credentials{"TESKUSERNAME", "TESKPASSWORD", "TESKCERTIFICATE"};
    switch (m_commandIndex) {
    case CommandHelp:
    case CommandDeregister:
    case CommandIsSelfUpdate:
    case CommandImportConfigFromKdp:
    case CommandClearTeskCreds:
    case CommandClearCertificate: return validateNoParameters();
    // The host test stands first, so on that system the command is refused before its tree gets a
    // name.
    case CommandRegister: return !isEsxi700Host() && validateNoParameters();
    case CommandStatus: return validateNamedParameters(QStringList{"SERVERSETTINGS"} + credentials);
    case CommandStage: return validateNamedParameters(QStringList{"SIMULATE"} + credentials);
    case CommandDeploy:
        return validateNamedParameters(QStringList{"SIMULATE", "NOAUTOVERIFY", "OFFLINEHIGHSECURITY"} + credentials);
    case CommandDeployReboot: return validateNamedParameters(QStringList{"NOAUTOVERIFY"} + credentials);
    case CommandClearStaging: return validateNamedParameters({"TESKUSERNAME", "TESKPASSWORD"});
    case CommandActivate:
    case CommandVerify: return validateNamedParameters(QStringList{"FORCE"} + credentials);
    case CommandStop:
    case CommandStart: return !isEsxi700Host() && validateNamedParameters(credentials);
    case CommandSet: return validateParametersSetCommand();
    case CommandImportConfig:
    case CommandAddCertificate: return validateFileNameParameter();
    case CommandExportConfig: return validateParametersExportConfigCommand();
    case CommandVersion: return validateParametersVersionCommand();
    case CommandDeployFinish: return validateParametersInstallFinishCommand();
    case CommandConfigure: return validateParametersConfigureCommand();
    case CommandImportKeys: return validateParametersImportKeysCommand();
    case CommandTeskQueuedUpdate: return validateParametersTeskQueuedUpdateCommand();
    // Numbers without a case, such as 18 and 21, are refused. A new command needs a case here
    // before it can be accepted.
    default: return false;
    }
}

bool CCommand::validateNoParameters()
{
    // The text is not trimmed, so a single blank already counts as a parameter.
    if (!m_parameterText.isEmpty())
        return false;
    buildCommandIntent();
    return true;
}

bool CCommand::validateNamedParameters(const QStringList &allowedNames)
{
    if (m_parameterText.isEmpty())
        return validateNoParameters();
    bool valid = true;
    // An unknown name does not end the loop: known parameters are still entered, but the command
    // stays nameless. Values are not judged, so "SIMULATE=x" is entered with "x".
    for (const CPiece &piece : pieces()) {
        if (allowedNames.contains(piece.name))
            buildParameterIntent(piece.name, piece.value);
        else
            valid = false;
    }
    if (valid)
        buildCommandIntent();
    return valid;
}

bool CCommand::validateParametersSetCommand()
{
    bool valid = true;
    // An unknown keyword lets the loop go on, so a bad value further along is still reported; a
    // missing "=" or a refused value ends it at once. For "FOO=1 MODE=bad", FOO spoils the result
    // and MODE then prints its message.
    for (const CPiece &piece : pieces()) {
        const auto keyword = m_publicKeywords.constFind(piece.name);
        if (keyword == m_publicKeywords.constEnd()) {
            valid = false;
            continue;
        }
        if (!piece.hasValue)
            return false;
        // Must precede buildParameterIntent(), which records this number with the parameter.
        m_currentParameterIndex = keyword.value();
        QString value = piece.value;
        if (!validateSettingValue(keyword.value(), value, false))
            return false;
        // The normalised value is entered, not the typed one. Trimming follows the check, so the
        // rules see the value with any tabs around it.
        buildParameterIntent(piece.name, value.trimmed());
    }
    if (valid)
        buildCommandIntent();
    return valid;
}

bool CCommand::validateFileNameParameter()
{
    // The whole text is the path, not cut by pieces(), so a file name may contain blanks.
    // Existence is tested on the host path, while the path as typed is entered.
    const QString path = m_parameterText.trimmed();
    if (path.isEmpty() || !QFileInfo::exists(CGlobal::hostPath(path)))
        return false;
    buildParameterIntent(QStringLiteral("FILENAME"), path);
    buildCommandIntent();
    return true;
}

bool CCommand::validateParametersExportConfigCommand()
{
    const QString path = m_parameterText.trimmed();
    bool created = true;
    // An empty path is valid and is entered as an empty FILENAME. Otherwise a missing directory is
    // created during this check: for "/a/b/conf" that is "/a/b". A relative name is tested by its
    // own directory and created by the absolute one.
    if (!path.isEmpty()) {
        const QFileInfo file(path);
        if (!QFileInfo::exists(CGlobal::hostPath(file.path()))) {
            VYN_LOG(CLogger::Info, QStringLiteral("Absolute path of the file is %1").arg(file.absolutePath()));
            created = CGlobal::makePath(QDir(), CGlobal::hostPath(file.absolutePath()));
            VYN_LOG(CLogger::Info, created ? QStringLiteral("Successfully created the location provided")
                                           : QStringLiteral("Could not create the provided location"));
        }
    }
    // Entered even if the directory could not be created; the refusal shows in the missing command
    // name.
    buildParameterIntent(QStringLiteral("FILENAME"), path);
    if (!created)
        return false;
    buildCommandIntent();
    return true;
}

bool CCommand::validateParametersVersionCommand()
{
    if (m_parameterText.isEmpty())
        return validateNoParameters();
    if (m_parameterText.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return false;
    // The word becomes the parameter's name, in the case it was typed, with a null value.
    buildParameterIntent(m_parameterText, QString());
    buildCommandIntent();
    return true;
}

bool CCommand::validateParametersConfigureCommand()
{
    // The first unsuitable piece ends the check. An empty text is refused as well, since its one
    // piece has no name.
    for (const CPiece &piece : pieces()) {
        if (piece.name == QLatin1String("OPTIONS")) {
            // A substring test in any case, so one value may name both: "bios,localstorage"
            // passes.
            if (piece.value.isEmpty() || (!piece.value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive)
                                          && !piece.value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive)))
                return false;
            buildParameterIntent(piece.name, piece.value.trimmed());
        } else if (piece.name == QLatin1String("SERVERSETTINGS") || piece.name == QLatin1String("STAGE")) {
            // Used as plain switches: a value given with them is dropped.
            buildParameterIntent(piece.name, QString());
        } else {
            return false;
        }
    }
    buildCommandIntent();
    return true;
}

bool CCommand::validateParametersImportKeysCommand()
{
    for (const CPiece &piece : pieces()) {
        // DIR with an existing path is the one form allowed, and an empty text fails on the
        // missing name. The parameter is entered as IMPORTKEYS, so readers of the tree must look
        // for that name.
        if (piece.name != QLatin1String("DIR") || piece.value.isEmpty()
            || !QFileInfo::exists(CGlobal::hostPath(piece.value)))
            return false;
        buildParameterIntent(QStringLiteral("IMPORTKEYS"), piece.value);
    }
    buildCommandIntent();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    // Shares its rules with the queued update; the name passed on serves the log line alone.
    return validateReturnCodeParameters(QStringLiteral("validateParametersInstallFinishCommand"));
}

bool CCommand::validateParametersTeskQueuedUpdateCommand()
{
    return validateReturnCodeParameters(QStringLiteral("validateParametersTeskQueuedUpdateCommand"));
}

// The "vynreturncode" pieces of DEPLOYFINISH and of the queued update; the last piece decides.
bool CCommand::validateReturnCodeParameters(const QString &checkName)
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("Inside %1 rest of the command %2").arg(checkName, maskCommandText(m_parameterText)));
    bool valid = false;
    for (const CPiece &piece : pieces()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Parameter name %1").arg(piece.name));
        if (piece.name != QLatin1String("VYNRETURNCODE")) {
            // Succeeds just when the whole text is empty, which makes both commands valid without
            // parameters. With other text it gives false, yet a later return code sets true again:
            // "FOO vynreturncode=0" passes and "vynreturncode=0 FOO" fails.
            valid = validateNoParameters();
            continue;
        }
        // A return code without a value ends the check at once, whatever came before it.
        if (piece.value.isEmpty())
            return false;
        VYN_LOG(CLogger::Info, QStringLiteral("Parameter value %1").arg(piece.value));
        buildParameterIntent(piece.name, piece.value.trimmed());
        valid = true;
    }
    if (valid)
        buildCommandIntent();
    return valid;
}
