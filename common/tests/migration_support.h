// Shared by the migration tests: a host root with the agent's directories, a clock that does not
// wait, the version record file, and state databases built by the table layer.
#pragma once

#include "db_support.h"
#include "globaltest_support.h"

#include "hintent/cdbconnectionpool.h"
#include "hintent/cvynteskdetails.h"
#include "migrationsequence/migrationsequence.h"

#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

class MigrationTest : public ::testing::Test
{
protected:
    MigrationTest()
    {
        m_vital = m_root.make("/opt/vyn/vital");
        m_root.make("/opt/vyn/tmp");
        m_root.make("/opt/vyn/bin");
        CGlobal::initLogDirectory();
    }
    ~MigrationTest() override { CDBConnectionPool::instance()->reset(); }

    QString recordPath() const { return m_vital + "/CVYNTeskDetails.json"; }
    QString databasePath() const { return m_vital + "/vyn.pdb"; }
    QByteArray recordBytes() const { return readWholeFile(recordPath()); }

    // The record file as it stands; null when it cannot be read.
    HSharedPtr record() const { return CHIntent::fromJson(QString::fromUtf8(recordBytes())); }
    QString member(const QString &name) const
    {
        bool ok = false;
        HSharedPtr object = record();
        return object ? object->getString(name, ok) : QString();
    }

    // A record of the given user name and version, as the table layer or the record file holds it.
    static HSharedPtr teskDetails(const QString &user, const QString &version)
    {
        HSharedPtr details(new CVYNTeskDetails);
        details->setString("username", user);
        details->setString("password", "0a1b2c");
        details->setString("vynversionDB", version);
        return details;
    }
    void writeRecord(const HSharedPtr &object) const
    {
        ASSERT_TRUE(CGlobal::writeFileAtomically(object->toJsonText().toUtf8(), recordPath()));
    }

    // A state database at the path with every record table, holding the row when one is given.
    static void makeDatabase(const QString &path, const HSharedPtr &row)
    {
        QDir().mkpath(QFileInfo(path).path());
        CDBConnectionPool::instance()->setDatabase(path);
        ASSERT_TRUE(CHIntent::createAllTables());
        if (row) {
            ASSERT_GT(row->save(-1, QString()), 0);
        }
        CDBConnectionPool::instance()->reset();
    }

    CLoggedRoot m_root;
    CInstalledFakeClock m_clock{QDateTime(QDate(2026, 3, 1), QTime(12, 0))};
    QString m_vital;
};
