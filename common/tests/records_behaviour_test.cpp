// How the agent's records behave beyond their defaults: declared types hold, record files bring
// back what the reader makes of them, and the inventory's single default entries.
#include "testroot.h"
#include "typeof.h"

#include "hintent/ccomponentinventory.h"
#include "hintent/cmxdata.h"
#include "hintent/cmxinstallstate.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/csysteminventory.h"
#include "hintent/ctesktaskqueuens.h"
#include "hintent/cvynsettingsdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <typeinfo>

namespace {

// Checks how records keep their members when these are set, created anew, cloned, or saved and
// read back. Setters answer a wrong type with false, getters answer it through their ok argument,
// and memberType() shows the type that is held. The RecordFiles tests send an object through a
// JSON file under a test root, and what comes back is built from the text: details the text does
// not show, such as the element type of an empty list, can differ from the declaration.
TEST(SettingsRecord, DeclaredTypesRefuseOtherSetters)
{
    CVYNSettingsData settings;
    bool ok = false;
    // The text "5" is not converted, and the refused call leaves the default 2 in place; only
    // setLongLong() changes it.
    EXPECT_FALSE(settings.setString("StageRetryCount", "5"));
    EXPECT_EQ(settings.getLongLong("StageRetryCount", ok), 2);
    EXPECT_TRUE(settings.setLongLong("StageRetryCount", 5));
    EXPECT_EQ(settings.getLongLong("StageRetryCount", ok), 5);
    EXPECT_FALSE(settings.setString("RebootAllowed", "true"));
    EXPECT_EQ(settings.memberType("RebootAllowed"), int(QMetaType::Bool));
}

TEST(SettingsRecord, CreateGivesTheDefaultsWhateverTheSource)
{
    CVYNSettingsData settings;
    settings.setString("RequestStatus", "Staged");
    // create() uses the instance only for its class: the Staged set above is not carried over. The
    // caller owns the returned object.
    std::unique_ptr<CHIntent> fresh(settings.create());
    bool ok = false;
    EXPECT_EQ(typeOf(fresh), typeid(CVYNSettingsData));
    EXPECT_EQ(fresh->getString("RequestStatus", ok), "Idle");
}

class RecordFiles : public ::testing::Test
{
protected:
    void SetUp() override { m_root.make("/opt/vyn/vital"); }

    // The checks in here do not end the test, so a null result can reach the caller, which has to
    // assert on it before use.
    HSharedPtr roundTrip(const HSharedPtr &object, const QString &name)
    {
        bool ok = false;
        CHIntent::saveToJsonFile(object, name, ok);
        EXPECT_TRUE(ok);
        HSharedPtr back = CHIntent::loadFromJsonFile(name, ok);
        EXPECT_TRUE(ok && back);
        return back;
    }

    CTestRoot m_root;
};

TEST_F(RecordFiles, EmptyListsOfTheSettingsComeBackAsStringLists)
{
    HSharedPtr back = roundTrip(HSharedPtr(new CVYNSettingsData), "CVYNSettingsData");
    ASSERT_TRUE(back);
    for (const char *member : {"InstallSet", "AdditionalMessageIDs"}) {
        // The constructor declares both members as object lists, but an empty JSON array does not
        // tell what its elements would be, and the reader makes a string list of it.
        EXPECT_EQ(back->memberType(member), int(QMetaType::QStringList)) << member;
        EXPECT_EQ(back->listSize(member), 0) << member;
    }
    bool ok = false;
    EXPECT_EQ(back->getLongLong("StageRetryDelay", ok), 600);
    HSharedPtr reboot = back->getHIntent("RebootOptions");
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->getString("RebootMessage", ok), "Rebooting this server");
}

TEST_F(RecordFiles, InventoryListsWrittenIntoTheNamespaceObjectComeBackAsLists)
{
    HSharedPtr inventory(new CNVToolsSystemInventoryNS);
    CComponentInventory first;
    first.setString("ComponentName", "BIOS");
    CComponentInventory second;
    second.setString("ComponentName", "NIC");
    // The namespace object does not declare ComponentInventory, so the member can become a list
    // here, while CSystemInventory refuses the same call. clone() puts copies of the two stack
    // objects on the heap for the shared pointers to own.
    ASSERT_TRUE(inventory->setHIntentList("ComponentInventory", {HSharedPtr(first.clone()), HSharedPtr(second.clone())}));

    HSharedPtr back = roundTrip(inventory, "CSystemInventory");
    ASSERT_TRUE(back);
    bool ok = false;
    HIntentList entries = back->getHIntentList("ComponentInventory", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 2);
    QStringList names{entries[0]->getString("ComponentName", ok), entries[1]->getString("ComponentName", ok)};
    // Sorting keeps the order of the elements out of the check.
    names.sort();
    EXPECT_EQ(names, (QStringList{"BIOS", "NIC"}));
    // The reader names list elements after their member, which is no registered class.
    EXPECT_EQ(entries[0]->className(), "ComponentInventory");
}

TEST(InventoryRecord, DefaultEntriesAreSingleObjectsNotLists)
{
    CSystemInventory inventory;
    // Starting with true shows that the getter itself clears ok. A single object asked for as a
    // list gives an empty list, not a list of one.
    bool ok = true;
    EXPECT_TRUE(inventory.getHIntentList("ComponentInventory", ok).isEmpty());
    EXPECT_FALSE(ok);
    HSharedPtr entry = inventory.getHIntent("ComponentInventory");
    ASSERT_TRUE(entry);
    EXPECT_EQ(typeOf(entry), typeid(CComponentInventory));
    HSharedPtr failed = inventory.getHIntent("FailedDependencyComponents");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->className(), "CFailedDependencyComponents");

    // The member keeps the type it was declared with, so even a list of the matching class is
    // refused.
    EXPECT_FALSE(inventory.setHIntentList("ComponentInventory", {HSharedPtr(new CComponentInventory)}));
    EXPECT_EQ(inventory.memberType("ComponentInventory"), CHIntent::HIntentType);
}

TEST(InventoryRecord, RebootRequiredOfAnEntryIsText)
{
    CComponentInventory entry;
    // The entry holds words such as Yes here, unlike the inventory's own
    // RebootRequiredAfterDeploy, which is a bool.
    EXPECT_FALSE(entry.setBool("RebootRequired", true));
    EXPECT_TRUE(entry.setString("RebootRequired", "Yes"));
}

TEST(InventoryRecord, CreateResetsTheCounters)
{
    CSystemInventory inventory;
    inventory.setLongLong("ComponentCount", 12);
    std::unique_ptr<CHIntent> fresh(inventory.create());
    bool ok = false;
    EXPECT_EQ(fresh->getLongLong("ComponentCount", ok), 0);
}

TEST(InventoryRecord, EntryCreatedByNameHasItsEightMembers)
{
    // Using the class directly links its unit, and with it the registration that the lookup by
    // name below depends on.
    CComponentInventory linked;
    HSharedPtr entry(CHIntent::createInstance("CComponentInventory", false));
    ASSERT_TRUE(entry);
    EXPECT_EQ(typeOf(entry), typeid(CComponentInventory));
    const QStringList names = entry->memberNames();
    // memberNames() also lists the reserved members, such as h_id, so they are filtered out before
    // counting.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const QString &name) { return !CHIntent::isReservedMember(name); }),
              8);
}

TEST(ApplianceRecord, InstallStateStartsUninitialisedWithAnEmptyList)
{
    CMXData data;
    HSharedPtr state = data.getHIntent("InstallState");
    ASSERT_TRUE(state);
    EXPECT_EQ(typeOf(state), typeid(CMXInstallState));
    bool ok = false;
    EXPECT_EQ(state->getString("State", ok), "Uninitialized");
    // Straight from the constructor the empty list still has its object list type; no file has
    // been in between.
    EXPECT_EQ(state->memberType("AdditionalMessageIDs"), CHIntent::HIntentListType);
    EXPECT_EQ(state->listSize("AdditionalMessageIDs"), 0);
    EXPECT_FALSE(data.getBool("EnableTeskQueuedUpdates", ok));
    // ok tells that the false above is a stored value and not a failed lookup.
    EXPECT_TRUE(ok);
}

TEST(NamespaceObject, AssignmentTakesTheSourceMembersAndClass)
{
    HSharedPtr read = CHIntent::fromJson(R"({"Members":[{"Id":"1"},{"Id":"2"}],"Name":"queue"})");
    ASSERT_TRUE(read);
    CTESKTaskQueueNS queue;
    // Assignment brings over the members and the class name, here the anonymous of an object read
    // from plain JSON, but the C++ type stays: clone() below still makes a CTESKTaskQueueNS.
    queue = *read;
    EXPECT_EQ(queue.className(), "anonymous");
    EXPECT_EQ(queue.listSize("Members"), 2);
    std::unique_ptr<CHIntent> copy(queue.clone());
    EXPECT_EQ(typeOf(copy), typeid(CTESKTaskQueueNS));
    // Changing the clone must not reach back into queue, so the two cannot share their members.
    copy->setString("Name", "changed");
    bool ok = false;
    EXPECT_EQ(queue.getString("Name", ok), "queue");
}

} // namespace
