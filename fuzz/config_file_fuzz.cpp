// Configuration files as the configuration imports read them, with the imports' value check. The
// first byte picks the file: the rest as it is, the rest repeated past 1 MiB, or the rest behind a
// first line that is past 8 KiB. Reading is bounded: the long file and the long line are refused.
// A file read holds only entries of known keywords whose values the SET check takes and the
// export would write; a file refused leaves no entry.
#include "fuzzsupport.h"

#include "app/command.h"
#include "config/configfilereader.h"

#include <QString>

#include <algorithm>
#include <string>

namespace {

constexpr size_t kFileLimit = 1024 * 1024;
constexpr size_t kLineLimit = 8 * 1024;

enum Shape { AsGiven, PastFileLimit, PastLineLimit };

std::string shaped(Shape shape, const std::string &text)
{
    if (shape == PastFileLimit)
        return text.empty() ? std::string(kFileLimit + 1, '#') : [&] {
            std::string file;
            while (file.size() <= kFileLimit)
                file += text;
            return file;
        }();
    if (shape == PastLineLimit) {
        const std::string line = text.substr(0, text.find('\n'));
        // Printable ASCII, so that the line is past the limit in characters as in bytes.
        const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; });
        const std::string filler = line.empty() || !printable ? "x" : line;
        std::string longLine;
        while (longLine.size() <= kLineLimit)
            longLine += filler;
        return longLine + "\n" + text;
    }
    return text;
}

void requireAcceptable(const HIntentList &entries, const SettingsKeywordTable &publicTable,
                       const SettingsKeywordTable &internalTable)
{
    for (const HSharedPtr &entry : entries) {
        bool ok = false;
        const QString name = entry->getString(QStringLiteral("parameter_name"), ok);
        const int index = int(entry->getLongLong(QStringLiteral("parameter_index"), ok));
        QString value = entry->getString(QStringLiteral("parameter_value"), ok);
        int known = -1;
        fuzz::require(getConfigKeywordIndex(name, publicTable, internalTable, known) && known == index,
                      "an entry names a known keyword by its index");
        fuzz::require(isReadableConfigValue(index, value), "a value read is one the export writes");
        fuzz::require(validateSettingValue(index, value, true), "a value read passes the SET check");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz::hostRoot() + "/import.cfg";
    static SettingsKeywordTable publicTable;
    static SettingsKeywordTable internalTable;
    if (publicTable.isEmpty())
        initSettingsKeywordTables(publicTable, internalTable);
    fuzz::Input input(data, size);
    const Shape shape = Shape(input.byte() % 3);
    const std::string file = shaped(shape, input.rest());
    fuzz::require(fuzz::writeFile(path, reinterpret_cast<const uint8_t *>(file.data()), file.size()),
                  "the input file is written");
    HIntentList entries;
    const bool read = readConfigFile(QString::fromStdString(path), publicTable, internalTable,
                                     [](int index, QString &value) { return validateSettingValue(index, value, true); },
                                     entries);
    if (shape != AsGiven)
        fuzz::require(!read, "a file past 1 MiB or with a line past 8 KiB is refused");
    if (!read)
        fuzz::require(entries.isEmpty(), "a refused file leaves no entry");
    else
        requireAcceptable(entries, publicTable, internalTable);
    return 0;
}
