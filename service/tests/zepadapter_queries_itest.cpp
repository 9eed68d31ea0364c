// The adapter's controller queries against the simulator: the version gate, the TPM state from
// the SMBIOS table, and the request lock that each query takes.
#include "zepadapter_itest_support.h"

#include <fstream>

using namespace adaptertest;
using namespace sessiontest;

namespace {

const uint16_t kStatusCommand = 0x0002;

class AdapterQueries : public CAdapterTest
{
};

TEST_F(AdapterQueries, TheControllerVersionGate)
{
    struct Row
    {
        int generation, major, minor;
        bool statusFails;
        int result;
    };
    // On generation 4 the limit lies between 2.29, which gives 25, and 2.30, which gives 0.
    // Generation 6 passes with 0.10, so that minimum does not apply to it, while generation 3
    // gives 1 even with 9.99. The last row adds the status fault to a generation that passes
    // without it.
    const Row rows[] = {
        {4, 2, 29, false, 25}, {4, 2, 30, false, 0}, {4, 3, 0, false, 0}, {5, 1, 0, false, 0},
        {6, 0, 10, false, 0},  {3, 9, 99, false, 1}, {5, 1, 40, true, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "generation " << r.generation << " " << r.major << "." << r.minor);
        ctrlsim::CConfig config = controller(Production);
        config.generation = r.generation;
        config.firmwareMajor = r.major;
        config.firmwareMinor = r.minor;
        if (r.statusFails) {
            ctrlsim::CFault fault;
            fault.action = ctrlsim::CFault::Status;
            fault.command = kStatusCommand;
            fault.code = 1;
            fault.times = 0;
            config.faults = {fault};
        }
        startWith(config);
        EXPECT_EQ(make().checkControllerVersion(), r.result);
        int generation = 0;
        float version = 0;
        if (r.result == 0) {
            EXPECT_EQ(adapter->getTeskVersion(generation, version, true), 0) << "without a session";
            EXPECT_EQ(generation, r.generation);
        }
        // Each row starts its own controller, so this one is ended here; googletest calls TearDown
        // once more after the last row.
        TearDown();
    }
}

TEST_F(AdapterQueries, TheTpmStateComesFromTheSmbiosTable)
{
    CZEPAdapter &a = make();
    EXPECT_EQ(a.getTPMState(), 1) << "no table";
    // An entry point and one OEM record of type 224 whose status byte has the enabled bit.
    std::string table(31, '\0');
    table.replace(0, 4, "_SM_");
    // The length is given because the literal holds zero bytes: without it the string would end
    // after two bytes.
    table += std::string("\xE0\x05\x00\x01\x01\x00\x00", 7);
    const QString path = root.make(QStringLiteral("/vmfs/devices/char/mem")) + QStringLiteral("/smbios");
    // The temporary stream is closed at the end of this statement, so the whole table is written
    // before the next query. The same adapter then answers 0 instead of 1, so the first answer is
    // not kept.
    std::ofstream(path.toStdString(), std::ios::binary) << table;
    EXPECT_EQ(a.getTPMState(), 0);
}

TEST_F(AdapterQueries, EachQueryNeedsTheRequestLock)
{
    // A directory in the lock file's place cannot be opened for writing, so no query gets the
    // lock.
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock")));
    CZEPAdapter &a = make();
    int generation = 0;
    float version = 0;
    QString state;
    EXPECT_EQ(a.getTPMState(), 1);
    EXPECT_EQ(a.getTeskVersion(generation, version, true), 1);
    EXPECT_EQ(a.checkControllerVersion(), 1);
    EXPECT_EQ(a.getSecurityState(state), 1);
    EXPECT_TRUE(state.isEmpty());
    // Four queries, one line each: a refused lock is not tried again.
    EXPECT_EQ(count(QStringLiteral("[ERROR] Unable to lock teskrest.lock")), 4);
    EXPECT_TRUE(requests().empty());
}

} // namespace
