// CHIntent's XML readers beside a bare QXmlStreamReader pass over the same text, on a wide and deep
// document: 140 chains of 998 nested elements (0.98 MB), then fewer chains and shallower ones, so
// that the time per byte shows whether reading grows linearly with the size and the depth.
#include "hintent/chintent.h"

#include "../testsupport/widedeepxml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <benchmark/benchmark.h>

namespace {

void setBytes(benchmark::State &state, const QString &text)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.toUtf8().size()));
}

void BM_HIntentFromXml(benchmark::State &state)
{
    const QString text = wideDeepXml(int(state.range(0)), int(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CHIntent::fromXml(text));
    setBytes(state, text);
}

// The same tree in the typed form, written without indentation, which would grow with the square
// of the depth.
QString typedText(int chains, int depth)
{
    QString text;
    QXmlStreamWriter writer(&text);
    CHIntent::fromXml(wideDeepXml(chains, depth))->writeXmlTypedForm(writer);
    return text;
}

void BM_HIntentFromTypedXml(benchmark::State &state)
{
    const QString text = typedText(int(state.range(0)), int(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CHIntent::fromTypedXml(text));
    setBytes(state, text);
}

void BM_QXmlStreamReaderScan(benchmark::State &state)
{
    const QString text = wideDeepXml(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        QXmlStreamReader reader(text);
        while (!reader.atEnd())
            reader.readNext();
        benchmark::DoNotOptimize(reader.hasError());
    }
    setBytes(state, text);
}

// {chains, depth}: the reproducing document first, then a quarter and half of its chains, then
// chains of a quarter and half its depth.
void shapes(benchmark::internal::Benchmark *b)
{
    b->Args({140, 998})->Args({35, 998})->Args({70, 998})->Args({140, 250})->Args({140, 500});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_HIntentFromXml)->Apply(shapes);
BENCHMARK(BM_HIntentFromTypedXml)->Apply(shapes);
BENCHMARK(BM_QXmlStreamReaderScan)->Apply(shapes);

// Measured (Release, CPU time, median of 3, busy 15-core machine): fromXml reads the 0.98 MB
// document in 327 ms where it took 75 s while each level copied the levels below it; 2.7 to 3.0
// MB/s at every shape, so the time grows linearly with the size and the depth. The bare
// QXmlStreamReader pass runs at 23 to 38 MB/s: fromXml builds 140,000 records beside that parse.
