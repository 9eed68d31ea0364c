// The host-tool fakes for one test: they come first on PATH and answer from a scenario.
// Link the test with vynfakes. Tools named in answer() beyond the standard fakes (ps, df, ...)
// are faked too, for this test only.
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdlib>

class CHostFakes
{
public:
    // Keeps its links, scenario and call log in workDir.
    explicit CHostFakes(const QString &workDir)
        : m_bin(workDir + "/fakebin"), m_scenario(workDir + "/fakescenario.json"), m_log(workDir + "/fakecalls.log")
    {
        QDir().mkpath(m_bin);
        for (const QString &tool : QString(VYN_FAKE_TOOLS).split(' '))
            addTool(tool);
        const char *path = std::getenv("PATH");
        m_oldPath = path ? path : "";
        ::setenv("PATH", (m_bin + ":" + m_oldPath).toLocal8Bit().constData(), 1);
        ::setenv("VYN_FAKE_SCENARIO", m_scenario.toLocal8Bit().constData(), 1);
        ::setenv("VYN_FAKE_LOG", m_log.toLocal8Bit().constData(), 1);
        write(m_root);
    }
    ~CHostFakes()
    {
        ::setenv("PATH", m_oldPath.toLocal8Bit().constData(), 1);
        ::unsetenv("VYN_FAKE_SCENARIO");
        ::unsetenv("VYN_FAKE_LOG");
    }
    CHostFakes(const CHostFakes &) = delete;
    CHostFakes &operator=(const CHostFakes &) = delete;

    // A file the answer writes below $VYN_ROOT before it prints: path relative to the root.
    struct File
    {
        QString path;
        QByteArray text;
        int mode = 0644;
    };

    // tool called with exactly args (a last "*" matches any rest) prints out and err, exits with code.
    void answer(const QString &tool, const QStringList &args, const QByteArray &out, int code = 0,
                const QByteArray &err = QByteArray(), const QList<File> &files = {})
    {
        addTool(tool);
        QJsonArray written;
        for (const File &file : files)
            written.append(QJsonObject{{"path", file.path}, {"text", QString::fromUtf8(file.text)}, {"mode", file.mode}});
        QJsonObject entry{{"args", QJsonArray::fromStringList(args)},
                          {"stdout", QString::fromUtf8(out)},
                          {"stderr", QString::fromUtf8(err)},
                          {"exit", code},
                          {"files", written}};
        QJsonArray entries = m_root.value(tool).toArray();
        entries.append(entry);
        m_root.insert(tool, entries);
        save();
    }

    // Drops tool's answers to exactly args, so that a later answer() to them is the one given.
    void forget(const QString &tool, const QStringList &args)
    {
        QJsonArray kept;
        for (const QJsonValue &entry : m_root.value(tool).toArray())
            if (entry.toObject().value("args").toArray() != QJsonArray::fromStringList(args))
                kept.append(entry);
        m_root.insert(tool, kept);
        save();
    }

    // How the call of a number, counted over every tool, fails in place of its answer.
    enum class CallFault { Fails, Silent, Unstartable, Hangs };
    // Call `call` (from 1, in the order of the call log) fails as `fault` says: Fails prints nothing
    // and exits with code, Silent prints nothing and exits 0, Unstartable exits 127 as a shell
    // reports a program it cannot run, Hangs waits until it is killed.
    void failCall(int call, CallFault fault, int code = 1)
    {
        static const char *const kinds[] = {"fails", "silent", "unstartable", "hangs"};
        QJsonArray faults = m_root.value("callFaults").toArray();
        faults.append(QJsonObject{{"call", call}, {"fault", kinds[int(fault)]}, {"exit", code}});
        m_root.insert("callFaults", faults);
        save();
    }
    void clearCallFaults()
    {
        m_root.insert("callFaults", QJsonArray());
        save();
    }
    // The calls of every tool so far.
    int callCount() const { return records(QString()).size(); }

    // esxcli's daemon control of the service "vyn" starts program with "/svc" and stops it by its pid file.
    void daemon(const QString &program)
    {
        addTool("esxcli");
        m_root.insert("daemon", QJsonObject{{"program", program}});
        save();
    }

    // The argument vectors tool was called with, oldest first.
    QList<QStringList> calls(const QString &tool) const
    {
        QList<QStringList> found;
        for (const QJsonObject &call : records(tool)) {
            QStringList args;
            for (const QJsonValue &arg : call.value("args").toArray())
                args << arg.toString();
            found << args;
        }
        return found;
    }
    // The working directories of tool's calls, oldest first.
    QStringList callDirectories(const QString &tool) const
    {
        QStringList found;
        for (const QJsonObject &call : records(tool))
            found << call.value("cwd").toString();
        return found;
    }

    QString binDir() const { return m_bin; }

private:
    // The logged calls of tool, or of every tool when it is empty.
    QList<QJsonObject> records(const QString &tool) const
    {
        QList<QJsonObject> found;
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n')) {
            QJsonObject call = QJsonDocument::fromJson(line).object();
            if (!call.isEmpty() && (tool.isEmpty() || call.value("tool").toString() == tool))
                found << call;
        }
        return found;
    }
    void addTool(const QString &tool)
    {
        QFile::link(QString(VYN_FAKES_DIR) + "/vynhostfake", m_bin + "/" + tool);
    }
    // The fakes' answers into the scenario, beside the models that others keep there (the mount table,
    // the package database).
    void save()
    {
        QFile file(m_scenario);
        QJsonObject root = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                                          : QJsonObject();
        for (auto member = m_root.begin(); member != m_root.end(); ++member)
            root.insert(member.key(), member.value());
        write(root);
    }
    void write(const QJsonObject &root)
    {
        QFile file(m_scenario);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(root).toJson());
    }

    QString m_bin;
    QString m_scenario;
    QString m_log;
    QString m_oldPath;
    QJsonObject m_root;
};
