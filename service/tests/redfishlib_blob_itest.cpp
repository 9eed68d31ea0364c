// The controller session's BLOB store verb against the simulator: list, delete, write and read
// back, and what a failed argument, source or target leaves behind.
#include "redfishlib_itest_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace sessiontest;

namespace {

const uint16_t kBlobCommand = 0x011C;
const uint16_t kListCommand = 0x0108;

class SessionBlobs : public CSessionTest
{
protected:
    void SetUp() override
    {
        startWith(controller(Fips));
        lib = make(kUser, kPassword);
    }

    int blob(const QString &arguments) { return call(*lib, "nvcrate", arguments); }

    // The BLOB store commands the controller received so far.
    int blobCommands() const
    {
        int n = 0;
        for (const auto &p : clientPackets())
            n += p.header().command == kBlobCommand || p.header().command == kListCommand;
        return n;
    }

    // A file's path as the agent names it (a host path) and where it lies under the test's root.
    static QString host(const QString &name) { return QLatin1Char('/') + name; }
    QString file(const QString &name) const { return root.path() + host(name); }

    static QByteArray pattern(int size)
    {
        QByteArray b(size, '\0');
        for (int i = 0; i < size; ++i)
            b[i] = char(i * 7 + i / 251);
        return b;
    }
};

TEST_F(SessionBlobs, ListGivesOneKeyPerLine)
{
    EXPECT_EQ(blob(QStringLiteral("--list --namespace tmp")), 0);
    EXPECT_TRUE(out.isEmpty()) << "no keys, no lines";
    sim->controller().blobs().put("tmp", "first", {1});
    sim->controller().blobs().put("tmp", "second", {2});
    EXPECT_EQ(blob(QStringLiteral("--LIST --NAMESPACE tmp")), 0);
    EXPECT_EQ(out, QByteArray("first\nsecond\n"));
    EXPECT_EQ(blob(QStringLiteral("--list --namespace nowhere")), 1);
}

TEST_F(SessionBlobs, ArgumentsThatDoNotSufficeSendNoBlobCommand)
{
    struct Row
    {
        const char *arguments;
        QString error; // the entry logged, or none
    };
    const Row rows[] = {
        {"--list --namespace ", QString()},
        {"--delete --key k1", QString()},
        {"--read --key k1 --namespace tmp",
         QStringLiteral("[ERROR] Cannot read from the blob, one of the argument value is empty")},
        {"--list --namespace", QStringLiteral("[ERROR] --list --namespace is not a valid Blob operation, could not perform.")},
        {"--copy --key k1 --namespace tmp",
         QStringLiteral("[ERROR] --copy --key k1 --namespace tmp is not a valid Blob operation, could not perform.")},
    };
    for (const Row &r : rows) {
        const int before = blobCommands();
        const int errors = log->entries().filter(QStringLiteral("[ERROR]")).size();
        EXPECT_EQ(blob(QLatin1String(r.arguments)), 1) << r.arguments;
        EXPECT_EQ(blobCommands(), before) << r.arguments;
        const QStringList logged = log->entries().filter(QStringLiteral("[ERROR]")).mid(errors);
        EXPECT_EQ(logged, r.error.isEmpty() ? QStringList() : QStringList{r.error}) << r.arguments;
    }
}

TEST_F(SessionBlobs, DeleteRemovesTheKey)
{
    sim->controller().blobs().put("tmp", "gone", {1, 2});
    EXPECT_EQ(blob(QStringLiteral("--delete --key gone --namespace tmp")), 0);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Name gone deleted from tmp")));
    ctrlsim::CBlob kept;
    EXPECT_FALSE(sim->controller().blobs().find("tmp", "gone", kept));
    EXPECT_EQ(blob(QStringLiteral("--delete --key gone --namespace tmp")), 1);
}

TEST_F(SessionBlobs, AFileIsWrittenAndReadBack)
{
    const QByteArray data = pattern(40 * 1024);
    QFile source(file(QStringLiteral("detail.log")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(data);
    source.close();
    ASSERT_EQ(blob(QStringLiteral("--write --key detail --namespace tmp -f ") + host(QStringLiteral("detail.log"))), 0);
    EXPECT_GT(blobCommands(), 0);
    ctrlsim::CBlob stored;
    ASSERT_TRUE(sim->controller().blobs().find("tmp", "detail", stored));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(stored.data.data()), int(stored.data.size())), data);

    // An existing file and a link in the target's place are replaced; the link's target stays.
    const QString target = file(QStringLiteral("back.bin"));
    const QString elsewhere = file(QStringLiteral("elsewhere.txt"));
    QFile other(elsewhere);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("untouched");
    other.close();
    ASSERT_TRUE(QFile::link(elsewhere, target));
    ASSERT_EQ(blob(QStringLiteral("--read --key detail --namespace tmp -f ") + host(QStringLiteral("back.bin"))), 0);
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    QFile back(target);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), data);
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("untouched"));
}

TEST_F(SessionBlobs, AnUnreadableSourceMakesNoBlob)
{
    const QString missing = host(QStringLiteral("missing.log"));
    const int before = blobCommands();
    EXPECT_EQ(blob(QStringLiteral("--write --key detail --namespace tmp -f ") + missing), 1);
    EXPECT_EQ(blobCommands(), before) << "no Create";
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Unable to read the file %1 for the blob detail").arg(missing)));
    ctrlsim::CBlob none;
    EXPECT_FALSE(sim->controller().blobs().find("tmp", "detail", none));
}

// A source the store could not give back, or one that does not read as its size, makes no BLOB.
TEST_F(SessionBlobs, ASourceTooLargeOrReadShortMakesNoBlob)
{
    struct Row
    {
        const char *name;
        qint64 size; // sparse; -1: a link to a file whose size says 0 while it reads its text
        QString logged;
    };
    const Row rows[] = {
        {"above-bound.log", qint64(Tesk::BLOB::MaxReadSize) + 1, QStringLiteral("bytes is larger than a blob can be")},
        {"huge.log", qint64(2560) * 1024 * 1024, QStringLiteral("bytes is larger than a blob can be")},
        {"status.log", -1, QStringLiteral("of the 0 bytes of the file")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const QString path = file(QLatin1String(r.name));
        if (r.size < 0) {
            ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/status"), path));
        } else {
            QFile source(path);
            ASSERT_TRUE(source.open(QIODevice::WriteOnly));
            ASSERT_TRUE(source.resize(r.size));
        }
        const int before = blobCommands();
        EXPECT_EQ(blob(QStringLiteral("--write --key big --namespace tmp -f ") + host(QLatin1String(r.name))), 1);
        QFile::remove(path);
        EXPECT_EQ(blobCommands(), before) << "no Create";
        EXPECT_TRUE(logged(
            QStringLiteral("[ERROR] Unable to read the file %1 for the blob big").arg(host(QLatin1String(r.name)))));
        EXPECT_FALSE(log->entries().filter(r.logged).isEmpty());
        ctrlsim::CBlob none;
        EXPECT_FALSE(sim->controller().blobs().find("tmp", "big", none));
    }
}

TEST_F(SessionBlobs, AReadThatCannotWriteItsTargetLeavesNothing)
{
    sim->controller().blobs().put("tmp", "conf", {1, 2, 3});
    // A regular file where the target's directory should be: nothing can be made below it.
    const QString blocker = file(QStringLiteral("blocker"));
    QFile b(blocker);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    b.close();
    EXPECT_EQ(blob(QStringLiteral("--read --key conf --namespace tmp -f ") + host(QStringLiteral("blocker/conf.json"))), 1);
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Unable to write to file")));
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("blocker")});

    EXPECT_EQ(blob(QStringLiteral("--read --key absent --namespace tmp -f ") + host(QStringLiteral("x"))), 1);
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("x"))));
}

} // namespace
