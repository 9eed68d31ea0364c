// Whole STAGE runs on the test clock: the candidates copied and verified, the update manager's
// stage run within the budget, the staging directory left with the applicable components, the
// outcome recorded and the inventory with the stage's times and versions written.
#include "stagecommandexecutor_itest_support.h"

#include <QJsonArray>

using namespace stagetest;

namespace {

class StageOutcome : public StageRunTest
{
protected:
    // The branded image's packages are the maker's list.
    void SetUp() override
    {
        StageRunTest::SetUp();
        QFile file(root.path() + "/opt/vyn/data/updatemanager.json");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        data.insert("ComponentPackages", QJsonArray{"a.kpak", "b.kpak"});
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(data).toJson());
    }
    static CKdpImageOptions build(bool debranded)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        options.components = {{"a.kpak", 2048, 1, true}, {"b.kpak", 1024, 1, false}};
        return options;
    }
    static CKdpTable selfDiscoveryTable(bool withComponent)
    {
        CKdpTable table{"CComponent", {"h_id_h_LONGLONG", "component_file_name_h_STRING"}, {}};
        if (withComponent)
            table.rows << QVariantList{1, "a.kpak"};
        return table;
    }
    static CKdpTable keysTable()
    {
        return {"CSWKey", {"attachable_id_h_LONGLONG", "sw_key_expected_path_h_STRING"}, {{1, "x:sd:y"}}};
    }
    // The update manager's stage runs (the version queries left out).
    int stageRuns() const
    {
        int runs = 0;
        for (const QJsonObject &call : kol->records()) {
            const QJsonArray args = call.value("args").toArray();
            runs += !args.contains(QJsonValue("-v")) && call.value("tool").toString().contains("bin_x64");
        }
        return runs;
    }
    void stageScenario(const QJsonObject &stage)
    {
        kol->setScenario(QJsonObject{{"version", "8.8.0"}, {"stage", stage}});
    }
    Json::Value inventoryNow() const { return service->resource(kInventory); }
    // The source folder the update manager's last stage run was given.
    QString lastRunSource() const
    {
        QString source;
        for (const QJsonObject &call : kol->records())
            for (const QString &line : call.value("input").toString().split('\n'))
                if (line.startsWith("SOURCEPATH="))
                    source = line.mid(int(qstrlen("SOURCEPATH=")));
        return source;
    }
    // What the update manager of the fake image's build leaves in the staging directory after a
    // stage run: its files, its input file and its report.
    static QStringList updateManagerLayout(bool debranded)
    {
        const QString prefix = debranded ? "" : "nv";
        QStringList files{prefix.toUpper() + "KOL_Combined_Report_1.xml", "gatherlogs.sh", "masterdependency.xml",
                          "platformdependency.xml", "stageinputfile.txt", "x64/", "x64/libnvoncfg64.so", "x64/nvoncfg",
                          "zorl_cn.qm", "zorl_en.qm", "zorl_ja.qm"};
        for (const char *program : {"kol_bin_x64", "kol_drop_table_x64", "kol_migration_x64", "kol_service_x64"})
            files << "x64/" + prefix + program;
        if (!debranded)
            return files << "kol760_b12.txt" << "kol_linux64.hash";
        return files << "kol880_b12.txt" << "kol_aggr_linux64.compsig" << "kol_aggr_linux64.hash"
                     << "x64/quibdriver/" << "x64/quibdriver/conf/" << "x64/quibdriver/conf/quib.conf"
                     << "x64/quibdriver/quib.ko" << "x64/rest/" << "x64/rest/redfish.conf" << "x64/rest/teskrest"
                     << "x64/rest/teskrest.conf" << "x64/rest/teskrest_quib.so";
    }
    QStringList stagedFiles() const
    {
        QStringList files;
        for (const QString &entry : layout(staging))
            if (entry.endsWith(".kpak") || entry.endsWith(".rpm") || entry.endsWith("_conf/") || entry.startsWith("bp"))
                files << entry;
        return files;
    }
};

TEST_F(StageOutcome, EachFlowLeavesTheApplicableComponents)
{
    enum Database { NoDatabase, ListingA, ListingNothing };
    struct Row
    {
        const char *name;
        bool debranded;
        Database database;
        bool boot;
    };
    const Row rows[] = {
        {"branded online, all copied first", false, NoDatabase, false},
        {"branded online with self discovery", false, ListingA, false},
        {"branded online with an empty self discovery list", false, ListingNothing, false},
        {"debranded", true, NoDatabase, false},
        {"boot environment", false, NoDatabase, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        resetFakes();
        CKdpImageOptions options = build(r.debranded);
        if (r.database != NoDatabase)
            options.baselineDb = {selfDiscoveryTable(r.database == ListingA), keysTable()};
        if (r.boot)
            makeBootImage(options);
        else
            makeImage(options, members({{"SaveLogs", false}}));
        // Only a.kpak applies.
        stageScenario(QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"},
                                                                        {"version", "2.0"}, {"typeofcomponent", "Firmware"}},
                                                            QJsonObject{{"filename", "b.kpak"}, {"install", false}}}}});
        const int runsBefore = stageRuns();
        EXPECT_EQ(run(), 34) << console.toStdString();
        EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
        EXPECT_EQ(settingsNow()["MessageID"], "Success");
        EXPECT_EQ(shown().last(), "Staged 1 components to [" + staging + "]");
        EXPECT_TRUE(shown().contains("Analyzing applicable components..."));
        EXPECT_EQ(stageRuns() - runsBefore, 1);
        // A kpak copied after the run brings no configuration folder: only ".rpm" leaves its name.
        const bool allCopiedFirst = !r.debranded && r.database == NoDatabase && !r.boot;
        const QStringList expected = allCopiedFirst ? QStringList{"a.kpak", "a_conf/", "bp_baseline.xml"}
                                                    : QStringList{"a.kpak", "bp_baseline.xml"};
        EXPECT_EQ(stagedFiles(), expected);
        // Nothing else: the flow that deletes the inapplicable components deletes the update
        // manager's signature file too; the self-discovery flow removes the database before the run.
        QStringList everything = expected + updateManagerLayout(r.debranded);
        if (allCopiedFirst)
            everything << "a_conf/settings.conf";
        else if (!r.debranded)
            everything << "kol_linux64.compsig";
        everything.sort();
        EXPECT_EQ(layout(staging), everything);
        EXPECT_EQ(lastRunSource(), allCopiedFirst ? staging : image->sourceDirectory())
            << "the run reads the staging directory only when every candidate was copied first";
        EXPECT_EQ(settingsNow()["UriBaselineVersion"], "2024.10.0");
        const Json::Value inventory = inventoryNow();
        EXPECT_EQ(inventory["ComponentCount"].asInt(), 1);
        EXPECT_EQ(inventory["StageStartTime"].asString().size(), 14u);
        EXPECT_EQ(inventory["StageEndTime"].asString().size(), 14u);
        EXPECT_EQ(inventory["BundleVersion"], "2024.10.0");
        EXPECT_EQ(inventory["TeskVersion"], "Tesk5 1.40");
        EXPECT_EQ(inventory["OSVersion"].asString().rfind("VMware ESXi ", 0), 0u);
        EXPECT_GE(inventory["TotalStageTimeInSecs"].asInt64(), 30) << "the watcher's grace at least";
        EXPECT_EQ(record(kSystemInventory)["StageStartTime"], inventory["StageStartTime"]);
        if (!r.boot) {
            EXPECT_FALSE(mediaChanges().back()) << "ejected";
        }
        EXPECT_FALSE(service->resource(kRoot)["IsSelfUpdate"].asBool());
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
}

TEST_F(StageOutcome, TheInventoryNamesTheControllerAsItAnswers)
{
    struct Row
    {
        const char *name;
        std::function<void(ctrlsim::CController &)> controller;
        const char *teskVersion;
    };
    const Row rows[] = {
        {"firmware 2.3", [](ctrlsim::CController &c) { c.setFirmware(2, 30); }, "Tesk5 2.30"},
        {"a controller that cannot be asked",
         [](ctrlsim::CController &c) {
             ctrlsim::CFault fault;
             fault.action = ctrlsim::CFault::Status;
             fault.command = 0x0002; // the status query
             fault.code = 1;
             fault.times = 0;
             c.addFault(fault);
         },
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        resetFakes();
        makeImage(build(false), members({{"SaveLogs", false}}));
        stageScenario(QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}}}}});
        r.controller(sim->controller());
        EXPECT_EQ(run(), 34) << console.toStdString();
        sim->controller().clearFaults();
        EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
        const Json::Value inventory = inventoryNow();
        EXPECT_EQ(inventory["TeskVersion"], r.teskVersion);
        EXPECT_EQ(inventory["ComponentCount"].asInt(), 1) << "the other members are written";
        EXPECT_EQ(inventory["BundleVersion"], "2024.10.0");
        EXPECT_EQ(inventory["StageEndTime"].asString().size(), 14u);
        EXPECT_EQ(inventory["OSVersion"].asString().rfind("VMware ESXi ", 0), 0u);
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
}

TEST_F(StageOutcome, TheOutcomeFollowsTheRun)
{
    struct Row
    {
        const char *name;
        std::function<void(CKdpImageOptions &, Json::Value &, Json::Value &)> build;
        QJsonObject stage;
        std::function<void()> before;
        int result;
        const char *state;
        const char *messageId;
        const char *console;
        int stageRuns;
    };
    const auto keep = [](CKdpImageOptions &, Json::Value &, Json::Value &) {};
    const auto none = [] {};
    // The update manager's own error code in its execution-details file.
    const QJsonObject failed{
        {"exit", 255},
        {"executionDetails",
         QJsonArray{QJsonObject{
             {"steps", QJsonArray{QJsonObject{
                           {"xml", "<?xml version=\"1.0\"?>\n<executiondetails><startuperror>false</startuperror>"
                                   "<noderesults><node><name>localhost</name><error><code>EC42</code></error></node>"
                                   "</noderesults></executiondetails>\n"}}}}}}}};
    const QJsonObject upToDate{{"exit", 3},
                               {"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"install", false}}}}};
    const Row rows[] = {
        {"no component in the image",
         [](CKdpImageOptions &o, Json::Value &, Json::Value &) { o.components.clear(); }, {}, none, 34, "Activated",
         "Success", "Moving the firmware Install state to activated as the server is up-to-date", 0},
        {"everything up to date", keep, upToDate, none, 34, "Activated", "Success",
         "Moving the firmware Install state to activated as the server is up-to-date", 1},
        {"autostage asked to deploy", [](CKdpImageOptions &, Json::Value &root, Json::Value &s) {
             root["Mode"] = "autostage";
             s["UpdateSubOperationAllowed"] = "StageDeploy";
         },
         {}, none, 83, "Staged", "HigherVYNModeIsNeeded", "Staged 2 components to [", 1},
        {"autostage asked to stage", [](CKdpImageOptions &, Json::Value &root, Json::Value &) { root["Mode"] = "autostage"; },
         {}, none, 34, "Staged", "Success", "Staged 2 components to [", 1},
        {"four minutes left", keep, {},
         [this] {
             clock.onRead = [this, done = false]() mutable {
                 if (!done && QFileInfo::exists(staging + "/bp_baseline.xml")) {
                     done = true;
                     clock.offsetMs += 116 * 60000;
                 }
             };
         },
         55, "StageFailed", "StagingTimeOutOccurred",
         "KOL Inventory could not be completed successfully because of time out occured; Staging Failed", 0},
        {"run fails, branded", keep, failed, none, 47, "StageFailed", "NVKOLInventoryFailed",
         "KOL Inventory could not be completed successfully; Staging Failed", 1},
        {"run fails, debranded", [](CKdpImageOptions &o, Json::Value &, Json::Value &) { o.debranded = true; },
         failed, none, 102, "StageFailed", "KOLInventoryFailed",
         "KOL Inventory could not be completed successfully; Staging Failed", 1},
        {"a signature failure in the run",
         keep,
         QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}},
                                               QJsonObject{{"filename", "b.kpak"},
                                                           {"failedDependency",
                                                            "Signature validation failed on this component."}}}}},
         none, 80, "StageFailed", "CompSecurityVerficationFailed", "Signature verification of components failed; Staging Failed",
         1},
        {"nothing to install and a signature failure", keep,
         QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"install", false}},
                                               QJsonObject{{"filename", "b.kpak"},
                                                           {"failedDependency",
                                                            "Signature validation failed on this component."}}}}},
         none, 80, "StageFailed", "CompSecurityVerficationFailed", "Signature verification of components failed; Staging Failed",
         1},
        {"run fails writing no details, an earlier run's there", keep, QJsonObject{{"exit", 255}},
         [this] {
             QFile file(root.make("/var/log/kol") + "/KOL_Execution_Details_1.xml");
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("<?xml version=\"1.0\"?>\n<executiondetails><startuperror>false</startuperror><noderesults>"
                        "<node><name>localhost</name><error><code>EC99</code></error></node></noderesults>"
                        "</executiondetails>\n");
         },
         47, "StageFailed", "NVKOLInventoryFailed", "KOL Inventory could not be completed successfully; Staging Failed",
         1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        resetFakes();
        CZEPAdapter::clearTeskErrorMessageId();
        CKdpImageOptions options = build(false);
        Json::Value rootMembers(Json::objectValue);
        Json::Value settings = members({{"SaveLogs", false}});
        r.build(options, rootMembers, settings);
        makeImage(options, settings);
        if (!rootMembers.empty()) {
            prepare(rootMembers, with(members({{"UriBaseline", kImageUri}, {"StageRetryCount", 0}}), settings));
            showImage();
        }
        stageScenario(r.stage);
        // The clearing after a signature failure empties the directory.
        step->hook = [this] {
            QDir(staging).removeRecursively();
            QDir().mkpath(staging);
        };
        r.before();
        const int runsBefore = stageRuns();
        EXPECT_EQ(run(), r.result) << console.toStdString();
        clock.onRead = nullptr;
        EXPECT_EQ(settingsNow()["RequestStatus"], r.state);
        EXPECT_EQ(settingsNow()["MessageID"], r.messageId);
        EXPECT_TRUE(shown().last().startsWith(r.console)) << console.toStdString();
        EXPECT_EQ(stageRuns() - runsBefore, r.stageRuns);
        if ((r.result == 47 || r.result == 102) && r.stage.contains("executionDetails")) {
            EXPECT_EQ(settingsNow()["AdditionalMessageIDs"][0]["MessageID"], "EC42") << "the update manager's error code";
        }
        if (r.result == 47 && !r.stage.contains("executionDetails")) {
            const std::vector<std::string> ids = additionalIds();
            EXPECT_EQ(std::count(ids.begin(), ids.end(), "EC99"), 0) << "an earlier run's error code";
        }
        if (r.result == 80) {
            EXPECT_TRUE(layout(staging).isEmpty());
            const QString first = QString(r.name).startsWith("nothing") ? "No applicable components found"
                                                                         : "Staged 1 components to [";
            EXPECT_TRUE(console.contains(first)) << "recorded first";
        }
        if (QString(r.state) == "Activated" && r.stageRuns == 1) {
            EXPECT_TRUE(shown().contains("No applicable components found"));
            EXPECT_EQ(inventoryNow()["ComponentCount"].asInt(), 0) << "the inventory is written";
        }
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
}

// The service stages on every tick: a later image's older build of the agent is no self update
// because an earlier image held a newer one.
TEST_F(StageOutcome, EachRunAsksAboutItsOwnPackageOfTheAgent)
{
    for (const char *release : {"20", "16"}) {
        SCOPED_TRACE(release);
        const QString package = QString("vyn-4.7.0-%1.linux.rpm").arg(release);
        const bool newer = QString(release) == "20";
        resetFakes();
        fakes->answer("rpm", {"-q", "--qf", "%{VERSION}\n%{RELEASE}\n", "vyn"}, "4.7.0\n18.el8\n");
        CKdpImageOptions options = build(true);
        options.components << CKdpComponent{package};
        makeImage(options, members({{"SaveLogs", false}}));
        const QJsonObject own{{"filename", package}, {"name", "Klar Update Tools"}, {"version", "4.7.0"}};
        stageScenario(QJsonObject{
            {"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}, {"version", "2.0"}}, own}}});
        EXPECT_EQ(run(), 34) << console.toStdString();
        EXPECT_EQ(service->resource(kRoot)["IsSelfUpdate"].asBool(), newer);
        EXPECT_EQ(QFileInfo::exists(staging + "/" + package), newer);
        if (newer) {
            EXPECT_EQ(service->resource(kRoot)["SelfUpdateStatus"], "Pending");
        }
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
    }
    CGlobal::resetNewerBuildCheck();
}

TEST_F(StageOutcome, ADirectDeployStagesTheInstallSetWithoutARun)
{
    Json::Value set(Json::arrayValue);
    Json::Value item;
    item["InstallComponent"] = "a.kpak";
    set.append(item);
    makeImage(build(false), members({{"SaveLogs", false}, {"DirectDeploy", true}, {"InstallSet", set}}));
    const size_t rootWrites = requestsAt("PATCH", kRoot).size();
    EXPECT_EQ(run(), 34) << console.toStdString();
    EXPECT_EQ(stageRuns(), 0);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
    EXPECT_EQ(stagedFiles(), (QStringList{"a.kpak", "a_conf/", "bp_baseline.xml"}));
    EXPECT_TRUE(logged(CLogger::Info, "ISSELFUPDATE=0 VYNCOMPNAME="));
    const auto writes = requestsAt("PATCH", kRoot);
    for (size_t at = rootWrites; at < writes.size(); ++at)
        EXPECT_EQ(writes[at].body.find("IsSelfUpdate"), std::string::npos) << "IsSelfUpdate as stored";
}

} // namespace
