#include "kol/stagecommandexecutor.h"

#include "hintent/cdbconnection.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/cdbstatement.h"
#include "kol/selfdiscoverysql.h"
#include "logger/logger.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace {

// Runs one query on the connection and appends the non-empty texts of its first column to names;
// false when it could not be prepared or executed.
bool appendQueryColumn(CDBConnection &connection, const QString &sql, QStringList &names)
{
    CDBStatement *statement = connection.prepare(sql);
    if (!statement) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to create query statement."));
        return false;
    }
    if (!statement->execute()) {
        connection.finalize(statement);
        VYN_LOG(CLogger::Error, QString("Unable to execute the statement: %1").arg(sql));
        return false;
    }
    do {
        bool found = false;
        const QString name = statement->getString(0, found);
        if (!name.isEmpty())
            names << name;
    } while (statement->next());
    connection.finalize(statement);
    return true;
}

} // namespace

int CStageCommandExecutor::getSelfDiscoveryComponents(QStringList &components, const QString &databasePath,
                                                      const QString &componentsDirectory)
{
    CDBConnectionPool *pool = CDBConnectionPool::instance();
    pool->setDatabase(databasePath);
    const QSharedPointer<CDBConnection> connection = pool->getConnection();
    if (!connection) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to connect to Database."));
        return 1;
    }
    int result = 1;
    if (appendQueryColumn(*connection, selfdiscoverysql::selfDiscoveryQuery(), components))
        result = 0;
    QStringList known;
    if (appendQueryColumn(*connection, QLatin1String(selfdiscoverysql::kKnownComponentsQuery), known))
        result = 0;
    if (result != 0)
        return result;
    const QStringList files =
        QDir(componentsDirectory)
            .entryList({QStringLiteral("*.rpm"), QStringLiteral("*.kpak")}, QDir::Files | QDir::NoDotAndDotDot,
                       QDir::Name | QDir::IgnoreCase);
    const QSet<QString> present(files.cbegin(), files.cend());
    components.erase(std::remove_if(components.begin(), components.end(),
                                    [&present](const QString &name) { return !present.contains(name); }),
                     components.end());
    const QSet<QString> knownNames(known.cbegin(), known.cend());
    for (const QString &file : files) {
        if (!knownNames.contains(file))
            components << file;
    }
    return 0;
}
