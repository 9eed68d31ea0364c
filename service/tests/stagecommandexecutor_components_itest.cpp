// The candidate components copied before the inventory: the install set of a direct deploy, the
// image's packages by build, the self discovery list, the bundle XML and configuration folders, the
// space check, the signature files and the stage's time budget.
#include "stagecommandexecutor_itest_support.h"

#include <QJsonArray>

using namespace stagetest;

namespace {

// Drives copyComponents, and checkCompsigFiles by itself, over a package folder and checks which
// entries reach the staging directory, the result code and what the settings record. A test first
// calls prepare() with the install set it wants on the controller; copy() then clears the staging
// directory and both outputs, installed and activated, and runs the executor with the console
// captured. Free space comes from a scripted df answer and time from the test clock. The result 34
// is expected both when candidates were copied and when there were none, so activated is what
// tells these apart.
class Components : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        source = root.make("/media/kdp/packages");
        // The names cover the selection rules: a.rpm and x.rpm are taken by extension, b.kpak only
        // because setPackages lists it, d.kpak only when a request names it, and notes.txt by no
        // request here.
        for (const char *name : {"a.rpm", "a.compsig", "b.kpak", "d.kpak", "x.rpm", "bp_baseline.xml", "notes.txt"})
            write(source + "/" + name);
        write(source + "/a_conf/a.conf");
        write(source + "/z_conf/z.conf");
        write(source + "/.hidden.rpm");
        setPackages({"b.kpak"});
    }
    static void write(const QString &path, int size = 100)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(size, 'c'));
    }
    // Reads the JSON file, replaces its one member and writes the whole back, so the other members
    // the agent finds there stay as they were.
    void setPackages(const QStringList &names) const
    {
        const QString path = root.path() + "/opt/vyn/data/updatemanager.json";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
        // The same QFile is opened again for writing below, and opening a file that is already
        // open fails.
        file.close();
        data.insert("ComponentPackages", QJsonArray::fromStringList(names));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(data).toJson());
    }
    bool copySignatures(const QStringList &names)
    {
        // The executor gets the image's entries in name order with case ignored. That order
        // decides which files are already staged when a copy fails part way.
        const QStringList entries =
            QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        return executor->checkCompsigFiles(source, entries, staging, names);
    }
    static Json::Value installSet(std::initializer_list<const char *> names)
    {
        // Created as an array, so that an empty set is an empty list and not null. Names are
        // appended as given, duplicates included.
        Json::Value items(Json::arrayValue);
        for (const char *name : names) {
            Json::Value item;
            item["InstallComponent"] = name;
            items.append(item);
        }
        return items;
    }
    int copy(const QStringList &selfDiscovery, bool directDeploy, bool debranded)
    {
        // The directory is removed and not made again: copyComponents has to create it, and a test
        // can tell from its absence that nothing was copied.
        QDir(staging).removeRecursively();
        installed.clear();
        activated = false;
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] {
            result = executor->copyComponents(source, staging, installed, selfDiscovery, directDeploy, debranded,
                                              activated);
        }));
        return result;
    }
    QStringList staged() const
    {
        QStringList entries = QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        return entries;
    }
    // The number goes into df's Available column, counted in blocks of 1024 bytes: 3 stands for
    // 3072 free bytes.
    void answerFreeKilobytes(quint64 kilobytes)
    {
        resetFakes();
        fakes->answer("df", {"-P", "*"},
                      "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1 1 "
                          + QByteArray::number(kilobytes) + " 1% /\n");
    }

    QString source;
    HIntentList installed;
    bool activated = false;
};

TEST_F(Components, TheCandidatesFollowTheRequest)
{
    struct Row
    {
        const char *name;
        Json::Value settings;
        QStringList selfDiscovery;
        bool directDeploy;
        bool debranded;
        QStringList staged;
        int installSetSize;
    };
    const QStringList folders{"a_conf", "z_conf"};
    // The first install set has three entries, but A.RPM and a.rpm both select the one file a.rpm;
    // two packages are staged while the set still counts 3. A branded build takes the rpm files
    // and b.kpak, a debranded one the rpm files alone. A self discovery list replaces that choice,
    // and its missing gone.rpm is passed over without failing the stage.
    const Row rows[] = {
        {"direct deploy, two names in different case", members({{"InstallSet", installSet({"A.RPM", "a.rpm", "d.kpak"})}}),
         {}, true, false, QStringList{"a.rpm", "bp_baseline.xml", "d.kpak"} + folders, 3},
        {"direct deploy without an install set", Json::Value(), {}, true, false, QStringList{"bp_baseline.xml"} + folders, 0},
        {"branded, no self discovery", Json::Value(), {}, false, false,
         QStringList{"a.rpm", "b.kpak", "bp_baseline.xml", "x.rpm"} + folders, 0},
        {"debranded", Json::Value(), {}, false, true, QStringList{"a.rpm", "bp_baseline.xml", "x.rpm"} + folders, 0},
        {"self discovery, one name missing", Json::Value(), {"gone.rpm", "d.kpak"}, false, false,
         QStringList{"bp_baseline.xml", "d.kpak"} + folders, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare(Json::Value(), r.settings);
        EXPECT_EQ(copy(r.selfDiscovery, r.directDeploy, r.debranded), 34);
        EXPECT_FALSE(activated);
        QStringList expected = r.staged;
        expected.sort();
        EXPECT_EQ(staged(), expected);
        EXPECT_EQ(installed.size(), r.installSetSize);
        if (r.installSetSize == 3) {
            EXPECT_TRUE(logged(CLogger::Info, "There are 3 components in the install set."));
        }
        EXPECT_TRUE(QFileInfo(staging + "/z_conf/z.conf").isFile()) << "every configuration folder";
        // Success leaves the request as prepare() seeded it; a status other than Pending would
        // mean that this step had recorded a result of its own.
        EXPECT_EQ(settingsNow()["RequestStatus"], "Pending") << "nothing recorded";
    }
}

TEST_F(Components, AnUnreadableInstallSetFailsTheStage)
{
    prepare(Json::Value(), members({{"InstallSet", installSet({"a.rpm"})}}));
    // Scripted after prepare(), so that the failing reads are left for copyComponents. An install
    // set that cannot be read ends with 59 and copies nothing, unlike one that is absent, which
    // gives 34 and still stages the bundle XML and the folders.
    service->script(sessiontest::script("GET", 500, 3, kSettings));
    EXPECT_EQ(copy({}, true, false), 59);
    EXPECT_TRUE(staged().isEmpty());
    EXPECT_EQ(settingsNow()["RequestStatus"], "StageFailed");
    EXPECT_EQ(settingsNow()["MessageID"], "UnknownDataInNVServerSettings");
    EXPECT_EQ(shown().last(), "VYN could not understand request received from NVL Mexar. Staging failed");
}

TEST_F(Components, WithoutACandidateTheServerIsUpToDate)
{
    struct Row
    {
        const char *name;
        QStringList selfDiscovery;
        bool onlyFolders;
    };
    for (const Row &r : {Row{"self discovery names none of the image", {"gone.rpm", "other.kpak"}, false},
                         Row{"only sub-folders", {}, true}}) {
        SCOPED_TRACE(r.name);
        prepare();
        if (r.onlyFolders) {
            // A new image whose only rpm lies one level down: a package inside a sub-folder is not
            // a candidate.
            source = root.make("/media/folders/packages");
            write(source + "/sub/a.rpm");
        }
        EXPECT_EQ(copy(r.selfDiscovery, false, false), 34);
        // The result is the same 34 as after a copy, so a caller has to look at this flag to know
        // that the request is already finished.
        EXPECT_TRUE(activated);
        EXPECT_EQ(settingsNow()["RequestStatus"], "Activated");
        EXPECT_EQ(settingsNow()["MessageID"], "Success");
        EXPECT_EQ(shown().last(), "Moving the firmware Install state to activated as the server is up-to-date");
        EXPECT_TRUE(logged(CLogger::Info, "There are no components in the provided KDP. Thus moving the state to activated"));
        // copy() removed the directory beforehand, so its presence would mean the executor had
        // made it. Not even the bundle XML and the configuration folders are copied without a
        // candidate.
        EXPECT_FALSE(QFileInfo::exists(staging)) << "nothing created or copied";
    }
}

TEST_F(Components, TheSpaceCheckCountsTwiceTheCandidates)
{
    // The candidates a.rpm and x.rpm in whole kilobytes and halves: df counts whole kilobytes.
    setPackages({});
    write(source + "/a.rpm", 1024);
    write(source + "/x.rpm", 512);
    // 2 * 1536 is 3072 bytes, exactly the 3 kilobytes df reports, so the first row just passes.
    // The bundle XML and the configuration folder are not part of the sum, or this row would
    // already fall short.
    const qint64 required = 2 * (1024 + 512);
    struct Row
    {
        const char *name;
        int extraBytes;
        int result;
    };
    for (const Row &r : {Row{"exactly twice", 0, 34}, Row{"one byte more", 1, 38}}) {
        SCOPED_TRACE(r.name);
        prepare();
        // One more byte makes the candidates 1537 bytes and the requirement 3074, two above what
        // is free; that 3074 is the number the message must carry.
        write(source + "/x.rpm", 512 + r.extraBytes);
        answerFreeKilobytes(quint64(required / 1024));
        EXPECT_EQ(copy({}, false, true), r.result);
        if (r.result != 38)
            continue;
        EXPECT_EQ(settingsNow()["MessageID"], "InsufficientDiskSpace");
        const Json::Value args = settingsNow()["AdditionalMessageIDs"][0]["MessageArgs"];
        EXPECT_EQ(args[0].asString(), staging.toStdString());
        EXPECT_EQ(args[1].asString(), std::to_string(required + 2));
        EXPECT_EQ(shown().last(), "Insufficient available disk space to copy the components; Staging Failed");
        // The check comes before the first copy, so a refused stage leaves no package behind.
        EXPECT_FALSE(QFileInfo::exists(staging + "/a.rpm"));
    }
}

TEST_F(Components, SignatureFilesOfRpmPackagesAndThePackageNamedItself)
{
    write(source + "/a.rpm.compsig");
    write(source + "/c.compsig");
    QDir().mkpath(staging);
    write(staging + "/b.kpak");
    // In name order a.compsig and a.rpm.compsig are copied first. b.kpak is no rpm and selects
    // itself, its copy fails on the file already staged, and the walk stops there, before
    // c.compsig.
    EXPECT_FALSE(copySignatures({"a.rpm", "b.kpak", "c.rpm"}));
    EXPECT_TRUE(QFileInfo::exists(staging + "/a.compsig"));
    EXPECT_TRUE(QFileInfo::exists(staging + "/a.rpm.compsig"));
    EXPECT_FALSE(QFileInfo::exists(staging + "/c.compsig")) << "after the failed b.kpak in name order";

    // Finding no signature file counts as success; only a copy that fails gives false.
    EXPECT_TRUE(copySignatures({"none.rpm"}));
    EXPECT_TRUE(logged(CLogger::Info, "No components have compsig files"));

    // Names match with case ignored; a matching folder is not copied.
    write(source + "/E.RPM.COMPSIG");
    write(source + "/e1.compsig/inside");
    EXPECT_TRUE(copySignatures({"e.rpm"}));
    EXPECT_TRUE(QFileInfo::exists(staging + "/E.RPM.COMPSIG"));
    EXPECT_FALSE(QFileInfo::exists(staging + "/e1.compsig"));

    // A direct deploy of the debranded build copies them with the candidates.
    QDir(staging).removeRecursively();
    prepare(Json::Value(), members({{"InstallSet", installSet({"a.rpm"})}}));
    EXPECT_EQ(copy({}, true, true), 34);
    EXPECT_TRUE(QFileInfo::exists(staging + "/a.rpm.compsig"));
    EXPECT_TRUE(logged(CLogger::Info, "copied the compsig files"));
}

TEST_F(Components, ACopyPastTheBudgetFailsWith55)
{
    struct Row
    {
        int minutes;
        int result;
        const char *message;
    };
    for (const Row &r : {Row{0, 45, "Components could not be copied to staging directory/swpackages; Staging Failed"},
                         Row{121, 55, "Components could not be copied in the alloted time for staging"}}) {
        SCOPED_TRACE(r.minutes);
        prepare();
        // The budget is measured from this call, so it has to come before the clock is moved.
        CGlobal::startStageClock();
        // x.rpm already staged fails the copy; the clock moves on once a.rpm is there.
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        write(staging + "/x.rpm");
        // The hook runs when the clock is read and moves it once only: done keeps later reads from
        // adding the minutes again. Both rows meet the same failed copy of x.rpm, and only the
        // time passed decides between 45 and 55.
        clock.onRead = [this, minutes = r.minutes, done = false]() mutable {
            if (!done && QFileInfo::exists(staging + "/a.rpm")) {
                done = true;
                clock.offsetMs += qint64(minutes) * 60000;
            }
        };
        HIntentList set;
        bool flag = false;
        // copyComponents is called directly because copy() would remove the staging directory and
        // with it the x.rpm that makes the copy fail.
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf(
            [&] { result = executor->copyComponents(source, staging, set, {}, false, true, flag); }));
        clock.onRead = nullptr;
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(shown().last(), r.message);
        EXPECT_TRUE(logged(CLogger::Error, "Copying failed"));
    }
}

} // namespace

namespace {

// Links of the image lead nowhere outside it: a folder link is never entered, a file link is copied
// only as the bytes of a file inside the image.
TEST_F(Components, NoLinkOfTheImageIsFollowedOutOfIt)
{
    const QString outside = root.make("/outside");
    write(outside + "/secret.txt");
    write(outside + "/deeper/key.txt");
    write(outside + "/host.rpm");
    ASSERT_TRUE(QFile::link(outside, source + "/l_conf"));
    // The link points at the copy's own destination; entering it would copy the staging directory
    // into itself.
    ASSERT_TRUE(QFile::link(staging, source + "/s_conf"));
    ASSERT_TRUE(QFile::link(outside + "/host.rpm", source + "/c.rpm"));
    // A relative target is resolved from the link's own folder, so this one stays on the image's
    // a.rpm and may be copied.
    ASSERT_TRUE(QFile::link("a.rpm", source + "/in.rpm"));
    CGlobal::startStageClock();
    // Links passed over do not fail the stage: the result is that of an ordinary copy, and the
    // log's warnings are what tells of them.
    EXPECT_EQ(copy({}, false, false), 34);
    EXPECT_FALSE(QFileInfo::exists(staging + "/l_conf")) << "a host folder came in through the link";
    EXPECT_FALSE(QFileInfo::exists(staging + "/s_conf")) << "the copy nested into itself";
    EXPECT_FALSE(QFileInfo::exists(staging + "/c.rpm"));
    EXPECT_TRUE(QFileInfo(staging + "/in.rpm").isFile());
    // The staged entry must be a file of its own; a link copied as a link would depend on what
    // lies beside it in the staging directory.
    EXPECT_FALSE(QFileInfo(staging + "/in.rpm").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(staging + "/a_conf/a.conf")) << "the image's own folders are copied";
    for (const char *name : {"l_conf", "s_conf"}) {
        const QString text = QString("Folder %1/%2 is reached through a link: not copied").arg(source, name);
        EXPECT_TRUE(logged(CLogger::Warn, text));
    }
    EXPECT_TRUE(
        logged(CLogger::Warn, QString("%1/c.rpm leads out of %1 or to no regular file: not copied").arg(source)));
}

} // namespace
