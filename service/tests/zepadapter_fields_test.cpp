// The adapter's helpers for request bodies: one member copied by its type code, and an object
// read from a JSON file.
#include "hintent/chintent.h"
#include "namespaces_logcapture.h"
#include "rest/zepadapter.h"
#include "testroot.h"

#include <gtest/gtest.h>

namespace {

TEST(AdapterFields, CopyTypedFieldByTypeCode)
{
    CHIntent source;
    source.setBool("flag", true);
    // The value is 4294967297, which does not fit in 32 bits. Code 1 keeps the low 32 bits and
    // gives 1, while code 4 copies the whole number.
    source.setLongLong("wide", (1LL << 32) + 1);
    source.setDouble("ratio", 2.5);
    source.setString("text", "value");
    CHIntent nested;
    nested.setString("inner", "x");
    source.setHIntent("object", &nested);
    source.setHIntentList("list", HIntentList{HSharedPtr(new CHIntent(nested))});

    struct Row
    {
        const char *member;
        int code;
        bool ok;
        QString json; // the target afterwards
    };
    // The failing rows differ: an absent text member returns false but still leaves an empty
    // string in the target, while a wrong type or the unknown code 7 leaves the target empty.
    const Row rows[] = {
        {"flag", 0, true, R"({"flag":true})"},
        {"wide", 1, true, R"({"wide":1})"},
        {"wide", 4, true, R"({"wide":4294967297})"},
        {"ratio", 2, true, R"({"ratio":2.5})"},
        {"text", 3, true, R"({"text":"value"})"},
        {"object", 5, true, R"({"object":{"inner":"x"}})"},
        {"list", 6, true, R"({"list":[{"inner":"x"}]})"},
        {"absent", 3, false, R"({"absent":""})"},
        {"text", 5, false, "{}"},
        {"text", 7, false, "{}"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.member << " code " << r.code);
        CHIntent target;
        EXPECT_EQ(CZEPAdapter::copyTypedField(source, target, QLatin1String(r.member), r.code), r.ok);
        // White space is removed so that the layout of the JSON text does not matter; none of the
        // values contains any.
        EXPECT_EQ(target.toJsonText().remove(QRegularExpression(QStringLiteral("\\s"))), r.json);
    }
}

TEST(AdapterFields, ObjectFromJsonFile)
{
    CTestRoot root;
    CLogCapture log;
    const QString path = root.path() + QStringLiteral("/object.json");
    CHIntent target;
    target.setString("kept", "yes");
    struct Row
    {
        const char *content; // null: no file
        int result;
    };
    // An empty object counts as a failure, like a missing or unreadable file. The successful row
    // must stay last, because the checks after the loop look at what it left in the target.
    const Row rows[] = {{nullptr, 1}, {"not json", 1}, {"{}", 1}, {R"({"Name":"read","Count":3})", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.content ? r.content : "no file");
        QFile::remove(path);
        if (r.content) {
            // The file object ends with this block, which flushes and closes it before the adapter
            // reads the path.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(r.content);
        }
        EXPECT_EQ(CZEPAdapter::getHIntentFromJSONFile(path, target), r.result);
    }
    bool ok = false;
    EXPECT_EQ(target.getString("Name", ok), QStringLiteral("read"));
    EXPECT_FALSE(target.hasMember("kept")) << "the target became a copy of what was read";
    EXPECT_TRUE(log.entries().contains(QStringLiteral("[INFO] inside getHIntentFromJSONFile")));
}

} // namespace
