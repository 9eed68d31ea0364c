// CMigrationSequence: carries the version record across program versions, at every start and
// from a previous installation's directories, and the copy of an older state database's tables.
#pragma once

#include "hintent/chintent.h"

#include <QDir>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class CDBConnection;

class CMigrationSequence : public QObject
{
    Q_OBJECT

public:
    CMigrationSequence();
    ~CMigrationSequence() override;

    // Makes the version record exist and carry the running version: converted from the state
    // database when that is all there is, created with the database on a first start. 0, or 1
    // when the record or the database could not be made.
    int migrateLocalState();
    // Carries the version record over from the previous installation beside this one and removes
    // the previous installations' directories. 0, or 1 when the record was not carried over
    // (the directories then stay).
    int migrateFromPreviousInstall();

    // True when the running version's major, minor and patch are above the found version's.
    bool isMigrationAllowed(const QString &runningVersion, const QString &foundVersion) const;
    // The names, in name order, of the version-named subdirectories holding the file; links are
    // skipped.
    QStringList findVersionDirectories(const QDir &directory, const QString &fileName) const;
    // The found name the version file names, else the highest one.
    QString readPreviousVersion(const QStringList &names) const;
    // The name of the highest version; empty when none is above 0_0_0_0.
    QString findHighestVersion(const QStringList &names) const;
    bool isVersionBelow270(const QString &version) const;

    // The old-database table copy: loadOldTables reads the version record's rows, with their
    // nested rows, from the database the connection pool points at; copyTables inserts what was
    // read into the database the pool points at then (1 when every object was saved, else 0).
    bool loadOldTables(HIntentList &objects);
    int copyTables();

private:
    // Under the records lock, the record file is re-read: what to do when another process has
    // written it since it was found empty.
    enum class WhenPresent { Keep, UpdateVersion, Replace };
    // Saves the object as the record file (a null object saves nothing); 1 when the lock or the
    // save fails.
    int storeRecord(const HSharedPtr &object, WhenPresent whenPresent, const QString &storedMessage,
                    const QString &presentMessage);
    int convertDatabase(const QString &databasePath, WhenPresent whenPresent, const QString &versionMessage,
                        bool defaultsWhenUnreadable);
    int createDatabase(const QString &databasePath);
    int migrateNewRow(const HSharedPtr &row, const QString &databasePath);
    int copyPreviousRecord(const QString &installationBase, const QString &previousVersion,
                           const QString &newVersionDirectory);
    int convertPreviousDatabase(const QString &databasePath, const QString &previousVersion);
    HSharedPtr oldPrototype(const QSharedPointer<CDBConnection> &connection, const QString &className);
    HSharedPtr rebuild(const HSharedPtr &old) const;

    QString m_version;
    QDir m_baseDirectory;
    HIntentList m_objects;
    QHash<QString, HSharedPtr> m_prototypes;
};
