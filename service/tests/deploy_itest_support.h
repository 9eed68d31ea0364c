// Shared by the reboot and clear-staging tests: the metadata interface against the simulator with
// the root and Settings pages alike on the controller and in the records, esxcli from the host
// fakes, a clock standing still, the audit log's records and buffers, and runs with the console
// caught and standard input from a text.
#pragma once

#include "consoleoutput.h"
#include "fakes.h"
#include "vynmetadata_itest_support.h"

#include "app/commandexecutor.h"
#include "logger/auditloginterface.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace deploytest {

using namespace metadatatest;

// The time stands still; sleeps take none.
class CStillClock : public CClock
{
public:
    CStillClock() { CClock::setInstance(this); }
    ~CStillClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return m_now; }
    void sleepMilliseconds(int) override {}

private:
    QDateTime m_now = QDateTime(QDate(2026, 6, 1), QTime(12, 0));
};

// The audit records handed to the audit log and the buffers it was sent, while the test lives.
class CAuditTrail
{
public:
    CAuditTrail()
    {
        CAuditLogInterface::setFactory([this] { return std::make_unique<CRecorder>(*this); });
    }
    ~CAuditTrail() { CAuditLogInterface::setFactory(nullptr); }
    CAuditTrail(const CAuditTrail &) = delete;
    CAuditTrail &operator=(const CAuditTrail &) = delete;

    QStringList records;
    QStringList buffers;

private:
    class CRecorder : public CAuditLogInterface
    {
    public:
        explicit CRecorder(CAuditTrail &trail) : m_trail(trail) {}
        bool isInitialized() const override { return true; }
        bool writeText(const QString &text, int) override
        {
            m_trail.buffers << text;
            return true;
        }
        bool writeRecord(const QString &text, int, const QString &, bool, int, int) override
        {
            m_trail.records << text;
            return true;
        }

    private:
        CAuditTrail &m_trail;
    };
};

class DeployTest : public MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        freshFakes();
        stagingPath = root.make(QLatin1String(kStaging));
        rootMembers = rootPage(kStaging);
        settingsMembers = settingsPage();
        store();
        makeMetadata();
        ::unsetenv("MINISOSOLVANE");
    }
    void TearDown() override
    {
        ::unsetenv("MINISOSOLVANE");
        MetadataTest::TearDown();
        fakes.reset();
    }

    // Host fakes without answers or calls yet.
    void freshFakes()
    {
        fakes.reset(); // gives PATH back first
        fakes = std::make_unique<CHostFakes>(root.make(QStringLiteral("/fakes%1").arg(++m_fakesMade)));
    }
    // A member of the root or of Settings, alike on the controller and in the record.
    void setRoot(const std::string &key, const Json::Value &value)
    {
        rootMembers[key] = value;
        store();
    }
    void setSettings(const std::string &key, const Json::Value &value)
    {
        settingsMembers[key] = value;
        store();
    }
    void store()
    {
        seed(kRoot, rootMembers);
        seed(kSettings, settingsMembers);
        Json::Value r = rootMembers;
        Json::Value s = settingsMembers;
        r["isWriteSynced"] = true;
        s["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        writeRecord(kVYNSettingsData, s);
    }
    Json::Value controllerSettings() const { return service->resource(kSettings); }
    Json::Value controllerRoot() const { return service->resource(kRoot); }
    // The record store refuses every write from now on: its lock cannot be taken.
    void refuseLocalWrites() const { QDir().mkpath(root.path() + QStringLiteral("/opt/vyn/vital/records.lock")); }

    // Runs the action with standard input read from the text (null: closed at once), the console caught.
    int run(const std::function<int()> &action, const char *input = nullptr)
    {
        QTemporaryDir dir;
        const QString inputFile = dir.filePath(QStringLiteral("stdin"));
        QFile file(inputFile);
        file.open(QIODevice::WriteOnly);
        if (input)
            file.write(input);
        file.close();
        const int saved = ::dup(STDIN_FILENO);
        const int in = ::open(QFile::encodeName(inputFile).constData(), O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::close(in);
        int result = -1;
        console = QString::fromUtf8(standardOutputOf([&] { result = action(); }));
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        return result;
    }
    int run(CCommandExecutor &executor, const char *input = nullptr)
    {
        return run([&] { return executor.execute(); }, input);
    }

    static constexpr char kStaging[] = "/staging";
    std::unique_ptr<CHostFakes> fakes;
    QString stagingPath; // the staging directory below the host root
    Json::Value rootMembers;
    Json::Value settingsMembers;
    QString console;
    CAuditTrail audit;
    CStillClock clock;

private:
    int m_fakesMade = 0;
};

} // namespace deploytest
