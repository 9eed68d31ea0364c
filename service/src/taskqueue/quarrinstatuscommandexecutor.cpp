/*
 * Prints the status report and then an inventory of the controller's update queue. The steps of
 * execute() have a fixed order: reading the queue creates the records, reading the repository only
 * adds values to records that exist, and printing comes last. The file name joins the two
 * collections; m_filenames keeps the queue's order and m_componentmap holds the records. The
 * counters, the list and the reboot flag add up and are not reset here, so the numbers hold for
 * one execute() per object.
 */
#include "taskqueue/quarrinstatuscommandexecutor.h"

#include "deploy/report.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

namespace {

// With "$expand" the answer carries the members themselves and not only links to them, so one read
// per collection is enough.
const char kQueueLink[] = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";
const char kRepositoryLink[] = "/redfish/v1/UpdateService/ComponentRepository/?$expand=.";
const char kRule[] = "--------------------";

QString textOf(const CHIntent &record, const char *name)
{
    bool ok = false;
    return record.getString(QLatin1String(name), ok);
}

bool activatesImmediately(const QString &activates)
{
    return activates.compare(QLatin1String("Immediately"), Qt::CaseInsensitive) == 0;
}

} // namespace

CQuarrinStatusCommandExecutor::CQuarrinStatusCommandExecutor(bool runningAsService, bool silent,
                                                             CVYNMetadataInterface *metadataInterface,
                                                             bool bootEnvironment, bool serverSettings)
    : CStatusCommandExecutor(runningAsService, silent, metadataInterface, bootEnvironment, serverSettings)
{
}

CQuarrinStatusCommandExecutor::~CQuarrinStatusCommandExecutor() = default;

int CQuarrinStatusCommandExecutor::execute()
{
    CReport report(m_metadataInterface, QString(), false);
    report.generateReport(isBootEnvironment());
    getExpandedUpdateTask();
    getExpandedComponentInfo();
    printInventoryReport();
    return 0;
}

bool CQuarrinStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

// Without a metadata interface or an adapter the list is empty, which callers treat like an empty
// collection.
HIntentList CQuarrinStatusCommandExecutor::readMembers(const char *link, const char *countMessage)
{
    CZEPAdapter *adapter = m_metadataInterface ? m_metadataInterface->getZEPAdapter() : nullptr;
    if (!adapter)
        return {};
    HSharedPtr collection = HSharedPtr::create();
    QString etag;
    adapter->getResource(QLatin1String(link), collection, etag);
    bool ok = false;
    // Only the low 32 bits of the count are kept and read as signed: 4294967295 becomes -1 and
    // ends below as no members. A count that cannot be read is not told apart here; the number
    // alone decides.
    const qint32 count = collection ? qint32(quint32(collection->getLongLong(QStringLiteral("Members@odata.count"), ok))) : 0;
    if (count < 1)
        return {};
    VYN_LOG(CLogger::Info, QLatin1String(countMessage).arg(count));
    return collection->getHIntentList(QStringLiteral("Members"), ok);
}

void CQuarrinStatusCommandExecutor::getExpandedUpdateTask()
{
    VYN_LOG(CLogger::Info, QStringLiteral("In CQuarrinStatusCommandExecutor::getExpandedUpdateTask()"));
    // Items with another command, such as "ResetServer", are passed over and appear in no counter.
    for (const HSharedPtr &item : readMembers(kQueueLink, "Number of entries in the task queue is %1"))
        if (item && textOf(*item, "Command").compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) == 0)
            addUpdateItem(*item);
}

// Two queue items with the same file name count as two and are printed as two, but share one
// record: the insert at the end replaces the first, so both show the later item's values.
void CQuarrinStatusCommandExecutor::addUpdateItem(CHIntent &item)
{
    ++m_componentcount;
    const auto record = QSharedPointer<CHIntent>::create();
    const QString fileName = textOf(item, "Filename");
    m_filenames << fileName;
    VYN_LOG(CLogger::Info, QStringLiteral("Component name is %1").arg(fileName));
    record->setString(QStringLiteral("State"), textOf(item, "State"));
    bool ok = false;
    // Has to run before the read below, which takes the member as a list.
    item.convertMemberToList(QStringLiteral("UpdatableBy"));
    const QStringList roles = item.getStringList(QStringLiteral("UpdatableBy"), ok);
    record->setString(QStringLiteral("UpdatableBy"), roles.join(QLatin1Char(',')));
    // An item counts once for each role it names, so the three counters can add up to more than
    // the number of components: the roles "Uefi" and "Bmc" raise both counters for one item. The
    // match is exact, case included.
    m_agentcount += roles.contains(QLatin1String("RuntimeAgent")) ? 1 : 0;
    m_ueficount += roles.contains(QLatin1String("Uefi")) ? 1 : 0;
    m_controllercount += roles.contains(QLatin1String("Bmc")) ? 1 : 0;
    record->setString(QStringLiteral("Name"), textOf(item, "Name"));
    m_componentmap.insert(fileName, record);
}

void CQuarrinStatusCommandExecutor::getExpandedComponentInfo()
{
    VYN_LOG(CLogger::Info, QStringLiteral("In CQuarrinStatusCommandExecutor::getExpandedComponentInfo()"));
    const HIntentList components =
        readMembers(kRepositoryLink, "Number of entries in the component repository is %1");
    // An empty or unreadable repository ends here, before logMissingComponents(), so it does not
    // give an error for each queued item.
    if (components.isEmpty())
        return;
    for (const HSharedPtr &component : components)
        if (component)
            addRepositoryComponent(*component);
    // Needs the set of matched names that the loop above has filled.
    logMissingComponents();
}

void CQuarrinStatusCommandExecutor::addRepositoryComponent(const CHIntent &component)
{
    const QString fileName = textOf(component, "Filename");
    VYN_LOG(CLogger::Info, QStringLiteral("Component name is %1").arg(fileName));
    // value() gives a null pointer for a name the queue does not hold, so repository components
    // that are not queued change neither a record nor the reboot flag.
    const QSharedPointer<CHIntent> record = m_componentmap.value(fileName);
    if (!record)
        return;
    m_matchedfilenames.insert(fileName);
    record->setString(QStringLiteral("Version"), textOf(component, "Version"));
    record->setString(QStringLiteral("Criticality"), textOf(component, "Criticality"));
    const bool immediate = activatesImmediately(textOf(component, "Activates"));
    // The record keeps the answer to "is a reboot required" under "Activates", not the
    // controller's text: "Immediately" is stored as "no", anything else, an empty text included,
    // as "yes". printInventoryReport() prints it as "RebootRequired".
    record->setString(QStringLiteral("Activates"), QLatin1String(immediate ? "no" : "yes"));
    // The flag only goes from 0 to 1: one queued component that does not activate immediately is
    // enough.
    if (m_rebootflag == 0 && !immediate)
        m_rebootflag = 1;
}

// Once for each queue item whose file name no repository component carries.
void CQuarrinStatusCommandExecutor::logMissingComponents() const
{
    for (const QString &fileName : m_filenames)
        if (!m_matchedfilenames.contains(fileName))
            VYN_LOG(CLogger::Error,
                    QStringLiteral("The component mentioned in the update queue is not present in the component repository"));
}

void CQuarrinStatusCommandExecutor::printPair(const QString &label, const QString &value)
{
    CGlobal::printMessage(CReport::formatPair(label, value), true);
}

void CQuarrinStatusCommandExecutor::printInventoryReport()
{
    CGlobal::printMessage(QStringLiteral("\n%1").arg(QLatin1String(kRule)), true);
    CGlobal::printMessage(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::printMessage(QStringLiteral("%1\n").arg(QLatin1String(kRule)), true);
    printPair(QStringLiteral("ComponentCountInTeskTaskQueue"), QString::number(m_componentcount));
    printPair(QStringLiteral("VYNUpdateableComponents"), QString::number(m_agentcount));
    printPair(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_ueficount));
    printPair(QStringLiteral("TeskUpdateableComponents"), QString::number(m_controllercount));
    printPair(QStringLiteral("RebootRequiredAfterDeploy"), QLatin1String(m_rebootflag ? "yes" : "no"));
    for (int i = 0; i < m_filenames.size(); ++i) {
        CGlobal::printMessage(QStringLiteral("\nComponent %1)\n").arg(i + 1), true);
        // The pointer is not null: addUpdateItem() puts a record in the map for each name in
        // m_filenames, and none is taken out. A component the repository did not match has no
        // version, criticality or reboot value in its record.
        const CHIntent &record = *m_componentmap.value(m_filenames[i]);
        printPair(QStringLiteral("ComponentFileName"), m_filenames[i]);
        printPair(QStringLiteral("ComponentName"), textOf(record, "Name"));
        printPair(QStringLiteral("RebootRequired"), textOf(record, "Activates"));
        printPair(QStringLiteral("VersionInTeskTaskQueue"), textOf(record, "Version"));
        printPair(QStringLiteral("State"), textOf(record, "State"));
        printPair(QStringLiteral("Criticality"), textOf(record, "Criticality"));
        printPair(QStringLiteral("UpdatableBy"), textOf(record, "UpdatableBy"));
    }
}
