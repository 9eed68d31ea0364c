// A small agent process for the adapter's tests: patches `count` members of one resource through
// its own adapter, member names prefixed with its name. Exits with the number of failed writes.
#include "global/global.h"
#include "rest/zepadapter.h"

#include <QString>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 255;
    const QString link = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    const int count = std::atoi(argv[3]);
    CGlobal::initLogDirectory();
    CZEPAdapter adapter(QString(), false, true);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        QByteArray out;
        QString etag;
        const QString body = QStringLiteral("{\"%1_%2\":%2}").arg(name).arg(i);
        failed += adapter.executeRESTCall(QStringLiteral("rawpatch"), link, out, body, etag) != 0;
    }
    return failed;
}
