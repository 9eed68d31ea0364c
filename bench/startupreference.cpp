// The least a start of the agent has to do, as the cold-start benchmark's reference: the Qt core
// application, the host tools every start runs (lspci for the controller's device, the host
// version tool), libcrypto loaded at run time, and the state database opened.
#include "hostroot/hostroot.h"

#include <QCoreApplication>
#include <QProcess>

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <utility>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    for (const auto &[tool, argument] : {std::pair{"lspci", "-p"}, std::pair{"vmware", "-v"}}) {
        QProcess process;
        process.start(QLatin1String(tool), {QLatin1String(argument)});
        if (!process.waitForFinished() || process.readAllStandardOutput().isEmpty())
            return 1;
    }
    void *crypto = ::dlopen(vyn::hostPath("/usr/lib64/libcrypto.so.3").c_str(), RTLD_LAZY);
    if (!crypto || !::dlsym(crypto, "OpenSSL_version"))
        return 1;
    sqlite3 *database = nullptr;
    const std::string path = vyn::hostPath("/opt/vyn/vital/vyn.pdb");
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK
        || sqlite3_exec(database, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_close(database);
    std::puts("4.7.0.");
    return 0;
}
