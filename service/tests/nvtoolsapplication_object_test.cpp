// The application object without a controller: its kept arguments and lock directory, the
// provider version test, and the two version helpers.
#include "app/nvtoolsapplication.h"

#include "global/clock.h"
#include "global/global.h"

#include "fakes.h"
#include "testroot.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

TEST(ApplicationObject, KeepsItsArgumentsAndMakesTheProgramDirectoryTheLockDirectory)
{
    CTestRoot root;
    int argc = 2;
    char name[] = "vyn ";
    char word[] = "/svc";
    char *argv[] = {name, word, nullptr};
    const CNVTOOLSApplication app(argc, argv, false, true, false);

    EXPECT_EQ(app.getArguments(), QStringList({QStringLiteral("vyn "), QStringLiteral("/svc")}));
    EXPECT_EQ(CGlobal::lockDirectory().absolutePath(), root.path() + QStringLiteral("/opt/vyn/bin"));
    CGlobal::setLockDirectory(QDir(QString()));
}

TEST(ApplicationObject, ProviderVersionBelow250)
{
    const std::pair<const char *, bool> cases[] = {
        {"2.4.9", true},   {"1.9", true},  {"2.4.1-17", true}, {"0", true},    {"", true},
        {"2.5.0", false},  {"2.10.0", false}, {"3.0", false},  {"2.5.0-3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CNVTOOLSApplication::isProviderVersionBelow250(QLatin1String(c.first)), c.second) << c.first;
}

TEST(ApplicationObject, RevisionSuffixOnlyForThreeParts)
{
    const std::pair<const char *, const char *> cases[] = {
        {"4_7_0", "4_7_0_0"}, {"4_7", "4_7"}, {"4_7_0_1", "4_7_0_1"}, {"", ""}, {"4.7.0", "4.7.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appendRevisionSuffix(QLatin1String(c.first)), QLatin1String(c.second)) << c.first;
}

TEST(ApplicationObject, ServerGenerationFromTheProductName)
{
    const std::pair<const char *, bool> cases[] = {
        {"Product Name: Rack Server Mk10\n", true},
        {"Product Name: Rack Server Mk 11\n", true},
        {"Product Name: Rack Server Mk9\n", false},
    };
    CTestRoot root;
    for (const auto &c : cases) {
        CHostFakes fakes(root.path() + QStringLiteral("/") + QString::number(&c - cases));
        fakes.answer("dmidecode", {"-t", "1"}, c.first);
        EXPECT_EQ(isServerGeneration10OrLater(), c.second) << c.first;
    }
    CHostFakes failing(root.path());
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

TEST(ApplicationObject, PauseHandlesPendingEventsAndWaitsOnTheProcessClock)
{
    CTestRoot root;
    int argc = 1;
    char name[] = "vyn";
    char *argv[] = {name, nullptr};
    const CNVTOOLSApplication app(argc, argv, false, true, false);
    CRecordedSleeps clock;
    bool handled = false;
    QTimer::singleShot(0, [&] { handled = true; });

    sleepProcessingEvents(1000);

    EXPECT_TRUE(handled);
    EXPECT_EQ(std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0), 1000);
    CGlobal::setLockDirectory(QDir(QString()));
}

} // namespace
