// A wide and deep XML document for the readers' nesting test and benchmark: a root "r" holding
// width elements "c0", "c1", ..., each a chain of depth nested "a" elements around the text "x".
#pragma once

#include <QString>

inline QString wideDeepXml(int width, int depth)
{
    const QString chain = QStringLiteral("<a>").repeated(depth) + QLatin1Char('x') + QStringLiteral("</a>").repeated(depth);
    QString text = QStringLiteral("<r>");
    for (int i = 0; i < width; ++i)
        text += QStringLiteral("<c%1>").arg(i) + chain + QStringLiteral("</c%1>").arg(i);
    return text + QStringLiteral("</r>");
}
