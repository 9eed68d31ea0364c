// Process-wide utilities of the agent: static data, paths, files, commands and probes.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include "hostroot/hostroot.h"

class COfflineLogGatherer;

// One run of a program, no shell between, as the leader of a process group of its own.
struct CGroupRun
{
    QString program;
    QStringList arguments;
    // The child's alone; empty: the agent's.
    QString workingDirectory;
    // Variables set for the child on top of the agent's environment.
    QMap<QString, QString> environment;
    // Written to the child's standard input, which is then closed; empty: the null device.
    QByteArray input;
    // Measured on the process clock; negative: no limit. At the limit the whole group is killed.
    int timeoutMs = -1;
    // When set, standard output and error go merged into this file, emptied first unless appendOutput.
    QString outputFile;
    bool appendOutput = false;
    // Otherwise each output is kept in memory up to this many bytes; the rest is read and dropped.
    int outputLimitBytes = 1 << 20;
    // When set, told the child's process id once it runs.
    std::function<void(qint64)> started;
};

struct CGroupRunResult
{
    enum End { Exited, Signalled, TimedOut, NotStarted };
    End end = NotStarted;
    // Exited: the exit status.
    int exitCode = 0;
    // Signalled: the number of the signal that ended the child.
    int signal = 0;
    // Without an output file: what the child wrote, at most the limit each.
    QByteArray standardOutput;
    QByteArray standardError;
    bool outputTruncated = false;
};

class CGlobal
{
public:
    CGlobal() = delete;

    // A fixed absolute host path, below VYN_ROOT when that is set.
    static QString hostPath(const QString &path)
    {
        return QString::fromStdString(vyn::hostPath(path.toStdString()));
    }

    // Logging: the global logger and its rotating log file
    static void initLogging(const QString &baseName);
    static void initGlobalLogger(const QString &baseName);
    static QString rotateLogFile(const QString &directory, const QString &baseName);
    static void destroyGlobalLogger();
    static void closeLogs();

    // Paths, versions, console and passwords
    static bool isServiceMode();
    static void setServiceMode(bool serviceMode);
    static bool isVersionAbove470(const QString &version);
    static bool isVersion470(const QString &version);
    static void resetNewerBuildCheck();
    static void printMessage(const QString &text, bool newline);
    static void printWithTime(const QString &text);
    static void sleepMilliseconds(int milliseconds);
    static bool initLogDirectory(const QString &directory = QString());
    static bool initTempDirectory(const QString &directory = QString());
    static bool initLegacyInstallDirectory();
    static QDir logDirectory();
    // The directory of the program, "/opt/vyn/bin" on the host; the "../data/" and "../config/" files
    // lie beside it.
    static QDir programDirectory();
    static QDir tempDirectory();
    static QDir legacyInstallDirectory();
    static bool getTempPath(QString &path);
    static bool getTempPathAlt(QString &path);
    static bool removeMarkers(QString &text, const QString &startMarker, const QString &endMarker);
    static QString removeMarkersCopy(QString text, const QString &startMarker, const QString &endMarker);
    static void maskUri(QString &uri);
    static QString maskedUri(const QString &uri);
    static int readCharNoEcho();
    static QString readPassword(const QString &prompt, bool echo);
    static QString promptPassword(const QString &prompt);
    static void logHexBytes(const unsigned char *bytes, int length);
    // The newer-build cache of isNewerBuildAvailable: answered already, and the answer.
    static inline bool s_newerBuildCached = false;
    static inline bool s_newerBuildAvailable = false;

    // Message names of result codes
    static QString messageName(int code);

    // Audit log: the id every audit record carries
    static QString getAuditRecordId();

    // Run-time crypto library (entry table in global/opensslloader.h). The finders give full paths,
    // one per file name, sorted by file name; the loaders return 0 when a library is in use.
    static int findLibcrypto3(QStringList &paths);
    static int findLibcrypto1(QStringList &paths);
    static int loadLibcrypto3();
    static int loadLibcrypto1();
    static bool checkOpenSSLVersion();

    // AES (fixed vector, padding of our own), hex and Base64. Keys are hex text: AES-256 reads
    // 64 digits, AES-128 32; a shorter key is refused.
    static bool encryptToHex(const QString &text, const QString &key, QString &output, bool textIsHex);
    static bool decryptFromHex(const QString &cipherHex, const QString &key, QString &output, bool resultAsHex);
    static int encryptData(const QString &text, QString &output, const QString &key);
    static bool encryptAes256(const QByteArray &plain, const QByteArray &keyHex, QByteArray &cipher);
    static bool decryptAes256(const QByteArray &cipher, const QByteArray &keyHex, QByteArray &plain);
    static bool encryptAes128(const QByteArray &plain, const QByteArray &keyHex, QByteArray &cipher);
    static bool initAes256Encrypt(const QByteArray &key, struct evp_cipher_ctx_st *context);
    static bool initAes256Decrypt(const QByteArray &key, struct evp_cipher_ctx_st *context);
    static bool initAes128Encrypt(const QByteArray &key, struct evp_cipher_ctx_st *context);
    static bool initAes128Decrypt(const QByteArray &key, struct evp_cipher_ctx_st *context);
    // Null on failure.
    static QByteArray encryptUpdate(struct evp_cipher_ctx_st *context, const QByteArray &input);
    static QByteArray decryptUpdate(struct evp_cipher_ctx_st *context, const QByteArray &input);
    static QByteArray hexEncode(const QByteArray &bytes);
    static QByteArray hexDecode(const QByteArray &digits);
    // 0, or -1 with the needed size in length when the output is missing or too small (or, decoding, malformed).
    static int base64Encode(char *output, size_t size, size_t &length, const unsigned char *input, size_t inputLength);
    static int base64Decode(unsigned char *output, size_t size, size_t &length, const char *input, size_t inputLength);
    // Null for an empty input (encoding) or a malformed one (decoding).
    static QByteArray base64EncodeAlloc(const QByteArray &input, const QByteArray &prefix = QByteArray());
    static QByteArray base64DecodeAlloc(const QByteArray &input);
    // Null for an empty text, or for a scrambled text that does not decode or check.
    static QByteArray scrambleString(const QByteArray &text);
    static QByteArray unscrambleString(const QByteArray &text);
    static int randomNonZeroByte();

    // Signature check of component files (".compsig")
    static bool verifyHasSignature(const QString &fileToVerify, const QString &signaturePath, const QString &keyPath,
                                   bool spkiForm);
    // The same check over the bytes of the file, read once by the caller, who then uses these bytes.
    static bool verifyHasSignature(const QString &fileToVerify, const QByteArray &contents,
                                   const QString &signaturePath, const QString &keyPath, bool spkiForm);

    // Files and directories
    // No file is read whole past this size: larger than any record the agent writes and than the
    // 32 MiB a signature covers.
    static constexpr qint64 kWholeFileLimit = 64 * 1024 * 1024;
    // Whether a file of this size may be read whole; an ERROR names the file when not.
    static bool fitsWholeFileLimit(const QString &path, qint64 size);
    static bool readFileContents(QString &text, const QString &path);
    static bool writeToFile(const QString &text, const QString &path);
    static bool writeFileAtomically(const QByteArray &bytes, const QString &path);
    // A regular file opened for writing, made when missing and emptied, with no link followed at
    // its name or at its directory's name; the descriptor (close-on-exec), -1 on failure.
    static int openFileForWritingNoLinks(const QString &path);
    static bool removeFile(const QString &path);
    // A sourceRoot names the mounted outside source that the copied files come from: a link is then
    // copied only as the bytes of the regular file it resolves to inside that root; every other
    // link, the folder handed to the copy and every folder below it included, is skipped with a WARN
    // and never entered. Without one, links of files and of the folder handed over are followed.
    static bool copyFile(const QString &source, const QString &target, bool removeTarget,
                         const QString &sourceRoot = QString());
    static bool readFileLines(const QString &path, QStringList &lines);
    static int readFileToBuffer(const QString &path, char *&buffer, int &length);
    static void getDirectorySize(const QString &directory, const QStringList &nameFilters, qint64 &total);
    static bool getFreeDiskSpace(const QString &path, quint64 &freeBytes);
    static bool makePath(const QDir &directory, const QString &path);
    static bool removeDirectory(const QString &path);
    static bool recreateDirectory(const QString &path);
    static bool removeUpdateManagerTempDir(bool primaryTempPath);
    // Staging directories, named by the host's paths as they are stored, resolved through the host root.
    // The path as the host sees it: absolute, cleaned, links resolved as far as it exists, in the host's
    // terms (without the host root); empty for an empty path.
    static QString canonicalHostPath(const QString &path);
    // Never a staging directory, never cleared or removed as one: "/", every top-level directory, the
    // trees of /usr, /lib*, /bin, /sbin, /etc, /boot, /var/lib, /home and /root, /opt/vyn itself and
    // the trees of its bin, data, config, vital and tmp folders, except the default staging directory
    // and what lies below it. Spelled either way (as given or with its links resolved).
    static bool isProtectedDirectory(const QString &path);
    // The staging directories the agent created or accepted, kept in /opt/vyn/vital (where clearing a
    // staging directory never reaches); the default one always counts, a protected one never does.
    static bool isAgentStagingDirectory(const QString &path);
    static bool markAgentStagingDirectory(const QString &path);
    static bool unmarkAgentStagingDirectory(const QString &path);
    // The file into target under its own name: up to three immediate tries, an existing copy never
    // overwritten.
    static bool copyIntoDirectory(const QFileInfo &file, const QString &target, bool makeExecutable,
                                  bool removeSource, const QString &sourceRoot = QString());
    static bool copyDirectory(const QString &source, const QString &target, const QStringList &nameFilters,
                              bool recursive, bool makeExecutable, bool removeSource, const QStringList &exclusions,
                              int timeLimitMs, const QString &sourceRoot = QString());
    static int findSingleVmexeFile(const QString &directory, QString &fileName);
    static QString lastPathComponent(const QString &path);
    // A name from outside that names a file only inside the directory it is joined to:
    // not empty, not "." or "..", no "/" and no NUL.
    static bool isPlainFileName(const QString &name);
    static int unzipFile(const QString &archivePath, const QString &destination);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFromFile(int &processId);
    static void deleteLinuxServicePidFile();
    // The stage clock that bounds copyDirectory: started by the stage command, read in
    // milliseconds (0 until started; the count wraps after a day).
    static void startStageClock();
    static int stageClockElapsed();

    // Processes and shell commands
    static bool runProcess(const QString &workingDirectory, const QString &program, const QStringList &arguments,
                           QByteArray &standardOutput, QByteArray &standardError, int &exitCode, int timeoutMs);
    static bool runProcessOutput(const QString &workingDirectory, const QString &program,
                                 const QStringList &arguments, QByteArray &standardOutput, int timeoutMs);
    static bool runProcessMerged(const QString &workingDirectory, const QString &program,
                                 const QStringList &arguments, QByteArray &output, QByteArray &errorOutput,
                                 int timeoutMs);
    static bool runUpdateManagerProcess(const QString &workingDirectory, const QString &program,
                                        const QStringList &arguments, const QByteArray &input,
                                        QByteArray &standardOutput, QByteArray &standardError, int &exitCode,
                                        int timeoutMs, const QString &rootDirectory, bool shortVariable,
                                        const std::function<void(qint64)> &started = {});
    static bool runTerminalProcess(const QString &workingDirectory, const QString &program,
                                   const QStringList &arguments, int timeoutMs);
    static bool startDetachedProcess(const QString &workingDirectory, const QString &program,
                                     const QStringList &arguments, qint64 &processId);
    static bool execShellCommand(const QString &commandLine, QByteArray &output);
    // execShellCommand's rules for a program and its arguments, no shell between.
    static bool execCommand(const QString &program, const QStringList &arguments, QByteArray &output);
    static bool runCommandToFile(QString &commandLine, QByteArray &output, const QString &outputFile,
                                 bool removeFile);
    static int runSystemCommand(const QString &commandLine, bool log);
    // Runs a program as a process-group leader: the outcome tells an exit status, a signal, a time-out
    // (the group killed, its members logged) and a program that could not be started apart.
    static CGroupRunResult runGroupLeader(const CGroupRun &run);
    // Runs a program with its arguments (no shell), standard output and error going to outputFile,
    // which is emptied first unless append is set, and logs its status as runSystemCommand does.
    // The child leads a process group of its own. A timeoutMs of 0 or more bounds the run on the
    // process clock: the group is then killed and timedOut (when given) set. A workingDirectory is
    // the child's alone; signalled (when given) tells a child ended by a signal, notStarted one that
    // could not be started. Result: the exit code, the number of the signal that ended it, or 1 when
    // it could not be run.
    static int runProgramToFile(const QString &program, const QStringList &arguments, const QString &outputFile,
                                bool append, int timeoutMs = -1, bool *timedOut = nullptr,
                                const QString &workingDirectory = QString(), bool *signalled = nullptr,
                                bool *notStarted = nullptr);
    // One POSIX single-quoted shell word.
    static QString quoteShellWord(const QString &word);
    static bool isProcessAlive(int processId);
    static bool isProcessRunning(const QString &name);
    static bool isUpdateManagerServiceRunning();
    static bool countRunningInstances(int &serviceCount, int &otherCount);
    static bool isServiceRunning();
    static int getServerGeneration(QString &generation);

    // Platform probes, mounts, message identifiers and instance locks
    static inline bool s_supportedController = true;
    static bool isControllerDriverInstalled();
    static void checkSupportedController();
    static int mountVirtualMedia(const QString &devicePath);
    static bool unmountVirtualMedia(const QString &mountPath);
    static int mountIsoImage(const QString &imagePath, const QString &mountPoint);
    static int getMessageId(int code, QString &messageId);
    static int readKOLVersion(const QString &stagingDirectory, QStringList &versions);
    // The implementation gatherLogsToController hands to (not owned); none until installed.
    static void setOfflineLogGatherer(COfflineLogGatherer *gatherer);
    static void gatherLogsToController(const QString &adapterDirectory, bool enabled, bool redfish, bool miniIso);
    static bool closeStandardFds();
    // The directory of the lock files, the executable's; the working directory until set.
    static QDir lockDirectory();
    static void setLockDirectory(const QDir &directory);
    static int lockFileForConcurrency(int kind);
    static int createVersionDirectory();
    static int initDatabase();
    static bool isOnDemandLockHeld();
    // Kind 0: takes the service's lock for the life of the process; true while another process
    // holds it. Other kinds: false.
    static bool isAnotherInstanceRunning(int kind);
    static int releaseLockFile(int kind);
    static bool getLastBootTime(QDateTime &bootTime);
    // Two boot times (now minus the uptime, each) this close are one boot: a wall-clock step between
    // their reads moves them apart without a reboot.
    static constexpr int kSameBootToleranceSeconds = 120;
    static bool getOsVersion(QString &name, QString &version);
    static bool isNewerBuildAvailable(const QString &packagePath);
    static bool isRpmVersionAtLeast412();
    static int findComponentFiles(const QString &directory, QString &fileName, int outerLevel);
    static void findCdromDevices(QStringList &devices);
    static int isVirtualMediaDevice(QString &deviceName);
};

// Pauses that long on the process clock while handling the application's pending events.
void sleepProcessingEvents(int milliseconds);

// Time-outs of the host tools the agent runs; tests may lower them.
struct CToolTimeouts
{
    static inline int restToolMs = 600000;
    static inline int gatherLogsScriptMs = 300000;
    // esxcli's bundle checks, version queries and removals (its installs take the item's time-out).
    static inline int esxcliCheckMs = 600000;
};

// Whether findComponentFiles may pick a VMware component bundle; the component installer clears it.
extern bool g_componentBundleAllowed;
