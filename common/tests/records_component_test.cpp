// Install-set components: the activation and criticality words, and filling a component from a
// repository entry read through the controller adapter.
#include "hintent/cresourcereader.h"
#include "hintent/cteskinstallsetcomponent.h"
#include "hintent/cvynteskdetails.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Answers every link with one prepared reply.
class CFakeResourceReader : public CResourceReader
{
public:
    // Notes the link first, so the tests can tell how often and for what the adapter was asked.
    // The reply is handed out as a shared pointer, so repeated calls give the same object and not
    // a copy.
    int getResource(const QString &link, HSharedPtr &object, QString &etag) override
    {
        links.append(link);
        object = reply;
        etag = QStringLiteral("W/\"1\"");
        return result;
    }

    HSharedPtr reply;
    // With 0 the component uses the reply; a test sets 7 to have the read count as failed although
    // a reply is there.
    int result = 0;
    QStringList links;
};

HSharedPtr entry(const char *json) { return CHIntent::fromJson(QString::fromUtf8(json)); }

// A component whose every filled member holds a value of its own.
HSharedPtr filledTarget()
{
    // None of these values equals the default of its member, so a member that was cleared shows up
    // as well as one that was overwritten. Each call builds a new object, which lets a test use a
    // second one as the expected state.
    HSharedPtr target(new CTESKInstallSetComponent);
    target->setString("id", "Cold");
    target->setString("name", "old name");
    target->setString("filename", "old.zip");
    target->setString("version", "0.1");
    target->setBool("locked", true);
    target->setString("type", "Firmware");
    target->setString("uri", "/old");
    target->setLongLong("activates", 4);
    target->setStringList("updatableby", {"Uefi"});
    target->setLongLong("criticality", 3);
    target->setLongLong("size", 99);
    target->setString("deviceGUID", "old-guid");
    target->setStringList("targetGUIDs", {"t-old"});
    return target;
}

TEST(InstallSetComponentWords, ActivationNumbersAndTexts)
{
    // Matching ignores case, as afterreboot and AFTERDEVICERESET show. A word outside the four and
    // the empty text both give 0.
    const struct {
        const char *text;
        int number;
    } cases[] = {{"immediately", 1}, {"afterreboot", 2}, {"AFTERDEVICERESET", 3}, {"AfterHardPowerCycle", 4},
                 {"Later", 0},       {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(CTESKInstallSetComponent::activatesFromString(c.text), c.number) << c.text;
    EXPECT_EQ(CTESKInstallSetComponent::activatesToString(2), "AfterReboot");
    EXPECT_EQ(CTESKInstallSetComponent::activatesToString(4), "AfterHardPowerCycle");
    // The way back is not symmetrical: numbers outside 1 to 4 give the word unknown, not an empty
    // text.
    EXPECT_EQ(CTESKInstallSetComponent::activatesToString(0), "unknown");
    EXPECT_EQ(CTESKInstallSetComponent::activatesToString(5), "unknown");
}

TEST(InstallSetComponentWords, CriticalityNumbersAndTexts)
{
    // The scale runs upwards from 1 for Optional to 3 for Critical, with 0 for no known word; here
    // too case does not matter.
    EXPECT_EQ(CTESKInstallSetComponent::criticalityFromString("CRITICAL"), 3);
    EXPECT_EQ(CTESKInstallSetComponent::criticalityFromString("recommended"), 2);
    EXPECT_EQ(CTESKInstallSetComponent::criticalityFromString("Optional"), 1);
    EXPECT_EQ(CTESKInstallSetComponent::criticalityFromString(""), 0);
    EXPECT_EQ(CTESKInstallSetComponent::criticalityToString(1), "Optional");
    EXPECT_EQ(CTESKInstallSetComponent::criticalityToString(0), "unknown");
    EXPECT_EQ(CTESKInstallSetComponent::criticalityToString(-1), "unknown");
}

TEST(InstallSetComponentFill, RepositoryEntryFillsTheMembers)
{
    CFakeResourceReader reader;
    // The size is 2^32 + 2, so a value cut to 32 bits would come out as 2. Id is a number here,
    // although the member it fills is text.
    reader.reply = entry(R"({"Id":17,"Name":"NIC firmware","Filename":"nic.fwpkg","Version":"2.1",
        "Locked":false,"ComponentType":"Firmware","@odata.id":"/redfish/v1/UpdateService/ComponentRepository/17",
        "Activates":"Immediately","UpdatableBy":["bmc","RuntimeAgent","Uefi"],"Criticality":"Recommended",
        "SizeBytes":4294967298,"DeviceClass":"a6b1a447","Targets":["t1","t2"]})");
    CTESKInstallSetComponent component(&reader);
    HSharedPtr target = filledTarget();

    // The component only lends its adapter and the conversion; the values are written to the
    // target, which is a separate object.
    component.fromRepositoryComponent("/redfish/v1/UpdateService/ComponentRepository/17", target);

    EXPECT_EQ(reader.links, QStringList{"/redfish/v1/UpdateService/ComponentRepository/17"});
    bool ok = false;
    // The number 17 becomes text with a C in front.
    EXPECT_EQ(target->getString("id", ok), "C17");
    EXPECT_EQ(target->getString("name", ok), "NIC firmware");
    EXPECT_EQ(target->getString("filename", ok), "nic.fwpkg");
    EXPECT_EQ(target->getString("version", ok), "2.1");
    EXPECT_FALSE(target->getBool("locked", ok));
    EXPECT_EQ(target->getString("type", ok), "Firmware");
    EXPECT_EQ(target->getString("uri", ok), "/redfish/v1/UpdateService/ComponentRepository/17");
    EXPECT_EQ(target->getLongLong("activates", ok), 1);
    // bmc turns into TESK and RuntimeAgent into KOL/VYN, while Uefi passes unchanged. The order is
    // kept and the old list is replaced, not extended.
    EXPECT_EQ(target->getStringList("updatableby", ok), (QStringList{"TESK", "KOL/VYN", "Uefi"}));
    EXPECT_EQ(target->getLongLong("criticality", ok), 2);
    EXPECT_EQ(target->getLongLong("size", ok), 4294967298LL);
    EXPECT_EQ(target->getString("deviceGUID", ok), "a6b1a447");
    EXPECT_EQ(target->getStringList("targetGUIDs", ok), (QStringList{"t1", "t2"}));
}

TEST(InstallSetComponentFill, MissingOrEmptyFieldsLeaveTheirMembers)
{
    CFakeResourceReader reader;
    // Fields are empty texts, empty arrays or not there at all. An empty Id must not turn into a
    // bare C, nor an empty Activates into 0, which is what the word conversion gives for it.
    reader.reply = entry(R"({"Id":"","Filename":"new.zip","Targets":[],"UpdatableBy":[],"Activates":""})");
    CTESKInstallSetComponent component(&reader);
    HSharedPtr target = filledTarget();

    component.fromRepositoryComponent("/link", target);

    HSharedPtr expected = filledTarget();
    expected->setString("filename", "new.zip");
    // Comparing the whole text also catches a change to a member that this test does not name.
    EXPECT_EQ(target->toJsonText(), expected->toJsonText());
}

TEST(InstallSetComponentFill, FailedReadOrNoObjectChangesNothing)
{
    CFakeResourceReader reader;
    // The reply is usable, so the result 7 alone keeps the name from being taken.
    reader.reply = entry(R"({"Name":"would be taken"})");
    reader.result = 7;
    CTESKInstallSetComponent component(&reader);
    HSharedPtr target = filledTarget();
    const QString before = target->toJsonText();

    component.fromRepositoryComponent("/link", target);
    EXPECT_EQ(target->toJsonText(), before);

    reader.result = 1;
    // Now the reader hands back a null object, which must not be read from and must leave the
    // target alone too.
    reader.reply.reset();
    component.fromRepositoryComponent("/link", target);
    EXPECT_EQ(target->toJsonText(), before);
    // Two calls gave two links: the adapter was asked both times, and a failed read was not
    // repeated.
    EXPECT_EQ(reader.links.size(), 2);
}

TEST(InstallSetComponentFill, WithoutAdapterTheTargetStaysAsItWas)
{
    HSharedPtr target = filledTarget();
    const QString before = target->toJsonText();
    // A component built without a reader has nothing to ask, so the call has to return before it
    // touches the target.
    CTESKInstallSetComponent().fromRepositoryComponent("/link", target);
    EXPECT_EQ(target->toJsonText(), before);
}

TEST(InstallSetComponentCopies, CloneKeepsTheAdapterAndCreateHasNone)
{
    CFakeResourceReader reader;
    reader.reply = entry(R"({"Name":"read"})");
    // The component gets a plain pointer to a reader on the stack. The clone takes over the same
    // pointer, so the reader has to outlive both.
    CTESKInstallSetComponent component(&reader);
    std::unique_ptr<CHIntent> copy(component.clone());
    std::unique_ptr<CHIntent> fresh(component.create());
    // clone() and create() return the base type, so the cast is needed to call
    // fromRepositoryComponent(), and it also proves the class.
    auto *copied = dynamic_cast<CTESKInstallSetComponent *>(copy.get());
    auto *created = dynamic_cast<CTESKInstallSetComponent *>(fresh.get());
    ASSERT_TRUE(copied && created);

    HSharedPtr target(new CTESKInstallSetComponent);
    copied->fromRepositoryComponent("/copy", target);
    created->fromRepositoryComponent("/fresh", target);
    // Both objects were given the same target, but only /copy reached the reader; the name
    // therefore came through the clone.
    EXPECT_EQ(reader.links, QStringList{"/copy"});
    bool ok = false;
    EXPECT_EQ(target->getString("name", ok), "read");
}

TEST(TeskDetails, MembersKeepTheirTypes)
{
    CVYNTeskDetails details;
    bool ok = false;
    // A bool is not widened to a number: the call is refused and providertype stays at 0.
    EXPECT_FALSE(details.setBool("providertype", true));
    EXPECT_TRUE(details.setString("username", "admin"));
    EXPECT_EQ(details.getLongLong("providertype", ok), 0);
    EXPECT_EQ(details.memberNames().size(), 15); // ten members and the five reserved ones
}

} // namespace
