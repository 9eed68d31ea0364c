// Installing a downloaded component end to end: test-made zips, the host fake's esxcli and an
// esxcli stand-in that answers each install run from its own file.
#include "install_support.h"

#include <QFileInfo>

namespace {

const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: esxbundle_1.2.3.4\n";
// Differs from the text above just in the reboot line, which turns status 0 into 1 and the message
// into SystemResetRequired.
const QByteArray kNeedsReboot = "Installation Result\n   Message: Operation finished successfully.\n"
                                "   Reboot Required: true\n   Components Installed: esxbundle_1.2.3.4\n";
// Has no reboot line at all; it gives status 2 and still counts as a success.
const QByteArray kNotChanged = "Installation Result\n   Message: Host is not changed.\n";
// A dependency error leads to one more attempt, so the table supplies this text twice.
const QByteArray kDependency = "[DependencyError]\n esxbundle is community supported, below the host's level.\n"
                               " Change the host acceptance level to install it.\n";
const QByteArray kUnknown = "[InstallationError]\n No room left on the boot bank.\n";
// Unlike the dependency error and the unknown one, this failure is final after a single run.
const QByteArray kDowngradeError = "[ComponentDowngradeError]\n esxbundle 2.0 is installed; 1.2 would be a downgrade.\n";
const QString kBundle = "esxbundle_1.2.3.4-1OEM.700_77.zip";

// A firmware program that writes to the component log and exits with the status.
QByteArray firmwareScript(int status)
{
    // The script records its arguments, so the text read back later shows what the program was
    // started with: "-u" gives "flashed -u". VYN_ROOT is expanded when the script runs, not here.
    return "#!/bin/sh\necho \"flashed $*\" >> \"$VYN_ROOT/var/rmz/Component.log\"\nexit " + QByteArray::number(status)
           + "\n";
}


// Fixture for whole deployments. component() puts comp.zip in the staging directory,
// installOutputs() optionally scripts esxcli's install runs, deploy() runs the installation, and
// the remaining helpers look at what was run and what was left behind.
class Deploy : public CSignedInstallTest
{
protected:
    explicit Deploy(const QByteArray &host = "7.0.3")
    {
        // A marker below the firmware root. Whether it survives tells if a deployment removed that
        // root.
        m_root.make("/opt/Klar_Component/left");
        hostVersion("VMware ESXi " + host + " build-2\n");
        // Every bundle passes the check.
        m_fakes.answer("esxcli", {"software", "sources", "component", "list", "-d", "*"}, "Name  Version\n");
    }

    // comp.zip in the staging directory holding the bundle (and its signature when signed by a key).
    void component(const QString &bundle = kBundle, const CTestRsaKey *signer = nullptr)
    {
        // The bundle's content is plain text, which is enough because esxcli is faked and accepts
        // any path.
        QList<QPair<QByteArray, QByteArray>> entries{{bundle.toUtf8(), "bundle"}, {"metadata.zip", "metadata"}};
        if (signer) {
            const QString path = m_root.path() + "/bundle.bin";
            // The same bytes as in the zip entry have to be signed, or a signature by the right
            // key would not match either.
            writeFile(path, "bundle");
            signFile(path, path + ".sig", *signer);
            QFile signature(path + ".sig");
            EXPECT_TRUE(signature.open(QIODevice::ReadOnly));
            // The signature travels beside the bundle under the bundle's full name plus
            // ".compsig".
            entries.append({bundle.toUtf8() + ".compsig", signature.readAll()});
        }
        writeFile(m_stage + "/comp.zip", zipOf(entries));
    }
    // esxcli's install runs answer in turn with the outputs; everything else goes to the host fake.
    void installOutputs(const QList<QByteArray> &outputs)
    {
        // Files are numbered from 1 to match the script's counter: the first install run prints
        // apply1, the second apply2.
        for (int run = 0; run < outputs.size(); ++run)
            writeFile(m_root.path() + "/apply" + QString::number(run + 1), outputs[run]);
        const QString script = m_root.path() + "/fakebin/esxcli";
        // Removing the old entry first makes the script a file of its own, even if a link stood
        // there.
        QFile::remove(script);
        // The script counts install runs in "applies" and lists their arguments in "applied". They
        // never reach the host fake, so applied() reports them and esxcliCalls() does not. Other
        // commands are passed on under the name the script was called by. The counter stays on
        // disk, so a test calling this again must delete "applies" to start at apply1.
        writeFile(script, "#!/bin/bash\n"
                          "if [ \"$2 $3\" = \"component apply\" ]; then\n"
                          "  n=$(( $(cat \"$VYN_ROOT/applies\" 2>/dev/null || echo 0) + 1 ))\n"
                          "  echo $n > \"$VYN_ROOT/applies\"\n"
                          "  echo \"$*\" >> \"$VYN_ROOT/applied\"\n"
                          "  cat \"$VYN_ROOT/apply$n\"; exit 0\n"
                          "fi\n"
                          "exec -a \"$0\" " VYN_FAKES_DIR "/vynhostfake \"$@\"\n");
        // A newly written file is not executable, and the script has to be started as a program.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QStringList applied() const
    {
        QString text;
        // No file means that no install was run, which gives an empty list.
        return CGlobal::readFileContents(text, m_root.path() + "/applied") ? text.split('\n', Qt::SkipEmptyParts)
                                                                          : QStringList();
    }
    int deploy(const QString &fileName = "comp.zip", const QStringList &parameters = {}, bool selfUpdate = false)
    {
        // The text and the message are output arguments held by the fixture, so a test that
        // deploys repeatedly sees the values of the last call unless it resets them.
        return m_install.deployComponent(m_stage, fileName, parameters, selfUpdate, m_text, m_message, 3600000, 1024);
    }
    bool downloadGone() const
    {
        // Both the zip and the folder it was unpacked into have to be gone.
        return !QFileInfo::exists(m_stage + "/comp.zip") && !QFileInfo::exists(m_stage + "/comp");
    }
    bool firmwareRootLeft() const { return QFileInfo(m_root.path() + "/opt/Klar_Component/left").isDir(); }

    // The signed package in comp.zip, deployed: it runs in place and leaves the firmware root alone.
    void deployPackage(const QByteArray &package, int status, const char *message)
    {
        // The same bytes are signed and packed, so the signature entry matches the program beside
        // it.
        const QByteArray script = firmwareScript(status);
        const QString unpacked = m_root.path() + "/package.sh";
        writeFile(unpacked, script);
        signFile(unpacked, unpacked + ".sig", *current());
        QFile signature(unpacked + ".sig");
        ASSERT_TRUE(signature.open(QIODevice::ReadOnly));
        writeFile(m_stage + "/comp.zip", zipOf({{package, script}, {package + ".compsig", signature.readAll()}}));
        // For a package the program's exit status is returned as it is, so 1 comes back as 1. A
        // bundle that needs a reboot returns 0 and shows the 1 only in its text.
        EXPECT_EQ(deploy("comp.zip", {"-u"}), status) << logText();
        EXPECT_EQ(m_message, message);
        // The heading is followed by what the program wrote to the component log, which also
        // proves that "-u" reached it.
        EXPECT_EQ(m_text, "\n=============== Klar Update Tool Installation Log ===============\nflashed -u\n");
        EXPECT_TRUE(downloadGone());
        EXPECT_TRUE(firmwareRootLeft());
    }

    QString m_text;
    // A value the deployment does not use, so a test can tell that the message was left untouched.
    QString m_message = "none";
};

// Keeps two numbers apart: result is what deployComponent returns, status is what the "Return
// Code" line shows. In the table result is 0 even where status is -1, so a failed install shows in
// the message and the text.
struct OutcomeCase
{
    const char *label;
    QList<QByteArray> outputs;
    int result;
    int status;
    const char *message;
    int runs;
    bool bundleAllowed;
};

std::ostream &operator<<(std::ostream &out, const OutcomeCase &c)
{
    return out << c.label;
}

class DeployOutcome : public Deploy, public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(DeployOutcome, InstallsTheBundleAndCleansUp)
{
    const OutcomeCase &c = GetParam();
    component();
    installOutputs(c.outputs);
    EXPECT_EQ(deploy(), c.result) << logText();
    EXPECT_EQ(m_message, c.message);
    EXPECT_EQ(applied().size(), c.runs);
    // After an install that needs a reboot the global must be false, and then the bundle search
    // passes over firmware bundles. The other outcomes expect true.
    EXPECT_EQ(g_componentBundleAllowed, c.bundleAllowed);
    EXPECT_TRUE(m_log.contains(CLogger::Info, QString("Component %1 had been attempted to install %2 time(s)")
                                                  .arg(kBundle)
                                                  .arg(c.runs)))
        << logText();
    // The retry line must appear exactly when there were two runs.
    EXPECT_EQ(m_log.contains(CLogger::Info, "Retrying the deployment of " + kBundle), c.runs == 2);
    // The text holds the output of the last run alone. For "not understood then success" runs is
    // 2, so value(1) picks the finished text and the unknown error does not appear.
    const QString expected = "\n=============== Klar Update Tool Installation Log ===============\n"
                             "\nComponent name : " + kBundle + "\n" + QString::fromUtf8(c.outputs.value(c.runs - 1))
                             + QString("Return Code : %1").arg(c.status) + "\n" + QString(66, '=') + "\n";
    EXPECT_EQ(m_text, expected);
    EXPECT_TRUE(downloadGone());
    EXPECT_TRUE(firmwareRootLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeployOutcome,
    ::testing::Values(OutcomeCase{"success", {kFinished}, 0, 0, "Success", 1, true},
                      OutcomeCase{"reboot", {kNeedsReboot}, 0, 1, "SystemResetRequired", 1, false},
                      OutcomeCase{"not changed", {kNotChanged}, 0, 2, "Success", 1, true},
                      OutcomeCase{"dependency twice", {kDependency, kDependency}, 0, -1, "UpdateDependencyFailure", 2,
                                  true},
                      OutcomeCase{"not understood then success", {kUnknown, kFinished}, 0, 0, "Success", 2, true},
                      OutcomeCase{"downgrade error", {kDowngradeError}, 0, -1, "UpdateFailed", 1, true}));

TEST_F(Deploy, ANewerInstalledVersionIsRemovedFirstUnlessTheBundleIsTheAgentsOwn)
{
    const struct
    {
        // The last two rows differ only in case. The lower-case name is exempt from query and
        // removal, while the upper-case one is treated like any other component.
        const char *bundle;
        bool queried;
        bool removed;
    } cases[] = {{"esxbundle_1.2.3.4-1OEM.700_77.zip", true, true},
                 {"vynComponent_1.2.3.4-1OEM.700_77.zip", false, false},
                 {"VYNCOMPONENT_1.2.3.4-1OEM.700_77.zip", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bundle);
        const QString prefix = QString(c.bundle).section('_', 0, 0);
        QFile::remove(m_root.path() + "/fakecalls.log");
        QFile::remove(m_root.path() + "/applies");
        m_fakes.answer("esxcli", {"--formatter=keyvalue", "software", "component", "get", "-n", prefix},
                       "Component.Info.Name.string=" + prefix.toUtf8()
                           + "\nComponent.Info.DisplayVersion.string=1.2.3.5-1\n");
        m_fakes.answer("esxcli", {"software", "component", "remove", "-n", prefix}, "Removal Result\n");
        component(c.bundle);
        installOutputs({kFinished});
        EXPECT_EQ(deploy(), 0) << logText();
        bool queried = false;
        bool removed = false;
        for (const QStringList &call : esxcliCalls()) {
            // For the agent's own bundle even the query must be missing, not just the removal.
            queried = queried || call.contains("get");
            removed = removed || call == QStringList({"software", "component", "remove", "-n", prefix});
        }
        EXPECT_EQ(queried, c.queried);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(QFileInfo::exists(logFile(QString(c.bundle).remove(".zip") + "_uninstallOutput.log")), c.removed);
    }
}

TEST_F(Deploy, NamesThatAreNotPlainFileNamesEndAtOnce)
{
    // A file is placed where three of the names would lead, so a deployment that followed one of
    // them and cleaned up would delete something the checks below look for.
    writeFile(m_stage + "/x", "kept");
    writeFile(m_root.path() + "/x", "kept");
    QDir().mkpath(m_stage + "/a");
    writeFile(m_stage + "/a/b", "kept");
    for (const QString name : {"../x", "a/b", "", "."}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(deploy(name), 96);
        // These names end before any message is set, unlike a component without a bundle, which
        // reports UpdateInvalidFile.
        EXPECT_EQ(m_message, "none");
    }
    EXPECT_TRUE(esxcliCalls().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(m_stage + "/x"));
    EXPECT_TRUE(QFileInfo::exists(m_root.path() + "/x"));
    EXPECT_TRUE(QFileInfo::exists(m_stage + "/a/b"));
}

TEST_F(Deploy, NoBundleFoundStillRemovesTheDownloadAndNamesTheCause)
{
    const QString cause = "Failed to get the bundle zip from the component comp.zip located at " + m_stage;
    // One component unpacks but holds nothing installable, the other cannot be unpacked; the
    // return value, message, text and cleanup are the same for both.
    for (const QByteArray &bytes : {zipOf({{"readme.txt", "nothing to install"}}), QByteArray("not a zip")}) {
        writeFile(m_stage + "/comp.zip", bytes);
        // Reset because the first pass leaves UpdateInvalidFile behind, which would hide a second
        // pass that set nothing.
        m_message = "none";
        EXPECT_EQ(deploy(), 96);
        EXPECT_TRUE(m_log.contains(CLogger::Error, cause)) << logText();
        EXPECT_TRUE(downloadGone());
        EXPECT_EQ(m_message, "UpdateInvalidFile");
        EXPECT_EQ(m_text, cause + "\n");
    }
}

// Names whose unpack folder would be the staging directory (".zip", "..zip") or its parent
// ("...zip"): here the log directory, which must keep what it holds.
TEST_F(Deploy, AComponentWhoseUnpackFolderIsNoPlainNameIsRefusedBeforeAnythingIsTouched)
{
    const QString logs = m_root.path() + "/opt/vyn/tmp";
    // Lies inside the log directory, so unpacking "...zip" into ".." would hit the sentinel's
    // directory.
    const QString staging = logs + "/stagingdirectory";
    QDir().mkpath(staging);
    writeFile(logs + "/sentinel.log", "kept");
    // The content is a valid bundle, which leaves the name as the only reason for refusal.
    QList<QPair<QByteArray, QByteArray>> entries{{kBundle.toUtf8(), "bundle"}};
    // A doubled extension is refused too, also with the inner one in upper case.
    for (const QString name : {"...zip", ".zip", "..zip", ".zip.zip", "...ZIP.zip"}) {
        SCOPED_TRACE(name.toStdString());
        writeFile(staging + "/" + name, zipOf(entries));
        EXPECT_EQ(m_install.deployComponent(staging, name, {}, false, m_text, m_message, 3600000, 1024), 96);
        // Unlike other failed deployments, this one leaves the download in place, because cleaning
        // up would work on the same unsuitable folder name.
        EXPECT_TRUE(QFileInfo::exists(staging + "/" + name));
        EXPECT_FALSE(CInstall::isUnpackableName(name));
    }
    EXPECT_TRUE(QFileInfo::exists(logs + "/sentinel.log"));
    EXPECT_TRUE(esxcliCalls().isEmpty());
    EXPECT_TRUE(CInstall::isUnpackableName("a.zip"));
    // Leading dots alone do not rule a name out: without ".zip" this leaves "..a", an ordinary
    // folder name.
    EXPECT_TRUE(CInstall::isUnpackableName("..a.zip"));
}

// The search passes over hidden names inside a component, so the unpack folder of a level below
// the first is always plain; the validation itself refuses any other at its first level.
TEST_F(Deploy, TheValidationUnpacksOnlyIntoAPlainFolder)
{
    const QString logs = m_root.path() + "/opt/vyn/tmp";
    const QString staging = logs + "/stagingdirectory";
    QDir().mkpath(staging);
    writeFile(staging + "/...zip", zipOf({{kBundle.toUtf8(), "bundle"}}));
    QString name = "...zip";
    QString location = staging;
    // Calls the validation directly, past deployComponent, so its own refusal is what is tested.
    // Name and location must stay as given.
    EXPECT_FALSE(m_install.validateBundleZip(name, location));
    EXPECT_EQ(name, "...zip");
    EXPECT_EQ(location, staging);
    // The bundle would appear here if the zip had been unpacked into "..".
    EXPECT_FALSE(QFileInfo::exists(logs + "/" + kBundle));
    EXPECT_TRUE(esxcliCalls().isEmpty());
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Zip file " + staging + "/...zip gives no plain folder name to unpack "
                                                                        "it into"))
        << logText();
}

TEST_F(Deploy, TheAgentsOwnBundleIsInstalledOnlyWithAValidSignature)
{
    // The signature is demanded only for a self-update. An unsigned bundle and one signed by
    // another key are refused, while the last row installs unsigned because it is not the agent's
    // own.
    const struct
    {
        const char *label;
        const CTestRsaKey *signer;
        bool selfUpdate;
        bool installed;
    } cases[] = {{"signed", current(), true, true},
                 {"unsigned", nullptr, true, false},
                 {"signed by another key", other(), true, false},
                 {"not the agent's own", nullptr, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(m_root.path() + "/applied");
        QFile::remove(m_root.path() + "/applies");
        component(kBundle, c.signer);
        installOutputs({kFinished});
        // "--no-sig-check" is given in each row and does not switch off the check of the agent's
        // own bundle. A refusal returns 96.
        EXPECT_EQ(deploy("comp.zip", {"--no-sig-check"}, c.selfUpdate), c.installed ? 0 : 96) << logText();
        EXPECT_EQ(m_message, c.installed ? "Success" : "UpdateFailed");
        EXPECT_EQ(applied().size(), c.installed ? 1 : 0);
        // The option is passed on to esxcli's install command. Where nothing was installed the
        // list is empty and value(0) is an empty string, which contains nothing.
        EXPECT_EQ(applied().value(0).contains("--no-sig-check"), c.installed);
        // The log keeps the earlier rows' entries: the row without the check comes last.
        if (c.selfUpdate) {
            EXPECT_EQ(m_log.contains(CLogger::Error, "Signature verification of component " + kBundle + " failed"),
                      !c.installed);
        }
        EXPECT_TRUE(downloadGone());
    }
}

TEST_F(Deploy, AFirmwareBundleRunsItsProgramAndTheFirmwareRootGoes)
{
    writeFile(m_stage + "/comp.zip", zipOf({{"nic_2.1.0_VMw.zip", "carrier"}}));
    // installOutputs() is not used here, so the install reaches the host fake, which also puts the
    // executable program below the firmware root, as installing the carrier would.
    m_fakes.answer("esxcli", {"software", "component", "apply", "-d", m_stage + "/comp/nic_2.1.0_VMw.zip"},
                   "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n"
                   "   Components Installed: Klar-Component-nic_2.1.0\n",
                   0, QByteArray(), {{"opt/Klar_Component/nic_2.1.0/Execute_Component", firmwareScript(0), 0755}});
    // The component to remove bears the name from the "Components Installed" line above, not the
    // name of the zip.
    m_fakes.answer("esxcli", {"software", "component", "remove", "-n", "Klar-Component-nic_2.1.0"}, "Removal Result\n");
    EXPECT_EQ(deploy(), 0) << logText();
    EXPECT_EQ(m_message, "Success");
    // The text comes from the program, started with "-s -f", and not from esxcli's install output.
    EXPECT_EQ(m_text, "\n=============== Klar Update Tool Installation Log ===============\nflashed -s -f\n");
    EXPECT_TRUE(downloadGone());
    // The whole root is gone, including the marker directory the fixture made, in contrast to
    // firmware packages, which leave it alone.
    EXPECT_FALSE(QFileInfo::exists(m_root.path() + "/opt/Klar_Component"));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Klar_Component folder Successfully removed ")) << logText();
}

// TEST_F constructs its fixture without arguments, so another host version needs a class of its
// own.
class DeployOn67 : public Deploy
{
protected:
    DeployOn67() : Deploy("6.7.0") {}
};

TEST_F(Deploy, AFirmwarePackageRunsInPlaceAndLeavesTheFirmwareRoot)
{
    deployPackage("cp1.vmexe64", 0, "Success");
}

TEST_F(DeployOn67, AFirmwarePackageRunsInPlaceAndLeavesTheFirmwareRoot)
{
    // The 6.7 host takes the .vmexe, and exit status 1 is reported as a required reset.
    deployPackage("cp1.vmexe", 1, "SystemResetRequired");
}

TEST(InstallPath, IsChosenByTheNameWithoutRegardToCase)
{
    const struct
    {
        // Trailing blanks and tabs are ignored as well as case. The ending decides:
        // "nic_VMw.zip.old" contains the firmware bundle's ending but not at the end, so it takes
        // the esxcli path like an ordinary zip.
        const char *name;
        CInstall::InstallPath path;
    } cases[] = {{"nic_2.1.0_VMw.zip", CInstall::FirmwareBundlePath}, {"NIC_2.1.0_VMW.ZIP ", CInstall::FirmwareBundlePath},
                 {"cp1.vmexe64", CInstall::FirmwarePackagePath},     {"cp1.vmexe", CInstall::FirmwarePackagePath},
                 {"CP1.VMEXE64\t", CInstall::FirmwarePackagePath},   {"esxbundle_1.2.zip", CInstall::EsxcliPath},
                 {"nic_VMw.zip.old", CInstall::EsxcliPath}};
    for (const auto &c : cases)
        EXPECT_EQ(CInstall::installPathOf(c.name), c.path) << c.name;
}

TEST(DeployResult, MapsToAStatus)
{
    // Results 0, 1 and 2 are kept as the status, and the others listed, negative or positive,
    // become -1.
    const int cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {6, -1}, {7, -1}, {96, -1}, {100, -1}, {-1, -1}};
    for (const auto &c : cases) {
        // No row expects 42, so a result for which the mapping wrote nothing would fail.
        int status = 42;
        CInstall::mapDeployResult(c[0], status);
        EXPECT_EQ(status, c[1]) << c[0];
    }
}

} // namespace
