// The syslog lines of the agent runs a test program starts go to a receiver of the program's own:
// without one they fall back to the console, at a tenth of a second a line. Set up before main, while
// the program has no other thread; where it cannot be (no right to mount), the lines go as before.
#include "privatesyslog.h"

#include <QTemporaryDir>

#include <cstdio>

namespace {

struct CTestSyslog
{
    CTestSyslog()
    {
        if (!receiver.error().isEmpty())
            std::fprintf(stderr, "No private syslog receiver, the agent's syslog lines go to the console: %s\n",
                         qPrintable(receiver.error()));
    }
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("vyn-syslog-XXXXXX"))};
    CPrivateSyslog receiver{dir.path()};
};

const CTestSyslog testSyslog;

} // namespace
