// CONFIGURE and the offline high-security deploy as the boot environment runs them, against the
// simulator: the floppy image shown to the host as a USB mount of the mount fake's table, the
// program's chunks in the BLOB store, gpg and python from the host.
#include "agenthost.h"

#include "gpgsigner.h"
#include "mounttable.h"

#include <QJsonArray>

#include <memory>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kApplianceTasks;
using e2e::kRoot;

const QString kAgentTasks = QLatin1String(kRoot) + QStringLiteral("/tasksettings");
// The path is in small letters, as are the keys of the simulator's dump.
const char kFloppyMedia[] = "/redfish/v1/managers/1/virtualmedia/1";
const char kSignatureFolder[] = "/opt/vyn/signature_files";
// The program writes the path it was started with into ran.txt in its working directory. One file
// thus shows that it ran, from which folder and under which name.
const QByteArray kProgram = "import sys\nopen('ran.txt', 'w').write(sys.argv[0])\nsys.exit(0)\n";

// A task begins as Pending with an empty message, so any result the agent reports is visible as a
// change in TaskResults.
QJsonObject task(const QString &type, int order, const QString &programName)
{
    return QJsonObject{
        {"Properties",
         QJsonObject{{"BaselineSettings", QJsonObject{{"Type", type},
                                                      {"Order", order},
                                                      {"ProgramName", programName},
                                                      {"SourceUri", "http://appliance/signatures.img"}}},
                     {"TaskResults", QJsonObject{{"TaskState", "Pending"}, {"MessageID", ""}}}}}};
}

// The single task names /tmp/biosActuatorZIP. The test that runs it stores the program to match:
// namespace tmp, with keys made of the file name and a chunk number.
QJsonObject applianceTasks()
{
    return QJsonObject{{"@odata.id", kApplianceTasks},
                       {"@odata.type", "#NvServerSettings.v1_0_0.TaskSettings"},
                       {"Id", "tasksettings"},
                       {"Name", "Appliance task settings"},
                       {"TaskSettings", QJsonArray{task("BIOS", 1, "/tmp/biosActuatorZIP")}}};
}

// The service root naming the appliance as the server's manager: the agent then takes up its tasks.
QJsonObject managedServiceRoot()
{
    return QJsonObject{
        {"@odata.id", "/redfish/v1"},
        {"@odata.type", "#ServiceRoot.v1_5_0.ServiceRoot"},
        {"Id", "RootService"},
        {"Name", "Root Service"},
        {"RedfishVersion", "1.8.0"},
        {"SessionService", QJsonObject{{"@odata.id", "/redfish/v1/SessionService"}}},
        {"Managers", QJsonObject{{"@odata.id", "/redfish/v1/Managers"}}},
        {"Links", QJsonObject{{"Sessions", QJsonObject{{"@odata.id", "/redfish/v1/SessionService/Sessions"}}}}},
        {"Providers", QJsonObject{{"@odata.id", "/redfish/v1/Providers"}}},
        {"Oem", QJsonObject{{"Nvl", QJsonObject{{"Manager", QJsonArray{QJsonObject{{"ExternalManager", "NVL Mexar"}}}}}}}}};
}

// The environment variables and the working directory belong to the whole test process, so
// TearDown has to undo them or they would reach later tests.
class BootEnvironment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("SOLVANE", "1", 1);
        ::unsetenv("MINISOSOLVANE");
        // The table lies below the host root and must exist before withFloppy is called, which
        // reads its path. It starts with the root file system only, so a floppy line can come only
        // from an insertion.
        table = std::make_unique<CMountTable>(host.root() + "/mtab");
        table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        // The configure folder lies below the program's working directory, the host root here.
        previousDirectory = QDir::currentPath();
        QDir::setCurrent(host.root());
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the process leaves the host
        // root while the host still exists.
        QDir::setCurrent(previousDirectory);
        ::unsetenv("SOLVANE");
    }

    // The simulator with the scenario, and with the agent's namespaces as a first run of the agent left
    // them, its own task list holding the appliance's tasks: CONFIGURE takes up what that list holds.
    void start(QJsonObject scenario)
    {
        // The agent's resources are added behind those of the scenario. Collecting them starts and
        // stops a simulator of its own, so this must be finished before the real one is started
        // below.
        QJsonArray resources = scenario["resources"].toArray();
        for (const QJsonValue &resource : agentNamespaces())
            resources.append(resource);
        scenario["resources"] = resources;
        host.startSimulator(QJsonDocument(scenario).toJson());
    }
    // A first configure run against a plain simulator creates the resources, and the dump has to
    // be taken before that simulator stops.
    QJsonArray agentNamespaces()
    {
        host.startSimulator();
        host.run({"-configure", "options=bios"});
        const QJsonObject resources = host.dump()["redfish"].toObject()["resources"].toObject();
        host.stopSimulator();
        // The next simulator has a certificate of its own.
        QFile::remove(host.hostPath("/opt/vyn/vital/teskcert.pin"));
        QJsonArray kept;
        // Only the agent's root and the provider entries are carried over. Each body gets its path
        // back as @odata.id, because the dump keeps the path as the key.
        for (auto it = resources.begin(); it != resources.end(); ++it) {
            if (!it.key().startsWith(kRoot) && !it.key().startsWith("/redfish/v1/providers"))
                continue;
            QJsonObject body = it.value().toObject()["body"].toObject();
            body["@odata.id"] = it.key();
            // The dump's keys are in small letters, so the path is folded before comparing. Only
            // the task list is exchanged; the other members stay as the agent wrote them.
            if (it.key() == kAgentTasks.toLower())
                body["TaskSettings"] = applianceTasks()["TaskSettings"];
            kept.append(body);
        }
        return kept;
    }
    QString floppyDir() const { return host.root() + "/media/floppy"; }
    // The simulator gets the path of the same mount table the test reads, so an insertion and an
    // ejection both show up in table->lines(). The three files are the whole content of the image.
    QJsonObject withFloppy() const
    {
        return QJsonObject{{"resources", QJsonArray{managedServiceRoot(), applianceTasks()}},
                           {"hostMedia", QJsonObject{{"device", "sdf"},
                                                     {"usb", true},
                                                     {"mountTable", table->path()},
                                                     {"imageDir", floppyDir()},
                                                     {"files", QJsonObject{{"signer.pub", "key"},
                                                                           {"biosActuatorZIP.sig", "bios"},
                                                                           {"localStorageActuatorZIP.sig", "storage"}}}}}};
    }
    // Sorting by name makes the result comparable with a fixed list, whatever order the file
    // system returns.
    QStringList signatureFiles() const
    {
        return QDir(host.hostPath(kSignatureFolder)).entryList(QDir::Files, QDir::Name);
    }
    // The path is folded to small letters, so callers can pass the constants as they are spelled.
    // Reading the first entry is enough because applianceTasks holds one task.
    QJsonObject firstTaskResults(const QString &path)
    {
        return host.resource(path.toLower())["TaskSettings"].toArray()[0].toObject()["Properties"]
            .toObject()["TaskResults"]
            .toObject();
    }

    // The host is declared before the table, so it is built first and destroyed last; the table's
    // file lies below the host's root.
    CAgentHost host;
    std::unique_ptr<CMountTable> table;
    QString previousDirectory;
};

TEST_F(BootEnvironment, StageInsertsTheFloppyFillsTheSignatureFolderAndEjectsIt)
{
    start(withFloppy());
    const CRun run = host.run({"-configure", "stage"});
    EXPECT_EQ(run.status, 0) << host.log("vyn").toStdString();
    // The folder must hold exactly the three files of the image, so a missing one and a stray one
    // both fail.
    EXPECT_EQ(signatureFiles(), (QStringList{"biosActuatorZIP.sig", "localStorageActuatorZIP.sig", "signer.pub"}));
    EXPECT_FALSE(host.resource(kFloppyMedia)["Inserted"].toBool()) << "ejected";
    EXPECT_FALSE(table->lines().join('\n').contains(floppyDir())) << "the host no longer sees it";
    // The log lines are needed because a floppy that was never inserted would also be absent from
    // the controller and from the mount table.
    EXPECT_GE(host.logIndex("vyn", "Successfully mounted the floppy drive."), 0);
    EXPECT_GE(host.logIndex("vyn", "Floppy dismounted successfully"), 0);
}

TEST_F(BootEnvironment, OutsideItConfigureWillNotContinue)
{
    ::unsetenv("SOLVANE");
    // The simulator is started directly, since start() would first run a configure of its own to
    // collect the agent's resources. For the same reason only the appliance's list is checked, and
    // it must still be Pending.
    host.startSimulator(QJsonDocument(withFloppy()).toJson());
    const CRun run = host.run({"-configure", "options=bios"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("Configure Command, Mode is recognised as Online. Will not continue")) << run.out.toStdString();
    EXPECT_EQ(firstTaskResults(kApplianceTasks)["TaskState"].toString(), "Pending");
}

TEST_F(BootEnvironment, TheBiosTaskRunsItsVerifiedProgramAndIsExported)
{
    // The key and the signature are put straight into the signature folder, so this test does not
    // depend on a stage run. The signature covers the complete program, not its chunks.
    CGpgSigner signer(QStringLiteral("appliance"));
    host.writeFile(QLatin1String(kSignatureFolder) + "/signer.pub", signer.publicKey());
    host.writeFile(QLatin1String(kSignatureFolder) + "/biosActuatorZIP.sig", signer.sign(kProgram));
    QFile::link(QStringLiteral("/usr/bin/python3"), host.root() + "/fakebin/python");
    QJsonObject scenario = withFloppy();
    // The split after 10 bytes leaves "import sys" in the first chunk and the rest, starting with
    // the line break, in the second. Only both joined in this order give the bytes that were
    // signed.
    scenario["blobStore"] = QJsonObject{
        {"tmp", QJsonObject{{"keys", QJsonObject{{"biosActuatorZIP1", QString::fromUtf8(kProgram.left(10))},
                                                 {"biosActuatorZIP2", QString::fromUtf8(kProgram.mid(10))}}}}}};
    start(scenario);
    const CRun run = host.run({"-configure", "options=bios"});
    EXPECT_EQ(run.status, 0) << host.log("vyn").toStdString();
    // The result has to appear in the agent's own list and in the appliance's, which shows the
    // export. Whole objects are compared, so an additional member would fail too.
    EXPECT_EQ(firstTaskResults(kAgentTasks), (QJsonObject{{"TaskState", "Activated"}, {"MessageID", "Success"}}));
    EXPECT_EQ(firstTaskResults(kApplianceTasks), (QJsonObject{{"TaskState", "Activated"}, {"MessageID", "Success"}}));
    // The program opens ran.txt by a relative name, so finding it here proves that it ran with the
    // configure folder as its working directory. Its content must be the absolute path of the
    // joined program.
    QFile ran(host.root() + "/stagingdirectory/configure/ran.txt");
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly)) << "the program ran";
    EXPECT_EQ(QString::fromUtf8(ran.readAll()), QFileInfo(host.root() + "/stagingdirectory/configure/biosActuatorZIP")
                                                    .absoluteFilePath());
}

TEST_F(BootEnvironment, TheOfflineDeployCopiesTheListedComponentAndEndsWithOne)
{
    // The parameters contain two spaces, and the log is expected to show them unchanged as "-s
    // -f".
    host.writeFile("/media/usb/installset.json",
                   QJsonDocument(QJsonObject{{"Sequence",
                                              QJsonArray{QJsonObject{{"Command", "ApplyUpdate"},
                                                                     {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                                                                     {"Filename", "cp1.vmexe64"},
                                                                     {"ExecutionParameters", "-s  -f"}}}}})
                       .toJson());
    // The test writes the mount line itself, because this simulator is started without the
    // hostMedia part that would add one.
    table->addLine("/dev/sdg on " + host.hostPath("/media/usb") + " type vfat (rw,relatime,uhelper=usb)");
    // Two components are present but the sequence names only cp1, so a copy of the whole packages
    // folder would be noticed.
    host.writeFile("/mnt/boot/packages/cp1.vmexe64", "component");
    host.writeFile("/mnt/boot/packages/cp2.vmexe64", "not listed");
    host.startSimulator();
    const CRun run = host.run({"-deploy", "offlinehighsecurity"});
    // The status is 1 even though the listed component was copied and its deployment logged, so
    // the exit status alone does not tell whether that step was reached.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(QDir(host.hostPath("/var/tmp/vyn/stagingdirectory")).entryList(QDir::Files), QStringList{"cp1.vmexe64"});
    EXPECT_TRUE(host.log("vyn").contains("Deploying component (cp1.vmexe64) with parameters (-s  -f)"))
        << host.log("vyn").toStdString();
    EXPECT_TRUE(host.blackboxText().contains("Deploying component (cp1.vmexe64) with parameters (-s  -f)"));
    // Nothing may be printed in this mode; the deployment message is found in the log and in the
    // blackbox text instead.
    EXPECT_EQ(run.out, QString());
}

} // namespace
