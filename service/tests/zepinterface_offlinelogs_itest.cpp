// The update manager's logs uploaded into the simulator's BLOB store in numbered chunks with a count.
#include "kolfake.h"
#include "zepadapter_itest_support.h"

#include "global/offlineloggatherer.h"
#include "kol/nvkoladapter.h"
#include "rest/zepinterface.h"

#include <QJsonObject>

#include <sys/resource.h>

#include <csignal>

namespace {

using adaptertest::CAdapterTest;

// Runs the offline gathering against a fake collecting script and reads the uploaded archive back
// from the simulator's store. Each test calls start with the store's settings, then script with
// the archive's size or absence, and then gathers. The archive arrives as numbered chunks followed
// by their count, so the checks cover the joined bytes, the order of the store's operations and
// the files left on disk. After a failed write the count has to read 0, which tells a reader that
// there are no chunks to fetch.
const char kCount[] = "FWU_NVKOLDETAILLOG_NCHUNKS";
const char kArchive[] = "KOL_VYN_Logs_0001.tar.gz";
// The number of chunks is size / 15280 + 1: 40000 bytes give 2 + 1 = 3, the last one holding 9440
// bytes.
constexpr int kChunk = 15280;

// The pattern repeats every 251 bytes, which does not divide the chunk size: chunk 1 starts with
// 15280 % 251 = 220, not 0. Swapped or missing chunks therefore change the joined bytes.
QByteArray archiveBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// Keeps the collector, the fake script and the interface together for one upload; the directories
// are filled in by start.
class OfflineLogsTest : public CAdapterTest
{
protected:
    // Left empty because the store's settings differ from test to test and have to be known before
    // the simulator starts.
    void SetUp() override {}

    // The simulator with these "tmp" settings, the script in the staging directory.
    void start(const Json::Value &tmp = Json::Value(Json::objectValue))
    {
        ctrlsim::CConfig config = sessiontest::controller(sessiontest::Production);
        // Has to be in the configuration before startAdapterTest is given it.
        config.scenario["blobStore"]["tmp"] = tmp;
        startAdapterTest(config);
        staging = root.make("/opt/vyn/tmp/stagingdirectory");
        // Offline gathering runs the program's own script, beside the executable.
        scriptDirectory = root.make("/opt/vyn/bin");
        // The fake program takes the real script's name, so gathering finds it where it would look
        // for its own.
        ASSERT_TRUE(QFile::copy(CKolFake::program(), scriptDirectory + "/gatherlogs.sh"));
        // The collector is installed for the whole process and not handed to the interface, so
        // TearDown has to take it out again.
        CKOLLogCollector::install(&collector);
        make();
        // Comes after make(), which builds the adapter this pointer refers to.
        controller = std::make_unique<CZEPInterface>(adapter.get(), false, false);
    }
    void TearDown() override
    {
        // Uninstalled while the fixture's collector still exists; the interface then goes before
        // the adapter it points to.
        CKOLLogCollector::install(nullptr);
        controller.reset();
        CAdapterTest::TearDown();
    }
    // Sets the scenario whole, so a second call in one test starts from nothing.
    void script(const QJsonObject &gatherlogs) { kol.setScenario(QJsonObject{{"gatherlogs", gatherlogs}}); }

    QByteArray blob(const std::string &key) const
    {
        ctrlsim::CBlob b;
        // A missing key gives a text of its own, because an empty blob is a valid last chunk and
        // has to be told apart from it.
        if (!sim->controller().blobs().find("tmp", key, b))
            return "<none>";
        return QByteArray(reinterpret_cast<const char *>(b.data.data()), int(b.data.size()));
    }
    // "create KEY" and "delete KEY" in the store's order.
    QStringList journal() const
    {
        QStringList ops;
        for (const Json::Value &e : sim->controller().blobs().tmpJournal())
            ops << QString::fromStdString(e["op"].asString() + " " + e["key"].asString());
        return ops;
    }
    // Files the upload could have left behind.
    QStringList leftovers() const
    {
        // Looks in the agent's temporary directory, in /tmp under the test root, in the staging
        // directory and beside the script.
        QStringList found = QDir(root.path() + "/opt/vyn/tmp").entryList({"vynblob_*", "chunknumber"}, QDir::Files);
        found << QDir(root.path() + "/tmp").entryList(QDir::Files);
        found << QDir(staging).entryList(QDir::Files | QDir::NoDotAndDotDot);
        found << QDir(scriptDirectory).entryList({"*.tar.gz", "*.txt"}, QDir::Files);
        // The archive kept under its Error_ name is the wanted result, not a leftover.
        found.removeAll(QString("Error_") + kArchive);
        return found;
    }

    // Can use root in its initializer because the base class's members are built first.
    CKolFake kol{root.path()};
    CNVKOLLogCollector collector;
    std::unique_ptr<CZEPInterface> controller;
    QString staging;
    QString scriptDirectory;
};

struct CUploadCase
{
    const char *label;
    int size;
    // Blobs in the store before the upload, key to text.
    std::map<std::string, std::string> existing;
    // The store operations expected, in order.
    QStringList journal;
};

// GoogleTest finds this overload by argument lookup and shows the label, not the raw fields, when
// a case fails.
void PrintTo(const CUploadCase &c, std::ostream *out) { *out << c.label; }

class OfflineLogsUpload : public OfflineLogsTest, public ::testing::WithParamInterface<CUploadCase>
{
};

TEST_P(OfflineLogsUpload, ChunksReadBackAsTheArchive)
{
    const CUploadCase &c = GetParam();
    Json::Value tmp;
    for (const auto &[key, text] : c.existing)
        tmp["keys"][key] = text;
    start(tmp);
    script(QJsonObject{{"size", c.size}});
    EXPECT_EQ(controller->gatherOfflineLogs(staging, "Error"), 0);
    // 15279 bytes give 0 + 1 = 1 chunk, 15280 give 1 + 1 = 2 with the last one empty.
    const int chunks = c.size / kChunk + 1;
    EXPECT_EQ(blob(kCount), QByteArray::number(chunks));
    QByteArray joined;
    for (int i = 0; i < chunks; ++i)
        joined += blob("FWU_NVKOLDETAILLOG_CHUNK" + std::to_string(i));
    EXPECT_EQ(joined, archiveBytes(c.size));
    EXPECT_EQ(journal(), c.journal);
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_TRUE(QFileInfo::exists(scriptDirectory + "/Error_" + kArchive));
    const QList<QJsonObject> runs = kol.records("gatherlogs.sh");
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].value("args").toVariant().toStringList(), QStringList({"-vynlogs"}));
}

// An existing key is deleted before it is created again. An old count goes before the first chunk
// is written and the new one comes last, so no count stands in the store while the chunks are
// incomplete. Test names use the size, since GoogleTest allows no spaces in them, and so the sizes
// must differ.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OfflineLogsUpload,
    ::testing::Values(
        CUploadCase{"one chunk over an existing chunk 0",
                    15279,
                    {{"FWU_NVKOLDETAILLOG_CHUNK0", "old"}},
                    {"delete FWU_NVKOLDETAILLOG_CHUNK0", "create FWU_NVKOLDETAILLOG_CHUNK0",
                     "create FWU_NVKOLDETAILLOG_NCHUNKS"}},
        CUploadCase{"two chunks, the last empty",
                    15280,
                    {},
                    {"create FWU_NVKOLDETAILLOG_CHUNK0", "create FWU_NVKOLDETAILLOG_CHUNK1",
                     "create FWU_NVKOLDETAILLOG_NCHUNKS"}},
        CUploadCase{"three chunks over an older count and chunk 1",
                    40000,
                    {{kCount, "9"}, {"FWU_NVKOLDETAILLOG_CHUNK1", "old"}},
                    {"delete FWU_NVKOLDETAILLOG_NCHUNKS", "create FWU_NVKOLDETAILLOG_CHUNK0",
                     "delete FWU_NVKOLDETAILLOG_CHUNK1", "create FWU_NVKOLDETAILLOG_CHUNK1",
                     "create FWU_NVKOLDETAILLOG_CHUNK2", "create FWU_NVKOLDETAILLOG_NCHUNKS"}}),
    [](const ::testing::TestParamInfo<CUploadCase> &info) { return "size" + std::to_string(info.param.size); });

TEST_F(OfflineLogsTest, RefusedSecondChunkRevertsTheCount)
{
    Json::Value tmp;
    // Write 1 is chunk 0, writes 2 to 4 are chunk 1 and its repeats, and write 5, the count of 0,
    // goes through.
    for (int write : {2, 3, 4}) // the second chunk's write and the request layer's tries of it
        tmp["failWrites"].append(write);
    start(tmp);
    script(QJsonObject{{"size", 40000}});
    EXPECT_EQ(controller->gatherOfflineLogs(staging, "Error"), 63);
    EXPECT_EQ(blob(kCount), "0");
    // Chunk 0 stays in the store; the count of 0 is what marks it as not to be read.
    EXPECT_EQ(journal(), QStringList({"create FWU_NVKOLDETAILLOG_CHUNK0", "create FWU_NVKOLDETAILLOG_NCHUNKS"}));
    // Chunks are numbered from 0, so the second one is number 1.
    EXPECT_TRUE(log->contains(CLogger::Error, "The write operation numbered 1 has failed. Reverting changes, Gatherlogs operation failed"));
    EXPECT_EQ(leftovers(), QStringList());
}

// A missing archive and an empty one give different results, 1 and 61, but neither gets as far as
// the store: not even a count of 0 is written.
TEST_F(OfflineLogsTest, NoArchiveOrAnEmptyOneStoresNothing)
{
    start();
    script(QJsonObject{{"archive", false}});
    EXPECT_EQ(controller->gatherOfflineLogs(staging, "Error"), 1);
    EXPECT_TRUE(log->contains(CLogger::Error, "Unable to gatherlogs"));
    script(QJsonObject{{"size", 0}});
    EXPECT_EQ(controller->gatherOfflineLogs(staging, "Error"), 61);
    EXPECT_FALSE(QFileInfo::exists(scriptDirectory + "/Error_" + kArchive));
    EXPECT_EQ(journal(), QStringList());
    EXPECT_TRUE(sim->controller().blobs().keys("tmp").empty());
    EXPECT_EQ(leftovers(), QStringList());
}

// Collects as the real one does, then lets no file grow to a chunk's size.
class CChunkFileLimit : public CKOLLogCollector
{
public:
    bool isDebrandedKOL(const QString &directory) override { return CNVKOLAdapter::isDebrandedKOL(directory); }
    bool gatherlogs(const QString &name, bool prefer, bool keep, const QString &directory, QString &archive,
                    bool agentLogs, bool debugLogs) override
    {
        // Collecting has to finish before the limit is set, as the archive of 20000 bytes is
        // itself larger than 8000.
        const bool ran = ::gatherlogs(name, prefer, keep, directory, archive, agentLogs, debugLogs);
        // By default this signal ends the process when a file outgrows the limit; ignored, the
        // write just fails and the code under test can react.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        // Lowers the soft limit alone. The hard limit stays, so restore can raise the soft one
        // again without special rights.
        limit.rlim_cur = 8000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return ran;
    }
    void restore() { ::setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{};
};

TEST_F(OfflineLogsTest, AChunkFileThatCannotBeMadeFailsAndReverts)
{
    start();
    CChunkFileLimit limited;
    CKOLLogCollector::install(&limited);
    script(QJsonObject{{"size", 20000}});
    const int result = controller->gatherOfflineLogs(staging, "Error");
    // The limit holds for the whole process, so it is lifted before the checks can write anything
    // to a file.
    limited.restore();
    EXPECT_EQ(result, 63);
    EXPECT_EQ(blob(kCount), "0");
    // The first chunk needs 15280 bytes and fails at the limit of 8000, so no chunk is sent and
    // the count is the one write.
    EXPECT_EQ(journal(), QStringList({"create FWU_NVKOLDETAILLOG_NCHUNKS"}));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(OfflineLogsTest, GatherLogsToControllerUploadsUnderError)
{
    start();
    CZEPOfflineLogGatherer gatherer;
    CGlobal::setOfflineLogGatherer(&gatherer);
    script(QJsonObject{{"size", 100}});
    // With the second argument false neither the script runs nor the store is touched; the same
    // call with true uploads.
    CGlobal::gatherLogsToController(QString(), false, true, false);
    EXPECT_TRUE(kol.records("gatherlogs.sh").isEmpty());
    EXPECT_EQ(journal(), QStringList());
    CGlobal::gatherLogsToController(QString(), true, true, false);
    // The gatherer is a local object, so the global pointer to it is cleared before the test ends.
    CGlobal::setOfflineLogGatherer(nullptr);
    EXPECT_EQ(blob(kCount), "1");
    EXPECT_EQ(blob("FWU_NVKOLDETAILLOG_CHUNK0"), archiveBytes(100));
    EXPECT_TRUE(QFileInfo::exists(scriptDirectory + "/Error_" + kArchive));
}

} // namespace
