// A staging directory as a deployment leaves it: the update manager's files of one build, with its
// stand-in (kolfake.h) as the program and the log script, and the staged components. Link the test
// with vynfakes.
#pragma once

#include "kolfake.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

class CStagedDeployment
{
public:
    CStagedDeployment(const QString &directory, bool debranded, const QStringList &components)
        : m_directory(directory), m_debranded(debranded)
    {
        // With debranded true, the program below becomes x64/kol_bin_x64; programName() spells out
        // the same file name separately, so change both together.
        const QString prefix = debranded ? QStringLiteral("x64/kol_") : QStringLiteral("x64/nvkol_");
        program(QStringLiteral("gatherlogs.sh"));
        program(prefix + QStringLiteral("bin_x64"));
        stub(prefix + QStringLiteral("service_x64"));
        stub(debranded ? QStringLiteral("kol880_b12.txt") : QStringLiteral("kol760_b12.txt"));
        for (const char *name : {"x64/nvoncfg", "x64/libnvoncfg64.so"})
            stub(QLatin1String(name));
        if (debranded) {
            for (const char *name : {"x64/rest/teskrest", "x64/rest/teskrest_quib.so", "x64/rest/redfish.conf"})
                stub(QLatin1String(name));
        }
        for (const QString &component : components)
            stub(component);
    }

    QString directory() const { return m_directory; }
    QString programName() const { return m_debranded ? "kol_bin_x64" : "nvkol_bin_x64"; }
    // Takes a relative name such as x64/nvoncfg; a file that is already absent goes unreported.
    void remove(const QString &relative) const { QFile::remove(path(relative)); }
    void removeAll() const { QDir(m_directory).removeRecursively(); }

private:
    QString path(const QString &relative) const { return m_directory + QLatin1Char('/') + relative; }
    // The text repeats the relative name, so stubs at different paths differ in content.
    void stub(const QString &relative) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("stub " + relative.toUtf8() + "\n");
    }
    void program(const QString &relative) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        // QFile::copy refuses to overwrite, so an existing file has to go first.
        QFile::remove(path(relative));
        QFile::copy(CKolFake::program(), path(relative));
        QFile::setPermissions(path(relative), QFile::permissions(path(relative)) | QFile::ExeOwner);
    }

    QString m_directory;
    bool m_debranded;
};
