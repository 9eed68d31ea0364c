// The fault's names and the scenarios' registry.
#include "harness.h"

#include <QRegularExpression>

namespace sweep {

namespace {

// One table serves both text() and parse(), so a fault's printed name reads back as the same
// fault. A pattern needs exactly one %1: parse() splits on it and uses the part before and the
// part after.
struct CKindName
{
    CFault::Kind kind;
    const char *pattern; // %1: the number
};

const CKindName kKindNames[] = {
    {CFault::Kind::ControllerDown, "down from request %1"},
    {CFault::Kind::ControllerSilent, "silent from request %1"},
    {CFault::Kind::RequestError, "request %1 alone: error"},
    {CFault::Kind::RequestDropped, "request %1 alone: dropped"},
    {CFault::Kind::RequestSilent, "request %1 alone: no answer"},
    {CFault::Kind::ToolFails, "host-tool call %1 fails"},
    {CFault::Kind::ToolSilent, "host-tool call %1 prints nothing"},
    {CFault::Kind::ToolUnstartable, "host-tool call %1 cannot start"},
    {CFault::Kind::ToolHangs, "host-tool call %1 hangs"},
};

const char kNoFault[] = "no fault";

QList<CScenario> &registry()
{
    // Built at the first call, so add() works from the static initialisers of other source files,
    // whatever order those run in.
    static QList<CScenario> scenarios;
    return scenarios;
}

} // namespace

QString CFault::text() const
{
    for (const CKindName &name : kKindNames) {
        if (name.kind == kind)
            return QString::fromLatin1(name.pattern).arg(number);
    }
    // Kind::None has no row in the table and ends here.
    return QString::fromLatin1(kNoFault);
}

bool CFault::parse(const QString &text, CFault &fault)
{
    if (text == QLatin1String(kNoFault)) {
        fault = CFault();
        return true;
    }
    for (const CKindName &name : kKindNames) {
        const QStringList parts = QString::fromLatin1(name.pattern).split(QLatin1String("%1"));
        // The number starts with 1 to 9, so "request 0 alone: error" and "request 07 alone: error"
        // match no pattern.
        const QString pattern = QRegularExpression::escape(parts[0]) + QLatin1String("([1-9][0-9]*)")
                                + QRegularExpression::escape(parts[1]);
        // simplified() trims the text and folds runs of spaces; the anchors refuse words before or
        // after the pattern. "request 7 alone: error" gives RequestError with number 7.
        const QRegularExpressionMatch match = QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'))
                                                  .match(text.simplified());
        if (match.hasMatch()) {
            fault.kind = name.kind;
            fault.number = match.captured(1).toInt();
            return true;
        }
    }
    return false;
}

bool add(CScenario scenario)
{
    registry().append(std::move(scenario));
    return true;
}

const QList<CScenario> &scenarios()
{
    return registry();
}

} // namespace sweep
