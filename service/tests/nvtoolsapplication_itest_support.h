// The application object's tests against the simulator: the agent registered with its pages
// seeded online, the appliance without a request, its records in a temporary host root, the process clock
// moved by the test, and the service's log file read back
// (the auto mode replaces the global logger, so the entries are read from the file it writes).
#pragma once

#include "vynmetadata_itest_support.h"

#include "app/nvtoolsapplication.h"
#include "global/clock.h"

#include <QDirIterator>

#include <atomic>

namespace apptest {

using namespace metadatatest;

const char kDetails[] = "CVYNTeskDetails";

// The wall clock as the test moves it; a sleep passes at once and moves it on as well.
class CTestClock : public CClock
{
public:
    CTestClock() { setInstance(this); }
    ~CTestClock() override { setInstance(nullptr); }
    QDateTime now() const override { return m_start.addMSecs(m_offset); }
    void sleepMilliseconds(int milliseconds) override { m_offset += milliseconds; }
    void advance(qint64 milliseconds) { m_offset += milliseconds; }

private:
    const QDateTime m_start = QDateTime::currentDateTime();
    std::atomic<qint64> m_offset{0};
};

class AppTest : public MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        seedAppliance(appliance("Uninitialized"));
        globalLogger() = nullptr; // the capture keeps its logger; the service's own takes over
        CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
        writeRecords();
        Json::Value s = service->resource(kSettings);
        s["OperationMode"] = "Online";
        seed(kSettings, s);
        setRecordMember(kVYNSettingsData, "OperationMode", "Online");
    }
    void TearDown() override
    {
        app.reset();
        CGlobal::destroyGlobalLogger();
        MetadataTest::TearDown();
    }

    CNVTOOLSApplication &makeApp(bool bootEnvironment = false)
    {
        app = std::make_unique<CNVTOOLSApplication>(argc, argv, bootEnvironment, true, false);
        return *app;
    }

    // A member of a local record changed as the given JSON value.
    void setRecordMember(const QString &cls, const char *member, const Json::Value &value)
    {
        Json::Value r = record(cls);
        r[member] = value;
        writeRecord(cls, r);
    }

    // The service log's entries, oldest first: each as its level word ("[INFO]") and its message
    // as the file holds it, in lines of at most 100 characters.
    QList<QPair<QString, QString>> entries() const
    {
        QList<QPair<QString, QString>> found;
        QDirIterator files(root.path() + QStringLiteral("/opt/vyn/tmp"), {QStringLiteral("vynservice*.log")});
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            static const QRegularExpression entry(QStringLiteral("^(\\[[A-Z]+\\]) :: .*? :: .*? :: (.*)"),
                                                  QRegularExpression::DotMatchesEverythingOption
                                                      | QRegularExpression::MultilineOption);
            for (const QString &text : QString::fromUtf8(file.readAll()).split(QStringLiteral("\n\n"))) {
                const QRegularExpressionMatch match = entry.match(text);
                if (match.hasMatch())
                    found.append({match.captured(1), match.captured(2)});
            }
        }
        return found;
    }
    QStringList rawMessages(int level) const
    {
        QStringList found;
        for (const auto &entry : entries())
            if (entry.first == CLogger::levelName(level))
                found << entry.second;
        return found;
    }
    // Without white space: the log wraps long lines.
    QStringList messages(int level) const
    {
        QStringList found;
        for (const QString &message : rawMessages(level))
            found << squeezed(message);
        return found;
    }
    int loggedCount(int level, const QString &message) const { return messages(level).count(squeezed(message)); }
    bool logged(int level, const QString &message) const { return loggedCount(level, message) > 0; }
    bool loggedInfo(const QString &message) const { return logged(CLogger::Info, message); }
    // The position of an entry of that message in the whole log, the first unless a later
    // occurrence is asked for; -1 when absent.
    int positionOf(const QString &message, int occurrence = 0) const
    {
        const auto all = entries();
        for (int index = 0; index < all.size(); ++index)
            if (squeezed(all[index].second) == squeezed(message) && occurrence-- == 0)
                return index;
        return -1;
    }

    static QString squeezed(QString text)
    {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return text.remove(space);
    }

    int argc = 1;
    char name[4] = "vyn";
    char *argv[2] = {name, nullptr};
    CTestClock clock;
    std::unique_ptr<CNVTOOLSApplication> app;
};

} // namespace apptest
