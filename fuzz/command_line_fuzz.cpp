// The command line of an on-demand run through the parser and the parameter checks of every
// command word: no crash, and no TESKPASSWORD value survives maskCommandText. The values are the
// ones the parser takes (the pieces of the text after the command word); the masked line and the
// masked parameter text, read the same way, hold at least as many TESKPASSWORD pieces, each with
// the mask for its value.
#include "fuzzsupport.h"

#include "app/command.h"
#include "app/commandlineparser.h"

#include <QString>
#include <QStringList>

namespace {

const QLatin1String kPasswordName("TESKPASSWORD");

// The parameter text of a command line as the parser cuts it.
QString parameterText(const QString &commandLine)
{
    const int blank = commandLine.indexOf(QLatin1Char(' '));
    return blank < 0 ? QString() : commandLine.mid(blank + 1).trimmed();
}

// The values of the TESKPASSWORD pieces of a parameter text, empty ones left out.
QStringList passwordValues(const QString &parameters)
{
    QStringList values;
    for (const QString &piece : parameters.split(QLatin1Char(' '))) {
        const int equals = piece.indexOf(QLatin1Char('='));
        if (equals >= 0 && piece.left(equals).toUpper() == kPasswordName && equals + 1 < piece.size())
            values << piece.mid(equals + 1);
    }
    return values;
}

const QString &mask()
{
    static const QString value = passwordValues(maskCommandText(QStringLiteral("teskpassword=x"))).value(0);
    return value;
}

void requireMasked(const QString &parameters, const QString &maskedParameters)
{
    const QStringList values = passwordValues(parameters);
    const QStringList masked = passwordValues(maskedParameters);
    // The mask may take a value the parser drops (blanks at the end of the line), never lose one.
    fuzz::require(masked.size() >= values.size(), "the masked text holds every password piece");
    for (const QString &value : masked)
        fuzz::require(value == mask(), "a password piece's value is the mask");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    fuzz::hostRoot();
    fuzz::require(!mask().isEmpty() && !mask().contains(QLatin1Char('x')), "a password is masked");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    CCommandLineParser parser(nullptr);
    if (parser.parse(line))
        fuzz::require(bool(parser.getCommandIntent()), "an accepted line has its command tree");
    const QString parameters = parameterText(line);
    requireMasked(parameters, parameterText(maskCommandText(line)));
    requireMasked(parameters, maskCommandText(parameters));
    return 0;
}
