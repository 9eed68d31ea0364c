// The combined report's reader beside "xmllint --noout" on the same file: a report of 10,000
// components to install (about 3 MB) with its inventory report of the same components.
#include "kol/nvkoladapter.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

const int kComponents = 10000;

QString element(const char *tag, const QString &inner)
{
    return QStringLiteral("<%1>%2</%1>").arg(QLatin1String(tag), inner);
}

QString reportText(int components)
{
    QString needs;
    QString inventory;
    for (int i = 0; i < components; ++i) {
        const QString file = QStringLiteral("Klar-Component-%1-x86_64.kpak").arg(i, 5, 10, QLatin1Char('0'));
        needs += element("component", element("filename", file)
                                          + element("name", QStringLiteral("Klar storage driver %1").arg(i))
                                          + element("version", QStringLiteral("10.%1.2-1").arg(i))
                                          + element("installedversion", QStringLiteral("9.%1.0-4").arg(i))
                                          + element("typeofcomponent", QStringLiteral("Driver"))
                                          + element("reboot_required", QStringLiteral("Required")));
        inventory +=
            element("component", element("filename", file) + element("typeofcomponent", QStringLiteral("Firmware")));
    }
    const QString system = element("needs_install", needs) + element("has_failed_dependencies", QStringLiteral("false"))
                           + element("has_omitted_components", QStringLiteral("false"));
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
           + element("combinedreport", element("updatetobeappliedreport", element("system", system))
                                           + element("inventoryreport", inventory)
                                           + element("faileddependencyreport", element("system", QString())));
}

class CReportFile
{
public:
    CReportFile()
    {
        m_path = m_dir.path() + QStringLiteral("/KOL_Combined_Report_1.xml");
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            m_size = file.write(reportText(kComponents).toUtf8());
    }
    QString directory() const { return m_dir.path(); }
    QString path() const { return m_path; }
    qint64 size() const { return m_size; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    qint64 m_size = 0;
};

CReportFile &reportFile()
{
    static CReportFile file;
    return file;
}

void BM_ReadCombinedReport(benchmark::State &state)
{
    const CReportFile &file = reportFile();
    for (auto _ : state) {
        CNVKOLAdapter adapter(file.directory(), file.directory(), nullptr, false, true);
        HIntentList components;
        bool own = false;
        QString ownFileName;
        bool noComponents = false;
        if (adapter.readCombinedReport(components, own, ownFileName, noComponents, false) != 0
            || components.size() != kComponents)
            state.SkipWithError("the report was not read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.size());
}

// The object-model read of the same file alone: the share of the reader's time that is the tree.
void BM_HIntentFromXmlFile(benchmark::State &state)
{
    const CReportFile &file = reportFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(CHIntent::fromXmlFile(file.path()));
    state.SetBytesProcessed(int64_t(state.iterations()) * file.size());
}

void BM_XmllintNoout(benchmark::State &state)
{
    const CReportFile &file = reportFile();
    for (auto _ : state) {
        if (QProcess::execute(QStringLiteral("xmllint"), {QStringLiteral("--noout"), file.path()}) != 0)
            state.SkipWithError("xmllint failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.size());
}

} // namespace

BENCHMARK(BM_ReadCombinedReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HIntentFromXmlFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XmllintNoout)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measured (Release, shared 15-core machine under heavy load from other builds; the report is 3.9 MB):
// before the XML reader shared its element names, readCombinedReport 228 ms, fromXmlFile alone 206
// ms, xmllint --noout 68 ms (medians of 5): 3.4. Since, in rounds that ran both readers in turn
// (smallest of 10 repetitions): readCombinedReport 73 to 126 ms where the reader before took 111
// to 128, fromXmlFile 61 to 89 ms where it took 93 to 120, xmllint 41 to 56 ms: 1.7 to 2.7 for
// the report and about 1.5 for the tree, by load. The CPU time of fromXmlFile went from 104 to 61
// ms. Three quarters of its instructions are now QXmlStreamReader's own parse; of the rest, the
// allocator (a record, its member map and one value per element) and the report's own work (the
// lists, the inventory's types, the own-package filter, 15 percent of readCombinedReport).
