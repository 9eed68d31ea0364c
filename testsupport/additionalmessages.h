// The controller's additional messages as a test reads them back from Settings.
#pragma once

#include <json/json.h>

#include <QString>
#include <QStringList>

// The entries of the Settings' "AdditionalMessageIDs" without the empty ones: each identifier,
// followed by a space and its arguments joined by '|' when it has any.
inline QStringList additionalMessages(const Json::Value &settings)
{
    QStringList ids;
    for (const Json::Value &entry : settings["AdditionalMessageIDs"]) {
        if (entry["MessageID"].asString().empty())
            continue;
        QStringList args;
        for (const Json::Value &arg : entry["MessageArgs"])
            args << QString::fromStdString(arg.asString());
        ids << QString::fromStdString(entry["MessageID"].asString())
                   + (args.isEmpty() ? QString() : " " + args.join('|'));
    }
    return ids;
}
