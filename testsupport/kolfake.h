// The update manager's stand-in for one test (sim/fakes/kolfake.cpp): its scenario and the record
// of its calls. Link the test with vynfakes. The scenario, an object, holds for every run or, under
// "stage", "deploy" or "verify", for that operation's runs:
//   "version": "8.8.0"          "-v" prints "Klar Update Manager " and this version
//   "versionOutput": "..."      "-v" prints this line instead
//   "versionHang": false        "-v" waits until it is ended
//   "exit": 0                   the exit code of a run (255 to 252 for the failures)
//   "stdout", "stderr": "..."   printed at the end of a run
//   "delayMs": 0, "hang": false a slow run; a run that waits until it is ended
//   "removes": "/host/path"     a file below VYN_ROOT that the run deletes while it runs
//   "executionDetails": [ { "steps": [ { "delayMs": 0, "xml": "..." } ], "halfWritten": false } ]
//                               files in /var/log/kol under new names, each state renamed into place;
//                               halfWritten leaves the last state half-written in place
//   "components": [ { "filename", "name", "version", "installedversion", "typeofcomponent",
//                     "reboot_required", "install": true, "failedDependency": "reason",
//                     "success": true } ]
//                               the report's components; without it, every package at the top of
//                               the input's SOURCEPATH
//   "report": { "place": "reportdir" | "boot" | "none", "count": 1, "malformed": false,
//               "leftovers": false }
//   "hasOmittedComponents": false
//   "installDetails": "written" | "malformed" | "none"   a deploy run's install-details file
//   "gatherlogs": { "archive": "<name>" | false, "size": 64, "stdout": "...", "exit": 0, "hang": false }
// A record: {"tool", "args", "cwd", "pid", "root": {"name", "value"} or null, "keyValid",
// "key" (a run's first line of standard input), "keyEnded" (a line feed closed it),
// "input" (the decrypted text, or null), "exit" (null for a run that never ended)}.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdlib>

class CKolFake
{
public:
    explicit CKolFake(const QString &workDir)
        : m_scenario(workDir + "/kolscenario.json"), m_record(workDir + "/kolcalls.log")
    {
        ::setenv("VYN_KOL_SCENARIO", m_scenario.toLocal8Bit().constData(), 1);
        ::setenv("VYN_KOL_RECORD", m_record.toLocal8Bit().constData(), 1);
        setScenario(QJsonObject());
    }
    ~CKolFake()
    {
        ::unsetenv("VYN_KOL_SCENARIO");
        ::unsetenv("VYN_KOL_RECORD");
    }
    CKolFake(const CKolFake &) = delete;
    CKolFake &operator=(const CKolFake &) = delete;

    // The program that the image builder copies under the update manager's names.
    static QString program() { return QStringLiteral(VYN_KOL_FAKE); }

    void setScenario(const QJsonObject &scenario)
    {
        QFile file(m_scenario);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(scenario).toJson());
    }

    // The calls under that program name (every call when empty), oldest first.
    QList<QJsonObject> records(const QString &tool = QString()) const
    {
        QList<QJsonObject> found;
        QFile file(m_record);
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (!call.isEmpty() && (tool.isEmpty() || call.value("tool").toString() == tool))
                found << call;
        }
        return found;
    }

private:
    QString m_scenario;
    QString m_record;
};
