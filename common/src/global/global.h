// Process-wide utilities of the agent: static data, paths, files, commands and probes.
#pragma once

#include <QByteArray>
#include <QString>

#include "hostroot/hostroot.h"

class CGlobal
{
public:
    CGlobal() = delete;

    // A fixed absolute host path, below VYN_ROOT when that is set.
    static QString hostPath(const QString &path)
    {
        return QString::fromStdString(vyn::hostPath(path.toStdString()));
    }

    // Files and directories
    static bool readFileContents(QString &text, const QString &path);
    static bool writeToFile(const QString &text, const QString &path);
    static bool writeFileAtomically(const QByteArray &bytes, const QString &path);
    static bool removeFile(const QString &path);
};
