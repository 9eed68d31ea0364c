// The helper processes' crypto library: this machine's, not one below the host root.
#pragma once

#include "global/global.h"

#include <QByteArray>
#include <QtGlobal>

// CGlobal::loadLibcrypto3's result, with $VYN_ROOT set aside for the load.
inline int loadHostLibcrypto()
{
    const QByteArray root = qgetenv("VYN_ROOT");
    qunsetenv("VYN_ROOT");
    const int loaded = CGlobal::loadLibcrypto3();
    qputenv("VYN_ROOT", root);
    return loaded;
}
