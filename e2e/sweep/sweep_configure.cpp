// The sweep's scenario of CONFIGURE in the boot environment: the staging run that inserts the floppy
// image, copies its key and signature into the signature folder and ejects it, then the configure
// run of the appliance's BIOS task, whose program is read in chunks from the BLOB store, verified
// and run.
#include "sweep.h"

#include "gpgsigner.h"
#include "mounttable.h"

namespace {

using sweep::CFault;
using sweep::CScenario;
using sweep::CSweepCase;
using Kind = CFault::Kind;

const QString kAgentTasks = QLatin1String(e2e::kRoot) + QStringLiteral("/tasksettings");
const char kFloppyMedia[] = "/redfish/v1/managers/1/virtualmedia/1";
const char kFloppyDir[] = "/media/floppy";
const char kMountTable[] = "/mtab";
const char kSignatureFolder[] = "/opt/vyn/signature_files";
// Relative to the program's working directory, the host root.
const char kConfigureFolder[] = "/stagingdirectory";
const char kRanFile[] = "/stagingdirectory/configure/ran.txt";
const QByteArray kProgram = "import sys\nopen('ran.txt', 'w').write(sys.argv[0])\nsys.exit(0)\n";

// One key pair for the process: its public key and the program's signature, both armoured, go on the
// floppy image.
const CGpgSigner &signer()
{
    static const CGpgSigner theSigner(QStringLiteral("appliance"));
    return theSigner;
}

QByteArray armouredSignature()
{
    static QByteArray armoured;
    if (!armoured.isEmpty())
        return armoured;
    const QByteArray text = signer().sign(kProgram).toBase64();
    armoured = "-----BEGIN PGP SIGNATURE-----\n\n";
    for (int at = 0; at < text.size(); at += 64)
        armoured += text.mid(at, 64) + '\n';
    armoured += "-----END PGP SIGNATURE-----\n";
    return armoured;
}

QJsonArray pendingBiosTask()
{
    return QJsonArray{QJsonObject{
        {"Properties",
         QJsonObject{{"BaselineSettings", QJsonObject{{"Type", "BIOS"},
                                                      {"Order", 1},
                                                      {"ProgramName", "/tmp/biosActuatorZIP"},
                                                      {"SourceUri", "http://appliance/signatures.img"}}},
                     {"TaskResults", QJsonObject{{"TaskState", "Pending"}, {"MessageID", ""}}}}}}};
}

// The floppy image shown to the host as a USB drive of the mount fake's table, the program in two
// chunks of the BLOB store.
QByteArray simulatorScenario(const e2e::CAgentHost &host)
{
    const QJsonObject files{{"signer.pub", QString::fromUtf8(signer().publicKey())},
                            {"biosActuatorZIP.sig", QString::fromUtf8(armouredSignature())}};
    const QJsonObject chunks{{"biosActuatorZIP1", QString::fromUtf8(kProgram.left(10))},
                             {"biosActuatorZIP2", QString::fromUtf8(kProgram.mid(10))}};
    const QJsonObject scenario{
        {"hostMedia", QJsonObject{{"device", "sdf"},
                                  {"usb", true},
                                  {"mountTable", host.hostPath(QLatin1String(kMountTable))},
                                  {"imageDir", host.hostPath(QLatin1String(kFloppyDir))},
                                  {"files", files}}},
        {"blobStore", QJsonObject{{"tmp", QJsonObject{{"keys", chunks}}}}}};
    return QJsonDocument(scenario).toJson();
}

// The program runs in the boot environment with the host root as its working directory, where the
// configure folder lies; python is the host's.
void prepare(e2e::CAgentHost &host)
{
    host.stopSimulator();
    host.startSimulator(simulatorScenario(host));
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    CMountTable(host.hostPath(QLatin1String(kMountTable))).setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
    QFile::link(QStringLiteral("/usr/bin/python3"), host.root() + QStringLiteral("/fakebin/python"));
    QDir::setCurrent(host.root());
    // A first run writes the agent's tree; the appliance's task then waits in the agent's task list.
    host.run({QStringLiteral("-configure"), QStringLiteral("options=bios")}, 600000);
    ASSERT_TRUE(host.patchResource(kAgentTasks, {{QStringLiteral("TaskSettings"), pendingBiosTask()}}));
}

QJsonObject taskResults(const CSweepCase &c, const QString &path)
{
    return c.state.resources.value(path.toLower())
        .value(QStringLiteral("TaskSettings"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("Properties"))
        .toObject()
        .value(QStringLiteral("TaskResults"))
        .toObject();
}

// With status 0 the staging run left the floppy's files in the signature folder and the image ejected.
void checkStaging(CSweepCase &c)
{
    if (c.state.runs.at(0).status != 0)
        return;
    const bool copied = c.host.fileBytes(QLatin1String(kSignatureFolder) + QStringLiteral("/biosActuatorZIP.sig"))
                        == armouredSignature();
    if (!copied)
        c.breaks(2, QStringLiteral("staging status 0 without the signature in the signature folder"));
    if (c.host.resource(QLatin1String(kFloppyMedia)).value(QStringLiteral("Inserted")).toBool())
        c.breaks(2, QStringLiteral("staging status 0 with the floppy image still inserted"));
}

// The harness's fakes, rewriting their scenario as its faults are cleared, drop the mount fake's table
// from it: the converging runs get it back.
void restoreMountTable(const e2e::CAgentHost &host)
{
    const QStringList lines =
        QString::fromUtf8(host.fileBytes(QLatin1String(kMountTable))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    CMountTable(host.hostPath(QLatin1String(kMountTable))).setLines(lines);
}

// A task "Activated" only when its program ran; with status 0 both task lists say so.
void checkConfigure(CSweepCase &c)
{
    restoreMountTable(c.host);
    checkStaging(c);
    const bool ran = !c.host.fileBytes(QLatin1String(kRanFile)).isEmpty();
    const QJsonObject done{{"TaskState", "Activated"}, {"MessageID", "Success"}};
    const QString lists[] = {kAgentTasks, QLatin1String(e2e::kApplianceTasks)};
    for (const QString &list : lists) {
        const QJsonObject results = taskResults(c, list);
        const QString state = results.value(QStringLiteral("TaskState")).toString();
        if (state == QLatin1String("Activated") && !ran)
            c.breaks(3, QStringLiteral("the task \"Activated\" in %1 while its program did not run").arg(list));
        if (c.state.runs.at(1).status == 0 && results != done)
            c.breaks(2, QStringLiteral("configure status 0 with the task %1 in %2").arg(state, list));
    }
}

const bool g_registered = [] {
    CScenario configure;
    configure.name = QStringLiteral("configure");
    configure.prepare = prepare;
    configure.commands = {{QStringLiteral("-configure"), QStringLiteral("stage")},
                          {QStringLiteral("-configure"), QStringLiteral("options=bios")}};
    configure.check = checkConfigure;
    configure.converge = configure.commands;
    configure.expected = {{Kind::None, 5, QStringLiteral("/Properties/TaskResults/"),
                           QStringLiteral("CONFIGURE takes up only the tasks that are \"Pending\": a task that the "
                                          "faulted run ended \"Failed\", or left \"Running\" when the write of its "
                                          "end was lost (that run then fails), is passed over by the next run, as "
                                          "given, until the appliance makes it pending again")}};
    configure.allowedPaths = QStringList{QLatin1String(kConfigureFolder), QLatin1String(kFloppyDir),
                                         QLatin1String(kMountTable), QLatin1String(kMountTable) + ".listings"};
    sweep::add(configure);
    return true;
}();

// The boot environment is the program's for this scenario's test alone.
class CBootEnvironment : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo &test) override
    {
        if (!isConfigure(test))
            return;
        m_directory = QDir::currentPath();
        ::setenv("SOLVANE", "1", 1);
        ::unsetenv("MINISOSOLVANE");
    }
    void OnTestEnd(const testing::TestInfo &test) override
    {
        if (!isConfigure(test))
            return;
        ::unsetenv("SOLVANE");
        QDir::setCurrent(m_directory);
    }
    static bool isConfigure(const testing::TestInfo &test) { return test.name() == std::string("configure"); }

    QString m_directory;
};

const bool g_listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CBootEnvironment);
    return true;
}();

} // namespace
