// esxcli's install output and a component query's key-value output: any text reads into one of
// the code and identifier pairs of the classification table, the name and version found are
// values of the text's lines, and the reading takes time linear in the text: the input repeated
// to 64 KiB reads within a budget of processor time that a quadratic reading far exceeds.
#include "fuzzsupport.h"

#include "taskqueue/esxclioutputparser.h"

#include <QString>

#include <time.h>

#include <set>
#include <string>
#include <utility>

namespace {

constexpr int kScaledSize = 64 * 1024;
constexpr double kScaledBudgetSeconds = 2.0;

void requireClassified(const QString &text)
{
    static const std::set<std::pair<int, std::string>> table{
        {CEsxcliOutputParser::Installed, "Success"},
        {CEsxcliOutputParser::RebootRequired, "SystemResetRequired"},
        {CEsxcliOutputParser::HostNotChanged, "Success"},
        {CEsxcliOutputParser::DowngradeError, "UpdateFailed"},
        {CEsxcliOutputParser::AcceptanceLevelError, "UpdateDependencyFailure"},
        {CEsxcliOutputParser::NotRecognised, "UpdateFailed"},
        {CEsxcliOutputParser::NoTrustedSigner, "UpdateInvalidFile"},
    };
    CEsxcliOutputParser parser;
    fuzz::require(parser.parse(text, CEsxcliOutputParser::kInstallOutput) == 0, "an install output is read");
    int code = -1;
    QString identifier;
    fuzz::require(parser.getResult(code, identifier) == 0, "a read output has a result");
    fuzz::require(table.count({code, identifier.toStdString()}) == 1, "the result is a pair of the table");
}

// The part of a line after its first "=", up to the next one.
bool isValueOfALine(const QString &text, const QString &value)
{
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (line.section(QLatin1Char('='), 1, 1) == value)
            return true;
    return false;
}

void requireNameAndVersionFromLines(const QString &text)
{
    QString name;
    const QString version = CEsxcliOutputParser::parseComponentNameVersion(text, name);
    fuzz::require(version.isEmpty() || isValueOfALine(text, version), "the version is a line's value");
    fuzz::require(name.isEmpty() || (!version.isEmpty() && isValueOfALine(text, name)),
                  "a name comes with a version and is a line's value");
}

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void requireLinearTime(const QString &text)
{
    if (text.isEmpty())
        return;
    const QString scaled = text.repeated(kScaledSize / text.size() + 1);
    const double start = threadSeconds();
    CEsxcliOutputParser parser;
    parser.parse(scaled, CEsxcliOutputParser::kInstallOutput);
    QString name;
    CEsxcliOutputParser::parseComponentNameVersion(scaled, name);
    fuzz::require(threadSeconds() - start < kScaledBudgetSeconds, "the input repeated to 64 KiB reads in time");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    requireClassified(text);
    requireNameAndVersionFromLines(text);
    requireLinearTime(text);
    return 0;
}
