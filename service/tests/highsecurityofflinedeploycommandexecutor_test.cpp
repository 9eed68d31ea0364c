// The offline high-security deploy: the install set on a USB mount of the mount fake's table, the
// package folder and the staging directory below the test root, the waits on the test clock.
#include "namespaces_logcapture.h"

#include "consoleoutput.h"
#include "fakes.h"
#include "mounttable.h"
#include "testroot.h"

#include "config/highsecurityofflinedeploycommandexecutor.h"
#include "global/clock.h"
#include "logger/auditloginterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const char kRefusal[] = "This command is not supported; it is supported only in offline mode";
// Relative to the test root. SetUp removes it, so a file found there was put there by the current
// test or table row.
const char kStaging[] = "/var/tmp/vyn/stagingdirectory";

// Qt allows one application object per process and keeps references to argc and argv, so all of
// them are static and are built on the first call.
QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "highsecurity_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Sleeps take no time; their total is kept.
class CSummingClock : public CClock
{
public:
    // Installs itself for its own lifetime; as a fixture member it is in place before SetUp and
    // until after TearDown.
    CSummingClock() { CClock::setInstance(this); }
    ~CSummingClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int milliseconds) override { slept += milliseconds; }

    // In milliseconds, while the install set gives its waits in seconds. It adds up over all runs
    // of one test.
    long long slept = 0;
};

// The texts the logger hands to the audit log's buffers.
class CAuditBuffers
{
public:
    CAuditBuffers()
    {
        // The factory and its recorders share ownership of the list, so a recorder that outlives
        // this object still writes to a valid one.
        CAuditLogInterface::setFactory([texts = m_texts] { return std::make_unique<CRecorder>(texts); });
    }
    ~CAuditBuffers() { CAuditLogInterface::setFactory(nullptr); }
    QString text() const { return m_texts->join('\n'); }

private:
    class CRecorder : public CAuditLogInterface
    {
    public:
        explicit CRecorder(std::shared_ptr<QStringList> texts) : m_texts(std::move(texts)) {}
        bool isInitialized() const override { return true; }
        bool writeText(const QString &text, int) override
        {
            *m_texts << text;
            return true;
        }
        // Records are accepted and dropped; only texts are kept.
        bool writeRecord(const QString &, int, const QString &, bool, int, int) override { return true; }

    private:
        std::shared_ptr<QStringList> m_texts;
    };
    std::shared_ptr<QStringList> m_texts = std::make_shared<QStringList>();
};

// A default call gives an element that passes all rules, with empty parameters and no wait.
// Passing Undefined as parameters leaves that key out altogether, which differs from an empty
// text; a null wait leaves out WaitTimeSeconds.
QJsonObject component(const QString &file, const QJsonValue &parameters = QString(), const QJsonValue &wait = QJsonValue())
{
    QJsonObject c{{"Command", "ApplyUpdate"}, {"UpdatableBy", QJsonArray{"RuntimeAgent"}}, {"Filename", file}};
    if (!parameters.isUndefined())
        c["ExecutionParameters"] = parameters;
    if (!wait.isNull())
        c["WaitTimeSeconds"] = wait;
    return c;
}

QByteArray installSet(const QJsonArray &sequence)
{
    return QJsonDocument(QJsonObject{{"Sequence", sequence}}).toJson();
}

// What must be fresh for each run of SetUp is held by pointer, so a test can call TearDown and
// SetUp itself between table rows. The root, the clock and the audit texts live through that.
class OfflineDeploy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        application();
        log = std::make_unique<CLogCapture>();
        fakes = std::make_unique<CHostFakes>(root.path());
        table = std::make_unique<CMountTable>(root.path() + "/mtab");
        // Only the root disk is mounted at first; a test adds its USB mounts with mountUsb.
        table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        // The root outlives a repeated SetUp, so mounts and staged files of an earlier row have to
        // be removed here.
        QDir(root.path() + "/media").removeRecursively();
        QDir(root.path() + kStaging).removeRecursively();
        packages = root.make("/mnt/boot/packages");
        // No install set names other.vmexe64, so it would appear in staged() if the whole folder
        // were copied.
        for (const char *name : {"cp1.vmexe64", "cp2.vmexe64", "other.vmexe64"})
            write(packages + "/" + name, name);
    }
    void TearDown() override
    {
        // Reverse order of creation, and before the root goes, on whose path the fakes and the
        // table were built.
        table.reset();
        fakes.reset();
        log.reset();
    }

    // Makes missing parent folders and truncates, so one path can be rewritten for each table row.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A USB mount, holding the install set when one is given.
    QString mountUsb(const QString &name, const QByteArray &set = QByteArray())
    {
        const QString dir = root.make("/media/" + name);
        // Tests for null, not empty: an omitted argument writes no file, while an empty but
        // non-null text would write an empty one.
        if (!set.isNull())
            write(dir + "/installset.json", set);
        // The last character of the name makes the device: "b1" becomes /dev/sd1. The uhelper=usb
        // option marks the line as a USB mount.
        table->addLine("/dev/sd" + name.right(1) + " on " + dir + " type vfat (rw,relatime,uhelper=usb)");
        return dir;
    }
    // Each call uses a new executor, but the log and the staging directory carry over. The tests
    // expect 1 after a full deploy as well as after an early stop, so they tell the two apart by
    // staged(), deployed() and errors().
    int run(bool boot = true)
    {
        CHighSecurityOfflineDeployCommandExecutor executor(false, false, nullptr, boot);
        int result = -1;
        console = standardOutputOf([&] { result = executor.execute(); });
        return result;
    }
    // Sorted by name, so this shows what was copied but not in which order; deployed() keeps the
    // order of the log.
    QStringList staged() const { return QDir(root.path() + kStaging).entryList(QDir::Files, QDir::Name); }
    QStringList deployed() const { return log->messagesOf(CLogger::Info).filter("Deploying component"); }
    QStringList errors() const { return log->messagesOf(CLogger::Error); }

    CTestRoot root;
    CSummingClock clock;
    CAuditBuffers audit;
    std::unique_ptr<CLogCapture> log;
    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CMountTable> table;
    QString packages;
    QByteArray console;
};

TEST_F(OfflineDeploy, TheInstallSetKeepsTheComponentsThatFollowItsRules)
{
    struct Row
    {
        const char *name;
        QJsonObject element;
        bool kept;
        // Seconds; compared only for rows that are kept.
        int wait;
    };
    QJsonObject twoAgents = component("a");
    // Two agents are refused even though RuntimeAgent is one of them: the array must hold that
    // agent alone.
    twoAgents["UpdatableBy"] = QJsonArray{"RuntimeAgent", "Uefi"};
    QJsonObject lowerCase = component("a");
    // Both words are matched without regard to case.
    lowerCase["UpdatableBy"] = QJsonArray{"runtimeagent"};
    lowerCase["Command"] = "applyupdate";
    QJsonObject otherCommand = component("a");
    otherCommand["Command"] = "Remove";
    QJsonObject noCommand = component("a");
    noCommand.remove("Command");
    QJsonObject agentText = component("a");
    agentText["UpdatableBy"] = "RuntimeAgent";
    QJsonObject noName = component("a");
    noName.remove("Filename");
    // A file name must be one plain name: wildcards, character classes, either kind of slash, dot
    // names and an empty name drop the element. A bad wait does not; it counts as 0.
    const Row rows[] = {
        {"one agent", component("a"), true, 0},
        {"RuntimeAgent and Uefi", twoAgents, false, 0},
        {"lower-case words", lowerCase, true, 0},
        {"another command", otherCommand, false, 0},
        {"no command", noCommand, false, 0},
        {"UpdatableBy as text", agentText, false, 0},
        {"no file name", noName, false, 0},
        {"no parameters", component("a", QJsonValue::Undefined), false, 0},
        {"wait as a number", component("a", "", 30), true, 30},
        {"wait as text", component("a", "", "30"), true, 30},
        {"wait not a whole number", component("a", "", "x"), true, 0},
        {"a wildcard", component("*"), false, 0},
        {"a parent folder", component("../x"), false, 0},
        {"a path", component("sub/a"), false, 0},
        {"a back-slash", component("sub\\a"), false, 0},
        {"a character class", component("[ab]"), false, 0},
        {"a question mark", component("a?"), false, 0},
        {"dot", component("."), false, 0},
        {"dot dot", component(".."), false, 0},
        {"empty name", component(""), false, 0},
    };
    const QString file = root.path() + "/installset.json";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        write(file, installSet({r.element}));
        CHighSecurityOfflineDeployCommandExecutor executor(false, false, nullptr, true);
        QList<CInstallSetEntry> entries;
        // Called directly, so no mount, copy or wait takes part in these checks.
        executor.readInstallSet(file, entries);
        // Must be an ASSERT, as entries[0] is read next.
        ASSERT_EQ(entries.size(), r.kept ? 1 : 0);
        if (r.kept) {
            EXPECT_EQ(entries[0].filename, r.element["Filename"].toString());
            EXPECT_EQ(entries[0].executionParameters, r.element["ExecutionParameters"].toString());
            EXPECT_EQ(entries[0].waitTimeSeconds, r.wait);
        }
    }
    // An empty file, broken JSON, a missing Sequence and a Sequence that is no array all yield no
    // entries.
    for (const QByteArray &text : {QByteArray(), QByteArray("{"), QByteArray("{}"), QByteArray("{\"Sequence\": 1}")}) {
        write(file, text);
        CHighSecurityOfflineDeployCommandExecutor executor(false, false, nullptr, true);
        QList<CInstallSetEntry> entries;
        executor.readInstallSet(file, entries);
        EXPECT_TRUE(entries.isEmpty()) << text.toStdString();
    }
}

TEST_F(OfflineDeploy, ComponentsAreCopiedAndTakenInInstallSetOrderWithTheirWaits)
{
    // The first USB mount has no install set, so the search has to go on to the second.
    mountUsb("b1");
    const QString floppy = mountUsb("b2", installSet({component("cp1.vmexe64", "-s  -f", 30),
                                                      component("missing.vmexe64", "-x", 30),
                                                      component("cp2.vmexe64", "", "30"),
                                                      component("cp1.vmexe64", "-again"), component("*")}));
    EXPECT_EQ(run(), 1);
    // cp1 is named twice but copied once; below it is deployed twice, each time with its own
    // parameters.
    EXPECT_EQ(staged(), (QStringList{"cp1.vmexe64", "cp2.vmexe64"}));
    EXPECT_EQ(deployed(), (QStringList{"Deploying component (cp1.vmexe64) with parameters (-s  -f)",
                                       "Deploying component (cp2.vmexe64) with parameters ()",
                                       "Deploying component (cp1.vmexe64) with parameters (-again)"}));
    EXPECT_EQ(errors(), QStringList{"Component missing.vmexe64 do not exist in the staging directory"});
    // 30 s after the first cp1 and 30 s after cp2 make 60000 ms. The second cp1 asks for no wait,
    // and "*" was dropped on reading.
    EXPECT_EQ(clock.slept, 60000) << "no wait after the missing component";
    EXPECT_TRUE(log->contains(CLogger::Info, "Floppy mounted at " + floppy));
    // The logger buffers audit texts; without the flush the recorder might not have them yet.
    globalLogger()->flushAuditLog();
    EXPECT_TRUE(audit.text().contains("Deploying component (cp1.vmexe64) with parameters (-s  -f)")) << audit.text().toStdString();
    EXPECT_TRUE(audit.text().contains("Floppy mounted at " + floppy));
    EXPECT_EQ(console, QByteArray());
}

TEST_F(OfflineDeploy, WithoutPackagesTheSoftwarePackagesAreTaken)
{
    // SetUp made this folder; it has to be gone for nv/swpackages to be used.
    QDir(packages).removeRecursively();
    write(root.path() + "/mnt/boot/nv/swpackages/sw.vmexe64", "sw");
    mountUsb("b1", installSet({component("sw.vmexe64")}));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(staged(), QStringList{"sw.vmexe64"});
    EXPECT_EQ(deployed(), QStringList{"Deploying component (sw.vmexe64) with parameters ()"});
}

TEST_F(OfflineDeploy, AComponentLinkedOutOfTheImageIsNotCopied)
{
    write(root.make("/outside") + "/host.vmexe64", "host");
    // The target lies below the test root but outside /mnt/boot. The link is left out of the copy
    // and then reported like a missing file, and the deploy goes on with cp1.
    ASSERT_TRUE(QFile::link(root.path() + "/outside/host.vmexe64", packages + "/linked.vmexe64"));
    mountUsb("b1", installSet({component("linked.vmexe64"), component("cp1.vmexe64")}));
    run();
    EXPECT_EQ(staged(), QStringList{"cp1.vmexe64"});
    EXPECT_EQ(deployed(), QStringList{"Deploying component (cp1.vmexe64) with parameters ()"});
    EXPECT_EQ(errors(), QStringList{"Component linked.vmexe64 do not exist in the staging directory"});
}

TEST_F(OfflineDeploy, ASecondRunFailsItsCopyBeforeAnyComponent)
{
    mountUsb("b1", installSet({component("cp1.vmexe64", "", 5)}));
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(deployed().size(), 1);
    EXPECT_EQ(run(), 1);
    // The log spans both runs, so a count still at 1 means that the second deployed nothing. The
    // staged files of the first run are still there, and the copy fails. The 5000 ms below are the
    // first run's wait alone.
    EXPECT_EQ(deployed().size(), 1);
    EXPECT_EQ(errors(), QStringList{"Unable to copy folder"});
    EXPECT_EQ(clock.slept, 5000);
}

TEST_F(OfflineDeploy, EachStopBeforeTheCopyIsLogged)
{
    struct Row
    {
        const char *name;
        bool boot;
        // Runs after SetUp, on the fresh state of its row.
        std::function<void()> prepare;
        QStringList errors;
    };
    const Row rows[] = {
        {"outside the boot environment", false, [this] { mountUsb("b1", installSet({component("cp1.vmexe64")})); }, {}},
        {"no USB mount", true, [] {}, {"Unable to detect floppy mount location"}},
        {"no install set", true, [this] { mountUsb("b1"); },
         {"Could not find the installset.json file in all available mount paths"}},
        {"no usable component", true, [this] { mountUsb("b1", "{\"Sequence\": []}"); },
         {"No component found in installset.json or error while parsing file; file content: {\"Sequence\": []}"}},
        {"no package folder", true,
         [this] {
             QDir(packages).removeRecursively();
             mountUsb("b1", installSet({component("cp1.vmexe64")}));
         },
         {"Unable to copy folder"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Gives each row a new log, mount table and staging directory. The framework's own SetUp
        // and TearDown enclose the loop, so the calls stay paired.
        TearDown();
        SetUp();
        r.prepare();
        EXPECT_EQ(run(r.boot), 1);
        EXPECT_EQ(errors(), r.errors);
        EXPECT_TRUE(deployed().isEmpty());
        EXPECT_TRUE(staged().isEmpty());
        EXPECT_EQ(console, QByteArray());
        EXPECT_EQ(log->contains(CLogger::Info, kRefusal), !r.boot);
        if (!r.boot) {
            // The refusal comes before the mounts are even listed, although this row has a
            // complete install set.
            EXPECT_TRUE(fakes->calls("mount").isEmpty()) << "nothing looked at";
        }
    }
}

TEST_F(OfflineDeploy, AWaitIsCappedAtOneHourAndTheCapLogged)
{
    // 86400000 seconds would be 86400000000 ms, far beyond the int that sleepMilliseconds takes.
    // The second wait sits exactly on the limit, so it is kept and not warned about; both sleep
    // 3600000 ms.
    mountUsb("b1", installSet({component("cp1.vmexe64", "", 86400000), component("cp2.vmexe64", "", 3600)}));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(deployed().size(), 2);
    EXPECT_EQ(clock.slept, 2 * 3600000LL);
    EXPECT_TRUE(log->contains(CLogger::Warn, "The wait of 86400000 seconds after cp1.vmexe64 is capped at 3600 "
                                             "seconds"));
    EXPECT_FALSE(log->contains(CLogger::Warn, "The wait of 3600 seconds after cp2.vmexe64 is capped at 3600 seconds"));
}

} // namespace
