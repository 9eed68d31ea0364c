// The esxcli output parser over install outputs of 100 KB and 1 MB: a result block whose lists
// run over many lines. Time per byte should not grow with the size.
#include "taskqueue/esxclioutputparser.h"

#include <benchmark/benchmark.h>

namespace {

QString consoleOutput(int size)
{
    QString text = QStringLiteral("Installation Result\n   Message: Operation finished successfully.\n"
                                  "   Reboot Required: true\n");
    const char *lists[] = {"VIBs Installed", "VIBs Removed", "VIBs Skipped", "Components Installed"};
    for (int line = 0; text.size() < size; ++line) {
        text += QStringLiteral("   %1: Tesk_bootbank_drv%2_1.0.%2-1OEM.700.1.0.15843807, Tesk_bootbank_fw%2_2.%2-1OEM\n")
                    .arg(QLatin1String(lists[line % 4]))
                    .arg(line);
        if (line % 50 == 0)
            text += QStringLiteral("   see the host log for details\n");
    }
    text += QStringLiteral("   DPU Results:\n");
    return text;
}

void BM_ParseInstallOutput(benchmark::State &state)
{
    const QString text = consoleOutput(int(state.range(0)));
    CEsxcliOutputParser parser;
    for (auto _ : state) {
        parser.reset();
        benchmark::DoNotOptimize(parser.parse(text, CEsxcliOutputParser::kInstallOutput));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_ParseInstallOutput)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

} // namespace
