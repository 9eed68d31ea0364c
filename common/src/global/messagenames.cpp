/*
 * Translates numeric message codes into fixed text names through a table built at compile time. A
 * lookup is a binary search over that table, so it depends on the rows staying in ascending order
 * of code; a row put in the wrong place can make its own code or others impossible to find. The
 * numbering has gaps, and a code that falls in one gives a null string rather than an error.
 */
#include "global/global.h"

#include <algorithm>
#include <iterator>

namespace {

struct CMessageName
{
    // The search key. Values are unique and need not be contiguous, so a code can't serve as an
    // index into the table.
    int code;
    // Points to a string literal, which lives as long as the program and is never freed. Callers
    // receive this exact spelling.
    const char *name;
};

// Ordered by code.
constexpr CMessageName kMessageNames[] = {
    {7, "ComponentFailedToDeploy"},
    {8, "NVKOLUnSupportedOSError"},
    {17, "StateChangedInServerSettings"},
    {34, "Success"},
    {35, "ClearStagingFailed"},
    {36, "InvalidBaselineUri"},
    {37, "InvalidBaselineUriDetail"},
    {38, "InsufficientDiskSpace"},
    {39, "InsufficientDiskSpaceDetail"},
    {40, "VirtualMediaMountingFailed"},
    {41, "VirtualMediaBusy"},
    {43, "BaselineUriIsNotAnKDP"},
    {44, "BaselineUriIsNotAnKDPDetail"},
    {45, "FileCopyError"},
    {46, "NVKOLExecutionError"},
    {47, "NVKOLInventoryFailed"},
    {48, "NVKOLDeploymentFailed"},
    {49, "NVKOLVersionMismatch"},
    {50, "KolRunningInstanceFound"},
    {51, "StagingDirectoryValidationFailed"},
    {52, "StagingDirectoryValidationFailedDetail"},
    {53, "StagingDirectoryCreationFailed"},
    {54, "StagingDirectoryCreationFailedDetail"},
    {55, "StagingTimeOutOccurred"},
    {56, "RebootError"},
    {57, "RecoveryStageFailed"},
    {58, "RecoveryDeployFailed"},
    {59, "UnknownDataInNVServerSettings"},
    {64, "ScheduleMissed"},
    {65, "UnsupportedModeForSchedule"},
    {66, "InvalidScheduleTime"},
    {67, "StagedInOnDemandMode"},
    {68, "StagedInAutoMode"},
    {69, "DeployedInOnDemandMode"},
    {70, "DeployedInAutoMode"},
    {71, "RetryStageAtScheduleTime"},
    {73, "KOLSecurityVerficationFailed"},
    {74, "ActivationFailed"},
    {75, "ActivationFailedDetail"},
    {76, "ActivationFailedDueToMissingFiles"},
    {77, "KOLDebrandedVersion"},
    {78, "KOLPreviousVersion"},
    {79, "InstallFailedDueToMissingFiles"},
    {80, "CompSecurityVerficationFailed"},
    {81, "RebootDetectionFailed"},
    {82, "WaitingForUpdateManagerInstruction"},
    {83, "HigherVYNModeIsNeeded"},
    {86, "TeskQueuedUpdatePending"},
    {87, "TeskQueuedUpdateRebootRequired"},
    {88, "TeskQueuedUpdateInProgress"},
    {89, "TeskQueuedUpdateCompleted"},
    {90, "LegacyAndTeskQueuedUpdatesRequested"},
    {91, "TeskQueuedUpdateDisabled"},
    {101, "KOLExecutionError"},
    {102, "KOLInventoryFailed"},
    {103, "KOLDeploymentFailed"},
    {104, "StagedInOnDemandTeskQueuedMode"},
    {105, "StagedInAutoTeskQueuedMode"},
    {106, "DeployedInOnDemandTeskQueuedMode"},
    {107, "DeployedInAutoTeskQueuedMode"},
    {108, "KOLVersionMismatchInHighSecurityMode"},
    {109, "SystemNotInMaintenanceMode"},
    {111, "FailedDependencyComponent"},
    {113, "RebootCouldNotBeHonored"},
    {114, "PendingRequestAccepted"},
    {115, "VirtualMediaMountSuccesfull"},
    {116, "VirtualMediaMountRetry"},
    {117, "CopyingRequiredFiles"},
    {118, "LaunchKOLStaging"},
    {119, "LaunchKOLInstall"},
    {120, "LaunchKOLVerify"},
    {121, "StageComponent"},
    {122, "VerifyStagedFiles"},
    {123, "RebootingSystem"},
    {126, "ComponentUptoDate"},
};

} // namespace

// Negative or unlisted codes are acceptable input; callers can detect them with isNull() on the
// result.
QString CGlobal::messageName(int code)
{
    // Finds the first row whose code is not less than the one asked for, which may be a different
    // code: 42 stops at the row for 43.
    const auto found = std::lower_bound(std::begin(kMessageNames), std::end(kMessageNames), code,
                                        [](const CMessageName &entry, int key) { return entry.code < key; });
    // The end test must come first, because a code above 126 leaves nothing to dereference. The
    // second test rejects a neighbouring row, such as 43 found for 42.
    if (found == std::end(kMessageNames) || found->code != code)
        return QString();
    return QString::fromLatin1(found->name);
}
