// Shared by the adapter's tests against the simulator: sleeps skipped on the replaceable clock,
// a host root with the log directory and the data files, one adapter, and the console output.
#pragma once

#include "consoleoutput.h"
#include "redfishlib_itest_support.h"

#include "global/clock.h"
#include "global/global.h"
#include "rest/zepadapter.h"

#include <QDirIterator>

#include <mutex>

namespace adaptertest {

// Sleeps are recorded and skipped; safe for several threads.
class CSkippedSleeps : public CClock
{
public:
    CSkippedSleeps() { CClock::setInstance(this); }
    ~CSkippedSleeps() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int milliseconds) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(milliseconds);
    }
    std::vector<int> sleeps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_sleeps;
};

class CAdapterTest : public sessiontest::CSessionTest
{
protected:
    void SetUp() override { startAdapterTest(sessiontest::controller(sessiontest::Production)); }

    void startAdapterTest(const ctrlsim::CConfig &config)
    {
        root.make(QStringLiteral("/opt/vyn/tmp"));
        root.make(QStringLiteral("/opt/vyn/bin"));
        copyDataFiles();
        CGlobal::initLogDirectory();
        startWith(config);
        CZEPAdapter::clearTeskErrorMessageId();
    }

    void TearDown() override
    {
        adapter.reset();
        CSessionTest::TearDown();
    }

    CZEPAdapter &make(bool redfish = true)
    {
        adapter = std::make_unique<CZEPAdapter>(QString(), false, redfish);
        return *adapter;
    }

    // The program's data files where the program finds them.
    void copyDataFiles() const
    {
        const QString target = root.make(QStringLiteral("/opt/vyn/data"));
        QDirIterator it(QStringLiteral(VYN_DATA_DIR), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString copy = target + file.mid(int(qstrlen(VYN_DATA_DIR)));
            QDir().mkpath(QFileInfo(copy).path());
            QFile::copy(file, copy);
        }
    }
    QString dataFile(const QString &name) const { return root.path() + QStringLiteral("/opt/vyn/data/") + name; }

    // The requests the Redfish service saw for a path, with their methods.
    std::vector<ctrlsim::CHttpRequestSeen> requestsAt(const std::string &method, const std::string &path) const
    {
        std::vector<ctrlsim::CHttpRequestSeen> seen;
        for (const auto &r : requests())
            if ((method.empty() || r.method == method)
                && ctrlsim::CRedfishService::normalise(r.target) == ctrlsim::CRedfishService::normalise(path))
                seen.push_back(r);
        return seen;
    }
    // Method and path of every request, "GET /redfish/v1/managers/1", in order.
    std::vector<std::string> trail() const
    {
        std::vector<std::string> t;
        for (const auto &r : requests())
            t.push_back(r.method + " " + ctrlsim::CRedfishService::normalise(r.target));
        return t;
    }

    CSkippedSleeps sleeps;
    std::unique_ptr<CZEPAdapter> adapter;
};

} // namespace adaptertest
