// The ".compsig" check of a 32 MiB file beside `openssl dgst -sha512 -verify` over the same signed bytes.
#include "global/global.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

const int kFileBytes = 33554432;

QByteArray run(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "openssl %s failed\n", qPrintable(arguments.join(QLatin1Char(' '))));
        std::abort();
    }
    return process.readAllStandardOutput();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
}

// A signed 32 MiB file: its signature file, the signer's public key, and for the tool the signed bytes
// (the signature file's head and the file) with the raw signature.
struct SSignedFile
{
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("payload.bin"));
    QString compsig = dir.filePath(QStringLiteral("payload.compsig"));
    QString publicKey = dir.filePath(QStringLiteral("signer.pem"));
    QString signedPart = dir.filePath(QStringLiteral("signed.bin"));
    QString signature = dir.filePath(QStringLiteral("signature.bin"));

    SSignedFile()
    {
        if (CGlobal::loadLibcrypto3() != 0)
            std::abort();
        QByteArray contents(kFileBytes, '\0');
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32 *>(contents.data()), kFileBytes / 4);
        write(file, contents);
        const QByteArray head = "Tesk component signature\nVersion: 2\n";
        write(signedPart, head + contents);
        const QString key = dir.filePath(QStringLiteral("signer.key"));
        run({QStringLiteral("genrsa"), QStringLiteral("-out"), key, QStringLiteral("2048")});
        run({QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-pubout"), QStringLiteral("-out"), publicKey});
        run({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"), key, QStringLiteral("-out"),
             signature, signedPart});
        QFile raw(signature);
        if (!raw.open(QIODevice::ReadOnly))
            std::abort();
        write(compsig, head + QByteArray("NVIMAGE\0", 8) + "Signature: " + raw.readAll().toBase64()
                           + "\nFingerprint Length: 20\n");
    }
};

const SSignedFile &signedFile()
{
    static const SSignedFile f;
    return f;
}

void BM_VerifyHasSignature(benchmark::State &state)
{
    const SSignedFile &f = signedFile();
    for (auto _ : state) {
        if (!CGlobal::verifyHasSignature(f.file, f.compsig, f.publicKey, true))
            state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

void BM_OpensslDgstVerify(benchmark::State &state)
{
    const SSignedFile &f = signedFile();
    for (auto _ : state)
        run({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-verify"), f.publicKey,
             QStringLiteral("-signature"), f.signature, f.signedPart});
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

} // namespace

BENCHMARK(BM_VerifyHasSignature)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgstVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measured on a 32 MiB file (Release, wall time, busy 15-core machine, medians of 5, two runs):
// verifyHasSignature 112 and 102 ms against `openssl dgst -sha512 -verify` 143 and 155 ms, a ratio of
// 1.28 to 1.52 (the tool's time over ours; the tool also pays for its process start).
