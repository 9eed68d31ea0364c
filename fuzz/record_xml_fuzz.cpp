// The XML record readers (the first byte picks the attribute, the typed or the plain form), and
// the writer's round trip of what they read in the typed form. The attribute form is left out of
// the round trip: it reads the white space between the children of an element with attributes
// as the element's text, so each trip through its indented writing adds some.
#include "roundtrip.h"

// A tree whose text would pass the whole-file limit is refused by the writer (a unit test shows
// it); reaching that limit costs seconds, so larger inputs only go through the readers.
constexpr size_t kRoundTripInputLimit = 64 * 1024;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static HSharedPtr (*const readers[])(const QString &) = {&CHIntent::fromXml, &CHIntent::fromTypedXml,
                                                            &CHIntent::fromPlainXml};
    fuzz::Input input(data, size);
    const auto reader = readers[input.byte() % 3];
    const HSharedPtr record = reader(QString::fromStdString(input.rest()));
    if (!record || size > kRoundTripInputLimit)
        return 0;
    fuzz::requireStableRoundTrip(record, fuzz::writeTypedXml, &CHIntent::fromTypedXml);
    return 0;
}
