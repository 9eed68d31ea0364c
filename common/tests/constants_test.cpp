/*
 * Fixes the content and order of the request state list, so adding, renaming or moving a state has
 * to be matched here.
 */
#include "constants/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(Constants, RequestStatesInOrderWithoutIdle)
{
    const std::vector<std::string> states(vynconst::kRequestStates.begin(), vynconst::kRequestStates.end());
    EXPECT_EQ(states, (std::vector<std::string>{"Pending", "Staging", "Staged", "StageFailed", "Installing",
                                                "InstalledPendingReboot", "InstallFailed", "Activating",
                                                "ActivateFailed", "Activated", "ScheduleFailed", "Scheduled"}));
    // Idle has its own constant but must stay out of the list.
    EXPECT_EQ(std::count(states.begin(), states.end(), vynconst::kRequestStateIdle), 0);
}
