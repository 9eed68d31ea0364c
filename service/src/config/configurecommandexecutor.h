// CONFIGURE: the appliance's BIOS and local-storage tasks run in the boot environment (each task's
// program fetched from the controller's BLOB store, its signature checked, the program run), and the
// staging of their public keys and signatures from the floppy image.
#pragma once

#include "app/commandexecutor.h"

#include <QString>

#include <map>
#include <utility>

class CZEPAdapter;
class CZEPInterface;
struct CGroupRunResult;

class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    CConfigureCommandExecutor(bool runningAsService, bool silent, const HIntentList &parameters,
                              CVYNMetadataInterface *metadataInterface, CZEPInterface *zepInterface,
                              CZEPAdapter *adapter, bool bootEnvironment, bool serverSettings);
    ~CConfigureCommandExecutor() override;

    // 0 on success, 1 on failure.
    int execute() override;
    // Refuses outside the boot environment; sets the requested flags from the parameters.
    bool isCommandAllowed() override;

    HIntentList parameters() const { return m_parameters; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    CZEPAdapter *adapter() const { return m_adapter; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isServerSettings() const { return m_serverSettings; }

protected:
    // Task states as writeTaskResults takes them; any other code stands for "Failed".
    enum TaskStateCode { StateActivated = 0, StateRunning = 1, StateFailed = 2 };

    // Fetches, verifies and runs the task's program and writes its outcome; 0 when it succeeded.
    virtual int runConfigure(const HSharedPtr &properties, int taskIndex);
    // Sets the task's result name and state in the task list and writes the list back, and the agent's
    // list to the appliance's; false, logged, when a write failed. A task's program succeeds only
    // with its outcome written; a failed write while it runs is written again at its end.
    bool writeTaskResults(int taskIndex, const QString &resultName, int stateCode);

    // How long a task's program may run.
    int m_programTimeoutMs = 4500000;

private:
    // Task order to (type, index in the task list); tasks of one order keep their list order.
    using TaskOrder = std::multimap<int, std::pair<QString, int>>;

    QString taskSettingsNamespace() const;
    // The task list as the controller holds it; empty when it cannot be read.
    HIntentList readTaskList();
    TaskOrder orderTasks() const;
    int runTask(const QString &type, int taskIndex);
    int updateTaskState(int taskIndex);

    // The program run of a task.
    // Writes the failure's result name with "Failed", shown and logged; gives 1.
    int failTask(int taskIndex, const QString &resultName);
    // The local chunk paths of the task's program, read from the BLOB store; false when the listing
    // or a read failed.
    bool readChunks(const QStringList &programParts, const QString &type, const QString &folder, QStringList &chunkPaths);
    // The path of the key's content in the folder; empty when it could not be read.
    QString copyFromBlob(const QString &key, const QString &folder);
    // True on failure.
    bool aggregateChunks(const QString &type, const QString &folder, const QStringList &chunkPaths);
    bool verifySignatures(const QString &folder, const QString &programFile);
    // Runs the verified program and writes its outcome; 0 when it succeeded.
    int runProgram(const QString &type, const QString &folder, const QString &programFile, int taskIndex);
    static QString mapExitCode(int exitCode, const QString &type);
    // The task's result name for the program's end.
    static QString resultOfRun(const CGroupRunResult &ran, const QString &type);
    void writeConsoleLog(const QString &type, const CGroupRunResult &ran);

    // Staging of the signature files from the floppy image.
    int runStaging();
    // The mount point holding the signature files after the floppy image was inserted; empty on
    // any failure. Ejects a foreign floppy image first when USB media are mounted.
    QString insertAndLocateFloppy(bool usbMounted);
    bool ejectForeignFloppy();
    int copyAndEject(const QString &floppyPath, bool insertedByThisRun);
    QString findFloppyUri();
    int mountFloppy();
    QString mountAndLocateFloppy();
    int dismountFloppy();
    bool copySignatureFiles(const QString &mountPoint);

    HIntentList m_parameters;
    CZEPInterface *m_zepInterface;
    CZEPAdapter *m_adapter;
    bool m_bootEnvironment;
    bool m_serverSettings;
    bool m_biosRequested = false;
    bool m_localStorageRequested = false;
    bool m_stageRequested = false;
    HIntentList m_taskList;
};
