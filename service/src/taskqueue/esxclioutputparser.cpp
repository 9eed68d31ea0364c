/*
 * Reduces esxcli's install text to a code and identifier pair, first by its opening line and then
 * by a few known phrases. parse() runs three steps over shared members in a fixed order: the first
 * line becomes m_header, the lines after it become either m_attributes or m_errorText depending on
 * that header, and classifyMessage() sets the result from them. getResult() hands the pair out
 * afterwards. Attributes can carry over from one parse to the next, so reset() belongs before each
 * parse of a reused object.
 */
#include "taskqueue/esxclioutputparser.h"

#include "constants/constants.h"
#include "logger/logger.h"

#include <QStringList>

namespace {

// Values of the header table.
enum Header {
    HeaderResultWithColon = 0,
    HeaderResult = 1,
    HeaderInstallationError = 2,
    HeaderDependencyError = 3,
    HeaderDowngradeError = 4,
};

// Headers are looked up after simplified(), and the table minds case, so the header texts need
// single blanks, none at either end, and the exact case of the output.
const char kResultHeaderWithColon[] = "Installation Result:";
const char kResultHeader[] = "Installation Result";
const char kInstallationErrorHeader[] = "[InstallationError]";
const char kDependencyErrorHeader[] = "[DependencyError]";
const char kDowngradeErrorHeader[] = "[ComponentDowngradeError]";
const char kMessage[] = "Message";
const char kRebootRequired[] = "Reboot Required";
const char kHostNotChanged[] = "Host is not changed";
const char kOperationFinished[] = "Operation finished successfully";
const char kUpdateCompleted[] = "update completed successfully";
const char kNoTrustedSigner[] = "Could not find a trusted signer";
const char kChangeAcceptanceLevel[] = "change the host acceptance level";

// Headers whose following lines are name/value attributes; compared without regard to case.
bool isResultBlock(const QString &header)
{
    for (const char *name : {kResultHeaderWithColon, kResultHeader, kDowngradeErrorHeader}) {
        if (header.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool containsText(const QString &text, const char *part)
{
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
}

// The identifier of a firmware package's return code.
const char *identifierOfCode(int code)
{
    // These numbers are not ResultCode values: 3 means up to date here but DowngradeError in
    // parse(). A code without a case, such as 4 or 7, counts as a failed update.
    switch (code) {
    case 0:
        return vynconst::kResultSuccess;
    case 1:
        return vynconst::kResultSystemResetRequired;
    case 2:
    case 3:
        return vynconst::kResultAlreadyUpToDate;
    case 5:
        return vynconst::kResultCancelled;
    case 6:
        return vynconst::kResultDependencyFailure;
    case 100:
        return vynconst::kResultInternalError;
    default:
        return vynconst::kResultUpdateFailed;
    }
}

// A line such as "Component.Info.Name.string=value": its third "."-separated piece is "Name".
bool isNameLine(const QString &line)
{
    if (!line.contains(QLatin1String("Name")))
        return false;
    // Comparing the whole piece keeps out keys that merely contain the word: a third piece
    // "DisplayName" passes the check above and is refused here.
    const QStringList pieces = line.split(QLatin1Char('.'));
    return pieces.size() >= 3 && pieces.at(2) == QLatin1String("Name");
}

QString valueOf(const QString &line)
{
    // Takes the text between the first and second "=", so "a=b=c" gives "b". Without any "=" the
    // value is empty, which the caller treats as not found.
    return line.section(QLatin1Char('='), 1, 1);
}

} // namespace

CEsxcliOutputParser::CEsxcliOutputParser()
    : m_headerTable{{QLatin1String(kResultHeaderWithColon), HeaderResultWithColon},
                    {QLatin1String(kResultHeader), HeaderResult},
                    {QLatin1String(kInstallationErrorHeader), HeaderInstallationError},
                    {QLatin1String(kDependencyErrorHeader), HeaderDependencyError},
                    {QLatin1String(kDowngradeErrorHeader), HeaderDowngradeError}}
{
}

void CEsxcliOutputParser::reset()
{
    m_header.clear();
    m_attributes.clear();
    m_errorText.clear();
    // Makes getResult() answer 1 until the next parse(), so the kept code and identifier cannot
    // pass for a new result.
    m_resultPresent = false;
}

int CEsxcliOutputParser::parse(const QString &consoleText, int componentType)
{
    if (componentType != kInstallOutput) {
        VYN_LOG(CLogger::Error, QStringLiteral("ESXCLI console output from an unknown component type is provided"));
        return 1;
    }
    // Set before anything is classified: empty or unknown text still yields a result, code 7, and
    // parse() still returns 0.
    m_resultPresent = true;
    m_consoleOutput = consoleText.trimmed();
    parseHeader();
    parseInstallationResult();
    classifyMessage();
    return 0;
}

int CEsxcliOutputParser::getResult(int &resultCode, QString &resultIdentifier) const
{
    // 0 says only that an output was parsed; a failed install also comes back as 0, with the
    // failure in resultCode.
    if (!m_resultPresent)
        return 1;
    resultCode = m_resultCode;
    resultIdentifier = m_resultIdentifier;
    return 0;
}

void CEsxcliOutputParser::setResultType(int resultCode, QString &resultIdentifier)
{
    setResult(resultCode, identifierOfCode(resultCode));
    resultIdentifier = m_resultIdentifier;
}

QString CEsxcliOutputParser::parseComponentNameVersion(const QString &keyValueText, QString &componentName)
{
    QString name;
    QString version;
    for (const QString &line : keyValueText.split(QLatin1Char('\n'))) {
        // The first non-empty name is kept, while the version may be overwritten until a name
        // turns up, so the two lines can come in either order.
        if (name.isEmpty() && isNameLine(line))
            name = valueOf(line);
        if (line.contains(QLatin1String("DisplayVersion")))
            version = valueOf(line);
        if (!name.isEmpty() && !version.isEmpty()) {
            componentName = name;
            VYN_LOG(CLogger::Info, QString("Component name is %1 and displayversion is %2").arg(name, version));
            return version;
        }
    }
    // At least one of the two is missing here. A version found without a name is still returned,
    // with componentName untouched, so callers have to test both.
    VYN_LOG(CLogger::Error, QStringLiteral("Component name or version could not be parsed"));
    return version;
}

void CEsxcliOutputParser::parseHeader()
{
    // Without a line break indexOf() gives -1 and left(-1) the whole text, so a one-line output is
    // its own header.
    m_header = m_consoleOutput.left(m_consoleOutput.indexOf(QLatin1Char('\n'))).simplified();
    if (m_headerTable.contains(m_header))
        return;
    // This result stands, because classifyMessage() finds no table entry for the header either and
    // changes nothing.
    setResult(NotRecognised, vynconst::kResultUpdateFailed);
    reportUnrecognised(QString("ESXCLI console output has an unknown header string = [%1]").arg(m_header));
}

void CEsxcliOutputParser::parseInstallationResult()
{
    const QStringList body = m_consoleOutput.split(QLatin1Char('\n')).mid(1);
    if (!isResultBlock(m_header)) {
        // Line breaks become single blanks, so a phrase wrapped over two lines is still found by
        // containsText().
        m_errorText = body.join(QLatin1Char('\n')).simplified();
        m_attributes.clear();
        return;
    }
    for (const QString &line : body) {
        const QString simplified = line.simplified();
        const int colon = simplified.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            VYN_LOG(CLogger::Info, QString("Ignoring line [%1]").arg(simplified));
            continue;
        }
        // Only the first colon separates: "Message: a: b" is stored as "Message" with "a: b". A
        // repeated name keeps its last value.
        m_attributes.insert(simplified.left(colon).simplified(), simplified.mid(colon + 1).simplified());
    }
    m_errorText.clear();
}

void CEsxcliOutputParser::classifyMessage()
{
    switch (m_headerTable.value(m_header, -1)) {
    case HeaderResultWithColon:
    case HeaderResult:
        classifyResultBlock();
        return;
    case HeaderInstallationError:
        if (containsText(m_errorText, kNoTrustedSigner))
            return setResult(NoTrustedSigner, vynconst::kResultInvalidFile);
        setResult(NotRecognised, vynconst::kResultUpdateFailed);
        return reportUnrecognised(QStringLiteral("ESXCLI console output has an unknown installation error"));
    case HeaderDependencyError:
        if (containsText(m_errorText, kChangeAcceptanceLevel))
            return setResult(AcceptanceLevelError, vynconst::kResultDependencyFailure);
        setResult(NotRecognised, vynconst::kResultUpdateFailed);
        return reportUnrecognised(QStringLiteral("ESXCLI console output has an unknown dependency error"));
    case HeaderDowngradeError:
        // The header alone decides; the attributes read from this block are not consulted.
        return setResult(DowngradeError, vynconst::kResultUpdateFailed);
    default:
        return;
    }
}

void CEsxcliOutputParser::classifyResultBlock()
{
    const QString message = m_attributes.value(QLatin1String(kMessage));
    // A missing attribute reads as an empty string and therefore as no reboot.
    const bool reboot =
        m_attributes.value(QLatin1String(kRebootRequired)).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    const char *changedIdentifier = reboot ? vynconst::kResultSystemResetRequired : vynconst::kResultSuccess;
    // A required reboot outranks the message: "Host is not changed" with "Reboot Required: true"
    // gives code 1, not 2.
    if (containsText(message, kHostNotChanged))
        return setResult(reboot ? RebootRequired : HostNotChanged, changedIdentifier);
    if (containsText(message, kOperationFinished) || containsText(message, kUpdateCompleted))
        return setResult(reboot ? RebootRequired : Installed, changedIdentifier);
    // A block without a "Message" line ends here too, since an empty text contains none of the
    // phrases.
    setResult(NotRecognised, vynconst::kResultUpdateFailed);
    reportUnrecognised(QString("ESXCLI console output Message string [%1] does not match known values").arg(message));
}

void CEsxcliOutputParser::setResult(int code, const char *identifier)
{
    m_resultCode = code;
    m_resultIdentifier = QString::fromLatin1(identifier);
}

void CEsxcliOutputParser::reportUnrecognised(const QString &error) const
{
    VYN_LOG(CLogger::Error, error);
    VYN_LOG(CLogger::Info, QString("ESXCLI console output is : %1").arg(m_consoleOutput));
}
