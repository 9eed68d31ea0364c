#include "hintent/cvynteskdetails.h"

namespace {
const CHIntentRegistrar<CVYNTeskDetails> s_registrar(QStringLiteral("CVYNTeskDetails"));
}

CVYNTeskDetails::CVYNTeskDetails()
{
    setClassName(QStringLiteral("CVYNTeskDetails"));
    setString("teskname", "localtesk");
    for (const char *name : {"passphrase", "username", "password", "certificatepath", "privatekeypath",
                             "privatekeypassword"})
        setString(QLatin1String(name), "");
    setLongLong("providertype", 0);
    setString("vynversionDB", "4.7.0.");
    setBool("isread", false);
    enableActiveRecord();
}
