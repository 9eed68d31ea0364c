// The attribute form of XML: the text written for records, and ordinary XML (update-manager reports,
// the component mapping file) read into trees.
#include "hintent/chintent.h"

#include "widedeepxml.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <functional>

namespace {

// One row of the writing table: fill puts members into an empty object of class A, and xml is the
// exact text expected, line breaks and indents included.
struct WriteCase
{
    const char *name;
    std::function<void(CHIntent &)> fill;
    const char *xml;

    // GoogleTest finds this friend by argument lookup and shows the case name in its output
    // instead of the raw bytes of the struct.
    friend void PrintTo(const WriteCase &c, std::ostream *out) { *out << c.name; }
};

class AttributeFormWriting : public ::testing::TestWithParam<WriteCase>
{
};

// Each case holds at most one element member per object, so that the text does not depend on the
// member map's order.
TEST_P(AttributeFormWriting, WritesTheGoldenText)
{
    // The class name becomes the root element, hence the A in every expected text. The argument
    // true selects the attribute form; the typed form, written with false, is read back by
    // fromTypedXml further down.
    CHIntent object(QStringLiteral("A"));
    GetParam().fill(object);
    EXPECT_EQ(object.toXml(true).toStdString(), GetParam().xml);
}

// The class name is one that must not show up in the text: a nested object is written under the
// name of the member that holds it.
CHIntent holding(const char *member, qlonglong value)
{
    CHIntent object(QStringLiteral("Ignored"));
    object.setLongLong(member, value);
    return object;
}

// Single strings are escaped, while string list items go into CDATA. As "]]>" would end a section
// early, "b]]>c" is split over two: the first holds "b]]" and the second ">c", which a reader
// joins again.
INSTANTIATE_TEST_SUITE_P(
    Members, AttributeFormWriting,
    ::testing::Values(
        WriteCase{"AttributeAndText",
                  [](CHIntent &o) {
                      // The suffix __attr turns a member into an attribute of the element and is
                      // dropped from the written name.
                      o.setString("value__attr", "1");
                      o.setString("B", "x");
                  },
                  "\n<A value=\"1\">\n  <B>x</B>\n</A>"},
        WriteCase{"EscapedText", [](CHIntent &o) { o.setString("B", "a<b&c\"d"); },
                  "\n<A>\n  <B>a&lt;b&amp;c&quot;d</B>\n</A>"},
        WriteCase{"ValueMemberIsTheElementText",
                  [](CHIntent &o) {
                      // A member named after the class with __value is the text of the element
                      // itself, so no child element is written and the end tag follows directly.
                      o.setLongLong("id__attr", 7);
                      o.setString("A__value", "text");
                  },
                  "\n<A id=\"7\">text</A>"},
        WriteCase{"StringListItemsInCdata", [](CHIntent &o) { o.setStringList("item", {"a", "b]]>c"}); },
                  "\n<A>\n  <item><![CDATA[a]]></item>\n  <item><![CDATA[b]]]]><![CDATA[>c]]></item>\n</A>"},
        WriteCase{"IntList", [](CHIntent &o) { o.setIntList("n", {1, -2}); }, "\n<A>\n  <n>1</n>\n  <n>-2</n>\n</A>"},
        WriteCase{"BoolList", [](CHIntent &o) { o.setBoolList("f", {true, false}); },
                  "\n<A>\n  <f>true</f>\n  <f>false</f>\n</A>"},
        WriteCase{"DoubleShortestForm", [](CHIntent &o) { o.setDouble("d", 0.1); }, "\n<A>\n  <d>0.1</d>\n</A>"},
        WriteCase{"DoubleKeepsItsDigits", [](CHIntent &o) { o.setDoubleList("d", {1234567.0, 3.14159265358979}); },
                  "\n<A>\n  <d>1234567</d>\n  <d>3.14159265358979</d>\n</A>"},
        WriteCase{"Bool", [](CHIntent &o) { o.setBool("f", true); }, "\n<A>\n  <f>true</f>\n</A>"},
        WriteCase{"NestedObjectTakesTheMemberName",
                  [](CHIntent &o) {
                      CHIntent inner = holding("v", 5);
                      o.setHIntent("Inner", &inner);
                  },
                  "\n<A>\n  <Inner>\n    <v>5</v>\n  </Inner>\n</A>"},
        WriteCase{"ObjectListRepeatsTheElement",
                  [](CHIntent &o) {
                      // The list holds shared pointers that delete what they point to, so it is
                      // given clones and not the addresses of these locals.
                      CHIntent first = holding("k", 1);
                      CHIntent second = holding("k", 2);
                      o.setHIntentList("Item", {HSharedPtr(first.clone()), HSharedPtr(second.clone())});
                  },
                  "\n<A>\n  <Item>\n    <k>1</k>\n  </Item>\n  <Item>\n    <k>2</k>\n  </Item>\n</A>"},
        WriteCase{"ReservedMembersAreLeftOut",
                  [](CHIntent &o) {
                      // The expected text holds B alone, so nothing that this call sets up in the
                      // object may reach the XML.
                      o.enableActiveRecord();
                      o.setString("B", "x");
                  },
                  "\n<A>\n  <B>x</B>\n</A>"},
        WriteCase{"EmptyObject", [](CHIntent &) {}, "\n<A/>"}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// A report of the update manager's kind: a comment, a processing instruction and a document type
// before the root, attributes, text, CDATA, repeated elements and comments inside.
const char *const kReport = R"(<!-- written by the update manager -->
<?xml-stylesheet href="report.xsl"?>
<!DOCTYPE Report>
<Report version="2.0">
  <NodeStatus>Success</NodeStatus>
  <Component id="c1" type="Firmware">
    <Name>BIOS</Name>
    <Version value="1.2" revision="A">Release</Version>
    <Note><![CDATA[needs <reboot> & care]]></Note>
    <!-- a comment inside -->
    <Message>first</Message>
    <Message>second</Message>
  </Component>
  <Component id="c2">
    <Name>NIC</Name>
  </Component>
  <Component id="c3"/>
</Report>
)";

// Reads a string member that has to exist: a missing one fails the test under its name, but the
// caller goes on with the returned value.
QString text(const CHIntent &object, const char *member)
{
    bool ok = false;
    QString value = object.getString(member, ok);
    EXPECT_TRUE(ok) << member;
    return value;
}

// Checks the tree of kReport for both the text and the file reader. A failed ASSERT leaves just
// this function, which protects the dereferences after it.
void expectReport(const HSharedPtr &report)
{
    ASSERT_TRUE(report);
    EXPECT_EQ(report->className(), "Report");
    EXPECT_EQ(text(*report, "version__attr"), "2.0");
    EXPECT_EQ(text(*report, "NodeStatus"), "Success");
    // The white space between the children of an element with attributes is its text.
    EXPECT_FALSE(text(*report, "Report__value").isEmpty());
    EXPECT_TRUE(text(*report, "Report__value").trimmed().isEmpty());

    bool ok = false;
    // Three Component elements under one parent become a single list member in document order,
    // although their contents differ.
    HIntentList components = report->getHIntentList("Component", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(components.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(components[i]->className(), "Component");
        EXPECT_EQ(text(*components[i], "id__attr"), QStringLiteral("c%1").arg(i + 1));
        // The parent is the object that holds the list, not a neighbour or the list itself.
        EXPECT_EQ(components[i]->parent(), report.data());
    }
    const CHIntent &first = *components[0];
    EXPECT_EQ(text(first, "type__attr"), "Firmware");
    EXPECT_EQ(text(first, "Name"), "BIOS");
    EXPECT_EQ(text(first, "Note"), "needs <reboot> & care");
    EXPECT_EQ(first.getStringList("Message", ok), (QStringList{"first", "second"}));
    // Attributes decide the shape: Name has none and is a plain string member, whereas Version has
    // two and becomes an object that keeps its text in Version__value.
    HSharedPtr version = first.getHIntent("Version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->className(), "Version");
    EXPECT_EQ(text(*version, "value__attr"), "1.2");
    EXPECT_EQ(text(*version, "revision__attr"), "A");
    EXPECT_EQ(text(*version, "Version__value"), "Release");

    EXPECT_EQ(text(*components[1], "Name"), "NIC");
    // An empty element with an attribute gets no text member, not even an empty Component__value.
    EXPECT_EQ(components[2]->memberNames(), QStringList{"id__attr"});
}

TEST(AttributeFormReading, UpdateManagerReportBecomesTheExpectedTree)
{
    expectReport(CHIntent::fromXml(kReport));
}

TEST(AttributeFormReading, ReportFileReadsLikeItsText)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.xml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kReport);
    // Closing flushes the buffered text, so that the reader finds the whole report on disk.
    file.close();
    expectReport(CHIntent::fromXmlFile(path));
}

TEST(AttributeFormReading, RootHoldingOnlyTextGivesAnAnonymousObject)
{
    // A root without attributes or children has nothing to make an object of, so it becomes a
    // string member of an unnamed holder, just as a text element inside a larger tree would.
    HSharedPtr object = CHIntent::fromXml("<Status>Done</Status>");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->className(), "anonymous");
    EXPECT_EQ(object->memberNames(), QStringList{"Status"});
    EXPECT_EQ(text(*object, "Status"), "Done");
}

TEST(AttributeFormReading, RepeatedElementsBecomeLists)
{
    // Repetition alone makes a list: T and O occur more than once, while the single S stays a
    // plain object member, as its type below shows.
    HSharedPtr object =
        CHIntent::fromXml("<R><T>a</T><T>b</T><O><k>1</k></O><O><k>2</k></O><O><k>3</k></O><S><k>1</k></S></R>");
    ASSERT_TRUE(object);
    bool ok = false;
    EXPECT_EQ(object->getStringList("T", ok), (QStringList{"a", "b"}));
    EXPECT_EQ(object->listSize("O"), 3);
    EXPECT_EQ(object->getHIntentListItem("O", 2, ok)->getString("k", ok), "3");
    EXPECT_EQ(object->memberType("S"), CHIntent::HIntentType);
}


// Many distinct element names, each met twice: names past the reader's shared ones read the same.
TEST(AttributeFormReading, ManyDistinctNamesAreReadAsFew)
{
    // Round 0 writes E0 to E199 with v = 0 and round 1 writes them again with v = 1. The two
    // elements of a name are thus 200 elements apart and must still end up in one list.
    QString text = QStringLiteral("<R>");
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200; ++i)
            text += QStringLiteral("<E%1><v>%2</v></E%1>").arg(i).arg(round);
    HSharedPtr object = CHIntent::fromXml(text + QStringLiteral("</R>"));
    ASSERT_TRUE(object);
    bool ok = false;
    for (int i : {0, 63, 64, 199}) {
        const QString name = QStringLiteral("E%1").arg(i);
        ASSERT_EQ(object->listSize(name), 2) << i;
        // Item 1 comes from the second round, so the value 1 also proves that the list keeps
        // document order.
        EXPECT_EQ(object->getHIntentListItem(name, 1, ok)->getString(QStringLiteral("v"), ok), QStringLiteral("1"));
    }
    EXPECT_EQ(object->memberNames().size(), 200);
}
TEST(AttributeFormReading, AttributeNamesLoseTheirNamespacePrefix)
{
    // Both element and attribute names lose the "r:", so r:id is found as id__attr and the class
    // is plain Root.
    HSharedPtr object = CHIntent::fromXml(R"(<r:Root xmlns:r="urn:r" r:id="5"><r:Name>x</r:Name></r:Root>)");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->className(), "Root");
    EXPECT_EQ(text(*object, "id__attr"), "5");
    EXPECT_EQ(text(*object, "Name"), "x");
}

TEST(AttributeFormRoundTrip, MappingTextReadsBackToTheSameMembers)
{
    CHIntent mapping(QStringLiteral("ComponentMapping"));
    mapping.setString("version__attr", "1");
    // The second name holds markup characters, so it comes back intact only if writing protects
    // them and reading undoes that.
    mapping.setStringList("File", {"a.zip", "b <c>.zip"});
    CHIntent entry(QStringLiteral("Entry"));
    entry.setString("name__attr", "bios");
    entry.setString("Target", "t1");
    // Two clones give the list two separate objects, written as two Entry elements. A single one
    // would read back as an object member and not as a list.
    mapping.setHIntentList("Entry", {HSharedPtr(entry.clone()), HSharedPtr(entry.clone())});

    HSharedPtr back = CHIntent::fromXml(mapping.toXml(true));
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->className(), "ComponentMapping");
    EXPECT_EQ(text(*back, "version__attr"), "1");
    EXPECT_EQ(back->getStringList("File", ok), (QStringList{"a.zip", "b <c>.zip"}));
    ASSERT_EQ(back->listSize("Entry"), 2);
    HSharedPtr first = back->getHIntentListItem("Entry", 0, ok);
    EXPECT_EQ(text(*first, "name__attr"), "bios");
    EXPECT_EQ(text(*first, "Target"), "t1");
}

// One input that no reader may accept; the name serves as test name and in failure output.
struct BadInput
{
    const char *name;
    QString xml;

    friend void PrintTo(const BadInput &c, std::ostream *out) { *out << c.name; }
};

class AttributeFormBadInput : public ::testing::TestWithParam<BadInput>
{
};

TEST_P(AttributeFormBadInput, GivesNull)
{
    // The attribute form and the plain form must refuse the same inputs, with a null pointer and
    // not a partial tree.
    EXPECT_FALSE(CHIntent::fromXml(GetParam().xml));
    EXPECT_FALSE(CHIntent::fromPlainXml(GetParam().xml));
}

// Gives depth elements inside each other around one text: a depth of 2 is <a><a>x</a></a>.
QString deeplyNested(int depth)
{
    return QString("<a>").repeated(depth) + "x" + QString("</a>").repeated(depth);
}

// Covers input without any root, input that ends too early, wrongly nested tags, a second root,
// and nesting of 5000 levels, which is refused although the tests below read documents hundreds of
// levels deep.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AttributeFormBadInput,
    ::testing::Values(BadInput{"Empty", ""}, BadInput{"OnlyBlanks", "  \n "},
                      BadInput{"OnlyAComment", "<!-- nothing -->"},
                      BadInput{"TruncatedInAnElement", "<Report version=\"2\"><Component><Na"},
                      BadInput{"TruncatedAfterAStartTag", "<Report><Component>"},
                      BadInput{"MismatchedEndTag", "<a><b></a></b>"},
                      BadInput{"ContentAfterTheRoot", "<a>x</a><b/>"},
                      BadInput{"NotXml", "{\"json\": true}"},
                      BadInput{"NestedBeyondTheLimit", deeplyNested(5000)}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST(AttributeFormBadFiles, MissingEmptyOrTruncatedFilesGiveNull)
{
    QTemporaryDir dir;
    EXPECT_FALSE(CHIntent::fromXmlFile(QString()));
    EXPECT_FALSE(CHIntent::fromXmlFile(dir.filePath("missing.xml")));
    // A directory exists but has no content to read, so it must fail like a missing file.
    EXPECT_FALSE(CHIntent::fromXmlFile(dir.path()));
    // The first 200 bytes of the report end inside its first Component, with Report and Component
    // still open.
    for (const QByteArray &content : {QByteArray(), QByteArray(kReport).left(200)}) {
        QFile file(dir.filePath("bad.xml"));
        // Both rounds use the same file name, so the earlier content has to go.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_FALSE(CHIntent::fromXmlFile(file.fileName())) << content.size();
    }
}

TEST(AttributeFormNesting, DeepButBoundedNestingIsRead)
{
    HSharedPtr object = CHIntent::fromXml(deeplyNested(200));
    ASSERT_TRUE(object);
    // Starts at 1 for the root object. With three levels, the root and the second are objects and
    // the third is the text "x" of the second, giving 2; 200 levels give 199 in the same way.
    int depth = 1;
    for (HSharedPtr inner = object->getHIntent("a"); inner; inner = inner->getHIntent("a"))
        ++depth;
    EXPECT_EQ(depth, 199); // the innermost element is a text member of the one above
}

// Every level of a chain of "a" members, the holder of each its parent; the innermost element is
// a text member of the one above it.
int chainDepth(const HSharedPtr &holder)
{
    int depth = 0;
    // A plain pointer is enough here: each object is kept alive by the one above it, up to the
    // caller's holder, even after inner has moved on.
    const CHIntent *above = holder.data();
    for (HSharedPtr inner = holder->getHIntent("a"); inner; inner = inner->getHIntent("a")) {
        EXPECT_EQ(inner->parent(), above);
        above = inner.data();
        ++depth;
    }
    bool ok = false;
    // The loop stops where "a" is no longer an object, so above is now the deepest object and must
    // hold the text. A chain cut short would fail here.
    EXPECT_EQ(above->getString("a", ok), "x");
    return depth;
}

// 140 chains of 998 levels, about 1 MB: read in one pass, each level handed to its holder.
TEST(AttributeFormNesting, WideAndDeepDocumentIsReadWhole)
{
    // Each chain sits in its own member, c0 to c139. Of its 998 levels of "a" the last is text, so
    // chainDepth, which does not count the holder, finds 997 objects.
    const HSharedPtr object = CHIntent::fromXml(wideDeepXml(140, 998));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->memberNames().size(), 140);
    for (const QString &name : {QStringLiteral("c0"), QStringLiteral("c77"), QStringLiteral("c139")}) {
        const HSharedPtr chain = object->getHIntent(name);
        ASSERT_TRUE(chain) << name.toStdString();
        EXPECT_EQ(chain->parent(), object.data());
        EXPECT_EQ(chainDepth(chain), 997);
    }
}

TEST(TypedFormNesting, DeepTypedDocumentReadsBackWhole)
{
    const HSharedPtr read = CHIntent::fromXml(wideDeepXml(3, 400));
    ASSERT_TRUE(read);
    // The tree goes out in the typed form and comes back through that form's own reader, so the
    // parents and the innermost text checked by chainDepth are those of the second tree. 400
    // levels give 399 objects.
    const HSharedPtr typed = CHIntent::fromTypedXml(read->toXml(false));
    ASSERT_TRUE(typed);
    for (const QString &name : {QStringLiteral("c0"), QStringLiteral("c2")})
        EXPECT_EQ(chainDepth(typed->getHIntent(name)), 399);
}

// The first i may be stored as a single object before the second one shows that a list is needed.
// All three must end up in it, in order, with the root as parent.
TEST(AttributeFormNesting, RepeatedNestedElementsAreHandedOverIntoTheList)
{
    const HSharedPtr object = CHIntent::fromXml("<r><i><a>1</a></i><i><a>2</a></i><i><a>3</a></i></r>");
    ASSERT_TRUE(object);
    bool ok = false;
    const HIntentList items = object->getHIntentList("i", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(items.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i]->parent(), object.data());
        EXPECT_EQ(items[i]->getString("a", ok), QString::number(i + 1));
    }
}

} // namespace
