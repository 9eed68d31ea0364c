// SMBIOS reader, the controller's virtual NIC and the trusted-module flags.
#include "smbios.h"

#include "hostroot/hostroot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvsrv {

namespace {

// Copies the firmware's table into memory, walks it record by record, and answers lookups by type,
// handle or OEM identifier with pointers into that copy. Lookups load the table on demand, and the
// field getters build on them, checking a record's length byte before they read a field. A reload
// frees the copy, so record pointers from before it must not be used afterwards. The virtual NIC
// functions search the process-wide table for a Redfish host interface, keep their own copy of its
// data and probe its address by TCP, remembering the outcome until a forced check.
const char s_tablePath[] = "/vmfs/devices/char/mem/smbios";
// The file: a 31-byte entry point, then the structure table.
constexpr size_t kEntryPointSize = 31;
// One byte more than the entry point, so the subtraction in Load leaves at least one byte of
// table.
constexpr size_t kMinFileSize = 32;
constexpr size_t kMaxFileSize = 65535;

uint16_t read16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint16_t read16BigEndian(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The whole file, at most max + 1 bytes; false when it does not open.
bool readFile(const std::string &path, Buffer &bytes, size_t max)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Room for one byte beyond max lets the caller tell an oversized file from one that just fits:
    // a 70000-byte file yields 65536 bytes, which Load refuses.
    bytes.SetLength(max + 1);
    size_t total = 0;
    while (total <= max) {
        ssize_t got = ::read(fd, bytes.Data() + total, max + 1 - total);
        // An interrupted read is not the end of the file, so it is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.SetLength(total);
    return true;
}

} // namespace

Smbios::Smbios(bool load) : m_table(nullptr), m_tableLength(0), m_recordCount(0), m_typeIndex()
{
    if (load)
        Load();
}

Smbios::~Smbios()
{
    release();
}

Smbios &Smbios::Instance()
{
    // Built without loading, so the file is not read until a lookup needs it.
    static Smbios instance(false);
    return instance;
}

// Besides freeing the copy this clears the type index, whose entries point into it, and sets the
// count to 0, which makes the next lookup load again.
void Smbios::release()
{
    FreeMemory(m_table);
    m_table = nullptr;
    m_tableLength = 0;
    m_recordCount = 0;
    std::memset(m_typeIndex, 0, sizeof(m_typeIndex));
}

bool Smbios::Load()
{
    release();
    // Physical memory is not readable on this platform: the table file is the only source.
    Buffer file;
    if (!readFile(vyn::hostPath(s_tablePath), file, kMaxFileSize))
        return false;
    if (file.Length() < kMinFileSize || file.Length() > kMaxFileSize)
        return false;
    // The entry point is skipped, not parsed; the table's length follows from the file's size
    // alone. A 1031-byte file gives a table of 1000 bytes.
    m_tableLength = static_cast<uint32_t>(file.Length() - kEntryPointSize);
    m_table = static_cast<uint8_t *>(AllocateMemory(m_tableLength));
    std::memcpy(m_table, file.Data() + kEntryPointSize, m_tableLength);

    size_t offset = 0;
    for (;;) {
        size_t end = nextOffset(offset);
        if (end == 0)
            break;
        const uint8_t *record = m_table + offset;
        // The first record of a type is where searches for that type start; later ones are reached
        // by walking on from it.
        if (!m_typeIndex[record[0]])
            m_typeIndex[record[0]] = record;
        ++m_recordCount;
        // A record that ends exactly with the table is counted and closes the walk. One that is
        // not whole stops it earlier, and the records before it stay usable.
        if (end >= m_tableLength)
            break;
        offset = end;
    }
    if (m_recordCount == 0)
        release();
    return m_recordCount != 0;
}

// Where the record at offset ends (after its string set), or 0 when it is not whole: shorter
// than its 4-byte header, beyond the table, or with a string set that does not end in it.
size_t Smbios::nextOffset(size_t offset) const
{
    if (offset + 4 > m_tableLength)
        return 0;
    const size_t length = m_table[offset + 1];
    if (length < 4 || offset + length > m_tableLength)
        return 0;
    // Two zero bytes end the string set, also when it is empty. A 24-byte record at offset 0 with
    // the one string "AB" has them at 26 and 27, so the next record starts at 28.
    for (size_t p = offset + length; p + 1 < m_tableLength; ++p) {
        if (m_table[p] == 0 && m_table[p + 1] == 0)
            return p + 2;
    }
    return 0;
}

const uint8_t *Smbios::next(const uint8_t *record) const
{
    // Checks the following record as well, so the walk stops at the same place as the one in Load
    // and callers can read a 4-byte header from what they get.
    size_t end = nextOffset(static_cast<size_t>(record - m_table));
    if (end == 0 || end >= m_tableLength || nextOffset(end) == 0)
        return nullptr;
    return m_table + end;
}

bool Smbios::contains(const uint8_t *record) const
{
    return record && m_table && record >= m_table && record < m_table + m_tableLength;
}

void Smbios::ensureLoaded()
{
    // A failed load leaves the count at 0, so the next lookup reads the file again.
    if (m_recordCount == 0)
        Load();
}

const uint8_t *Smbios::FindRecord(unsigned type, unsigned index)
{
    // The type is one byte in a record, and the index has just 256 slots.
    if (type > 255)
        return nullptr;
    ensureLoaded();
    for (const uint8_t *r = m_typeIndex[type]; r; r = next(r)) {
        // The index counts down on records of the wanted type alone, as the type test comes first.
        // With index 1 the first match lowers it to 0 and the second is returned.
        if (r[0] == type && index-- == 0)
            return r;
    }
    return nullptr;
}

const uint8_t *Smbios::FindRecordByHandle(uint16_t handle)
{
    ensureLoaded();
    // Handles have no index, so this walks from the start of the table.
    for (const uint8_t *r = m_recordCount ? m_table : nullptr; r; r = next(r)) {
        if (read16(r + 2) == handle)
            return r;
    }
    return nullptr;
}

unsigned Smbios::GetRecordCount(unsigned type)
{
    unsigned count = 0;
    while (FindRecord(type, count))
        ++count;
    return count;
}

// The list holds pointers into the table, not copies of records, and goes stale with a reload.
Buffer Smbios::GetRecords(unsigned type)
{
    Buffer list;
    if (type > 255)
        return list;
    ensureLoaded();
    for (const uint8_t *r = m_typeIndex[type]; r; r = next(r)) {
        if (r[0] == type)
            list.Add(r);
    }
    return list;
}

Text Smbios::GetString(const uint8_t *record, unsigned number) const
{
    if (number == 0 || !contains(record))
        return Text();
    // The walk checked that the string set ends within the table.
    const char *s = reinterpret_cast<const char *>(record + record[1]);
    // The strings follow the formatted fields, each closed by a zero byte. An empty one marks the
    // end of the set, so a number beyond the last string leaves the loop.
    for (unsigned i = 1; *s; ++i) {
        if (i == number)
            return Text(s);
        s += std::strlen(s) + 1;
    }
    return Text();
}

Text Smbios::GetRecordString(unsigned type, unsigned offset, unsigned index)
{
    const uint8_t *r = FindRecord(type, index);
    if (!r || r[1] <= offset)
        return Text();
    return GetString(r, r[offset]);
}

uint8_t Smbios::GetRecordByte(unsigned type, unsigned offset)
{
    const uint8_t *r = FindRecord(type);
    // A result of 0 can mean a missing record, a short one or a stored 0; callers can't tell these
    // apart.
    return r && r[1] > offset ? r[offset] : 0;
}

void Smbios::GetSystemUuid(uint8_t uuid[16])
{
    const uint8_t *r = FindRecord(1);
    // The UUID fills bytes 8 to 23, hence the minimum of 24. The bytes are copied in table order,
    // without any swapping.
    if (r && r[1] >= 24)
        std::memcpy(uuid, r + 8, 16);
    else
        std::memset(uuid, 0, 16);
}

uint8_t Smbios::GetOem195Code()
{
    const uint8_t *r = FindRecord(195);
    return r && r[1] > 6 ? r[5] : 0;
}

Text Smbios::GetOem195CodeText()
{
    Text text;
    if (uint8_t code = GetOem195Code())
        text.Format("!%04X", code);
    return text;
}

const uint8_t *Smbios::FindOem216(uint16_t identifier, unsigned index)
{
    for (unsigned i = 0; const uint8_t *r = FindRecord(216, i); ++i) {
        // The length test guards the two identifier bytes at 4 and 5. As in FindRecord, the index
        // drops on matching records alone.
        if (r[1] > 5 && read16(r + 4) == identifier && index-- == 0)
            return r;
    }
    return nullptr;
}

unsigned Smbios::GetOem216Count(uint16_t identifier)
{
    unsigned count = 0;
    while (FindOem216(identifier, count))
        ++count;
    return count;
}

Buffer Smbios::GetOem216Records(uint16_t identifier)
{
    Buffer list;
    for (unsigned i = 0; const uint8_t *r = FindOem216(identifier, i); ++i)
        list.Add(r);
    return list;
}

bool Smbios::GetFirmwareEntry(unsigned index, Text &name, uint16_t &version)
{
    if (const uint8_t *r = FindOem216(8, index)) {
        // A type-216 record that is too short for its version bytes 10 and 11 ends the lookup;
        // type 193 is consulted just when no such record exists. On failure name and version stay
        // untouched.
        if (r[1] <= 11)
            return false;
        name = GetString(r, r[6]);
        version = read16BigEndian(r + 10);
        return true;
    }
    const uint8_t *oem = FindRecord(193);
    // Six entries fit: string numbers at bytes 22 to 27 and versions in pairs from byte 10. Index
    // 5 reads its name number at 27 and its version at 20.
    if (index > 5 || !oem || oem[1] < 28)
        return false;
    name = GetString(oem, oem[22 + index]);
    // Low byte first here, whereas the type-216 version is stored high byte first.
    version = read16(oem + 10 + 2 * index);
    return true;
}

Text Smbios::GetFirmwareText(uint16_t identifier)
{
    const uint8_t *r = FindOem216(identifier);
    Text own = r && r[1] > 7 ? GetString(r, r[7]) : Text();
    switch (identifier) {
    case 3:
        return own.IsEmpty() ? GetRecordString(193, 6) : own;
    case 4:
        return own.IsEmpty() ? GetRecordString(193, 9) : own;
    case 1: {
        // "vX.YY ..." gives "X.YY".
        const char *s = own.CStr();
        // For "v2.10 x" the tests match at positions 0, 2 and 5, and the four characters from
        // position 1 give "2.10". Text in another form falls through to the type-0 record.
        if (own.Length() >= 6 && s[0] == 'v' && s[2] == '.' && s[5] == ' ')
            return Text(s + 1, 4);
        const uint8_t *firmware = FindRecord(0);
        Text text;
        // Major 0 and 255 are taken as no release number, giving an empty text. Bytes 2 and 5 give
        // "2.05".
        if (firmware && firmware[1] >= 22 && firmware[20] >= 1 && firmware[20] <= 254)
            text.Format("%d.%02d", firmware[20], firmware[21]);
        return text;
    }
    case 9: {
        Text text;
        // The four groups take bytes 9 to 16, so the record must be at least 17 long.
        if (r && r[1] > 16)
            text.Format("%04x.%04x.%04x.%04x", read16BigEndian(r + 9), read16BigEndian(r + 11),
                        read16BigEndian(r + 13), read16BigEndian(r + 15));
        return text;
    }
    default:
        return own;
    }
}

const uint8_t *Smbios::FindOem229Entry(uint32_t tag)
{
    // The tag matches in either byte order: 0x11223344 also finds an entry that reads as
    // 0x44332211.
    const uint32_t swapped = __builtin_bswap32(tag);
    Buffer entries = GetOem229Entries();
    for (size_t i = 0; i < entries.Count<const uint8_t *>(); ++i) {
        const uint8_t *entry = entries.Elements<const uint8_t *>()[i];
        const uint32_t value = read32(entry);
        // The entry points into the table, not into the local list, so it outlives this call.
        if (value == tag || value == swapped)
            return entry;
    }
    return nullptr;
}

Buffer Smbios::GetOem229Entries()
{
    Buffer list;
    const uint8_t *r = FindRecord(229);
    if (!r || r[1] < 4)
        return list;
    // A remainder shorter than 16 bytes is ignored: lengths 36 and 40 both give 2 entries.
    const unsigned count = (r[1] - 4u) / 16u;
    for (unsigned i = 0; i < count; ++i)
        list.Add(static_cast<const uint8_t *>(r + 4 + 16 * i));
    return list;
}

uint8_t Smbios::GetTpmStatus()
{
    return GetRecordByte(224, 4);
}

bool Smbios::IsTpmStatusBitSet(unsigned bit)
{
    // The bound keeps the shift within the status byte; a higher bit number reads as not set.
    return bit < 8 && (GetTpmStatus() >> bit) & 1;
}

bool Smbios::IsTpmModuleEnabled()
{
    return IsTpmStatusBitSet(0);
}

bool Smbios::IsTpmModuleIndicated()
{
    // Either of the two low bits is enough, so a status of 2 is indicated but not enabled.
    return (GetTpmStatus() & 0x3) != 0;
}

uint8_t Smbios::GetTpmSubtype()
{
    return GetRecordByte(224, 6) & 0xF;
}

bool Smbios::IsTpmSubtype3()
{
    return GetTpmSubtype() == 3;
}

bool IsTpmModuleEnabled()
{
    return Smbios::Instance().IsTpmModuleEnabled();
}

bool IsTpmModuleIndicated()
{
    return Smbios::Instance().IsTpmModuleIndicated();
}

} // namespace nvsrv

namespace Tesk {
namespace VNIC {

namespace {

// Offsets within the Redfish-over-IP protocol data.
constexpr size_t kHostAddressFormat = 17;
constexpr size_t kHostAddress = 18;
constexpr size_t kServiceAddressFormat = 51;
constexpr size_t kServiceAddress = 52;
constexpr size_t kServicePort = 84;
constexpr size_t kHostNameLength = 90;
constexpr size_t kHostName = 91;
// Reaches one byte into the host name, so every fixed field lies within accepted data and
// GetHostName can subtract without going below 1.
constexpr size_t kMinDataLength = 92;
constexpr uint8_t kNetworkHostInterface = 0x40;
constexpr uint8_t kRedfishOverIP = 4;
constexpr int kProbeTimeoutMs = 10000;

// A copy of the protocol data of the virtual NIC once found: a later reload of the table
// frees the records it came from.
struct FoundNic
{
    bool exists;
    uint8_t dataLength;
    uint8_t data[255];
};
FoundNic s_found = {false, 0, {}};
// Whether a check has been made, kept apart from its result in s_ready so that a negative answer
// is remembered too.
bool s_checked = false;
bool s_ready = false;

// Format 1 is IPv4 and reads 4 bytes, format 2 is IPv6 and reads 16; another format gives an empty
// text.
nvsrv::Text formatAddress(uint8_t format, const uint8_t *address)
{
    nvsrv::Text text;
    if (format == 1) {
        text.Format("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    } else if (format == 2) {
        char buffer[INET6_ADDRSTRLEN];
        text.Assign(::inet_ntop(AF_INET6, address, buffer, sizeof(buffer)) ? buffer : "[0::0]");
    }
    return text;
}

} // namespace

bool FindRedfishIPv4(nvsrv::Smbios &smbios, RedfishIP &found)
{
    const uint8_t *r = smbios.FindRecord(42);
    if (!r)
        return false;
    const size_t length = r[1];
    if (length < 7 || r[4] != kNetworkHostInterface)
        return false;
    const size_t n = r[5];
    // The byte at 6 + n holds the number of protocol records, so it has to lie inside the record.
    // With n = 8 it is byte 14, and the first protocol record starts at 15.
    if (n < 8 || r[6] != 2 || 6 + n >= length)
        return false;
    const unsigned count = r[6 + n];
    size_t offset = 7 + n;
    // The stored count alone is not relied on; the record's length also bounds the walk.
    for (unsigned i = 0; i < count && offset + 2 <= length; ++i) {
        const uint8_t type = r[offset];
        const uint8_t dataLength = r[offset + 1];
        if (offset + 2 + dataLength > length)
            break;
        const uint8_t *data = r + offset + 2;
        if (type == kRedfishOverIP && dataLength >= kMinDataLength && data[kServiceAddressFormat] == 1) {
            found = {r, data, dataLength};
            return true;
        }
        // Steps over the type byte, the length byte and the data: from 15 with 100 data bytes to
        // 117.
        offset += 2 + dataLength;
    }
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "Tesk::VNIC::Exists: No IPv4 protocol\n");
    return false;
}

bool ProbeConnection(const char *address, uint16_t port, int timeoutMilliseconds)
{
    sockaddr_storage storage = {};
    socklen_t size = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // Takes numeric addresses alone, IPv4 first and then IPv6. A host name is not resolved and
    // gives false.
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof(*v4);
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof(*v6);
    } else {
        return false;
    }
    // Non-blocking, so that the time-out of poll and not the system's own limits the wait for the
    // connection.
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&storage), size) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t errorSize = sizeof(error);
        // A socket also becomes writable when its connection fails, so SO_ERROR has to be read to
        // tell success from refusal.
        connected = ::poll(&waiting, 1, timeoutMilliseconds) == 1
            && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

bool Exists()
{
    // A found NIC is kept for the life of the process, while a failed search is repeated at the
    // next call.
    if (s_found.exists)
        return true;
    RedfishIP found;
    if (!FindRedfishIPv4(nvsrv::Smbios::Instance(), found))
        return false;
    // The one-byte length can't exceed the 255 bytes of the destination.
    std::memcpy(s_found.data, found.data, found.dataLength);
    s_found.dataLength = found.dataLength;
    s_found.exists = true;
    return true;
}

bool ReadyToUse(bool force)
{
    if (force)
        s_checked = false;
    if (s_checked)
        return s_ready;
    // Set before the work, so a missing NIC or a failed probe is remembered as well, and later
    // calls don't wait up to 10 seconds again unless forced.
    s_checked = true;
    s_ready = false;
    if (!Exists())
        return false;
    NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "Tesk::VNIC::ReadyToUse: Checking VNIC\n");
    uint16_t port = GetPort();
    // A stored port of 0 is replaced by 443 for the probe.
    s_ready = ProbeConnection(GetAddress().CStr(), port ? port : 443, kProbeTimeoutMs);
    if (s_ready)
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_S, "Tesk::VNIC::ReadyToUse: VNIC is ready\n");
    else
        NVSRV_DEBUG(nvsrv::NVSRV_DEBUG_E, "Tesk::VNIC::ReadyToUse: Can't connect using VNIC!\n");
    return s_ready;
}

int GetAvailability()
{
    if (!Exists())
        return nvsrv::NVSRV_RC_NotFound;
    // Uses the remembered check, so a NIC that comes up later is not noticed until ReadyToUse is
    // called with force.
    return ReadyToUse(false) ? nvsrv::NVSRV_RC_Success : nvsrv::NVSRV_RC_NotSupported;
}

nvsrv::Text GetAddress()
{
    if (!Exists())
        return nvsrv::Text();
    return formatAddress(s_found.data[kServiceAddressFormat], s_found.data + kServiceAddress);
}

nvsrv::Text GetHostAddress()
{
    if (!Exists())
        return nvsrv::Text();
    return formatAddress(s_found.data[kHostAddressFormat], s_found.data + kHostAddress);
}

nvsrv::Text GetHostName()
{
    if (!Exists())
        return nvsrv::Text();
    size_t length = s_found.data[kHostNameLength];
    // The stored length is cut to the bytes present: with 100 data bytes and a stored length of
    // 20, 9 remain from offset 91.
    if (length > s_found.dataLength - kHostName)
        length = s_found.dataLength - kHostName;
    return nvsrv::Text(reinterpret_cast<const char *>(s_found.data + kHostName), length);
}

uint16_t GetPort()
{
    if (!Exists())
        return 443;
    // Low byte first: 0xBB, 0x01 gives 443. A stored 0 is returned as it is, since the default
    // above covers just a missing NIC.
    return static_cast<uint16_t>(s_found.data[kServicePort] | (s_found.data[kServicePort + 1] << 8));
}

} // namespace VNIC
} // namespace Tesk
