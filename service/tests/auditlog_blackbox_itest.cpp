// The audit log against the simulated blackbox: its call sequence, the descriptions and record
// layouts, the pieces of long texts, the choice of code types, event records, failed
// initialisations and the re-registration of a lost feeder.
#include "auditlog_itest_support.h"

#include <algorithm>

using namespace audittest;

namespace {

using Calls = std::vector<std::vector<uint32_t>>;

// Each list has the form calls() returns: group, operation and, for operation 4, the kind of
// description. The operation and kind are also what script() takes, so script(4, 5, 3) makes a
// kField fail with 5 and script(6, 12) a kLog with 12.
const std::vector<uint32_t> kAllocate{2, 13}, kRegister{2, 1}, kCode{2, 4, 2}, kField{2, 4, 3}, kSetCode{2, 3},
    kLog{2, 6}, kUnregister{2, 2};

class AuditLog : public CAuditLogTest
{
protected:
    // Clears the packets once connected, so that calls() afterwards shows only what the test's own
    // writes cause; otherwise kAllocate and kRegister would head each list. The audit log must be
    // gone before TearDown stops the simulator, as its destructor still sends kUnregister; a local
    // of the test body is.
    std::unique_ptr<CAuditLog> open()
    {
        auto audit = std::make_unique<CAuditLog>();
        EXPECT_TRUE(audit->isInitialized());
        sim->controller().clearPackets();
        return audit;
    }

    // Expects the records in arrival order, so that comparing the result with the written text
    // shows a lost, repeated or swapped piece.
    static std::string joined(const std::vector<CRecord> &records)
    {
        std::string text;
        for (const CRecord &r : records)
            text += r.text;
        return text;
    }

    // The descriptions the simulator keeps for the feeder's code.
    std::vector<Bytes> descriptions(uint32_t code) const
    {
        // at() throws when no feeder is registered or the code was not described, and so fails the
        // test. The code's own description comes first, then its fields: three fields give four
        // entries.
        const auto feeders = sim->controller().blackbox().feeders();
        std::vector<Bytes> out{feeders.at(0).codes.at(code)};
        for (const auto &[index, d] : feeders.at(0).fields.at(code))
            out.push_back(d);
        return out;
    }
};

// Builds the expected 96 bytes: up to 8 head bytes, the name from offset 8, then zeros, so the
// comparison covers the padding too. std::copy checks no bounds, so a name may have at most 88
// bytes.
Bytes description(std::initializer_list<uint8_t> head, const std::string &name)
{
    Bytes d(96, 0);
    std::copy(head.begin(), head.end(), d.begin());
    std::copy(name.begin(), name.end(), d.begin() + 8);
    return d;
}

TEST_F(AuditLog, ConnectsAtOnceAndSendsEachPieceWithItsDescriptions)
{
    {
        // The inner scope destroys the audit log before calls() is read, which puts the
        // unregistering in the list. No description goes out yet: those are sent with a write.
        CAuditLog audit;
        EXPECT_TRUE(audit.isInitialized());
    }
    EXPECT_EQ(calls(), (Calls{kAllocate, kRegister, kUnregister}));
    const auto feeder = sim->controller().blackbox().feeders();
    EXPECT_TRUE(feeder.empty()) << "the clean-up unregisters the feeder";
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("In cleanup of AuditLog")));

    auto audit = open();
    ASSERT_TRUE(audit->writeText(QStringLiteral("hello"), 1));
    EXPECT_EQ(calls(), (Calls{kCode, kField, kField, kField, kSetCode, kLog}));
    const auto kept = sim->controller().blackbox().feeders().at(0);
    EXPECT_EQ(kept.name, "VYN");
    EXPECT_EQ(kept.flags, 0x02000000u);
    EXPECT_EQ(kept.size, 976u);
    // The class number is taken from the registered feeder instead of being fixed here; its low
    // byte is the second byte of each description.
    const uint8_t cls = static_cast<uint8_t>(kept.classNumber);
    EXPECT_EQ(descriptions(1), (std::vector<Bytes>{
                                   description({0x84, cls, 1, 0, 5, 0, 1, 0}, "VYN Component Installation Logs"),
                                   description({0x8C, cls, 1, 0, 0x25, 2, 1, 0}, "Installation Flags"),
                                   description({0x8C, cls, 1, 1, 0x15, 0, 1, 0}, "Installation GUID"),
                                   description({0x8C, cls, 1, 2, 0x15, 0, 1, 0}, "Installation Data")}));
    const auto r = sim->controller().blackbox().records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 1u);
    // The length 2 is given because the leading zero byte would otherwise end the literal. Byte 1
    // is the piece flag, 3 for a sole piece. Two bytes, the 36-character id, a zero, the text and
    // a zero make 45 bytes for "hello"; a full 935-byte piece makes 975, within the feeder's 976.
    const std::string expected = std::string("\0\x03", 2) + kRecordId + '\0' + "hello" + '\0';
    EXPECT_EQ(std::string(r[0].data.begin(), r[0].data.end()), expected);
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("The return code from Blackbox is: 0")));
}

// The text is ASCII, so its length counts bytes as well; flags and sizes hold one expected entry
// per piece, in sending order.
struct PieceCase
{
    int length;
    std::vector<int> flags;
    std::vector<size_t> sizes;
};

class AuditLogPieces : public AuditLog, public ::testing::WithParamInterface<PieceCase>
{
};

TEST_P(AuditLogPieces, LongTextIsSentIn935CharacterPieces)
{
    auto audit = open();
    std::string text;
    // The repeating alphabet shows swapped pieces: 935 is 35 * 26 + 25, so the second piece starts
    // with 'z' and not with 'a'.
    for (int i = 0; i < GetParam().length; ++i)
        text += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(audit->writeText(QString::fromStdString(text), 8));
    const auto r = records();
    std::vector<int> flags;
    std::vector<size_t> sizes;
    for (const CRecord &piece : r) {
        flags.push_back(piece.flag);
        sizes.push_back(piece.text.size());
        EXPECT_EQ(piece.recordId, kRecordId);
        EXPECT_EQ(piece.code, 8u);
    }
    EXPECT_EQ(flags, GetParam().flags);
    EXPECT_EQ(sizes, GetParam().sizes);
    EXPECT_EQ(joined(r), text);
    // The descriptions are sent again with each piece, so 2000 characters in three pieces cost 18
    // requests.
    const Calls onePiece{kCode, kField, kField, kField, kSetCode, kLog};
    EXPECT_EQ(calls().size(), onePiece.size() * r.size());
}

// Flag 1 marks the first of several pieces, 2 one in between and 3 the last, which a sole piece
// also is. 935 and 936 sit on either side of the limit. An empty text still sends one record, with
// flag 3 and no characters.
INSTANTIATE_TEST_SUITE_P(Lengths, AuditLogPieces,
                         ::testing::Values(PieceCase{935, {3}, {935}}, PieceCase{936, {1, 3}, {935, 1}},
                                           PieceCase{2000, {1, 2, 3}, {935, 935, 130}}, PieceCase{0, {3}, {0}}));

struct MultibyteCase
{
    const char *name;
    QString character;
    int count;
    size_t firstPieceCharacters;
};

class AuditLogMultibyte : public AuditLog, public ::testing::WithParamInterface<MultibyteCase>
{
};

// Pieces are cut within 935 bytes at character boundaries, so no record passes the 976 bytes
// the feeder takes and every piece is whole UTF-8.
TEST_P(AuditLogMultibyte, PiecesOfMultibyteTextStayWithinTheRecordSize)
{
    auto audit = open();
    QString text;
    for (int i = 0; i < GetParam().count; ++i)
        text += GetParam().character;
    text += QStringLiteral("end");
    ASSERT_TRUE(audit->writeText(text, 1));
    const auto r = records();
    ASSERT_GE(r.size(), 2u);
    for (const CRecord &piece : r) {
        EXPECT_LE(piece.size, 976u);
        EXPECT_LE(piece.text.size(), 935u);
        const QByteArray bytes = QByteArray::fromStdString(piece.text);
        // Decoding replaces a broken UTF-8 sequence with U+FFFD, so a piece that starts or ends
        // inside a character does not encode back to the same bytes.
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "a character was cut";
    }
    EXPECT_EQ(QString::fromUtf8(joined(r).c_str()), text);
    // QString::size() counts UTF-16 units, and a four-byte character takes two of them: 233
    // characters give 466.
    EXPECT_EQ(QString::fromStdString(r[0].text).size(),
              static_cast<int>(GetParam().firstPieceCharacters * GetParam().character.size()));
}

// The first piece takes as many whole characters as fit into 935 bytes: 467 of two bytes (934),
// 311 of three (933) or 233 of four (932). With "end", each text has 1203 bytes and so needs a
// second piece.
INSTANTIATE_TEST_SUITE_P(Characters, AuditLogMultibyte,
                         ::testing::Values(MultibyteCase{"TwoBytes", QStringLiteral("\u00e9"), 600, 467},
                                           MultibyteCase{"ThreeBytes", QStringLiteral("\u20ac"), 400, 311},
                                           MultibyteCase{"FourBytes", QString::fromUtf8("\xF0\x9F\x98\x80"), 300, 233}),
                         [](const ::testing::TestParamInfo<MultibyteCase> &info) { return std::string(info.param.name); });

struct CodeCase
{
    const char *name;
    int code;
    bool service;
    uint32_t sentUnder;
};

class AuditLogCodes : public AuditLog, public ::testing::WithParamInterface<CodeCase>
{
};

TEST_P(AuditLogCodes, LogTextGoesUnderTheCodeOfItsBuffer)
{
    // TearDown sets the mode back to false, so the choice does not leak into the next test.
    CGlobal::setServiceMode(GetParam().service);
    auto audit = open();
    ASSERT_TRUE(audit->writeText(QStringLiteral("x"), GetParam().code));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].code, GetParam().sentUnder);
}

// Code 7 is kept in service mode and becomes 6 outside it, 8 is kept, and 5 and 9 both go under 1.
INSTANTIATE_TEST_SUITE_P(Codes, AuditLogCodes,
                         ::testing::Values(CodeCase{"ServiceLog", 7, true, 7}, CodeCase{"OnDemandLog", 7, false, 6},
                                           CodeCase{"InstallerLog", 8, false, 8}, CodeCase{"Code5", 5, true, 1},
                                           CodeCase{"Code9", 9, false, 1}),
                         [](const ::testing::TestParamInfo<CodeCase> &info) { return std::string(info.param.name); });

struct EventCase
{
    const char *name;
    int result;
    uint32_t code;
    const char *codeName;
};

class AuditLogEvents : public AuditLog, public ::testing::WithParamInterface<EventCase>
{
};

TEST_P(AuditLogEvents, EventRecordGoesUnderTheCodeOfItsResult)
{
    auto audit = open();
    ASSERT_TRUE(audit->writeRecord(QStringLiteral("Service started"), GetParam().result, QString(), false, 3, 1));
    // Event records lack the two bytes that log records have in front of the id. Parsed as a log
    // text, the id would lose its first two characters.
    const auto r = records(true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, GetParam().code);
    EXPECT_EQ(r[0].recordId, kRecordId);
    EXPECT_EQ(r[0].text, "Service started");
    EXPECT_EQ(descriptions(GetParam().code).size(), 3u) << "a code description and two field descriptions";
    const Bytes code = descriptions(GetParam().code).at(0);
    EXPECT_EQ(ctrlsim::fieldText(code, 8, 88), GetParam().codeName);
    EXPECT_EQ(ctrlsim::fieldText(descriptions(GetParam().code).at(2), 8, 88), "Event Data");
    const auto lines = CSyslogLines::taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Service started"), lines.end());
}

// Results 0 and 2 share code 2, 1 gives code 3 and the negative -5 gives code 4.
INSTANTIATE_TEST_SUITE_P(Results, AuditLogEvents,
                         ::testing::Values(EventCase{"Success", 0, 2, "VYN Information Logs"},
                                           EventCase{"Information", 2, 2, "VYN Information Logs"},
                                           EventCase{"Warning", 1, 3, "VYN Warning Event"},
                                           EventCase{"Critical", -5, 4, "VYN Critical Event"}),
                         [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST_F(AuditLog, EventWithoutCodeTypeIsRefused)
{
    auto audit = open();
    EXPECT_FALSE(audit->writeRecord(QStringLiteral("odd"), 3, QString(), false, 3, 1));
    EXPECT_TRUE(records().empty());
    // A result without a code is turned down before any request is made, which is why the entry
    // about a failed registration must be absent below.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("Failed to Logged the Message to Blackbox with error code 1")));
    EXPECT_TRUE(logged("[WARN]", QStringLiteral("Log to Blackbox failed")));
    EXPECT_FALSE(logged("[INFO]", QStringLiteral("Registering VYN Code Type for success, failed")));
}

TEST_F(AuditLog, ResultLineIsAppendedToTheEventAndTheTextFollowsAsLog)
{
    auto audit = open();
    ASSERT_TRUE(audit->writeRecord(QStringLiteral("details"), 1, QStringLiteral("Component X"), true, 3, 1));
    // Read raw, since records() applies one layout to all records, while here an event and a log
    // record stand side by side.
    const auto all = sim->controller().blackbox().records();
    ASSERT_EQ(all.size(), 2u);
    // The event line is built from the third argument and result 1; the first argument then goes
    // out as an ordinary log text under code 1.
    const CRecord event = parse(all[0], true), log = parse(all[1], false);
    EXPECT_EQ(event.code, 3u);
    EXPECT_EQ(event.text, "Component X Installation Success, Reboot Required");
    EXPECT_EQ(log.code, 1u);
    EXPECT_EQ(log.flag, 3);
    EXPECT_EQ(log.text, "details");
    const auto lines = CSyslogLines::taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Component X Installation Success, Reboot Required"),
              lines.end());
}

TEST_F(AuditLog, FailedInitialisationStillWritesSyslogAndReturnsFalse)
{
    script(13, -1, -1, 2); // the class allocation fails for the first two initialisations
    // Built directly, as open() expects an initialised audit log. This uses up the first scripted
    // failure, and the writeRecord below the second.
    CAuditLog audit;
    EXPECT_FALSE(audit.isInitialized());
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("AllocateBlackboxClass failed")));
    EXPECT_TRUE(logged("[ERROR]", QStringLiteral("NVVYN Allocation class Failed")));

    EXPECT_FALSE(audit.writeRecord(QStringLiteral("Service started"), 0, QString(), false, 3, 1));
    const auto lines = CSyslogLines::taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Service started"), lines.end());
    EXPECT_TRUE(logged("[WARN]", QStringLiteral("Log to Blackbox failed")));
    EXPECT_TRUE(records().empty());

    // The controller answers again: the next text initialises, the one after it is sent.
    EXPECT_FALSE(audit.writeText(QStringLiteral("first"), 1));
    // The write that reconnects gives up its own text and returns false although the connection
    // now stands, so a caller has to send that text again.
    EXPECT_TRUE(audit.isInitialized());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(audit.writeText(QStringLiteral("second"), 1));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].text, "second");
}

TEST_F(AuditLog, LostFeederIsRegisteredAgainAndThePieceSent)
{
    auto audit = open();
    const uint32_t first = sim->controller().blackbox().feeders().at(0).handle;
    script(4, 5, 3); // the first field description finds the handle invalid
    ASSERT_TRUE(audit->writeText(QStringLiteral("after"), 1));
    // The refused kField is repeated on the new handle after kAllocate and kRegister, and the
    // write goes on from there: kCode is not sent a second time, and no kUnregister goes out for
    // the lost handle.
    EXPECT_EQ(calls(), (Calls{kCode, kField, kAllocate, kRegister, kField, kField, kField, kSetCode, kLog}));
    const auto r = sim->controller().blackbox().records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].handle, first);
    EXPECT_EQ(r[0].code, 1u);
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders")));
    EXPECT_TRUE(audit->isInitialized());
}

TEST_F(AuditLog, FailedDescriptionEndsTheConnectionUntilTheNextInitialisation)
{
    auto audit = open();
    // Result 7 on the code description, unlike result 5 on a field description, does not lead to a
    // new registration within the same write: the write fails and leaves the audit log
    // uninitialised.
    script(4, 7, 2);
    EXPECT_FALSE(audit->writeText(QStringLiteral("lost"), 1));
    EXPECT_FALSE(audit->isInitialized());
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("DescribeBlackboxCode failed 7")));
    EXPECT_TRUE(logged("[WARN]", QStringLiteral("Describe code failed.")));
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("Registering VYN Code Type for component configuration log, failed")));
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("Failed to Logged the Message to Blackbox with error code 1")));
    EXPECT_TRUE(records().empty());

    EXPECT_FALSE(audit->writeText(QStringLiteral("dropped"), 1));
    EXPECT_TRUE(audit->isInitialized());
    EXPECT_EQ(sim->controller().blackbox().feeders().size(), 1u) << "the earlier feeder was given back";
    EXPECT_TRUE(audit->writeText(QStringLiteral("sent"), 1));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].text, "sent");
}

TEST_F(AuditLog, RefusedPieceIsLoggedAndTheNextPiecesStillGo)
{
    auto audit = open();
    script(6, 12);
    // 1000 characters make pieces of 935 and 65. The first is refused with 12 and not repeated;
    // the second goes through, so one record is kept and the call returns true.
    EXPECT_TRUE(audit->writeText(QString(1000, QLatin1Char('r')), 1)) << "only the last piece decides";
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].flag, 3);
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("Failed to Logged the Message to Blackbox with error code 12")));
    EXPECT_TRUE(logged("[INFO]", QStringLiteral("The return code from Blackbox is: 12")));
}

} // namespace
