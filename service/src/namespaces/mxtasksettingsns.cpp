/*
 * Decides whether the appliance's task list is acceptable by walking the nested objects of each
 * task: "Properties" holds "BaselineSettings" with the task type, and "TaskResults" with the
 * state. validate() hands the tasks to validateTask() one by one, which goes down level by level
 * and gives up on a task at the first part that fails. A failed task does not stop the ones after
 * it from being checked. Nothing in the settings is changed.
 */
#include "namespaces/mxtasksettingsns.h"

#include "logger/logger.h"

namespace {

// The nested object of that member, or null after the WARN entry naming it.
HSharedPtr nestedObject(const CHIntent &holder, const char *member)
{
    bool ok = false;
    HSharedPtr object = holder.getHIntent(QLatin1String(member), ok);
    // Both tests are needed: callers dereference a non-null result without looking at ok again.
    if (!ok || !object) {
        VYN_LOG(CLogger::Warn,
                QStringLiteral("Unable to read %1 from nvserversettings/tasksettings namespace").arg(QLatin1String(member)));
        return HSharedPtr();
    }
    return object;
}

// Program name and order, checked for the task types that the appliance runs in order.
bool validateOrderedTask(const CHIntent &baseline)
{
    bool ok = false;
    const QString program = baseline.getString(QStringLiteral("ProgramName"), ok);
    bool valid = ok && !program.isEmpty();
    if (!valid)
        VYN_LOG(CLogger::Error,
                QStringLiteral("Error in ProgramName value %1 read from nvserversettings/tasksettings namespace is invalid")
                    .arg(program));
    // ok is reused here, so the outcome for the name has to be in valid already. An order passes
    // whenever it can be read as an integer; no range is applied.
    const qlonglong order = baseline.getLongLong(QStringLiteral("Order"), ok);
    if (!ok) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Error in Order value %1 read from nvserversettings/tasksettings namespace is invalid")
                    .arg(order));
        valid = false;
    }
    return valid;
}

// The state must match one of the five words in exact case: "Running" passes, "running" is
// refused.
bool validateTaskState(const CHIntent &properties)
{
    HSharedPtr results = nestedObject(properties, "TaskResults");
    if (!results)
        return false;
    bool ok = false;
    const QString state = results->getString(QStringLiteral("TaskState"), ok);
    if (!ok) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Unable to read TaskSate from nvserversettings/tasksettings namespace"));
        return false;
    }
    static const QStringList kStates = {QStringLiteral("Pending"), QStringLiteral("Running"), QStringLiteral("Failed"),
                                        QStringLiteral("Activated"), QStringLiteral("Idle")};
    if (kStates.contains(state))
        return true;
    VYN_LOG(CLogger::Error,
            QStringLiteral("TaskSate value %1 read from nvserversettings/tasksettings namespace is invalid").arg(state));
    return false;
}

bool validateTask(const CHIntent &task)
{
    HSharedPtr properties = nestedObject(task, "Properties");
    if (!properties)
        return false;
    HSharedPtr baseline = nestedObject(*properties, "BaselineSettings");
    if (!baseline)
        return false;
    bool ok = false;
    const QString type = baseline->getString(QStringLiteral("Type"), ok);
    if (!ok)
        return false;
    // Only these two types need a program name and an order, and their letter case does not
    // matter: "BIOS" is checked, while another type goes straight on to its state.
    if (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
        || type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0) {
        if (!validateOrderedTask(*baseline))
            return false;
    }
    return validateTaskState(*properties);
}

} // namespace

CMXTaskSettingsNS::CMXTaskSettingsNS() { setClassName(QStringLiteral("CMXTaskSettingsNS")); }

bool CMXTaskSettingsNS::validate() const
{
    bool ok = false;
    const HIntentList tasks = getHIntentList(QStringLiteral("TaskSettings"), ok);
    if (!ok) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Unable to read TaskSettings from nvserversettings/tasksettings namespace"));
        return false;
    }
    bool valid = true;
    // &= does not short-circuit, so a bad task does not hide the entries of later ones. A null
    // task counts as failed without being dereferenced, and an empty list passes.
    for (const HSharedPtr &task : tasks)
        valid &= task && validateTask(*task);
    return valid;
}
