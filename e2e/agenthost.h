// One host for the end-to-end runs: a temporary host root with the program and its data files where
// the installation puts them, libcrypto where the program looks for it, the host-tool fakes first
// on PATH (a supported controller, ESXi 8.0.2), the simulator's
// embedded default as a child process, and runs of the program with their output and exit status.
#pragma once

#include "fakes.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <memory>
#include <ostream>

#include <csignal>

namespace e2e {

const char kListingHeader[] = "Segment:Bus:Slot.Fn Vend:Dvid Subv:Subd ISA/irq/Vect P M Module Name\n"
                              "0000:00:00.0 8086:2020 15d9:095d 255/ / @ V\n";
const char kControllerLine[] = "0000:02:00.0 1f2e:0c11 1f2e:00a1 11/ / A V nvtesk Tesk Mk11\n";
const char kSystemLibcrypto[] = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
const char kPidFile[] = "/var/run/vmware/daemon-vyn-vyn.pid";
// The agent's resources on the simulator, and its staging directory below the host root.
const char kRoot[] = "/redfish/v1/systems/1/nvvyn";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/settings";
const char kInventory[] = "/redfish/v1/systems/1/nvvyn/systeminventory";
const char kStaging[] = "/opt/vyn/tmp/stagingdirectory";
// The appliance's request and task list on the simulator.
const char kAppliance[] = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings";
const char kApplianceTasks[] = "/redfish/v1/systems/1/nvserversettings/tasksettings";
// The header of the host's process list.
const char kProcessHeader[] = "  PID TTY          TIME CMD\n";
// Plays the agent's service for esxcli's daemon control: writes the pid file, removes it on SIGTERM,
// ends once the host root is gone.
const char kServiceProgram[] = "#!/bin/sh\n"
                               "pidfile=\"$VYN_ROOT/var/run/vmware/daemon-vyn-vyn.pid\"\n"
                               "trap 'rm -f \"$pidfile\"; exit 0' TERM\n"
                               "echo $$ > \"$pidfile\"\n"
                               "while [ -d \"$VYN_ROOT\" ]; do sleep 1 & wait $!; done\n";
const char kServiceStandIn[] = "/opt/vyn/bin/fakeservice.sh";
// The host tool's reboot request and uptime query, as the fakes answer them.
const QStringList kRebootCommand{"system", "shutdown", "reboot"};
const QStringList kUptimeQuery{"system", "stats", "uptime", "get"};

// What one run of the program gave.
struct CRun
{
    int status = -1;     // -1 as well when a signal ended it
    bool ended = false;  // false: killed at its limit
    QString out;
    QString err;
};

// Whether the run printed the line whole.
inline bool shown(const CRun &run, const QString &line) { return run.out.split(QLatin1Char('\n')).contains(line); }

// Each text is found after the one before it.
inline void expectInOrder(const QString &out, const QStringList &texts)
{
    int from = 0;
    for (const QString &text : texts) {
        const int at = out.indexOf(text, from);
        EXPECT_GE(at, 0) << text.toStdString() << " in order in:\n" << out.toStdString();
        if (at >= 0)
            from = at + text.size();
    }
}

// What the host is: the fakes answer their first matching entry, so it is chosen before anything runs.
struct CHostOptions
{
    bool controller = true;
    QString osVersion = QStringLiteral("8.0.2");
    QString program = QStringLiteral(VYN_EXECUTABLE); // installed as /opt/vyn/bin/vyn
};

class CAgentHost
{
public:
    static constexpr int kRunLimitMs = 300000;

    explicit CAgentHost(const CHostOptions &options = CHostOptions()) : m_fakes(m_root.path())
    {
        for (const char *dir : {"/opt/vyn/bin", "/opt/vyn/tmp", "/opt/vyn/vital", "/var/run/vmware", "/tmp"})
            m_root.make(QLatin1String(dir));
        QFile::copy(options.program, program());
        copyDataFiles();
        QFile::link(QLatin1String(kSystemLibcrypto), m_root.make(QStringLiteral("/usr/lib64")) + "/libcrypto.so.3");
        m_fakes.answer(QStringLiteral("lspci"), {"-p"},
                       QByteArray(kListingHeader) + (options.controller ? QByteArray(kControllerLine) : QByteArray()));
        m_fakes.answer(QStringLiteral("vmware"), {"-v"},
                       QStringLiteral("VMware ESXi %1 build-22380479\n").arg(options.osVersion).toUtf8());
    }
    ~CAgentHost() { stopSimulator(); }
    CAgentHost(const CAgentHost &) = delete;
    CAgentHost &operator=(const CAgentHost &) = delete;

    QString root() const { return m_root.path(); }
    QString hostPath(const QString &path) const { return m_root.path() + path; }
    QString program() const { return hostPath(QStringLiteral("/opt/vyn/bin/vyn")); }
    CHostFakes &fakes() { return m_fakes; }

    QString pidFile() const { return hostPath(QLatin1String(kPidFile)); }
    // esxcli's daemon control starts the service's stand-in (kServiceProgram) and stops it by its pid file.
    void playService()
    {
        writeFile(QStringLiteral("/opt/vyn/bin/vynd.sh"), "#!/bin/sh\n");
        writeFile(QLatin1String(kServiceStandIn), kServiceProgram);
        QFile::setPermissions(hostPath(QLatin1String(kServiceStandIn)),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_fakes.daemon(hostPath(QLatin1String(kServiceStandIn)));
    }
    // Whether the pid file names a process that runs.
    bool serviceRuns() const
    {
        QFile file(pidFile());
        return file.open(QIODevice::ReadOnly) && ::kill(pid_t(file.readAll().trimmed().toInt()), 0) == 0;
    }
    // The calls of the host tool whose arguments begin with these, oldest first.
    QList<QStringList> calls(const QString &tool, const QStringList &prefix) const
    {
        QList<QStringList> found;
        for (const QStringList &call : m_fakes.calls(tool))
            if (call.mid(0, prefix.size()) == prefix)
                found << call;
        return found;
    }
    // The host's uptime as esxcli reports it from now on.
    void answerUptime(qint64 seconds)
    {
        m_fakes.forget(QStringLiteral("esxcli"), kUptimeQuery);
        m_fakes.answer(QStringLiteral("esxcli"), kUptimeQuery, QByteArray::number(seconds * 1000000));
    }
    // The host tool's reboot request answered with that exit code, the text on both its outputs.
    void answerReboot(int code = 0, const QByteArray &text = QByteArray())
    {
        m_fakes.answer(QStringLiteral("esxcli"), kRebootCommand + QStringList{"*"}, text, code, text);
    }
    // The host's process list as ps shows it, and the header alone in its full format: the machine's own
    // would show the update managers of tests that run beside this one.
    void answerProcesses(const QByteArray &list = QByteArray(kProcessHeader))
    {
        m_fakes.answer(QStringLiteral("ps"), {}, list);
        m_fakes.answer(QStringLiteral("ps"), {"*"},
                       QByteArray("UID          PID    PPID  C STIME TTY          TIME CMD\n"));
    }

    // A file below the host root with these bytes, its directory made when missing.
    void writeFile(const QString &path, const QByteArray &bytes = QByteArray()) const
    {
        QDir().mkpath(QFileInfo(hostPath(path)).path());
        QFile file(hostPath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    // The bytes of a file below the host root; empty when there is none.
    QByteArray fileBytes(const QString &path) const
    {
        QFile file(hostPath(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void removeLibcrypto() { QFile::remove(hostPath(QStringLiteral("/usr/lib64/libcrypto.so.3"))); }

    // The simulator's embedded default under this root, changed by a scenario when one is given;
    // the test fails when it does not come up.
    void startSimulator(const QByteArray &scenario = QByteArray())
    {
        m_simulator = std::make_unique<QProcess>();
        m_simulator->setProgram(QStringLiteral(CTRLSIM_EXECUTABLE));
        if (!scenario.isEmpty()) {
            const QString file = hostPath(QStringLiteral("/ctrlsim-scenario.json"));
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(scenario);
            out.close();
            m_simulator->setArguments({QStringLiteral("--scenario"), file});
        }
        m_simulator->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_simulator->start();
        ASSERT_TRUE(m_simulator->waitForStarted(-1)); // fails at once when it cannot start
        ASSERT_EQ(readSimulatorLine(), QByteArray("ready"));
    }
    void stopSimulator()
    {
        if (!m_simulator)
            return;
        m_simulator->closeWriteChannel();
        m_simulator->waitForFinished(10000);
        m_simulator.reset();
    }
    // The simulator's state: the controller's (BLOBs, blackbox) with the Redfish service's under "redfish".
    QJsonObject dump()
    {
        m_simulator->write("dump\n");
        return QJsonDocument::fromJson(readSimulatorLine()).object();
    }
    // The members merged into an existing Redfish resource of the simulator; false when it has none there.
    bool patchResource(const QString &path, const QJsonObject &members)
    {
        m_simulator->write("patch " + path.toUtf8() + ' ' + QJsonDocument(members).toJson(QJsonDocument::Compact)
                           + '\n');
        return readSimulatorLine() == "patched";
    }
    // One command line to the simulator (see its main.cpp), and its answer line.
    QByteArray simulatorCommand(const QByteArray &line)
    {
        m_simulator->write(line + '\n');
        return readSimulatorLine();
    }
    // The JSON bodies of the simulator's Redfish requests of that method to that resource, oldest first.
    QList<QJsonObject> requestBodies(const QString &method, const QString &path)
    {
        QList<QJsonObject> bodies;
        const QByteArray line = simulatorCommand("bodies " + method.toUtf8() + ' ' + path.toUtf8());
        const QJsonArray texts = QJsonDocument::fromJson(line).array();
        for (const QJsonValue &text : texts)
            bodies << QJsonDocument::fromJson(text.toString().toUtf8()).object();
        return bodies;
    }
    // The body of a Redfish resource of the simulator by its lower-case path.
    QJsonObject resource(const QString &path)
    {
        return dump()["redfish"].toObject()["resources"].toObject()[path].toObject()["body"].toObject();
    }
    // A member of that resource as text.
    QString member(const QString &path, const QString &name) { return resource(path).value(name).toString(); }
    // The data of the blackbox records the simulator holds, decoded and joined, NULs as line breaks.
    QString blackboxText()
    {
        QByteArray text;
        for (const QJsonValue &record : dump()["blackbox"].toObject()["records"].toArray())
            text += QByteArray::fromHex(record.toObject()["data"].toString().toLatin1()) + '\n';
        return QString::fromUtf8(text.replace('\0', '\n'));
    }

    // The program with these arguments, to its end; a run past the limit fails the test. The default
    // limit allows for the program's real-time pauses on a loaded machine.
    CRun run(const QStringList &arguments, int timeoutMs = kRunLimitMs)
    {
        return runFed(arguments, nullptr, timeoutMs);
    }
    // The same with this standard input, closed after it.
    CRun runWithInput(const QStringList &arguments, const QByteArray &input)
    {
        return runFed(arguments, &input, kRunLimitMs);
    }
    // The program killed when it has not ended within the limit; the caller judges the run.
    CRun runWithin(const QStringList &arguments, int timeoutMs) { return runUntil(arguments, nullptr, timeoutMs); }

    // The log file of that base name ("vyn" or "vynservice"), whole; empty when there is none.
    QString log(const QString &base) const
    {
        QFile file(hostPath(QStringLiteral("/opt/vyn/tmp/%1_1.log").arg(base)));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The messages of the log's entries, each on one line, oldest first.
    QStringList logMessages(const QString &base) const
    {
        static const QRegularExpression entry(
            QStringLiteral("^\\[[A-Z]+\\] :: [^\\n]*? :: \\[[^\\]]+\\] :: (.*?)\\n\\n"),
            QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption);
        QStringList messages;
        QRegularExpressionMatchIterator it = entry.globalMatch(log(base));
        while (it.hasNext())
            messages << it.next().captured(1).replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified();
        return messages;
    }
    // Whether a log message starts with the text, and the position of the first one that does.
    int logIndex(const QString &base, const QString &text) const
    {
        const QStringList messages = logMessages(base);
        for (int i = 0; i < messages.size(); ++i)
            if (messages[i].startsWith(text))
                return i;
        return -1;
    }

    // A local record file of the agent as JSON.
    QJsonObject record(const QString &className) const
    {
        QFile file(hostPath(QStringLiteral("/opt/vyn/vital/%1.json").arg(className)));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    // The members set in a local record file of the agent, as an earlier run would have left them.
    void setRecordMembers(const QString &className, const QJsonObject &members) const
    {
        QJsonObject body = record(className);
        for (auto member = members.begin(); member != members.end(); ++member)
            body.insert(member.key(), member.value());
        QFile file(hostPath(QStringLiteral("/opt/vyn/vital/%1.json").arg(className)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(body).toJson());
    }

    // Waits on the wall clock until the condition holds; false when it does not within the time.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

private:
    CRun runFed(const QStringList &arguments, const QByteArray *input, int timeoutMs)
    {
        const CRun result = runUntil(arguments, input, timeoutMs);
        if (!result.ended)
            ADD_FAILURE() << "vyn " << arguments.join(' ').toStdString() << " did not end";
        return result;
    }
    CRun runUntil(const QStringList &arguments, const QByteArray *input, int timeoutMs)
    {
        QProcess process;
        process.start(program(), arguments);
        CRun result;
        const bool started = process.waitForStarted(-1);
        if (started && input) {
            process.write(*input);
            process.closeWriteChannel();
        }
        if (!started || !process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            result.err = QString::fromLocal8Bit(process.readAllStandardError());
            return result;
        }
        result.ended = true;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    QByteArray readSimulatorLine()
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_simulator->canReadLine() && timer.elapsed() < 120000)
            m_simulator->waitForReadyRead(1000);
        return m_simulator->readLine().trimmed();
    }
    void copyDataFiles() const
    {
        const QString target = m_root.make(QStringLiteral("/opt/vyn/data"));
        const QString source = QStringLiteral(VYN_DATA_DIR);
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString copy = target + file.mid(source.size());
            QDir().mkpath(QFileInfo(copy).path());
            QFile::copy(file, copy);
        }
    }

    CTestRoot m_root;
    CHostFakes m_fakes;
    std::unique_ptr<QProcess> m_simulator;
};

} // namespace e2e

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
