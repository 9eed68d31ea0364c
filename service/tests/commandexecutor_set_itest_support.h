// Shared by SET's tests: the real metadata interface against the simulator with the agent's pages
// and records alike, steps that record when they ran, and the console.
#pragma once

#include "consoleoutput.h"
#include "vynmetadata_itest_support.h"

#include "app/command.h"
#include "config/setcommandexecutor.h"

#include <QDir>

#include <memory>
#include <utility>
#include <vector>

namespace settest {

using namespace metadatatest;

// A step of SET: counts its runs, remembers how many controller requests came before its first run,
// and gives its result.
class CRecordingStep : public CCommandExecutor
{
public:
    explicit CRecordingStep(std::function<size_t()> requestCount)
        : CCommandExecutor(false, true, nullptr), m_requestCount(std::move(requestCount))
    {
    }
    int execute() override
    {
        if (runs++ == 0)
            requestsBefore = m_requestCount();
        return result;
    }

    int runs = 0;
    size_t requestsBefore = 0;
    int result = 0;

private:
    std::function<size_t()> m_requestCount;
};

using Parameter = std::pair<int, QString>;

inline HIntentList parameterList(const std::vector<Parameter> &parameters)
{
    HIntentList list;
    for (const Parameter &p : parameters) {
        auto record = HSharedPtr::create(QStringLiteral("parameter"));
        record->setString(QStringLiteral("parameter_name"), QStringLiteral("keyword"));
        record->setString(QStringLiteral("parameter_value"), p.second);
        record->setLongLong(QStringLiteral("parameter_index"), p.first);
        list.append(record);
    }
    return list;
}

class SetTest : public AgentRecordsTest
{
protected:
    void SetUp() override
    {
        AgentRecordsTest::SetUp();
        setEsxi700Host(false);
        CGlobal::setServiceMode(false);
    }
    void TearDown() override
    {
        executor.reset();
        setEsxi700Host(false);
        CGlobal::setServiceMode(false);
        AgentRecordsTest::TearDown();
    }

    // A stored member, alike in the local record, where SET reads it, and on the controller.
    void store(const QString &cls, const std::string &key, const Json::Value &value)
    {
        Json::Value body = record(cls);
        body[key] = value;
        writeRecord(cls, body);
        const char *path = cls == kVYNData ? kRoot : kSettings;
        Json::Value page = service->resource(path);
        page[key] = value;
        seed(path, page);
    }
    void storeState(const std::string &state) { store(kVYNSettingsData, "RequestStatus", state); }
    void storeRequestor(const std::string &requestor) { store(kVYNData, "OperationRequestor", requestor); }
    void storeMode(const std::string &mode) { store(kVYNData, "Mode", mode); }
    // The last scan of the controller's task queue counted members or none.
    void queueMembers(bool members)
    {
        queue->setStates(members ? std::vector<std::string>{"Pending"} : std::vector<std::string>{});
        metadata->checkUpdateMode();
    }
    // The controller from now on one that does not speak Redfish.
    void useNonRedfishController()
    {
        executor.reset();
        metadata.reset();
        json.reset();
        zep.reset();
        adapter.reset();
        makeInterface(false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
    }
    // Every load-change-save of the records fails.
    void blockRecords() const { QDir().mkpath(root.path() + QStringLiteral("/opt/vyn/vital/records.lock")); }

    CSetCommandExecutor &make(const std::vector<Parameter> &parameters = {}, bool importForm = false)
    {
        auto count = [this] { return total(); };
        registerStep = QSharedPointer<CRecordingStep>::create(count);
        deregisterStep = QSharedPointer<CRecordingStep>::create(count);
        backup = QSharedPointer<CRecordingStep>::create(count);
        executor = std::make_unique<CSetCommandExecutor>(false, false, metadata.get(), parameterList(parameters),
                                                         registerStep, deregisterStep, backup,
                                                         QStringLiteral("/opt/vyn/bin/vyn"), importForm);
        return *executor;
    }
    int run(const std::vector<Parameter> &parameters, bool importForm = false)
    {
        CSetCommandExecutor &set = make(parameters, importForm);
        requestsAtStart = total();
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = set.execute(); }));
        return result;
    }
    // The console's lines.
    QStringList shown() const { return console.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // What one call printed.
    QStringList shownBy(const std::function<void()> &action)
    {
        return QString::fromLocal8Bit(standardOutputOf(action)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    Json::Value controllerRoot() const { return service->resource(kRoot); }
    Json::Value controllerSettings() const { return service->resource(kSettings); }

    std::unique_ptr<CSetCommandExecutor> executor;
    QSharedPointer<CRecordingStep> registerStep;
    QSharedPointer<CRecordingStep> deregisterStep;
    QSharedPointer<CRecordingStep> backup;
    QString console;
    size_t requestsAtStart = 0;
};

} // namespace settest
