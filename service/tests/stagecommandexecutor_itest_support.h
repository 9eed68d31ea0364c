// The STAGE command's tests: the simulator with the agent registered, the real metadata interface,
// the host fakes, a clock the test sets, the fake update manager and images, a scripted
// clear-staging step, the console and the audit hand-offs.
#pragma once

#include "commandexecutor_itest_support.h"
#include "kdpimage.h"
#include "mounttable.h"

#include "ctrlsim/hostmedia.h"
#include "kol/stagecommandexecutor.h"
#include "logger/auditloginterface.h"
#include "platform/securityutilitylinux.h"

#include <QDirIterator>

#include <memory>
#include <string>
#include <vector>

namespace stagetest {

using namespace executortest;

// Counts the audit buffers the logger hands over to the blackbox.
class CAuditHandOffs
{
public:
    CAuditHandOffs()
    {
        CAuditLogInterface::setFactory([count = m_count] { return std::make_unique<CCounter>(count); });
    }
    ~CAuditHandOffs() { CAuditLogInterface::setFactory(nullptr); }
    CAuditHandOffs(const CAuditHandOffs &) = delete;
    CAuditHandOffs &operator=(const CAuditHandOffs &) = delete;

    int count() const { return *m_count; }

private:
    class CCounter : public CAuditLogInterface
    {
    public:
        explicit CCounter(std::shared_ptr<int> count) : m_count(std::move(count)) {}
        bool isInitialized() const override { return true; }
        bool writeText(const QString &, int) override
        {
            ++*m_count;
            return true;
        }
        bool writeRecord(const QString &, int, const QString &, bool, int, int) override { return true; }

    private:
        std::shared_ptr<int> m_count;
    };

    std::shared_ptr<int> m_count = std::make_shared<int>(0);
};

// The executor with the steps that execute calls and the values of a run within reach.
class CStageUnderTest : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::checkComponentsDiskSpace;
    using CStageCommandExecutor::checkCompsigFiles;
    using CStageCommandExecutor::checkDiskSpace;
    using CStageCommandExecutor::checkSelfUpdateComponent;
    using CStageCommandExecutor::copyComponents;
    using CStageCommandExecutor::deleteInapplicableComponents;
    using CStageCommandExecutor::stageApplicableComponents;
    using CStageCommandExecutor::copyKOLFiles;
    using CStageCommandExecutor::copyRemainingKOLFiles;
    using CStageCommandExecutor::endRun;
    using CStageCommandExecutor::m_debranded;
    using CStageCommandExecutor::m_failedDependencyComponents;
    using CStageCommandExecutor::m_hasFailedDependencies;
    using CStageCommandExecutor::m_selfDiscovery;
    using CStageCommandExecutor::m_selfDiscoveryComponents;
    using CStageCommandExecutor::m_updateManagerStaged;
};

class StageTest : public UpdateManagerTest
{
protected:
    void SetUp() override
    {
        UpdateManagerTest::SetUp();
        prepare();
    }
    void TearDown() override
    {
        executor.reset();
        UpdateManagerTest::TearDown();
    }

    // The root and Settings as a stage expects them, with these members changed, alike on the
    // controller and in the records; a new metadata interface and executor.
    CVYNMetadataInterface &prepare(const Json::Value &rootMembers = Json::Value(),
                                   const Json::Value &settingsMembers = Json::Value())
    {
        executor.reset();
        seedRequest(members({{"OperationMode", "Online"},
                             {"RequestStatus", "Pending"},
                             {"MessageID", "Success"},
                             {"UpdateSubOperationAllowed", "Stage"}}),
                    rootMembers, settingsMembers);
        step = QSharedPointer<CScriptedStep>::create(0);
        makeExecutor(false, false, false);
        return *metadata;
    }
    CStageUnderTest &makeExecutor(bool runningAsService, bool bootEnvironment, bool taskQueueMode)
    {
        executor = std::make_unique<CStageUnderTest>(runningAsService, false, adapter.get(), metadata.get(), step,
                                                     QSharedPointer<CSecurityUtilityLinux>::create(),
                                                     bootEnvironment, taskQueueMode);
        return *executor;
    }

    int run() { return runShown(*executor); }
    QStringList shown() const { return console.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // The identifiers alone of the controller's additional messages, without the empty entries.
    std::vector<std::string> additionalIds() const
    {
        std::vector<std::string> ids;
        const Json::Value list = settingsNow()["AdditionalMessageIDs"];
        for (const Json::Value &entry : list)
            if (!entry["MessageID"].asString().empty())
                ids.push_back(entry["MessageID"].asString());
        return ids;
    }
    // The update manager's stand-in as the program directory's log collection script.
    void installGatherLogs(const QString &directory) const
    {
        QFile::remove(directory + "/gatherlogs.sh");
        ASSERT_TRUE(QFile::copy(CKolFake::program(), directory + "/gatherlogs.sh"));
    }
    QString programDirectory() const { return root.path() + QStringLiteral("/opt/vyn/bin"); }

    CTestThreadClock clock{QDateTime(QDate(2026, 6, 1), QTime(10, 0))};
    CAuditHandOffs audit;
    QSharedPointer<CScriptedStep> step;
    std::unique_ptr<CStageUnderTest> executor;
};

const char kImageUri[] = "http://images.example/kdp/baseline.iso";
const char kDvd[] = "/redfish/v1/Managers/1/VirtualMedia/2";

// A whole stage run: a baseline image that the simulator's virtual media shows the host, which
// mounts it itself (a line in the mount fake's table), and a signature checker that knows its key.
class StageRunTest : public StageTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    void SetUp() override
    {
        StageTest::SetUp();
        table = std::make_unique<CMountTable>(root.path() + "/mtab");
        table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        kol->setScenario(QJsonObject{{"version", "8.8.0"}});
    }
    void TearDown() override
    {
        image.reset();
        table.reset();
        StageTest::TearDown();
    }

    // The image at a mount point of its own that the insert shows; the Settings a run reads.
    CKdpImage &makeImage(const CKdpImageOptions &options, const Json::Value &settingsMembers = Json::Value())
    {
        image.reset();
        QDir(root.path() + kImageMount).removeRecursively();
        image = std::make_unique<CKdpImage>(kImageMount, kdpTestKey(), options);
        Json::Value s = members({{"UriBaseline", kImageUri}, {"StageRetryCount", 0}, {"StageRetryDelay", 5}});
        prepare(Json::Value(), with(s, settingsMembers));
        showImage();
        return *image;
    }
    // The host sees the image's mount at the next insert; set again after the fakes change.
    void showImage()
    {
        table->save();
        Json::Value media;
        media["device"] = "sr1";
        media["mountTable"] = table->path().toStdString();
        media["imageDir"] = (root.path() + kImageMount).toStdString();
        ctrlsim::CHostMedia(media).attach(*service);
    }
    // The stage run in the boot environment, the image at "/mnt/boot".
    CKdpImage &makeBootImage(CKdpImageOptions options)
    {
        image.reset();
        image = std::make_unique<CKdpImage>(QStringLiteral("/mnt/boot"), kdpTestKey(), options);
        prepare(Json::Value(), members({{"UriBaseline", kImageUri}, {"OperationMode", "Offline"}}));
        makeExecutor(false, true, false);
        return *image;
    }
    // The controller's inserts (true) and ejects (false) of the DVD.
    std::vector<bool> mediaChanges() const
    {
        std::vector<bool> changes;
        for (const auto &patch : requestsAt("PATCH", kDvd))
            changes.push_back(patch.body.find("null") == std::string::npos);
        return changes;
    }
    // Every entry below the directory, relative to it, folders with a trailing "/", sorted.
    static QStringList layout(const QString &directory)
    {
        QStringList entries;
        QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            entries << QDir(directory).relativeFilePath(path) + (QFileInfo(path).isDir() ? "/" : "");
        }
        entries.sort();
        return entries;
    }

    const QString kImageMount = QStringLiteral("/run/media/KDP");
    std::unique_ptr<CMountTable> table;
    std::unique_ptr<CKdpImage> image;
};

} // namespace stagetest
