// The agent's one door to the update manager: where its staged copy lies, which build it is, and
// what was read from its files.
#pragma once

#include "hintent/chintent.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "rest/zepinterface.h"

#include <QString>
#include <QStringList>

#include <functional>

class CVYNMetadataInterface;

// The result of one update-manager run, a number space of its own.
enum KolRunResult {
    RunFailed = 1,
    RunSuccess = 2,
    RunSuccessRebootRequired = 3,
    RunUpToDate = 4,
    RunGeneralFailure = 5,
    RunBadParameter = 6,
    RunFailedToRunComponent = 7
};

// Time limits of the update manager's runs; tests may lower them.
struct CKOLTimeouts
{
    static inline int versionQueryMs = 300000;
    static inline int installMs = 21600000;
    static inline int installBootEnvironmentMs = 3600000;
    static inline int verifyMs = 3600000;
};

class CNVKOLAdapter
{
public:
    // Results of the version query beside 0.
    enum VersionResult {
        NVKOLExecutionError = 46,
        NVKOLVersionMismatch = 49,
        KOLExecutionError = 101,
        KOLVersionMismatchInHighSecurityMode = 108
    };

    // metadata is not owned.
    CNVKOLAdapter(const QString &stagingDirectory, const QString &sourcePath, CVYNMetadataInterface *metadata,
                  bool bootEnvironment, bool debranded);

    bool hasFailedDependencies() const { return m_hasFailedDependencies; }
    HIntentList getFailedDependencyComponents() const { return m_failedDependencyComponents; }
    const QStringList &requiredFiles() const { return m_requiredFiles; }

    // Whether the update manager in that directory is the debranded build.
    static bool isDebrandedKOL(const QString &directory);
    // The build's log directory and the absolute path of its install-details file, below the host root.
    static QString getKOLLogDirectory(bool debranded);
    static QString getInstallDetailsFilePath(bool debranded);
    // True when the build's install-details file is still there after the removal; a missing file
    // counts as removed.
    static bool removeInstallDetailsFile(bool debranded);
    // "/tmp/NVKOL/" below the host root, whatever the flag; always true.
    bool getKOLTempDirectory(bool flag, QString &directory) const;

    // The update manager's version, read once before its first run: 0 when supported, else a
    // VersionResult. Sets m_kolVersion ("major.minor").
    int getKOLVersion();
    const QString &kolVersion() const { return m_kolVersion; }
    // One run with the key on its standard input while the progress watcher follows it; a
    // KolRunResult. The root directory, when given, goes into the build's root variable.
    int runNVKOL(const QStringList &arguments, int timeoutMs, const QString &key, const QString &rootDirectory,
                 const std::function<void(qint64)> &started = {});
    // The run result and the node status text of an exit code.
    int validateCommandResponse(int exitCode) const;
    QString convertToZEPNodeStatus(int exitCode) const;
    bool isNVKOLRunning() const;
    static bool isKOLVersionAtLeast82(const QString &version);

    // The operations: each writes its encrypted input file and runs the update manager once.
    // Stage and verify read the combined report. Stage: a KolRunResult; verify: 0 nothing left to
    // install, 74 components left, else a KolRunResult. A setting or path that would break the
    // input file's lines gives RunFailed without a run.
    int stage(HIntentList &components, bool &selfUpdate, QString &selfUpdateFileName, int timeoutMs);
    int install();
    int verify(HIntentList &components);

    // The input file and the command line of one operation ("Stage", "Deploy", "Verify").
    QString prepareInputFileContents(const QString &operation);
    void applyTpmBypass(QStringList &arguments, QString &inputText);
    void buildArgumentList(QStringList &arguments, const QString &inputFilePath, const QString &operation);
    // 0 when the file holds the encrypted text and key the session key's hexadecimal text.
    int encryptInputFile(const QString &plainText, const QString &inputFilePath, QString &key);

    // The run's combined report: 0 read, 1 none, several, or unreadable.
    int readCombinedReport(HIntentList &components, bool &ownComponent, QString &ownComponentFileName,
                           bool &noComponents, bool verification);
    // Drops the agent's own package when staging it would bring back an older build.
    void filterOwnComponent(HIntentList &components);
    // Verification: records the pending components; the flag when none is. Always 1.
    int collectPendingComponents(bool &noComponents);
    bool hasOmittedComponents() const { return m_hasOmittedComponents; }
    const HIntentList &signatureFailedComponents() const { return m_signatureFailedComponents; }
    const QStringList &needsInstallFileNames() const { return m_needsInstallFileNames; }

    // Checks of what a command has in hand. The first bundle XML ("bp*.xml") of a folder.
    bool findBundleXmlFile(const QString &folder, QString &path) const;
    // 0 when the image's package folder holds a bundle XML, else 1.
    int checkKDPImage(const QString &folder) const;
    // 0 with the bundle XML's version (and revision) of the source path; 1, version untouched, else.
    int getKDPVersion(QString &version) const;
    // Removes the database temporary files of the tree, links as they stand, never entering a
    // linked folder; false when a removal failed.
    bool removeDatabaseTempFiles(const QString &folder) const;
    // 0 when every required file is in the staging directory, "x64" or "x64/rest"; else 1.
    int compareNVKOLFiles() const;

    // The inventory of a staging run: 0, or 80 when a component failed its signature validation.
    int getInventoryResults(CNVToolsSystemInventoryNS &inventory);
    bool buildComponentRecords(const HIntentList &entries, HIntentList &records, int &softwareAndDriverCount,
                               int &firmwareCount, bool &rebootRequired) const;
    // Marks the activated components "Success"; 0 when the inventory is to be written.
    int updateActivationResults(CNVToolsSystemInventoryNS &inventory, bool verificationSkipped) const;
    // 0 when every inventory component is staged or excluded; 1 otherwise or without inventory.
    int compareComponents(const CNVToolsSystemInventoryNS &inventory, const QStringList &exclusions) const;

    // The install-details file into the inventory: a KolRunResult; 1, inventory untouched, when
    // the file is missing or unreadable.
    int updateDeployResults(CNVToolsSystemInventoryNS &results);
    int mergeDeployResults(const HIntentList &entries, CNVToolsSystemInventoryNS &results);
    void fillDirectDeployResults(const HIntentList &entries, CNVToolsSystemInventoryNS &results);
    // The component map ("componentMapping.xml" in the staging directory setting).
    bool writeComponentMapping(const HIntentList &components);
    int getDeploymentResults(CNVToolsSystemInventoryNS &results);

    // Execution-details files, rewritten by the update manager while it runs.
    // The error code of the newest file; empty when there is none, it cannot be read or its name is
    // one of namesBeforeRun (an earlier run's file).
    QString getExecutionDetailsError(const QStringList &namesBeforeRun = QStringList()) const;
    // 0 when every file that existed was removed, 1 when one could not be.
    int removeExecutionDetailsFiles() const;
    // The absolute path of the newest file (modification time, then name), empty when none.
    static QString latestExecutionDetailsFile();
    // The names of the files there are now.
    static QStringList executionDetailsNames();

private:
    // Whether the controller's security state lets this version run; true when it cannot be read.
    bool isKOLVersionAllowedInSecurityState() const;
    QString programPath() const;
    QString programDirectory() const;
    // One KEY=VALUE line; a value that would break the line marks the key as refused.
    QString inputLine(const QString &key, const QString &value);
    QString debugLogDirectoryLine();
    QStringList installationOptionLines(const QString &operation) const;
    void appendTargetBlock(QString &inputText);
    // The input file and arguments of an operation; false, with nothing written, when a value was
    // refused.
    bool prepareRun(const QString &operation, bool withTpmRule, QStringList &arguments, QString &key);
    void readNeedsInstall(const CHIntent &report, HIntentList &components, bool &ownComponent,
                          QString &ownComponentFileName, bool &noComponents, bool verification);
    void readFailedDependencies(const CHIntent &report, const QString &path);
    bool isSignatureFailure(const QString &reason) const;
    // The verification exceptions and the signature failure text of the data file.
    void loadUpdateManagerData();
    // The failed-dependency members of the inventory: 80 with signature failures, else 0.
    int setFailedDependencyResults(CNVToolsSystemInventoryNS &inventory) const;
    QString componentMapPath() const;

    QString m_sourcePath;
    QString m_stagingDirectory;
    QString m_kolVersion;
    QStringList m_needsInstallFileNames;
    CVYNMetadataInterface *m_metadata = nullptr;
    HIntentList m_components;
    HIntentList m_failedDependencyComponents;
    HIntentList m_signatureFailedComponents;
    bool m_hasFailedDependencies = false;
    bool m_hasOmittedComponents = false;
    bool m_bootEnvironment = false;
    bool m_debranded = false;
    QStringList m_requiredFiles;
    // The first input-file key whose value was refused by the last prepareInputFileContents.
    QString m_refusedInputKey;
    QStringList m_verificationExceptions;
    QString m_signatureFailureText;
    bool m_hasSignatureFailureText = false;
};

// Runs the update manager's log collection script and names its archive "<prefix>_<name>" in the
// script's directory (archivePath); keepInLogFolder moves it into the log folder's "logs", which keeps
// the newest six. False, archivePath untouched, when no script ran to its end or it named no archive.
bool gatherlogs(const QString &prefix, bool preferUpdateManagerScript, bool keepInLogFolder,
                const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                bool withDebugLogDirectory);

// The log collection of the update manager for the controller interface.
class CNVKOLLogCollector : public CKOLLogCollector
{
public:
    bool isDebrandedKOL(const QString &directory) override { return CNVKOLAdapter::isDebrandedKOL(directory); }
    bool gatherlogs(const QString &name, bool preferUpdateManagerScript, bool keepInLogFolder,
                    const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                    bool withDebugLogDirectory) override
    {
        return ::gatherlogs(name, preferUpdateManagerScript, keepInLogFolder, updateManagerDirectory, archivePath,
                            withAgentLogs, withDebugLogDirectory);
    }
};
