// Component versions: the downgrade decision against the host fake's installed version, and the
// comparison of dotted versions held against the ordering of sort -V.
#include "install_support.h"

#include <QProcess>

#include <map>
#include <random>

namespace {

struct DowngradeCase
{
    const char *label;
    // The installed component's display version; null when esxcli knows no such component.
    const char *installed;
    // The version runs from the first underscore to the dash after it: drv_1.9.9-1OEM.700_77.zip
    // gives 1.9.9, and the later underscore plays no part.
    const char *fileName;
    // True when the installed version is the higher one; equal versions are no downgrade.
    bool downgrade;
    // An entry due, or empty.
    QString error;
    QString info;
};

std::ostream &operator<<(std::ostream &out, const DowngradeCase &c)
{
    return out << c.label;
}

class Downgrade : public CInstallTest, public ::testing::WithParamInterface<DowngradeCase>
{
};

TEST_P(Downgrade, ComparesInstalledWithTheFilesVersion)
{
    const DowngradeCase &c = GetParam();
    if (c.installed)
        m_fakes.answer("esxcli", {"*"},
                       QByteArray("Component.Info.Name.string=esxbundle\nComponent.Info.DisplayVersion.string=")
                           + c.installed + "\n");
    else
        m_fakes.answer("esxcli", {"*"}, "", 1);
    // Starts non-empty so that the row without an installed component shows that the call clears
    // the name.
    QString name = "kept";
    EXPECT_EQ(m_install.isDowngrade(c.fileName, name), c.downgrade) << logText();
    EXPECT_EQ(name, c.installed ? "esxbundle" : "");
    const QStringList errors = m_log.messagesOf(CLogger::Error);
    // A row that expects no error must log none, except when the component is not installed, where
    // errors from the failed query are tolerated.
    if (c.error.isEmpty()) {
        EXPECT_TRUE(errors.isEmpty() || !c.installed) << logText();
    } else {
        EXPECT_TRUE(m_log.contains(CLogger::Error, c.error)) << logText();
    }
    if (!c.info.isEmpty()) {
        EXPECT_TRUE(m_log.contains(CLogger::Info, c.info)) << logText();
    }
    // The query must leave no output file behind in the log directory.
    EXPECT_TRUE(logDirectoryEntries().isEmpty());
}

// Fields compare as numbers, so 1.0.10 is above 1.0.9, and absent ones count as 0. A suffix
// matters only when the numbers tie: 1.10a is above 1.10, but 1.11a beats 1.10z by number. A sixth
// field is ignored, so 1.2.3.4.5.9 equals 1.2.3.4.5.1. A field without leading digits becomes -1:
// installed 1.x3.5 is then below 1.2 and gives false, while installed 1.2 is above 1.x3 and gives
// true. A version that cannot be read at all gives false.
INSTANTIATE_TEST_SUITE_P(
    Versions, Downgrade,
    ::testing::Values(
        DowngradeCase{"higher major", "2.0", "drv_1.9.9-1OEM.700_77.zip", true, "", "Component installed version is 2.0"},
        DowngradeCase{"fields as numbers", "1.0.10-1OEM", "drv_1.0.9-1OEM.700_77.zip", true, "",
                      "Component installed version is 1.0.10"},
        DowngradeCase{"upgrade", "1.2.3.4-1OEM", "drv_1.2.3.5-1OEM.700_77.zip", false, "", ""},
        DowngradeCase{"equal", "1.2.3.4-1OEM", "drv_1.2.3.4-1OEM.700_77.zip", false, "", ""},
        DowngradeCase{"absent fields are 0", "1.2", "drv_1.2.0.0.0-1.zip", false, "", ""},
        DowngradeCase{"absent fields are 0, installed longer", "1.2.0.0.0", "drv_1.2-1.zip", false, "", ""},
        DowngradeCase{"only five fields count", "1.2.3.4.5.9", "drv_1.2.3.4.5.1-1.zip", false, "", ""},
        DowngradeCase{"suffix above the plain number", "1.10a", "drv_1.10-1.zip", true, "", ""},
        DowngradeCase{"plain number below the suffix", "1.10", "drv_1.10a-1.zip", false, "", ""},
        DowngradeCase{"suffixes in order", "1.10a", "drv_1.10b-1.zip", false, "", ""},
        DowngradeCase{"suffixes by code unit", "1.10a", "drv_1.10A-1.zip", true, "", ""},
        DowngradeCase{"numbers before suffixes", "1.11a", "drv_1.10z-1.zip", true, "", ""},
        DowngradeCase{"installed cut at the dash", "1.10-2", "drv_1.9-1.zip", true, "",
                      "Component installed version is 1.10"},
        DowngradeCase{"version to install cut at the dash", "1.2", "drv_1.3-x.zip", false, "", ""},
        DowngradeCase{"unusable installed field", "1.x3.5", "drv_1.2-1.zip", false, "Minor field value in version is set to -1",
                      ""},
        DowngradeCase{"unusable field to install", "1.2", "drv_1.x3-1.zip", true, "Minor field value in version is set to -1",
                      ""},
        DowngradeCase{"unusable major field", "x3.1", "drv_1.0-1.zip", false, "Major field value in version is set to -1",
                      ""},
        DowngradeCase{"name without underscore", "1.2", "drv.zip", false, "",
                      "Component drv.zip carries no version to compare. Skipping uninstallation."},
        DowngradeCase{"version to install not readable", "1.2", "drv_.5-1.zip", false, "",
                      "Component drv_.5-1.zip carries no version to compare. Skipping uninstallation."},
        DowngradeCase{"installed version starting with a blank", " 1.2", "drv_1.0-1.zip", false, "", ""},
        DowngradeCase{"not installed", nullptr, "drv_1.0-1.zip", false, "",
                      "Component drv_1.0-1.zip is not installed on the server. Skipping uninstallation."}));

// Both checks use the same m_install. The first is decided by the suffix, 1.10a over 1.10; the
// second has no suffix and must be decided by 11 over 10, whatever the first left in the object.
TEST_F(CInstallTest, SuffixFlagsOfOneCheckDoNotReachTheNext)
{
    // The exact arguments of the query; what follows -n is the part of the file name before the
    // underscore, so aaa_1.10-1.zip asks for aaa.
    const QStringList query{"--formatter=keyvalue", "software", "component", "get", "-n"};
    m_fakes.answer("esxcli", query + QStringList{"aaa"},
                   "Component.Info.Name.string=aaa\nComponent.Info.DisplayVersion.string=1.10a\n");
    m_fakes.answer("esxcli", query + QStringList{"bbb"},
                   "Component.Info.Name.string=bbb\nComponent.Info.DisplayVersion.string=1.11\n");
    QString name;
    EXPECT_TRUE(m_install.isDowngrade("aaa_1.10-1.zip", name));
    EXPECT_TRUE(m_install.isDowngrade("bbb_1.10-1.zip", name));
    EXPECT_EQ(name, "bbb");
}

// What follows the letters is dropped, so 10b2 loses its 2. A field that starts with a letter gets
// an empty number part.
TEST(VersionFields, SplitIntoDigitsAndTheLettersAfterThem)
{
    EXPECT_EQ(CInstall::splitVersionField("10b2"), (QStringList{"10", "b"}));
    EXPECT_EQ(CInstall::splitVersionField("10"), (QStringList{"10", ""}));
    EXPECT_EQ(CInstall::splitVersionField("b2"), (QStringList{"", "b"}));
}

// The second argument picks the side to fill, 0 or 1, and 2 is refused. Only the major field is
// mandatory: 1..2 passes with an empty minor field, while a leading dot or blank fails. A wholly
// empty text is accepted.
TEST(VersionFields, ParseRefusesWhatHasNoMajorField)
{
    CInstall install;
    EXPECT_TRUE(install.parseVersion("", 0));
    EXPECT_FALSE(install.parseVersion(" 1.2", 0));
    EXPECT_FALSE(install.parseVersion(".1.2", 1));
    EXPECT_TRUE(install.parseVersion("1..2", 1));
    EXPECT_FALSE(install.parseVersion("1.2", 2));
}

// Versions of one to five dotted fields, with small numbers mostly so that fields tie often.
QStringList randomVersions(int count)
{
    // The fixed seed repeats the same versions on each run with the same standard library, so a
    // failing pair can be reproduced.
    std::mt19937 random(20240501);
    // No more than five, because the comparison ignores further fields and sort does not.
    std::uniform_int_distribution<int> fields(1, 5);
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_int_distribution<int> large(0, 99999);
    std::bernoulli_distribution useLarge(0.2);
    QStringList versions;
    for (int i = 0; i < count; ++i) {
        QStringList parts;
        // The number of fields is drawn once, when the loop starts. About one field in five comes
        // from the large range.
        for (int f = fields(random); f > 0; --f)
            parts << QString::number(useLarge(random) ? large(random) : small(random));
        versions << parts.join('.');
    }
    return versions;
}

QStringList sortedByTool(const QStringList &versions)
{
    QProcess sort;
    sort.start("sort", {"-V"});
    EXPECT_TRUE(sort.waitForStarted());
    sort.write((versions.join('\n') + '\n').toUtf8());
    // sort prints nothing until its input ends, so with the channel left open waitForFinished()
    // would run into its time limit.
    sort.closeWriteChannel();
    EXPECT_TRUE(sort.waitForFinished());
    // Skipping empty parts drops the piece after the last newline. No version is lost by it, since
    // each has at least one field.
    return QString::fromUtf8(sort.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Strips whole zero fields only: 1.0.0 becomes 1, while 1.10 stays because it does not end in a
// dot and a zero.
QString withoutTrailingZeros(QString version)
{
    while (version.endsWith(".0"))
        version.chop(2);
    return version;
}

TEST(VersionOrder, AgreesWithSortV)
{
    const QStringList versions = randomVersions(200);
    const QStringList sorted = sortedByTool(versions);
    ASSERT_EQ(sorted.size(), versions.size());
    std::map<QString, int> rank;
    // emplace() keeps the first rank of a version drawn twice. That is enough, as equal texts
    // stand together in the sorted list and compare as 0 below.
    for (int i = 0; i < sorted.size(); ++i)
        rank.emplace(sorted.at(i), i);
    // One object serves all 40000 pairs, so state left over from one comparison would show up as a
    // wrong order in a later one.
    CInstall install;
    for (const QString &first : versions) {
        for (const QString &second : versions) {
            ASSERT_TRUE(install.parseVersion(first, 0));
            ASSERT_TRUE(install.parseVersion(second, 1));
            const int order = install.compareVersions();
            // sort -V puts 1 and 1.0 in a definite order where compareVersions() calls them equal,
            // so a tie is checked by its fields and not by rank.
            if (order == 0) {
                EXPECT_EQ(withoutTrailingZeros(first), withoutTrailingZeros(second));
                continue;
            }
            // compareVersions() has to return exactly -1 or 1 here, not just a value of the right
            // sign.
            const int byTool = rank.at(first) < rank.at(second) ? -1 : 1;
            EXPECT_EQ(order, byTool) << first.toStdString() << " against " << second.toStdString();
        }
    }
}

} // namespace
