// The queued-update executor's install of an item the agent updates itself: the component's checks,
// its download from the simulator's repository, the agent's own package and the configuration file.
#include "teskqueuedupdate_itest_support.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"

#include "zipbuilder.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace queuedtest;

class CInstallingQueued : public CTESKQueuedUpdateExecutor
{
public:
    using CTESKQueuedUpdateExecutor::CTESKQueuedUpdateExecutor;
    using CTESKQueuedUpdateExecutor::installAgentItem;
};

class QueuedInstallTest : public QueuedTest
{
protected:
    void SetUp() override
    {
        QueuedTest::SetUp();
        repository = root.make(QStringLiteral("/repository"));
        sim->controller().info().setRepositoryDirectory(repository.toStdString());
        fakes->answer("ps", {}, "  100 vyn\n");
        setStagingDirectory();
    }
    void TearDown() override
    {
        executor.reset();
        QueuedTest::TearDown();
    }
    // An executor that read its staging directory, as a walk over an empty queue does.
    void setStagingDirectory()
    {
        setSettings("OperationMode", "Online");
        queue->setStates({});
        makeMetadata();
        const auto clear =
            QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(false, true, metadata.get(), true, true);
        executor = std::make_unique<CInstallingQueued>(false, true, metadata.get(), adapter.get(), clear, nullptr,
                                                       nullptr, false, false, QString());
        ASSERT_EQ(executor->execute(), 0);
    }
    // The claimed item's record with its component (null: none).
    static QSharedPointer<CHIntent> itemWith(const Json::Value &component)
    {
        Json::Value item;
        item["Filename"] = "comp.zip";
        if (!component.isNull())
            item["component"] = component;
        return recordOf(item);
    }
    static Json::Value comp(const char *fileName, const char *name = "Component", const char *version = "1.0")
    {
        Json::Value c;
        c["filename"] = fileName;
        c["name"] = name;
        c["version"] = version;
        c["executionparameters"] = "";
        c["sizebytes"] = 10;
        c["configuration"] = "";
        c["updatableby"].append("RuntimeAgent");
        return c;
    }
    void offer(const QString &fileName, const QByteArray &bytes = QByteArray("not a bundle"))
    {
        QFile file(repository + QLatin1Char('/') + fileName);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    // The claim the walk left, then the install.
    int install(const Json::Value &component)
    {
        executor->payload()->clear();
        executor->payload()->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
        executor->payload()->setString(QStringLiteral("ResultLog"), QStringLiteral("!VYN!"));
        return executor->installAgentItem(itemWith(component), 60000);
    }
    Json::Value sent() const { return jsonOf(executor->payload()); }
    static Json::Value body(const char *state, const char *resultLog, const char *messageId)
    {
        Json::Value b;
        b["State"] = state;
        b["ResultLog"] = resultLog;
        b["Result"]["MessageId"] = messageId;
        return b;
    }

    QString repository;
    std::unique_ptr<CInstallingQueued> executor;
};

TEST_F(QueuedInstallTest, AnItemTheAgentCannotTakeEndsInExceptionBeforeAnyDownload)
{
    Json::Value uefi = comp("comp.zip");
    uefi["updatableby"] = Json::Value(Json::arrayValue);
    uefi["updatableby"].append("Uefi");
    struct Row
    {
        const char *name;
        Json::Value component;
        const char *messageId;
    };
    const Row rows[] = {
        {"no component", Json::Value(), "UpdateBadParameter"},
        {"firmware only", uefi, "UpdateBadParameter"},
        {"a path as name", comp("../x.zip"), "UpdateBadParameter"},
        {"a bare dot dot", comp(".."), "UpdateBadParameter"},
        {"not in the repository", comp("missing.zip"), "UpdateRepositoryUnavailable"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(install(r.component), 96);
        EXPECT_EQ(sent(), body("Exception", "!VYN!", r.messageId));
        EXPECT_TRUE(executor->isFailureSeen());
    }
    EXPECT_FALSE(QFile::exists(stagingPath + QStringLiteral("/missing.zip")));
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/x.zip")));
}

TEST_F(QueuedInstallTest, AMissingStagingDirectoryIsNoDownload)
{
    QDir(stagingPath).removeRecursively();
    offer(QStringLiteral("comp.zip"));
    EXPECT_EQ(install(comp("comp.zip")), 96);
    EXPECT_EQ(sent(), body("Exception", "!VYN!", "UpdateRepositoryUnavailable"));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Component comp.zip could not be downloaded as staging directory "
                                                     "/staging does not exist.")));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Downloading component comp.zip to staging directory failed")));
}

TEST_F(QueuedInstallTest, OnlyAZipAppliesAndTheAgentsOwnPackageMustBeNewer)
{
    offer(QStringLiteral("x.ZIP"));
    EXPECT_EQ(install(comp("x.ZIP")), 96);
    EXPECT_EQ(sent(), body("Exception", "!VYN!", "UpdateInvalidOS"));
    EXPECT_TRUE(QFile::exists(stagingPath + QStringLiteral("/x.ZIP")));

    for (const char *version : {"2024.01.00", "2024.01.00.7"}) {
        offer(QStringLiteral("own.zip"));
        EXPECT_EQ(install(comp("own.zip", "Klar  Update\tTools", version)), 0) << version;
        EXPECT_EQ(sent(), body("Complete", "Component (own.zip) is already up to date. skipping the update",
                               "AlreadyUpToDate"));
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Self Update is detected")));

    // A newer package that carries no installable file: the installer's 96 ends it, the flag cleared.
    setRoot("IsSelfUpdate", false);
    offer(QStringLiteral("own.a.zip.bin"));
    EXPECT_EQ(install(comp("own.a.zip.bin", "Klar Update Tools", "2024.02.0")), 96);
    EXPECT_EQ(sent()["State"], "Exception");
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Setting isselfupdate flag to false as VYN component went into "
                                                     "exception state")));
    EXPECT_FALSE(metadata->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate")));
}

TEST_F(QueuedInstallTest, TheConfigurationFileStaysInsideTheStagingDirectory)
{
    const auto config = [](const QString &name) {
        Json::Value c;
        c["Type"] = "file";
        c["FileName"] = name.toStdString();
        c["Content"] = "k=v";
        return recordOf(c);
    };
    EXPECT_TRUE(executor->writeComponentConfiguration(config(QStringLiteral("cfg/comp.ini"))));
    QFile written(stagingPath + QStringLiteral("/cfg/comp.ini"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("k=v"));

    const QString outside = root.make(QStringLiteral("/outside"));
    QFile::link(outside, stagingPath + QStringLiteral("/link"));
    for (const QString &name : {QStringLiteral("/etc/comp.ini"), QStringLiteral("../x"), QStringLiteral("a/./b"),
                                QStringLiteral("link/comp.ini"), QStringLiteral("a\\b")}) {
        EXPECT_FALSE(executor->writeComponentConfiguration(config(name))) << name.toStdString();
        EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Component configuration file name %1 is not a relative path "
                                                          "inside the staging directory")
                                               .arg(name)));
    }
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/comp.ini")));
    EXPECT_FALSE(executor->writeComponentConfiguration(nullptr));
}

TEST_F(QueuedInstallTest, TheInstallersOutcomeBecomesTheItemsStateAndAFailureItNamesIsAnException)
{
    const QByteArray finished = "Installation Result\n   Message: Operation finished successfully.\n"
                                "   Reboot Required: false\n   Components Installed: esxbundle_1.2.3.4\n";
    const QByteArray reboot = "Installation Result\n   Message: Operation finished successfully.\n"
                              "   Reboot Required: true\n   Components Installed: esxbundle_1.2.3.4\n";
    const QByteArray dependency = "[DependencyError]\n esxbundle is community supported, below the host's level.\n"
                                  " Change the host acceptance level to install it.\n";
    struct Row
    {
        const char *name;
        QByteArray output;
        int result;
        const char *state;
        const char *messageId;
        bool rebootNeeded;
    };
    const Row rows[] = {
        {"success", finished, 0, "Complete", "Success", false},
        {"reboot required", reboot, 0, "Complete", "SystemResetRequired", true},
        {"dependency failure twice", dependency, 96, "Exception", "UpdateDependencyFailure", false},
    };
    const QString archive = QTemporaryDir().path();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        freshFakes();
        fakes->answer("ps", {}, "  100 vyn\n");
        fakes->answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-2\n");
        fakes->answer("esxcli", {"software", "sources", "component", "list", "-d", "*"}, "Name  Version\n");
        fakes->answer("esxcli", {"software", "component", "apply", "*"}, r.output);
        QTemporaryDir made;
        const QString zip = made.path() + QStringLiteral("/comp.zip");
        {
            CZipBuilder builder(zip);
            ASSERT_TRUE(builder.add("esxbundle_1.2.3.4-1OEM.700_77.zip", "bundle"));
            ASSERT_TRUE(builder.add("metadata.zip", "metadata"));
            ASSERT_TRUE(builder.close());
        }
        QFile made_zip(zip);
        ASSERT_TRUE(made_zip.open(QIODevice::ReadOnly));
        offer(QStringLiteral("comp.zip"), made_zip.readAll());
        setStagingDirectory();
        Json::Value c = comp("comp.zip");
        c["executionparameters"] = "--a  --b";
        EXPECT_EQ(install(c), r.result);
        EXPECT_EQ(sent()["State"], r.state);
        EXPECT_EQ(sent()["Result"]["MessageId"], r.messageId);
        EXPECT_EQ(executor->isRebootNeeded(), r.rebootNeeded);
        EXPECT_FALSE(executor->isFailureSeen());
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deploying component (comp.zip) with parameters (--a  --b)")));
    }
}

} // namespace
