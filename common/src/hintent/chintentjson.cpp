#include "hintent/chintent.h"

#include "global/global.h"

QString CHIntent::toJsonText() const
{
    QString out;
    writeJson(out);
    return out;
}

void CHIntent::writeJson(QString &out) const { out += QStringLiteral("{}"); }

QString CHIntent::escapeJsonString(const QString &text) { return text; }

HSharedPtr CHIntent::fromJson(const QString &) { return HSharedPtr(); }

HSharedPtr CHIntent::fromJsonValue(const Json::Value &, const QString &) { return HSharedPtr(); }

CHIntent *CHIntent::readJsonObject(const Json::Value &, const QString &) { return nullptr; }

void CHIntent::readJsonArray(const QString &, const Json::Value &) {}

QString CHIntent::jsonFilePath(const QString &name)
{
    return CGlobal::hostPath(QStringLiteral("/opt/vyn/vital/")) + name + QStringLiteral(".json");
}

HSharedPtr CHIntent::loadFromJsonFile(const QString &, bool &ok)
{
    ok = false;
    return HSharedPtr();
}

void CHIntent::saveToJsonFile(const HSharedPtr &, const QString &, bool &ok) { ok = false; }

bool CHIntent::removeJsonFile(const QString &name) { return CGlobal::removeFile(jsonFilePath(name)); }
