// The inventory's component check over a staging directory of 5,000 files, beside one listing of
// that directory (the floor of the lookup), both writing one INFO line per record to the log; and
// the install-details merge of 1,000 and of 10,000 components into an inventory of the same size.
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "logger/multiplelinesyslog.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

const int kStagedFiles = 5000;

QString fileName(int i)
{
    return QStringLiteral("Klar-Component-%1-x86_64.kpak").arg(i, 5, 10, QLatin1Char('0'));
}

// A host root with a log file on the global logger and a staging directory of the staged files.
struct CBenchRoot
{
    CBenchRoot()
    {
        ::setenv("VYN_ROOT", QFile::encodeName(dir.path()).constData(), 1);
        setSyslogFunction([](int, const char *) {});
        logger.initialize();
        logger.addLogFile(dir.path() + QStringLiteral("/bench.log"), QStringLiteral("Bench Log"));
        globalLogger() = &logger;
        globalLogFilePath() = dir.path() + QStringLiteral("/bench.log");
        QDir().mkpath(staging());
        for (int i = 0; i < kStagedFiles; ++i)
            QFile(staging() + QLatin1Char('/') + fileName(i).toUpper()).open(QIODevice::WriteOnly);
    }
    QString staging() const { return dir.path() + QStringLiteral("/stage"); }

    QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/nvkoladapter_bench.XXXXXX")};
    CLogger logger;
};

CBenchRoot &root()
{
    static CBenchRoot instance;
    return instance;
}

CNVToolsSystemInventoryNS inventoryOf(int components)
{
    CNVToolsSystemInventoryNS inventory;
    HIntentList items;
    for (int i = 0; i < components; ++i) {
        HSharedPtr item(new CHIntent());
        item->setString(QStringLiteral("ComponentFileName"), fileName(i));
        item->setString(QStringLiteral("ComponentType"), QStringLiteral("Driver"));
        items << item;
    }
    inventory.setHIntentList(QStringLiteral("ComponentInventory"), items);
    inventory.setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), components);
    inventory.setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
    return inventory;
}

void BM_CompareComponents(benchmark::State &state)
{
    const CBenchRoot &r = root();
    const CNVToolsSystemInventoryNS inventory = inventoryOf(kStagedFiles);
    const CNVKOLAdapter adapter(r.staging(), r.staging(), nullptr, false, true);
    for (auto _ : state) {
        if (adapter.compareComponents(inventory, {}) != 0)
            state.SkipWithError("a component was missing");
    }
}

// One listing of the directory and the same log lines: what any check must do at the least.
void BM_ListingWithTheLogLines(benchmark::State &state)
{
    const CBenchRoot &r = root();
    const CNVToolsSystemInventoryNS inventory = inventoryOf(kStagedFiles);
    bool found = false;
    const HIntentList items = inventory.getHIntentList(QStringLiteral("ComponentInventory"), found);
    for (auto _ : state) {
        benchmark::DoNotOptimize(QDir(r.staging()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
        for (const HSharedPtr &item : items)
            VYN_LOG(CLogger::Info,
                    QString("component names :%1\n").arg(item->getString(QStringLiteral("ComponentFileName"), found)));
    }
}

QString installDetails(int components)
{
    QString entries;
    for (int i = 0; i < components; ++i)
        entries +=
            QStringLiteral("<Component><ComponentName>%1</ComponentName><ComponentDescription>Driver %2"
                           "</ComponentDescription><InstalledVersion>2.%2</InstalledVersion><PreviousVersion>1.%2"
                           "</PreviousVersion><ResultCode>0</ResultCode><IsComponentSuccess>true"
                           "</IsComponentSuccess><ComponentReturnCode>Success</ComponentReturnCode>"
                           "<ComponentSize>1024</ComponentSize><ComponentInstallTimeInSecs>3"
                           "</ComponentInstallTimeInSecs><ComponentStartTime>t0</ComponentStartTime>"
                           "<ComponentEndTime>t1</ComponentEndTime></Component>")
                .arg(fileName(i))
                .arg(i);
    return QStringLiteral("<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>0"
                          "</NodeReturnCode><ComponentCount>%1</ComponentCount><ComponentResults>%2"
                          "</ComponentResults></InstallDetails>")
        .arg(components)
        .arg(entries);
}

void BM_UpdateDeployResults(benchmark::State &state)
{
    root();
    const int components = int(state.range(0));
    const QString path = CNVKOLAdapter::getInstallDetailsFilePath(true);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(installDetails(components).toUtf8());
    file.close();
    CJsonInterface json(false, true, nullptr);
    CVYNMetadataInterface metadata(nullptr, &json);
    CNVKOLAdapter adapter(root().staging(), root().staging(), &metadata, false, true);
    const CNVToolsSystemInventoryNS staged = inventoryOf(components);
    for (auto _ : state) {
        state.PauseTiming();
        CNVToolsSystemInventoryNS results(staged);
        state.ResumeTiming();
        if (adapter.updateDeployResults(results) != RunSuccess)
            state.SkipWithError("the install details were not read");
    }
    state.SetComplexityN(components);
}

} // namespace

BENCHMARK(BM_CompareComponents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingWithTheLogLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDeployResults)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Measured (Release, CPU time, median of 5, shared 15-core machine): compareComponents 107 ms beside
// 88 ms for one listing with the same 5,000 log lines, 1.2 times the floor (goal 2); the merge of
// 1,000 components 59.5 ms, of 10,000 647 ms, 10.9 times for 10 times the work (goal 12).
