// The application object without a controller: its kept arguments and lock directory, the
// provider version test, the two version helpers, and the pause that handles events.
#include "app/nvtoolsapplication.h"

#include "global/clock.h"
#include "global/global.h"

#include "fakes.h"
#include "testroot.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

// A host root of the test's own, where the application's adapter keeps its lock file.
class ApplicationObject : public ::testing::Test
{
protected:
    // The root is a member and so is constructed before SetUp runs.
    void SetUp() override { CGlobal::initLogDirectory(); }
    void TearDown() override
    {
        app.reset();
        // The lock directory is global and the application's constructor changes it, so it is
        // cleared once the application is gone and the next test does not inherit it.
        CGlobal::setLockDirectory(QDir(QString()));
    }
    void makeApp(std::vector<const char *> arguments)
    {
        // All words are copied before the first pointer is taken, so no later growth of the vector
        // can disturb the pointers. Nothing is cleared first, so a test calls this once.
        for (const char *argument : arguments)
            words.push_back(QByteArray(argument));
        for (QByteArray &word : words)
            argv.push_back(word.data());
        // The closing null pointer is expected by convention and is not counted in argc.
        argv.push_back(nullptr);
        argc = int(words.size());
        app = std::make_unique<CNVTOOLSApplication>(argc, argv.data(), false, true, false);
    }

    CTestRoot root;
    std::vector<QByteArray> words;
    std::vector<char *> argv;
    int argc = 0;
    std::unique_ptr<CNVTOOLSApplication> app;
};

TEST_F(ApplicationObject, KeepsItsArgumentsAndMakesTheProgramDirectoryTheLockDirectory)
{
    // The blank at the end of "vyn " must survive: the arguments are kept as given, not trimmed.
    makeApp({"vyn ", "/svc"});

    EXPECT_EQ(app->getArguments(), QStringList({QStringLiteral("vyn "), QStringLiteral("/svc")}));
    EXPECT_EQ(CGlobal::lockDirectory().absolutePath(), root.path() + QStringLiteral("/opt/vyn/bin"));
}

TEST_F(ApplicationObject, ProviderVersionBelow250)
{
    // Parts compare as numbers: "2.10.0" is not below 2.5.0, though as text it would sort before
    // it. An empty version counts as below.
    const std::pair<const char *, bool> cases[] = {
        {"2.4.9", true},   {"1.9", true},  {"2.4.1-17", true}, {"0", true},    {"", true},
        {"2.5.0", false},  {"2.10.0", false}, {"3.0", false},  {"2.5.0-3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CNVTOOLSApplication::isProviderVersionBelow250(QLatin1String(c.first)), c.second) << c.first;
}

TEST_F(ApplicationObject, RevisionSuffixOnlyForThreeParts)
{
    // Only three parts joined by underscores gain "_0"; "4.7.0" has dots and stays unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"4_7_0", "4_7_0_0"}, {"4_7", "4_7"}, {"4_7_0_1", "4_7_0_1"}, {"", ""}, {"4.7.0", "4.7.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appendRevisionSuffix(QLatin1String(c.first)), QLatin1String(c.second)) << c.first;
}

TEST_F(ApplicationObject, ServerGenerationFromTheProductName)
{
    const std::pair<const char *, bool> cases[] = {
        {"Product Name: Rack Server Mk10\n", true},
        {"Product Name: Rack Server Mk 11\n", true},
        {"Product Name: Rack Server Mk9\n", false},
    };
    for (const auto &c : cases) {
        // The position in the table (0, 1 or 2) names a directory for each case, so the answers do
        // not mix.
        CHostFakes fakes(root.path() + QStringLiteral("/") + QString::number(&c - cases));
        fakes.answer("dmidecode", {"-t", "1"}, c.first);
        EXPECT_EQ(isServerGeneration10OrLater(), c.second) << c.first;
    }
    CHostFakes failing(root.path());
    // When dmidecode fails, the server counts as generation 10 or later.
    failing.answer("dmidecode", {"-t", "1"}, "", 1);
    EXPECT_TRUE(isServerGeneration10OrLater());
}

// Sleeps recorded and skipped.
class CRecordedSleeps : public CClock
{
public:
    CRecordedSleeps() { setInstance(this); }
    ~CRecordedSleeps() override { setInstance(nullptr); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int milliseconds) override { sleeps.push_back(milliseconds); }
    std::vector<int> sleeps;
};

TEST_F(ApplicationObject, PauseHandlesPendingEventsAndWaitsOnTheProcessClock)
{
    makeApp({"vyn"});
    CRecordedSleeps clock;
    bool handled = false;
    // A zero timer fires only when events are processed, so handled proves that the pause did so.
    QTimer::singleShot(0, [&] { handled = true; });

    sleepProcessingEvents(1000);

    EXPECT_TRUE(handled);
    // The sum is checked, so the pause may be split into slices of any size.
    EXPECT_EQ(std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0), 1000);
}

} // namespace
