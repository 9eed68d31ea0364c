// SMBIOS reader of the controller client library, the controller's virtual NIC (the Redfish
// host interface record, type 42) and the trusted-module flags of the maker's OEM record 224.
#pragma once

#include "support.h"

#include <cstdint>

namespace nvsrv {

// The SMBIOS structure table. Records are handed out as pointers to their first byte
// (type, length, handle, formatted fields, then the string set).
class Smbios
{
public:
    explicit Smbios(bool load = false);
    ~Smbios();
    Smbios(const Smbios &) = delete;
    Smbios &operator=(const Smbios &) = delete;

    // The process-wide instance, loaded on its first lookup.
    static Smbios &Instance();

    bool Load();
    const uint8_t *FindRecord(unsigned type, unsigned index = 0);
    const uint8_t *FindRecordByHandle(uint16_t handle);
    unsigned GetRecordCount(unsigned type);
    // A buffer of `const uint8_t *`.
    Buffer GetRecords(unsigned type);
    // The number-th string (from 1) of the record's string set; empty when absent.
    Text GetString(const uint8_t *record, unsigned number) const;

    // The string whose number stands at a formatted offset of the index-th record of a type,
    // and a byte of a record; empty or 0 when the record is shorter.
    Text GetRecordString(unsigned type, unsigned offset, unsigned index = 0);
    uint8_t GetRecordByte(unsigned type, unsigned offset);
    // System UUID of the type-1 record; 16 zero bytes without it.
    void GetSystemUuid(uint8_t uuid[16]);

    // OEM type 195: the code byte at offset 5, and the same as "!%04X" (empty when 0).
    uint8_t GetOem195Code();
    Text GetOem195CodeText();

    // OEM type 216 records by their 16-bit identifier at offset 4.
    const uint8_t *FindOem216(uint16_t identifier, unsigned index = 0);
    unsigned GetOem216Count(uint16_t identifier);
    Buffer GetOem216Records(uint16_t identifier);
    // Firmware entry n (identifier 8): its name and version, from type 216 or else type 193.
    bool GetFirmwareEntry(unsigned index, Text &name, uint16_t &version);
    // The texts of identifiers 1, 3, 4 and 9.
    Text GetFirmwareText(uint16_t identifier);

    // OEM type 229: 16-byte entries after a 4-byte header.
    const uint8_t *FindOem229Entry(uint32_t tag);
    Buffer GetOem229Entries();

    // OEM type 224: the trusted-module status bits (byte 4) and subtype (low 4 bits of byte 6).
    uint8_t GetTpmStatus();
    bool IsTpmStatusBitSet(unsigned bit);
    bool IsTpmModuleEnabled();
    bool IsTpmModuleIndicated();
    uint8_t GetTpmSubtype();
    bool IsTpmSubtype3();

private:
    const uint8_t *next(const uint8_t *record) const;
    size_t nextOffset(size_t offset) const;
    bool contains(const uint8_t *record) const;
    void release();
    void ensureLoaded();

    uint8_t *m_table;
    uint32_t m_tableLength;
    uint32_t m_recordCount;
    const uint8_t *m_typeIndex[256];
};

// The trusted-module flags of the process-wide instance; false without a type-224 record.
bool IsTpmModuleEnabled();
bool IsTpmModuleIndicated();

} // namespace nvsrv

namespace Tesk {
namespace VNIC {

// A Redfish-over-IP protocol record of a network host interface (type 42).
struct RedfishIP
{
    const uint8_t *record;   // the type-42 record
    const uint8_t *data;     // the protocol-specific data
    uint8_t dataLength;
};

// The first Redfish-over-IPv4 protocol record of the table's first type-42 record.
bool FindRedfishIPv4(nvsrv::Smbios &smbios, RedfishIP &found);
// A TCP connection to address and port completes within the time-out.
bool ProbeConnection(const char *address, uint16_t port, int timeoutMilliseconds);

bool Exists();
bool ReadyToUse(bool force = false);
// 0 when ready, -4 when not ready, -33 without a virtual NIC.
int GetAvailability();
nvsrv::Text GetAddress();
nvsrv::Text GetHostAddress();
nvsrv::Text GetHostName();
uint16_t GetPort();

} // namespace VNIC
} // namespace Tesk
