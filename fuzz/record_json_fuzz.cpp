// The JSON record reader, and the round trips of what it read through JSON and the typed XML
// form (a JSON text may hold what XML cannot carry: the XML writer then refuses the record).
#include "roundtrip.h"

namespace {

// A record left with no member to write (an empty name is not written) gives "{}", which by
// design is no record text: the writer is taken as refusing it.
QString writeJson(const HSharedPtr &record)
{
    const QString text = record->toJsonText();
    return text == QLatin1String("{}") ? QString() : text;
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
    if (!record)
        return 0;
    fuzz::requireStableRoundTrip(record, writeJson, &CHIntent::fromJson);
    fuzz::requireStableRoundTrip(record, fuzz::writeTypedXml, &CHIntent::fromTypedXml);
    return 0;
}
