/*
 * Checks how CHIntent objects become JSON text and come back, in memory and as record files. A
 * table of members is written with toJsonText and read again with fromJson, and further tests feed
 * the reader and the writer hand-made input, with JsonCpp's strict parser as a second judge of the
 * text. The record-file tests share a fixture that gives them a records directory, where they
 * save, load and remove files and compare bytes, file names and log text. Setting a bad file aside
 * depends on a held CRecordsLock, so those tests load first without the lock and then with it.
 */
#include "hintent/chintent.h"
#include "hintent/crecordslock.h"
#include "logger/logger.h"
#include "testroot.h"
#include "unopenablefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// A registered record type with two declared members, so that the reader has a class to build when
// a JSON member is called CJsonRecord. The tests tell it from a plain CHIntent with dynamic_cast.
class CJsonRecord : public CHIntentInheritor
{
public:
    CJsonRecord() : CHIntentInheritor(QStringLiteral("CJsonRecord"))
    {
        // These calls fix the declared types as well as the defaults. When JSON gives 2.7 for
        // count, it stays a long long and becomes 2; when it gives the number 5 for name, the
        // string "default" stays.
        setLongLong("count", 0);
        setString("name", "default");
        enableActiveRecord();
    }
    // Returns a new object that the caller must own; the tests hand it straight to an HSharedPtr.
    // clone carries over the current members, while create starts again from the constructor's
    // defaults.
    CHIntent *clone() const override { return new CJsonRecord(*this); }
    CHIntent *create() const override { return new CJsonRecord(); }
};

// A namespace-scope object, so its constructor registers the name before main runs the tests. The
// string must equal the JSON member name for the reader to choose this class.
const CHIntentRegistrar<CJsonRecord> s_registrar(QStringLiteral("CJsonRecord"));

// A file that cannot be opened gives "<missing>" instead of empty bytes, so a comparison can tell
// an absent file from an empty one.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Replaces the file's whole content. ASSERT_TRUE needs a function returning void, and when it
// fails it leaves only this helper: the calling test goes on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Parses with JsonCpp's strict mode: what a standard JSON parser accepts.
bool parseStrict(const QString &text, Json::Value &root)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The bytes are kept in a variable because parse takes a begin and an end pointer, and both
    // must point into the same living buffer.
    const QByteArray bytes = text.toUtf8();
    return reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &root, nullptr);
}

} // namespace

// ---- writer and reader round trip ----

struct RoundTrip {
    // Used as the gtest case name, so it must be unique in the table and made of letters, digits
    // or underscores.
    const char *label;
    // Sets the member "m" of an empty holder, the one name the test looks up after reading. Rows
    // of type 0 may leave it unset or give it nothing to write.
    std::function<void(CHIntent &)> fill;
    const char *text;
    int type;  // member type after reading back; 0: the member is gone
    // Compared only when type is not 0.
    QVariant value;
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each row is checked in both directions: the exact text first, then the type and value that this
// text gives. The two can differ from what was set, since JSON does not carry the C++ type.
TEST_P(JsonRoundTrip, WritesTheTextAndReadsTheValueBack)
{
    const RoundTrip &c = GetParam();
    CHIntent holder("holder");
    c.fill(holder);
    const QString text = holder.toJsonText();
    EXPECT_EQ(text.toStdString(), c.text);

    // fromJson returns null for "{}", so a "keep" member is put in front by replacing the opening
    // brace: {"m":true} becomes {"keep":1,"m":true}. For a row that writes "{}" the result is
    // {"keep":1,}, so the reader has to accept a trailing comma here.
    HSharedPtr back = CHIntent::fromJson(QStringLiteral("{\"keep\":1,") + text.mid(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->memberType("m"), c.type);
    if (c.type) {
        // QVariant compares numbers by value across types, so a long long 5 would equal a double
        // 5.0. That is why the type has its own check above.
        EXPECT_EQ(*back->findMember("m"), c.value) << back->findMember("m")->toString().toStdString();
    }
}

namespace {
const int kLongLong = QMetaType::LongLong;
const int kDouble = QMetaType::Double;
const int kString = QMetaType::QString;
const int kStringList = QMetaType::QStringList;
} // namespace

// The rows pin down what a round trip changes. Integers up to 4294967289 and down to -2147483639
// come back as long long; one step further out, the text is still exact but the value comes back
// as a double. A whole double such as 5.0 is written as 5 and returns as a long long. NaN and
// infinity become null, which reads back as the string "null". Lists of numbers or bools return as
// string lists, and an empty list of whatever element type returns as an empty string list.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{"nothing", [](CHIntent &) {}, "{}", 0, {}},
        RoundTrip{"reservedOnly", [](CHIntent &h) { h.enableActiveRecord(); }, "{}", 0, {}},
        RoundTrip{"nullWord", [](CHIntent &h) { h.setString("m", "NULL"); }, "{\"m\":null}", kString, QString("null")},
        RoundTrip{"bool", [](CHIntent &h) { h.setBool("m", true); }, "{\"m\":true}", QMetaType::Bool, true},
        RoundTrip{"negative", [](CHIntent &h) { h.setLongLong("m", -5); }, "{\"m\":-5}", kLongLong, qlonglong(-5)},
        RoundTrip{"threeBillion", [](CHIntent &h) { h.setLongLong("m", 3000000000LL); }, "{\"m\":3000000000}",
                  kLongLong, qlonglong(3000000000LL)},
        RoundTrip{"fiveBillion", [](CHIntent &h) { h.setLongLong("m", 5000000000LL); }, "{\"m\":5000000000}",
                  kDouble, 5e9},
        RoundTrip{"upperBound", [](CHIntent &h) { h.setLongLong("m", 4294967289LL); }, "{\"m\":4294967289}",
                  kLongLong, qlonglong(4294967289LL)},
        RoundTrip{"aboveUpperBound", [](CHIntent &h) { h.setLongLong("m", 4294967290LL); }, "{\"m\":4294967290}",
                  kDouble, 4294967290.0},
        RoundTrip{"lowerBound", [](CHIntent &h) { h.setLongLong("m", -2147483639LL); }, "{\"m\":-2147483639}",
                  kLongLong, qlonglong(-2147483639LL)},
        RoundTrip{"belowLowerBound", [](CHIntent &h) { h.setLongLong("m", -2147483640LL); }, "{\"m\":-2147483640}",
                  kDouble, -2147483640.0},
        RoundTrip{"wholeDouble", [](CHIntent &h) { h.setDouble("m", 5.0); }, "{\"m\":5}", kLongLong, qlonglong(5)},
        RoundTrip{"millions", [](CHIntent &h) { h.setDouble("m", 1234567.0); }, "{\"m\":1234567}", kLongLong,
                  qlonglong(1234567)},
        RoundTrip{"quarter", [](CHIntent &h) { h.setDouble("m", 0.25); }, "{\"m\":0.25}", kDouble, 0.25},
        RoundTrip{"allDigits", [](CHIntent &h) { h.setDouble("m", 3.14159265); }, "{\"m\":3.14159265}", kDouble,
                  3.14159265},
        RoundTrip{"tenth", [](CHIntent &h) { h.setDouble("m", 0.1); }, "{\"m\":0.1}", kDouble, 0.1},
        RoundTrip{"small", [](CHIntent &h) { h.setDouble("m", 0.00001); }, "{\"m\":1e-05}", kDouble, 0.00001},
        RoundTrip{"notANumber", [](CHIntent &h) { h.setDouble("m", std::nan("")); }, "{\"m\":null}", kString,
                  QString("null")},
        RoundTrip{"infinity", [](CHIntent &h) { h.setDouble("m", INFINITY); }, "{\"m\":null}", kString,
                  QString("null")},
        RoundTrip{"emptyStrings", [](CHIntent &h) { h.setStringList("m", {}); }, "{\"m\":[]}", kStringList,
                  QStringList()},
        RoundTrip{"emptyInts", [](CHIntent &h) { h.setIntList("m", {}); }, "{\"m\":[]}", kStringList, QStringList()},
        RoundTrip{"emptyDoubles", [](CHIntent &h) { h.setDoubleList("m", {}); }, "{\"m\":[]}", kStringList,
                  QStringList()},
        RoundTrip{"emptyBools", [](CHIntent &h) { h.setBoolList("m", {}); }, "{\"m\":[]}", kStringList, QStringList()},
        RoundTrip{"emptyObjects", [](CHIntent &h) { h.setHIntentList("m", {}); }, "{\"m\":[]}", kStringList,
                  QStringList()},
        RoundTrip{"bools", [](CHIntent &h) { h.setBoolList("m", {true, false}); }, "{\"m\":[true,false]}",
                  kStringList, QStringList({"true", "false"})},
        RoundTrip{"ints", [](CHIntent &h) { h.setIntList("m", {1, 2}); }, "{\"m\":[1,2]}", kStringList,
                  QStringList({"1", "2"})},
        RoundTrip{"doubles", [](CHIntent &h) { h.setDoubleList("m", {0.5, 2.0, 1e21}); }, "{\"m\":[0.5,2,1e+21]}",
                  kStringList, QStringList({"0.5", "2", "1e+21"})},
        RoundTrip{"strings", [](CHIntent &h) { h.setStringList("m", {"a", "null"}); }, "{\"m\":[\"a\",\"null\"]}",
                  kStringList, QStringList({"a", "null"})},
        RoundTrip{"escapes", [](CHIntent &h) { h.setString("m", "q\"b\\n\nr\rt\tb\bf\f"); },
                  "{\"m\":\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\"}", kString, QString("q\"b\\n\nr\rt\tb\bf\f")},
        RoundTrip{"control", [](CHIntent &h) { h.setString("m", QString(QChar(1)) + QChar(0x1f)); },
                  "{\"m\":\"\\u0001\\u001f\"}", kString, QString(QChar(1)) + QChar(0x1f)},
        RoundTrip{"noObject",
                  [](CHIntent &h) {
                      // The member is first created with an object and then overwritten through
                      // findMember with a null pointer. It therefore exists but holds no object,
                      // and the writer must leave it out.
                      h.setHIntent("m", HSharedPtr(new CHIntent));
                      *h.findMember("m") = QVariant::fromValue(HSharedPtr());
                  },
                  "{}", 0, {}}),
    [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.label); });

// Covers lists that are not uniform as well as nesting. The null between the two items is dropped,
// so three entries give two objects.
TEST(JsonReader, NestedObjectsTakeTheMemberNameAndTheHolderAsParent)
{
    HSharedPtr back = CHIntent::fromJson(
        "{\"items\":[{\"a\":1},null,{\"b\":\"x\"}],\"child\":{\"deep\":{\"leaf\":true}},\"mixed\":[{\"a\":1},\"s\",\"t\"],"
        "\"nested\":[[1,2],\"only\",[]]}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->className(), "anonymous");
    bool ok;
    HIntentList items = back->getHIntentList("items", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(items.size(), 2);
    for (const HSharedPtr &item : items) {
        EXPECT_EQ(item->className(), "items");
        // parent() is a raw pointer, so the comparison means something only while back keeps the
        // holder alive.
        EXPECT_EQ(item->parent(), back.data());
    }
    HSharedPtr deep = back->getHIntentByPath({"child", "deep"});
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->className(), "deep");
    EXPECT_EQ(deep->parent(), back->getHIntent("child").data());
    EXPECT_TRUE(deep->getBool("leaf", ok));
    // One string among the entries makes the result a string list: the object in "mixed" is
    // dropped, and so are the inner arrays in "nested", which leaves "only".
    EXPECT_EQ(back->getStringList("mixed", ok), QStringList({"s", "t"}));
    EXPECT_EQ(back->getStringList("nested", ok), QStringList({"only"}));
}

TEST(JsonReader, AListOfTwoObjectsComesBackAsTwoObjects)
{
    CHIntent holder("holder");
    CJsonRecord first;
    first.setLongLong("count", 1);
    CHIntent second("other");
    second.setString("s", "two");
    // The list ends with a null pointer, which must not be written as an entry: two objects are
    // expected back from three elements.
    holder.setHIntentList("list", HIntentList{HSharedPtr(first.clone()), HSharedPtr(second.clone()), HSharedPtr()});
    HSharedPtr back = CHIntent::fromJson(holder.toJsonText());
    ASSERT_TRUE(back);
    bool ok;
    HIntentList list = back->getHIntentList("list", ok);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0)->className(), "list");
    EXPECT_EQ(list.at(0)->parent(), back.data());
    // enableActiveRecord was called on the first object, yet its reserved member h_id must not
    // reach the text.
    EXPECT_FALSE(list.at(0)->hasMember("h_id"));
    // Only one of the two objects has a count, which is 1; for the other, getLongLong gives
    // -3276890. Adding them makes the check independent of the order in which the objects come
    // back.
    EXPECT_EQ(list.at(0)->getLongLong("count", ok) + list.at(1)->getLongLong("count", ok), 1 - 3276890);
}

// Long member names are not kept between reads; in a list and outside one they read back whole.
TEST(JsonReader, LongMemberNamesReadBackInAndOutOfLists)
{
    const QString name(300, QLatin1Char('n'));
    // arg replaces every %1, so the same 300-character name appears once outside the list and
    // twice inside it.
    const QString text = QStringLiteral("{\"%1\":1,\"list\":[{\"%1\":2},{\"%1\":3}]}").arg(name);
    // The second pass parses the same text again, so a name damaged or left over by the first read
    // would show.
    for (int read = 0; read < 2; ++read) {
        HSharedPtr back = CHIntent::fromJson(text);
        ASSERT_TRUE(back);
        bool ok;
        EXPECT_EQ(back->getLongLong(name, ok), 1);
        const HIntentList list = back->getHIntentList("list", ok);
        ASSERT_EQ(list.size(), 2);
        // The sum 2 + 3 is the same in either order.
        EXPECT_EQ(list.at(0)->getLongLong(name, ok) + list.at(1)->getLongLong(name, ok), 5);
    }
}

// The spelling decides the type, not the value: 2.0 is a double although it is whole, whereas the
// text 2 would give a long long. The 24-digit number has neither a fraction nor an exponent but
// does not fit in 64 bits, so it becomes a double too.
TEST(JsonReader, NumbersWithAFractionOrAnExponentAreDoubles)
{
    HSharedPtr back = CHIntent::fromJson("{\"fraction\":2.0,\"exponent\":1e2,\"huge\":123456789012345678901234}");
    ASSERT_TRUE(back);
    for (const char *name : {"fraction", "exponent", "huge"})
        EXPECT_EQ(back->memberType(name), int(QMetaType::Double)) << name;
    bool ok;
    EXPECT_EQ(back->getDouble("exponent", ok), 100.0);
}

// The object is built from the registered class and then filled: a convertible value is converted,
// an unsuitable one leaves the default, and a member the class does not declare is added.
TEST(JsonReader, RegisteredClassesKeepTheirDeclaredTypes)
{
    HSharedPtr back = CHIntent::fromJson("{\"CJsonRecord\":{\"count\":2.7,\"name\":5,\"extra\":\"e\"}}");
    ASSERT_TRUE(back);
    HSharedPtr record = back->getHIntent("CJsonRecord");
    ASSERT_NE(dynamic_cast<CJsonRecord *>(record.data()), nullptr);
    bool ok;
    EXPECT_EQ(record->memberType("count"), int(QMetaType::LongLong));
    EXPECT_EQ(record->getLongLong("count", ok), 2);
    EXPECT_EQ(record->getString("name", ok), "default");
    EXPECT_EQ(record->getString("extra", ok), "e");
}

// The texts cover empty input, an object without members, roots that are not objects, and broken
// syntax. Each must give null rather than a partly filled object.
TEST(JsonReader, RefusesWhatIsNotAnObjectWithMembers)
{
    for (const char *text : {"", "{}", "[{\"a\":1}]", "{\"a\":1", "{\"a\":}", "null", "42"})
        EXPECT_TRUE(CHIntent::fromJson(text).isNull()) << text;
    // Nesting far deeper than a record needs, first as 5000 arrays and then as 3000 objects, must
    // also end in null and not in an exception reaching the caller.
    EXPECT_TRUE(CHIntent::fromJson(QString(5000, '[') + QString(5000, ']')).isNull());
    QString deep;
    for (int i = 0; i < 3000; ++i)
        deep += "{\"a\":";
    deep += "1" + QString(3000, '}');
    EXPECT_TRUE(CHIntent::fromJson(deep).isNull());
    // The thread's reader refused that by an exception and reads the next text from a clean state.
    EXPECT_FALSE(CHIntent::fromJson("{\"a\":{\"b\":1}}").isNull());
    Json::Value array(Json::arrayValue);
    EXPECT_TRUE(CHIntent::fromJsonValue(array).isNull());
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value()).isNull());
    // fromJsonValue differs from fromJson here: an empty JSON object gives an object without
    // members, named by the second argument, while the text "{}" is refused.
    HSharedPtr empty = CHIntent::fromJsonValue(Json::Value(Json::objectValue), "name");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->className(), "name");
    EXPECT_TRUE(empty->memberNames().isEmpty());
}

TEST(JsonReader, AcceptsCommentsAndUnicode)
{
    HSharedPtr back = CHIntent::fromJson(QString::fromUtf8("{/* c */\"n\\u00e9\":\"\xe4\xb8\xad\\ud83d\\ude00\"}"));
    ASSERT_TRUE(back);
    bool ok;
    EXPECT_EQ(back->getString(QString::fromUtf8("n\xc3\xa9"), ok), QString::fromUtf8("\xe4\xb8\xad\xf0\x9f\x98\x80"));
}

TEST(JsonWriter, HostileTextIsValidJsonAndReadsBackUnchanged)
{
    // Holds the 32 characters from 0 to 0x1f, including the null character, so code that stops at
    // a zero byte would lose the rest of the string.
    QString controls;
    for (ushort c = 0; c < 0x20; ++c)
        controls += QChar(c);
    const QStringList texts = {controls,
                               "\"quoted\" \\back\\slash\\ \\\" /slash",
                               QString::fromUtf8("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8"),
                               "\\u0041 not an escape",
                               "\x7f"};
    CHIntent holder;
    for (int i = 0; i < texts.size(); ++i) {
        holder.setString(QString("value%1").arg(i), texts.at(i));
        // Member names go through the same escaping as values, so each text is also used as part
        // of a name, followed by a quote.
        holder.setString(texts.at(i) + "\"name", texts.at(i));
        holder.setStringList(QString("list%1").arg(i), QStringList{texts.at(i), "x"});
    }
    const QString text = holder.toJsonText();
    for (QChar c : text)
        EXPECT_GE(c.unicode(), 0x20) << "raw control character in the text";

    Json::Value root;
    // CHIntent's own reader accepts comments, so reading the text back with it would not prove
    // that the text is standard JSON. The strict parser does that first.
    ASSERT_TRUE(parseStrict(text, root)) << text.toStdString();
    for (int i = 0; i < texts.size(); ++i) {
        const std::string expected = texts.at(i).toStdString();
        EXPECT_EQ(root[QString("value%1").arg(i).toStdString()].asString(), expected);
        EXPECT_EQ(root[(texts.at(i) + "\"name").toStdString()].asString(), expected);
        EXPECT_EQ(root[QString("list%1").arg(i).toStdString()][0].asString(), expected);
    }
    HSharedPtr back = CHIntent::fromJson(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->memberNames().size(), holder.memberNames().size());
    for (const QString &name : holder.memberNames())
        EXPECT_EQ(*back->findMember(name), *holder.findMember(name)) << name.toStdString();
}

// The slash and the accented letter pass through unchanged, while the quote, the backslash, the
// line feed and U+0002 are escaped.
TEST(JsonWriter, EscapeJsonStringEscapesOnlyWhatJsonNeeds)
{
    EXPECT_EQ(CHIntent::escapeJsonString(QString::fromUtf8("a\"b\\c\nd/\xc3\xa9") + QChar(2)),
              QString::fromUtf8("a\\\"b\\\\c\\nd/\xc3\xa9\\u0002"));
}

// ---- record files ----

// The global log written to a file while this lives; text() ends it and gives what was written.
class CRecordLog
{
public:
    // Checks with EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    explicit CRecordLog(const QString &path) : m_path(path)
    {
        EXPECT_TRUE(m_logger.initialize());
        EXPECT_TRUE(m_logger.addLogFile(path, "test"));
        // The global pointer now refers to a member of this object. It has to be cleared before
        // the object ends, and a copy would not be the logger it points at, hence the deleted copy
        // operations.
        globalLogger() = &m_logger;
        globalLogFilePath() = path;
    }
    ~CRecordLog() { stop(); }
    CRecordLog(const CRecordLog &) = delete;
    CRecordLog &operator=(const CRecordLog &) = delete;

    QByteArray text()
    {
        // Logging is detached before the file is read, so whatever the test does after text() no
        // longer reaches this log.
        stop();
        return readBytes(m_path);
    }

private:
    // Can run twice, once from text() and again from the destructor, since it only resets the two
    // globals.
    void stop()
    {
        globalLogger() = nullptr;
        globalLogFilePath() = QString();
    }

    QString m_path;
    CLogger m_logger;
};

// gtest builds a new fixture for each test, so every test gets its own m_root. m_vital is the
// directory in which jsonFilePath places the record files.
class RecordFiles : public ::testing::Test
{
protected:
    void SetUp() override { m_vital = m_root.make("/opt/vyn/vital"); }

    // Combines what a record file has to preserve: a changed number, text outside ASCII, a nested
    // record and a string list.
    HSharedPtr sampleRecord() const
    {
        HSharedPtr record(new CJsonRecord);
        record->setLongLong("count", 7);
        record->setString("name", QString::fromUtf8("caf\xc3\xa9"));
        CJsonRecord nested;
        nested.setString("name", "inner");
        record->setHIntent("nested", &nested);
        record->setStringList("tags", {"a", "b"});
        return record;
    }

    // Hidden files are listed too, so a temporary file left behind by a save would make the
    // comparisons fail.
    QStringList vitalFiles() const { return QDir(m_vital).entryList(QDir::Files | QDir::Hidden); }

    CTestRoot m_root;
    QString m_vital;
};

TEST_F(RecordFiles, SaveLoadAndRemove)
{
    HSharedPtr record = sampleRecord();
    bool ok = false;
    CHIntent::saveToJsonFile(record, "CJsonRecord", ok);
    ASSERT_TRUE(ok);
    const QString path = m_vital + "/CJsonRecord.json";
    EXPECT_EQ(CHIntent::jsonFilePath("CJsonRecord"), path);
    // The file is exactly the object's JSON text in UTF-8, with nothing added before or after it.
    EXPECT_EQ(readBytes(path), record->toJsonText().toUtf8());
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(vitalFiles(), QStringList{"CJsonRecord.json"});

    HSharedPtr back = CHIntent::loadFromJsonFile("CJsonRecord", ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(back);
    // The class name is not part of the file, so a loaded record is a plain "anonymous" object,
    // even though CJsonRecord is registered.
    EXPECT_EQ(back->className(), "anonymous");
    QStringList names = back->memberNames();
    names.sort();
    EXPECT_EQ(names, QStringList({"count", "name", "nested", "tags"}));
    EXPECT_EQ(back->getLongLong("count", ok), 7);
    EXPECT_EQ(back->getString("name", ok), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(back->getStringList("tags", ok), QStringList({"a", "b"}));
    HSharedPtr nested = back->getHIntent("nested");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->className(), "nested");
    EXPECT_EQ(nested->getString("name", ok), "inner");
    EXPECT_FALSE(nested->hasMember("h_id"));

    EXPECT_TRUE(CHIntent::removeJsonFile("CJsonRecord"));
    EXPECT_FALSE(QFileInfo::exists(path));
    // Removing a file that is already gone counts as success.
    EXPECT_TRUE(CHIntent::removeJsonFile("CJsonRecord"));
}

// An empty file is treated like an absent one and stays in place. A file holding "{}" loads as an
// object without members, although fromJson refuses the same text.
TEST_F(RecordFiles, MissingEmptyAndEmptyObjectFiles)
{
    bool ok = true;
    EXPECT_TRUE(CHIntent::loadFromJsonFile("Absent", ok).isNull());
    EXPECT_FALSE(ok);

    writeBytes(m_vital + "/Empty.json", "");
    EXPECT_TRUE(CHIntent::loadFromJsonFile("Empty", ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(QFileInfo::exists(m_vital + "/Empty.json"));

    writeBytes(m_vital + "/Bare.json", "{}");
    HSharedPtr bare = CHIntent::loadFromJsonFile("Bare", ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->className(), "anonymous");
    EXPECT_TRUE(bare->memberNames().isEmpty());
}

// Record files are read as a text stream reads them: CRs dropped, a byte-order mark removed, a
// UTF-16 file converted; a file of nothing else is empty, not unreadable.
TEST_F(RecordFiles, CarriageReturnsAndByteOrderMarksAreReadAsText)
{
    // Ten UTF-16 units, the mark and nine characters, which the table turns into 20 bytes in the
    // machine's own byte order; the mark tells the reader which order that is.
    const QString utf16 = QChar(QChar::ByteOrderMark) + QString::fromUtf8("{\"m\":\"\xc3\xa9\"}");
    const struct
    {
        const char *name;
        QByteArray bytes;
        // A null value means that nothing is loaded and ok is false.
        const char *value;
    } cases[] = {
        {"crlf", "{\"m\":\"a\r\nb\"}\r\n", "a\nb"},
        {"utf8Mark", "\xef\xbb\xbf{\"m\":\"x\"}", "x"},
        {"utf16Mark", QByteArray(reinterpret_cast<const char *>(utf16.utf16()), 2 * utf16.size()), "\xc3\xa9"},
        {"onlyMark", "\xef\xbb\xbf", nullptr},
        {"onlyCrs", "\r\r", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(m_vital + "/CR.json", c.bytes);
        bool ok = false;
        const HSharedPtr record = CHIntent::loadFromJsonFile("CR", ok);
        EXPECT_EQ(ok, c.value != nullptr);
        if (c.value) {
            ASSERT_TRUE(record);
            EXPECT_EQ(record->getString("m", ok), QString::fromUtf8(c.value));
        }
        EXPECT_EQ(vitalFiles(), QStringList{"CR.json"});
    }
}

TEST_F(RecordFiles, NothingToSaveOrNowhereToSaveIsNotOk)
{
    bool ok = true;
    CHIntent::saveToJsonFile(HSharedPtr(), "CJsonRecord", ok);
    EXPECT_FALSE(ok);
    ok = true;
    // The directory "missing" does not exist below the records directory, and the save must fail
    // rather than report success.
    CHIntent::saveToJsonFile(sampleRecord(), "missing/CJsonRecord", ok);
    EXPECT_FALSE(ok);
}

TEST_F(RecordFiles, ASaveThatFailsPartWayLeavesTheOldFile)
{
    const QString path = m_vital + "/CJsonRecord.json";
    writeBytes(path, "{\"count\":1}");
    HSharedPtr big = sampleRecord();
    big->setString("padding", QString(64 * 1024, 'x'));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, to 8 KiB, so that it can be raised again afterwards. The
    // record has 64 KiB of padding, so writing it breaks off part way.
    limited.rlim_cur = 8 * 1024;
    // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the save can handle, so this must come before
    // setrlimit. The limit covers the whole process, test output included, and is therefore lifted
    // before the checks.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool ok = true;
    CHIntent::saveToJsonFile(big, "CJsonRecord", ok);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    EXPECT_EQ(readBytes(path), QByteArray("{\"count\":1}"));
    // The partly written file must be gone as well, not just the old content kept.
    EXPECT_EQ(vitalFiles(), QStringList{"CJsonRecord.json"});
}

TEST_F(RecordFiles, AFileLargerThanAnyRecordIsSetAsideUnread)
{
    CRecordLog recordLog(m_root.path() + "/test.log");

    // One JSON string of 1 GiB, written as a hole so that it takes no room.
    const QString path = m_vital + "/CVYNTeskDetails.json";
    const qint64 size = qint64(1) << 30;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"teskname\":\"");
        // Seeking beyond the end and writing the last two bytes gives the file its full size of
        // 2^30 bytes, with a hole in between.
        ASSERT_TRUE(file.seek(size - 2));
        file.write("\"}");
    }
    bool ok = true;
    EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(QFileInfo::exists(path)) << "only a holder of the records lock sets it aside";
    {
        // The lock lives only in this block. The same load that left the file alone before now
        // renames it to .corrupt.
        const CRecordsLock lock;
        EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    // The file is moved whole, not cut: the renamed file still has the full size.
    EXPECT_EQ(QFileInfo(path + ".corrupt").size(), size);
    EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
    // With the name free again, a normal save and load under it must work.
    CHIntent::saveToJsonFile(sampleRecord(), "CVYNTeskDetails", ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
    EXPECT_TRUE(ok);

    const QByteArray log = recordLog.text();
    EXPECT_TRUE(log.contains("[ERROR]"));
    EXPECT_TRUE(log.contains(("The record file " + path + " is larger than any record").toUtf8())) << log.constData();
    EXPECT_TRUE(log.contains((path + ".corrupt").toUtf8())) << log.constData();
}

// Uses the overload that reports a RecordLoad, because a plain ok of false cannot tell "no record
// yet" from "a record that could not be read".
TEST_F(RecordFiles, AnExistingFileThatCannotBeOpenedOrReadIsUnreadableNotAbsent)
{
    CRecordLog recordLog(m_root.path() + "/test.log");
    const QString path = m_vital + "/CVYNTeskDetails.json";
    const struct {
        const char *name;
        std::function<bool()> make;
        CHIntent::RecordLoad outcome;
    } cases[] = {
        {"no file", [] { return true; }, CHIntent::RecordAbsent},
        {"empty file", [&] { writeBytes(path, ""); return true; }, CHIntent::RecordAbsent},
        {"a socket (no open)", [&] { return makeUnopenableFile(path); }, CHIntent::RecordUnreadable},
        {"a directory (no read)", [&] { return QDir().mkpath(path); }, CHIntent::RecordUnreadable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        // Held so that a rename would be possible. A file that cannot be opened or read must still
        // stay under its name, unlike one whose content is broken.
        const CRecordsLock lock;
        // Starts from an outcome that no case expects, so a load that leaves it unset fails the
        // check.
        CHIntent::RecordLoad outcome = CHIntent::RecordLoaded;
        EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", outcome).isNull());
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(vitalFiles().filter(".corrupt"), QStringList());
        ::unlink(QFile::encodeName(path).constData());
        // The cleanup does not ask what the case created: unlink removes a file or socket, rmdir
        // removes the directory, and the call that does not fit simply fails.
        QDir().rmdir(path);
    }
    EXPECT_TRUE(recordLog.text().contains(("The record file " + path + " cannot be read: ").toUtf8()));
}

TEST_F(RecordFiles, AnUnreadableFileIsSetAsideAndReported)
{
    CRecordLog recordLog(m_root.path() + "/test.log");

    const QString path = m_vital + "/CVYNTeskDetails.json";
    // Cut off inside a string, as an incomplete write would leave it. The second input, [1,2], is
    // valid JSON but not an object, and is handled the same way.
    const QByteArray broken("{\"teskname\":\"admin\",\"password\":\"enc");
    bool ok = true;
    for (const QByteArray &bytes : {broken, QByteArray("[1,2]")}) {
        writeBytes(path, bytes);
        EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
        EXPECT_EQ(readBytes(path), bytes) << "a reader without the records lock renames nothing";
        // Taken after the first load and released at the end of each pass, so every input is tried
        // without the lock and then with it.
        const CRecordsLock lock;
        EXPECT_TRUE(CHIntent::loadFromJsonFile("CVYNTeskDetails", ok).isNull());
        EXPECT_FALSE(ok);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    EXPECT_EQ(readBytes(path + ".corrupt"), broken);
    // An earlier set-aside file is not overwritten: since .corrupt is taken by the first input,
    // the second one goes to .corrupt.1.
    EXPECT_EQ(readBytes(path + ".corrupt.1"), QByteArray("[1,2]"));

    CHIntent::saveToJsonFile(sampleRecord(), "CVYNTeskDetails", ok);
    EXPECT_TRUE(ok);
    // Saving a new record leaves the set-aside copy as it was.
    EXPECT_EQ(readBytes(path + ".corrupt"), broken);

    const QByteArray log = recordLog.text();
    EXPECT_TRUE(log.contains("[ERROR]")) << log.constData();
    EXPECT_TRUE(log.contains((path + ".corrupt").toUtf8())) << log.constData();
    EXPECT_TRUE(log.contains(("Writing to Metadata in File: " + path).toUtf8())) << log.constData();
}
