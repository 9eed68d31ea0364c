/*
 * Writes audit texts to syslog and to the blackbox, keeping one library session with a class, a
 * feeder handle and a set of code types. writeRecord() picks the outputs; a blackbox text is cut
 * into pieces by logRecord(), and logChunk() describes the code type to the feeder before it sends
 * each piece. m_initialized ties the steps together: a failed description clears it, and a later
 * write then sets the session up again. initialize() must have succeeded before a record can be
 * written, and releaseLibrary() ends the session.
 */
#include "platform/auditlog.h"

#include "global/global.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"

#include "blackbox.h"
#include "quibchannel.h"

#include <syslog.h>

namespace {

// The audit log's own entries carry no audit targets, so they never come back to it through
// the logger's audit buffers.
constexpr int kNoAuditTargets = -1;

// The do/while form makes the macro a single statement, so it can stand in an unbraced if/else as
// in logChunk().
#define AUDIT_LOG(level, message)                                                                          \
    do {                                                                                                   \
        if (CLogger *auditLogger_ = globalLogger())                                                        \
            auditLogger_->log(globalLogFilePath(), (level), __FILE__, __LINE__, (message), kNoAuditTargets); \
    } while (0)

const char kName[] = "VYN";
constexpr quint32 kFeederFlags = 0x02000000;
// Announced to the library when the feeder is registered; the text budget in logRecord() is chosen
// to stay below it.
constexpr int kRecordSize = 976;
constexpr int kDescriptionSize = 96;
// The name starts at byte 8 of a 96-byte description, so 87 bytes end at byte 94 and the last byte
// stays zero as the terminator.
constexpr int kNameBytes = 87;
// Marks a handle the library has refused, so that releaseLibrary() does not try to unregister it.
constexpr quint32 kLostFeeder = 0xFFFFFFFF;
constexpr int kInvalidHandle = 5;
// Any nonzero result counts as a failure, so this also serves as the result when no code type
// could be used.
constexpr int kNoCodeType = 1;

struct CField
{
    const char *name;
    int type; // 1 a zero-terminated text, 2 a fixed-size value
    int size;
};

// The order and sizes here must match the bytes logChunk() builds: two flag bytes, then the record
// id and the text, each ending in a zero byte. Event records have no flag bytes.
const CField kLogFields[] = {{"Installation Flags", 2, 2}, {"Installation GUID", 1, 0}, {"Installation Data", 1, 0}};
const CField kEventFields[] = {{"Installation GUID", 1, 0}, {"Event Data", 1, 0}};

bool isEventCode(int code)
{
    // These are the codes of the information, warning and critical types made in initialize(); the
    // two lists must agree, or a record would be described with the wrong fields.
    return code >= 2 && code <= 4;
}

int fieldCount(int code)
{
    return isEventCode(code) ? 2 : 3;
}

const CField &field(int code, int index)
{
    return isEventCode(code) ? kEventFields[index] : kLogFields[index];
}

QString resultLine(int code)
{
    // A negative code is a failure whatever its value. A code above 2 gives an empty string, which
    // leaves the base text as it is.
    if (code < 0)
        return QStringLiteral(" Installation Failed");
    switch (code) {
    case 0: return QStringLiteral(" Installation Success");
    case 1: return QStringLiteral(" Installation Success, Reboot Required");
    case 2: return QStringLiteral(" Installation not needed, Upto Date");
    default: return QString();
    }
}

int pieceFlag(int index, int count)
{
    // The last piece is tested first, so a text in one piece gets 3. Three pieces get 1, 2 and 3;
    // four get 1, 2, 2 and 3.
    if (index == count)
        return 3;
    return index == 1 ? 1 : 2;
}

// UTF-8 bytes of the character at i and the UTF-16 units it takes.
int characterBytes(const QString &text, int i, int &units)
{
    const ushort u = text.at(i).unicode();
    units = 1;
    // A surrogate pair is one character of 4 bytes and must stay together. A surrogate without its
    // partner falls through and is counted as 3 bytes.
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        units = 2;
        return 4;
    }
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

} // namespace

CAuditLog::CAuditLog()
{
    // The channel library is started before the blackbox session and stopped after it; the
    // destructor undoes the two in reverse order.
    QuibInitialize(nullptr);
    initialize();
}

CAuditLog::~CAuditLog()
{
    cleanup();
    QuibTerminate();
}

std::unique_ptr<CAuditLog::CCodeType> CAuditLog::createCodeType(int code, int severity, const char *name)
{
    // The braces follow the member order of CCodeType, which differs from the parameter order; the
    // new type starts as not registered.
    return std::unique_ptr<CCodeType>(new CCodeType{severity, QString::fromLatin1(name), code, false});
}

bool CAuditLog::initialize()
{
    // The types are made anew on each call, so they all have to be described again to the new
    // feeder. The old objects are destroyed here, so a pointer from chooseCodeType() must not be
    // kept across this call.
    m_componentInstallationType = createCodeType(1, 5, "VYN Component Installation Logs");
    m_onDemandType = createCodeType(6, 5, "VYN OnDemand Logs");
    m_serviceType = createCodeType(7, 5, "VYN Service Logs");
    m_installerType = createCodeType(8, 5, "VYN Installer Logs");
    m_criticalType = createCodeType(4, 1, "VYN Critical Event");
    m_warningType = createCodeType(3, 2, "VYN Warning Event");
    m_informationType = createCodeType(2, 3, "VYN Information Logs");
    m_initialized = false;
    releaseLibrary();

    // Set before the call, so that releaseLibrary() also ends the library use of an initialisation
    // that failed.
    m_libraryOpen = true;
    // Zero means failure for this call, while the feeder and describe calls below return zero for
    // success.
    if (InitBlackboxLibrary() == 0) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("InitBlackboxLibrary failed"));
        AUDIT_LOG(CLogger::Error, QStringLiteral("Initialize blackbox lib failed"));
        releaseLibrary();
        return false;
    }
    if (!allocateClass()) {
        AUDIT_LOG(CLogger::Error, QStringLiteral("NVVYN Allocation class Failed"));
        releaseLibrary();
        return false;
    }
    if (!registerFeeder()) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("Feeder Registration failed %1").arg(m_feederHandle));
        releaseLibrary();
        return false;
    }
    m_initialized = true;
    return true;
}

bool CAuditLog::allocateClass()
{
    const int number = AllocateBlackboxClass(kName);
    if (number == -1) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("AllocateBlackboxClass failed"));
        return false;
    }
    m_classNumber = static_cast<quint32>(number);
    return true;
}

bool CAuditLog::registerFeeder()
{
    uint32_t handle = 0;
    const int result =
        RegisterBlackboxFeeder(kName, static_cast<int>(m_classNumber), kFeederFlags, kRecordSize, &handle);
    // Stored before the result is checked. The local handle starts at 0, which releaseLibrary()
    // reads as no feeder to unregister.
    m_feederHandle = handle;
    if (result != 0) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("RegisterBlackboxFeeder failed %1").arg(result));
        return false;
    }
    return true;
}

// A failed initialisation, and one lost to a failed description, still hold a use of the
// library (and perhaps a feeder): they go back before the next one, so the library can close
// its channel and open a new one.
void CAuditLog::releaseLibrary()
{
    if (!m_libraryOpen)
        return;
    // The feeder is given back while the library is still open; a zero or lost handle is skipped,
    // but the library is terminated in either case.
    if (m_feederHandle != 0 && m_feederHandle != kLostFeeder) {
        const int result = UnregisterBlackboxFeeder(m_feederHandle);
        if (result != 0)
            AUDIT_LOG(CLogger::Info, QStringLiteral("UnregisterBlackboxFeeder failed %1").arg(result));
    }
    m_feederHandle = 0;
    TerminateBlackboxLibrary();
    m_libraryOpen = false;
}

void CAuditLog::cleanup()
{
    AUDIT_LOG(CLogger::Info, QStringLiteral("In cleanup of AuditLog"));
    releaseLibrary();
    m_initialized = false;
}

// Builds the fixed 96-byte block that describes a code type. Bytes not set here stay zero, and the
// class number and severity are cut to their low 8 and 4 bits.
QByteArray CAuditLog::codeDescription(const CCodeType &type) const
{
    QByteArray d(kDescriptionSize, '\0');
    d[0] = char(0x84);
    d[1] = char(m_classNumber & 0xFF);
    d[2] = char(type.code);
    d[4] = char(type.severity & 0x0F);
    d[6] = 1;
    const QByteArray name = type.name.toUtf8().left(kNameBytes);
    // As many bytes are replaced as are put in, so the block keeps its length.
    d.replace(8, name.size(), name);
    return d;
}

QByteArray CAuditLog::fieldDescription(const CCodeType &type, int index) const
{
    const CField &f = field(type.code, index);
    QByteArray d = codeDescription(type);
    d[0] = char(0x8C);
    d[3] = char(index);
    // The field type goes into the high four bits and the severity into the low four: type 2 with
    // severity 5 gives 16 * 2 + 5 = 37, or 0x25.
    d[4] = char(16 * f.type + (type.severity & 0x0F));
    d[5] = char(f.size);
    // The block still holds the code's name. Without clearing it, a shorter field name such as
    // "Event Data" would be followed by the rest of "VYN Critical Event".
    d.replace(8, kDescriptionSize - 8, QByteArray(kDescriptionSize - 8, '\0'));
    const QByteArray name = QByteArray(f.name).left(kNameBytes);
    d.replace(8, name.size(), name);
    return d;
}

// Describes the code first, then its fields in index order, then enables the code on the feeder,
// stopping at the first failure. Only a full pass sets registered.
void CAuditLog::describeCodeType(CCodeType *type)
{
    if (!type) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("bb init data object is NULL"));
        return;
    }
    const QByteArray code = codeDescription(*type);
    int result = DescribeBlackboxCode(m_feederHandle, kDescriptionSize, code.constData());
    if (result != 0)
        AUDIT_LOG(CLogger::Info, QStringLiteral("DescribeBlackboxCode failed %1").arg(result));
    bool described = result == 0;
    for (int index = 0; described && index < fieldCount(type->code); ++index)
        described = UploadFieldDescriptor(fieldDescription(*type, index));
    if (described) {
        result = SetBlackboxFeederCode(m_feederHandle, static_cast<uint32_t>(type->code));
        if (result != 0)
            AUDIT_LOG(CLogger::Info, QStringLiteral("SetBlackboxFeederCode failed %1").arg(result));
        described = result == 0;
    }
    if (described) {
        type->registered = true;
        return;
    }
    // Makes the next write set up the session again. registered is left alone, so a type that was
    // described once can still be used by logChunk() for the current piece.
    m_initialized = false;
    if (!type->registered)
        AUDIT_LOG(CLogger::Warn, QStringLiteral("Describe code failed."));
}

bool CAuditLog::UploadFieldDescriptor(const QByteArray &description)
{
    int result = DescribeBlackboxField(m_feederHandle, kDescriptionSize, description.constData());
    // A refused handle is replaced once: the class is allocated and a feeder registered again, and
    // the same description is sent to the new handle. Any other error is not retried.
    if (result == kInvalidHandle) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        m_feederHandle = kLostFeeder;
        if (!allocateClass()) {
            AUDIT_LOG(CLogger::Info, QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1")
                                         .arg(kInvalidHandle));
            return false;
        }
        if (!registerFeeder())
            return false;
        result = DescribeBlackboxField(m_feederHandle, kDescriptionSize, description.constData());
    }
    if (result != 0) {
        AUDIT_LOG(CLogger::Info, QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(result));
        return false;
    }
    return true;
}

// Maps a result code or log code to a code type and the message for its failure. For events, 0 and
// 2 give information, 1 gives warning and a negative code gives critical.
CAuditLog::CChoice CAuditLog::chooseCodeType(int code, bool event) const
{
    if (event) {
        if (code == 0)
            return {m_informationType.get(), "Registering VYN Code Type for success, failed"};
        if (code < 0)
            return {m_criticalType.get(), "Registering VYN Code Type for failure, failed"};
        if (code == 1)
            return {m_warningType.get(), "Registering VYN Code Type for non-critical, failed"};
        if (code == 2)
            return {m_informationType.get(), "Registering VYN Code Type for information, failed"};
        // Other event codes have no type. logChunk() then sends nothing and returns 1, and it
        // never reads the null message.
        return {nullptr, nullptr};
    }
    switch (code) {
    case 1:
        return {m_componentInstallationType.get(),
                "Registering VYN Code Type for component configuration log, failed"};
    case 7:
        // Log code 7 is split by how the program runs: code type 7 in service mode, 6 otherwise.
        if (CGlobal::isServiceMode())
            return {m_serviceType.get(), "Registering VYN Code Type for service log, failed"};
        return {m_onDemandType.get(), "Registering VYN Code Type for onDemand log, failed"};
    case 8:
        return {m_installerType.get(), "Registering VYN Code Type for Installer log, failed"};
    default:
        return {m_componentInstallationType.get(), "Registering VYN Code Type for Installation log, failed"};
    }
}

int CAuditLog::logChunk(int code, const QString &piece, const QString &recordId, int index, int count, bool event)
{
    QByteArray record;
    if (!event) {
        // These two bytes fill the "Installation Flags" field, with the piece's position in the
        // second one.
        record.append('\0');
        record.append(char(pieceFlag(index, count)));
    }
    record += recordId.toUtf8();
    record += '\0';
    record += piece.toUtf8();
    record += '\0';

    const CChoice choice = chooseCodeType(code, event);
    int result = kNoCodeType;
    if (choice.type) {
        // This may replace the feeder handle, so the handle is read from the member only
        // afterwards, when the data is logged.
        describeCodeType(choice.type);
        if (choice.type->registered)
            result = LogBlackboxData(m_feederHandle, record.constData(), record.size());
        else
            AUDIT_LOG(CLogger::Info, QString::fromLatin1(choice.failure));
    }
    if (result != 0)
        AUDIT_LOG(CLogger::Info, QStringLiteral("Failed to Logged the Message to Blackbox with error code %1").arg(result));
    return result;
}

// Cuts by UTF-8 size without splitting a character. With a budget of 5, characters of 1, 2 and 3
// bytes give two pieces, since 1 + 2 + 3 is over 5: the first two together, then the third.
QStringList CAuditLog::splitPieces(const QString &text, int budget)
{
    QStringList pieces;
    int start = 0, bytes = 0;
    for (int i = 0; i < text.size();) {
        int units = 1;
        const int size = characterBytes(text, i, units);
        if (bytes + size > budget) {
            pieces << text.mid(start, i - start);
            start = i;
            bytes = 0;
        }
        bytes += size;
        i += units;
    }
    // The rest is added even when it is empty, so an empty text still gives one piece and one
    // record.
    pieces << text.mid(start);
    return pieces;
}

bool CAuditLog::logRecord(int code, const QString &text, const QString &recordId, bool appendResult,
                          const QString &baseText, bool event)
{
    const QString body = event && appendResult ? baseText + resultLine(code) : text;
    // The other parts of a record take at most 4 bytes: two flags and two zero bytes. With a
    // 36-byte id the budget is 935, and the largest record is 2 + 36 + 1 + 935 + 1 = 975 bytes,
    // below the 976 announced.
    const QStringList pieces = splitPieces(body, 971 - recordId.toUtf8().size());
    int result = kNoCodeType;
    for (int i = 0; i < pieces.size(); ++i) {
        result = logChunk(code, pieces.at(i), recordId, i + 1, pieces.size(), event);
        AUDIT_LOG(CLogger::Info, QStringLiteral("The return code from Blackbox is: %1").arg(result));
    }
    return result == 0;
}

// Without appendResult, one event record carries the text. With it, an event record of the base
// text and result line comes first, and the full text follows as a log record under the same id,
// but only if the event was written.
bool CAuditLog::writeBlackboxRecord(const QString &text, int code, const QString &baseText, bool appendResult)
{
    m_recordId = CGlobal::getAuditRecordId();
    if (!appendResult)
        return logRecord(code, text, m_recordId, false, baseText, true);
    if (!logRecord(code, text, m_recordId, true, baseText, true))
        return false;
    return logRecord(code, text, m_recordId, false, baseText, false);
}

bool CAuditLog::writeSyslog(const QString &text, int code, const QString &baseText, bool appendResult)
{
    // Uses the same choice of text as the event record: base text "Setup" with code 1 becomes
    // "Setup Installation Success, Reboot Required". The priority is the same for every code.
    const QString line = appendResult ? baseText + resultLine(code) : text;
    sendToSyslog(LOG_INFO, line.toUtf8());
    return true;
}

bool CAuditLog::writeText(const QString &text, int code)
{
    if (!m_initialized) {
        initialize();
        return false;
    }
    m_recordId = CGlobal::getAuditRecordId();
    // Written as a log record, not an event, so the code selects the type by log kind and no
    // result line is added.
    return logRecord(code, text, m_recordId, false, QString(), false);
}

bool CAuditLog::writeRecord(const QString &text, int resultCode, const QString &baseText, bool appendResult,
                            int targets, int)
{
    // An output is used only when its bit is set in both the targets and the mask, bit 1 for
    // syslog and bit 2 for the blackbox: targets 3 with mask 2 reach only the blackbox.
    if (targets & m_outputMask & 1)
        writeSyslog(text, resultCode, baseText, appendResult);
    if (targets & m_outputMask & 2) {
        if (m_initialized && writeBlackboxRecord(text, resultCode, baseText, appendResult))
            return true;
        // m_initialized is read again because the attempt above may have cleared it through a
        // failed description. In that case the session is set up anew and the whole record is
        // tried once more; a failure that leaves the flag set is not retried.
        if (!m_initialized && initialize() && writeBlackboxRecord(text, resultCode, baseText, appendResult))
            return true;
    }
    AUDIT_LOG(CLogger::Warn, QStringLiteral("Log to Blackbox failed"));
    return false;
}
