// A temporary host root with its vital directory, a captured log and one record store.
#pragma once

#include "namespaces_logcapture.h"
#include "testroot.h"

#include "hintent/chintent.h"
#include "state/jsonInterface.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

class JsonStoreTest : public ::testing::Test
{
protected:
    QString recordPath(const QString &cls) const { return m_vital + "/" + cls + ".json"; }
    bool exists(const QString &cls) const { return QFileInfo::exists(recordPath(cls)); }
    void writeRecord(const QString &cls, const QByteArray &text) const
    {
        QFile file(recordPath(cls));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QByteArray rawRecord(const QString &cls) const
    {
        QFile file(recordPath(cls));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The stored record as the object model reads it back; null when it does not load.
    HSharedPtr stored(const QString &cls) const
    {
        bool ok = false;
        return CHIntent::loadFromJsonFile(cls, ok);
    }
    bool logged(int level, const QString &message) const { return m_log.contains(level, message); }
    int loggedCount(int level, const QString &message) const { return m_log.messagesOf(level).count(message); }

    CTestRoot m_root;
    QString m_vital = m_root.make("/opt/vyn/vital");
    CLogCapture m_log;
    CJsonInterface m_store{false, false, nullptr};
};
