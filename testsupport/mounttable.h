// The mount table of the mount and umount fakes (sim/fakes/mountfake.h) for one test: a table file
// that mount lists, the images that devices hold, and scripted failures. Set the fakes' own
// answers first: each change here rewrites the model into their scenario.
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdlib>

class CMountTable
{
public:
    explicit CMountTable(const QString &table) : m_table(table) { setLines({}); }

    QString path() const { return m_table; }
    QStringList lines() const
    {
        QFile file(m_table);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void setLines(const QStringList &lines)
    {
        QFile file(m_table);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(lines.isEmpty() ? QByteArray() : (lines.join('\n') + '\n').toUtf8());
        save();
    }
    void addLine(const QString &line) { setLines(lines() << line); }
    // Mounting device links the top entries of imageDir into the mount point.
    void mapImage(const QString &device, const QString &imageDir)
    {
        m_images.insert(device, imageDir);
        save();
    }
    void failListings(int count) { set("failListings", count); }
    void failMount(int status) { set("mountExit", status); }
    void failUmount(int status) { set("umountExit", status); }

    void save() const
    {
        QJsonObject model = m_settings;
        model.insert("table", m_table);
        model.insert("images", m_images);
        writeModel(model);
    }
    // Takes the model out of the fakes' scenario: mount and umount answer from the fakes' own answers
    // again, until the next change here.
    void remove() const { writeModel(QJsonValue()); }

private:
    static void writeModel(const QJsonValue &model)
    {
        QFile file(QString::fromLocal8Bit(std::getenv("VYN_FAKE_SCENARIO")));
        QJsonObject root;
        if (file.open(QIODevice::ReadOnly))
            root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        if (model.isUndefined())
            root.remove("mounttable");
        else
            root.insert("mounttable", model);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(root).toJson());
    }
    void set(const QString &key, int value)
    {
        m_settings.insert(key, value);
        save();
    }

    QString m_table;
    QJsonObject m_images;
    QJsonObject m_settings;
};
