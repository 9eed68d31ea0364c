// Installs one downloaded component on the host and reports how it went: esxcli installs and
// removals, the version query behind the downgrade decision, and the comparison of versions.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class CEsxcliOutputParser;

class CInstall
{
public:
    CInstall();
    virtual ~CInstall();
    CInstall(const CInstall &) = delete;
    CInstall &operator=(const CInstall &) = delete;

    // The installation paths, chosen by the installable file's name.
    enum InstallPath { EsxcliPath, FirmwareBundlePath, FirmwarePackagePath };

    // Installs the downloaded component staging/fileName: finds its installable file, installs it
    // on the path its name chooses (once more after a result 6 or 7) and removes the download and
    // its unpack folder. 96 when the name is not unpackable, no installable file is found or the
    // agent's own package (selfUpdate) carries no valid signature; else the path's last result.
    // The installation log goes to log, the update result identifier to messageId; after a refusal
    // the log ends with its cause.
    int deployComponent(const QString &staging, const QString &fileName, const QStringList &parameters,
                        bool selfUpdate, QString &log, QString &messageId, int timeoutMs, qint64 size);
    // A plain file name whose unpack folder (the name with ".zip" taken out) is a plain name too.
    static bool isUnpackableName(const QString &fileName);
    static InstallPath installPathOf(const QString &fileName);
    // A deploy result as an installer status: 0, 1, 2, else -1.
    static void mapDeployResult(int deployResult, int &status);

    // esxcli installation and removal. Console logs go to the log directory.
    //
    // Installs the bundle location/fileName with the parameters before "-d". 0 when esxcli's output
    // was understood (its code and identifier then in resultCode and resultMessage) and names a
    // trusted signer; 96 otherwise, also when the run outlives timeoutMs and is killed.
    int installVmwareComponent(const QString &location, const QString &fileName, const QStringList &parameters,
                               int &resultCode, QString &resultMessage, QString &consoleOutput, int timeoutMs);
    // Removes a component, or the carrier of a firmware bundle "*_VMw.zip", appending esxcli's
    // output to logFilePath; a failure is only logged.
    void uninstallComponent(const QString &componentName, const QString &logFilePath, int hostMajorVersion);
    // The display version of the installed component a bundle file stands for (its name up to the
    // first "_"), with the component's name in installedName; empty when unknown.
    QString getBundleVersion(const QString &fileName, QString &installedName);
    // The host's major version: 7 for 7.0.3, 6 for 6.7.0, 0 when it cannot be read.
    static int hostMajorVersion();

    // Bundle archive validation.
    //
    // Unpacks the component zip location/componentName level by level (at most three) until it
    // finds an esxcli bundle or a firmware package: true with both replaced by the found file's name
    // and directory; false with both unchanged.
    bool validateBundleZip(QString &componentName, QString &location);

    // Firmware components. Both take "--no-sig-check" out of the parameters and answer 96 or the
    // firmware program's exit status, its code and identifier then in resultCode and resultMessage.
    // A program that cannot be started or is ended by a signal gives 96.
    //
    // Installs the carrier of the firmware bundle location/fileName within timeoutMs, runs its
    // "Execute_Component" and removes the carrier again. With "--no-sig-check" the bundle must
    // carry a valid signature of the component key.
    int installEsxiComponent(const QString &location, const QString &fileName, QStringList &parameters,
                             int &resultCode, QString &resultMessage, int timeoutMs);
    // Runs the signed firmware package location/fileName in place.
    int installFirmwareComponent(const QString &location, const QString &fileName, QStringList &parameters,
                                 int &resultCode, QString &resultMessage, qint64 componentSize);

    // The component log that the firmware programs write, and the stored logs of the components.
    //
    // Appends the installation log header to the component log: 0, or 1 when it cannot be written.
    static int createComponentLog(const QString &fileName);
    // What the last run added to the component log, without control characters; a fixed error
    // text when there is no component log.
    static QString readComponentLog(int returnCode, bool withReturnCode);
    // Stores a component's log text in the log directory's "localhost" folder: 0, or 1 when the
    // name is not a plain file name or the file cannot be written.
    static int writeComponentLog(const QString &fileName, const QString &text);

    // rpm packages.
    //
    // An installer's return code as a status and result identifier.
    static QString mapReturnCode(int returnCode, int &status);
    // A firmware rpm's code as a status and result identifier: 2 asks for a reset, 1 failed.
    static QString mapPackageReturnCode(int returnCode, int &status);
    // The result identifier of a finished rpm installation; resultCode gets its status. A crashed
    // run, or exit code -1, gives "UpdateFailed" with resultCode and rebootRequired untouched.
    QString evaluateRpmResult(int exitCode, bool crashed, int &resultCode, bool &rebootRequired, bool firmwarePackage,
                              const QString &packageFile);
    // Whether the package's description asks for a reboot.
    bool isRpmRebootRequired(const QString &packagePath);
    // The "reboot_required" value of directory/component.xml; value is set only when found.
    static void readComponentXml(const QString &directory, QString &value);
    // The firmware rpm's entry point, by preference "setup", ".setup", "nvsetup", ".nvsetup":
    // false when one was found (kind and path set), true otherwise.
    static bool findFirmwareRpmEntryPoint(const QString &packagePath, QString &kind, QString &entryPath);

    // Component versions: slot 0 holds the installed version, slot 1 the one to install.
    //
    // Cuts a version text into the slot's five fields; false when it cannot be read at all.
    bool parseVersion(const QString &version, int slot);
    // The leading digits of a field and the non-digits that follow them.
    static QStringList splitVersionField(const QString &field);
    // One field of slot 0 against the same of slot 1, at least one with a suffix: -1, 0 or 1.
    static int compareVersionField(const QString &text0, int number0, bool suffix0, const QString &text1,
                                   int number1, bool suffix1);
    // Slot 0 against slot 1: -1 lower, 0 equal, 1 higher.
    int compareVersions() const;
    // Whether the installed component is newer than the version the file name carries; its name goes
    // to installedName.
    bool isDowngrade(const QString &fileName, QString &installedName);

private:
    // One run of the chosen path; the esxcli console output goes to consoleOutput.
    int runInstallPath(InstallPath path, const QString &location, const QString &fileName,
                       const QStringList &parameters, int &resultCode, QString &resultMessage,
                       QString &consoleOutput, int timeoutMs, qint64 size);
    // The esxcli path: a newer installed version is removed first, unless it is the agent's own.
    int installBundle(const QString &location, const QString &fileName, const QStringList &parameters,
                      int &resultCode, QString &resultMessage, QString &consoleOutput, int timeoutMs);
    // Removes the download and its unpack folder, and after a firmware bundle the firmware root.
    static void cleanUp(const QString &staging, const QString &fileName, bool firmwareBundle);
    // Logs the cause of a refusal and keeps it for the installation log; 96.
    int refuse(const QString &cause);
    // A deployment refused before any path ran: the identifier, the cause as the log, the clean-up; 96.
    int endRefused(const QString &staging, const QString &fileName, const char *identifier, QString &log,
                   QString &messageId);
    // Runs an esxcli install within timeoutMs; false, refused, when it had to be killed.
    bool runInstall(const QStringList &command, const QString &fileName, const QString &consoleLog, int timeoutMs,
                    QString &resultMessage);
    // Runs the program an installed carrier placed, unless the bundle is a downgrade.
    int runCarrierProgram(const QString &fileName, const QStringList &parameters, const QString &consoleLog,
                          int &resultCode, QString &resultMessage);
    // Reads esxcli's install output from the console log into the code and identifier: false,
    // logged, when it cannot be read or understood.
    bool readInstallResult(const QString &consoleLog, int &code, QString &message, QString &text);
    // Runs a firmware program in its directory, output to the console log, and takes its exit
    // status into resultCode and resultMessage; a program not started or ended by a signal gives 96.
    int runFirmwareProgram(const QString &program, const QStringList &arguments, const QString &directory,
                           const QString &consoleLog, bool append, int &resultCode, QString &resultMessage);

    static constexpr int kSlots = 2;
    static constexpr int kFields = 5;

    QString m_fieldTexts[kSlots][kFields];
    int m_fieldNumbers[kSlots][kFields] = {};
    bool m_suffixFlags[kSlots][kFields] = {};
    std::unique_ptr<CEsxcliOutputParser> m_parser;
    // The cause of the current deployment's refusal; empty when none.
    QString m_failure;
};
