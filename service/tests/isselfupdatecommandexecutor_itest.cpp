// ISSELFUPDATE against the simulator: the answer from the agent's setting, shown unless the run is
// silent or the service's, always logged, and the result 1 either way.
#include "consoleoutput.h"
#include "vynmetadata_itest_support.h"

#include "deploy/isselfupdatecommandexecutor.h"

namespace {

using namespace metadatatest;

class IsSelfUpdate : public MetadataTest
{
};

TEST_F(IsSelfUpdate, AnswersFromTheSettingAndGivesOne)
{
    struct Row
    {
        bool selfUpdate;
        bool service;
        bool silent;
        const char *shown;
    };
    const Row rows[] = {
        {true, false, false, "yes\n"}, {false, false, false, "no\n"},
        {true, false, true, ""},       {false, true, false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.selfUpdate) + std::to_string(r.service) + std::to_string(r.silent));
        Json::Value page = rootPage();
        page["IsSelfUpdate"] = r.selfUpdate;
        seed(kRoot, page);
        page["isWriteSynced"] = true;
        writeRecord(kVYNData, page);
        makeMetadata();
        CIsSelfUpdateCommandExecutor executor(r.service, r.silent, metadata.get());
        const int answers = log->messagesOf(CLogger::Info).count(r.selfUpdate ? "yes" : "no");
        int result = 0;
        EXPECT_EQ(standardOutputOf([&] { result = executor.execute(); }), QByteArray(r.shown));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log->messagesOf(CLogger::Info).count(r.selfUpdate ? "yes" : "no") - answers, 1);
    }
}

} // namespace
