#include "hintent/chintent.h"

// Row persistence of active-record objects; until the table mapping is in place nothing is stored.
int CHIntent::save(int, const QString &) { return 0; }

int CHIntent::update(bool) { return 0; }

bool CHIntent::remove() { return false; }
