// The agent's own package among the staged components: kept when newer than the running agent,
// otherwise withdrawn from the setting, the staging directory and the list; names from outside
// name files only inside the staging directory.
#include "stagecommandexecutor_itest_support.h"

using namespace stagetest;

namespace {

// Runs the executor's check on component lists made from plain names, against a faked rpm answer
// for the running agent and real files in the staging directory. The check works through its
// reference arguments, so each case compares what it leaves in the flag, the name, the list and
// the keep marker with its return value. It also compares the files left on disk and the
// IsSelfUpdate setting on the simulated controller. A package that is not newer must disappear
// from all of these together, and a newer one must leave them untouched.
class SelfUpdate : public StageTest
{
protected:
    // The state of the newer-build check is held in CGlobal and outlives the fixture, so it is
    // cleared here for whichever test runs next.
    void TearDown() override
    {
        CGlobal::resetNewerBuildCheck();
        StageTest::TearDown();
    }
    static HIntentList componentsOf(const QStringList &names)
    {
        HIntentList list;
        for (const QString &name : names) {
            HSharedPtr item(new CHIntent());
            // An empty name makes an item with no filename at all. namesOf ignores found, so such
            // an item reads back as an empty string and keeps its place in the compared list.
            if (!name.isEmpty())
                item->setString(QStringLiteral("filename"), name);
            list << item;
        }
        return list;
    }
    static QStringList namesOf(const HIntentList &list)
    {
        QStringList names;
        for (const HSharedPtr &item : list) {
            bool found = false;
            names << item->getString(QStringLiteral("filename"), found);
        }
        return names;
    }
};

TEST_F(SelfUpdate, OnlyANewerPackageStands)
{
    struct Row
    {
        const char *name;
        QString given;
        QStringList components;
        const char *installedRelease;
        bool stands;
        QString nameAfter;
        // Cleared only when no name was given and the search found no newer package; a given name
        // leaves it true even if its package is withdrawn.
        bool keptAfter;
        QStringList componentsAfter;
        QStringList deleted;
    };
    // Two names that differ only in case. Given the lower-case one, the check removes the first
    // item that matches without regard to case, the capitals, but deletes the file spelled as
    // given.
    const QStringList older{"x.rpm", "VYN-4.6.9-100.linux.rpm", "vyn-4.6.9-100.linux.rpm"};
    // Version is compared first, then build: against 4.7.0 with release 18.el, build 20 is newer,
    // and against 25.el it is not. With no name given, the search settles on the first match:
    // 4.6.0-1 ahead of 5.0.0-1 ends as not newer, and the later package stays in the list.
    const Row rows[] = {
        {"newer version in capitals", "VYN-4.8.0-3.linux.x86_64.rpm", {"VYN-4.8.0-3.linux.x86_64.rpm"}, "18.el", true,
         "VYN-4.8.0-3.linux.x86_64.rpm", true, {"VYN-4.8.0-3.linux.x86_64.rpm"}, {}},
        {"same version, higher build", "vyn-4.7.0-20.linux.rpm", {"vyn-4.7.0-20.linux.rpm"}, "18.el", true,
         "vyn-4.7.0-20.linux.rpm", true, {"vyn-4.7.0-20.linux.rpm"}, {}},
        {"same version, lower build", "vyn-4.7.0-20.linux.rpm", {"vyn-4.7.0-20.linux.rpm"}, "25.el", false,
         "vyn-4.7.0-20.linux.rpm", true, {}, {"vyn-4.7.0-20.linux.rpm"}},
        {"older version, first item of that name removed", "vyn-4.6.9-100.linux.rpm", older, "18.el", false,
         "vyn-4.6.9-100.linux.rpm", true, {"x.rpm", "vyn-4.6.9-100.linux.rpm"}, {"vyn-4.6.9-100.linux.rpm"}},
        {"no name, found second", "", {"a.rpm", "vyn-5.0.0-1.linux.rpm"}, "18.el", true, "vyn-5.0.0-1.linux.rpm", true,
         {"a.rpm", "vyn-5.0.0-1.linux.rpm"}, {}},
        {"no name, no package", "", {"a.rpm", "", "b.kpak"}, "18.el", false, "", false, {"a.rpm", "", "b.kpak"}, {}},
        {"two packages, the older first", "", {"vyn-4.6.0-1.linux.rpm", "vyn-5.0.0-1.linux.rpm"}, "18.el", false,
         "vyn-4.6.0-1.linux.rpm", false, {"vyn-5.0.0-1.linux.rpm"}, {"vyn-4.6.0-1.linux.rpm"}},
        {"vyn without vyn-", "", {"a.rpm", "myvyn.rpm", "vyn-5.0.0-1.linux.rpm"}, "18.el", false, "myvyn.rpm", false,
         {"a.rpm", "vyn-5.0.0-1.linux.rpm"}, {"myvyn.rpm"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare(members({{"IsSelfUpdate", true}}));
        // Needed in each row, since the installed release changes between rows while the state in
        // CGlobal would carry over.
        CGlobal::resetNewerBuildCheck();
        resetFakes();
        fakes->answer("rpm", {"-q", "--qf", "%{VERSION}\n%{RELEASE}\n", "vyn"}, QByteArray("4.7.0\n") + r.installedRelease);
        for (const QString &name : r.components) {
            // Opening for writing creates an empty file, so version and build can come only from
            // the name.
            if (!name.isEmpty())
                QFile(staging + "/" + name).open(QIODevice::WriteOnly);
        }
        bool selfUpdate = true;
        bool kept = true;
        QString name = r.given;
        HIntentList components = componentsOf(r.components);
        // Counted beforehand so that only writes made by the check itself are compared.
        const size_t writes = requestsAt("PATCH", kRoot).size();
        EXPECT_EQ(executor->checkSelfUpdateComponent(selfUpdate, name, components, staging, kept), r.stands);
        EXPECT_EQ(selfUpdate, r.stands);
        EXPECT_EQ(name, r.nameAfter);
        EXPECT_EQ(kept, r.keptAfter);
        EXPECT_EQ(namesOf(components), r.componentsAfter);
        EXPECT_EQ(requestsAt("PATCH", kRoot).size() - writes, r.stands ? 0u : 1u) << "IsSelfUpdate written once";
        EXPECT_EQ(service->resource(kRoot)["IsSelfUpdate"].asBool(), r.stands);
        for (const QString &file : r.components) {
            if (file.isEmpty())
                continue;
            EXPECT_EQ(QFileInfo::exists(staging + "/" + file), !r.deleted.contains(file)) << file.toStdString();
        }
        // Files left by one row would otherwise still be there for the existence checks of the
        // next.
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
}

TEST_F(SelfUpdate, ANameOutsideTheStagingDirectoryDeletesNothing)
{
    prepare(members({{"IsSelfUpdate", true}}));
    const QString name = "../../etc/vyn-4.6.0-1.linux.rpm";
    const QString outside = QDir::cleanPath(staging + "/" + name);
    QDir().mkpath(QFileInfo(outside).path());
    // The file really exists at the resolved path, so a deletion that followed the ../ parts would
    // be noticed.
    QFile(outside).open(QIODevice::WriteOnly);
    bool selfUpdate = true;
    bool kept = true;
    QString given = name;
    HIntentList components = componentsOf({"a.rpm", name});
    EXPECT_FALSE(executor->checkSelfUpdateComponent(selfUpdate, given, components, staging, kept));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(logged(CLogger::Error, "The component name " + name + " is not a plain file name; no file is used"));
    EXPECT_FALSE(selfUpdate);
    EXPECT_FALSE(service->resource(kRoot)["IsSelfUpdate"].asBool());
    // The refused name still leaves the list; only the file is left alone.
    EXPECT_EQ(namesOf(components), QStringList{"a.rpm"});

    // Found by the search, such a name is no package of the agent.
    given.clear();
    // The first call cleared the flag, so it has to be raised again before the search is tried.
    selfUpdate = true;
    components = componentsOf({name, "vyn-5.0.0-1.linux.rpm"});
    EXPECT_TRUE(executor->checkSelfUpdateComponent(selfUpdate, given, components, staging, kept));
    EXPECT_EQ(given, "vyn-5.0.0-1.linux.rpm");
}

} // namespace
