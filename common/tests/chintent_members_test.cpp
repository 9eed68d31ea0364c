/*
 * Pins how CHIntent, an object of named and typed members, reads, converts, stores and copies its
 * values. The tests build a holder, call its setters or getters and check the result together with
 * a success flag, since a failed read still returns a fixed default. makeHolder supplies scalars,
 * lists and nested objects for the reading tests, and makeTree a nested structure for the copying
 * tests. CTestRecord is the derived class whose survival through cloning is checked with
 * dynamic_cast. Each test builds its own objects, so the tests do not depend on their order.
 */
#include "hintent/chintent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// A record class with a declared member and the reserved members, as the agent's records have.
class CTestRecord : public CHIntentInheritor
{
public:
    CTestRecord() : CHIntentInheritor(QStringLiteral("CTestRecord"))
    {
        setString("name", "");
        // Turns the object into an active record. clear keeps that state, and
        // resetReservedMembersRecursively resets h_id only on objects that have it.
        enableActiveRecord();
    }
    // Copy-constructs the derived class, so a holder that stores a clone keeps a CTestRecord with
    // its current values. The dynamic_cast checks below depend on it.
    CHIntent *clone() const override { return new CTestRecord(*this); }
    // Unlike clone, this gives an object with the constructor's values, whatever this one holds
    // now.
    CHIntent *create() const override { return new CTestRecord(); }
};

// Builds the members that the getter tests look up by name. Changing a value here changes the
// expected results in the ScalarCase table and in the list tests.
HSharedPtr makeHolder()
{
    HSharedPtr holder(new CHIntent("holder"));
    holder->setLongLong("ll", 5);
    // Needs more than 32 bits, so a read through getInt has to lose the upper part: 5000000000 -
    // 4294967296 = 705032704.
    holder->setLongLong("big", 5000000000LL);
    holder->setBool("flag", false);
    holder->setBool("yes", true);
    // The fraction is above one half, so rounding (3) and truncation (2) give different integers.
    holder->setDouble("dbl", 2.6);
    holder->setString("digits", "42");
    holder->setString("letters", "abc");
    // Upper case on purpose: reading it as a boolean must still give false, while any other
    // non-empty word such as "abc" gives true.
    holder->setString("word", "FALSE");
    holder->setString("empty", "");
    // A list of one text can be read as a plain string. The list "two" shows the other case, where
    // the string comes back empty although the read counts as successful.
    holder->setStringList("one", QStringList{"only"});
    holder->setStringList("two", QStringList{"a", "b"});
    holder->setIntList("ints", IntList{1, 2, 3});
    holder->setDoubleList("doubles", DoubleList{0.5});
    holder->setBoolList("bools", BoolList{true, false});
    // A local object is enough, because setHIntent stores a clone and the holder keeps no pointer
    // to this one.
    CHIntent child("child");
    holder->setHIntent("child", &child);
    holder->setHIntentList("children", HIntentList{HSharedPtr(new CHIntent("c"))});
    return holder;
}

} // namespace

// One row of the conversion table: a bound getter call, the value it must return and the success
// flag it must set.
struct ScalarCase {
    // Used only in failure messages; the getter has its own copy of the name bound into it.
    const char *member;
    std::function<QVariant(const CHIntent &, bool &)> get;
    QVariant expected;
    bool ok;
};

// Runs one test per row, each on a fresh holder.
class ScalarGetters : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarGetters, ConvertOrGiveTheDefault)
{
    HSharedPtr holder = makeHolder();
    const ScalarCase &c = GetParam();
    // Starts as the opposite of the expected flag, so a getter that forgets to set it fails the
    // row.
    bool ok = !c.ok;
    QVariant value = c.get(*holder, ok);
    EXPECT_EQ(ok, c.ok) << c.member;
    // Checked for failing rows as well, because the default returned on failure is part of the
    // contract.
    EXPECT_EQ(value, c.expected) << c.member << " gave " << value.toString().toStdString();
}

// Takes a member name and returns a callable that fits ScalarCase::get. The name is captured as a
// pointer, so it has to outlive the test run, as a string literal does. The helpers below follow
// the same pattern for the other result types.
auto longLong = [](const char *m) {
    return [m](const CHIntent &h, bool &ok) { return QVariant(h.getLongLong(m, ok)); };
};
auto asInt = [](const char *m) { return [m](const CHIntent &h, bool &ok) { return QVariant(h.getInt(m, ok)); }; };
auto asBool = [](const char *m) { return [m](const CHIntent &h, bool &ok) { return QVariant(h.getBool(m, ok)); }; };
auto asDouble = [](const char *m) {
    return [m](const CHIntent &h, bool &ok) { return QVariant(h.getDouble(m, ok)); };
};
auto asString = [](const char *m) {
    return [m](const CHIntent &h, bool &ok) { return QVariant(h.getString(m, ok)); };
};

// The defaults for a failed read are -3276890 for both integer getters, -65335.0 for doubles,
// false for booleans and a null string. Text that is no number is not a failure: "abc" gives 0
// with the flag true. Lists and nested objects do fail as numbers or booleans, and only a string
// list can be read as a string.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarGetters,
    ::testing::Values(
        ScalarCase{"missing", longLong("missing"), QVariant(qlonglong(-3276890)), false},
        ScalarCase{"digits", longLong("digits"), QVariant(qlonglong(42)), true},
        ScalarCase{"letters", longLong("letters"), QVariant(qlonglong(0)), true},
        ScalarCase{"yes", longLong("yes"), QVariant(qlonglong(1)), true},
        ScalarCase{"dbl", longLong("dbl"), QVariant(qlonglong(3)), true},
        ScalarCase{"ints", longLong("ints"), QVariant(qlonglong(-3276890)), false},
        ScalarCase{"one", longLong("one"), QVariant(qlonglong(-3276890)), false},
        ScalarCase{"big", asInt("big"), QVariant(int(705032704)), true},
        ScalarCase{"missing", asInt("missing"), QVariant(int(-3276890)), false},
        ScalarCase{"ll", asBool("ll"), QVariant(true), true},
        ScalarCase{"word", asBool("word"), QVariant(false), true},
        ScalarCase{"empty", asBool("empty"), QVariant(false), true},
        ScalarCase{"letters", asBool("letters"), QVariant(true), true},
        ScalarCase{"child", asBool("child"), QVariant(false), false},
        ScalarCase{"ll", asDouble("ll"), QVariant(5.0), true},
        ScalarCase{"letters", asDouble("letters"), QVariant(0.0), true},
        ScalarCase{"bools", asDouble("bools"), QVariant(-65335.0), false},
        ScalarCase{"ll", asString("ll"), QVariant(QString("5")), true},
        ScalarCase{"flag", asString("flag"), QVariant(QString("false")), true},
        ScalarCase{"one", asString("one"), QVariant(QString("only")), true},
        ScalarCase{"two", asString("two"), QVariant(QString()), true},
        ScalarCase{"child", asString("child"), QVariant(QString()), false},
        ScalarCase{"children", asString("children"), QVariant(QString()), false}));

// List getters do not wrap or convert: the string "42" does not become a list of one text, and an
// integer list does not become a boolean list. A mismatch gives an empty list and a false flag.
TEST(ListGetters, OnlyTheirOwnTypeWithoutConversion)
{
    HSharedPtr h = makeHolder();
    bool ok = true;
    EXPECT_TRUE(h->getStringList("digits", ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(h->getBoolList("bools", ok), (BoolList{true, false}));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(h->getBoolList("ints", ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(h->getIntList("ints", ok), (IntList{1, 2, 3}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(h->listSize("ints"), 3);
    // A scalar and a missing member both give -1, which keeps them apart from an empty list, whose
    // size is 0.
    EXPECT_EQ(h->listSize("ll"), -1);
    EXPECT_EQ(h->listSize("missing"), -1);
}

TEST(ListItems, OutOfRangeGivesTheDefault)
{
    HSharedPtr h = makeHolder();
    bool ok = true;
    // The list has three items, so -1 and 3 are the nearest indexes outside the valid range 0 to
    // 2.
    for (int index : {-1, 3}) {
        // The default for an integer item is -32768 and differs from the -3276890 that getLongLong
        // gives, while double items share -65335.0 with getDouble.
        EXPECT_EQ(h->getIntListItem("ints", index, ok), -32768);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(h->getDoubleListItem("doubles", 1, ok), -65335.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(h->getDoubleListItem("doubles", -1, ok), -65335.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(h->getIntListItem("ints", 2, ok), 3);
    EXPECT_TRUE(ok);
    EXPECT_EQ(h->getStringListItem("two", 1, ok), "b");
    EXPECT_FALSE(h->getBoolListItem("bools", 1, ok));
    EXPECT_TRUE(ok);
    // Both calls must hand out the same stored object, not a copy made for each read.
    EXPECT_EQ(h->getHIntentListItem("children", 0, ok), h->getHIntentList("children", ok).first());
    EXPECT_TRUE(h->getHIntentListItem("children", 1, ok).isNull());
    EXPECT_FALSE(ok);
}

// The first write fixes a member's type. Later setters may pass numbers between integer and double
// members, but a write of another kind is refused and leaves the value as it was.
TEST(Setters, FollowTheTypeRules)
{
    CHIntent h;
    // An empty name is refused and must not leave a member behind.
    EXPECT_FALSE(h.setString("", "x"));
    EXPECT_TRUE(h.memberNames().isEmpty());

    EXPECT_TRUE(h.setLongLong("n", 7));
    EXPECT_FALSE(h.setString("n", "text"));
    bool ok;
    EXPECT_EQ(h.getLongLong("n", ok), 7);

    // Writing a double into an integer member truncates: 7.9 is stored as 7. Reading a stored
    // double through getLongLong rounds instead, as 2.6 gives 3 in the table above.
    EXPECT_TRUE(h.setDouble("n", 7.9));
    EXPECT_EQ(h.memberType("n"), int(QMetaType::LongLong));
    EXPECT_EQ(h.getLongLong("n", ok), 7);

    EXPECT_TRUE(h.setDouble("d", 1.5));
    // The other direction keeps the double type as well, so the integer 3 is stored as 3.0.
    EXPECT_TRUE(h.setLongLong("d", 3));
    EXPECT_EQ(h.memberType("d"), int(QMetaType::Double));
    EXPECT_EQ(h.getDouble("d", ok), 3.0);

    EXPECT_FALSE(h.setBool("d", true));
    EXPECT_FALSE(h.setIntList("d", IntList{1}));
    CHIntent other;
    EXPECT_FALSE(h.setHIntent("d", &other));

    // A null character pointer is valid input and stores a null string; it does not count as a
    // failed write.
    EXPECT_TRUE(h.setString("s", static_cast<const char *>(nullptr)));
    EXPECT_TRUE(h.getString("s", ok).isNull());
    // Narrow text is decoded as UTF-8, so the two bytes c3 a9 become the single character é.
    EXPECT_TRUE(h.setString("s", std::string("caf\xc3\xa9")));
    EXPECT_EQ(h.getString("s", ok), QString::fromUtf8("caf\xc3\xa9"));
}

TEST(Setters, DoubleOutsideTheIntegerRangeIsClampedOnALongLongMember)
{
    CHIntent h;
    h.setLongLong("n", 0);
    // 1e30 is far above the 64-bit maximum of about 9.2e18, and the stored value stops at that
    // maximum. Converting such a double directly would be undefined behaviour in C++.
    EXPECT_TRUE(h.setDouble("n", 1e30));
    bool ok;
    EXPECT_EQ(h.getLongLong("n", ok), std::numeric_limits<qlonglong>::max());
    // NaN has no nearest integer; the write still succeeds and stores 0.
    EXPECT_TRUE(h.setDouble("n", std::nan("")));
    EXPECT_EQ(h.getLongLong("n", ok), 0);
}

// The replace methods may change a member's type, but only between string lists and object lists.
TEST(Setters, ReplacingListsSwapTextAndObjectListsOnly)
{
    CHIntent h;
    h.setStringList("list", QStringList{"a"});
    HSharedPtr item(new CHIntent);
    item->setString("MessageID", "m");
    // The plain setter keeps to the type rule and refuses the same list that the replace method
    // accepts next.
    EXPECT_FALSE(h.setHIntentList("list", HIntentList{item}));
    EXPECT_TRUE(h.replaceHIntentList("list", HIntentList{item}));
    EXPECT_EQ(h.memberType("list"), CHIntent::HIntentListType);
    EXPECT_EQ(h.listSize("list"), 1);
    // An empty list is enough to change the type back, since the type belongs to the member and
    // not to its items.
    EXPECT_TRUE(h.replaceStringList("list", QStringList{}));
    EXPECT_EQ(h.memberType("list"), int(CHIntent::StringListType));

    h.setIntList("ints", IntList{1});
    h.setString("text", "x");
    for (const char *name : {"ints", "text"}) {
        const int type = h.memberType(name);
        EXPECT_FALSE(h.replaceHIntentList(name, HIntentList{item})) << name;
        EXPECT_FALSE(h.replaceStringList(name, QStringList{})) << name;
        // A refused replacement must leave the type untouched.
        EXPECT_EQ(h.memberType(name), type) << name;
    }
    EXPECT_FALSE(h.replaceStringList("", QStringList{}));
}

// Appending does not create a member. The list has to be set first, even if empty, because that
// gives it the item type against which each append is checked.
TEST(Appending, NeedsAnExistingListOfTheType)
{
    CHIntent h;
    EXPECT_FALSE(h.appendToIntList("ints", 1));
    EXPECT_FALSE(h.hasMember("ints"));
    EXPECT_TRUE(h.setIntList("ints", IntList{}));
    EXPECT_TRUE(h.appendToIntList("ints", 9));
    EXPECT_FALSE(h.appendToDoubleList("ints", 1.0));
    EXPECT_FALSE(h.appendToHIntentList("ints", HSharedPtr(new CHIntent)));
    // With one item only index 0 is valid.
    EXPECT_FALSE(h.removeListItem("ints", 1));
    bool ok;
    EXPECT_EQ(h.getIntList("ints", ok), IntList{9});
    EXPECT_TRUE(h.removeListItem("ints", 0));
    // Removing the last item leaves an empty list; a member that had vanished would give -1.
    EXPECT_EQ(h.listSize("ints"), 0);
}

// Storing an object clones it, so holder and source are independent afterwards, whereas getHIntent
// gives access to the stored object itself.
TEST(NestedObjects, StoredAsResetClonesOfTheirClass)
{
    CTestRecord record;
    record.setLongLong("h_id", 12);
    CHIntent holder("holder");
    ASSERT_TRUE(holder.setHIntent("record", &record, true));
    // Done after storing, so the stored name can stay empty only if the holder has its own copy.
    record.setString("name", "changed later");

    bool ok;
    HSharedPtr stored = holder.getHIntent("record", ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(dynamic_cast<CTestRecord *>(stored.data()), nullptr);
    // The reset applies to the stored clone alone: its h_id becomes -1 while the source keeps 12.
    EXPECT_EQ(stored->getLongLong("h_id", ok), -1);
    EXPECT_EQ(record.getLongLong("h_id", ok), 12);
    EXPECT_EQ(stored->getString("name", ok), "");
    EXPECT_EQ(stored->parent(), &holder);

    // Writing through the returned pointer changes the holder's member, as the second getHIntent
    // call shows.
    stored->setString("name", "through the pointer");
    EXPECT_EQ(holder.getHIntent("record")->getString("name", ok), "through the pointer");

    EXPECT_FALSE(holder.setHIntent("", &record));
    EXPECT_FALSE(holder.setHIntent("x", static_cast<const CHIntent *>(nullptr)));
}

TEST(NestedObjects, ListsDropNullsAndPathsDoNotEnterLists)
{
    CHIntent holder("holder");
    CTestRecord record;
    // The null entry is dropped and not stored as an empty slot, so two entries give a list of
    // size 1.
    ASSERT_TRUE(holder.setHIntentList("list", HIntentList{HSharedPtr(), HSharedPtr(record.clone())}));
    EXPECT_EQ(holder.listSize("list"), 1);
    bool ok;
    EXPECT_EQ(holder.getHIntentListItem("list", 0, ok)->parent(), &holder);

    CHIntent inner("inner");
    inner.setString("leaf", "x");
    CHIntent middle("middle");
    middle.setHIntent("inner", &inner);
    holder.setHIntent("middle", &middle);
    // Each name steps into the nested object of that name, here holder, middle, inner, and the
    // result is the stored object, not a copy.
    HSharedPtr reached = holder.getHIntentByPath(QStringList{"middle", "inner"});
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->getString("leaf", ok), "x");
    EXPECT_EQ(reached, holder.getHIntent("middle")->getHIntent("inner"));
    // A path cannot pass through a list, since a name does not say which item is meant. A missing
    // name and an empty path give null too.
    EXPECT_TRUE(holder.getHIntentByPath(QStringList{"list", "name"}).isNull());
    EXPECT_TRUE(holder.getHIntentByPath(QStringList{"middle", "missing"}).isNull());
    EXPECT_TRUE(holder.getHIntentByPath(QStringList()).isNull());
}

// A tree three levels deep: holder -> list of records -> record -> object.
HSharedPtr makeTree()
{
    HSharedPtr leaf(new CHIntent("leaf"));
    leaf->setString("value", "original");
    CTestRecord level2;
    level2.setHIntent("leaf", leaf);
    HSharedPtr holder(new CHIntent("holder"));
    holder->setHIntentList("records", HIntentList{HSharedPtr(level2.clone())});
    return holder;
}

// Walks from the holder through the first record to its leaf. The pointer refers to the object
// inside the tree, so a caller can change the tree through it.
HSharedPtr leafOf(const CHIntent &tree)
{
    bool ok;
    return tree.getHIntentListItem("records", 0, ok)->getHIntent("leaf");
}

TEST(Copies, AreDeepAtEveryLevelAndKeepClasses)
{
    HSharedPtr source = makeTree();
    HSharedPtr cloned(source->clone());
    CHIntent copied(*source);
    CHIntent assigned;
    assigned = *source;

    // Changes the deepest level of the source after all three copies exist. A copy that shared any
    // level with the source would now show "changed".
    leafOf(*source)->setString("value", "changed");
    bool ok;
    for (const CHIntent *copy : {static_cast<const CHIntent *>(cloned.data()), static_cast<const CHIntent *>(&copied), static_cast<const CHIntent *>(&assigned)}) {
        EXPECT_EQ(leafOf(*copy)->getString("value", ok), "original");
        HSharedPtr record = copy->getHIntentListItem("records", 0, ok);
        EXPECT_NE(dynamic_cast<CTestRecord *>(record.data()), nullptr);
        // The parent must point at the copy itself; a parent carried over from the source would
        // dangle once the source is gone.
        EXPECT_EQ(record->parent(), copy);
        EXPECT_EQ(copy->className(), "holder");
    }
    const CHIntent &self = assigned;
    // Assigning an object to itself must not clear the members before they are copied.
    assigned = self;
    EXPECT_EQ(leafOf(assigned)->getString("value", ok), "original");
}

TEST(Copies, CopyMembersToSkipsAndKeepsSixtyFourBits)
{
    HSharedPtr source(new CTestRecord);
    source->setLongLong("big", 5000000000LL);
    source->setString("name__attr", "attribute");
    source->setString("skipped", "x");
    source->setString("name", "copied");
    source->setLongLong("h_id", 4);
    HSharedPtr target(new CHIntent("target"));
    target->setBool("name", true);

    // Left out are the names in the skip list, the reserved h_id and the member with the __attr
    // suffix.
    EXPECT_TRUE(CHIntent::copyMembersTo(source, target, QStringList{"skipped"}));
    bool ok;
    // Passing this value through a 32-bit integer would turn it into 705032704.
    EXPECT_EQ(target->getLongLong("big", ok), 5000000000LL);
    EXPECT_TRUE(target->getBool("name", ok));
    EXPECT_FALSE(target->hasMember("name__attr"));
    EXPECT_FALSE(target->hasMember("skipped"));
    EXPECT_FALSE(target->hasMember("h_id"));

    HSharedPtr onlyReserved(new CHIntent);
    onlyReserved->initReservedMembers();
    // With only reserved members there is nothing to copy, and that is reported as false, as is a
    // null target.
    EXPECT_FALSE(onlyReserved->copyMembersTo(target));
    EXPECT_FALSE(source->copyMembersTo(HSharedPtr()));
}

TEST(Converting, ScalarsConvertListsAndRecordsDoNot)
{
    CHIntent h;
    h.setString("twelve", "12");
    h.setString("x", "x");
    h.setStringList("list", QStringList{"a"});
    EXPECT_TRUE(h.convertMemberType("twelve", QMetaType::LongLong));
    // Text that is no number still converts: the member becomes an integer with the value 0 and
    // the call returns true.
    EXPECT_TRUE(h.convertMemberType("x", QMetaType::LongLong));
    bool ok;
    EXPECT_EQ(h.getLongLong("twelve", ok), 12);
    EXPECT_EQ(h.memberType("twelve"), int(QMetaType::LongLong));
    EXPECT_EQ(h.getLongLong("x", ok), 0);
    EXPECT_TRUE(h.convertMemberType("twelve", QMetaType::QString));
    EXPECT_EQ(h.getString("twelve", ok), "12");
    EXPECT_FALSE(h.convertMemberType("twelve", QMetaType::QStringList));
    EXPECT_FALSE(h.convertMemberType("list", QMetaType::QString));
    EXPECT_FALSE(h.convertMemberType("missing", QMetaType::QString));
    // The refused conversion to a string list must not have altered the type.
    EXPECT_EQ(h.memberType("twelve"), int(QMetaType::QString));
}

TEST(Converting, ToListOfTheMatchingType)
{
    CHIntent h;
    h.setString("s", "text");
    h.setLongLong("n", 5000000000LL);
    CTestRecord record;
    h.setHIntent("o", &record);
    h.setStringList("l", QStringList{});
    bool ok;
    EXPECT_TRUE(h.convertMemberToList("s"));
    EXPECT_EQ(h.getStringList("s", ok), QStringList{"text"});
    EXPECT_TRUE(h.convertMemberToList("n"));
    // The items of an IntList keep 64 bits, so the value survives the conversion whole.
    EXPECT_EQ(h.getIntList("n", ok), IntList{5000000000LL});
    EXPECT_TRUE(h.convertMemberToList("o"));
    HSharedPtr item = h.getHIntentListItem("o", 0, ok);
    ASSERT_TRUE(ok);
    // The object moves into the list with its class intact and with the holder as its parent.
    EXPECT_NE(dynamic_cast<CTestRecord *>(item.data()), nullptr);
    EXPECT_EQ(item->parent(), &h);
    // A member that is already a list is refused, not wrapped in a second one.
    EXPECT_FALSE(h.convertMemberToList("l"));
    EXPECT_FALSE(h.convertMemberToList("missing"));
}

TEST(Clear, KeepsTheFlagAndTheUniqueKeys)
{
    CTestRecord record;
    ASSERT_TRUE(record.addUniqueKeyMember("name"));
    // A unique key must name an existing member that is not a list, and can be added only once.
    EXPECT_FALSE(record.addUniqueKeyMember("name"));
    record.setStringList("list", QStringList{});
    EXPECT_FALSE(record.addUniqueKeyMember("list"));
    EXPECT_FALSE(record.addUniqueKeyMember("missing"));
    CHIntent parent;
    record.setParent(&parent);
    // Empties the members, the class name and the parent link. The active-record flag and the key
    // names remain, even though the member "name" is now gone.
    record.clear();
    EXPECT_TRUE(record.isActiveRecord());
    EXPECT_EQ(record.uniqueKeyMembers(), QStringList{"name"});
    EXPECT_TRUE(record.className().isEmpty());
    EXPECT_TRUE(record.memberNames().isEmpty());
    EXPECT_EQ(record.parent(), nullptr);
}

// The reset walks through nested objects and lists but changes only active records. The plain
// object keeps its h_id of 9 although it sits inside a record.
TEST(ReservedMembers, ResetAtEveryActiveRecordLevel)
{
    CTestRecord inner;
    inner.setLongLong("h_id", 3);
    CHIntent plain("plain");
    plain.setLongLong("h_id", 9);
    CTestRecord outer;
    outer.setLongLong("h_id", 1);
    outer.setHIntent("inner", &inner);
    outer.setHIntentList("plain", HIntentList{HSharedPtr(plain.clone())});

    outer.resetReservedMembersRecursively();
    bool ok;
    EXPECT_EQ(outer.getLongLong("h_id", ok), -1);
    EXPECT_EQ(outer.getHIntent("inner")->getLongLong("h_id", ok), -1);
    EXPECT_EQ(outer.getHIntentListItem("plain", 0, ok)->getLongLong("h_id", ok), 9);

    outer.removeReservedMembers();
    // What remains is name, inner and plain.
    EXPECT_EQ(outer.memberNames().size(), 3);
    EXPECT_TRUE(outer.isActiveRecord());
}

// Type words are matched without regard to case or surrounding spaces. An unknown word gives 0,
// the same value that memberType gives for a missing member.
TEST(TypeWords, NameTheTenTypes)
{
    EXPECT_EQ(CHIntent::typeIdFromTypeName("  intlist "), CHIntent::IntListType);
    EXPECT_EQ(CHIntent::typeIdFromTypeName("HINTENTLIST"), CHIntent::HIntentListType);
    EXPECT_EQ(CHIntent::typeIdFromTypeName("LongLong"), int(QMetaType::LongLong));
    EXPECT_EQ(CHIntent::typeIdFromTypeName("INT"), 0);
    // The constants must equal the ids under which Qt knows these types, because memberType
    // results are compared with both.
    EXPECT_EQ(CHIntent::IntListType, qMetaTypeId<IntList>());
    EXPECT_EQ(QMetaType::type("HSharedPtr"), CHIntent::HIntentType);
    EXPECT_EQ(QMetaType::type("BoolList"), CHIntent::BoolListType);
    CHIntent h;
    h.setDoubleList("d", DoubleList{});
    EXPECT_EQ(h.memberType("d"), CHIntent::DoubleListType);
    EXPECT_EQ(h.memberType("missing"), 0);
}
