// The service manager: its state from the service script, the pid file and its own requests; the
// daemon control it starts; the systemd script folder by operating system.
#include "namespaces_logcapture.h"
#include "servicemanager_support.h"
#include "testroot.h"

#include "app/nvtoolslinuxservicemanager.h"

#include <QDirIterator>

namespace {

// The full argument lists the manager is expected to pass to esxcli for starting and stopping the
// service.
const QStringList kStart{"daemon", "control", "start", "-s", "vyn"};
const QStringList kStop{"daemon", "control", "stop", "-s", "vyn"};

// The operating system's name and version as the test hands them in.
class COsServiceManager : public CNVToolsLinuxServiceManager
{
public:
    COsServiceManager(const QString &name, const QString &version, bool readable = true)
        : CNVToolsLinuxServiceManager(nullptr), m_name(name), m_version(version), m_readable(readable)
    {
    }

protected:
    // Name and version are filled in even when the result is false. An unreadable version is thus
    // told by the return value alone: "Red Hat Linux" 7.9 counts as systemd when readable and must
    // not when the read fails.
    bool readOsVersion(QString &name, QString &version) override
    {
        name = m_name;
        version = m_version;
        return m_readable;
    }

private:
    QString m_name;
    QString m_version;
    bool m_readable;
};

// A host root with the tool fakes and a captured log.
struct CManagerHost
{
    // The root is declared first because the files member takes its path on construction; members
    // are built in this order and destroyed in reverse.
    CTestRoot root;
    CLogCapture log;
    CServiceHost files{root.path()};
};

// The host root, the captured log and the tool fakes are new for each test, and so is the manager,
// which remembers its own start and stop requests.
class ServiceManager : public ::testing::Test
{
protected:
    CTestRoot root;
    CLogCapture log;
    CServiceHost host{root.path()};
    CNVToolsLinuxServiceManager manager{nullptr};
};

enum class Request { None, Start, Stop };

struct PidCase
{
    const char *name;
    QByteArray content; // empty with missing set: no pid file
    bool missing;
    bool live;
};

// The checks fix the numbers: 11 without the service script, 9 with a live process and 10 without
// one. An unfinished start request turns 10 into 13, and an unfinished stop request turns 9 into
// 14. Two script settings, ten pid files and three requests make 60 combinations.
TEST_F(ServiceManager, StateByScriptPidFileAndRequest)
{
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    const QByteArray dead = QByteArray::number(qint64(CServiceHost::deadProcessId()));
    // Blanks around the number are accepted, but text after it is not, even if the number names a
    // live process. Zero and -1 matter because kill() takes them for groups of processes, so a
    // probe that passed them on could succeed. The longest number does not fit a 32-bit process
    // id.
    const QList<PidCase> pidCases{
        {"no pid file", "", true, false},   {"live process", self, false, true},
        {"live, blanks", " " + self + "\n", false, true},
        {"dead process", dead, false, false}, {"empty", "", false, false},
        {"not a number", "abc", false, false}, {"zero", "0", false, false},
        {"minus one", "-1", false, false},   {"beyond the pid range", "99999999999", false, false},
        {"number and text", self + "x", false, false},
    };
    struct RequestCase
    {
        Request request;
        int whenLive;
        int otherwise;
    };
    const QList<RequestCase> requestCases{{Request::None, 9, 10}, {Request::Start, 9, 13}, {Request::Stop, 14, 10}};

    for (bool script : {true, false}) {
        for (const PidCase &pid : pidCases) {
            for (const RequestCase &request : requestCases) {
                SCOPED_TRACE(testing::Message() << "script " << script << ", pid file: " << pid.name << ", request "
                                                << int(request.request));
                // The host is shared by all combinations, so the script and the pid file are both
                // set anew each time.
                script ? host.writeScript() : host.removeScript();
                pid.missing ? host.removePidFile() : host.writePidFile(pid.content);
                // A request is remembered by the manager that made it, so a reused one would carry
                // the request of the previous case along.
                CNVToolsLinuxServiceManager fresh(nullptr);
                if (request.request == Request::Start) {
                    ASSERT_EQ(fresh.startService(), 0);
                }
                if (request.request == Request::Stop) {
                    ASSERT_EQ(fresh.stopService(), 0);
                }
                // The missing script outranks the rest: the state is 11 even with a live process
                // and a request made, although the request itself still returned 0.
                EXPECT_EQ(fresh.getServiceState(), !script ? 11 : pid.live ? request.whenLive : request.otherwise);
            }
        }
    }
}

TEST_F(ServiceManager, PendingRequestsAreLogged)
{
    host.writeScript();
    ASSERT_EQ(manager.startService(), 0);
    EXPECT_EQ(manager.getServiceState(), 13);
    EXPECT_TRUE(log.contains(CLogger::Info, "Starting VYN service Succeeded"));
    EXPECT_TRUE(log.contains(CLogger::Info, "VYN Start service request pending"));

    host.writeLivePidFile();
    EXPECT_EQ(manager.getServiceState(), 9);

    // The first manager already holds a start request, so the stop is asked of a second one. The
    // live pid file is still there, which makes the stop pending until the file is removed.
    CNVToolsLinuxServiceManager stopping(nullptr);
    ASSERT_EQ(stopping.stopService(), 0);
    EXPECT_EQ(stopping.getServiceState(), 14);
    EXPECT_TRUE(log.contains(CLogger::Info, "VYN Stop service request pending"));
    host.removePidFile();
    EXPECT_EQ(stopping.getServiceState(), 10);
}

TEST_F(ServiceManager, DaemonControlArgumentsAndDirectory)
{
    host.writeScript();
    ASSERT_EQ(manager.startService(), 0);
    // The start call is checked before the stop is requested, which fixes the order of the two
    // recorded calls.
    ASSERT_EQ(host.esxcliCalls(1), (QList<QStringList>{kStart}));
    ASSERT_EQ(manager.stopService(), 0);
    EXPECT_EQ(host.esxcliCalls(2), (QList<QStringList>{kStart, kStop}));
    EXPECT_EQ(host.m_fakes.callDirectories("esxcli"), (QStringList{host.binDirectory(), host.binDirectory()}));
    EXPECT_EQ(log.messagesOf(CLogger::Info).filter("Stopping").size(), 0);
}

// With PATH pointing to an empty directory esxcli cannot be found, and both requests return 1. The
// states stay 10 and 9 rather than 13 and 14, so a request counts as pending only if its launch
// succeeded.
TEST_F(ServiceManager, LaunchThatFailsLeavesTheFlags)
{
    host.writeScript();
    QTemporaryDir emptyPath;
    ::setenv("PATH", emptyPath.path().toLocal8Bit().constData(), 1);

    EXPECT_EQ(manager.startService(), 1);
    EXPECT_EQ(manager.getServiceState(), 10);
    host.writeLivePidFile();
    EXPECT_EQ(manager.stopService(), 1);
    EXPECT_EQ(manager.getServiceState(), 9);
    EXPECT_TRUE(log.contains(CLogger::Error, "Starting VYN service failed"));
    EXPECT_TRUE(log.contains(CLogger::Error, "Stopping VYN service failed"));
}

TEST_F(ServiceManager, InstallAndUninstallChangeNothing)
{
    host.writeScript();
    // Lists the whole tree with hidden entries. It is sorted because QDirIterator promises no
    // order, and two listings of the same tree could otherwise differ. Names are compared, not
    // contents.
    auto listing = [&] {
        QStringList files;
        for (QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            files << it.next();
        files.sort();
        return files;
    };
    const QStringList before = listing();
    EXPECT_EQ(manager.installService("/opt/vyn/bin/vyn"), 0);
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(host.m_fakes.calls("esxcli").isEmpty());
}

TEST(ServiceManagerOs, SystemdByNameAndVersion)
{
    struct Case
    {
        const char *name;
        const char *version;
        bool systemd;
    };
    // The major version decides: Red Hat counts from 7 on, so 6.10 does not, and SUSE is refused
    // at 12 and accepted at 15. The name must match in case, as the last row shows. The static
    // function and the manager that reads the version have to agree on every row.
    const QList<Case> cases{{"Red Hat Linux", "7.9", true},  {"Red Hat Linux", "6.10", false},
                            {"Red Hat Linux", "8", true},    {"SUSE Linux", "12", false},
                            {"SUSE Linux", "15", true},      {"SUSE Linux", "15.4", true},
                            {"VMware ESXi", "8.0.2", false}, {"red hat linux", "7.9", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.version);
        EXPECT_EQ(CNVToolsLinuxServiceManager::isSystemdOS(c.name, c.version), c.systemd);
        EXPECT_EQ(COsServiceManager(c.name, c.version).isSystemdOS(), c.systemd);
    }
    EXPECT_FALSE(COsServiceManager("Red Hat Linux", "7.9", false).isSystemdOS());
}

TEST(ServiceManagerOs, ScriptFolderByOperatingSystem)
{
    struct Case
    {
        const char *name;
        const char *version;
        const char *folder;
    };
    const QList<Case> cases{{"Red Hat Linux", "7.9", "/usr/lib/systemd/scripts/"},
                            {"Red Hat Linux", "6.10", "/opt/vyn/bin/"},
                            {"SUSE Linux", "12", "/opt/vyn/bin/"},
                            {"SUSE Linux", "15", "/usr/lib/systemd/scripts/"},
                            {"VMware ESXi", "7.0.3", "/opt/vyn/bin/"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.version);
        // A new host for every row, so a script written for one operating system is not found by
        // the next.
        CManagerHost host;
        COsServiceManager manager(c.name, c.version);
        EXPECT_EQ(manager.serviceScriptPath(), host.root.path() + c.folder + "vynd.sh");
        EXPECT_EQ(manager.getServiceState(), 11);
        host.files.writeScript(c.folder);
        // The same manager moves from 11 to 10 once the script is in the expected folder, so it
        // looks for the script again at each query instead of keeping the first answer.
        EXPECT_EQ(manager.getServiceState(), 10);
    }
}

// Uses the manager without the override, so the operating system is read from the faked output of
// vmware -v. The live pid file alone still gives 11; adding the script turns the state to 9.
TEST(ServiceManagerOs, EsxiFromTheHostsVersionTool)
{
    CManagerHost host;
    host.files.m_fakes.answer("vmware", {"-v"}, "VMware ESXi 8.0.2 build-22380479\n");
    CNVToolsLinuxServiceManager manager(nullptr);
    EXPECT_FALSE(manager.isSystemdOS());
    host.files.writeLivePidFile();
    EXPECT_EQ(manager.getServiceState(), 11);
    host.files.writeScript();
    EXPECT_EQ(manager.getServiceState(), 9);
}

} // namespace
