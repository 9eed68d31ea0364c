// The STAGE run from "Staging" to the update manager set up in the staging directory: the baseline
// URI, the mount with its retries or the boot environment's image, the package folder, the database
// and its self discovery query, the image checks, the copies, the verification and the version gate,
// and the end of the run that dismounts.
#include "stagecommandexecutor_itest_support.h"

#include "kol/nvkoladapter.h"

using namespace stagetest;

namespace {

const char kCredentialUri[] = "http://admin:Secr3tPass@images.example/kdp/baseline.iso";
const char kMaskedCredentialUri[] = "http://<********>images.example/kdp/baseline.iso";
const QString kBusyText = QStringLiteral("Maximum number of connections are already established");

class StageMount : public StageRunTest
{
protected:
    void TearDown() override
    {
        CKOLTimeouts::versionQueryMs = m_versionLimit;
        StageRunTest::TearDown();
    }
    static CKdpImageOptions build(bool debranded)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        options.components = {{"a.kpak", 2048, 1, true}, {"b.kpak", 1024, 1, false}};
        return options;
    }
    // The virtual media busy for the next inserts.
    void busyMedia(int times)
    {
        ctrlsim::CRedfishScript busy = sessiontest::script("PATCH", 400, times, kDvd);
        busy.message = kBusyText.toStdString();
        service->script(busy);
    }
    std::string messageArgs(size_t at = 0) const
    {
        Json::Value args = settingsNow()["AdditionalMessageIDs"][Json::ArrayIndex(at)]["MessageArgs"];
        std::string joined;
        for (const Json::Value &arg : args)
            joined += (joined.empty() ? "" : "|") + arg.asString();
        return joined;
    }

    // The writes of the retry progress message.
    int retryWrites() const
    {
        const auto patches = requestsAt("PATCH", kSettings);
        return int(std::count_if(patches.begin(), patches.end(), [](const auto &p) {
            return p.body.find("VirtualMediaMountRetry") != std::string::npos;
        }));
    }
    const int m_versionLimit = CKOLTimeouts::versionQueryMs;
};

TEST_F(StageMount, EachFailureIsRecordedAndEndsTheRun)
{
    struct Row
    {
        const char *name;
        std::function<void(CKdpImageOptions &, Json::Value &)> build;
        std::function<void()> before;
        const char *messageId;
        int result;
        const char *detailId; // nullptr: no detail
        std::string detailArgs;
        const char *console;
        bool updateManagerStaged;
        bool mounted = true;
    };
    const std::string stagingPath = staging.toStdString();
    const auto none = [] {};
    const auto keep = [](CKdpImageOptions &, Json::Value &) {};
    const auto version = [this](const char *v) {
        return [this, v] { kol->setScenario(QJsonObject{{"version", v}}); };
    };
    // A file left in staging fails the top copy, once the clock reads that many minutes.
    const auto copyFailsAt = [this](int minutes) {
        return [this, minutes] {
            step->hook = [this] { QFile(staging + "/kol880_b12.txt").open(QIODevice::WriteOnly); };
            clock.onRead = [this, minutes, done = false]() mutable {
                if (!done && QFileInfo::exists(staging + "/gatherlogs.sh")) {
                    done = true;
                    clock.offsetMs += qint64(minutes) * 60000;
                }
            };
        };
    };
    const Row rows[] = {
        // The settings record refuses other schemes and extensions; "None" is what reaches the run.
        {"no uri", [](CKdpImageOptions &, Json::Value &s) { s["UriBaseline"] = "None"; }, none, "InvalidBaselineUri",
         36, "InvalidBaselineUriDetail", "None", "Invalid baselineuri provided. Staging failed", false, false},
        {"busy", keep, [this] { busyMedia(3); }, "VirtualMediaBusy", 41, nullptr, "",
         "ISO Mounting failed; Staging Failed", false, false},
        {"insert refused",
         keep, [this] { service->script(sessiontest::script("PATCH", 500, 3, kDvd)); },
         "VirtualMediaMountingFailed", 40, nullptr, "", "ISO Mounting failed; Staging Failed", false, false},
        {"no bundle xml, the uri with credentials",
         [](CKdpImageOptions &o, Json::Value &s) {
             o.bundleXml = false;
             s["UriBaseline"] = kCredentialUri;
         },
         none, "BaselineUriIsNotAnKDP", 43, "BaselineUriIsNotAnKDPDetail", kMaskedCredentialUri, "Mounted ISO is not an KDP image Staging Failed",
         false},
        {"no program", [](CKdpImageOptions &o, Json::Value &) { o.missingProgram = true; }, none,
         "NVKOLExecutionError", 46, nullptr, "", "Mounted KDP does not contain KOL; Staging Failed", false},
        {"staging directory not creatable", keep,
         [this] {
             QDir(staging).removeRecursively();
             QFile(staging).open(QIODevice::WriteOnly);
         },
         "StagingDirectoryCreationFailed", 53, "StagingDirectoryCreationFailedDetail", stagingPath,
         "Staging directory creation failed; stage failed", false},
        {"too little space", keep,
         [this] {
             fakes->answer("df", {"-P", "*"},
                             "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 2000 1000 1000 50% /\n");
             showImage();
         },
         "InsufficientDiskSpace", 38, "InsufficientDiskSpaceDetail", stagingPath + "|*",
         "Insufficient available disk space to copy KOL files; Staging Failed", false},
        {"driver folder a link out of the image", keep,
         [this] {
             const QString drivers = image->sourceDirectory() + "/x64/quibdriver";
             QDir(drivers).removeRecursively();
             QFile::link(root.make("/outside") + "/", drivers);
         },
         "FileCopyError", 45, nullptr, "",
         "quib drivers could not be copied to staging directory; Staging Failed\n"
         "KOL could not be copied to staging directory; Staging Failed",
         false},
        {"copy fails after 119 minutes", keep, copyFailsAt(119), "FileCopyError", 45, nullptr, "",
         "KOL could not be copied to staging directory; Staging Failed", false},
        {"copy fails after 121 minutes", keep, copyFailsAt(121), "StagingTimeOutOccurred", 55, nullptr, "",
         "KOL could not be copied to staging directory in the alloted time for Staging; Staging Failed", false},
        {"hash list altered", [](CKdpImageOptions &o, Json::Value &) { o.badSignature = true; },
         [this] {
             step->hook = [this] {
                 QDir(staging).removeRecursively();
                 QDir().mkpath(staging);
             };
         },
         "KOLSecurityVerficationFailed", 73, nullptr, "", "Signature verification of KOL files failed; Staging Failed", false},
        {"version 7.3", keep, version("7.3.0"), "NVKOLVersionMismatch", 49, nullptr, "",
         "Version of KOL in the baseline ISO is lower than 7.4; Staging Failed", false},
        {"branded program that cannot run", [](CKdpImageOptions &o, Json::Value &) {
             o.debranded = false;
             o.unrunnableProgram = true;
         },
         none, "NVKOLExecutionError", 46, nullptr, "", "Unable to execute KOL to verify KOL version; Staging Failed", true},
        {"debranded program that cannot run", [](CKdpImageOptions &o, Json::Value &) { o.unrunnableProgram = true; },
         none, "KOLExecutionError", 101, nullptr, "", "Unable to execute KOL to verify KOL version; Staging Failed", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QFile::remove(staging);
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        resetFakes();
        CZEPAdapter::clearTeskErrorMessageId();
        CKdpImageOptions options = build(true);
        Json::Value settings(Json::objectValue);
        r.build(options, settings);
        makeImage(options, settings);
        clock.onRead = nullptr;
        r.before();
        const int result = run();
        clock.onRead = nullptr;
        EXPECT_EQ(settingsNow()["RequestStatus"], "StageFailed");
        EXPECT_EQ(settingsNow()["MessageID"], r.messageId);
        EXPECT_EQ(result, r.result);
        if (r.detailId) {
            EXPECT_EQ(additionalIds(), std::vector<std::string>{idOf(r.detailId)});
            const std::string args = messageArgs();
            if (r.detailArgs.back() == '*') {
                const std::string prefix = r.detailArgs.substr(0, r.detailArgs.size() - 1);
                EXPECT_EQ(args.substr(0, prefix.size()), prefix);
                EXPECT_GT(QString::fromStdString(args.substr(prefix.size())).toLongLong(), 1000000000);
            } else {
                EXPECT_EQ(args, r.detailArgs);
            }
        }
        EXPECT_EQ(shown().join('\n').endsWith(QString::fromUtf8(r.console)), true) << console.toStdString();
        EXPECT_EQ(executor->m_updateManagerStaged, r.updateManagerStaged);
        if (r.mounted) {
            ASSERT_FALSE(mediaChanges().empty());
            EXPECT_FALSE(mediaChanges().back()) << "the image is ejected after the failure";
        }
        if (r.result == 73) {
            EXPECT_TRUE(layout(staging).isEmpty()) << layout(staging).join(' ').toStdString();
        }
    }
}

} // namespace

namespace {

TEST_F(StageMount, TheMountIsRetriedStageRetryCountTimes)
{
    struct Row
    {
        const char *name;
        int retryCount;
        int busyInserts; // each insert the adapter tries three times
        int result;
        int retries;
    };
    for (const Row &r : {Row{"no retry", 0, 1, 41, 0}, Row{"two retries, always busy", 2, 3, 41, 2},
                         Row{"busy once, then free", 2, 1, 34, 1}}) {
        SCOPED_TRACE(r.name);
        resetFakes();
        CZEPAdapter::clearTeskErrorMessageId();
        makeImage(build(true), members({{"StageRetryCount", r.retryCount}, {"StageRetryDelay", 7}}));
        busyMedia(3 * r.busyInserts);
        const qint64 before = clock.offsetMs;
        const int writesBefore = retryWrites();
        EXPECT_EQ(run(), r.result);
        EXPECT_EQ(shown().count("Mounting Baseline URI " + QString(kImageUri) + "..."), r.retries + 1);
        EXPECT_EQ(shown().count("Tesk Virtual Media is busy"), r.busyInserts);
        for (int retry = 1; retry <= r.retries; ++retry)
            EXPECT_TRUE(shown().contains(QString("Mount attempt failed sleeping for 7 seconds before retry %1 out of total "
                                                 "%2 retries.")
                                             .arg(retry)
                                             .arg(r.retryCount)));
        EXPECT_EQ(retryWrites() - writesBefore, r.retries);
        EXPECT_GE(clock.offsetMs - before, qint64(r.retries) * 7000);
        if (r.result == 34) {
            EXPECT_TRUE(logged(CLogger::Info, "Mounting ISO successful; mounted at " + root.path() + kImageMount + "\n"));
            EXPECT_FALSE(mediaChanges().back()) << "dismounted at the end";
        }
    }
}

TEST_F(StageMount, BothBuildsAreSetUpInTheStagingDirectory)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded ? "debranded" : "branded");
        resetFakes();
        CKdpImageOptions options = build(debranded);
        options.components.clear();
        options.registry = true;
        makeImage(options, members({{"UriBaseline", kCredentialUri}, {"SaveLogs", false}}));
        const size_t inserts = requestsAt("PATCH", kDvd).size();
        // Without components the run ends "Activated"; what the update manager's run wrote is left out.
        EXPECT_EQ(run(), 34) << console.toStdString();
        EXPECT_TRUE(executor->m_updateManagerStaged);
        EXPECT_EQ(executor->m_debranded, debranded);
        const QString prefix = debranded ? "kol_" : "nvkol_";
        QStringList expected{"KOLRegistryEN.json", "gatherlogs.sh", "kol_aggr_linux64.compsig", "kol_aggr_linux64.hash",
                             "kol_linux64.compsig", "kol_linux64.hash", image->buildFileName(), "masterdependency.xml",
                             "platformdependency.xml", "x64/", "x64/libnvoncfg64.so", "x64/" + prefix + "bin_x64",
                             "x64/" + prefix + "drop_table_x64", "x64/" + prefix + "migration_x64",
                             "x64/" + prefix + "service_x64", "x64/nvoncfg", "zorl_cn.qm", "zorl_en.qm", "zorl_ja.qm"};
        if (debranded)
            expected << "x64/quibdriver/" << "x64/quibdriver/conf/" << "x64/quibdriver/conf/quib.conf"
                     << "x64/quibdriver/quib.ko" << "x64/rest/" << "x64/rest/redfish.conf" << "x64/rest/teskrest"
                     << "x64/rest/teskrest.conf" << "x64/rest/teskrest_quib.so";
        expected.sort();
        QStringList present;
        static const QRegularExpression runOutput(QStringLiteral("^(stageinputfile.txt|(NV)?KOL_Combined_Report|koldebuglogdir)"));
        for (const QString &entry : layout(staging))
            if (!runOutput.match(entry).hasMatch())
                present << entry;
        // The hash lists of the other build are not on the image.
        for (const QString &name : QStringList{"kol_aggr_linux64.compsig", "kol_aggr_linux64.hash", "kol_linux64.compsig",
                                               "kol_linux64.hash"})
            if (!present.contains(name))
                expected.removeAll(name);
        EXPECT_EQ(present, expected);
        EXPECT_EQ(mediaChanges().back(), false) << "ejected at the end";
        // The credentials went only into the insert.
        const std::string secret = "Secr3tPass";
        EXPECT_FALSE(console.contains(QString::fromStdString(secret)));
        EXPECT_FALSE(log->entries().join('\n').contains(QString::fromStdString(secret)));
        EXPECT_NE(requestsAt("PATCH", kDvd).at(inserts).body.find(secret), std::string::npos);
        for (const auto &patch : requestsAt("PATCH", kSettings))
            EXPECT_EQ(patch.body.find(secret), std::string::npos);
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
}

TEST_F(StageMount, TheBootEnvironmentUsesItsImageWithoutAnInsert)
{
    CKdpImageOptions options = build(false);
    options.baselineDb = {{"CComponent", {"h_id_h_LONGLONG", "component_file_name_h_STRING"}, {{1, "a.kpak"}}}};
    makeBootImage(options);
    EXPECT_EQ(run(), 34) << console.toStdString();
    EXPECT_TRUE(requestsAt("PATCH", kDvd).empty()) << "no virtual media request";
    EXPECT_TRUE(logged(CLogger::Info, "ISO already mounted in Offline Mode."));
    EXPECT_FALSE(QFileInfo::exists(staging + "/db")) << "no database copy offline";
    EXPECT_FALSE(executor->m_selfDiscovery);
    EXPECT_TRUE(logged(CLogger::Info, "nvkolPath=" + root.path() + "/mnt/boot/packages"));
}

TEST_F(StageMount, TheBrandedImageOnlineAsksItsDatabase)
{
    CKdpImageOptions options = build(false);
    options.packageFolder = "nv/swpackages";
    options.secondMountPoint = false;
    options.baselineDb = {{"CComponent", {"h_id_h_LONGLONG", "component_file_name_h_STRING"}, {{1, "a.kpak"}}},
                          {"CSWKey", {"attachable_id_h_LONGLONG", "sw_key_expected_path_h_STRING"}, {{1, "x:sd:y"}}}};
    // Also on a first run, whose staging directory is not there yet.
    for (bool firstRun : {false, true}) {
        SCOPED_TRACE(firstRun);
        bool databaseCopied = false;
        clock.onRead = [this, &databaseCopied] {
            databaseCopied = databaseCopied || QFileInfo::exists(staging + "/db/BaselineDB.pdb");
        };
        makeImage(options);
        if (firstRun)
            QDir(staging).removeRecursively();
        EXPECT_EQ(run(), 34) << console.toStdString();
        clock.onRead = nullptr;
        EXPECT_TRUE(databaseCopied);
        EXPECT_FALSE(QFileInfo::exists(staging + "/db")) << "removed again before the run";
        EXPECT_TRUE(executor->m_selfDiscovery);
        EXPECT_EQ(executor->m_selfDiscoveryComponents, (QStringList{"a.kpak", "b.kpak"}));
        EXPECT_TRUE(logged(CLogger::Info, "nvkolPath=" + root.path() + kImageMount + "/nv/swpackages"));
    }
}

} // namespace
