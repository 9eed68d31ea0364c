/*
 * Builds SMBIOS tables by hand, writes them below a temporary root and checks what the Smbios
 * lookups return for good, cut and malformed input. In the fixture tests a SmbiosBuilder collects
 * records, install() writes them to the table path, and an Smbios object created without a path
 * finds them there. The table must be in place before a lookup that is meant to succeed, and tests
 * that change it go on with a new Smbios object. The virtual NIC search runs on top of such an
 * object and reads host interface records of type 42. The connection probe needs no table and is
 * tested against a real loopback socket.
 */
#include "smbios.h"

#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace nvsrv;
using nvsrvtest::Bytes;
using nvsrvtest::SmbiosBuilder;
using nvsrvtest::TempRoot;

namespace {

const char kTablePath[] = "/vmfs/devices/char/mem/smbios";
const Bytes kServiceV4 = {192, 168, 1, 10};
const Bytes kServiceV6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class SmbiosTest : public ::testing::Test
{
protected:
    // `length` counts table bytes, without the entry point in front of them. A value below the
    // table size leaves a file that breaks off inside a record; the default writes the table
    // whole.
    void install(const SmbiosBuilder &builder, size_t length = SIZE_MAX)
    {
        builder.write(m_root.host(kTablePath), length);
    }
    // GoogleTest creates a new fixture object for each test, so a test starts with its own root.
    // Tests that expect a missing table at first depend on this.
    TempRoot m_root;
};

// A protocol record of the host interface: type, data length and data.
Bytes protocolRecord(uint8_t type, const Bytes &data)
{
    // The length field is one byte, so `data` must not exceed 255 bytes. The longest data used
    // here has 92.
    Bytes record = {type, static_cast<uint8_t>(data.size())};
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

// The Redfish-over-IP data part of nvsrvtest::hostInterface.
Bytes redfishData(uint8_t format, const Bytes &address, uint16_t port, size_t length = 92)
{
    Bytes formatted = nvsrvtest::hostInterface(format, address, port, length);
    // Skips 11 bytes of interface fields, the last being the protocol count, and the 2 bytes of
    // protocol type and length. What remains starts at the data itself, ready to be wrapped again
    // by protocolRecord().
    return Bytes(formatted.begin() + 13, formatted.end());
}

// A network host interface with the given protocol records.
Bytes hostInterfaceWith(const std::vector<Bytes> &protocols, uint8_t count = 0xFF)
{
    // The second byte, 8, is the length of the interface data: the device type 2 and the seven
    // zeros after it. The protocol count follows directly. A `count` of 0xFF stands for the real
    // number of records, so any other value can contradict what the record holds.
    Bytes formatted = {0x40, 8, 2, 0, 0, 0, 0, 0, 0, 0,
                       count == 0xFF ? static_cast<uint8_t>(protocols.size()) : count};
    for (const Bytes &p : protocols)
        formatted.insert(formatted.end(), p.begin(), p.end());
    return formatted;
}

} // namespace

TEST_F(SmbiosTest, TableFileSizeLimits)
{
    SmbiosBuilder builder;
    // This record takes 31 bytes: 4 of header, 20 of data, 6 for "Maker" with its zero and 1 to
    // end the string set. The padding is then 65535 - 31 - 31 = 65473 bytes, which makes the file
    // exactly 65535 bytes long.
    builder.add(1, Bytes(20, 0), {"Maker"});
    // Padding after the records: a zero-length header ends the walk.
    builder.addRaw(Bytes(65535 - 31 - builder.table().size(), 0));
    install(builder);
    Smbios largest(true);
    EXPECT_NE(largest.FindRecord(1), nullptr);

    // One more byte makes 65536. The record at the front is still intact, but the file is refused
    // as a whole and not read up to the limit.
    builder.addRaw({0});
    install(builder);
    Smbios tooLarge(true);
    EXPECT_EQ(tooLarge.FindRecord(1), nullptr);

    // The lower limit: 31 bytes are the entry point with no table behind it.
    nvsrvtest::writeFile(m_root.host(kTablePath), Bytes(31, 0));
    Smbios entryPointOnly(true);
    EXPECT_EQ(entryPointOnly.FindRecord(1), nullptr);

    ::unlink(m_root.host(kTablePath).c_str());
    Smbios missing;
    EXPECT_EQ(missing.FindRecord(1), nullptr);
    EXPECT_EQ(missing.GetTpmStatus(), 0);
}

TEST_F(SmbiosTest, EmptyTableIsLoadedAgainOnTheNextLookup)
{
    // No table is installed yet, so the first lookup fails. The same object must find the board
    // afterwards, which shows that a failed load is not remembered as a final result.
    Smbios smbios;
    EXPECT_EQ(smbios.FindRecord(2), nullptr);
    install(SmbiosBuilder().add(2, Bytes(4, 0), {"Board"}));
    EXPECT_NE(smbios.FindRecord(2), nullptr);
}

TEST_F(SmbiosTest, RecordsStringsAndHandles)
{
    SmbiosBuilder builder;
    // Data starts at offset 4, after the header, so the string numbers 1, 2 and 3 sit at offsets
    // 4, 5 and 8. The record is 9 bytes long, which puts offset 9 just past its end.
    builder.add(0, {1, 2, 0, 0, 3}, {"Vendor", "1.2.3", "01/02/2024"}, 0x10)
        .add(17, {}, {}, 0x20)
        .add(17, {0x55}, {"DIMM B"}, 0x21)
        .add(17, {}, {}, 0x22)
        .add(127, {}, {}, 0x7F);
    install(builder);
    Smbios smbios;
    const uint8_t *bios = smbios.FindRecord(0);
    ASSERT_NE(bios, nullptr);
    EXPECT_STREQ(smbios.GetString(bios, 1).CStr(), "Vendor");
    EXPECT_STREQ(smbios.GetString(bios, 3).CStr(), "01/02/2024");
    // String numbers count from 1. Number 0 means no string, and 4 is past the last of the three;
    // both give an empty text, as does a null record.
    EXPECT_STREQ(smbios.GetString(bios, 0).CStr(), "");
    EXPECT_STREQ(smbios.GetString(bios, 4).CStr(), "");
    EXPECT_STREQ(smbios.GetString(nullptr, 1).CStr(), "");
    EXPECT_STREQ(smbios.GetRecordString(0, 4).CStr(), "Vendor");
    EXPECT_STREQ(smbios.GetRecordString(0, 5).CStr(), "1.2.3");
    EXPECT_STREQ(smbios.GetRecordString(0, 8).CStr(), "01/02/2024");
    EXPECT_STREQ(smbios.GetRecordString(0, 9).CStr(), "");   // beyond the record
    EXPECT_EQ(smbios.GetRecordByte(0, 6), 0);

    EXPECT_EQ(smbios.GetRecordCount(17), 3u);
    EXPECT_EQ(smbios.FindRecord(17, 1), smbios.FindRecordByHandle(0x21));
    EXPECT_STREQ(smbios.GetString(smbios.FindRecord(17, 1), 1).CStr(), "DIMM B");
    EXPECT_EQ(smbios.FindRecord(17, 3), nullptr);
    // Type 0 is in the table, so this lookup would succeed if 256 were cut down to a byte.
    EXPECT_EQ(smbios.FindRecord(256), nullptr);
    EXPECT_EQ(smbios.FindRecordByHandle(0x99), nullptr);
    Buffer records = smbios.GetRecords(17);
    ASSERT_EQ(records.Count<const uint8_t *>(), 3u);
    EXPECT_EQ(records.Elements<const uint8_t *>()[2], smbios.FindRecordByHandle(0x22));
    // The end-of-table record can be looked up like the others.
    EXPECT_NE(smbios.FindRecord(127), nullptr);
}

TEST_F(SmbiosTest, TruncatedAndMalformedTablesEndTheWalk)
{
    SmbiosBuilder builder;
    // The third record takes 21 bytes: 14 formatted, 6 for "Three" with its zero and 1 to end the
    // set. Cutting 1 byte removes that last zero, cutting 10 leaves 11 of the 14 formatted bytes,
    // and cutting 19 leaves 2 of the 4 header bytes. The first two records stay whole in each
    // case.
    builder.add(1, Bytes(20, 0), {"One"}).add(2, Bytes(4, 0), {"Two"}).add(3, Bytes(10, 0), {"Three"});
    const size_t whole = builder.table().size();
    struct Case
    {
        const char *name;
        size_t length;
        bool third;
    } cases[] = {
        {"whole", whole, true},
        {"string set cut", whole - 1, false},
        {"formatted area cut", whole - 10, false},
        {"header cut", whole - 19, false},
    };
    for (const Case &c : cases) {
        install(builder, c.length);
        Smbios smbios(true);
        EXPECT_NE(smbios.FindRecord(1), nullptr) << c.name;
        EXPECT_NE(smbios.FindRecord(2), nullptr) << c.name;
        EXPECT_EQ(smbios.FindRecord(3) != nullptr, c.third) << c.name;
    }

    // A record whose length is below 4 stops the walk; nothing after it is seen.
    SmbiosBuilder shortRecord;
    shortRecord.add(1, Bytes(20, 0), {"One"}).addRaw({9, 2, 0, 0, 0, 0}).add(3, Bytes(10, 0));
    install(shortRecord);
    Smbios smbios(true);
    EXPECT_NE(smbios.FindRecord(1), nullptr);
    EXPECT_EQ(smbios.FindRecord(9), nullptr);
    EXPECT_EQ(smbios.FindRecord(3), nullptr);

    // A length that runs past the table.
    install(SmbiosBuilder().addRaw({4, 200, 0, 0, 1, 2, 0, 0}));
    Smbios overlong(true);
    EXPECT_EQ(overlong.FindRecord(4), nullptr);
}

TEST_F(SmbiosTest, TpmBitsOfType224)
{
    struct Case
    {
        uint8_t status;
        bool enabled;
        bool indicated;
    } cases[] = {{0, false, false}, {1, true, true}, {2, false, true}, {3, true, true}, {4, false, false},
                 {5, true, true}};
    for (const Case &c : cases) {
        // The subtype is the low half of the byte at offset 6, so 0x13 gives 3.
        install(SmbiosBuilder().add(224, {c.status, 0, 0x13}));
        Smbios smbios;
        EXPECT_EQ(smbios.IsTpmModuleEnabled(), c.enabled) << int(c.status);
        EXPECT_EQ(smbios.IsTpmModuleIndicated(), c.indicated) << int(c.status);
        EXPECT_EQ(smbios.IsTpmStatusBitSet(2), (c.status & 4) != 0) << int(c.status);
        EXPECT_EQ(smbios.GetTpmSubtype(), 3);
        EXPECT_TRUE(smbios.IsTpmSubtype3());
    }
    install(SmbiosBuilder().add(224, {1, 0}));   // length 6: no subtype byte
    Smbios shortRecord;
    EXPECT_TRUE(shortRecord.IsTpmModuleEnabled());
    EXPECT_EQ(shortRecord.GetTpmSubtype(), 0);
    install(SmbiosBuilder().add(1, Bytes(20, 0)));
    Smbios none;
    EXPECT_FALSE(none.IsTpmModuleEnabled());
    EXPECT_FALSE(none.IsTpmModuleIndicated());
}

TEST_F(SmbiosTest, OemAndStandardAccessors)
{
    Bytes system(21, 0);
    // Puts 1 to 16 at record offsets 8 to 23. The expected hex text shows that the UUID bytes come
    // back in stored order, with no group swapped.
    for (int i = 0; i < 16; ++i)
        system[4 + i] = static_cast<uint8_t>(i + 1);
    Bytes bios(20, 0);
    bios[16] = 2;    // offset 20: major
    bios[17] = 5;    // offset 21: minor
    Bytes oem193(24, 0);
    oem193[2] = 3;   // offset 6: string 3
    oem193[5] = 2;   // offset 9: string 2
    oem193[6] = 0x34;
    oem193[7] = 0x12;   // offset 10-11: version of entry 0
    oem193[8] = 0x78;
    oem193[9] = 0x56;   // offset 12-13: version of entry 1
    oem193[19] = 1;  // offset 23: string 1 names entry 1
    Bytes entry229(4 + 32, 0);
    const uint8_t tagA[] = {'A', 'B', 'C', 'D'};
    const uint8_t tagB[] = {4, 3, 2, 1};
    std::memcpy(&entry229[0], tagA, 4);
    std::memcpy(&entry229[16], tagB, 4);

    SmbiosBuilder builder;
    builder.add(0, bios, {"Vendor"})
        .add(1, system, {"Maker"})
        .add(193, oem193, {"ROM name", "Option", "Board rev"})
        .add(195, {0, 0xAB, 0}, {"code"})
        .add(216, {9, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11})
        .add(216, {8, 0, 1, 0, 0, 0, 0x01, 0x02}, {"Firmware A"})
        .add(216, {1, 0, 0, 1}, {"v2.71 build"})
        .add(229, entry229);
    install(builder);
    Smbios smbios;

    uint8_t uuid[16];
    smbios.GetSystemUuid(uuid);
    EXPECT_EQ(nvsrvtest::toHex(uuid, 16), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(smbios.GetOem195Code(), 0xAB);
    // The text is made from the code, not taken from the record's string "code", which no byte of
    // the record refers to.
    EXPECT_STREQ(smbios.GetOem195CodeText().CStr(), "!00AB");

    Text name;
    uint16_t version = 0;
    // Type 193 also has a version for entry 0, 0x1234, but the type 216 record wins. Its version
    // bytes 01 02 are read high byte first, whereas type 193 stores 78 56 for 0x5678.
    ASSERT_TRUE(smbios.GetFirmwareEntry(0, name, version));
    EXPECT_STREQ(name.CStr(), "Firmware A");
    EXPECT_EQ(version, 0x0102);
    ASSERT_TRUE(smbios.GetFirmwareEntry(1, name, version));   // from type 193
    EXPECT_STREQ(name.CStr(), "ROM name");
    EXPECT_EQ(version, 0x5678);
    EXPECT_FALSE(smbios.GetFirmwareEntry(6, name, version));
    EXPECT_EQ(smbios.GetOem216Count(8), 1u);
    // The argument is matched against the first data byte of type 216 records, not the record
    // type, so 216 finds nothing.
    EXPECT_EQ(smbios.GetOem216Records(216).Length(), 0u);

    // Only the number is taken out of "v2.71 build". It also takes precedence over version 2.5 of
    // the BIOS record.
    EXPECT_STREQ(smbios.GetFirmwareText(1).CStr(), "2.71");
    // The groups start at offset 9, so the byte 0x12 before them is left out.
    EXPECT_STREQ(smbios.GetFirmwareText(9).CStr(), "3456.789a.bcde.f011");
    EXPECT_STREQ(smbios.GetFirmwareText(3).CStr(), "Board rev");   // from type 193
    EXPECT_STREQ(smbios.GetFirmwareText(4).CStr(), "Option");

    // The data has 36 bytes: two entries of 16 and a rest of 4, which is not counted as an entry.
    EXPECT_EQ(smbios.GetOem229Entries().Count<const uint8_t *>(), 2u);
    // The bytes 41 42 43 44 read as a little-endian number give 0x44434241. The second tag, 04 03
    // 02 01, matches only when read high byte first, so the search has to accept both orders.
    const uint8_t *a = smbios.FindOem229Entry(0x44434241);
    const uint8_t *b = smbios.FindOem229Entry(0x04030201);   // stored the other way round
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(smbios.FindOem229Entry(0x11111111), nullptr);
}

TEST_F(SmbiosTest, FirmwareVersionFallsBackToTheBiosRecord)
{
    Bytes bios(20, 0);
    bios[16] = 3;
    bios[17] = 7;
    install(SmbiosBuilder().add(0, bios, {"Vendor"}).add(216, {1, 0, 0, 1}, {"no version here"}));
    Smbios smbios;
    // The type 216 string holds no number, so major 3 and minor 7 of the BIOS record are used, the
    // minor padded to two digits.
    EXPECT_STREQ(smbios.GetFirmwareText(1).CStr(), "3.07");
    Text name;
    uint16_t version;
    EXPECT_FALSE(smbios.GetFirmwareEntry(0, name, version));
}

TEST_F(SmbiosTest, VirtualNicRecordTable)
{
    const Bytes goodV4 = protocolRecord(4, redfishData(1, kServiceV4, 8443));
    const Bytes goodV6 = protocolRecord(4, redfishData(2, kServiceV6, 443));
    const Bytes shortData = protocolRecord(4, redfishData(1, kServiceV4, 443, 91));
    const Bytes otherProtocol = protocolRecord(2, Bytes(10, 0));
    struct Case
    {
        const char *name;
        Bytes formatted;
        bool found;
        // The message is expected only once the interface itself has been accepted and its
        // protocols hold no usable IPv4 entry. An interface refused earlier, for its type, device
        // type or data length, is passed over without it.
        bool logsNoIPv4;
    } cases[] = {
        {"IPv4", hostInterfaceWith({goodV4}), true, false},
        {"IPv6 only", hostInterfaceWith({goodV6}), false, true},
        {"data of 91 bytes", hostInterfaceWith({shortData}), false, true},
        {"IPv4 after others", hostInterfaceWith({otherProtocol, goodV6, goodV4}), true, false},
        {"count beyond the record", hostInterfaceWith({goodV6}, 9), false, true},
        {"protocol longer than the record", hostInterfaceWith({{4, 200, 1, 2, 3}}), false, true},
        {"not network", nvsrvtest::hostInterface(1, kServiceV4, 443, 92, 0x41), false, false},
        {"device type 3", nvsrvtest::hostInterface(1, kServiceV4, 443, 92, 0x40, 3), false, false},
        {"interface data below 8", {0x40, 7, 2, 0, 0, 0, 0, 0, 0, 1}, false, false},
    };
    int run = 0;
    for (const Case &c : cases) {
        install(SmbiosBuilder().add(1, Bytes(20, 0)).add(42, c.formatted));
        // A separate log file for each case keeps a message of an earlier case from satisfying
        // this one.
        nvsrvtest::DebugCapture log(m_root.path() + "/debug" + std::to_string(++run) + ".log");
        Smbios smbios;
        Tesk::VNIC::RedfishIP found = {};
        EXPECT_EQ(Tesk::VNIC::FindRedfishIPv4(smbios, found), c.found) << c.name;
        EXPECT_EQ(log.text().find("Tesk::VNIC::Exists: No IPv4 protocol\n") != std::string::npos, c.logsNoIPv4)
            << c.name;
        if (c.found) {
            EXPECT_EQ(found.record, smbios.FindRecord(42)) << c.name;
            EXPECT_EQ(found.data[51], 1) << c.name;
            // The port is stored low byte first: 0xFB | 0x20 << 8 = 8443. The IPv6 entry uses 443,
            // so picking the wrong protocol record in the mixed case would show here.
            EXPECT_EQ(found.data[84] | (found.data[85] << 8), 8443) << c.name;
        }
    }
    install(SmbiosBuilder().add(1, Bytes(20, 0)));
    Smbios without;
    Tesk::VNIC::RedfishIP found = {};
    EXPECT_FALSE(Tesk::VNIC::FindRedfishIPv4(without, found));
}

TEST(VirtualNicProbe, OpenAndClosedLoopbackPorts)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one at bind() and getsockname() has to read it
    // back.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    const uint16_t port = ntohs(address.sin_port);

    // Nothing calls accept(); the kernel completes the connection from the listen queue. Closing
    // the listener then makes the same port refuse, so the two results differ only by the
    // listener.
    EXPECT_TRUE(Tesk::VNIC::ProbeConnection("127.0.0.1", port, 10000));
    ::close(listener);
    EXPECT_FALSE(Tesk::VNIC::ProbeConnection("127.0.0.1", port, 10000));
    EXPECT_FALSE(Tesk::VNIC::ProbeConnection("not an address", port, 10000));
}
