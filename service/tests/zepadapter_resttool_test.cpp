// The adapter's second request path through the REST command-line tool, against its stand-in.
#include "lockprobe.h"
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "global/clock.h"
#include "global/global.h"
#include "rest/zepadapter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <numeric>

#include <gtest/gtest.h>

namespace {

// Sleeps are added up and skipped.
class CCountedSleeps : public CClock
{
public:
    // The constructor registers the object as the clock, so a wait in the adapter ends up in
    // sleepMilliseconds below and costs no real time. The destructor takes the registration back,
    // as a clock left registered would point at a dead object.
    CCountedSleeps() { CClock::setInstance(this); }
    ~CCountedSleeps() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int milliseconds) override { total += milliseconds; }
    int total = 0;
};

// The value contains equals signs, so code that cut it at one of them would pass on a shortened
// token and the --sessionid comparisons would fail.
const char kToken[] = "tok-3a=f9==";
const QString kLoginAnswer =
    QString("HTTP/1.1 201 Created\nX-Auth-Token: %1\n{\"x-auth-token\": \"%1\", \"location\": \"/redfish/v1/SessionService/Sessions/7\"}")
        .arg(kToken);

QJsonObject answer(const QString &out, bool hang = false)
{
    return QJsonObject{{"stdout", out}, {"hang", hang}};
}

// The members are built before SetUp and destroyed in reverse order after TearDown: the clock goes
// first, then the log capture, and the root directory last.
class RestToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bin = root.make("/opt/vyn/bin");
        const QString sbin = root.make("/opt/vyn/rest/usr/sbin");
        ASSERT_TRUE(QFile::copy(VYN_TESKREST_FAKE, sbin + "/teskrest"));
        ::setenv("VYN_TESKREST_SCENARIO", (root.path() + "/restscenario.json").toLocal8Bit().constData(), 1);
        ::setenv("VYN_TESKREST_RECORD", (root.path() + "/restcalls.log").toLocal8Bit().constData(), 1);
        // The lock file teskrest.lock lives in this directory; without it a run ends before the
        // tool is started, as NoLockNoRun shows.
        root.make("/opt/vyn/tmp");
        CGlobal::initLogDirectory();
        // The timeout is static and outlives the fixture, so the old value is kept for TearDown.
        // One second keeps the tests with a hanging answer short.
        m_savedTimeout = CToolTimeouts::restToolMs;
        CToolTimeouts::restToolMs = 1000;
        // A default for tests that set no scenario of their own; a later call replaces it
        // completely.
        scenario({answer(kLoginAnswer)}, {answer("[200] {}")});
    }
    void TearDown() override
    {
        CToolTimeouts::restToolMs = m_savedTimeout;
        ::unsetenv("VYN_TESKREST_SCENARIO");
        ::unsetenv("VYN_TESKREST_RECORD");
    }

    // Replaces the whole scenario file. A list may be shorter than the number of calls:
    // AutoLoginLogsInAgain gets two logins out of one answer.
    void scenario(const QJsonArray &login, const QJsonArray &runs)
    {
        QFile file(root.path() + "/restscenario.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(QJsonObject{{"login", login}, {"runs", runs}}).toJson());
    }
    // Returns the recorded calls of one kind in the order they were made. A missing record file
    // means that nothing was started, and gives an empty list.
    QList<QJsonObject> calls(const QString &kind) const
    {
        QList<QJsonObject> found;
        QFile file(root.path() + "/restcalls.log");
        if (!file.open(QIODevice::ReadOnly))
            return found;
        // The piece after the last newline is empty and parses to an empty object, whose kind
        // matches neither "login" nor "run", so it drops out.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (call.value("kind").toString() == kind)
                found << call;
        }
        return found;
    }
    static QStringList argsOf(const QJsonObject &call)
    {
        QStringList args;
        for (const QJsonValue &arg : call.value("args").toArray())
            args << arg.toString();
        return args;
    }
    // Looks for payload files left behind; an empty list after a call means the adapter has
    // cleaned up.
    QStringList payloadFiles() const { return QDir(m_bin).entryList({"JsonPayload*"}, QDir::Files); }

    CTestRoot root;
    CLogCapture log;
    CCountedSleeps sleeps;
    QString m_bin;
    int m_savedTimeout = 0;
};

struct CParseCase
{
    const char *verb;
    const char *output;
    int result;
};

// A return code line outranks the status: "return code: 0" with [500] gives 0, and 75 gives 110
// even beside [200]. Without that line downloadcomp gives 32 whatever the status. Lower-case
// rawget needs a brace after a 200, else 23, while RAWGET passes without one. [2001] is no
// three-digit status, so the search goes on to [404] and gives 72.
TEST(RestToolParse, ResultsFromTheOutput)
{
    const CParseCase cases[] = {
        {"rawget", "TESKREST return code: 75\n[200] {}", 110},
        {"nvcrate", "TESKREST return code: 75", 110},
        {"downloadcomp", "TESKREST return code: 0\n[500]", 0},
        {"NVCRATE", "TESKREST return code: 0", 0},
        {"nvcrate", "TESKREST return code: 3\n[200]", 32},
        {"downloadcomp", "[200] {}", 32},
        {"rawget", "[200] no body", 23},
        {"RAWGET", "[200] no body", 0},
        {"rawget", "[200] {\"a\": 1}", 0},
        {"rawpatch", "[200]", 0},
        {"rawpost", "[201]", 0},
        {"rawpatch", "[412]", 17},
        {"rawpatch", "[500]", 18},
        {"rawpatch", "[204]", 20},
        {"rawpatch", "[400]", 21},
        {"rawpatch", "[401]", 22},
        {"rawpatch", "[404]", 72},
        {"rawpatch", "[415]", 99},
        {"rawpatch", "[503]", 32},
        {"rawpatch", "status 200", 32},
        {"rawpatch", "[2001] [404]", 72},
        {"rawget", "", 32},
    };
    for (const CParseCase &c : cases)
        EXPECT_EQ(CZEPAdapter::parseRESTToolOutput(c.verb, c.output), c.result) << c.verb << " / " << c.output;
    // The zero byte is added by hand because the table holds C strings, which would end there. The
    // status behind it is not found, so the result is 32, as for empty output.
    QByteArray zero("[404]");
    zero.prepend(QByteArray(1, '\0'));
    EXPECT_EQ(CZEPAdapter::parseRESTToolOutput("rawget", zero), 32);
}

// The last number has one to three digits, so it is not padded with zeros, unlike the other parts
// of the name.
TEST(RestToolParse, PayloadFileName)
{
    const QString name = QFileInfo(CZEPAdapter::buildPayloadLogFileName("/opt/vyn/bin")).fileName();
    EXPECT_TRUE(QRegularExpression("^JsonPayload_\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d-\\d{1,3}_ondemand\\.txt$")
                    .match(name)
                    .hasMatch())
        << name.toStdString();
}

// The status 500 becomes 18, which leads to one more run with -d placed before the verb. The
// second answer gives 18 again and there is no third run.
TEST_F(RestToolTest, RetriesOnceWithDebugAfterNineSeconds)
{
    scenario({answer(kLoginAnswer)}, {answer("[500]"), answer("[500]")});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawpatch", "/tmp/payload.json", out, false), 18);
    const QList<QJsonObject> runs = calls("run");
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(argsOf(runs[0]).mid(0, 7), QStringList({"-v", "--nologo", "rawpatch", "/tmp/payload.json", "--getheaders",
                                                     "--response", "--service"}));
    // The provider follows the third constructor argument: true gives this one, false the one in
    // SecondRunAnswerIsKept.
    EXPECT_EQ(argsOf(runs[0]).at(7), "--providerid=VYN-PROVIDER");
    EXPECT_EQ(argsOf(runs[1]).mid(0, 3), QStringList({"-v", "--nologo", "-d"}));
    EXPECT_TRUE(argsOf(runs[1]).contains(QString("--sessionid=") + kToken));
    EXPECT_EQ(sleeps.total, 9000);
    EXPECT_EQ(runs[0].value("cwd").toString(), root.path() + "/opt/vyn/rest/usr/sbin");
    // The retry uses the token of the first login again.
    EXPECT_EQ(calls("login").size(), 1);
}

// The wait lies between the two runs, while the lock is held. An exception thrown there must still
// free the lock, or later runs would find it taken.
TEST_F(RestToolTest, AnExceptionInTheRetryWaitReleasesTheLock)
{
    scenario({answer(kLoginAnswer)}, {answer("[500]"), answer("[500]")});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    {
        const CThrowingSleeps thrower;
        EXPECT_THROW(adapter.runRESTTool("rawpatch", "/tmp/payload.json", out, false), std::runtime_error);
    }
    EXPECT_TRUE(flockIsFree(root.path() + "/opt/vyn/tmp/teskrest.lock"));
}

// A 401 (result 22) is retried like a 500. The output holds just the second answer, not both
// joined, and the result is that of the second run.
TEST_F(RestToolTest, SecondRunAnswerIsKept)
{
    scenario({answer(kLoginAnswer)}, {answer("[401]"), answer("[201]")});
    CZEPAdapter adapter(QString(), false, false);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawpost", "/tmp/p.json", out, false), 0);
    EXPECT_EQ(out, "[201]");
    EXPECT_EQ(argsOf(calls("run")[0]).last(), QString("--sessionid=") + kToken);
    EXPECT_TRUE(argsOf(calls("run")[0]).contains("--providerid=NVVYN-PROVIDER"));
}

// Result 72 ends the call at once, without a wait. A rawget also carries no provider, although the
// adapter is built with the same flag as in the patch test.
TEST_F(RestToolTest, NoRetryForOtherResults)
{
    scenario({answer(kLoginAnswer)}, {answer("[404]")});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawget", "/tmp/p.json", out, false), 72);
    EXPECT_EQ(calls("run").size(), 1);
    EXPECT_EQ(sleeps.total, 0);
    EXPECT_FALSE(argsOf(calls("run")[0]).join(' ').contains("providerid"));
}

TEST_F(RestToolTest, TransferVerbsSplitTheirTarget)
{
    scenario({answer(kLoginAnswer)}, {answer("TESKREST return code: 0")});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    // The target is split at each single space, so the two spaces before --namespace leave an
    // empty argument between K and --namespace. For nvcrate --binfile is added at the end.
    EXPECT_EQ(adapter.runRESTTool("nvcrate", "--write --key K  --namespace tmp", out, true), 0);
    EXPECT_EQ(argsOf(calls("run")[0]), QStringList({"-v", "--nologo", "nvcrate", "--write", "--key", "K", "", "--namespace",
                                                    "tmp", "--binfile"}));
    // A target without a space adds no arguments, so only the verb remains.
    EXPECT_EQ(adapter.runRESTTool("downloadcomp", "single", out, true), 0);
    EXPECT_EQ(argsOf(calls("run")[1]), QStringList({"-v", "--nologo", "downloadcomp"}));
}

// The word AutoLogin in a successful answer sets off a second, explicit login after the one made
// before the run. The result of the run stays 0.
TEST_F(RestToolTest, AutoLoginLogsInAgain)
{
    scenario({answer(kLoginAnswer)}, {answer("[201] AutoLogin")});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawpost", "/tmp/p.json", out, false), 0);
    EXPECT_EQ(calls("login").size(), 2);
    EXPECT_TRUE(log.contains(CLogger::Info, "AutoLogin is detected. VYN will now explicitly login to Tesk"));
    EXPECT_TRUE(log.contains(CLogger::Info, "Tesk login successful"));
}

TEST_F(RestToolTest, CredentialsAndTokensNeverLogged)
{
    // The token appears in three spellings: after a header name with a space, after one without,
    // and as a JSON value with a space before the colon. The log has to mask all three.
    const QString output = QString("[500]\nX-Auth-Token: %1\nx-auth-token:%1\n{\"X-Auth-Token\" : \"%1\"}").arg(kToken);
    scenario({answer(kLoginAnswer)}, {answer(output)});
    CZEPAdapter adapter(QString(), false, true);
    adapter.setTeskCredentials("operator", "s3cret");
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawpatch", "/tmp/p.json", out, false), 18);
    const QStringList loginArgs = argsOf(calls("login")[0]);
    EXPECT_EQ(loginArgs.mid(0, 2), QStringList({"--nologo", "rawpost"}));
    // Stops here on a different length, since the lines below index up to 9.
    ASSERT_EQ(loginArgs.size(), 10);
    EXPECT_EQ(loginArgs.mid(3, 3), QStringList({"--getheaders", "--service", "-u"}));
    // The credentials go on the command line scrambled, so they are compared after unscrambling.
    EXPECT_EQ(CGlobal::unscrambleString(loginArgs[6].toLatin1()), "operator");
    EXPECT_EQ(loginArgs[7], "-p");
    EXPECT_EQ(CGlobal::unscrambleString(loginArgs[8].toLatin1()), "s3cret");
    EXPECT_EQ(loginArgs[9], "--enc");
    EXPECT_TRUE(argsOf(calls("run")[0]).contains("--enc"));
    const QString logged = log.entries().join('\n');
    // The scrambled password counts as a secret too. The check for [500] below shows that the
    // output was logged at all, so the absence of the secrets means something.
    for (const QString &secret : {QString(kToken), QString("--sessionid="), QString(" -u "), QString(" -p "), loginArgs[8]})
        EXPECT_FALSE(logged.contains(secret)) << secret.toStdString();
    EXPECT_TRUE(logged.contains("[500]"));
}

TEST_F(RestToolTest, PayloadFileIsPrivateAndRemoved)
{
    scenario({answer(kLoginAnswer)}, {answer("[200] {}")});
    CZEPAdapter adapter(QString(), false, true);
    adapter.setTeskCredentials("operator", "s3cret");
    EXPECT_EQ(adapter.loginWithRESTTool(), 0);
    const QJsonArray files = calls("login")[0].value("files").toArray();
    ASSERT_EQ(files.size(), 1);
    // The mode is octal: read and write for the owner and nothing for others.
    EXPECT_EQ(files[0].toObject().value("mode").toInt(), 0600);
    const QJsonObject payload = QJsonDocument::fromJson(files[0].toObject().value("content").toString().toUtf8()).object();
    EXPECT_EQ(payload.value("path").toString(), adapter.links().sessions);
    EXPECT_EQ(CGlobal::unscrambleString(payload.value("body").toObject().value("UserName").toString().toLatin1()),
              "operator");
    EXPECT_TRUE(payloadFiles().isEmpty());
    EXPECT_TRUE(log.contains(CLogger::Info, "Session location is : /redfish/v1/SessionService/Sessions/7"));
}

// Three ways to fail: no JSON, a token without a location, and a tool that hangs past the timeout.
// Each gives 1 and still removes the payload file.
TEST_F(RestToolTest, FailedLoginsLeaveNoPayload)
{
    const QList<QJsonObject> answers{answer("no json here"), answer("{\"x-auth-token\": \"t\"}"),
                                     answer("", true)};
    for (const QJsonObject &a : answers) {
        scenario({a}, {answer("[200] {}")});
        CZEPAdapter adapter(QString(), false, true);
        EXPECT_EQ(adapter.loginWithRESTTool(), 1);
        EXPECT_TRUE(payloadFiles().isEmpty());
    }
    EXPECT_FALSE(QJsonObject(calls("login")[0]).isEmpty());
}

// The first run gives 18 and the retry is stopped by the timeout. The hanging run has no status to
// offer, so the 18 stands.
TEST_F(RestToolTest, HangingRunKeepsTheResultSoFar)
{
    scenario({answer(kLoginAnswer)}, {answer("[500]"), answer("", true)});
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawpatch", "/tmp/p.json", out, false), 18);
    EXPECT_EQ(calls("run").size(), 2);
    EXPECT_TRUE(payloadFiles().isEmpty());
}

// With the tool gone the call gives 1 and is not retried. Each call adds exactly one warning,
// hence two after the second.
TEST_F(RestToolTest, MissingToolWarnsOncePerRun)
{
    QFile::remove(root.path() + "/opt/vyn/rest/usr/sbin/teskrest");
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawget", "/tmp/p.json", out, false), 1);
    EXPECT_EQ(log.messagesOf(CLogger::Warn), QStringList({"teskrest failed to execute"}));
    EXPECT_EQ(adapter.runRESTTool("rawget", "/tmp/p.json", out, false), 1);
    EXPECT_EQ(log.messagesOf(CLogger::Warn).size(), 2);
    EXPECT_TRUE(payloadFiles().isEmpty());
}

TEST_F(RestToolTest, NoLockNoRun)
{
    // Without its directory the lock file cannot be created, and the call ends before the login as
    // well as before the run.
    QDir(root.path() + "/opt/vyn/tmp").removeRecursively();
    CZEPAdapter adapter(QString(), false, true);
    QByteArray out;
    EXPECT_EQ(adapter.runRESTTool("rawget", "/tmp/p.json", out, false), 1);
    EXPECT_TRUE(log.contains(CLogger::Error, "Unable to lock teskrest.lock"));
    EXPECT_TRUE(calls("run").isEmpty());
    EXPECT_TRUE(calls("login").isEmpty());
}

} // namespace
