// The staging directory after the inventory: the applicable components copied from the image with
// their signature files and configuration folders, the agent's own package kept or withdrawn, the
// bundle XML; or, when everything was copied before, the inapplicable ones removed.
#include "stagecommandexecutor_itest_support.h"

using namespace stagetest;

namespace {

// Runs stageApplicableComponents and deleteInapplicableComponents over a small package folder and
// compares what remains in the staging directory. A case builds its components with componentsOf
// and hands them to stageThem, which empties the staging directory, captures the console and
// returns the result code; the checks then read the directory, the console lines, the log and the
// controller's settings. The list goes in by reference because the executor may take entries out
// of it. Settings carry over from one run to the next, so a loop whose checks need the messages of
// one run alone calls prepare() first.
class Applicable : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        source = root.make("/media/kdp/packages");
        // a.rpm and a.RPM differ only in case, so the fixture needs a case-sensitive file system;
        // elsewhere the later write would replace the earlier file and the expected listings would
        // no longer hold.
        for (const char *name : {"a.rpm", "a.compsig", "a.rpm.compsig", "c.kpak", "x.rpm", "y.rpm", "z.kpak",
                                 "a.RPM", "bp_baseline.xml", "vyn-4.8.0-1.linux.rpm", "vyn-4.6.0-1.linux.rpm"})
            write(source + "/" + name);
        write(source + "/a_conf/a.conf");
    }
    static void write(const QString &path, int size = 100)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // ASSERT_TRUE returns from the function it stands in, which is why this helper must be
        // void; a failure ends the helper but not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(size, 'c'));
    }
    // Components by file name, "file:display name" giving both.
    static HIntentList componentsOf(const QStringList &entries)
    {
        HIntentList list;
        for (const QString &entry : entries) {
            HSharedPtr item(new CHIntent());
            // An empty entry yields a component with no file name set at all, the case the removal
            // test needs.
            if (!entry.isEmpty())
                item->setString(QStringLiteral("filename"), entry.section(':', 0, 0));
            // The second section runs from the first colon to the end: "a.rpm:Package A" gives the
            // file name a.rpm and the name Package A.
            if (entry.contains(':'))
                item->setString(QStringLiteral("name"), entry.section(':', 1));
            list << item;
        }
        return list;
    }
    static QStringList namesOf(const HIntentList &list)
    {
        QStringList names;
        bool found = false;
        for (const HSharedPtr &item : list)
            names << item->getString(QStringLiteral("filename"), found);
        return names;
    }
    int stageThem(HIntentList &components, QString vynName = QString(), bool selfUpdate = false)
    {
        // Made anew for each call, so that files of an earlier call neither show up in staged()
        // nor get in the way of a copy.
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        bool kept = true;
        // No case expects -1, so a call that never reached the assignment cannot pass for a
        // success.
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] {
            result = executor->stageApplicableComponents(components, staging, source, vynName, selfUpdate, kept);
        }));
        return result;
    }
    QStringList staged() const
    {
        // Only the top level is listed, ordered with case ignored; expected lists have to be
        // written or sorted the same way.
        return QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    }
    // The StageComponent progress message's one argument; empty when there is none.
    std::string stageComponentArgument() const
    {
        // Only the first additional message is looked at. With no message the lookups give null
        // values, whose string is empty, so the comparison fails and the result is the empty
        // string.
        const Json::Value first = settingsNow()["AdditionalMessageIDs"][0];
        if (first["MessageID"].asString() != idOf("StageComponent"))
            return std::string();
        return first["MessageArgs"][0].asString();
    }

    QString source;
};

TEST_F(Applicable, EachComponentWithItsFilesThenTheBundle)
{
    HIntentList components = componentsOf({"x.rpm", "y.rpm", "z.kpak"});
    const qint64 before = clock.offsetMs;
    EXPECT_EQ(stageThem(components), 0);
    EXPECT_EQ(staged(), (QStringList{"bp_baseline.xml", "x.rpm", "y.rpm", "z.kpak"}));
    EXPECT_EQ(stageComponentArgument(), "x.rpm,y.rpm,z.kpak");
    EXPECT_EQ(shown(), (QStringList{"Staging x.rpm", "Staging y.rpm", "Staging z.kpak"}));
    // The wait shows as an advance of the test clock by at least 10000 ms, so the offset has to be
    // read before the stage starts.
    EXPECT_GE(clock.offsetMs - before, 10000) << "the wait before the bundle XML";
    EXPECT_TRUE(logged(CLogger::Info, "Successfully copied bp_baseline.xml file from swpackages to staging directory"));

    // a.rpm's signature files and configuration folder come along; a.RPM's folder is a_conf too.
    for (const char *name : {"a.rpm:Package A", "a.RPM"}) {
        SCOPED_TRACE(name);
        components = componentsOf({name});
        EXPECT_EQ(stageThem(components), 0);
        EXPECT_TRUE(QFileInfo::exists(staging + "/a_conf/a.conf"));
    }
    EXPECT_TRUE(logged(CLogger::Warn, "Copy of compsig file failed")) << "a.RPM selects itself, already staged";
    // The loop's last turn left a.RPM's files in the staging directory, so a.rpm is staged again
    // on its own before the exact listing is compared.
    components = componentsOf({"a.rpm:Package A"});
    stageThem(components);
    EXPECT_EQ(staged(), (QStringList{"a.compsig", "a.rpm", "a.rpm.compsig", "a_conf", "bp_baseline.xml"}));
    EXPECT_EQ(shown(), QStringList{"Staging a.rpm : Package A"});

    // Without a configuration folder nothing is said of one.
    components = componentsOf({"c.kpak"});
    stageThem(components);
    EXPECT_FALSE(staged().contains("c_conf"));
}

TEST_F(Applicable, AComponentThatCannotBeCopiedFailsTheStage)
{
    struct Row
    {
        const char *missing;
        const char *line;
    };
    for (const Row &r : {Row{"b.rpm:Package B", "Staging failed b.rpm : Package B"}, Row{"b.rpm", "Staging failed b.rpm"},
                         Row{"../a.rpm", "Staging failed ../a.rpm"}}) {
        SCOPED_TRACE(r.missing);
        // Fresh settings for each row: stageComponentArgument must see this run's messages and not
        // those of the row before.
        prepare();
        HIntentList components = componentsOf({"a.rpm", r.missing, "c.kpak"});
        EXPECT_EQ(stageThem(components), 45);
        EXPECT_EQ(shown().last(), r.line);
        EXPECT_TRUE(staged().contains("a.rpm"));
        EXPECT_FALSE(staged().contains("c.kpak")) << "the components after it are not copied";
        // A failed component ends the copying of components but not the stage's last step: the
        // bundle XML still arrives, although the result is 45.
        EXPECT_TRUE(staged().contains("bp_baseline.xml"));
        EXPECT_EQ(stageComponentArgument(), "");
    }
    // No bundle XML on the image.
    QFile::remove(source + "/bp_baseline.xml");
    // The component itself can be copied here, so the 45 comes from the missing bundle XML alone.
    HIntentList components = componentsOf({"a.rpm"});
    EXPECT_EQ(stageThem(components), 45);
    EXPECT_TRUE(logged(CLogger::Error, "Could not copy the bp*.xml file from swpackages to staging directory"));
}

TEST_F(Applicable, TheAgentsOwnPackageCountsOnlyWhileItsUpdateStands)
{
    struct Row
    {
        const char *package;
        bool selfUpdate;
        bool counted;
        bool inStaging;
        bool inList;
    };
    // The 4.6.0 package runs with both values of selfUpdate. With it, the package is taken out of
    // the staging directory and of the list; without it, the package stays in both but is left out
    // of the progress message, whose argument is then just "x.rpm".
    const Row rows[] = {
        {"vyn-4.8.0-1.linux.rpm", true, true, true, true},
        {"vyn-4.6.0-1.linux.rpm", true, false, false, false},
        {"vyn-4.6.0-1.linux.rpm", false, false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.package) + (r.selfUpdate ? " self update" : ""));
        prepare();
        HIntentList components = componentsOf({"x.rpm", r.package});
        EXPECT_EQ(stageThem(components, r.package, r.selfUpdate), 0);
        EXPECT_EQ(stageComponentArgument(), r.counted ? "x.rpm," + std::string(r.package) : "x.rpm");
        EXPECT_EQ(staged().contains(r.package), r.inStaging);
        EXPECT_EQ(namesOf(components).contains(r.package), r.inList);
    }
}

TEST_F(Applicable, TooLittleSpaceCopiesNothing)
{
    resetFakes();
    // One free block is 1024 bytes, more than a.rpm's 100, and the stage is still refused: the
    // space asked for is larger than the component itself.
    fakes->answer("df", {"-P", "*"}, "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1 1 0 1% /\n");
    HIntentList components = componentsOf({"a.rpm"});
    EXPECT_EQ(stageThem(components), 1);
    EXPECT_TRUE(staged().isEmpty());
    EXPECT_TRUE(logged(CLogger::Info, "Insufficient available disk space to copy the components; Staging Failed"));
}

TEST_F(Applicable, TheInapplicableComponentsAreRemoved)
{
    struct Row
    {
        const char *name;
        QStringList applicable;
        QStringList left;
    };
    const QStringList everything{"bp_baseline.xml", "db", "foo.rpm", "foobar.rpm", "foo_conf", "gone.kpak", "gone.compsig",
                                 "gone_conf", "kol_aggr_linux64.compsig", "kol_linux64.compsig", "kol_linux64.hash", "x64"};
    // In the first row foobar.rpm stays because its name begins with foo, while everything named
    // gone goes. The two kol compsig files go even when every component is applicable, yet a
    // single component without a file name keeps all entries, those two included.
    const Row rows[] = {
        {"foo keeps foobar", {"foo.rpm"},
         {"bp_baseline.xml", "db", "foo.rpm", "foo_conf", "foobar.rpm", "kol_linux64.hash", "x64"}},
        {"no file name keeps everything", {""}, everything},
        {"every component applicable", {"foo.rpm", "foobar.rpm", "gone.kpak", "gone_conf.kpak"},
         {"bp_baseline.xml", "db", "foo.rpm", "foo_conf", "foobar.rpm", "gone.compsig", "gone.kpak", "gone_conf",
          "kol_linux64.hash", "x64"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QDir(staging).removeRecursively();
        for (const QString &entry : everything) {
            // The folders get a file inside, so removing one takes a recursive delete.
            if (entry.endsWith("_conf") || entry == "db" || entry == "x64")
                write(staging + "/" + entry + "/inside");
            else
                write(staging + "/" + entry);
        }
        EXPECT_EQ(executor->deleteInapplicableComponents(staging, componentsOf(r.applicable)), 0);
        QStringList expected = r.left;
        // The rows are not in listing order: staged() puts foo_conf before foobar.rpm, since "_"
        // sorts before a lower-case "b".
        expected.sort(Qt::CaseInsensitive);
        EXPECT_EQ(staged(), expected);
    }
}

} // namespace
