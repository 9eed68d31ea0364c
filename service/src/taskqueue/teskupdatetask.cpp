/*
 * Turns the controller's update task and repository component resources into the flat objects the
 * agent works with, and passes queue reads, item patches and component downloads on to the
 * adapter. A task item is read first; if it links to a component, that is read too, with retries,
 * and stored inside the item. Resource reads go through getResponse, which answers 0 only with an
 * object in hand, so the fill methods can use it unchecked. Int results of the adapter-backed
 * methods are 0 for success, with 1 for a missing adapter or unusable argument and otherwise the
 * adapter's own code. The parse methods number known words from 1 and keep 0 for unknown ones.
 */
#include "taskqueue/teskupdatetask.h"

#include "global/global.h"
#include "hintent/ctesktaskqueuens.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"

namespace {

// Five tries have four pauses between them, so an unavailable component costs at least 20 seconds
// before the read gives up.
const int kComponentTries = 5;
const int kComponentRetrySleepMs = 5000;

// The position in each of these tables fixes the number stored in items and components: "Pending"
// is 1, "Exception" is 5. Inserting or reordering entries renumbers them for every reader, so a
// new word belongs at the end.
const char *const kTaskStates[] = {"Pending", "InProgress", "Complete", "Expired", "Exception"};
const char *const kActivates[] = {"Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"};
const char *const kCriticalities[] = {"Optional", "Recommended", "Critical"};

// 1 for the first text of the table, 0 for a text it lacks.
template <size_t N>
int parseText(const char *const (&table)[N], const QString &text)
{
    // Case is ignored, so "inprogress" and "InProgress" both give 2.
    for (size_t i = 0; i < N; ++i)
        if (text.compare(QLatin1String(table[i]), Qt::CaseInsensitive) == 0)
            return int(i) + 1;
    return 0;
}

// The inverse of parseText: 0, negative numbers and numbers past the table's end give the caller's
// fallback text instead of reading outside the array.
template <size_t N>
QString textOf(const char *const (&table)[N], int number, const char *unknown)
{
    return number >= 1 && number <= int(N) ? QLatin1String(table[number - 1]) : QLatin1String(unknown);
}

// The member's text when it reads as one and is not empty.
bool readText(const CHIntent &from, const char *name, QString &text)
{
    bool ok = false;
    text = from.getString(QLatin1String(name), ok);
    return ok && !text.isEmpty();
}

// A missing or empty member leaves the key unset in the target, so readers can tell "not sent"
// from a value.
void copyText(const CHIntent &from, const char *name, CHIntent &to, const char *key)
{
    QString text;
    if (readText(from, name, text))
        to.setString(QLatin1String(key), text);
}

// A single string becomes a one-element list.
QStringList readList(CHIntent &from, const char *name)
{
    bool ok = false;
    // The conversion changes the response object itself, which is why it is passed around as
    // non-const.
    from.convertMemberToList(QLatin1String(name));
    return from.getStringList(QLatin1String(name), ok);
}

// An absent member leaves the key unset, while a text the parser does not know is stored as 0; the
// two cases stay distinguishable.
void setNumberOf(const CHIntent &from, const char *name, CHIntent &to, const char *key, int (*parse)(const QString &))
{
    QString text;
    if (readText(from, name, text))
        to.setLongLong(QLatin1String(key), parse(text));
}

// Minutes as a 32-bit value; 0 for anything but a positive number.
qlonglong timeoutMinutes(const CHIntent &item)
{
    bool ok = false;
    // Only the low 32 bits count: 4294967297 becomes 1, and 3000000000 turns negative and so ends
    // as 0.
    const qint32 minutes = qint32(quint32(item.getLongLong(QStringLiteral("ExecutionTimeoutMinutes"), ok)));
    return ok && minutes > 0 ? minutes : 0;
}

// The component's roles in the agent's words.
QStringList componentRoles(QStringList roles)
{
    // Other roles pass through unchanged. Only components get this translation; a task item's
    // "updatableby" keeps the controller's words.
    for (QString &role : roles) {
        if (role.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
            role = QStringLiteral("TESK");
        else if (role.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
            role = QStringLiteral("KOL/VYN");
    }
    return roles;
}

// The "Component" member as a link, or as a reference object holding one.
QString componentLink(const CHIntent &item)
{
    QString link;
    if (readText(item, "Component", link))
        return link;
    bool ok = false;
    // Reached only when "Component" is no usable text; without a reference object either, the link
    // stays empty and the item counts as having no component.
    const HSharedPtr reference = item.getHIntent(QStringLiteral("Component"), ok);
    if (reference)
        readText(*reference, "@odata.id", link);
    return link;
}

} // namespace

CTESKUpdateTask::CTESKUpdateTask() = default;

// The adapter stays the caller's: it is not deleted here and must outlive this object.
CTESKUpdateTask::CTESKUpdateTask(CZEPAdapter *adapter)
    : m_adapter(adapter)
    , m_ownsAdapter(false)
{
}

CTESKUpdateTask::~CTESKUpdateTask()
{
    if (m_ownsAdapter)
        delete m_adapter;
}

int CTESKUpdateTask::readTaskItem(const QString &link, HSharedPtr &item)
{
    // The caller gets a fresh object even on failure: empty if the item could not be read, filled
    // but without "component" if only the component read failed.
    item = HSharedPtr::create();
    HSharedPtr response;
    const int result = getResponse(link, response);
    if (result != 0)
        return result;
    VYN_LOG(CLogger::Debug, QStringLiteral("Content of : %1").arg(link));
    // Logged before fillTaskItem, which converts members of the response in place.
    VYN_LOG(CLogger::Debug, QStringLiteral("%1").arg(response->toJsonText()));
    fillTaskItem(*response, *item);
    const QString component = componentLink(*response);
    if (component.isEmpty())
        return 0;
    HSharedPtr record;
    const int read = readComponentWithRetries(component, record);
    if (read == 0)
        item->setHIntent(QStringLiteral("component"), record);
    return read;
}

int CTESKUpdateTask::readComponentWithRetries(const QString &link, HSharedPtr &component)
{
    int result = 1;
    for (int tryNumber = 1; tryNumber <= kComponentTries; ++tryNumber) {
        // A new object for each try, so nothing is carried over from an earlier one.
        component = HSharedPtr::create();
        result = readRepositoryComponent(link, component);
        // The last failure leaves at once, without a pointless sleep.
        if (result == 0 || tryNumber == kComponentTries)
            break;
        CGlobal::sleepMilliseconds(kComponentRetrySleepMs);
        VYN_LOG(CLogger::Error, QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited time=%3\n")
                                    .arg(link)
                                    .arg(tryNumber)
                                    .arg(tryNumber * kComponentRetrySleepMs / 1000));
    }
    return result;
}

void CTESKUpdateTask::fillTaskItem(CHIntent &response, CHIntent &item)
{
    QString link;
    // The "id" is the link with a "T" in front, where components get a "C"; requests need the bare
    // link, kept under "uri".
    if (readText(response, "@odata.id", link))
        item.setString(QStringLiteral("id"), QLatin1Char('T') + link);
    copyText(response, "Name", item, "name");
    copyText(response, "Filename", item, "Filename");
    item.setLongLong(QStringLiteral("executiontimeoutminutes"), timeoutMinutes(response));
    setNumberOf(response, "State", item, "state", &CTESKUpdateTask::parseTaskState);
    const QStringList roles = readList(response, "UpdatableBy");
    if (!roles.isEmpty())
        item.setStringList(QStringLiteral("updatableby"), roles);
    copyText(response, "Command", item, "command");
    copyText(response, "@odata.id", item, "uri");
    copyText(response, "Created", item, "date");
    copyText(response, "Modified", item, "modified");
    copyText(response, "StartAfter", item, "scheduledatetime");
    copyText(response, "ResultLog", item, "resultlog");
    bool ok = false;
    const HSharedPtr result = response.getHIntent(QStringLiteral("Result"), ok);
    if (result)
        item.setHIntent(QStringLiteral("result"), result);
    copyText(response, "CurrentTime", item, "CurrentTime");
    // "StartAfter" is stored twice, here under its own name and above as "scheduledatetime".
    copyText(response, "StartAfter", item, "StartAfter");
    copyText(response, "Expire", item, "Expire");
    copyText(response, "WaitTimeSeconds", item, "waittimeseconds");
}

int CTESKUpdateTask::readRepositoryComponent(const QString &link, const HSharedPtr &component)
{
    if (!component)
        return 1;
    HSharedPtr response;
    const int result = getResponse(link, response);
    if (result == 0)
        fillComponent(*response, *component);
    return result;
}

int CTESKUpdateTask::getResponse(const QString &link, HSharedPtr &response)
{
    if (!m_adapter)
        return 1;
    QString etag;
    const int result = m_adapter->getResource(link, response, etag);
    // Success without an object is turned into 1, so callers may dereference the response after a
    // 0.
    return result == 0 && !response ? 1 : result;
}

void CTESKUpdateTask::fillComponent(CHIntent &response, CHIntent &component)
{
    QString link;
    if (readText(response, "@odata.id", link))
        component.setString(QStringLiteral("id"), QLatin1Char('C') + link);
    copyText(response, "Name", component, "name");
    copyText(response, "Filename", component, "filename");
    copyText(response, "Version", component, "version");
    bool ok = false;
    const bool locked = response.getBool(QStringLiteral("Locked"), ok);
    // Set only when the controller sent a readable value; a missing "locked" is not the same as
    // false.
    if (ok)
        component.setBool(QStringLiteral("locked"), locked);
    copyText(response, "ComponentType", component, "componenttype");
    copyText(response, "ComponentUri", component, "componenturi");
    setNumberOf(response, "Activates", component, "activates", &CTESKUpdateTask::parseActivates);
    const QStringList roles = readList(response, "UpdatableBy");
    if (!roles.isEmpty())
        component.setStringList(QStringLiteral("updatableby"), componentRoles(roles));
    // The key is spelled "citicality"; readers have to use the same spelling.
    setNumberOf(response, "Criticality", component, "citicality", &CTESKUpdateTask::parseCriticality);
    const qlonglong size = response.getLongLong(QStringLiteral("SizeBytes"), ok);
    if (ok)
        component.setLongLong(QStringLiteral("sizebytes"), size);
    copyText(response, "DeviceClass", component, "deviceguid");
    const QStringList targets = readList(response, "Targets");
    if (!targets.isEmpty())
        component.setStringList(QStringLiteral("targetguids"), targets);
    QString parameters;
    readText(response, "ExecutionParameters", parameters);
    // Unlike the other texts, this key is set even when there are no parameters.
    component.setString(QStringLiteral("executionparameters"), parameters);
    copyText(response, "Configuration", component, "configuration");
}

int CTESKUpdateTask::downloadComponent(const QString &fileName, const QString &targetPath)
{
    // A name that is not a plain file name is refused before the adapter is asked for anything.
    if (!m_adapter || targetPath.isEmpty() || !CGlobal::isPlainFileName(fileName))
        return 1;
    return m_adapter->downloadComponent(fileName, targetPath);
}

int CTESKUpdateTask::readQueueMembers(HIntentList &members)
{
    // Cleared first, so a failed read never leaves members of an earlier call behind.
    members.clear();
    if (!m_adapter)
        return 1;
    CTESKTaskQueueNS queue;
    QString etag;
    const int result = m_adapter->getTaskQueueNamespace(queue, etag);
    if (result != 0)
        return result;
    bool ok = false;
    members = queue.getHIntentList(QStringLiteral("Members"), ok);
    // 0 says that the queue was read, not that it has members; the list may be empty.
    return 0;
}

int CTESKUpdateTask::patchTaskItem(const QString &link, const HSharedPtr &body)
{
    if (!m_adapter || !body)
        return 1;
    QString etag;
    return m_adapter->patchResource(*body, link, etag);
}

int CTESKUpdateTask::parseTaskState(const QString &text)
{
    return parseText(kTaskStates, text);
}

QString CTESKUpdateTask::taskStateToString(int state)
{
    return textOf(kTaskStates, state, "Unknown");
}

int CTESKUpdateTask::parseActivates(const QString &text)
{
    return parseText(kActivates, text);
}

QString CTESKUpdateTask::activatesToString(int activates)
{
    return textOf(kActivates, activates, "unknown");
}

int CTESKUpdateTask::parseCriticality(const QString &text)
{
    return parseText(kCriticalities, text);
}

QString CTESKUpdateTask::criticalityToString(int criticality)
{
    return textOf(kCriticalities, criticality, "unknown");
}
