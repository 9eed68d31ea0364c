// SET's mode and staging-directory writers: the service step a mode change asks for, the
// service-mode flag, the audit of the change; the checks, the copy and the removal of a staging
// directory on a temporary tree.
#include "commandexecutor_set_itest_support.h"
#include "startstop_itest_support.h"

using namespace settest;

namespace {

// Exercises the mode writer and the staging-directory writer of the SET executor at two depths.
// Direct calls to setMode and setStagingDirectory work on an agent copy taken from the metadata,
// and show what a writer returns through its reference arguments, what it prints at once and what
// it leaves in the copy. Whole runs through run() then show what follows from those results: the
// PUT to the controller, the stored record, the register or deregister step and the deletion of
// the old directory. Staging paths are host paths, looked up below the fixture's temporary root.
const QString kOldStaging = QStringLiteral("/opt/vyn/tmp/stagingdirectory");
const QString kNewStaging = QStringLiteral("/data/newstage");

class SetMode : public SetTest
{
protected:
    // Puts the service state into the same record that holds the mode. setMode weighs both: with
    // "Disabled" a change to an automatic mode asks for registration, with "Running" it does not.
    void storeServiceState(const std::string &state) { store(kVYNData, "ServiceState", state); }

    // Collects audit texts for the life of one test, so a test with several rows has to remember
    // how many texts there were before its own call.
    startstoptest::CAuditRecords audit;
};

// Walks setMode through pairs of stored and requested modes. A step is asked for when the service
// state does not fit the new mode: Disabled with an automatic mode registers, Running with
// ondemand deregisters. On a 7.0.0 host the switches between ondemand and an automatic mode raise
// neither flag.
TEST_F(SetMode, TheModeChangeAsksForItsServiceStepAndKeepsTheServiceModeFlag)
{
    const QString toAutomatic = QStringLiteral("VYN's mode of operation is changing from OnDemand to Automatic");
    const QString toOnDemand = QStringLiteral("VYN's mode of operation is changing from Automatic to OnDemand");
    struct CRow
    {
        // Stored and requested modes differ in case in several rows, because the comparison
        // ignores case: "OnDemand" and "ondemand" are the same mode.
        const char *storedMode;
        const char *serviceState;
        const char *value;
        bool esxi700;
        bool flagBefore;
        // What setMode hands back for its caller to print. It stays empty when the mode is the
        // same, even in the rows where the service still has to be registered.
        QString text;
        bool registers;
        bool deregisters;
        bool flagAfter;
        // The return value of setMode. It is also true for AUTODEPLOY over a stored autodeploy
        // with a Disabled service, since the registration is still due although the mode is not
        // new.
        bool changed;
        QString change; // logged, audited and written as an audit record
        const char *modeAfter;
    };
    // The flag after the call follows the service and not just the mode. From autodeploy to
    // autostage with a Running service it keeps its earlier value, true or false; with a Disabled
    // service the same change turns it on, asks for registration and is audited under the two mode
    // names instead of OnDemand and Automatic.
    const CRow rows[] = {
        {"ondemand", "Disabled", "AutoDeploy", false, false,
         "Set Mode: AutoDeploy\nService will be registered and started", true, false, true, true, toAutomatic,
         "AutoDeploy"},
        {"OnDemand", "Disabled", "AutoDeploy", true, false, "Set Mode: AutoDeploy\n", false, false, true, true,
         toAutomatic, "AutoDeploy"},
        {"autodeploy", "Running", "ondemand", false, true,
         "Set Mode: ondemand\nService will be stopped and unregistered", false, true, false, true, toOnDemand,
         "ondemand"},
        {"autodeploy", "Running", "ondemand", true, true, "Set Mode: ondemand\n", false, false, false, true, toOnDemand,
         "ondemand"},
        {"autodeploy", "Running", "autostage", false, true, "Set Mode: autostage\n", false, false, true, true, QString(),
         "autostage"},
        {"autodeploy", "Running", "autostage", false, false, "Set Mode: autostage\n", false, false, false, true,
         QString(), "autostage"},
        {"autodeploy", "Disabled", "autostage", false, false,
         "Set Mode: autostage\nService will be registered and started", true, false, true, true,
         "VYN's mode of operation is changing from autodeploy to autostage", "autostage"},
        {"autodeploy", "Disabled", "AUTODEPLOY", false, false, "", true, false, true, true, QString(), "autodeploy"},
        {"autodeploy", "Disabled", "AUTODEPLOY", true, false, "", true, false, true, true, QString(), "autodeploy"},
        {"ondemand", "Disabled", "ondemand", false, false, "", false, false, false, false, QString(), "ondemand"},
        {"ondemand", "Running", "OnDemand", false, true, "", false, false, true, false, QString(), "ondemand"},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(std::string(row.storedMode) + " " + row.serviceState + " -> " + row.value
                     + (row.esxi700 ? " on 7.0.0" : ""));
        storeMode(row.storedMode);
        storeServiceState(row.serviceState);
        setEsxi700Host(row.esxi700);
        // The service-mode flag is global and the previous row has changed it, so it is set afresh
        // for this row.
        CGlobal::setServiceMode(row.flagBefore);
        CSetCommandExecutor &set = make();
        CNVToolsNS agent = metadata->getNVToolsNS();
        // Texts from earlier rows stay in the list; mid(records) below then yields just those
        // added by this call.
        const int records = audit.texts().size();
        QString text;
        // Both step flags start false, so a row that expects false proves that setMode did not
        // raise them.
        bool registers = false;
        bool deregisters = false;
        bool changed = false;
        const QStringList shown =
            shownBy([&] { changed = set.setMode(row.value, agent, text, registers, deregisters); });
        EXPECT_EQ(changed, row.changed);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(registers, row.registers);
        EXPECT_EQ(deregisters, row.deregisters);
        EXPECT_EQ(CGlobal::isServiceMode(), row.flagAfter);
        bool ok = false;
        // The copy holds the mode as requested after a real change, but keeps the stored spelling
        // when only the case differs: AUTODEPLOY over autodeploy leaves "autodeploy".
        EXPECT_EQ(agent.getString(QStringLiteral("Mode"), ok), QLatin1String(row.modeAfter));
        // An unchanged mode is reported straight to the console in the spelling of the request,
        // and not through the returned text.
        EXPECT_EQ(shown, row.changed ? QStringList() : QStringList{QStringLiteral("Mode already set to %1").arg(row.value)});
        // An empty change text means that the audit must not grow, as for autodeploy to autostage
        // with a Running service.
        if (row.change.isEmpty()) {
            EXPECT_EQ(audit.texts().size(), records);
        } else {
            EXPECT_EQ(audit.texts().mid(records), QStringList{row.change});
            EXPECT_TRUE(logged(CLogger::Info, row.change));
        }
    }
}

// The second mode is compared with the stored ondemand and not with the autodeploy set just before
// it in the same run. It therefore counts as already set and does not undo the first, so the run
// ends in autodeploy with one registration.
TEST_F(SetMode, TwoModesInOneRunBothCompareWithTheStoredMode)
{
    storeMode("ondemand");
    EXPECT_EQ(run({{KeywordMode, QStringLiteral("autodeploy")}, {KeywordMode, QStringLiteral("ondemand")}}), 0);
    // The "already set" line comes first although its keyword is second: setMode prints it during
    // the call, while the text for autodeploy is returned and printed later.
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Mode already set to ondemand"), QStringLiteral("Set Mode: autodeploy"),
                                    QStringLiteral("Service will be registered and started")}));
    EXPECT_EQ(controllerRoot()["Mode"], "autodeploy");
    EXPECT_EQ(record(kVYNData)["Mode"], "autodeploy");
    EXPECT_EQ(registerStep->runs, 1);
    EXPECT_EQ(deregisterStep->runs, 0);
}

TEST_F(SetMode, AnAutomaticModeSetAgainWhileTheServiceIsDisabledWritesTheUnchangedCopyAndRegisters)
{
    storeMode("autodeploy");
    storeServiceState("Disabled");
    // Counted before the run, so that exactly one further PUT can be required even though the copy
    // it carries has the same mode as before.
    const size_t puts = hits("PUT", kRoot);
    EXPECT_EQ(run({{KeywordMode, QStringLiteral("AUTODEPLOY")}}), 0);
    EXPECT_EQ(console, QString());
    EXPECT_EQ(hits("PUT", kRoot), puts + 1);
    EXPECT_EQ(controllerRoot()["Mode"], "autodeploy");
    EXPECT_EQ(registerStep->runs, 1);
    // The step notes how many requests the service had received when it ran. A count above the
    // starting one means that the run had already talked to the controller.
    EXPECT_GT(registerStep->requestsBefore, requestsAtStart) << "after the agent's write";
}

// A failing register step decides the exit code of the run, and the backup that would follow is
// left out.
TEST_F(SetMode, TheRegisterStepsResultIsTheRunsResultAndSkipsTheBackup)
{
    storeMode("ondemand");
    // Done by hand instead of through run(), so that the step's result can be set between make()
    // and execute().
    make();
    registerStep->result = 4;
    // Starts at a value other than 0 and 4, so the 4 expected below must come from execute().
    int result = -1;
    console = QString::fromLocal8Bit(standardOutputOf([&] {
        executor->setParameterList(parameterList({{KeywordMode, QStringLiteral("autostage")}}));
        result = executor->execute();
    }));
    EXPECT_EQ(result, 4);
    EXPECT_EQ(backup->runs, 0);
}

// On such a host a change to autodeploy writes "Running" as the service state, to the controller
// and to the record alike, and runs neither step. The polling interval set in the same run is
// still applied.
TEST_F(SetMode, OnAnEsxi700HostTheServiceStateIsRecordedInsteadOfAStep)
{
    setEsxi700Host(true);
    storeMode("ondemand");
    EXPECT_EQ(run({{KeywordMode, QStringLiteral("autodeploy")}, {KeywordPollingIntervalInMinutes, QStringLiteral("9")}}),
              0);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Set Mode: autodeploy"), QStringLiteral("Set PollingIntervalInMinutes : 9")}));
    EXPECT_EQ(controllerRoot()["ServiceState"], "Running");
    EXPECT_EQ(record(kVYNData)["ServiceState"], "Running");
    EXPECT_EQ(registerStep->runs + deregisterStep->runs, 0);
}

// Helpers for a staging tree below the temporary root, and one direct call of the writer with its
// results gathered in a struct.
class SetStagingDirectory : public SetTest
{
protected:
    // Joined without a separator, so the path has to begin with a slash.
    QString host(const QString &path) const { return root.path() + path; }
    void makeFile(const QString &path) const
    {
        // The parent folders are made first because opening a file for writing does not create
        // them. A failure here shows up at the assertion on open().
        QDir().mkpath(QFileInfo(host(path)).path());
        QFile file(host(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("component");
    }
    // The old staging directory with a staged file and a folder of its own.
    void stageFiles() const
    {
        // One file at the top and one in a subfolder, so that a copy which does not descend into
        // folders is noticed.
        makeFile(kOldStaging + "/a.vmexe");
        makeFile(kOldStaging + "/bundle/b.zip");
    }
    // Looks below the temporary root and says nothing about the same path on the machine that runs
    // the test.
    bool exists(const QString &path) const { return QFileInfo::exists(host(path)); }

    // Results of one setStagingDirectory call. The text is returned for later printing, while
    // shown is what reached the console during the call.
    struct CWritten
    {
        bool result = false;
        QString text;
        // Tells the caller that the old directory may go once the new path is written. The writer
        // itself deletes nothing.
        bool removePrevious = false;
        QStringList shown;
        QString stored;
    };
    // Makes a new executor and takes the agent from the metadata for the call. The old path is
    // passed in by the test, and stored is read back from the copy that the writer was given.
    CWritten write(const QString &newPath, bool importForm = false, const QString &oldPath = kOldStaging)
    {
        CSetCommandExecutor &set = make({}, importForm);
        CNVToolsNS agent = metadata->getNVToolsNS();
        CWritten w;
        w.shown =
            shownBy([&] { w.result = set.setStagingDirectory(oldPath, newPath, agent, w.text, w.removePrevious); });
        bool ok = false;
        w.stored = agent.getString(QStringLiteral("StagingDirectory"), ok);
        return w;
    }
};

// The path is compared without regard to case. The new spelling is printed but not stored, and
// removePrevious stays false because old and new are one directory.
TEST_F(SetStagingDirectory, TheSamePathInAnotherCaseIsReportedAtOnce)
{
    const CWritten w = write(QStringLiteral("/OPT/vyn/tmp/StagingDirectory"));
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.text, QString());
    EXPECT_EQ(w.shown, QStringList{QStringLiteral("Set StagingDirectory: /OPT/vyn/tmp/StagingDirectory")});
    EXPECT_FALSE(w.removePrevious);
    EXPECT_EQ(w.stored, kOldStaging);
}

// A refusal must return false with a reason, must not ask for removal and must keep the old path
// in the copy. The import form does not lift the ban on system directories.
TEST_F(SetStagingDirectory, RefusedPathsLeaveTheCopyAlone)
{
    makeFile(QStringLiteral("/data/full/x.bin"));
    QDir().mkpath(host(QStringLiteral("/data")));
    // A link in an ordinary place that leads to a system directory. The row for /data/vital is
    // refused only if the link is resolved before the check.
    ASSERT_TRUE(QFile::link(host(QStringLiteral("/opt/vyn/vital")), host(QStringLiteral("/data/vital"))));
    const QString system = QStringLiteral("Failed to set StagingDirectory: Target directory cannot be a system directory\n");
    struct CRow
    {
        const char *path;
        bool importForm;
        QString text;
    };
    // The spellings matter as much as the places: "/etc/" has a trailing slash, and
    // "/opt/vyn/tmp/../vital" becomes /opt/vyn/vital once cleaned.
    const CRow rows[] = {
        {"\\\\server\\share", false, "Failed to set StagingDirectory: Target directory cannot be a UNC path\n"},
        {"/data/full", false, "Failed to set StagingDirectory: Target directory is not empty\n"},
        {"/", false, system},
        {"/", true, system},
        {"/etc", true, system},
        {"/etc/", false, system},
        {"/opt/vyn", false, system},
        {"/opt/vyn/vital", true, system},
        {"/opt/vyn/tmp/../vital", false, system},
        {"/data/vital", true, system},
        {"/opt/vyn/bin", false, system},
        {"/opt/vyn/data", false, system},
        {"/opt/vyn/config", false, system},
        {"/opt/vyn/tmp", false, system},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.importForm ? " (import form)" : ""));
        const CWritten w = write(QLatin1String(row.path), row.importForm);
        EXPECT_FALSE(w.result);
        EXPECT_EQ(w.text, row.text);
        EXPECT_FALSE(w.removePrevious);
        EXPECT_EQ(w.stored, kOldStaging);
    }
    // Checked without the root prefix, since on Linux the backslashes are ordinary characters and
    // the name would be a relative one in the working directory.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("\\\\server\\share"))) << "nothing created for a UNC path";
    EXPECT_FALSE(exists(QStringLiteral("/etc"))) << "nothing created for a system directory";
}

TEST_F(SetStagingDirectory, ANewDirectoryIsCreatedAndAnEmptyOneOrOneOfHiddenEntriesTaken)
{
    // The directory holds nothing but a dot file, which does not make it count as non-empty.
    makeFile(QStringLiteral("/data/hidden/.keep"));
    // For "/data/new/deep" no part below /data/new exists yet, so the writer has to make the whole
    // chain.
    for (const char *path : {"/data/new/deep", "/data/hidden"}) {
        const CWritten w = write(QLatin1String(path));
        EXPECT_TRUE(w.result) << path;
        EXPECT_EQ(w.text, QStringLiteral("Set StagingDirectory: %1\n").arg(QLatin1String(path)));
        EXPECT_TRUE(w.removePrevious);
        EXPECT_EQ(w.stored, QLatin1String(path));
        EXPECT_TRUE(QFileInfo(host(QLatin1String(path))).isDir());
    }
}

// Only a directory the agent made or took as its staging directory before.
TEST_F(SetStagingDirectory, ANonEmptyDirectoryOfTheAgentsIsTakenInTheImportFormAndAfterASelfUpdate)
{
    // The same non-empty directory is tried before and after it is marked. Unmarked, both the
    // import form and the self-update run refuse it.
    makeFile(QStringLiteral("/data/full/x.bin"));
    const CWritten foreign = write(QStringLiteral("/data/full"), true);
    EXPECT_FALSE(foreign.result);
    EXPECT_EQ(foreign.text, QStringLiteral("Failed to set StagingDirectory: Target directory is not empty\n"));
    // The self-update flag stands before the path in the list, so it has been seen by the time the
    // directory is judged.
    const std::vector<Parameter> selfUpdate = {{KeywordIsSelfUpdate, QStringLiteral("true")},
                                               {KeywordStagingDirectory, QStringLiteral("/data/full")}};
    EXPECT_EQ(run(selfUpdate), 1);
    EXPECT_EQ(controllerRoot()["StagingDirectory"], kOldStaging.toStdString());

    // The mark is the one thing that changes between the refusals above and the successes below;
    // the file in the directory stays.
    ASSERT_TRUE(CGlobal::markAgentStagingDirectory(QStringLiteral("/data/full")));
    const CWritten imported = write(QStringLiteral("/data/full"), true);
    EXPECT_TRUE(imported.result);
    EXPECT_EQ(imported.text, QStringLiteral("Set StagingDirectory: /data/full\n"));

    EXPECT_EQ(run(selfUpdate), 0);
    EXPECT_EQ(controllerRoot()["StagingDirectory"], "/data/full");
}

// Trailing and doubled slashes, dot parts and a link all lead to the old directory. Taken for a
// new one, it would be asked to be removed as the previous directory while being the one in use.
TEST_F(SetStagingDirectory, TheSameDirectoryWrittenAnotherWayIsReportedAtOnce)
{
    stageFiles();
    QDir().mkpath(host(QStringLiteral("/data")));
    ASSERT_TRUE(QFile::link(host(kOldStaging), host(QStringLiteral("/data/link"))));
    for (const char *path : {"/opt/vyn/tmp/stagingdirectory/", "/opt/vyn/tmp//stagingdirectory",
                             "/opt/vyn/tmp/./stagingdirectory", "/opt/vyn/bin/../tmp/stagingdirectory", "/data/link"}) {
        const CWritten w = write(QLatin1String(path), true);
        EXPECT_TRUE(w.result) << path;
        EXPECT_EQ(w.text, QString()) << path;
        EXPECT_EQ(w.shown, QStringList{QStringLiteral("Set StagingDirectory: %1").arg(QLatin1String(path))});
        EXPECT_FALSE(w.removePrevious) << path;
        EXPECT_EQ(w.stored, kOldStaging);
    }
    EXPECT_TRUE(exists(kOldStaging + "/bundle/b.zip"));
}

TEST_F(SetStagingDirectory, ADirectoryInsideTheOldOneOrHoldingItIsRefusedBeforeAnythingIsMadeOrCopied)
{
    // The %1 takes the reason, which gives one full message for a target inside the old directory
    // and one for a target around it.
    const QString refusal = QStringLiteral("Failed to set StagingDirectory: Target directory cannot %1\n");
    const QString inside = refusal.arg(QStringLiteral("lie inside the current staging directory"));
    const QString holding = refusal.arg(QStringLiteral("hold the current staging directory"));
    makeFile(QStringLiteral("/data/stage/inner/a.vmexe"));
    struct CRow
    {
        const char *state;
        const char *oldPath;
        const char *newPath;
        QString text;
    };
    // Nesting is refused in Idle too, where no components would be copied, because deleting the
    // old directory would also reach a new one inside it. For /data the system-directory reason
    // comes first, although it holds the old directory as well.
    const CRow rows[] = {
        {"Staged", "/opt/vyn/tmp/stagingdirectory", "/opt/vyn/tmp/stagingdirectory/sub", inside},
        {"Idle", "/opt/vyn/tmp/stagingdirectory", "/opt/vyn/tmp/stagingdirectory/sub/deeper", inside},
        {"Staged", "/data/stage/inner", "/data/stage", holding},
        {"Idle", "/data/stage/inner/", "/data", refusal.arg(QStringLiteral("be a system directory"))},
        {"Idle", "/data/stage/inner", "/data/stage/", holding},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + row.oldPath + " -> " + row.newPath);
        stageFiles();
        storeState(row.state);
        const CWritten w = write(QLatin1String(row.newPath), true, QLatin1String(row.oldPath));
        EXPECT_FALSE(w.result);
        EXPECT_EQ(w.text, row.text);
        EXPECT_FALSE(w.removePrevious);
        // The refusal comes before the target is created, so no "sub" may appear in the old
        // directory.
        EXPECT_FALSE(exists(kOldStaging + "/sub"));
        EXPECT_EQ(QDir(host(QStringLiteral("/data/stage"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("inner")});
    }
}

// "sub/../relative_stage" is cleaned and joined to the working directory, although "sub" does not
// exist. The absolute result is what gets printed, sent to the controller and recorded.
TEST_F(SetStagingDirectory, ARelativePathIsMadeAbsoluteAgainstTheWorkingDirectoryOnce)
{
    QTemporaryDir directory;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(directory.path()));
    const QString absolute = QDir(directory.path()).filePath(QStringLiteral("relative_stage"));
    const int result = run({{KeywordStagingDirectory, QStringLiteral("sub/../relative_stage")}});
    // The working directory belongs to the whole process, so it is put back before the checks.
    QDir::setCurrent(previous);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(shown().contains(QStringLiteral("Set StagingDirectory: %1").arg(absolute))) << console.toStdString();
    EXPECT_EQ(controllerRoot()["StagingDirectory"], absolute.toStdString());
    EXPECT_EQ(record(kVYNData)["StagingDirectory"], absolute.toStdString());
    // The absolute path is again a host path: the directory is made at root plus that path, and
    // not in the real working directory.
    EXPECT_TRUE(exists(absolute)) << "below the host root";
    EXPECT_FALSE(QFileInfo::exists(absolute)) << "not beside it";
}


TEST_F(SetStagingDirectory, StagedComponentsMoveOnlyInTheStatesThatHoldThem)
{
    struct CRow
    {
        const char *state;
        bool copied;
    };
    // The lower-case "scheduled" shows that the spelling of the state does not matter.
    const CRow rows[] = {{"Staged", true}, {"scheduled", true}, {"InstalledPendingReboot", true}, {"Idle", false}};
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.state);
        stageFiles();
        storeState(row.state);
        // A separate target per state, such as /data/newstageStaged, because the one filled by the
        // row before would be refused as not empty.
        const QString target = kNewStaging + QLatin1String(row.state);
        const CWritten w = write(target);
        EXPECT_TRUE(w.result);
        // When components are copied, their line comes before the one that confirms the new path.
        EXPECT_EQ(w.text, (row.copied ? QStringLiteral("Staged components moved to %1\n").arg(target) : QString())
                              + QStringLiteral("Set StagingDirectory: %1\n").arg(target));
        EXPECT_EQ(exists(target + "/a.vmexe"), row.copied);
        EXPECT_EQ(exists(target + "/bundle/b.zip"), row.copied);
        EXPECT_TRUE(exists(kOldStaging + "/a.vmexe")) << "the writer removes nothing";
    }
}

// Staged calls for a copy, but stageFiles() was not called and there is nothing to copy from. The
// path stays unchanged, while the target made before the copy is not taken back.
TEST_F(SetStagingDirectory, AMissingOldDirectoryFailsTheCopy)
{
    storeState("Staged");
    const CWritten w = write(kNewStaging);
    EXPECT_FALSE(w.result);
    EXPECT_EQ(w.text, QStringLiteral("Failed to set StagingDirectory: Copy operation Failed\n"));
    EXPECT_EQ(w.stored, kOldStaging);
    EXPECT_TRUE(exists(kNewStaging)) << "the created directory stays";
}

// Whole runs carry out the removal that the writer asks for. In Idle the staged files are lost
// with the old directory, as they are not copied first.
TEST_F(SetStagingDirectory, TheOldDirectoryIsDeletedAfterTheAgentsWriteWhetherOrNotComponentsMoved)
{
    for (const char *state : {"Staged", "Idle"}) {
        SCOPED_TRACE(state);
        stageFiles();
        storeState(state);
        const QString target = kNewStaging + QLatin1String(state);
        EXPECT_EQ(run({{KeywordStagingDirectory, target}}), 0);
        EXPECT_FALSE(exists(kOldStaging));
        EXPECT_EQ(exists(target + "/a.vmexe"), QLatin1String(state) == QLatin1String("Staged"));
        EXPECT_EQ(controllerRoot()["StagingDirectory"], target.toStdString());
        EXPECT_EQ(record(kVYNData)["StagingDirectory"], target.toStdString());
        EXPECT_TRUE(shown().contains(QStringLiteral("Previous staging directory %1 deleted").arg(kOldStaging)))
            << console.toStdString();
        // The run has recorded the new path, so the old one is stored again for the next state to
        // start from.
        store(kVYNData, "StagingDirectory", kOldStaging.toStdString());
    }
}

// The copy is made before the write, so both directories hold the files when the write fails. The
// old one must stay, since the controller still names it.
TEST_F(SetStagingDirectory, AFailedAgentWriteLeavesBothDirectories)
{
    stageFiles();
    storeState("Staged");
    // The PUT on the root is answered with status 500, and the records are blocked as well.
    service->script(script("PUT", 500, 10, kRoot));
    blockRecords();
    EXPECT_NE(run({{KeywordStagingDirectory, kNewStaging}}), 0);
    EXPECT_TRUE(exists(kOldStaging + "/a.vmexe"));
    EXPECT_TRUE(exists(kNewStaging + "/a.vmexe"));
    EXPECT_EQ(controllerRoot()["StagingDirectory"], kOldStaging.toStdString());
}

// Written by the controller side or taken before this record was kept, the agent never made them.
TEST_F(SetStagingDirectory, AnOldPathTheAgentDidNotMakeIsLeftWithAWarning)
{
    struct CRow
    {
        const char *oldPath;
        QString line;
    };
    // The first path is reported as not created by the agent, the other two as a failed removal.
    // In none of these cases does the run fail or the file disappear.
    const CRow rows[] = {
        {"/data/admin", "Previous staging directory /data/admin was not created by VYN and is left in place"},
        {"/usr/lib", "Failed to remove previous staging directory /usr/lib"},
        {"/home/alice/stage", "Failed to remove previous staging directory /home/alice/stage"},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.oldPath);
        const QString old = QLatin1String(row.oldPath);
        makeFile(old + "/keep.txt");
        store(kVYNData, "StagingDirectory", row.oldPath);
        EXPECT_EQ(run({{KeywordStagingDirectory, kNewStaging}}), 0);
        EXPECT_TRUE(shown().contains(row.line)) << console.toStdString();
        EXPECT_TRUE(exists(old + "/keep.txt"));
        EXPECT_EQ(record(kVYNData)["StagingDirectory"], kNewStaging.toStdString());
        // The directory the agent made is its own: the next change removes it.
        EXPECT_EQ(run({{KeywordStagingDirectory, kNewStaging + "2"}}), 0);
        EXPECT_TRUE(shown().contains(QStringLiteral("Previous staging directory %1 deleted").arg(kNewStaging)))
            << console.toStdString();
        EXPECT_FALSE(exists(kNewStaging));
        // Goes back from /data/newstage2 to /data/newstage before the next row stores its own old
        // path.
        EXPECT_EQ(run({{KeywordStagingDirectory, kNewStaging}}), 0);
    }
}

// The new path is taken and the run succeeds, although the old one may not be deleted.
TEST_F(SetStagingDirectory, AnOldPathThatIsASystemDirectoryIsNeverRemoved)
{
    store(kVYNData, "StagingDirectory", "/opt/vyn/vital");
    EXPECT_EQ(run({{KeywordStagingDirectory, kNewStaging}}), 0);
    EXPECT_TRUE(shown().contains(QStringLiteral("Failed to remove previous staging directory /opt/vyn/vital")))
        << console.toStdString();
    // The record file has to survive the attempted removal and then name the new directory.
    EXPECT_TRUE(QFileInfo::exists(recordPath(kVYNData)));
    EXPECT_EQ(record(kVYNData)["StagingDirectory"], kNewStaging.toStdString());
}

} // namespace
