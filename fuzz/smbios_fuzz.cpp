// The SMBIOS table reader and the virtual NIC lookup: a table file of any content is loaded into
// the process-wide instance (a reload each input, as a long-running agent may do) and read
// through every getter.
#include "fuzzsupport.h"

#include "smbios.h"

#include <sys/stat.h>

#include <string>

namespace {

const char kTableFile[] = "/vmfs/devices/char/mem/smbios";

void readRecords(nvsrv::Smbios &smbios)
{
    for (unsigned type : {0u, 1u, 2u, 4u, 17u, 42u, 193u, 195u, 216u, 224u, 229u}) {
        const unsigned count = smbios.GetRecordCount(type);
        for (unsigned index = 0; index < count && index < 4; ++index) {
            const uint8_t *record = smbios.FindRecord(type, index);
            fuzz::require(record != nullptr, "a counted record is found");
            for (unsigned number = 0; number < 4; ++number)
                smbios.GetString(record, number);
            smbios.FindRecordByHandle(uint16_t(record[2] | record[3] << 8));
            for (unsigned offset = 0; offset < 12; ++offset)
                smbios.GetRecordString(type, offset, index);
        }
        smbios.GetRecords(type);
        smbios.GetRecordByte(type, 5);
    }
    uint8_t uuid[16];
    smbios.GetSystemUuid(uuid);
    smbios.GetOem195CodeText();
    for (uint16_t identifier : {1, 3, 4, 8, 9}) {
        smbios.GetOem216Records(identifier);
        smbios.FindOem216(identifier, smbios.GetOem216Count(identifier));
        smbios.GetFirmwareText(identifier);
    }
    nvsrv::Text name;
    uint16_t version = 0;
    for (unsigned index = 0; smbios.GetFirmwareEntry(index, name, version) && index < 8; ++index) {
    }
    smbios.FindOem229Entry(0x1234);
    smbios.GetOem229Entries();
    smbios.IsTpmModuleEnabled();
    smbios.IsTpmModuleIndicated();
    smbios.IsTpmSubtype3();
}

// The lookups of the agent; ReadyToUse is left out, as it connects to the address found.
void findVirtualNic()
{
    if (!Tesk::VNIC::Exists())
        return;
    Tesk::VNIC::GetAddress();
    Tesk::VNIC::GetHostAddress();
    Tesk::VNIC::GetHostName();
    Tesk::VNIC::GetPort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    const std::string root = fuzz::hostRoot();
    for (const char *dir : {"/vmfs", "/vmfs/devices", "/vmfs/devices/char", "/vmfs/devices/char/mem"})
        ::mkdir((root + dir).c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz::hostRoot() + kTableFile;
    fuzz::require(fuzz::writeFile(path, data, size), "the table file is written");
    nvsrv::Smbios &smbios = nvsrv::Smbios::Instance();
    smbios.Load();
    readRecords(smbios);
    findVirtualNic();
    return 0;
}
