// Controller JSON after the JSON reader, as the agent's readers take it. The first byte picks the
// reader, the rest is the JSON text: the agent's namespaces and their checks, the appliance's
// schedule request, a task-queue item and its component read through an adapter that answers
// every link with the text (the component's configuration then written as the queue's install
// writes it), or a component configuration given as JSON and carried Base64-encoded. Nothing
// crashes, the schedule state is one of the table's, and no path outside the staging directory
// comes from a member: a file name the agent's plain-name check takes names a file directly in
// the staging directory, and a configuration writes nothing beside it.
#include "fuzzsupport.h"

#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"
#include "rest/scheduleimport.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "taskqueue/teskqueuedupdateexecutor.h"
#include "taskqueue/teskupdatetask.h"

#include "global/global.h"

#include <QDir>
#include <QString>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const char kWork[] = "/controller";
const char kStaging[] = "/controller/stage";

// Every link reads as the record of the text; a text that is no object reads as a failure.
class CTextAdapter : public CZEPAdapter
{
public:
    CTextAdapter() : CZEPAdapter(QString(), false, true) {}
    void setText(const QString &text) { m_text = text; }
    int getResource(const QString &, HSharedPtr &out, QString &) override
    {
        out = CHIntent::fromJson(m_text);
        return out ? 0 : 1;
    }

private:
    QString m_text;
};

// The queue's install with its configuration step in reach.
class CConfiguringExecutor : public CTESKQueuedUpdateExecutor
{
public:
    CConfiguringExecutor()
        : CTESKQueuedUpdateExecutor(false, true, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, QString())
    {
        setStagingDirectory(QLatin1String(kStaging));
    }
    using CTESKQueuedUpdateExecutor::prepareConfiguration;
};

QString textOf(const CHIntent &record, const char *member)
{
    bool ok = false;
    return record.getString(QLatin1String(member), ok);
}

void checkNamespaces(const HSharedPtr &record)
{
    CNVToolsNS agent;
    agent = *record;
    agent.validate();
    CNVToolsSettingsNS settings;
    settings = *record;
    settings.validate();
    CMXTaskSettingsNS task;
    task = *record;
    task.validate();
}

void checkSchedule(const HSharedPtr &record)
{
    CApplianceSchedule request;
    request.state = textOf(*record, "RequestStatus");
    bool ok = false;
    if (const HSharedPtr installState = record->getHIntent(QStringLiteral("InstallState"), ok)) {
        request.messageIds =
            CZEPInterface::collectMessageIds(installState->getHIntentList(QStringLiteral("AdditionalMessageIDs"), ok));
        request.stageMode = textOf(*installState, "InstallOrStageOccurredViaMode");
    }
    if (const HSharedPtr requested = record->getHIntent(QStringLiteral("InstallSchedule"), ok)) {
        request.dateTime = textOf(*requested, "DateTime");
        request.options = textOf(*requested, "ScheduleOptions");
    }
    const int state = importedScheduleState(
        request, [&] { return record->getBool(QStringLiteral("IsSelfUpdate"), ok); },
        [&] { return textOf(*record, "ControllerDateTime"); });
    fuzz::require(state >= 0 && state <= 8, "the schedule state is one of the table's");
}

void requirePlainNameInStaging(const QString &name)
{
    if (!CGlobal::isPlainFileName(name))
        return;
    const QString staging = CGlobal::hostPath(QLatin1String(kStaging));
    const QString path = QDir::cleanPath(staging + QLatin1Char('/') + name);
    fuzz::require(path.startsWith(staging + QLatin1Char('/')) && !path.mid(staging.size() + 1).contains('/'),
                  "a plain file name names a file directly in the staging directory");
}

// The work directory outside the staging directory.
fuzz::Tree besideStaging(fuzz::Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();)
        it = it->first == "stage" || it->first.rfind("stage/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
}

void requireConfigurationInStaging(const CHIntent &component)
{
    static CConfiguringExecutor executor;
    const std::string work = CGlobal::hostPath(QLatin1String(kWork)).toStdString();
    fs::remove_all(work + "/stage");
    fs::create_directories(work + "/stage");
    const fuzz::Tree before = besideStaging(fuzz::treeOf(work));
    executor.prepareConfiguration(component);
    fuzz::require(besideStaging(fuzz::treeOf(work)) == before, "a configuration writes nothing beside the staging "
                                                              "directory");
}

void checkTaskItem(const QString &text)
{
    static CTextAdapter adapter;
    adapter.setText(text);
    CTESKUpdateTask task(&adapter);
    HSharedPtr item;
    task.readTaskItem(QStringLiteral("/redfish/v1/UpdateService/TaskQueue/1"), item);
    if (!item)
        return;
    requirePlainNameInStaging(textOf(*item, "Filename"));
    bool ok = false;
    const HSharedPtr component = item->getHIntent(QStringLiteral("component"), ok);
    if (!component)
        return;
    requirePlainNameInStaging(textOf(*component, "filename"));
    requireConfigurationInStaging(*component);
}

void checkConfiguration(const QByteArray &json)
{
    CHIntent component(QStringLiteral("component"));
    component.setString(QStringLiteral("configuration"), QString::fromLatin1(json.toBase64()));
    requireConfigurationInStaging(component);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    // The adapter's request lock file lies in the log directory: in the host root, not the working one.
    fs::create_directories(fuzz::hostRoot() + "/opt/vyn/tmp");
    CGlobal::initLogDirectory(QString());
    const std::string work = fuzz::hostRoot() + kWork;
    fs::create_directories(work + "/outside");
    std::ofstream(work + "/beside.txt") << "beside";
    std::ofstream(work + "/outside/kept.ini") << "kept";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t reader = input.byte();
    const std::string rest = input.rest();
    if (reader % 4 == 3) {
        checkConfiguration(QByteArray::fromStdString(rest));
        return 0;
    }
    const QString text = QString::fromStdString(rest);
    if (reader % 4 == 2) {
        checkTaskItem(text);
        return 0;
    }
    const HSharedPtr record = CHIntent::fromJson(text);
    if (!record)
        return 0;
    if (reader % 4 == 0)
        checkNamespaces(record);
    else
        checkSchedule(record);
    return 0;
}
