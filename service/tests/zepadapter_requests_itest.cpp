// The adapter's request path against the simulator: the cross-process lock, the tries, the
// read-back of writes, the controller's message identifier, and threads and copies at once.
#include "lockprobe.h"
#include "zepadapter_itest_support.h"

#include "global/clock.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "rest/zepadapter.h"

#include <QProcess>
#include <QThread>

#include <sys/file.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <thread>

using namespace adaptertest;
using namespace sessiontest;

namespace {

const char kRoot[] = "/redfish/v1/systems/1/nvvyn/";
const QString kLockRefused = QStringLiteral("[ERROR] Unable to lock teskrest.lock");
const QString kWaiting = QStringLiteral("[INFO] Another agent process holds teskrest.lock; waiting for it");
const QString kBusy = QStringLiteral("[ERROR] another agent process holds the controller; try again later");

// Drives one adapter, its copies or several threads against the simulator and checks three traces:
// the requests the service saw, the log lines and the waits. An outside flock process plays the
// other agent process. Tests that need one take the lock with holdLockElsewhere(), start the
// request in a thread, and close the holder's input to let it go on.
class AdapterRequests : public CSessionTest
{
protected:
    void SetUp() override
    {
        // The lock file lies in this directory, so it must exist before an adapter is made.
        root.make(QStringLiteral("/opt/vyn/tmp"));
        CGlobal::initLogDirectory();
        startWith(controller(Production));
        Json::Value resource;
        resource["@odata.id"] = kRoot;
        resource["Name"] = "vyn";
        service->putResource(resource);
        // The identifier is static and outlives the adapter, so one left by an earlier test would
        // be seen here.
        CZEPAdapter::clearTeskErrorMessageId();
    }

    void TearDown() override
    {
        // The adapter goes first, while the simulator that it talks to is still running.
        adapter.reset();
        CSessionTest::TearDown();
    }

    // Replaces the adapter of an earlier call, so a reference from that call must not be used any
    // more.
    CZEPAdapter &make()
    {
        adapter = std::make_unique<CZEPAdapter>(QString(), false, true);
        return *adapter;
    }

    int rest(CZEPAdapter &a, const char *verb, const QString &link = QLatin1String(kRoot),
             const QString &body = QStringLiteral("{\"Name\":\"changed\"}"))
    {
        // Cleared so that an answer or tag found afterwards comes from this call. Both are shared
        // by the whole fixture, so calls from two threads must not overlap.
        out.clear();
        etag.clear();
        return a.executeRESTCall(QLatin1String(verb), link, out, body, etag);
    }

    // The methods of the requests the Redfish service saw for a path.
    std::vector<std::string> methodsAt(const std::string &path) const
    {
        std::vector<std::string> m;
        for (const auto &r : requests())
            if (ctrlsim::CRedfishService::normalise(r.target) == ctrlsim::CRedfishService::normalise(path))
                m.push_back(r.method);
        return m;
    }

    QString lockPath() const { return root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock"); }

    // Another process holds the request lock until its input ends.
    void holdLockElsewhere(QProcess &holder)
    {
        // With -o the lock is held by flock itself and not passed on to cat. cat runs until its
        // input is closed; then flock ends too and the lock is free.
        holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), lockPath(), QStringLiteral("cat")});
        ASSERT_TRUE(holder.waitForStarted());
        // A started process may not have the lock yet. Without this loop a request could slip in
        // before it.
        while (flockIsFree(lockPath()))
            QThread::yieldCurrentThread();
    }

    // Until a request of this process waits for another process's hold of the lock (one more wait
    // than those seen before), or the action is done.
    bool untilWaitingForTheLock(const std::atomic<bool> &done, int seen) const
    {
        while (!done) {
            if (count(kWaiting) > seen)
                return true;
            QThread::yieldCurrentThread();
        }
        return false;
    }

    // Records the waits that the adapter asks for, in milliseconds, so tests can compare them.
    CSkippedSleeps sleeps;
    std::unique_ptr<CZEPAdapter> adapter;
};

using Methods = std::vector<std::string>;

TEST_F(AdapterRequests, ALockHeldByAnotherProcessMakesTheRequestWait)
{
    CZEPAdapter &a = make();
    QProcess holder;
    holdLockElsewhere(holder);

    // No request returns -1 here, so the value shows that the thread has not finished.
    std::atomic<int> result{-1};
    std::thread request([&] { result = rest(a, "rawget"); });
    // Real time in which a request that ignored the lock would have reached the service.
    QThread::msleep(200);
    EXPECT_EQ(result, -1) << "the request waits for the lock";
    EXPECT_TRUE(methodsAt(kRoot).empty());
    // Ends cat's input, and with it the hold of the lock.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished());
    request.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(methodsAt(kRoot), Methods{"GET"});
}

// A wait that throws, between tries or for another process's hold, leaves the request lock free
// for other processes and threads.
TEST_F(AdapterRequests, AnExceptionInsideTheLockedSectionReleasesTheLock)
{
    for (const bool heldElsewhere : {false, true}) {
        SCOPED_TRACE(heldElsewhere ? "waiting for another process" : "between tries");
        CZEPAdapter &a = make();
        QProcess holder;
        if (heldElsewhere)
            holdLockElsewhere(holder);
        else
            service->script(script("GET", 500, 1, kRoot));
        {
            // Lives only in this block, so the requests after it wait normally again.
            const CThrowingSleeps thrower;
            EXPECT_THROW(rest(a, "rawget"), std::runtime_error);
        }
        // Without a hold elsewhere the process was never started, and these two calls have nothing
        // to end.
        holder.closeWriteChannel();
        holder.waitForFinished();
        ASSERT_TRUE(flockIsFree(lockPath()));
        int result = -1;
        // The next request comes from another thread and a copy of the adapter, since a hold left
        // behind with the throwing thread might not hinder that thread itself.
        std::thread other([&] {
            CZEPAdapter copy(a);
            result = rest(copy, "rawget");
        });
        other.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rest(a, "rawget"), 0);
        EXPECT_TRUE(flockIsFree(lockPath()));
    }
}

// The wait for another process's hold of the lock ends at its deadline, on the process's clock;
// later requests then wait no more until the lock is taken again.
TEST_F(AdapterRequests, AWaitForAnotherProcessEndsAtItsDeadline)
{
    CZEPAdapter &a = make();
    ASSERT_EQ(rest(a, "rawget"), 0);
    QProcess holder;
    holdLockElsewhere(holder);
    const size_t before = requests().size();
    {
        // Moves the clock on by the waits, so the deadline is reached without minutes of real
        // time. The block ends it before the later requests, which wait for a real release.
        const CAdvancingSleeps clock;
        EXPECT_EQ(rest(a, "rawget"), 1);
        // The wait lasts at least 300000 and less than 360000 milliseconds: five minutes plus less
        // than one more.
        EXPECT_GE(clock.slept(), 5 * 60 * 1000);
        EXPECT_LT(clock.slept(), 6 * 60 * 1000);
        EXPECT_EQ(count(kWaiting), 1);
        EXPECT_EQ(count(kBusy), 1);
        const qint64 waited = clock.slept();
        // The same hold has already outlasted one deadline, so this request fails at once instead
        // of costing another five minutes.
        EXPECT_EQ(rest(a, "rawget"), 1);
        EXPECT_EQ(clock.slept(), waited) << "no second wait";
    }
    EXPECT_EQ(requests().size(), before) << "nothing was sent";
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished());
    // A request that gets the lock ends the state in which requests no longer wait.
    EXPECT_EQ(rest(a, "rawget"), 0);
    QProcess again;
    holdLockElsewhere(again);
    std::atomic<bool> done{false};
    std::thread request([&] {
        EXPECT_EQ(rest(a, "rawget"), 0);
        done = true;
    });
    // One waiting line was logged by the first wait, so a second one proves that the new hold is
    // waited for.
    EXPECT_TRUE(untilWaitingForTheLock(done, 1)) << "it waits again";
    again.closeWriteChannel();
    ASSERT_TRUE(again.waitForFinished());
    request.join();
}

// The login of a new request object and the logout of a destroyed one are requests like any other.
TEST_F(AdapterRequests, LoginsAndLogoutsWaitForTheRequestLock)
{
    CZEPAdapter &a = make();
    struct Row
    {
        const char *what;
        std::function<void()> action;
        std::string seen;
    };
    // Both rows use one adapter and depend on their order: the setter's login belongs to the
    // request object that the second row destroys, which then logs out.
    const Row rows[] = {
        {"a credential setter's login", [&] { a.setTeskCredentials(QStringLiteral("admin"), QStringLiteral("pw")); },
         "POST"},
        {"a destroyed request object's logout", [&] { a.destroyRequestObject(); }, "DELETE"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        QProcess holder;
        holdLockElsewhere(holder);
        const size_t before = requests().size();
        std::atomic<bool> done{false};
        // Taken before the thread starts, so that its waiting line cannot be counted as an old
        // one.
        const int waits = count(kWaiting);
        std::thread action([&] {
            r.action();
            done = true;
        });
        EXPECT_TRUE(untilWaitingForTheLock(done, waits));
        EXPECT_EQ(requests().size(), before) << "nothing goes out while another process holds the lock";
        holder.closeWriteChannel();
        ASSERT_TRUE(holder.waitForFinished());
        action.join();
        const auto seen = requests();
        ASSERT_GT(seen.size(), before);
        // The first request after the release, found at the index that was the list's length
        // during the hold.
        EXPECT_EQ(seen[before].method, r.seen);
    }
}

TEST_F(AdapterRequests, AnUnopenableLockFileSendsNothing)
{
    ASSERT_TRUE(QDir().mkpath(lockPath())); // a directory in the lock file's place
    CZEPAdapter &a = make();
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Unable to create %1 file")
                           .arg(CGlobal::logDirectory().absoluteFilePath(QStringLiteral("teskrest.lock")))));
    EXPECT_EQ(rest(a, "rawget"), 1);
    EXPECT_EQ(count(kLockRefused), 1);
    EXPECT_EQ(rest(a, "rawpatch"), 1);
    // One line from the read, then two from the write: its read-back is attempted although the
    // write never got the lock. None of the three is tried again.
    EXPECT_EQ(count(kLockRefused), 3) << "the write and its read-back";
    EXPECT_TRUE(requests().empty());
}

TEST_F(AdapterRequests, AFailingRequestIsTriedThreeTimes)
{
    CZEPAdapter &a = make();
    service->script(script("GET", 500, 3, kRoot));
    EXPECT_EQ(rest(a, "rawget"), CRedfishLib::ServerError);
    EXPECT_EQ(methodsAt(kRoot), (Methods{"GET", "GET", "GET"}));
    const QString retry = QStringLiteral("[ERROR] REST call failed, wait 2 seconds before retrying %1 time");
    EXPECT_EQ(count(retry.arg(1)), 1);
    EXPECT_EQ(count(retry.arg(2)), 1);
    EXPECT_EQ(count(retry.arg(3)), 0);
    // Two waits for three tries: none follows the last failure.
    EXPECT_EQ(sleeps.sleeps(), (std::vector<int>{2000, 2000}));
}

TEST_F(AdapterRequests, WritesAreReadBack)
{
    struct Row
    {
        const char *verb;
        std::string method;
        int status; // of the write's three tries, 0: answered as usual
        int result;
        Methods seen;
        bool writeBody; // the caller gets the write's answer, else the read-back's
    };
    // A write refused with 400, 412 or 415 is still read back but returns its own code and answer.
    // After a 404 there is no read-back. A refused POST is the exception: its read-back succeeds
    // and its 0 becomes the result. The upper-case verb must behave like the lower-case one.
    const Row rows[] = {
        {"rawpatch", "PATCH", 0, 0, {"PATCH", "GET"}, false},
        {"RAWPATCH", "PATCH", 0, 0, {"PATCH", "GET"}, false},
        {"rawpatch", "PATCH", 400, CRedfishLib::BadRequest, {"PATCH", "PATCH", "PATCH", "GET"}, true},
        {"rawput", "PUT", 415, CRedfishLib::UnsupportedMediaType, {"PUT", "PUT", "PUT", "GET"}, true},
        {"rawpatch", "PATCH", 412, CRedfishLib::PreconditionFailed, {"PATCH", "PATCH", "PATCH", "GET"}, true},
        {"rawpatch", "PATCH", 404, CRedfishLib::NotFound, {"PATCH", "PATCH", "PATCH"}, true},
        {"rawpatch", "PATCH", 204, 0, {"PATCH", "GET"}, false},
        {"rawpost", "POST", 400, 0, {"POST", "POST", "POST", "GET"}, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.verb << " " << r.status);
        // A row may leave scripted answers over, such as two of the three for the 204 that
        // succeeds at once, so each row gets a fresh service.
        TearDown();
        SetUp();
        CZEPAdapter &a = make();
        if (r.status)
            service->script(script(r.method, r.status, 3, kRoot));
        EXPECT_EQ(rest(a, r.verb), r.result);
        EXPECT_EQ(methodsAt(kRoot), r.seen);
        const bool readBack = r.seen.back() == "GET";
        // The tag comes from the read-back, so it stays empty in the 404 row, which has none.
        EXPECT_EQ(etag.isEmpty(), !readBack);
        EXPECT_EQ(out.contains("\"error\""), r.writeBody && r.status >= 400);
        // Reads as: if there was a read-back and the caller does not get the write's answer, the
        // body must be the resource.
        EXPECT_TRUE(!readBack || r.writeBody || out.contains("\"@odata.id\""));
    }
}

TEST_F(AdapterRequests, TheMessageIdentifierOfAFailedRequestIsKept)
{
    CZEPAdapter &a = make();
    CHIntent body;
    body.setString(QStringLiteral("Name"), QStringLiteral("changed"));
    ctrlsim::CRedfishScript refused = script("DELETE", 400, 3, kRoot);
    refused.messageId = "Base.1.8.ActionNotSupported";
    service->script(refused);
    // Unlike rest(), this takes the body as an object, and it is the call whose failures store the
    // identifier.
    EXPECT_EQ(a.performRequest(QStringLiteral("rawdelete"), QLatin1String(kRoot), out, etag, body),
              CRedfishLib::BadRequest);
    EXPECT_EQ(CZEPAdapter::teskErrorMessageId(), QStringLiteral("Base.1.8.ActionNotSupported"));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Tesk Error Msg ID is Base.1.8.ActionNotSupported")));

    // A refused write keeps its own identifier, though its read-back works.
    refused = script("PATCH", 400, 3, kRoot);
    refused.messageId = "Base.1.8.PropertyValueNotInList";
    service->script(refused);
    EXPECT_EQ(a.performRequest(QStringLiteral("rawpatch"), QLatin1String(kRoot), out, etag, body),
              CRedfishLib::BadRequest);
    EXPECT_EQ(CZEPAdapter::teskErrorMessageId(), QStringLiteral("Base.1.8.PropertyValueNotInList"));

    // Neither a failed read of the appliance's settings nor an answer without JSON changes it.
    refused = script("GET", 400, 3, "/redfish/v1/systems/1/NvServerSettings/");
    refused.messageId = "Base.1.8.Other";
    service->script(refused);
    EXPECT_NE(a.performRequest(QStringLiteral("rawget"), QStringLiteral("/redfish/v1/systems/1/NvServerSettings/"),
                               out, etag, body),
              0);
    ctrlsim::CRedfishScript broken = script("GET", 200, 3, kRoot);
    // Answers with status 200 but without usable JSON: the request fails, and there is no
    // identifier to take from it.
    broken.broken = true;
    service->script(broken);
    EXPECT_EQ(a.performRequest(QStringLiteral("rawget"), QLatin1String(kRoot), out, etag, body),
              CRedfishLib::OtherStatus);
    EXPECT_EQ(CZEPAdapter::teskErrorMessageId(), QStringLiteral("Base.1.8.PropertyValueNotInList"));

    CZEPAdapter::clearTeskErrorMessageId();
    EXPECT_TRUE(CZEPAdapter::teskErrorMessageId().isEmpty());
}

// Three threads write to a path each while a fourth keeps destroying the request object.
// Afterwards no write may be missing, and no request may have come between a failed try and its
// retry.
TEST_F(AdapterRequests, ThreadsAndCopiesTakeTurnsWhileTheRequestObjectIsRenewed)
{
    const std::string paths[] = {"/redfish/v1/systems/1/nvvyn/a/", "/redfish/v1/systems/1/nvvyn/b/",
                                 "/redfish/v1/systems/1/nvvyn/c/"};
    for (const std::string &p : paths) {
        Json::Value resource;
        resource["@odata.id"] = p;
        service->putResource(resource);
        service->script(script("PATCH", 500, 1, p)); // each thread's first write is tried again
    }
    CZEPAdapter &first = make();
    const CZEPAdapter copy = first;
    CZEPAdapter other(first);
    const int writes = 20;
    // Takes the adapter by value, so each thread works on its own copy.
    auto run = [&](CZEPAdapter a, const std::string &path) {
        for (int i = 0; i < writes; ++i) {
            QByteArray answer;
            QString tag;
            // arg() replaces both places: for 3 the body is {"m3":3}. Each write sets another
            // member, so a later write cannot hide a lost one.
            a.executeRESTCall(QStringLiteral("rawpatch"), QString::fromStdString(path), answer,
                              QStringLiteral("{\"m%1\":%1}").arg(i), tag);
            QThread::msleep(1); // room for the reload between writes
        }
    };
    std::atomic<bool> writing{true};
    std::thread t1(run, first, paths[0]), t2(run, copy, paths[1]), t3(run, other, paths[2]);
    std::thread reload([&] {
        // Goes on while the writers run, and makes at least three rounds even if they finish
        // early.
        for (int renewed = 0; writing || renewed < 3; ++renewed) {
            // Destroys the request object through a temporary copy, which must reach the one the
            // writers use.
            CZEPAdapter(first).destroyRequestObject();
            QThread::msleep(2);
        }
    });
    t1.join();
    t2.join();
    t3.join();
    // Set after the three writers have ended, so the renewals go on beside them until then.
    writing = false;
    reload.join();
    EXPECT_GT(count(QStringLiteral("[INFO] Channel is  NULL")), 1) << "the request object was made anew";
    for (const std::string &p : paths) {
        const Json::Value kept = service->resource(p);
        for (int i = 0; i < writes; ++i)
            EXPECT_EQ(kept["m" + std::to_string(i)].asInt(), i) << p << " m" << i;
    }
    // Each thread's failed first try is followed at once by its retry: nothing comes between.
    const auto seen = requests();
    for (const std::string &p : paths) {
        const auto firstTry = std::find_if(seen.begin(), seen.end(), [&](const auto &r) {
            return r.method == "PATCH" && r.target == p;
        });
        // The second part is looked at only if a first try was found, and guards the access to the
        // request after it.
        ASSERT_TRUE(firstTry != seen.end() && firstTry + 1 != seen.end()) << p;
        // The lock is kept during the wait between tries; if it were released there, another
        // thread's request could stand here.
        EXPECT_EQ((firstTry + 1)->method + " " + (firstTry + 1)->target, "PATCH " + p);
    }
}

} // namespace
