// Entry layouts, banners, log-file registration and syslog lines of the logger.
#include "logger_testfakes.h"

#include "logger/logger.h"
#include "logger/loggerprivate.h"
#include "logger/multiplelinesyslog.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

// The 42 milliseconds show that the text pads them to three digits, as in "042".
const QDateTime kMorning(QDate(2026, 12, 15), QTime(8, 9, 15, 42));
const QByteArray kMorningText = "Dec-15-2026 08:09:15:042 am";

// Gives each test an empty directory, a clock fixed at kMorning and a capture of the syslog calls.
// The logger is made by the test itself through makeLogger(), since layout and source display are
// set when it is constructed.
class LoggerEntryTest : public ::testing::Test
{
protected:
    // ASSERT_TRUE returns from its function, which a constructor does not allow, hence the check
    // here.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A logger of that layout with the test's log file added.
    std::unique_ptr<CLogger> makeLogger(bool showSource = true, int layout = CLogger::LineLayout)
    {
        auto logger = std::make_unique<CLogger>(QStringLiteral("Test"), 0, showSource, layout);
        logger->initialize();
        // EXPECT_TRUE, because ASSERT_TRUE works only in functions that return void.
        EXPECT_TRUE(logger->addLogFile(m_path, QStringLiteral("Test Log")));
        return logger;
    }
    QByteArray entries() const { return entriesOf(m_path); }

    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("test.log"));
    CInstalledFakeClock m_clock{kMorning};
    CSyslogCapture m_syslog;
};

struct LineCase
{
    const char *name;
    int level;
    bool showSource;
    QString message;
    // The exact bytes expected in the file after the banner, including the empty line that closes
    // an entry.
    QByteArray entry;
};

class LoggerLineLayoutTest : public LoggerEntryTest, public ::testing::WithParamInterface<LineCase>
{
};

TEST_P(LoggerLineLayoutTest, WritesTheEntryAndItsSyslogLines)
{
    const LineCase &c = GetParam();
    auto logger = makeLogger(c.showSource);
    logger->setDebugEnabled(true);
    // Adding the file has already sent the banner to syslog; those lines are counted so that the
    // comparison can skip them.
    const size_t bannerLines = CSyslogCapture::taken().size();

    logger->log(m_path, c.level, "/build/src/deep/caller.cpp", 42, c.message);

    EXPECT_EQ(entries(), c.entry);
    // The same text without the time and the closing empty line, one LOG_INFO call per line.
    QByteArray expectedSyslog = c.entry;
    expectedSyslog.replace(" :: " + kMorningText, "");
    expectedSyslog.chop(1);
    QByteArray sent;
    const auto lines = CSyslogCapture::taken();
    for (size_t i = bannerLines; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].first, LOG_INFO);
        EXPECT_TRUE(lines[i].second.endsWith('\n'));
        EXPECT_EQ(lines[i].second.count('\n'), 1);
        sent += lines[i].second;
    }
    EXPECT_EQ(sent, expectedSyslog);
}

// Three runs of letters that change exactly where a cut after each 100 characters falls.
const QString k250 = QString(100, 'a') + QString(100, 'b') + QString(50, 'c');
// Also 250 characters: 97 + 3 blanks, 2 blanks + 96 + 2 blanks, 1 blank + 49. The cuts at 100 and
// 200 come before the trimming, which leaves segments of 97, 96 and 49 letters. Trimming or
// joining blanks first would move the cuts.
const QString k250Blanks = QString(97, 'a') + QStringLiteral("   ") + QStringLiteral("  ") + QString(96, 'b')
                           + QStringLiteral("  ") + QStringLiteral(" ") + QString(49, 'c');

// The source is shown without its directories. An unknown level gives UNKNOWN without brackets but
// is still written, and an empty message keeps its separator. Line breaks in a message stay as
// they are, next to those added after 100 characters.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoggerLineLayoutTest,
    ::testing::Values(
        LineCase{"Info", CLogger::Info, true, "hello",
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: hello\n\n"},
        LineCase{"Warn", CLogger::Warn, true, "careful",
                 "[WARN] :: " + kMorningText + " :: [caller.cpp:42] :: careful\n\n"},
        LineCase{"Error", CLogger::Error, true, "broken",
                 "[ERROR] :: " + kMorningText + " :: [caller.cpp:42] :: broken\n\n"},
        LineCase{"DebugWhenOn", CLogger::Debug, true, "detail",
                 "[DEBUG] :: " + kMorningText + " :: [caller.cpp:42] :: detail\n\n"},
        LineCase{"UnknownLevel", 9, true, "odd", "UNKNOWN :: " + kMorningText + " :: [caller.cpp:42] :: odd\n\n"},
        LineCase{"NoSource", CLogger::Info, false, "bare", "[INFO] :: " + kMorningText + " :: bare\n\n"},
        LineCase{"EmptyMessage", CLogger::Info, true, "", "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: \n\n"},
        LineCase{"EmptyLineInside", CLogger::Info, true, "one\n\ntwo",
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: one\n\ntwo\n\n"},
        LineCase{"Split250", CLogger::Info, true, k250,
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: " + QByteArray(100, 'a') + "\n"
                     + QByteArray(100, 'b') + "\n" + QByteArray(50, 'c') + "\n\n"},
        LineCase{"Split250TrimsSegments", CLogger::Info, true, k250Blanks,
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: " + QByteArray(97, 'a') + "\n"
                     + QByteArray(96, 'b') + "\n" + QByteArray(49, 'c') + "\n\n"},
        LineCase{"FormatCharactersAreData", CLogger::Info, true, "%s%n%x",
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: %s%n%x\n\n"},
        LineCase{"Utf8", CLogger::Info, true, QString::fromUtf8("gr\xc3\xbc\xc3\x9f"),
                 "[INFO] :: " + kMorningText + " :: [caller.cpp:42] :: gr\xc3\xbc\xc3\x9f\n\n"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST_F(LoggerEntryTest, AfternoonTimeUsesTheTwelveHourClock)
{
    auto logger = makeLogger(false);
    // Takes the place of the fixture's clock after the logger was made: the time is read for each
    // entry, so 20:05:01.007 must appear as 08:05:01:007 pm.
    CInstalledFakeClock evening(QDateTime(QDate(2027, 1, 3), QTime(20, 5, 1, 7)));
    logger->log(m_path, CLogger::Info, __FILE__, __LINE__, QStringLiteral("late"));
    EXPECT_EQ(entries(), QByteArray("[INFO] :: Jan-03-2027 08:05:01:007 pm :: late\n\n"));
}

TEST_F(LoggerEntryTest, DebugEntryWhileDebugIsOffLeavesFileAndSyslogUntouched)
{
    auto logger = makeLogger();
    const QByteArray before = readWholeFile(m_path);
    const size_t syslogBefore = CSyslogCapture::taken().size();
    logger->log(m_path, CLogger::Debug, __FILE__, __LINE__, QStringLiteral("hidden"));
    EXPECT_EQ(readWholeFile(m_path), before);
    EXPECT_EQ(CSyslogCapture::taken().size(), syslogBefore);
}

TEST_F(LoggerEntryTest, EntryForAPathNeverAddedWritesNothingAnywhere)
{
    // One file is registered, so the entry is lost because of its path and not because the logger
    // has no file at all.
    auto logger = makeLogger();
    const size_t syslogBefore = CSyslogCapture::taken().size();
    const QString other = m_dir.filePath(QStringLiteral("other.log"));
    logger->log(other, CLogger::Error, __FILE__, __LINE__, QStringLiteral("lost"));
    EXPECT_FALSE(QFile::exists(other));
    EXPECT_EQ(CSyslogCapture::taken().size(), syslogBefore);
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(LoggerEntryTest, LoggerWithoutPrivatePartWritesNothing)
{
    // initialize() is left out on purpose. Until it is called, adding a file must fail and log()
    // must do nothing, without a crash.
    CLogger logger;
    EXPECT_FALSE(logger.addLogFile(m_path, QStringLiteral("Test Log")));
    logger.log(m_path, CLogger::Error, __FILE__, __LINE__, QStringLiteral("lost"));
    EXPECT_FALSE(QFile::exists(m_path));
    EXPECT_TRUE(CSyslogCapture::taken().empty());
}

TEST_F(LoggerEntryTest, BannerFramesTitleTimeAndVersion)
{
    auto logger = makeLogger();
    const QByteArray stars = QByteArray(123, '*') + "\n";
    // Star, ten blanks and text are padded to 122 characters and closed by a star, which gives the
    // 123 characters of the star lines.
    auto framed = [](const QByteArray &text) { return ("*          " + text).leftJustified(122, ' ') + "*\n"; };
    const QByteArray banner = stars + framed("Test Log") + framed(kMorningText)
                              + framed("VYN Version: 4.7.0..NVTOOLS_SVN_BRANCH.NVTOOLS_SVN_VERSION.x64") + stars;
    EXPECT_EQ(readWholeFile(m_path), banner);

    QByteArray sent;
    for (const auto &line : CSyslogCapture::taken()) {
        EXPECT_EQ(line.first, LOG_INFO);
        sent += line.second;
    }
    EXPECT_EQ(sent, banner);
}

TEST_F(LoggerEntryTest, LongTitleIsNotCut)
{
    CLogger logger;
    logger.initialize();
    // With the star and ten blanks in front this makes 141 characters, over the 122 of the frame.
    // The padding then adds nothing and the closing star follows the title directly.
    const QByteArray title(130, 't');
    ASSERT_TRUE(logger.addLogFile(m_path, QString::fromLatin1(title)));
    EXPECT_TRUE(readWholeFile(m_path).contains("*          " + title + "*\n"));
}

TEST_F(LoggerEntryTest, AddingAPathTwiceFailsWithoutASecondBanner)
{
    auto logger = makeLogger();
    const QByteArray once = readWholeFile(m_path);
    // The second title is not used either: the first registration stays as it was.
    EXPECT_FALSE(logger->addLogFile(m_path, QStringLiteral("Again")));
    EXPECT_EQ(readWholeFile(m_path), once);
}

TEST_F(LoggerEntryTest, AddLogFileRefusesEmptyPathAndUnopenableFile)
{
    CLogger logger;
    logger.initialize();
    EXPECT_FALSE(logger.addLogFile(QString(), QStringLiteral("Title")));
    // The directories do not exist, and addLogFile() does not make them.
    EXPECT_FALSE(logger.addLogFile(m_dir.filePath(QStringLiteral("missing/dir/x.log")), QStringLiteral("Title")));
}

TEST_F(LoggerEntryTest, AddLogFileAppendsToAnExistingFile)
{
    {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("older entries\n");
    }
    CLogger logger;
    logger.initialize();
    ASSERT_TRUE(logger.addLogFile(m_path, QStringLiteral("Test Log")));
    // The banner goes behind the old content; opening the file must not empty it.
    EXPECT_TRUE(readWholeFile(m_path).startsWith("older entries\n*****"));
}

TEST_F(LoggerEntryTest, RemovedFileGetsNoMoreEntries)
{
    auto logger = makeLogger();
    logger->removeLogFile(m_path);
    // Removing a path that is no longer registered must do no harm.
    logger->removeLogFile(m_path);
    logger->log(m_path, CLogger::Info, __FILE__, __LINE__, QStringLiteral("after"));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(LoggerEntryTest, TwoFilesOnOneLoggerAreKeptApart)
{
    auto logger = makeLogger(false);
    const QString database = m_dir.filePath(QStringLiteral("database.log"));
    ASSERT_TRUE(logger->addLogFile(database, QStringLiteral("Database Log")));
    // The path given to log() picks the file; the order in which files were added plays no part.
    logger->log(database, CLogger::Info, __FILE__, __LINE__, QStringLiteral("query"));
    EXPECT_EQ(entriesOf(database), "[INFO] :: " + kMorningText + " :: query\n\n");
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(LoggerEntryTest, BlockLayout)
{
    auto logger = makeLogger(true, CLogger::BlockLayout);
    const size_t syslogBefore = CSyslogCapture::taken().size();
    logger->log(m_path, CLogger::Warn, "src/caller.cpp", 7, QStringLiteral("first\nsecond"));
    // This layout keeps the message's own line break and puts two blanks after the source. Its
    // entries go to the file only, so the syslog count below must not change.
    EXPECT_EQ(entries(), "[WARN] " + kMorningText + " caller.cpp:7  \n-- Message --\nfirst\nsecond\n\n");
    EXPECT_EQ(CSyslogCapture::taken().size(), syslogBefore);
}

TEST_F(LoggerEntryTest, TableLayout)
{
    auto logger = makeLogger(true, CLogger::TableLayout);
    const size_t syslogBefore = CSyslogCapture::taken().size();
    // The message column is 90 wide and its frame takes 4, which leaves 86 characters. "tail" must
    // therefore move to the second row.
    const QString message = QString(86, 'm') + QStringLiteral("tail");
    logger->log(m_path, CLogger::Info, "caller.cpp", 42, message);

    // Builds one framed cell: two characters on each side, so 33 gives 29 for text and 90 gives
    // 86. The left column shows level, time and source in turn, the right one the message
    // segments, with empty cells once they run out. The closing line is 33 + 90 = 123 wide.
    auto cell = [](const QByteArray &text, int width) { return "| " + text.leftJustified(width - 4, ' ') + " |"; };
    const QByteArray expected = cell("[INFO]", 33) + cell(QByteArray(86, 'm'), 90) + "\n"
                                + cell(kMorningText, 33) + cell("tail", 90) + "\n"
                                + cell("caller.cpp:42", 33) + cell("", 90) + "\n"
                                + cell("", 33) + cell("", 90) + "\n"
                                + QByteArray(123, '=') + "\n";
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(CSyslogCapture::taken().size(), syslogBefore);
}

TEST(LoggerSplitMessage, BoxedSegmentsHaveTheColumnWidth)
{
    // Width 10 leaves 6 characters inside the frame. "  ab  " fills them, is trimmed to "ab" and
    // padded to 6 again. The newline at the end starts one more segment, which is empty but still
    // framed to the full width.
    const QStringList segments = CLoggerPrivate::splitMessage(QStringLiteral("  ab  \n"), 10, true);
    EXPECT_EQ(segments, QStringList({"| ab     |", "|        |"}));
}

TEST(LoggerAccessors, ColumnWidthsIgnoreOtherIndices)
{
    CLogger logger;
    EXPECT_EQ(logger.columnWidth(0), 33);
    EXPECT_EQ(logger.columnWidth(1), 90);
    // Only 0 and 1 are columns: setting another index is ignored, and reading one gives 0. None of
    // this needs initialize().
    logger.setColumnWidth(2, 50);
    logger.setColumnWidth(1, 60);
    EXPECT_EQ(logger.columnWidth(1), 60);
    EXPECT_EQ(logger.columnWidth(2), 0);
    EXPECT_EQ(logger.columnWidth(-1), 0);
    EXPECT_EQ(logger.layout(), CLogger::LineLayout);
    EXPECT_EQ(logger.name(), QStringLiteral("General"));
    EXPECT_FALSE(logger.isDebugEnabled());
}

struct SyslogCase
{
    const char *name;
    QByteArray text;
    // The expected calls in order, each with its priority and text; empty when nothing may be
    // sent.
    std::vector<std::pair<int, QByteArray>> lines;
};

class MultipleLineSyslogTest : public ::testing::TestWithParam<SyslogCase>
{
};

TEST_P(MultipleLineSyslogTest, SendsOneCallPerLine)
{
    // This suite has no fixture, so each case installs its own capture and starts without any
    // lines.
    CSyslogCapture capture;
    MultipleLineSyslog(LOG_INFO, GetParam().text);
    EXPECT_EQ(CSyslogCapture::taken(), GetParam().lines);
}

// Returns text of exactly that many bytes in lines of at most 100, each ended by a newline. 1,500
// gives fifteen full lines; 1,501 leaves one byte, so the last line is a bare newline.
QByteArray linesOf(int bytes)
{
    QByteArray text;
    // The 1 taken off keeps room for the newline; without it the last line would pass the wanted
    // size.
    while (text.size() < bytes)
        text += QByteArray(qMin(99, bytes - text.size() - 1), 'x') + "\n";
    return text;
}

// The calls expected for a text within the limit: one per line, each keeping its newline. The text
// must end with a newline, as those of linesOf() do, because indexOf() has to find one for every
// line.
std::vector<std::pair<int, QByteArray>> splitLines(const QByteArray &text)
{
    std::vector<std::pair<int, QByteArray>> lines;
    for (int start = 0; start < text.size();) {
        int end = text.indexOf('\n', start) + 1;
        lines.emplace_back(LOG_INFO, text.mid(start, end - start));
        start = end;
    }
    return lines;
}

// The largest text that is still sent, and one a byte longer. For the second, none of its lines
// may be sent, only a single LOG_ERR line, although the caller asked for LOG_INFO.
const QByteArray k1500 = linesOf(1500);
const QByteArray k1501 = linesOf(1501);

INSTANTIATE_TEST_SUITE_P(
    Lines, MultipleLineSyslogTest,
    ::testing::Values(
        SyslogCase{"Empty", "", {}},
        SyslogCase{"LastSegmentWithoutNewline", "a\nb", {{LOG_INFO, "a\n"}, {LOG_INFO, "b"}}},
        SyslogCase{"EmptyLines", "\n\n", {{LOG_INFO, "\n"}, {LOG_INFO, "\n"}}},
        SyslogCase{"FormatIsData", "%s%n\n", {{LOG_INFO, "%s%n\n"}}},
        SyslogCase{"Exactly1500Bytes", k1500, splitLines(k1500)},
        SyslogCase{"Over1500Bytes", k1501,
                   {{LOG_ERR, "MultipleLineSyslog received a message too large, max is 1500 characters\n"}}}),
    [](const ::testing::TestParamInfo<SyslogCase> &info) { return std::string(info.param.name); });

// Checks the test data itself: with other sizes the two cases at the limit would no longer lie on
// either side of it.
TEST(MultipleLineSyslogSizes, TheTestTextsHaveTheirSizes)
{
    EXPECT_EQ(k1500.size(), 1500);
    EXPECT_EQ(k1501.size(), 1501);
}

// A count of characters would give 751 and let the text pass, so the error line shows that the
// encoded size decides.
TEST(MultipleLineSyslogSizes, LimitCountsBytesNotCharacters)
{
    CSyslogCapture capture;
    // 751 two-byte characters: 1,502 bytes.
    MultipleLineSyslog(LOG_INFO, QString(751, QChar(0xfc)).toUtf8());
    ASSERT_EQ(CSyslogCapture::taken().size(), 1u);
    EXPECT_EQ(CSyslogCapture::taken()[0].first, LOG_ERR);
}

} // namespace
