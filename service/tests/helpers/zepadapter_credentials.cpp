// An agent process for the credential tests: one credential operation of its own adapter, its
// result the exit status. Logs go to the log files of the host root, syslog nowhere.
//   store USER PASSWORD                  storeCredentials
//   certificate CERT KEY KEYPASSWORD     storeCertificate
//   remove | removecertificate           removeCredentials, removeCertificate
//   storerounds N                        N stores of "user<i>" and "password<i>"; after each the
//                                        record must hold them: exits with the rounds that did not
//   tickrounds N                         N times the service tick's load-change-save of "isread"
#include "hostcrypto.h"

#include "global/global.h"
#include "hintent/chintent.h"
#include "hintent/crecordslock.h"
#include "logger/multiplelinesyslog.h"
#include "rest/zepadapter.h"

#include <QString>
#include <QThread>

#include <cstdlib>

namespace {

int storeRounds(CZEPAdapter &adapter, int rounds)
{
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        const QString user = QStringLiteral("user%1").arg(i);
        if (adapter.storeCredentials(user, QStringLiteral("password%1").arg(i)) != 0) {
            ++lost;
            continue;
        }
        bool ok = false;
        const HSharedPtr record = CHIntent::loadFromJsonFile(QStringLiteral("CVYNTeskDetails"), ok);
        lost += !record || record->getString(QStringLiteral("username"), ok) != user;
    }
    return lost;
}

// What the tick does with the record it loaded: "isread" set and the copy saved, under the lock.
int tickRounds(int rounds)
{
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        const CRecordsLock lock;
        bool ok = false;
        const HSharedPtr record = CHIntent::loadFromJsonFile(QStringLiteral("CVYNTeskDetails"), ok);
        if (!lock.isHeld() || !record) {
            failed += !lock.isHeld();
            continue;
        }
        QThread::usleep(200); // the window in which a store without the lock would be lost
        record->setBool(QStringLiteral("isread"), true);
        CHIntent::saveToJsonFile(record, QStringLiteral("CVYNTeskDetails"), ok);
        failed += !ok;
    }
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    setSyslogFunction([](int, const char *) {});
    CGlobal::initLogging(QStringLiteral("vyn"));
    if (loadHostLibcrypto() != 0)
        return 254;
    const QStringList args = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const QString command = args.value(0);
    CZEPAdapter adapter(QString(), false, true);
    if (command == QLatin1String("store") && args.size() == 3)
        return adapter.storeCredentials(args[1], args[2]);
    if (command == QLatin1String("certificate") && args.size() == 4)
        return adapter.storeCertificate(args[1], args[2], args[3]);
    if (command == QLatin1String("remove"))
        return adapter.removeCredentials();
    if (command == QLatin1String("removecertificate"))
        return adapter.removeCertificate();
    if (command == QLatin1String("storerounds") && args.size() == 2)
        return storeRounds(adapter, args[1].toInt());
    if (command == QLatin1String("tickrounds") && args.size() == 2)
        return tickRounds(args[1].toInt());
    return 255;
}
