/*
 * Turns the text of a configuration file into parameter records, and tells in advance whether a
 * value would survive that reading. readConfigFile takes one trimmed line at a time: a keyword
 * line opens a record in CReading, and the next value line is checked, completes the record and
 * moves it to the entries. At most one record waits at a time, so the order of lines carries the
 * meaning. isReadableConfigValue applies the same line rules to a value before it is written.
 */
#include "config/configfilereader.h"

#include "constants/constants.h"
#include "logger/logger.h"

#include <QFile>
#include <QTextStream>

namespace {

const QLatin1String kKeywordStart("[<");
const QLatin1String kKeywordEnd(">]");
// Far above what an export writes: REBOOTMESSAGE holds at most 256 characters, the rest are short.
const qint64 kMaxFileBytes = 1024 * 1024;
const int kMaxLineCharacters = 8 * 1024;
// The most of a refused value the log shows.
const int kLoggedValueCharacters = 32;

// A blank line counts as a comment, so a keyword goes on waiting across it: "[<A>]", an empty line
// and "x" give A the value "x".
bool isComment(const QString &line)
{
    return line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("//"));
}

bool isKeywordLine(const QString &line)
{
    return line.startsWith(kKeywordStart) && line.endsWith(kKeywordEnd);
}

// Always returns false, so that a caller can report, empty the entries and leave in one statement.
bool fail(const QString &message, HIntentList &entries, CLogger::Level level = CLogger::Info)
{
    VYN_LOG(level, message);
    entries.clear();
    return false;
}

// A refused value as the log may show it: nothing of a value that can carry credentials, a short
// prefix of any other.
QString loggedValue(int index, const QString &value)
{
    if (index == KeywordBaselineUri || index == KeywordTeskUserName || index == KeywordTeskPassword)
        return QLatin1String(vynconst::kUriMask);
    return value.size() <= kLoggedValueCharacters ? value : value.left(kLoggedValueCharacters) + QStringLiteral("...");
}

// The reading state: the entry that still waits for its value line, if any.
struct CReading
{
    HSharedPtr pending;
};

bool readKeywordLine(const QString &line, const SettingsKeywordTable &publicTable,
                     const SettingsKeywordTable &internalTable, CReading &reading, HIntentList &entries)
{
    // A keyword still waiting here had no value; it is dropped silently and is no error.
    reading.pending.reset();
    const int start = line.indexOf(kKeywordStart) + kKeywordStart.size();
    // For "[<STAGE>]" start is 2 and the closing mark is at 7, so five characters are taken. Upper
    // case is needed because the table lookup is exact.
    const QString keyword = line.mid(start, line.lastIndexOf(kKeywordEnd) - start).trimmed().toUpper();
    if (keyword.isEmpty())
        return fail(QStringLiteral("Parameter name is an empty string; config file incorrect"), entries);
    int index = -1;
    if (!getConfigKeywordIndex(keyword, publicTable, internalTable, index))
        return fail(QStringLiteral("Parameter name %1 is invalid").arg(keyword), entries);
    reading.pending = HSharedPtr::create(QStringLiteral("parameter"));
    reading.pending->setString(QStringLiteral("parameter_name"), keyword);
    reading.pending->setLongLong(QStringLiteral("parameter_index"), index);
    return true;
}

bool readValueLine(const QString &line, const ConfigValueCheck &isValidValue, CReading &reading,
                   HIntentList &entries)
{
    // A value with no waiting keyword is either a second value or text before the first keyword;
    // both end the reading.
    if (!reading.pending)
        return fail(QStringLiteral("Parameter followed by multiple values"), entries);
    bool ok = false;
    const QString keyword = reading.pending->getString(QStringLiteral("parameter_name"), ok);
    const int index = int(reading.pending->getLongLong(QStringLiteral("parameter_index"), ok));
    // The check may rewrite its argument, so it gets a copy and the record keeps the line as the
    // file has it.
    QString checked = line;
    if (!isValidValue(index, checked))
        return fail(
            QStringLiteral("Parameter value %1 for parameter %2 is invalid").arg(loggedValue(index, line), keyword),
            entries);
    reading.pending->setString(QStringLiteral("parameter_value"), line);
    entries.append(reading.pending);
    reading.pending.reset();
    return true;
}

} // namespace

bool getConfigKeywordIndex(const QString &keyword, const SettingsKeywordTable &publicTable,
                           const SettingsKeywordTable &internalTable, int &index)
{
    for (const SettingsKeywordTable *table : {&publicTable, &internalTable}) {
        const auto found = table->constFind(keyword);
        if (found != table->constEnd()) {
            index = found.value();
            return true;
        }
    }
    // The index is left untouched when neither table has the keyword.
    return false;
}

bool readConfigFile(const QString &path, const SettingsKeywordTable &publicTable,
                    const SettingsKeywordTable &internalTable, const ConfigValueCheck &isValidValue,
                    HIntentList &entries)
{
    entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(QStringLiteral("File read operation failed"), entries);
    if (file.size() > kMaxFileBytes)
        return fail(QStringLiteral("Config file %1 has %2 bytes, more than the %3 a config file may have")
                        .arg(path)
                        .arg(file.size())
                        .arg(kMaxFileBytes),
                    entries, CLogger::Error);
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    CReading reading;
    for (int number = 1; !stream.atEnd(); ++number) {
        // One character more than allowed is requested, so that an overlong line can be told from
        // one that just fits: 8192 characters pass, 8193 are refused. The length counts before
        // trimming.
        QString line = stream.readLine(kMaxLineCharacters + 1);
        if (line.size() > kMaxLineCharacters)
            return fail(QStringLiteral("Line %1 of config file %2 has more than %3 characters")
                            .arg(number)
                            .arg(path)
                            .arg(kMaxLineCharacters),
                        entries, CLogger::Error);
        line = line.trimmed();
        if (isComment(line))
            continue;
        const bool read = isKeywordLine(line) ? readKeywordLine(line, publicTable, internalTable, reading, entries)
                                              : readValueLine(line, isValidValue, reading, entries);
        if (!read)
            return false;
    }
    // A keyword still waiting at the end of the file is dropped without failing the reading.
    return true;
}

bool isReadableConfigValue(int index, const QString &value)
{
    if (value.isEmpty())
        return true;
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return false;
    // The reader trims every line and skips comment lines.
    QString checked = value.trimmed();
    // Such a value would come back changed, be skipped, or be taken for a keyword: "# note" would
    // vanish and " a" would return as "a".
    if (checked != value || isComment(checked) || isKeywordLine(checked))
        return false;
    return validateSettingValue(index, checked, true);
}
