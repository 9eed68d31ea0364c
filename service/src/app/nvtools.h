// The program's entry pieces: the service routine with its polling loop, the stop flag that SIGTERM
// and SIGUSR1 set, the wait between ticks, and the start-up rules of main.
#pragma once

#include <QString>

#include <functional>

class CNVTOOLSApplication;
class CVYNMetadataInterface;

// ---- stop flag and signals ----
// Unblocks SIGTERM, SIGUSR1, SIGINT and SIGHUP and installs killSignalHandler for each, with the
// interrupted calls restarted; always true.
bool installSignalHandlers();
// Sets the stop flag and nothing else.
void killSignalHandler(int signalNumber);
bool isKillSignalReceived();
// Clears the stop flag; a service routine starts with it clear.
void clearKillSignal();

// ---- wait between ticks ----
// Cycles of event processing (at most 1,000 ms) and a 5-second sleep on the process clock until
// the limit has passed or the stop flag is set; at least one cycle.
void waitForMilliseconds(qint64 limit);
// The polling interval the service keeps to: the minutes when within 2 to 1440, else 5.
int pollingIntervalInRange(int minutes);
// PollingIntervalInMinutes of the agent's root namespace: 5 after a std::exception, 0 after any other.
int readPollingIntervalMinutes(CVYNMetadataInterface &metadataInterface);
// waitForMilliseconds with the polling interval, in range, in minutes times 60.
void waitPollingInterval(CVYNMetadataInterface &metadataInterface);

// ---- service routine ----
// What the service routine runs: one tick, the wait after it, and the service state write of its stop.
struct CServiceSteps
{
    std::function<void()> tick;
    std::function<void()> wait;
    // True unless the controller gave no answer to the write (the channel itself failed).
    std::function<bool(const QString &state)> setServiceState;
};

// The service steps of the application: its tick, the wait of its polling interval, and its
// service state write.
CServiceSteps applicationServiceSteps(CNVTOOLSApplication &application);

// The service: pid file, ticks and waits until the stop flag, then the stop steps. 0 after a stop
// signal; 1 when the pid file cannot be written or anything threw (the stop steps still run).
int startOnLinuxAsService(const CServiceSteps &steps);

// ---- start-up rules of main ----
// Whether the first argument holds the word, without regard to case.
bool firstArgumentHas(const QString &firstArgument, const char *word);
// Whether "installer.lock" in the directory counts: a regular file, not a link, owned by root or by
// the user the process runs as.
bool isInstallerLockHeld(const QString &tempDirectory);
// The process's exit status for a command's result: 0 for 0 and 34 (Success), else 1.
int exitStatusOf(int result);
// Overwrites with asterisks the value of every TESKPASSWORD piece in the argument vector, in place,
// so that the process list no longer shows it.
void hideCredentialArguments(int argc, char **argv);

// ---- process-wide flag ----
// Set when the logs go to the controller at the end of the run (OpenSSL missing, DEPLOY, CONFIGURE).
bool isLogGatheringRequested();
void setLogGatheringRequested(bool requested);
