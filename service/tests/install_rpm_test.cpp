// The rpm package path: exit evaluation, the reboot question through component.xml, and the
// firmware entry point, with the host fake's rpm.
#include "install_support.h"

#include <QFileInfo>

namespace {

// An installation element inside notes comes before the one that holds reboot_required, so a
// reader that stops at the first element of that name finds no value and the YES rows fail.
const QString kRebootXml = "<component><product_version><notes><installation/></notes><installation>"
                           "<reboot_required value=\"%1\"/></installation></product_version></component>\n";

class RpmPackage : public CInstallTest
{
protected:
    // writeFile() creates no directories, so the one that holds the marker has to exist first.
    RpmPackage() { m_root.make("/var/rmz"); }

    // rpm -qpi names the package; its component.xml holds the text (none: no file).
    void described(const QByteArray &nameLine, const QString &xml = QString())
    {
        m_fakes.answer("rpm", {"-qpi", m_package}, nameLine + "Version     : 1.0\n");
        // A null text means no file at all; an empty but non-null one would still write an empty
        // component.xml.
        if (xml.isNull())
            return;
        // The directory is fixed to pkg, so the text can be found only when nameLine names pkg.
        m_root.make("/usr/share/vaverorido/pkg");
        writeFile(m_root.path() + "/usr/share/vaverorido/pkg/component.xml", xml.toUtf8());
    }
    QString marker() const { return m_root.path() + "/var/rmz/nvl-rpm-reboot-required"; }

    // The blank in the path checks that it reaches rpm as one argument. The base class is built
    // first, so m_stage is ready here.
    QString m_package = m_stage + "/my pkg.rpm";
};

struct EvaluateCase
{
    const char *label;
    int exitCode;
    bool crashed;
    bool firmware;
    bool marker;
    // Fills kRebootXml; an empty text means that no component.xml is written.
    const char *rebootValue;
    const char *message;
    // The code expected afterwards; 42 means that the call left the test's starting value alone.
    int resultCode;
    bool rebootFlag;
};

std::ostream &operator<<(std::ostream &out, const EvaluateCase &c)
{
    return out << c.label;
}

class RpmEvaluate : public RpmPackage, public ::testing::WithParamInterface<EvaluateCase>
{
};

TEST_P(RpmEvaluate, GivesTheResultAndTheRebootFlag)
{
    const EvaluateCase &c = GetParam();
    if (c.marker)
        writeFile(marker(), "");
    described("Name        : pkg\n", *c.rebootValue ? kRebootXml.arg(c.rebootValue) : QString());
    int resultCode = 42;
    bool reboot = false;
    EXPECT_EQ(m_install.evaluateRpmResult(c.exitCode, c.crashed, resultCode, reboot, c.firmware, m_package), c.message)
        << logText();
    EXPECT_EQ(resultCode, c.resultCode);
    EXPECT_EQ(reboot, c.rebootFlag);
    // Checked for rows with and without a marker: a leftover one would turn a later firmware exit
    // 0 into SystemResetRequired, as the first row shows.
    EXPECT_FALSE(QFileInfo::exists(marker()));
}

// For firmware exit 0, either the marker or YES in component.xml turns success into result 1. Exit
// 1 is a failure for firmware but a required reset for software. The flag comes back true just in
// the rows with result -1; a required reset is told by code 1 with the flag still false. A crash
// or exit -1 gives UpdateFailed and leaves the result code untouched, so there only the message
// tells the outcome.
INSTANTIATE_TEST_SUITE_P(
    Exits, RpmEvaluate,
    ::testing::Values(EvaluateCase{"firmware 0 with marker", 0, false, true, true, "", "SystemResetRequired", 1, false},
                      EvaluateCase{"firmware 0, reboot YES", 0, false, true, false, "YES", "SystemResetRequired", 1, false},
                      EvaluateCase{"firmware 0, reboot no", 0, false, true, false, "no", "Success", 0, false},
                      EvaluateCase{"firmware 1", 1, false, true, false, "", "UpdateFailed", -1, true},
                      EvaluateCase{"software 3", 3, false, false, false, "", "UpdateFailed", -1, true},
                      EvaluateCase{"software 7", 7, false, false, false, "", "UpdateFailed", -1, true},
                      EvaluateCase{"software 2", 2, false, false, false, "", "AlreadyUpToDate", 2, false},
                      EvaluateCase{"software 1", 1, false, false, false, "", "SystemResetRequired", 1, false},
                      EvaluateCase{"crashed", 0, true, true, false, "", "UpdateFailed", 42, false},
                      EvaluateCase{"exit -1", -1, false, false, false, "", "UpdateFailed", 42, false}));

TEST_F(RpmPackage, TheRebootQuestionNeedsAPackageNameAndAValue)
{
    const struct
    {
        const char *label;
        QByteArray nameLine;
        QString xml;
        bool reboot;
        // Log entry that the call must add, level included; empty when none is checked.
        const char *entry;
    } cases[] = {{"yes", "Name        : pkg\n", kRebootXml.arg("yes"), true, ""},
                 {"no component.xml", "Name        : pkg\n", QString(), false, "[ERROR] Failed to open component.xml file"},
                 {"empty value", "Name        : pkg\n", kRebootXml.arg(""), false,
                  "[ERROR] reboot value is empty in component.xml"},
                 {"no Name line", "Summary     : pkg\n", kRebootXml.arg("yes"), false,
                  "[INFO] rpm -qpi output names no package"},
                 {"Name without colon", "Name pkg\n", kRebootXml.arg("yes"), false,
                  "[INFO] rpm -qpi output names no package"},
                 {"climbing name", "Name        : ../etc\n", kRebootXml.arg("yes"), false,
                  "[INFO] rpm -qpi output names no package"}};
    // Made for all rows, so that in the row without component.xml only the file is absent.
    m_root.make("/usr/share/vaverorido/pkg");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A package of its own per row; its path holds a blank.
        const QString package = m_stage + "/" + c.label + ".rpm";
        const QString xml = m_root.path() + "/usr/share/vaverorido/pkg/component.xml";
        // Otherwise the file of the row before would answer for the row that has none.
        QFile::remove(xml);
        m_fakes.answer("rpm", {"-qpi", package}, c.nameLine);
        if (!c.xml.isNull())
            writeFile(xml, c.xml.toUtf8());
        // The capture keeps the entries of earlier rows and the last three rows expect the same
        // text, so only a rise by one proves that this call logged it. For ../etc the entry also
        // tells a refused name from a file that was merely not found.
        const int before = m_log.entries().count(c.entry);
        EXPECT_EQ(m_install.isRpmRebootRequired(package), c.reboot);
        if (*c.entry) {
            EXPECT_EQ(m_log.entries().count(c.entry), before + 1) << logText();
        }
        // With no call recorded the index is -1 and value() gives an empty list, so the check
        // fails instead of reading out of bounds.
        EXPECT_EQ(m_fakes.calls("rpm").value(m_fakes.calls("rpm").size() - 1), QStringList({"-qpi", package}));
        EXPECT_FALSE(QFileInfo::exists(m_stage + "/" + c.label + ".log"));
    }
}

// The kind outranks the position: nvsetup is listed first in the first two rows and still loses.
// Within one kind the later line wins, and blanks around a path are trimmed. Setup.txt counts as
// no entry point.
TEST_F(RpmPackage, TheEntryPointIsThePreferredKindListed)
{
    const struct
    {
        const char *label;
        QByteArray listing;
        // The expected return value: true means that no entry point was found.
        bool missing;
        const char *kind;
        const char *path;
    } cases[] = {{"setup over nvsetup", "/opt/fw/nvsetup\n/opt/fw/bin/setup\n", false, "setup", "/opt/fw/bin/setup"},
                 {".setup over nvsetup", "/opt/fw/nvsetup\n/opt/fw/x.setup\n", false, ".setup", "/opt/fw/x.setup"},
                 {"last of a kind", "/a/nvsetup\n  /b/nvsetup  \n", false, "nvsetup", "/b/nvsetup"},
                 {".nvsetup", "/a/x.nvsetup\n/a/readme\n", false, ".nvsetup", "/a/x.nvsetup"},
                 {"none", "/a/readme\n/a/Setup.txt\n", true, "", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString package = m_stage + "/" + c.label + ".rpm";
        m_fakes.answer("rpm", {"-qlp", package}, c.listing);
        QString kind;
        QString path;
        EXPECT_EQ(CInstall::findFirmwareRpmEntryPoint(package, kind, path), c.missing);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(m_fakes.calls("rpm").value(m_fakes.calls("rpm").size() - 1), QStringList({"-qlp", package}));
    }
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Firmware RPM's entry point is missing in the package " + m_stage
                                                   + "/none.rpm."));
}

// The two mappings part at 1 and 2. Code 1 is a required reset for mapReturnCode() but a failure
// for mapPackageReturnCode(), where code 2 is the required reset.
TEST(RpmReturnCodes, MapToAStatusAndIdentifier)
{
    const struct
    {
        int code;
        int status;
        const char *message;
        int packageStatus;
        const char *packageMessage;
    } cases[] = {{0, 0, "Success", 0, "Success"},
                 {1, 1, "SystemResetRequired", -1, "UpdateFailed"},
                 {2, 2, "AlreadyUpToDate", 1, "SystemResetRequired"},
                 {3, -1, "UpdateFailed", -1, "UpdateFailed"}};
    for (const auto &c : cases) {
        // Both calls write this variable, so codes 1 and 2, whose two statuses differ, prove that
        // the second call sets it too.
        int status = 42;
        EXPECT_EQ(CInstall::mapReturnCode(c.code, status), c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(CInstall::mapPackageReturnCode(c.code, status), c.packageMessage);
        EXPECT_EQ(status, c.packageStatus);
    }
}

} // namespace
