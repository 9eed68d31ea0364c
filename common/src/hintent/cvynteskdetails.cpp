/*
 * Sets up connection details with the entry name "localtesk", blank credentials and the agent's
 * version constant, then enables active record.
 */
#include "hintent/cvynteskdetails.h"

#include "constants/constants.h"

namespace {
const CHIntentRegistrar<CVYNTeskDetails> s_registrar(QStringLiteral("CVYNTeskDetails"));
}

CVYNTeskDetails::CVYNTeskDetails()
{
    setClassName(QStringLiteral("CVYNTeskDetails"));
    setString("teskname", "localtesk");
    // These six members exist from the start as empty texts.
    for (const char *name : {"passphrase", "username", "password", "certificatepath", "privatekeypath",
                             "privatekeypassword"})
        setString(QLatin1String(name), "");
    setLongLong("providertype", 0);
    setString("vynversionDB", vynconst::kVersionRecord);
    setBool("isread", false);
    enableActiveRecord();
}
