// A temporary host root for one test: VYN_ROOT points at it while the object lives.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>

class CTestRoot
{
public:
    CTestRoot()
    {
        ::setenv("VYN_ROOT", m_dir.path().toLocal8Bit().constData(), 1);
    }
    ~CTestRoot() { ::unsetenv("VYN_ROOT"); }

    QString path() const { return m_dir.path(); }
    // The host path below this root, its directory created.
    QString make(const QString &absolute) const
    {
        QString full = m_dir.path() + absolute;
        QDir().mkpath(full);
        return full;
    }

private:
    QTemporaryDir m_dir;
};
