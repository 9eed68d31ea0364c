// The TOLM command framework against the controller simulator: sequence numbers, execution
// with one reset-and-retry, the status translation and the channel holder.
#include "tolm_itest_support.h"

using namespace tolmtest;

namespace {

// Every test starts with a running simulator that holds a three-byte blob, so a delete or query of
// it succeeds unless a fault is added.
class TolmCommand : public CCommandTest
{
protected:
    void SetUp() override
    {
        startController();
        sim->controller().blobs().put("tmp", "present", Bytes{1, 2, 3});
    }

    // Goes through the whole framework, from the holder to the translated status, and sends one
    // blob request when nothing fails.
    uint32_t deletePresent() { return Tesk::BLOB::Delete(holder.get(), "tmp", "present", nullptr); }
};

struct SequenceCase
{
    uint32_t counter;  // the counter before the request
    uint16_t sequence; // what the request carries
    uint32_t after;    // the counter after it
};

class TolmSequence : public TolmCommand, public ::testing::WithParamInterface<SequenceCase>
{
};

// A request carries the low 16 bits of a 32-bit counter. From 0x1FFFE the next values would be
// 0x1FFFF and 0x20000, which end in FFFF and 0, so both are skipped and 0x20001 sends 1. From
// 0x2FFFF only 0x30000 is skipped.
TEST_P(TolmSequence, RequestsNeverCarrySequenceZeroOrFFFF)
{
    const SequenceCase c = GetParam();
    TOLM::SequenceCounter = c.counter;
    // Drops the packets of the set-up, so that exactly one request is found below.
    sim->controller().clearPackets();
    ASSERT_EQ(deletePresent(), 0u);
    const auto sent = requests(kBlobCommand);
    ASSERT_EQ(sent.size(), 1u);
    // The sequence number is at offset 2 of the request.
    EXPECT_EQ(ctrlsim::get16(sent[0], 2), c.sequence);
    EXPECT_EQ(TOLM::SequenceCounter.load(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Counter, TolmSequence,
                         ::testing::Values(SequenceCase{5, 6, 6}, SequenceCase{0x1FFFD, 0xFFFE, 0x1FFFE},
                                           SequenceCase{0x1FFFE, 1, 0x20001}, SequenceCase{0x2FFFF, 1, 0x30001}));

struct StatusCase
{
    uint32_t controllerStatus;
    uint32_t result;
};

class TolmStatus : public TolmCommand, public ::testing::WithParamInterface<StatusCase>
{
};

// 404 and 612 come back lowered by 200, 100 and 101 have results of their own, and 99 passes
// unchanged.
TEST_P(TolmStatus, ControllerStatusIsTranslated)
{
    sim->controller().addFault(fault(CFault::Status, kBlobCommand, GetParam().controllerStatus));
    EXPECT_EQ(deletePresent(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Statuses, TolmStatus,
                         ::testing::Values(StatusCase{100, 1}, StatusCase{101, 6}, StatusCase{404, 204},
                                           StatusCase{99, 99}, StatusCase{612, 412}));

// The fault hits the first request only. The second one succeeds, so the caller sees the real
// length of the blob and the holder's last status is back to 0.
TEST_F(TolmCommand, DroppedConnectionIsResetAndTheCommandSentOnceMore)
{
    sim->controller().addFault(fault(CFault::Drop, kBlobCommand));
    uint32_t length = 0;
    EXPECT_EQ(Tesk::BLOB::GetInfo(holder.get(), "tmp", "present", nullptr, &length), 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(requests(kBlobCommand).size(), 2u);
    EXPECT_EQ(requests(0x0FFF).size(), 1u) << "the reset is verified with a ping";
    EXPECT_EQ(holder->LastStatus, 0);
}

struct FinalCase
{
    uint32_t errorCode; // of the controller's error response
    uint32_t channelError;
};

class TolmFinalError : public TolmCommand, public ::testing::WithParamInterface<FinalCase>
{
};

// The caller only learns that the transaction failed; the channel error itself is kept in
// LastStatus and in the log. A single request on the wire proves that no retry took place.
TEST_P(TolmFinalError, CommandFailureAndAccessDeniedAreNotRetried)
{
    // Must exist before the command runs, since the log line is written during it.
    nvsrvtest::DebugCapture log(root.path().toStdString() + "/debug.log");
    sim->controller().addFault(fault(CFault::Error, kBlobCommand, GetParam().errorCode));
    EXPECT_EQ(deletePresent(), Tesk::BLOB::TransactionFailed);
    EXPECT_EQ(requests(kBlobCommand).size(), 1u);
    EXPECT_EQ(holder->LastStatus, static_cast<int32_t>(GetParam().channelError));
    EXPECT_NE(log.text().find("Tesk::BLOB::Delete: Transaction failed (" + std::to_string(GetParam().channelError)
                              + ")\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Errors, TolmFinalError,
                         ::testing::Values(FinalCase{0xFFFF0001, 8}, FinalCase{0xFFFF0004, 13}));

TEST_F(TolmCommand, CommandFailureIsLoggedWithTheControllerStatus)
{
    nvsrvtest::DebugCapture log(root.path().toStdString() + "/debug.log");
    // The log shows the controller's own 604, while the caller gets the translated 404.
    EXPECT_EQ(Tesk::BLOB::Delete(holder.get(), "tmp", "absent", nullptr), 404u);
    EXPECT_NE(log.text().find("Tesk::BLOB::Delete: Command failed (604)\n"), std::string::npos);
}

// Status 84 stands for a channel without a handle, and 22 for a bad argument: a negative number, a
// null channel or an empty name. The free function reports only TransactionFailed for the empty
// channel. The final check shows that none of these attempts reached the controller.
TEST_F(TolmCommand, ExecuteRefusesWhatCannotBeSent)
{
    TOLM::Channel empty;
    TOLM::CMD::BLOB withoutHandle(&empty);
    EXPECT_FALSE(withoutHandle.Delete("tmp", "present", nullptr));
    EXPECT_EQ(withoutHandle.TransactionStatus, 84u);

    TOLM::CMD::BLOB command(holder.get());
    EXPECT_FALSE(command.Execute(holder.get(), -1));
    EXPECT_EQ(command.TransactionStatus, 22u);
    EXPECT_FALSE(command.Execute(nullptr, 0));
    EXPECT_EQ(command.TransactionStatus, 22u);
    EXPECT_FALSE(command.Delete("", "present", nullptr));
    EXPECT_EQ(command.TransactionStatus, 22u);

    EXPECT_EQ(Tesk::BLOB::Delete(&empty, "tmp", "present", nullptr), Tesk::BLOB::TransactionFailed);
    EXPECT_TRUE(requests(kBlobCommand).empty());
}

// Copying the handle does not make the second holder its owner, so its Close() answers 95 and
// leaves the handle in place.
TEST_F(TolmCommand, HolderClosesOnlyWhatItOwns)
{
    TOLM::Channel borrowed;
    borrowed.Handle = holder->Handle;
    EXPECT_EQ(borrowed.Close(), 95);
    EXPECT_EQ(borrowed.LastStatus, 95);
    EXPECT_EQ(borrowed.Handle, holder->Handle);
    // Forgets the shared handle before the owner closes it, so this holder is not left with a
    // stale pointer.
    borrowed.Handle = nullptr;

    EXPECT_EQ(holder->Close(), 0);
    EXPECT_EQ(holder->Handle, nullptr);
    EXPECT_FALSE(holder->Owned);
    // Closing an already empty holder succeeds and changes nothing.
    EXPECT_EQ(holder->Close(), 0);
}

} // namespace
