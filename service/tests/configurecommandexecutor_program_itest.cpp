// CONFIGURE's program run: the chunks read from the simulator's BLOB store and joined, the
// signature checked by gpg against the keys of the signature folder, the program run by python.
#include "configurecommandexecutor_itest_support.h"

#include "gpgsigner.h"

#include "ctrlsim/blobstore.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

using namespace configuretest;

namespace {

// The program writes its working folder and its path to "ran.txt", a line on each output, then ends
// with the code the test left in "exitcode" ("sleep": it outlives any limit; "kill<n>": signal n ends
// it; "orphan": it starts a child, writes its pid to "child.pid" and outlives any limit).
const QByteArray kProgram[] = {"import os, subprocess, sys, time\n",
                               "with open('ran.txt', 'w') as out:\n"
                               "    out.write(os.getcwd() + '\\n' + '\\n'.join(sys.argv))\n",
                               "print('output of the program', flush=True)\n"
                               "sys.stderr.write('errors of the program\\n')\n"
                               "code = open('exitcode').read().strip()\n"
                               "if code == 'sleep':\n"
                               "    time.sleep(60)\n"
                               "if code.startswith('kill'):\n"
                               "    os.kill(os.getpid(), int(code[4:]))\n"
                               "if code == 'orphan':\n"
                               "    child = subprocess.Popen(['sleep', '60'])\n"
                               "    open('child.pid', 'w').write(str(child.pid))\n"
                               "    time.sleep(60)\n"
                               "sys.exit(int(code))\n"};
// The program as it must come out of the join, and by default the bytes that get signed. The
// pieces stand in the order in which putChunks' keys sort, so any other join order gives bytes the
// signature does not cover.
const QByteArray kWhole = kProgram[0] + kProgram[1] + kProgram[2];

// Made on the first call and then shared by the tests of this process, so the key pair is created
// once. Its public half is the one stageKeys puts into the signature folder.
CGpgSigner &signer()
{
    static CGpgSigner key(QStringLiteral("appliance"));
    return key;
}
// A second key pair, for the cases where the staged public key and the signature must not belong
// together.
CGpgSigner &otherSigner()
{
    static CGpgSigner key(QStringLiteral("other"));
    return key;
}

// Runs the real program path instead of the scripted one. A test puts chunks into the simulator's
// store and keys into the signature folder, then calls runTask. It reads the outcome from the task
// list, the log, the console output and the traces the program leaves in the configure folder.
class ConfigureProgram : public ConfigureTest
{
protected:
    // The base comes first, since the folders made here lie below the root it prepares. Tests that
    // need another exit code overwrite the default 0 after this.
    void SetUp() override
    {
        ConfigureTest::SetUp();
        // A real interpreter under the name python, so that the program text in kProgram truly
        // executes and can write its traces.
        QFile::link(QStringLiteral("/usr/bin/python3"), root.path() + "/fakebin/python");
        configureFolder = root.make("/stagingdirectory/configure");
        keyFolder = root.make("/opt/vyn/signature_files");
        // A leftover file would make programRun report a run that never took place.
        QFile::remove(configureFolder + "/ran.txt");
        setExitCode("0");
    }

    // Unlike taskOf, this takes the program name as given instead of deriving it from the type, so
    // malformed names and other namespaces can be tried. The type is kept in the case the test
    // wrote it.
    static Json::Value task(const std::string &type, const std::string &programName)
    {
        Json::Value t;
        t["Properties"]["BaselineSettings"]["Type"] = type;
        t["Properties"]["BaselineSettings"]["Order"] = 1;
        t["Properties"]["BaselineSettings"]["ProgramName"] = programName;
        t["Properties"]["TaskResults"]["TaskState"] = "Pending";
        t["Properties"]["TaskResults"]["MessageID"] = "";
        return t;
    }
    // One task, run; its result.
    int runTask(const std::string &type, const std::string &programName, int limitMs = 60000)
    {
        // The list holds this task alone, which is why taskState and messageId can read index 0.
        // Seeding it as Pending again on each call wipes the outcome of the run before.
        Json::Value list(Json::arrayValue);
        list.append(task(type, programName));
        seedTasks(list);
        makeInterface(); // nothing cached from an earlier run
        // Both options are named, so that one helper serves the BIOS and the storage tasks alike.
        auto executor = configure({"options=bios,localstorage"});
        // Sends runConfigure on to the base class; left at true, the task would be marked as
        // succeeded without any chunk being read.
        executor->scripted = false;
        executor->limitProgramRun(limitMs);
        return run(*executor);
    }
    std::string taskState() const { return stateOf(0); }
    std::string messageId() const { return tasksNow()[0]["Properties"]["TaskResults"]["MessageID"].asString(); }

    void putBlob(const std::string &nameSpace, const std::string &key, const QByteArray &bytes) const
    {
        // Goes straight into the simulator's store, so preparing a test adds nothing to the
        // nvcrate messages that blobRequests counts.
        sim->controller().blobs().put(nameSpace, key, ctrlsim::Bytes(bytes.begin(), bytes.end()));
    }
    // The program in three chunks of "tmp", joined as 1, 10, 2.
    void putChunks(const std::string &program = "biosActuatorZIP") const
    {
        // As text, "...1" sorts before "...10" and that before "...2". A numeric order would give
        // 1, 2, 10 and put the last piece, which uses the imports and ends the program, ahead of
        // the one that writes ran.txt.
        putBlob("tmp", program + "1", kProgram[0]);
        putBlob("tmp", program + "10", kProgram[1]);
        putBlob("tmp", program + "2", kProgram[2]);
    }
    // The signature folder as the staging fills it: the signer's key and the programs' signatures.
    void stageKeys(CGpgSigner &by, const QByteArray &signedBytes = kWhole) const
    {
        // The public key is signer()'s whoever signs. Passing otherSigner() therefore gives
        // signatures whose key is not in the folder, and passing other bytes gives a good key with
        // a signature that does not fit the program.
        writeFile(keyFolder + "/signer.pub", signer().publicKey());
        // One signature serves both files, because putChunks stores the same bytes under either
        // program name.
        const QByteArray signature = by.sign(signedBytes);
        writeFile(keyFolder + "/biosActuatorZIP.sig", signature);
        writeFile(keyFolder + "/localStorageActuatorZIP.sig", signature);
    }
    // The program opens this file by its bare name, which works because its working folder is the
    // configure folder. The code stays in force for later runs until it is set again.
    void setExitCode(const QByteArray &code) const { writeFile(configureFolder + "/exitcode", code); }
    // The lines of ran.txt: the working folder, then sys.argv, whose first entry is the program's
    // path. A run without arguments thus gives two entries, and a missing file gives an empty
    // list.
    QStringList programRun() const
    {
        QFile file(configureFolder + "/ran.txt");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n') : QStringList();
    }
    // Counts the log's INFO messages, not the requests that reached the simulator.
    int blobRequests() const { return log->messagesOf(CLogger::Info).filter(QStringLiteral("Performing nvcrate")).size(); }

    QString configureFolder;
    QString keyFolder;
};

TEST_F(ConfigureProgram, ThreeChunksAreReadFromTmpJoinedInTextOrderVerifiedAndRun)
{
    putChunks();
    stageKeys(signer());
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 0);
    EXPECT_EQ(taskState(), "Activated");
    EXPECT_EQ(messageId(), "Success");
    EXPECT_EQ(readBytes(configureFolder + "/biosActuatorZIP"), kProgram[0] + kProgram[1] + kProgram[2]);
    // The comparison covers the order too: the reads must follow the text order of the keys.
    // Filtering on --read leaves other nvcrate messages out of the list.
    EXPECT_EQ(log->messagesOf(CLogger::Info).filter(QStringLiteral("Performing nvcrate onto --read")),
              (QStringList{"Performing nvcrate onto --read --key biosActuatorZIP1 --namespace tmp -f "
                           "stagingdirectory/configure/biosActuatorZIP1",
                           "Performing nvcrate onto --read --key biosActuatorZIP10 --namespace tmp -f "
                           "stagingdirectory/configure/biosActuatorZIP10",
                           "Performing nvcrate onto --read --key biosActuatorZIP2 --namespace tmp -f "
                           "stagingdirectory/configure/biosActuatorZIP2"}));
    // os.getcwd() returns a path with its links resolved, so the expected paths are made canonical
    // as well; otherwise a root reached through a link would not match.
    const QString program = QFileInfo(configureFolder + "/biosActuatorZIP").canonicalFilePath();
    EXPECT_EQ(programRun(), (QStringList{QFileInfo(configureFolder).canonicalFilePath(), program}));
    EXPECT_TRUE(logs(CLogger::Info, "Verification of the file biosActuatorZIP completed successfully. Proceeding to "
                                    "configure the device."));
    EXPECT_TRUE(logs(CLogger::Info, "The exitCode for the configure process is 0"));
    // A success prints nothing; the failures marked as shown in the table further down print their
    // result name.
    EXPECT_EQ(output, QByteArray());
}

// A program that succeeded while its outcome cannot reach one of the task lists: the run fails.
class ConfigureProgramOutcome : public ConfigureProgram, public testing::WithParamInterface<const char *>
{
};

TEST_P(ConfigureProgramOutcome, ASucceededProgramWhoseOutcomeIsNotWrittenFails)
{
    // Chunks, keys and exit code are all good, so the refused write is the only thing that can
    // make this run fail.
    putChunks();
    stageKeys(signer());
    ctrlsim::CRedfishScript refused = script("PATCH", 500, 100, GetParam());
    // Lets the first PATCH to this list through, so that the program is started at all; the
    // refusals then meet the write of its outcome.
    refused.after = 1; // the write of "Running"
    service->script(refused);
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 1);
    // The two entries are the working folder and the program path. This tells a lost outcome from
    // a program that was never started.
    EXPECT_EQ(programRun().size(), 2) << "the program ran";
    EXPECT_TRUE(logs(CLogger::Error, "The results of the task 0 could not be written to the controller"));
}

// One run for each list, since losing the outcome in either must fail the task.
INSTANTIATE_TEST_SUITE_P(TaskLists, ConfigureProgramOutcome, testing::Values(kTaskSettings, kApplianceTasks));

// The outcome of each kind of program name, listing, chunk and signature.
TEST_F(ConfigureProgram, EachFailureEndsTheTaskWithItsResultName)
{
    // A row names the program, sets up one deviation from the usual case and gives the expected
    // result name. Return value and task state follow from that name.
    struct Row
    {
        const char *name;
        std::string programName;
        std::function<void()> prepare;
        const char *messageId;
        QString logged; // at ERROR unless empty
        // Whether the console output is the result name and a line break, rather than nothing.
        bool shown;
    };
    // The complete good set-up; most rows start from it and then spoil a single thing, so that the
    // failure can be put down to that.
    const auto usual = [this] {
        putChunks();
        stageKeys(signer());
    };
    const Row rows[] = {
        {"another namespace is listed, the chunks come from tmp", "/conf/biosActuatorZIP",
         [&] {
             usual();
             // The keys in conf are empty. They only supply the names for the listing, and had
             // their contents been used, the joined program would be empty and its signature would
             // fail.
             for (const char *key : {"biosActuatorZIP1", "biosActuatorZIP10", "biosActuatorZIP2"})
                 putBlob("conf", key, "");
         },
         "Success", QString(), false},
        {"one chunk of another name", "/tmp/biosActuatorZIP",
         [this] {
             // The lone chunk holds the complete signed program and the keys are staged, so the
             // outcome hangs on there being one chunk whose name differs from the program's.
             putBlob("tmp", "biosActuatorZIP1", kWhole);
             stageKeys(signer());
         },
         "SignatureValidationFailed",
         "The location does not have any public key files or unable to read the location", true},
        {"two parts give no listing", "x/biosActuatorZIP", usual, "ScriptReadFromBlobFailed",
         "Copy from Blob failed. No matching file found in staging path", true},
        {"no slash", "biosActuatorZIP", usual, "InvalidConfigureScript", QString(), true},
        {"a namespace with blanks", "/tmp -f x/biosActuatorZIP", usual, "InvalidConfigureScript", QString(), true},
        {"an empty namespace", "//biosActuatorZIP", usual, "InvalidConfigureScript", QString(), true},
        {"a listing that fails", "/absent/biosActuatorZIP", usual, "ScriptReadFromBlobFailed",
         "Listing of the Blob namespace absent failed", true},
        {"a chunk read that fails", "/conf/biosActuatorZIP",
         [&] {
             usual();
             // Key 1 also exists in tmp, so its read succeeds. Key 3 is listed in conf but absent
             // from tmp, so the failure falls on the second read.
             putBlob("conf", "biosActuatorZIP1", "");
             putBlob("conf", "biosActuatorZIP3", "");
         },
         "ScriptReadFromBlobFailed", "Copying of file biosActuatorZIP3 from Blob failed", true},
        {"no key file", "/tmp/biosActuatorZIP",
         [&] {
             usual();
             QFile::remove(keyFolder + "/signer.pub");
         },
         "SignatureValidationFailed", "Unable to import any public key files or unable to read the location", true},
        {"no signature file", "/tmp/biosActuatorZIP",
         [&] {
             usual();
             QFile::remove(keyFolder + "/biosActuatorZIP.sig");
         },
         "SignatureValidationFailed", "The GPG verification of the file biosActuatorZIP failed", true},
        {"another signer", "/tmp/biosActuatorZIP",
         [this] {
             // signer.pub still holds signer()'s key, so the signature is well formed but its key
             // is unknown to the check.
             putChunks();
             stageKeys(otherSigner());
         },
         "SignatureValidationFailed", "The GPG verification of the file biosActuatorZIP failed", true},
        {"a tampered program", "/tmp/biosActuatorZIP",
         [this] {
             putChunks();
             // The signature covers one line more than the stored program, which has the same
             // effect as altering the program after signing.
             stageKeys(signer(), kWhole + "# changed\n");
         },
         "SignatureValidationFailed", "The GPG verification of the file biosActuatorZIP failed", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The framework has already called SetUp once, so each row first ends the previous state
        // and then builds its own. The last row's state is left for the framework's TearDown.
        TearDown();
        SetUp();
        // Has to follow SetUp, because it writes into the folders and the store that SetUp has
        // just renewed.
        r.prepare();
        const int result = runTask("BIOS", r.programName);
        EXPECT_EQ(messageId(), r.messageId);
        const bool success = std::string(r.messageId) == "Success";
        EXPECT_EQ(result, success ? 0 : 1);
        EXPECT_EQ(taskState(), success ? "Activated" : "Failed");
        if (!r.logged.isEmpty()) {
            EXPECT_TRUE(logs(CLogger::Error, r.logged)) << log->messagesOf(CLogger::Error).join('\n').toStdString();
        }
        EXPECT_EQ(output, r.shown ? QByteArray(r.messageId) + "\n" : QByteArray());
        if (std::string(r.messageId) == "InvalidConfigureScript") {
            EXPECT_EQ(blobRequests(), 0) << "no BLOB request";
        }
        // The program may leave its trace in the success row only; no failure in this table may
        // get as far as starting it.
        EXPECT_EQ(programRun().isEmpty(), !success);
    }
}

TEST_F(ConfigureProgram, ChunksAndAProgramOfAnEarlierRunAreNeitherVerifiedNorRun)
{
    // No chunks are stored, while the leftovers below are the correctly signed program. Only their
    // removal keeps them from passing the check and being run.
    stageKeys(signer());
    writeFile(configureFolder + "/biosActuatorZIP", kWhole);
    writeFile(configureFolder + "/biosActuatorZIP1", kWhole);
    writeFile(configureFolder + "/localStorageActuatorZIP", kWhole);
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 1);
    EXPECT_EQ(messageId(), "ScriptReadFromBlobFailed");
    EXPECT_FALSE(QFileInfo::exists(configureFolder + "/biosActuatorZIP"));
    EXPECT_FALSE(QFileInfo::exists(configureFolder + "/biosActuatorZIP1"));
    EXPECT_TRUE(QFileInfo::exists(configureFolder + "/localStorageActuatorZIP")) << "another type's is kept";
    EXPECT_TRUE(programRun().isEmpty());
}

// Each check trusts only the keys of the signature folder as it is now.
TEST_F(ConfigureProgram, TheKeyOfAnEarlierFloppyNoLongerValidates)
{
    putChunks();
    stageKeys(signer());
    // Must succeed, or the failure after the exchange of keys would prove nothing.
    ASSERT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 0);
    // Chunks and signatures stay as they were. Had the first run's imported key survived, the
    // second check would still pass.
    writeFile(keyFolder + "/signer.pub", otherSigner().publicKey());
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 1);
    EXPECT_EQ(messageId(), "SignatureValidationFailed");
    EXPECT_TRUE(QDir(root.path() + "/opt/vyn/tmp").entryList({"gnupg-*"}, QDir::AllEntries).isEmpty())
        << "no keyring is left behind";
}

TEST_F(ConfigureProgram, ExitCodesMapByTypeToTheirResultNames)
{
    struct Row
    {
        const char *type;
        int code;
        const char *messageId;
    };
    // Types in lower case share the table of their upper-case form. The tables differ by type: 16
    // is a success for STORAGE but unknown for BIOS, and unlisted codes such as 5 for BIOS or 12
    // and 174 for STORAGE end as IncorrectExitCodeForConfigure.
    const Row rows[] = {
        {"STORAGE", 0, "Success"},
        {"STORAGE", 16, "Success"},
        {"BIOS", 16, "IncorrectExitCodeForConfigure"},
        {"STORAGE", 12, "IncorrectExitCodeForConfigure"},
        {"bios", 1, "BiosSettingFailLoadSettingsBlob"},
        {"BIOS", 2, "BiosSettingFailLoadCurrentSettings"},
        {"BIOS", 3, "BiosSettingFailApplySettings"},
        {"BIOS", 4, "BiosSettingFailValidateSettings"},
        {"BIOS", 5, "IncorrectExitCodeForConfigure"},
        {"BIOS", 101, "BiosSettingInternalError"},
        {"BIOS", 201, "BiosWriteResultToBlobFailed"},
        {"storage", 1, "LssStorageSettingFailLoadSettingsBlob"},
        {"STORAGE", 2, "LssFailEstablishInitialState"},
        {"STORAGE", 3, "LssFailEstablishReadControllerNode"},
        {"STORAGE", 4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {"STORAGE", 5, "LssReinitializeControllerFailed"},
        {"STORAGE", 6, "LssInternalError"},
        {"STORAGE", 7, "LssMultipleLogicalDrives"},
        {"STORAGE", 8, "LssMismatchGuid"},
        {"STORAGE", 9, "LssMismatchConfigurationsNotSupported"},
        {"STORAGE", 10, "LssLogicalDriveAddFailed"},
        {"STORAGE", 11, "LssSetPriorityNoneFailed"},
        {"STORAGE", 13, "LssInternalErrorDuringExecution"},
        {"STORAGE", 14, "LssWriteResultToBlobFailed"},
        {"STORAGE", 15, "LssMismatchConfigurationsNotSupportedUlkDrivetype"},
        {"STORAGE", 111, "LssSetPriorityPrimaryFailed"},
        {"STORAGE", 170, "LssNoLogicalDriveResent"},
        {"STORAGE", 171, "LssV3D8KMismatchGuid"},
        {"STORAGE", 173, "LssUnableDeleteLogicalDrive"},
        {"STORAGE", 174, "IncorrectExitCodeForConfigure"},
    };
    // Stored once for all rows, as only the exit code and the task change between them.
    putChunks("biosActuatorZIP");
    putChunks("localStorageActuatorZIP");
    stageKeys(signer());
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + std::to_string(r.code));
        setExitCode(QByteArray::number(r.code));
        // The program has to match the type, whatever the case in which the row writes it.
        const std::string program = QString(r.type).toUpper() == "BIOS" ? "/tmp/biosActuatorZIP"
                                                                        : "/tmp/localStorageActuatorZIP";
        const bool success = std::string(r.messageId) == "Success";
        EXPECT_EQ(runTask(r.type, program), success ? 0 : 1);
        EXPECT_EQ(messageId(), r.messageId);
        EXPECT_EQ(taskState(), success ? "Activated" : "Failed");
    }
    // 173 lies above 127, so it also shows that the code is not taken for a signed byte, which
    // would give -83.
    EXPECT_TRUE(logs(CLogger::Info, "The exitCode for the configure process is 173"));
}

// A signal's number is no exit code: 16 would read as STORAGE's success, 9 (the OOM killer) as a mismatch.
TEST_F(ConfigureProgram, AProgramEndedByASignalFailsWithoutTheTables)
{
    putChunks("biosActuatorZIP");
    putChunks("localStorageActuatorZIP");
    stageKeys(signer());
    // 11 for STORAGE and 1 for BIOS are in the exit code tables too, so each of these numbers
    // would yield some other result name if it were looked up.
    const std::pair<const char *, int> rows[] = {{"STORAGE", 16}, {"STORAGE", 9}, {"STORAGE", 11}, {"BIOS", 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.first) + " " + std::to_string(row.second));
        // Gives for example "kill16"; the program cuts off the first four characters and sends
        // itself signal 16.
        setExitCode("kill" + QByteArray::number(row.second));
        const std::string program =
            std::string(row.first) == "BIOS" ? "/tmp/biosActuatorZIP" : "/tmp/localStorageActuatorZIP";
        EXPECT_EQ(runTask(row.first, program), 1);
        EXPECT_EQ(messageId(), "IncorrectExitCodeForConfigure");
        EXPECT_EQ(taskState(), "Failed");
        const QString ended = QStringLiteral("The configure process was ended by signal %1").arg(row.second);
        EXPECT_TRUE(logs(CLogger::Error, ended));
    }
    // The signal must not be logged as an exit code either.
    EXPECT_FALSE(logs(CLogger::Info, "The exitCode for the configure process is 16"));
}

TEST_F(ConfigureProgram, TheProgramsOutputGoesToItsConsoleLog)
{
    putChunks("biosActuatorZIP");
    putChunks("localStorageActuatorZIP");
    stageKeys(signer());
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP"), 0);
    QFile bios(CGlobal::logDirectory().filePath(QStringLiteral("configure_bios_console.log")));
    ASSERT_TRUE(bios.open(QIODevice::ReadOnly));
    // Both outputs share one file. Their order is fixed because the program flushes its standard
    // output before it writes the error line.
    EXPECT_EQ(bios.readAll(), "output of the program\nerrors of the program\n");
    // A failing program this time: its console log must be written just the same.
    setExitCode("3");
    EXPECT_EQ(runTask("STORAGE", "/tmp/localStorageActuatorZIP"), 1);
    QFile storage(CGlobal::logDirectory().filePath(QStringLiteral("configure_storage_console.log")));
    ASSERT_TRUE(storage.open(QIODevice::ReadOnly));
    EXPECT_EQ(storage.readAll(), "output of the program\nerrors of the program\n");
    // This is the output of the last run only, the failed storage one, so its result name is not
    // printed either.
    EXPECT_EQ(output, QByteArray()) << "not shown";
}

TEST_F(ConfigureProgram, ATimeOutEndsWhatTheProgramStartedToo)
{
    putChunks();
    stageKeys(signer());
    setExitCode("orphan");
    // Two seconds leave the interpreter time to start the child and write its pid before the limit
    // strikes, while the program itself would sleep for 60.
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP", 2000), 1);
    EXPECT_EQ(messageId(), "UnableToRunScript");
    QFile file(configureFolder + "/child.pid");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the program started its child";
    const QByteArray pid = file.readAll().trimmed();
    // SIGKILL takes its moment to land; the child is gone or a zombie then.
    const auto gone = [&pid] {
        // In this file the state letter follows the command name in brackets, as in "4711 (sleep)
        // Z ...". A file that cannot be opened means that the process no longer exists.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
    };
    QElapsedTimer waited;
    waited.start();
    // Waits at most five seconds. Together with the two-second limit that stays far below the
    // child's 60 seconds of sleep, so it cannot pass by ending on its own.
    while (!gone() && waited.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_TRUE(gone()) << "child " << pid.toStdString() << " still runs";
}

TEST_F(ConfigureProgram, AProgramThatOutlivesItsLimitCannotRun)
{
    putChunks();
    stageKeys(signer());
    setExitCode("sleep");
    // Half a second against a sleep of 60. Whether the program got as far as writing ran.txt by
    // then is open, so the test does not ask.
    EXPECT_EQ(runTask("BIOS", "/tmp/biosActuatorZIP", 500), 1);
    EXPECT_EQ(messageId(), "UnableToRunScript");
    EXPECT_EQ(taskState(), "Failed");
    EXPECT_TRUE(logs(CLogger::Info, "Unable to run configure script"));
    // Unlike a failed signature check, running out of time is reported in the task and the log but
    // not on the console.
    EXPECT_EQ(output, QByteArray()) << "not shown";
}

} // namespace
