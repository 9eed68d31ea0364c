// The typed form of XML (a self-describing copy of any tree) and the plain form (ordinary XML read
// into registered record classes).
#include "typeof.h"
#include "widedeepxml.h"

#include "hintent/chintent.h"
#include "hintent/csysteminventory.h"
#include "hintent/cvynschedule.h"
#include "logger_testfakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <typeinfo>

namespace {

// Checks that a CHIntent tree survives being written as XML and read back, and pins down how the
// readers treat odd input. The typed tests build a tree or a short literal, pass it through
// toXml(false) or fromTypedXml, and look at the text or the members. For a full round trip
// expectSameTree walks the expected tree recursively and carries a path, so that a failure names
// the member it happened in. The tests of both forms mostly look at what toXml returns and at the
// captured log, and the plain tests only read, through fromPlainXml.
void expectSameTree(const CHIntent &expected, const CHIntent &actual, const std::string &path)
{
    EXPECT_EQ(actual.className(), expected.className()) << path;
    // Both name lists are sorted before they are compared, so the order of the members does not
    // count. A failed ASSERT leaves only this call: a mismatch in a nested object ends the walk
    // there, while the caller goes on with its next member.
    QStringList names = expected.memberNames();
    QStringList actualNames = actual.memberNames();
    names.sort();
    actualNames.sort();
    ASSERT_EQ(actualNames, names) << path;
    bool ok = false;
    for (const QString &name : names) {
        const std::string where = path + "/" + name.toStdString();
        // The type picks the getter below, so it must agree on both sides before a value is read.
        const int type = expected.memberType(name);
        ASSERT_EQ(actual.memberType(name), type) << where;
        if (type == CHIntent::HIntentType) {
            expectSameTree(*expected.getHIntent(name), *actual.getHIntent(name), where);
        } else if (type == CHIntent::HIntentListType) {
            HIntentList a = expected.getHIntentList(name, ok);
            HIntentList b = actual.getHIntentList(name, ok);
            // The loop indexes both lists by the size of the first, so unequal sizes must stop
            // here.
            ASSERT_EQ(b.size(), a.size()) << where;
            for (int i = 0; i < a.size(); ++i)
                expectSameTree(*a[i], *b[i], where + "[" + std::to_string(i) + "]");
        } else if (type == CHIntent::IntListType) {
            EXPECT_EQ(actual.getIntList(name, ok), expected.getIntList(name, ok)) << where;
        } else if (type == CHIntent::DoubleListType) {
            EXPECT_EQ(actual.getDoubleList(name, ok), expected.getDoubleList(name, ok)) << where;
        } else if (type == CHIntent::BoolListType) {
            EXPECT_EQ(actual.getBoolList(name, ok), expected.getBoolList(name, ok)) << where;
        } else {
            // Single values are compared as the stored variants. Both pointers can be followed
            // because the name lists were found equal above.
            EXPECT_EQ(*actual.findMember(name), *expected.findMember(name)) << where;
        }
    }
}

TEST(TypedForm, AllTenMemberTypesRoundTrip)
{
    CHIntent inner(QStringLiteral("Inner"));
    inner.setString("note", "inside");
    inner.setLongLong("count", -3);
    CHIntent object(QStringLiteral("Holder"));
    // This is 2^53 + 1, which a double cannot hold: a reader that went through double would return
    // 9007199254740992.
    object.setLongLong("big", 9007199254740993LL);
    // The smallest value has no positive counterpart, so reading its digits first and negating
    // afterwards would overflow.
    object.setLongLong("min", std::numeric_limits<qlonglong>::min());
    object.setBool("yes", true);
    object.setBool("no", false);
    // 0.1 has no exact binary form and the next value is the largest finite double. The comparison
    // is exact, so the text needs enough digits to give back the same bits.
    object.setDouble("tenth", 0.1);
    object.setDouble("huge", 1.7976931348623157e308);
    // The "]]>" inside the text would end a CDATA section early if written as it is. The line
    // break and the trailing space must survive too.
    object.setString("text", QString::fromUtf8("a]]>b <&> \xc3\xa9\n  end "));
    object.setString("empty", "");
    object.setStringList("words", {"one", "", "th]]>ree"});
    // 4294967298 is 2^32 + 2, which would come back as 2 if list items were cut to 32 bits.
    object.setIntList("ints", {1, -2, 4294967298LL});
    object.setDoubleList("doubles", {0.25, -1e-300, 3.0});
    object.setBoolList("bools", {true, false, true});
    // An empty list must come back as a member of the same list type instead of disappearing.
    object.setIntList("noInts", {});
    object.setHIntent("inner", &inner);
    // One item has members and the other has none, so an object with nothing inside must keep its
    // place in the list.
    object.setHIntentList("list", {HSharedPtr(inner.clone()), HSharedPtr(new CHIntent(QStringLiteral("Bare")))});

    const QString xml = object.toXml(false);
    HSharedPtr back = CHIntent::fromTypedXml(xml);
    ASSERT_TRUE(back) << xml.toStdString();
    expectSameTree(object, *back, "Holder");
    // The tree comparison does not look at parents, so the link from the nested object to its new
    // owner is checked here.
    EXPECT_EQ(back->getHIntent("inner")->parent(), back.data());
}

TEST(TypedForm, WritesOneMemberElementPerMember)
{
    CHIntent object(QStringLiteral("One"));
    object.setBool("flag", true);
    // The exact text matters: a line break comes first, none comes last, and each level is
    // indented by two spaces. A single Bool is written "True", whereas the items of a BoolList
    // below are in lower case.
    EXPECT_EQ(object.toXml(false).toStdString(),
              "\n<CHIntent CType=\"One\">\n  <Member Name=\"flag\" Type=\"Bool\">True</Member>\n</CHIntent>");
    CHIntent list(QStringLiteral("Two"));
    list.setBoolList("flags", {true, false});
    EXPECT_EQ(list.toXml(false).toStdString(),
              "\n<CHIntent CType=\"Two\">\n  <Member Name=\"flags\" Type=\"BoolList\">\n    <bool>true</bool>\n"
              "    <bool>false</bool>\n  </Member>\n</CHIntent>");
}

TEST(TypedForm, ReservedMembersAreInTheTypedFormOnly)
{
    CHIntent record(QStringLiteral("Record"));
    record.enableActiveRecord();
    record.setLongLong("h_id", 12);
    record.setString("state", "Idle");
    EXPECT_TRUE(record.toXml(false).contains("Name=\"h_id\""));
    // The bare name is searched for, so this fails whether h_id turns up as a tag, an attribute or
    // a value.
    EXPECT_FALSE(record.toXml(true).contains("h_id"));
    HSharedPtr back = CHIntent::fromTypedXml(record.toXml(false));
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->getLongLong("h_id", ok), 12);
    // The test never sets update_at itself, yet the member has to be in the object that was read.
    EXPECT_TRUE(back->hasMember("update_at"));
}

// Wraps one member "m" in an object of type T. The content goes in unescaped, so callers can pass
// child elements, and the two-argument arg() fills both places in one pass, so a "%1" inside the
// content would stay as it is.
HSharedPtr typedMember(const QString &type, const QString &content)
{
    return CHIntent::fromTypedXml(
        QStringLiteral("<CHIntent CType=\"T\"><Member Name=\"m\" Type=\"%1\">%2</Member></CHIntent>").arg(type, content));
}

TEST(TypedForm, BoolTextIsAPositiveNumberOrTheWordTrue)
{
    const struct {
        const char *text;
        // "2" counts as true because it is above zero, "-1" as false because it is not, and "yes"
        // as false because the only word accepted is "true", in either case.
        bool value;
    } cases[] = {{"2", true}, {"1", true}, {"TRUE", true}, {"true", true}, {"0", false}, {"-1", false},
                 {"yes", false}, {"", false}};
    bool ok = false;
    for (const auto &c : cases) {
        HSharedPtr object = typedMember("Bool", c.text);
        ASSERT_TRUE(object) << c.text;
        EXPECT_EQ(object->getBool("m", ok), c.value) << c.text;
        // Even empty or unknown text leaves a member of type Bool behind, unlike the numbers in
        // the next test.
        EXPECT_EQ(object->memberType("m"), int(QMetaType::Bool));
    }
}

TEST(TypedForm, NumbersThatDoNotParseAreLeftOut)
{
    // The whole text has to be a number: "12x" is not read as 12, and the member is left out while
    // the object itself is still returned.
    EXPECT_FALSE(typedMember("LongLong", "12x")->hasMember("m"));
    EXPECT_FALSE(typedMember("Double", "one")->hasMember("m"));
    bool ok = false;
    // Two of the four items survive: "x" is no number and "other" is not an item tag. The 3 behind
    // them shows that a skipped item does not end the list.
    HSharedPtr list = typedMember("IntList", "<qlonglong>1</qlonglong><QLONGLONG>x</QLONGLONG><other>9</other>"
                                             "<qlonglong>3</qlonglong>");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->getIntList("m", ok), (IntList{1, 3}));
    EXPECT_EQ(typedMember("DoubleList", "")->listSize("m"), 0);
    EXPECT_FALSE(typedMember("Unknown", "<x>1</x>")->hasMember("m"));
}

TEST(TypedForm, NullObjectsReadAsNothing)
{
    // A CType of NULL makes the whole result null, even though the element holds a member.
    EXPECT_FALSE(CHIntent::fromTypedXml("<CHIntent CType=\"NULL\"><Member Name=\"a\" Type=\"Bool\">1</Member></CHIntent>"));
    // The empty object is left out, the NULL item is dropped from the list, and the member after
    // both is still read, so skipping leaves the reader at the right place. The one item that
    // counts is not spelled "CHIntent", so the case of the tag does not matter.
    HSharedPtr object = CHIntent::fromTypedXml(
        "<CHIntent CType=\"T\">"
        "<Member Name=\"empty\" Type=\"CHIntent\"/>"
        "<Member Name=\"list\" Type=\"HIntentList\"><chintent CType=\"NULL\"/><CHINTENT CType=\"X\"/></Member>"
        "<Member Name=\"after\" Type=\"LongLong\">3</Member>"
        "</CHIntent>");
    ASSERT_TRUE(object);
    bool ok = false;
    EXPECT_FALSE(object->hasMember("empty"));
    EXPECT_EQ(object->listSize("list"), 1);
    EXPECT_EQ(object->getLongLong("after", ok), 3);

    CHIntent holder(QStringLiteral("H"));
    // The number only makes a member for findMember to return; its value is then overwritten with
    // a null object pointer, which is written as an empty element.
    holder.setLongLong("x", 1);
    *holder.findMember("x") = QVariant::fromValue(HSharedPtr());
    EXPECT_TRUE(holder.toXml(false).contains("<Member Name=\"x\" Type=\"CHIntent\"/>"));
}

TEST(TypedForm, RegisteredClassStartsFromItsDefaults)
{
    CVYNSchedule linked; // registration comes with the class's unit
    HSharedPtr object = CHIntent::fromTypedXml(
        "<!-- saved schedule --><CHIntent CType=\"CVYNSchedule\"><Member Name=\"Recurrence\" Type=\"LongLong\">7</Member>"
        "</CHIntent>");
    ASSERT_TRUE(object);
    EXPECT_EQ(typeOf(object), typeid(CVYNSchedule));
    bool ok = false;
    EXPECT_EQ(object->getLongLong("Recurrence", ok), 7);
    // ScheduleStatus is not in the text, so it can only come from the object the class itself sets
    // up.
    EXPECT_TRUE(object->hasMember("ScheduleStatus"));
}

// A text that XML cannot carry would be written raw or dropped and not read back: neither form
// is written, and the error names the member.
TEST(BothForms, ATreeWithATextXmlCannotCarryIsNotWritten)
{
    struct Case
    {
        const char *name;
        std::function<void(CHIntent &)> change;
        const char *member;
    };
    // XML 1.0 allows only tab, line feed and carriage return below U+0020, so U+0001 cannot be
    // written even as a character reference.
    const QString control = QStringLiteral("a") + QChar(0x1) + QStringLiteral("b");
    const Case cases[] = {
        {"text", [&](CHIntent &o) { o.setString("s", control); }, "s"},
        {"name", [&](CHIntent &o) { o.setString(control, "x"); }, "a\\u0001b"},
        {"list item", [&](CHIntent &o) { o.setStringList("l", {"fine", control}); }, "l"},
        {"escape", [](CHIntent &o) { o.setString("e", QStringLiteral("\x1b[0m")); }, "e"},
        {"lone surrogate", [](CHIntent &o) { o.setString("u", QString(QChar(0xD800))); }, "u"},
        {"noncharacter", [](CHIntent &o) { o.setString("n", QString(QChar(0xFFFE))); }, "n"},
        {"nested", [&](CHIntent &o) {
             CHIntent inner(QStringLiteral("Inner"));
             inner.setString("deep", control);
             o.setHIntentList("items", {});
             o.appendToHIntentList("items", &inner);
         }, "items/deep"},
    };
    for (const Case &c : cases) {
        for (bool attributeForm : {true, false}) {
            // A new log for each run, so that startsWith sees only what this one write reported.
            CCapturedLog log;
            CHIntent object(QStringLiteral("T"));
            // A harmless member stands beside the bad one: the whole text has to be withheld, not
            // just the member at fault.
            object.setString("kept", "x");
            c.change(object);
            EXPECT_EQ(object.toXml(attributeForm), QString()) << c.name;
            EXPECT_TRUE(log.entries().startsWith("[ERROR]")) << c.name;
            EXPECT_TRUE(log.entries().contains(QByteArray("The member ") + c.member + " of T holds a character that XML "))
                << c.name << log.entries().toStdString();
        }
    }
}

TEST(BothForms, TabsLineBreaksAndCharactersBeyondTheBasicPlaneAreWritten)
{
    CHIntent object(QStringLiteral("T"));
    // The last character takes two QChars, a surrogate pair. A check of single QChars would refuse
    // it like the lone surrogate in the test before.
    const QString text = QStringLiteral("a\tb\nc") + QString::fromUcs4(U"\U0001F600");
    object.setString("s", text);
    HSharedPtr back = CHIntent::fromTypedXml(object.toXml(false));
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->getString("s", ok), text);
}

// Text beyond the basic plane and outside ASCII is written as it stands.
TEST(BothForms, TextOutsideAsciiIsWrittenAsItStands)
{
    CHIntent object(QStringLiteral("T"));
    object.setString("s", QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    // The typed form wraps the text in CDATA and the plain form below writes it directly; in both
    // the UTF-8 bytes are unchanged, with no character references.
    EXPECT_EQ(object.toXml(false).toStdString(),
              "\n<CHIntent CType=\"T\">\n  <Member Name=\"s\" Type=\"String\"><![CDATA[\xc3\xa9\xe2\x82\xac"
              "\xf0\x9f\x98\x80]]></Member>\n</CHIntent>");
    EXPECT_EQ(object.toXml(true).toStdString(), "\n<T>\n  <s>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</s>\n</T>");
}

// A tree whose text would pass the whole-file limit could not be read back from a file: neither
// form is written. 140 chains of 998 levels, whose indentation grows with the square of the depth.
TEST(BothForms, ATreeWhoseTextWouldPassTheWholeFileLimitIsNotWritten)
{
    // At two spaces a level, the opening tags of one chain need about 2 x (998 x 999 / 2) = 997002
    // bytes of indentation. 140 chains come to some 139.6 million, well over the limit of
    // 67108864.
    const HSharedPtr tree = CHIntent::fromXml(wideDeepXml(140, 998));
    ASSERT_TRUE(tree);
    for (bool attributeForm : {true, false}) {
        CCapturedLog log;
        EXPECT_EQ(tree->toXml(attributeForm), QString()) << attributeForm;
        EXPECT_TRUE(log.entries().startsWith("[ERROR]")) << attributeForm;
        EXPECT_TRUE(log.entries().contains("The XML text of r would pass 67108864 bytes; no XML text is "
                                           "written"))
            << log.entries().toStdString();
    }
}

TEST(TypedForm, AControlCharacterReadFromJsonIsRefused)
{
    CCapturedLog log;
    // JSON can carry U+0001 as an escape and fromJson accepts it, so the refusal comes only when
    // the object is written as XML.
    HSharedPtr object = CHIntent::fromJson(QStringLiteral("{\"s\":\"a\\u0001b\"}"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->toXml(false), QString());
    EXPECT_TRUE(log.entries().contains("The member s of "));
}

TEST(TypedForm, UnreadableInputGivesNull)
{
    // In turn: no text, blanks only, a wrong root, an element cut off before its end, a child
    // element where text belongs, and a stray end tag. Malformed input yields no partly filled
    // object.
    for (const char *xml : {"", "   \n", "<Other CType=\"T\"/>", "<CHIntent CType=\"T\"><Member Name=\"m\" Type=\"Bool\">",
                            "<CHIntent CType=\"T\"><Member Name=\"m\" Type=\"String\"><x/></Member></CHIntent>",
                            "<CHIntent CType=\"T\"></Member></CHIntent>"})
        EXPECT_FALSE(CHIntent::fromTypedXml(xml)) << xml;
}

TEST(PlainForm, ValuesTakeTheTypesOfTheClassMembers)
{
    CSystemInventory linked;
    // The declared type decides how a text is read: "12" gives 12, "many" reads as 0, "1" is true
    // and "yes" is false.
    HSharedPtr object = CHIntent::fromPlainXml(
        "<CSystemInventory version=\"9\"><ComponentCount>12</ComponentCount><FirmwareComponentCount>many"
        "</FirmwareComponentCount><hasFailedDependency>1</hasFailedDependency><IsInstallerSuccess>yes"
        "</IsInstallerSuccess><NodeStatus>Ok</NodeStatus><Extra>x</Extra></CSystemInventory>");
    ASSERT_TRUE(object);
    EXPECT_EQ(typeOf(object), typeid(CSystemInventory));
    bool ok = false;
    EXPECT_EQ(object->getLongLong("ComponentCount", ok), 12);
    EXPECT_EQ(object->getLongLong("FirmwareComponentCount", ok), 0);
    EXPECT_TRUE(object->getBool("hasFailedDependency", ok));
    EXPECT_FALSE(object->getBool("IsInstallerSuccess", ok));
    // A declared text member already holds its default, so the element makes it a list.
    EXPECT_EQ(object->getStringList("NodeStatus", ok), (QStringList{"", "Ok"}));
    // Extra is not a member the class declares, so it is added as plain text.
    EXPECT_EQ(object->getString("Extra", ok), "x");
    EXPECT_FALSE(object->hasMember("version__attr"));
}

TEST(PlainForm, TextIsTheLastPieceOfCharacterData)
{
    // The comment splits the character data of "a" in two, and the later piece replaces the
    // earlier one instead of being joined to it.
    HSharedPtr object = CHIntent::fromPlainXml("<R><a>first<!-- c -->last</a><b>x</b></R>");
    ASSERT_TRUE(object);
    bool ok = false;
    EXPECT_EQ(object->className(), "R");
    EXPECT_EQ(object->getString("a", ok), "last");
    // A root with only text has no members to make an object of, so its text becomes a member,
    // named after the tag, of an object called "anonymous".
    HSharedPtr anonymous = CHIntent::fromPlainXml("<Only>text</Only>");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->className(), "anonymous");
    EXPECT_EQ(anonymous->getString("Only", ok), "text");
}

} // namespace
