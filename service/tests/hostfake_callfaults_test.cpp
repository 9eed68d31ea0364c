// The host fake's calls failed by their number, counted over every tool.
#include "fakes.h"
#include "kolfake.h"
#include "mounttable.h"
#include "testroot.h"

#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct CCall
{
    QByteArray out;
    QByteArray err;
    int code = -1;
};

CCall call(const QString &tool, const QStringList &args = {QStringLiteral("query")})
{
    QProcess process;
    process.start(tool, args);
    CCall done;
    if (!process.waitForFinished())
        return done;
    done.out = process.readAllStandardOutput();
    done.err = process.readAllStandardError();
    done.code = process.exitCode();
    return done;
}

// One call in turn and how it must answer.
struct CExpectedAnswer
{
    QString tool;
    QByteArray out;
    int code;
    bool err;
};

void expectAnswers(const CHostFakes &fakes, const QList<CExpectedAnswer> &answers, const QStringList &args = {"query"})
{
    for (const CExpectedAnswer &expected : answers) {
        SCOPED_TRACE(fakes.callCount() + 1);
        const CCall done = call(expected.tool, args);
        EXPECT_EQ(done.out, expected.out);
        EXPECT_EQ(done.code, expected.code);
        EXPECT_EQ(!done.err.isEmpty(), expected.err);
    }
}

TEST(HostFakeCallFaults, TheNamedCallFailsAsToldWhateverItsToolAndDoesNothingElse)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("esxcli", {"*"}, "e\n");
    fakes.answer("lspci", {"*"}, "l\n", 0, QByteArray(), {{"opt/lspci.done", "x", 0644}});
    fakes.failCall(2, CHostFakes::CallFault::Fails, 3);
    fakes.failCall(3, CHostFakes::CallFault::Silent);
    fakes.failCall(4, CHostFakes::CallFault::Unstartable);
    expectAnswers(fakes, {
                             {"esxcli", "e\n", 0, false},
                             {"lspci", "", 3, false},
                             {"esxcli", "", 0, false},
                             {"lspci", "", 127, true},
                             {"esxcli", "e\n", 0, false},
                         });
    EXPECT_EQ(fakes.callCount(), 5);
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/opt/lspci.done")) << "a faulted call writes no file";
    fakes.clearCallFaults();
    EXPECT_EQ(call("lspci").out, "l\n");
    EXPECT_TRUE(QFileInfo::exists(root.path() + "/opt/lspci.done"));
}

TEST(HostFakeCallFaults, TheUpdateManagersStandInIsCountedAndFailedWithTheOtherTools)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    CKolFake kol(root.path());
    const QString program = root.path() + "/kol_bin_x64";
    ASSERT_TRUE(QFile::copy(CKolFake::program(), program));
    fakes.answer("esxcli", {"*"}, "e\n");
    fakes.failCall(2, CHostFakes::CallFault::Fails, 3);
    fakes.failCall(4, CHostFakes::CallFault::Silent);
    fakes.failCall(5, CHostFakes::CallFault::Unstartable);
    const QByteArray version = "Klar Update Manager 8.8.0\n";
    expectAnswers(fakes,
                  {
                      {"esxcli", "e\n", 0, false},
                      {program, "", 3, false},
                      {program, version, 0, false},
                      {program, "", 0, false},
                      {program, "", 127, true},
                  },
                  {"-v"});
    EXPECT_EQ(fakes.callCount(), 5);
    EXPECT_EQ(kol.records().size(), 1) << "a faulted run does nothing else";
}

TEST(HostFakeCallFaults, TheMountTableAnswersBesideTheCallFaults)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    CMountTable table(root.path() + "/mtab");
    table.addLine("/dev/sr0 on /media type iso9660 (ro)");
    fakes.failCall(1, CHostFakes::CallFault::Fails);
    EXPECT_EQ(call("mount", {}).code, 1);
    EXPECT_EQ(call("mount", {}).out, "/dev/sr0 on /media type iso9660 (ro)\n");
    fakes.clearCallFaults();
    EXPECT_EQ(call("mount", {}).out, "/dev/sr0 on /media type iso9660 (ro)\n");
}

TEST(HostFakeCallFaults, AHangingCallEndsOnlyWhenKilled)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("esxcli", {"*"}, "e\n");
    fakes.failCall(1, CHostFakes::CallFault::Hangs);
    QProcess process;
    process.start(QStringLiteral("esxcli"), {QStringLiteral("query")});
    ASSERT_TRUE(process.waitForStarted());
    while (fakes.callCount() == 0 && process.state() == QProcess::Running)
        QThread::yieldCurrentThread();
    process.terminate();
    ASSERT_TRUE(process.waitForFinished());
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(call("esxcli").out, "e\n") << "the next call answers";
}

} // namespace
