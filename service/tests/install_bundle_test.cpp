// Finding the installable file inside a component zip, level by level, with the host fake's esxcli.
#include "install_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

QByteArray compZip()
{
    // The search has to pick the bundle and pass over metadata.zip, which is why the table expects
    // a single bundle check.
    return zipOf({{"esxbundle_1.2.3.4-1OEM.700_77.zip", "bundle"}, {"metadata.zip", "metadata"}});
}
QByteArray fwpkgZip()
{
    // Holds a program for either host generation: 7.0.3 takes the .vmexe64 and 6.7.0 the .vmexe.
    // The two zips beside them must not be checked as bundles once a program is found.
    return zipOf({{"cp1.vmexe64", "#!/bin/sh\n"}, {"cp1.vmexe", "#!/bin/sh\n"}, {"a.zip", "a"}, {"b.zip", "b"}});
}
QByteArray fwpkg67Zip()
{
    // Without a .vmexe there is nothing for a 6.7 host, and the zips do not serve as a substitute:
    // the table expects no bundle check.
    return zipOf({{"cp2.vmexe64", "#!/bin/sh\n"}, {"a.zip", "a"}, {"b.zip", "b"}});
}
QByteArray fwbZip()
{
    return zipOf({{"nic_2.1.0_VMw.zip", "carrier"}});
}
QByteArray l1Zip()
{
    // Built from the inside out. Counting l1.zip itself there are four zip names, but the content
    // of l4.zip is plain text, so it can be accepted as a bundle but not unpacked.
    return zipOf({{"l2.zip", zipOf({{"l3.zip", zipOf({{"l4.zip", "innermost"}})}})}});
}
QByteArray badZip()
{
    return "plain text, not a zip\n";
}
QByteArray slipZip()
{
    // Unpacked into the folder "slip", the first entry would land one level up in the staging
    // directory. The component is refused as a whole, although ok.zip would pass the bundle check.
    return zipOf({{"../evil.txt", "escaped"}, {"ok.zip", "ok"}});
}
QByteArray upZip()
{
    return zipOf({{"X.ZIP", "upper-case bundle"}});
}
QByteArray deepZip()
{
    // The program sits one zip further down, where the search no longer looks for programs.
    return zipOf({{"inner.zip", zipOf({{"cp3.vmexe64", "#!/bin/sh\n"}})}});
}

// One row of the table. The expected name and location count only when found is true; otherwise
// the test expects both arguments to come back as they went in.
struct ValidateCase
{
    const char *label;
    const char *component;
    // A function instead of the bytes, so the zip is built when its row runs and not while the
    // table is set up.
    QByteArray (*make)();
    const char *host;
    bool bundleAllowed;
    // Paths below the staging directory that esxcli takes for bundles; it refuses every other.
    QStringList accepted;
    bool found;
    const char *name;
    // Below the staging directory.
    const char *location;
    int bundleChecks;
    // An ERROR entry; "S" stands for the staging directory.
    const char *error;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its label.
std::ostream &operator<<(std::ostream &out, const ValidateCase &c)
{
    return out << c.label;
}

class ValidateBundle : public CInstallTest, public ::testing::WithParamInterface<ValidateCase>
{
protected:
    QList<QStringList> bundleChecks() const
    {
        QList<QStringList> found;
        for (const QStringList &call : esxcliCalls()) {
            // Compares the five fixed arguments and leaves out the path that follows, so refused
            // and accepted checks both count.
            if (call.mid(0, 5) == QStringList{"software", "sources", "component", "list", "-d"})
                found << call;
        }
        return found;
    }
    static int modeOf(const QString &path)
    {
        struct stat info = {};
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky. The -1 for a failed stat can never equal 0100.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }
};

TEST_P(ValidateBundle, FindsTheInstallableFile)
{
    const ValidateCase &c = GetParam();
    hostVersion(QByteArray("VMware ESXi ") + c.host + " build-1\n");
    // This is a global that outlives a test, so every row sets it before validating.
    g_componentBundleAllowed = c.bundleAllowed;
    for (const QString &path : c.accepted)
        m_fakes.answer("esxcli", {"software", "sources", "component", "list", "-d", m_stage + "/" + path},
                       "Name  Version\n", 0);
    m_fakes.answer("esxcli", {"software", "sources", "component", "list", "-d", "*"}, "", 1,
                   "[MetadataDownloadError]\n");
    writeFile(m_stage + "/" + c.component, c.make());

    // Both variables are input and output: they go in as the component and the staging directory
    // and, on success, come back as the installable file and the directory holding it.
    QString name = c.component;
    QString location = m_stage;
    EXPECT_EQ(m_install.validateBundleZip(name, location), c.found) << logText();
    EXPECT_EQ(name, c.found ? QString(c.name) : QString(c.component));
    EXPECT_EQ(location, c.found ? m_stage + "/" + c.location : m_stage);
    EXPECT_EQ(bundleChecks().size(), c.bundleChecks);
    if (*c.error) {
        // The slash or blank after the S keeps the "S" of "Software" untouched. "location[S/fwb]"
        // becomes the staging path followed by "/fwb".
        const QString error = QString(c.error).replace("S/", m_stage + "/").replace("S ", m_stage + " ");
        EXPECT_TRUE(m_log.contains(CLogger::Error, error)) << logText();
    }
    EXPECT_FALSE(QFileInfo::exists(m_stage + "/evil.txt"));
    EXPECT_FALSE(QFileInfo::exists(m_root.path() + "/evil.txt"));
    // A firmware package's directory holds only owner-execute entries; a bundle's is left alone.
    const bool package = c.found && !QString(c.name).endsWith(".zip", Qt::CaseInsensitive);
    if (c.found) {
        // The comparison works both ways: in a package's directory each listed entry must have
        // mode 0100, while in a bundle's directory none may have it.
        for (const QString &entry : QDir(location).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            EXPECT_EQ(modeOf(location + "/" + entry) == 0100, package) << entry.toStdString();
    }
}

// The nested rows show how checks are counted. l2.zip, l3.zip and l4.zip are checked in turn,
// making three; if l4.zip is accepted it is the bundle, and if not, the search stops with the
// nesting error. In the last row inner.zip is refused as a bundle, opened, and found to hold no
// zip, hence one check.
INSTANTIATE_TEST_SUITE_P(
    Components, ValidateBundle,
    ::testing::Values(
        ValidateCase{"bundle beside metadata", "comp.zip", compZip, "7.0.3", true,
                     {"comp/esxbundle_1.2.3.4-1OEM.700_77.zip"}, true, "esxbundle_1.2.3.4-1OEM.700_77.zip", "comp", 1,
                     ""},
        ValidateCase{"package on 7.0", "fwpkg.zip", fwpkgZip, "7.0.3", true, {}, true, "cp1.vmexe64", "fwpkg", 0, ""},
        ValidateCase{"package on 6.7", "fwpkg.zip", fwpkgZip, "6.7.0", true, {}, true, "cp1.vmexe", "fwpkg", 0, ""},
        ValidateCase{"no package for 6.7", "fwpkg67.zip", fwpkg67Zip, "6.7.0", true, {}, false, "", "", 0,
                     "No Firmware or Software component found"},
        ValidateCase{"firmware bundle allowed", "fwb.zip", fwbZip, "7.0.3", true, {"fwb/nic_2.1.0_VMw.zip"}, true,
                     "nic_2.1.0_VMw.zip", "fwb", 1, ""},
        ValidateCase{"firmware bundle passed over", "fwb.zip", fwbZip, "7.0.3", false, {"fwb/nic_2.1.0_VMw.zip"},
                     false, "", "", 0, "Unable find bundle zip file at location[S/fwb]"},
        ValidateCase{"three levels", "l1.zip", l1Zip, "7.0.3", true, {"l1/l2/l3/l4.zip"}, true, "l4.zip", "l1/l2/l3",
                     3, ""},
        ValidateCase{"four levels", "l1.zip", l1Zip, "7.0.3", true, {}, false, "", "", 3,
                     "Component l1.zip at location S has 4 number zip nesting levels, expected zip nesting level is 3"},
        ValidateCase{"not a zip", "bad.zip", badZip, "7.0.3", true, {}, false, "", "", 0,
                     "Failed to unzip the component S/bad.zip to directory S/bad"},
        ValidateCase{"entry climbing out", "slip.zip", slipZip, "7.0.3", true, {"slip/ok.zip"}, false, "", "", 0,
                     "Failed to unzip the component S/slip.zip to directory S/slip"},
        ValidateCase{"upper-case zip checked as a zip", "up.zip", upZip, "7.0.3", true, {"up/X.ZIP"}, true, "X.ZIP",
                     "up", 1, ""},
        ValidateCase{"package at level 2 not looked for", "deep.zip", deepZip, "7.0.3", true, {}, false, "", "", 1,
                     "Unable find bundle zip file at location[S/deep/inner]"}));

// The output of esxcli's check is kept word for word in a log named after the bundle, with ".zip"
// replaced by "_validate.log".
TEST_F(CInstallTest, TheBundleCheckWritesItsValidationLog)
{
    hostVersion("VMware ESXi 7.0.3 build-1\n");
    m_fakes.answer("esxcli", {"software", "sources", "component", "list", "-d", "*"}, "Name  Version\nesxbundle 1.2.3.4\n");
    writeFile(m_stage + "/comp.zip", compZip());
    QString name = "comp.zip";
    QString location = m_stage;
    // Stops the test here on failure, since the log read below is written by this call.
    ASSERT_TRUE(m_install.validateBundleZip(name, location));
    QString text;
    ASSERT_TRUE(CGlobal::readFileContents(text, logFile("esxbundle_1.2.3.4-1OEM.700_77_validate.log")));
    EXPECT_EQ(text, "Name  Version\nesxbundle 1.2.3.4\n");
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Running command [esxcli software sources component list -d " + m_stage
                                                  + "/comp/esxbundle_1.2.3.4-1OEM.700_77.zip] to validate the bundle file"))
        << logText();
}

} // namespace
