// The JSON record reader, and the round trip of what it read.
#include "roundtrip.h"

namespace {

QString writeJson(const HSharedPtr &record)
{
    return record->toJsonText();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    if (record)
        fuzz::requireStableRoundTrip(record, writeJson, &CHIntent::fromJson);
    return 0;
}
