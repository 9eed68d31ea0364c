/*
 * Only the class name is set; the object starts without default members.
 */
#include "hintent/ctesktaskqueuens.h"

CTESKTaskQueueNS::CTESKTaskQueueNS() { setClassName(QStringLiteral("CTESKTaskQueueNS")); }
