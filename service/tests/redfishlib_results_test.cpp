// The controller session's result tables and the BLOB store argument parser.
#include "rest/redfishlib.h"

#include <gtest/gtest.h>

namespace {

// The verb decides how an answer is judged. A lower-case "rawget" with status 200 must also carry
// a JSON object, so an empty body and the array "[1,2,3]" both give 23, while "rawpatch" passes
// with an empty body. For "nvcrate" and "DownloadComp" even 500 and 404 give 0.
TEST(SessionResults, StatusOfTheAnswerByVerb)
{
    struct Row
    {
        const char *verb;
        int status;
        const char *body;
        int result;
    };
    // Several error statuses have a result of their own, for instance 412 gives 17 and 404 gives
    // 72. The statuses 302, 202 and 0 all end in 32, and the valid body "{}" does not help the
    // 202.
    const Row rows[] = {
        {"rawget", 200, "{\"a\":1}", 0},
        {"rawget", 200, "", 23},
        {"rawget", 200, "[1,2,3]", 23},
        {"RAWGET", 200, "", 0},   // the rule is for the verb in lower case only
        {"rawpatch", 200, "", 0},
        {"rawpost", 201, "", 0},
        {"rawpatch", 412, "", 17},
        {"rawput", 500, "", 18},
        {"rawdelete", 204, "", 20},
        {"rawpost", 400, "", 21},
        {"rawget", 401, "", 22},
        {"rawget", 404, "", 72},
        {"rawput", 415, "", 99},
        {"rawget", 302, "", 32},
        {"rawget", 0, "", 32},    // no answer yet
        {"rawget", 202, "{}", 32},
        {"nvcrate", 500, "", 0},
        {"DownloadComp", 404, "", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(CRedfishLib::validateOutput(QLatin1String(r.verb), r.status, QByteArray(r.body)), r.result)
            << r.verb << " " << r.status << " " << r.body;
}

TEST(SessionResults, LibraryResults)
{
    // Each pair is the library's result and the expected one. -12 lies between the mapped -8 and
    // -13 and still gives 1, so the codes are matched one by one and not as a range; the positive
    // 5 gives 1 too.
    const std::pair<int, int> rows[] = {{0, 0},  {-5, 124}, {-8, 125}, {-13, 128}, {-12, 1},
                                        {-1, 1}, {-3, 1},   {-14, 1},  {5, 1}};
    for (const auto &[library, result] : rows)
        EXPECT_EQ(CRedfishLib::mapLibraryError(library), result) << library;
}

TEST(SessionResults, BlobArguments)
{
    struct Row
    {
        const char *text;
        bool ok;
        const char *nameSpace;
        const char *key;
        const char *file;
    };
    // A refused text still hands out what was recognised: "--delete --key k1" fails for want of a
    // namespace, yet the key is "k1". Reading needs a file as well, deleting does not. With
    // nothing between "--key" and "--namespace" the key comes out empty instead of swallowing the
    // next option.
    const Row rows[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--list --namespace ", false, "", "", ""},
        {"--list --namespace", false, "", "", ""},
        {"--delete --key k1", false, "", "k1", ""},
        {"--delete --key k1 --namespace tmp", true, "tmp", "k1", ""},
        {"--read --key k1 --namespace tmp", false, "tmp", "k1", ""},
        {"--read --key k1 --namespace tmp -f /tmp/out.bin", true, "tmp", "k1", "/tmp/out.bin"},
        {"--write --key k1 --namespace tmp -f /tmp/in.bin", true, "tmp", "k1", "/tmp/in.bin"},
        {"--WRITE --KEY k1 --NAMESPACE tmp -F /tmp/in.bin", true, "tmp", "k1", "/tmp/in.bin"},
        {"--write --key  --namespace tmp -f /tmp/in.bin", false, "tmp", "", "/tmp/in.bin"},
        {"", false, "", "", ""},
    };
    for (const Row &r : rows) {
        // All three start as "old" so that an output the parser leaves untouched fails the
        // comparison; the empty text must clear every one of them.
        QString nameSpace = QStringLiteral("old"), key = QStringLiteral("old"), file = QStringLiteral("old");
        EXPECT_EQ(CRedfishLib::parseBlobArguments(QLatin1String(r.text), nameSpace, key, file), r.ok) << r.text;
        EXPECT_EQ(nameSpace, QLatin1String(r.nameSpace)) << r.text;
        EXPECT_EQ(key, QLatin1String(r.key)) << r.text;
        EXPECT_EQ(file, QLatin1String(r.file)) << r.text;
    }
}

} // namespace
