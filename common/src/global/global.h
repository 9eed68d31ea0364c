// Process-wide utilities of the agent: static data, paths, files, commands and probes.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include "hostroot/hostroot.h"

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
    static QDir tempDirectory();
    static QDir legacyInstallDirectory();
    static bool getTempPath(QString &path);
    static bool getTempPathAlt(QString &path);
    static bool removeMarkers(QString &text, const QString &startMarker, const QString &endMarker);
    static QString removeMarkersCopy(QString text, const QString &startMarker, const QString &endMarker);
    static void maskUri(QString &uri);
    static int readCharNoEcho();
    static QString readPassword(const QString &prompt, bool echo);
    static QString promptPassword(const QString &prompt);
    static void logHexBytes(const unsigned char *bytes, int length);
    // The newer-build cache of isNewerBuildAvailable: answered already, and the answer.
    static inline bool s_newerBuildCached = false;
    static inline bool s_newerBuildAvailable = false;

    // Message names of result codes
    static QString messageName(int code);

    // Files and directories
    static bool readFileContents(QString &text, const QString &path);
    static bool writeToFile(const QString &text, const QString &path);
    static bool writeFileAtomically(const QByteArray &bytes, const QString &path);
    static bool removeFile(const QString &path);
    static bool copyFile(const QString &source, const QString &target, bool removeTarget);
    static bool readFileLines(const QString &path, QStringList &lines);
    static int readFileToBuffer(const QString &path, char *&buffer, int &length);
    static void getDirectorySize(const QString &directory, const QStringList &nameFilters, qint64 &total);
    static bool getFreeDiskSpace(const QString &path, quint64 &freeBytes);
    static bool makePath(const QDir &directory, const QString &path);
    static bool removeDirectory(const QString &path);
    static bool recreateDirectory(const QString &path);
    static bool removeUpdateManagerTempDir(bool primaryTempPath);
    static bool copyDirectory(const QString &source, const QString &target, const QStringList &nameFilters,
                              bool recursive, bool makeExecutable, bool removeSource, const QStringList &exclusions,
                              int timeLimitMs);
    static int findSingleVmexeFile(const QString &directory, QString &fileName);
    static QString lastPathComponent(const QString &path);
    static int unzipFile(const QString &archivePath, const QString &destination);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFromFile(int &processId);
    static void deleteLinuxServicePidFile();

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
                                        int timeoutMs, const QString &rootDirectory, bool shortVariable);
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
    // One POSIX single-quoted shell word.
    static QString quoteShellWord(const QString &word);
    static bool isProcessAlive(int processId);
    static bool isProcessRunning(const QString &name);
    static bool isUpdateManagerServiceRunning();
    static bool countRunningInstances(int &serviceCount, int &otherCount);
    static bool isServiceRunning();
    static int getServerGeneration(QString &generation);
};
