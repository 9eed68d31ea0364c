// The virtual NIC and the TPM flags over the process-wide SMBIOS instance, whose state lives
// for the whole process: one road per process (the death test runs in a child of its own).
#include "smbios.h"

#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using nvsrvtest::SmbiosBuilder;
using nvsrvtest::TempRoot;

namespace {

const char kTablePath[] = "/vmfs/devices/char/mem/smbios";

// A listening loopback socket on a free port.
int listenOnLoopback(uint16_t &port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return listener;
}

} // namespace

TEST(VirtualNicDeathTest, RecordPortZeroIsReturnedAsIs)
{
    TempRoot root;
    SmbiosBuilder().add(42, nvsrvtest::hostInterface(1, {127, 0, 0, 1}, 0)).write(root.host(kTablePath));
    EXPECT_EXIT(std::exit(Tesk::VNIC::Exists() && Tesk::VNIC::GetPort() == 0 ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
}

TEST(VirtualNic, FromNoTableToAReadyAndThenClosedService)
{
    TempRoot root;
    EXPECT_FALSE(Tesk::VNIC::Exists());
    EXPECT_EQ(Tesk::VNIC::GetPort(), 443);
    EXPECT_STREQ(Tesk::VNIC::GetAddress().CStr(), "");
    EXPECT_EQ(Tesk::VNIC::GetAvailability(), nvsrv::NVSRV_RC_NotFound);
    EXPECT_FALSE(Tesk::VNIC::ReadyToUse(false));
    EXPECT_FALSE(nvsrv::IsTpmModuleEnabled());
    EXPECT_FALSE(nvsrv::IsTpmModuleIndicated());

    // The table appears: the empty instance loads it on the next lookup.
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    SmbiosBuilder()
        .add(1, nvsrvtest::Bytes(20, 0), {"Maker"})
        .add(42, nvsrvtest::hostInterface(1, {127, 0, 0, 1}, port, 94))
        .add(224, {2, 0, 0})
        .write(root.host(kTablePath));
    ASSERT_TRUE(Tesk::VNIC::Exists());
    EXPECT_STREQ(Tesk::VNIC::GetAddress().CStr(), "127.0.0.1");
    EXPECT_STREQ(Tesk::VNIC::GetHostAddress().CStr(), "169.254.0.2");
    EXPECT_STREQ(Tesk::VNIC::GetHostName().CStr(), "bmc");
    EXPECT_EQ(Tesk::VNIC::GetPort(), port);
    EXPECT_FALSE(nvsrv::IsTpmModuleEnabled());
    EXPECT_TRUE(nvsrv::IsTpmModuleIndicated());

    nvsrvtest::DebugCapture log(root.path() + "/debug.log");
    EXPECT_TRUE(Tesk::VNIC::ReadyToUse(true));
    EXPECT_EQ(Tesk::VNIC::GetAvailability(), 0);
    ::close(listener);
    EXPECT_TRUE(Tesk::VNIC::ReadyToUse(false));   // checked once, unless forced
    EXPECT_FALSE(Tesk::VNIC::ReadyToUse(true));
    EXPECT_EQ(Tesk::VNIC::GetAvailability(), nvsrv::NVSRV_RC_NotSupported);
    const std::string text = log.text();
    EXPECT_NE(text.find("Tesk::VNIC::ReadyToUse: Checking VNIC\n"), std::string::npos);
    EXPECT_NE(text.find("Tesk::VNIC::ReadyToUse: VNIC is ready\n"), std::string::npos);
    EXPECT_NE(text.find("Tesk::VNIC::ReadyToUse: Can't connect using VNIC!\n"), std::string::npos);
}

TEST(VirtualNic, AReloadOfTheTableKeepsTheNicThatWasFound)
{
    TempRoot root;
    SmbiosBuilder().add(42, nvsrvtest::hostInterface(1, {127, 0, 0, 1}, 8443)).write(root.host(kTablePath));
    ASSERT_TRUE(Tesk::VNIC::Exists()); // this table's NIC, or the one an earlier test of the process found
    const std::string address = Tesk::VNIC::GetAddress().CStr();
    const uint16_t port = Tesk::VNIC::GetPort();
    SmbiosBuilder().add(42, nvsrvtest::hostInterface(1, {10, 1, 2, 3}, 443)).write(root.host(kTablePath));
    ASSERT_TRUE(nvsrv::Smbios::Instance().Load()); // frees the table the NIC was found in
    EXPECT_EQ(Tesk::VNIC::GetAddress().CStr(), address);
    EXPECT_EQ(Tesk::VNIC::GetPort(), port);
}
