// The round trip of a record through a text form. The first trip may change a record by design
// (a value the form cannot hold becomes another); from then on, writing what was read gives
// the same text.
#pragma once

#include "fuzzsupport.h"

#include "hintent/chintent.h"

namespace fuzz {

// write: const HSharedPtr & -> QString (empty when the writer refuses the record);
// read: QString -> HSharedPtr (null when the text does not read).
template <typename Write, typename Read>
void requireStableRoundTrip(const HSharedPtr &record, Write write, Read read)
{
    const QString first = write(record);
    if (first.isEmpty())
        return;
    const HSharedPtr once = read(first);
    require(bool(once), "what the writer wrote reads back");
    const QString second = write(once);
    const HSharedPtr twice = read(second);
    require(bool(twice), "what the writer wrote a second time reads back");
    require(write(twice) == second, "the second trip writes the text it read");
}

// The typed XML form, lossless for every member type.
inline QString writeTypedXml(const HSharedPtr &record)
{
    return record->toXml(false);
}

} // namespace fuzz
