// The request's additional messages when the controller does not take a write of them: the record
// holds what the agent wrote, marked ahead, and the next sync pushes it in the controller's form
// instead of copying the controller's older list over it.
#include "commandexecutor_itest_support.h"

using namespace executortest;

namespace {

const char kOldMessages[] = R"([{"MessageID": "VYN.4.7.0.VerifyStagedFiles"}, {"MessageID": ""}])";
const char kProgress[] = "VYN.4.7.0.LaunchKOLInstall";

class CMessagesExecutor : public CCommandExecutor
{
public:
    explicit CMessagesExecutor(CVYNMetadataInterface *metadata) : CCommandExecutor(false, false, metadata) {}
    int execute() override { return 0; }
};

// How the controller fails the writes of one step; it answers again afterwards.
struct ControllerFault
{
    const char *name;
    bool stopped; // else the method's requests to Settings fail with 500 on every try
};

const ControllerFault kFaults[] = {{"the controller stopped", true}, {"a server error on every try", false}};

class MetadataMessages : public ExecutorTest
{
protected:
    // Both sides hold the list of an earlier step, the records synchronised.
    CVYNMetadataInterface &prepare()
    {
        return seedPages(rootPage(), with(settingsPage(), members({{"AdditionalMessageIDs", parsed(kOldMessages)}})));
    }
    void begin(const ControllerFault &fault, const std::string &method)
    {
        if (fault.stopped)
            sim->stop();
        else
            service->script(script(method, 500, 3, kSettings));
    }
    // The controller back, the next sync.
    void syncAfter(CVYNMetadataInterface &m, const ControllerFault &fault)
    {
        if (fault.stopped) {
            ASSERT_TRUE(sim->start());
        }
        m.syncFromZEPToDB(true, false);
    }
};

// The message lands locally in the controller's form; a copy of the controller's older list (or of
// none, after a clear that it took) does not replace it.
TEST_F(MetadataMessages, AProgressMessageTheControllerDidNotTakeIsPushedNotReplaced)
{
    for (const ControllerFault &fault : kFaults) {
        SCOPED_TRACE(fault.name);
        CVYNMetadataInterface &m = prepare();
        begin(fault, "PATCH");
        EXPECT_NE(m.setAdditionalMessage(QString::fromLatin1(kProgress), QStringLiteral("a.kpak"), false), 0);
        syncAfter(m, fault);
        for (const Json::Value &list : {record(kVYNSettingsData)["AdditionalMessageIDs"],
                                        settingsNow()["AdditionalMessageIDs"]}) {
            ASSERT_EQ(list.size(), 10u);
            EXPECT_EQ(list[0]["MessageID"], kProgress);
            EXPECT_EQ(list[0]["MessageArgs"], parsed(R"(["a.kpak"])"));
        }
    }
}

// A state write removes the earlier step's messages; a removal the controller did not take is
// pushed as well, so that neither side keeps them.
TEST_F(MetadataMessages, AClearTheControllerDidNotTakeIsPushed)
{
    for (const ControllerFault &fault : kFaults) {
        SCOPED_TRACE(fault.name);
        CVYNMetadataInterface &m = prepare();
        CMessagesExecutor executor(&m);
        begin(fault, "PUT");
        QList<int> none;
        QList<QStringList> noArgs;
        executor.setStateAndMessage(QStringLiteral("Activated"), 34, none, false, noArgs, QString());
        syncAfter(m, fault);
        EXPECT_EQ(stateNow(), "Activated");
        EXPECT_EQ(settingsNow()["AdditionalMessageIDs"].size(), 0u);
        EXPECT_EQ(record(kVYNSettingsData)["AdditionalMessageIDs"].size(), 0u);
        EXPECT_EQ(record(kVYNSettingsData)["isWriteSynced"], true);
    }
}

} // namespace
