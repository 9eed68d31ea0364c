// The fixture of CONFIGURE's tests against the simulator: the agent's and the appliance's task
// settings seeded, the program run scripted, the floppy image shown to the host as a USB mount
// of the mount fake's table, the test's root as the working directory.
#pragma once

#include "zepinterface_itest_support.h"

#include "consoleoutput.h"
#include "fakes.h"
#include "mounttable.h"

#include "config/configurecommandexecutor.h"

#include <QCoreApplication>
#include <QFile>

#include <map>
#include <vector>

namespace configuretest {

using namespace interfacetest;

const char kFloppyMedia[] = "/redfish/v1/Managers/1/VirtualMedia/1";
const QStringList kFloppyFiles = {"signer.pub", "biosActuatorZIP.sig", "localStorageActuatorZIP.sig"};

inline QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "configure_itest";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

struct Task
{
    std::string type;
    int order;
    std::string state = "Pending";
    std::string sourceUri = std::string();
};

inline Json::Value taskOf(const Task &t)
{
    Json::Value task;
    task["Properties"]["BaselineSettings"]["Type"] = t.type;
    task["Properties"]["BaselineSettings"]["Order"] = t.order;
    task["Properties"]["BaselineSettings"]["ProgramName"] = "/tmp/" + t.type + "ActuatorZIP";
    if (!t.sourceUri.empty())
        task["Properties"]["BaselineSettings"]["SourceUri"] = t.sourceUri;
    task["Properties"]["TaskResults"]["TaskState"] = t.state;
    task["Properties"]["TaskResults"]["MessageID"] = "";
    return task;
}

inline Json::Value taskList(const std::vector<Task> &tasks)
{
    Json::Value list(Json::arrayValue);
    for (const Task &t : tasks)
        list.append(taskOf(t));
    return list;
}

// The appliance's usual tasks: a BIOS task of order 2 with the floppy image, a storage task of order 1.
inline Json::Value usualTasks()
{
    return taskList({{"BIOS", 2, "Pending", "http://appliance/signatures.img"}, {"STORAGE", 1}});
}

// The program run scripted: each task run is recorded and succeeds unless listed as failing.
class CScriptedConfigure : public CConfigureCommandExecutor
{
public:
    using CConfigureCommandExecutor::CConfigureCommandExecutor;

    std::vector<int> ran;
    std::vector<int> failing;
    bool scripted = true;

    void limitProgramRun(int milliseconds) { m_programTimeoutMs = milliseconds; }

protected:
    int runConfigure(const HSharedPtr &properties, int taskIndex) override
    {
        if (!scripted)
            return CConfigureCommandExecutor::runConfigure(properties, taskIndex);
        ran.push_back(taskIndex);
        const bool fails = std::find(failing.begin(), failing.end(), taskIndex) != failing.end();
        writeTaskResults(taskIndex, fails ? QStringLiteral("BiosSettingFailApplySettings") : QStringLiteral("Success"),
                         fails ? StateFailed : StateActivated);
        return fails ? 1 : 0;
    }
};

class ConfigureTest : public ZepInterface
{
protected:
    void SetUp() override
    {
        application();
        ZepInterface::SetUp();
        fakes = std::make_unique<CHostFakes>(root.path());
        table = std::make_unique<CMountTable>(root.path() + "/mtab");
        table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        makeInterface();
        floppyDir = root.path() + "/media/usbfloppy";
        // The configure folder lies below the working directory: each test has its own.
        previousDirectory = QDir::currentPath();
        QDir::setCurrent(root.path());
    }
    void TearDown() override
    {
        QDir::setCurrent(previousDirectory);
        service->setVirtualMediaHook(nullptr);
        table.reset();
        fakes.reset();
        ZepInterface::TearDown();
    }

    void seedTasks(const Json::Value &list)
    {
        Json::Value tasks;
        tasks["@odata.id"] = kTaskSettings;
        tasks["TaskSettings"] = list;
        seed(kTaskSettings, tasks);
    }
    void seedApplianceTasks(const Json::Value &list)
    {
        Json::Value tasks = service->resource(kApplianceTasks);
        tasks["@odata.id"] = kApplianceTasks;
        tasks["TaskSettings"] = list;
        service->putResource(tasks);
    }
    Json::Value tasksNow(const char *path = kTaskSettings) const { return service->resource(path)["TaskSettings"]; }
    std::string stateOf(int index, const char *path = kTaskSettings) const
    {
        return tasksNow(path)[index]["Properties"]["TaskResults"]["TaskState"].asString();
    }

    // Parameters as the command line gives them: "name" or "name=value".
    static HIntentList parametersOf(const QStringList &pieces)
    {
        HIntentList list;
        for (const QString &piece : pieces) {
            auto parameter = HSharedPtr::create();
            parameter->setString(QStringLiteral("parameter_name"), piece.section(QLatin1Char('='), 0, 0));
            parameter->setString(QStringLiteral("parameter_value"), piece.section(QLatin1Char('='), 1));
            list << parameter;
        }
        return list;
    }
    std::unique_ptr<CScriptedConfigure> configure(const QStringList &pieces, bool boot = true)
    {
        const bool serverSettings = pieces.contains(QStringLiteral("serversettings"));
        return std::make_unique<CScriptedConfigure>(false, false, parametersOf(pieces), nullptr, zep.get(),
                                                    adapter.get(), boot, serverSettings);
    }
    // The result, and the console output in output.
    int run(CConfigureCommandExecutor &executor)
    {
        int result = -1;
        output = standardOutputOf([&] { result = executor.execute(); });
        return result;
    }
    int run(const QStringList &pieces, bool boot = true) { return run(*configure(pieces, boot)); }

    // ---- the floppy image as the host sees it ----

    static QString usbLine(const QString &device, const QString &dir)
    {
        return device + " on " + dir + " type vfat (rw,relatime,uhelper=usb)";
    }
    // A USB mount holding these files.
    QString mountUsb(const QString &name, const QStringList &files)
    {
        const QString dir = root.make("/media/" + name);
        for (const QString &file : files)
            writeFile(dir + "/" + file, file.toUtf8());
        table->addLine(usbLine("/dev/sd" + name.right(1), dir));
        return dir;
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    // Every insert shows the image's files in a USB mount; every eject takes it away again.
    void showFloppy()
    {
        const QString line = usbLine("/dev/sdf", floppyDir);
        CMountTable *mounts = table.get();
        const QString dir = floppyDir;
        service->setVirtualMediaHook([mounts, line, dir](bool inserted) {
            QStringList lines = mounts->lines();
            lines.removeAll(line);
            QDir(dir).removeRecursively();
            if (inserted) {
                QDir().mkpath(dir);
                for (const QString &file : kFloppyFiles)
                    writeFile(dir + "/" + file, file.toUtf8());
                lines << line;
            }
            mounts->setLines(lines);
        });
    }
    // A floppy image inserted before the run, without the host's mount.
    void insertForeignFloppy()
    {
        Json::Value media = service->resource(kFloppyMedia);
        media["Image"] = "http://elsewhere/other.img";
        media["Inserted"] = true;
        service->putResource(media);
    }
    bool floppyInserted() const { return service->resource(kFloppyMedia)["Inserted"].asBool(); }
    // Each insert and eject of the floppy image the controller saw: true for an insert.
    std::vector<bool> floppyChanges() const
    {
        std::vector<bool> changes;
        for (const auto &patch : requestsAt("PATCH", kFloppyMedia))
            changes.push_back(!parsed(patch.body)["Image"].isNull());
        return changes;
    }
    QStringList signatureFiles() const
    {
        return QDir(root.path() + "/opt/vyn/signature_files").entryList(QDir::Files, QDir::Name);
    }
    bool logs(int level, const QString &message) const { return log->contains(level, message); }

    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CMountTable> table;
    QString floppyDir;
    QByteArray output;
    QString previousDirectory;
};

} // namespace configuretest
