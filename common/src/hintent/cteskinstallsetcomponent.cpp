/*
 * Holds the members of one install set component and can fill another object from a repository
 * entry of the controller. fromRepositoryComponent() reads the entry through the adapter, then
 * copies each usable field into the target, turning activation and criticality texts into numbers
 * with the same tables the public conversions use. This object gives only its adapter to that
 * work; its own members stay unchanged unless it is the target itself.
 */
#include "hintent/cteskinstallsetcomponent.h"

#include "hintent/cresourcereader.h"
#include "logger/logger.h"

namespace {

const CHIntentRegistrar<CTESKInstallSetComponent> s_registrar(QStringLiteral("CTESKInstallSetComponent"));

// The position gives the number, index plus one, so the order must follow the enum in the header:
// "AfterReboot" at index 1 is 2.
const char *const kActivations[] = {"Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"};
const char *const kCriticalities[] = {"Optional", "Recommended", "Critical"};

// Texts of the numbers 1 to N.
template <size_t N> QString textOf(const char *const (&texts)[N], int number)
{
    // The range is checked before indexing: for activations 4 gives "AfterHardPowerCycle", while 0
    // and 5 give "unknown".
    return number >= 1 && number <= int(N) ? QString(QLatin1String(texts[number - 1])) : QStringLiteral("unknown");
}

// Reverse of textOf(), ignoring case: "critical" gives 3. Text without a match, "unknown"
// included, gives 0.
template <size_t N> int numberOf(const char *const (&texts)[N], const QString &text)
{
    for (size_t i = 0; i < N; ++i) {
        if (text.compare(QLatin1String(texts[i]), Qt::CaseInsensitive) == 0)
            return int(i) + 1;
    }
    return 0;
}

// The controller's names of who updates a component, as the agent names them.
QStringList translateUpdatableBy(QStringList list)
{
    // The list is a copy, so the caller's stays as it was; names other than these two pass through
    // unchanged.
    for (QString &item : list) {
        if (item.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
            item = QStringLiteral("TESK");
        else if (item.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
            item = QStringLiteral("KOL/VYN");
    }
    return list;
}

// The text is overwritten even when the result is false, so use it only after true.
bool readText(const CHIntent &entry, const char *field, QString &text)
{
    bool ok = false;
    text = entry.getString(QLatin1String(field), ok);
    return ok && !text.isEmpty();
}

// Treats an empty list like a missing field, so it cannot clear a list the target already holds.
bool readList(const CHIntent &entry, const char *field, QStringList &list)
{
    bool ok = false;
    list = entry.getStringList(QLatin1String(field), ok);
    return ok && !list.isEmpty();
}

} // namespace

CTESKInstallSetComponent::CTESKInstallSetComponent()
{
    setClassName(QStringLiteral("CTESKInstallSetComponent"));
    for (const char *name : {"id", "name", "filename", "sequence_name"})
        setString(QLatin1String(name), "");
    setLongLong("waittime", 0);
    setLongLong("action", 0);
    setString("version", "");
    setString("installed_version", "");
    setBool("locked", false);
    setString("type", "");
    setLongLong("criticality", 0);
    setStringList("updatableby", QStringList());
    setLongLong("size", 0);
    setLongLong("activates", 0);
    setString("deviceGUID", "");
    setStringList("targetGUIDs", QStringList());
    setString("uri", "");
}

CTESKInstallSetComponent::CTESKInstallSetComponent(CResourceReader *adapter) : CTESKInstallSetComponent()
{
    m_adapter = adapter;
}

QString CTESKInstallSetComponent::activatesToString(int activation) { return textOf(kActivations, activation); }

int CTESKInstallSetComponent::activatesFromString(const QString &text) { return numberOf(kActivations, text); }

QString CTESKInstallSetComponent::criticalityToString(int criticality) { return textOf(kCriticalities, criticality); }

int CTESKInstallSetComponent::criticalityFromString(const QString &text) { return numberOf(kCriticalities, text); }

void CTESKInstallSetComponent::fromRepositoryComponent(const QString &link, const HSharedPtr &target) const
{
    if (!target)
        return;
    if (!m_adapter) {
        VYN_LOG(CLogger::Warn, QStringLiteral("No controller adapter to read the repository component %1").arg(link));
        return;
    }
    HSharedPtr entry;
    QString etag;
    // A zero result without an object is refused as well, since the entry is dereferenced below.
    if (m_adapter->getResource(link, entry, etag) != 0 || !entry)
        return;

    static const struct {
        const char *field;
        const char *member;
    } kTextFields[] = {{"Name", "name"},       {"Filename", "filename"}, {"Version", "version"},
                       {"ComponentType", "type"}, {"@odata.id", "uri"},  {"DeviceClass", "deviceGUID"}};
    QString text;
    // The id is stored with a leading "C": "12" becomes "C12".
    if (readText(*entry, "Id", text))
        target->setString("id", QStringLiteral("C") + text);
    for (const auto &field : kTextFields) {
        if (readText(*entry, field.field, text))
            target->setString(QLatin1String(field.member), text);
    }
    // A non-empty text the table does not know still writes 0 over the earlier number.
    if (readText(*entry, "Activates", text))
        target->setLongLong("activates", activatesFromString(text));
    if (readText(*entry, "Criticality", text))
        target->setLongLong("criticality", criticalityFromString(text));

    bool ok = false;
    bool locked = entry->getBool("Locked", ok);
    // The presence flag decides, not the value, so false here and a size of 0 below are copied
    // too.
    if (ok)
        target->setBool("locked", locked);
    qlonglong size = entry->getLongLong("SizeBytes", ok);
    if (ok)
        target->setLongLong("size", size);

    QStringList list;
    if (readList(*entry, "UpdatableBy", list))
        target->setStringList("updatableby", translateUpdatableBy(list));
    if (readList(*entry, "Targets", list))
        target->setStringList("targetGUIDs", list);
}
