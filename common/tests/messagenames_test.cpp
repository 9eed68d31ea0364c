// Message names of result codes.
#include "global/global.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// This table pairs result codes with the exact text expected from CGlobal::messageName, and the
// tests use it in both directions. Codes in it must give their name, and codes outside it must
// give an empty text. A code added to messageName therefore has to be added here too, along with
// the count, or the tests fail. Names are compared letter for letter, so a spelling can change
// only in both places together.
const std::map<int, const char *> kNames = {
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

TEST(MessageNames, EveryListedCodeHasItsName)
{
    // A map keeps one entry per key, so a code listed twice would shrink the table unnoticed; the
    // count of 75 shows it.
    EXPECT_EQ(kNames.size(), 75u);
    for (const auto &row : kNames)
        EXPECT_EQ(CGlobal::messageName(row.first), QString::fromLatin1(row.second)) << "code " << row.first;
}

TEST(MessageNames, UnlistedCodesGiveTheEmptyText)
{
    // Covers 501 codes, of which the 75 listed ones are skipped, leaving 426 that must be empty,
    // negative ones included.
    for (int code = -200; code <= 300; ++code) {
        if (kNames.count(code))
            continue;
        EXPECT_TRUE(CGlobal::messageName(code).isEmpty()) << "code " << code;
    }
    // The extremes would expose a lookup that does arithmetic on the code, such as subtracting the
    // lowest one, and overflows.
    for (int code : {INT_MIN, INT_MAX})
        EXPECT_TRUE(CGlobal::messageName(code).isEmpty());
}

TEST(MessageNames, NamedRangeRunsFromSevenTo126)
{
    // The map is ordered by key, so its first and last entries hold the lowest and highest named
    // codes.
    EXPECT_EQ(kNames.begin()->first, 7);
    EXPECT_EQ(kNames.rbegin()->first, 126);
    EXPECT_EQ(CGlobal::messageName(34), QStringLiteral("Success"));
    // The range has holes: 72, 84, 85, 124 and 125 lie inside it without a name, while 127 and 128
    // lie just past its end. A check of the two bounds alone would not be enough.
    for (int code : {0, 1, 72, 84, 85, 124, 125, 127, 128})
        EXPECT_TRUE(CGlobal::messageName(code).isEmpty()) << "code " << code;
}

} // namespace
