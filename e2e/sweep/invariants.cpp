// The checks of the invariants the harness owns: the record files' versions and readability (4),
// the host outside the program's paths (6) and the state a run converges to (5).
#include "harness.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace sweep {

namespace {

QJsonObject readJson(const QString &path, bool *ok = nullptr)
{
    QFile file(path);
    QJsonParseError error{};
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
    if (ok)
        *ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

bool isSqlite(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(16) == QByteArray("SQLite format 3", 16);
}

bool sqliteIntact(const QString &path)
{
    sqlite3 *db = nullptr;
    bool intact = false;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            intact = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))) == "ok";
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return intact;
}

QStringList filesBelow(const QString &directory)
{
    QStringList files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QString shortText(const QJsonValue &value)
{
    const QString text = value.isUndefined() ? QStringLiteral("(none)")
                         : value.isString()  ? QLatin1Char('"') + value.toString() + QLatin1Char('"')
                         : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    return text.size() > 80 ? text.left(77) + QStringLiteral("...") : text;
}

// LastOperationTime, which the program stamps from its clock, mirrors the controller's member: after a
// lost write of a newer stamp the next read brings the record back to the controller's earlier one,
// which loses nothing the run did. A return to a value that is no stamp (its default "None") still counts.
bool earlierClockStamp(const QString &name, const QJsonValue &value)
{
    return name == QLatin1String("LastOperationTime")
           && QDateTime::fromString(value.toString(), Qt::ISODate).isValid();
}

} // namespace

struct CRecordWatch::CWatch
{
    int inotify = -1;
    int stopPipe[2] = {-1, -1};
    QMap<int, QString> directories; // by watch descriptor
    std::mutex mutex;
    QMap<QString, QList<QJsonObject>> versions;
    std::thread thread;

    void add(const QString &directory)
    {
        const int wd = inotify_add_watch(inotify, directory.toLocal8Bit().constData(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
        if (wd >= 0)
            directories.insert(wd, directory);
    }
    void note(const QString &path)
    {
        if (!path.endsWith(QLatin1String(".json")))
            return;
        bool ok = false;
        const QJsonObject body = readJson(path, &ok);
        std::lock_guard<std::mutex> lock(mutex);
        QList<QJsonObject> &seen = versions[path];
        if (ok && (seen.isEmpty() || seen.last() != body))
            seen.append(body);
    }
    // Reads the events there are; false once the stop pipe is readable.
    bool drain(int timeoutMs)
    {
        pollfd fds[2] = {{inotify, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0)
            return true;
        if (fds[0].revents & POLLIN)
            readEvents();
        return !(fds[1].revents & POLLIN);
    }
    void readEvents()
    {
        alignas(inotify_event) char buffer[16384];
        const ssize_t length = ::read(inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (!event->len || !directories.contains(event->wd))
                continue;
            const QString path = directories.value(event->wd) + QLatin1Char('/') + QString::fromLocal8Bit(event->name);
            if (event->mask & IN_ISDIR)
                add(path);
            else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                note(path);
        }
    }
};

CRecordWatch::CRecordWatch(const QStringList &directories) : m_watch(std::make_unique<CWatch>())
{
    m_watch->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (::pipe2(m_watch->stopPipe, O_CLOEXEC) != 0 || m_watch->inotify < 0)
        ADD_FAILURE() << "no inotify watch";
    for (const QString &directory : directories) {
        m_watch->add(directory);
        QDirIterator it(directory, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            m_watch->add(it.next());
        for (const QString &file : filesBelow(directory))
            m_watch->note(file);
    }
    CWatch *watch = m_watch.get();
    m_watch->thread = std::thread([watch] {
        while (watch->drain(-1)) {
        }
    });
}

CRecordWatch::~CRecordWatch()
{
    stop();
    ::close(m_watch->inotify);
    ::close(m_watch->stopPipe[0]);
    ::close(m_watch->stopPipe[1]);
}

CRecordWatch::Versions CRecordWatch::stop()
{
    if (m_watch->thread.joinable()) {
        [[maybe_unused]] const ssize_t n = ::write(m_watch->stopPipe[1], "x", 1);
        m_watch->thread.join();
        m_watch->readEvents(); // what came last
    }
    std::lock_guard<std::mutex> lock(m_watch->mutex);
    return m_watch->versions;
}

QSet<QString> returningMembers(const QMap<QString, QList<QJsonObject>> &versions, QMap<QString, QString> &descriptions)
{
    QSet<QString> found;
    for (auto file = versions.begin(); file != versions.end(); ++file) {
        QSet<QString> names;
        for (const QJsonObject &version : file.value())
            for (const QString &name : version.keys())
                names.insert(name);
        for (const QString &name : names) {
            QList<QJsonValue> sequence;
            for (const QJsonObject &version : file.value()) {
                const QJsonValue value = version.value(name);
                if (sequence.isEmpty() || sequence.last() != value)
                    sequence.append(value);
            }
            for (int i = 2; i < sequence.size(); ++i) {
                if (!sequence.mid(0, i - 1).contains(sequence[i]) || earlierClockStamp(name, sequence[i]))
                    continue;
                const QString key = QFileInfo(file.key()).fileName() + QLatin1Char(' ') + name;
                found.insert(key);
                descriptions.insert(key, QStringLiteral("record %1 member %2 went back to an earlier value: %3 -> %4")
                                             .arg(QFileInfo(file.key()).fileName(), name, shortText(sequence[i - 1]),
                                                  shortText(sequence[i])));
                break;
            }
        }
    }
    return found;
}

QStringList unreadableRecords(const QStringList &directories)
{
    QStringList broken;
    for (const QString &directory : directories) {
        for (const QString &file : filesBelow(directory)) {
            bool ok = true;
            if (file.endsWith(QLatin1String(".json")))
                readJson(file, &ok);
            else if (isSqlite(file))
                ok = sqliteIntact(file);
            if (!ok)
                broken << file;
        }
    }
    return broken;
}

CSnapshot::CSnapshot(const QString &root, const QStringList &allowed)
{
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        const QFileInfo info = it.fileInfo();
        // An allowed path's directories are made with it.
        const bool inside = std::any_of(allowed.begin(), allowed.end(), [&relative, &info](const QString &a) {
            return relative == a || relative.startsWith(a + QLatin1Char('/'))
                   || (info.isDir() && !info.isSymLink() && a.startsWith(relative + QLatin1Char('/')));
        });
        if (inside)
            continue;
        // A directory's time moves with what is made inside it, which may be allowed.
        m_entries.insert(relative, info.isSymLink() ? QStringLiteral("link ") + info.symLinkTarget()
                                   : info.isDir()   ? QStringLiteral("directory")
                                                    : QStringLiteral("file %1 %2").arg(info.size()).arg(
                                                        info.lastModified().toMSecsSinceEpoch()));
    }
}

QStringList CSnapshot::changesSince(const CSnapshot &before) const
{
    QStringList changes;
    for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
        if (!before.m_entries.contains(entry.key()))
            changes << QStringLiteral("made /") + entry.key();
        else if (before.m_entries.value(entry.key()) != entry.value())
            changes << QStringLiteral("changed /") + entry.key();
    }
    for (auto entry = before.m_entries.begin(); entry != before.m_entries.end(); ++entry) {
        if (!m_entries.contains(entry.key()))
            changes << QStringLiteral("removed /") + entry.key();
    }
    return changes;
}

namespace {

// Members that differ from one fault-free run to the next: times and dates, ETags, the ids, tokens
// and key pass phrases the controller or the agent make up afresh, and counters of attempts.
bool variesByRun(const QString &name)
{
    static const QRegularExpression varying(
        QStringLiteral("time|date|etag|token|session|uuid|nonce|passphrase|count$|attempt"),
        QRegularExpression::CaseInsensitiveOption);
    return varying.match(name).hasMatch();
}

void flatten(const QString &path, const QJsonValue &value, QMap<QString, QJsonValue> &members)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto member = object.begin(); member != object.end(); ++member) {
            if (!variesByRun(member.key()))
                flatten(path + QLatin1Char('/') + member.key(), member.value(), members);
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            flatten(path + QStringLiteral("[%1]").arg(i), array[i], members);
    } else {
        members.insert(path, value);
    }
}

void compare(const QString &kind, const QMap<QString, QJsonObject> &seen, const QMap<QString, QJsonObject> &expected,
             QStringList &out)
{
    QMap<QString, QJsonValue> seenMembers, expectedMembers;
    for (auto it = seen.begin(); it != seen.end(); ++it)
        flatten(it.key(), it.value(), seenMembers);
    for (auto it = expected.begin(); it != expected.end(); ++it)
        flatten(it.key(), it.value(), expectedMembers);
    QSet<QString> names;
    for (const QString &name : seenMembers.keys() + expectedMembers.keys())
        names.insert(name);
    QStringList sorted = names.values();
    std::sort(sorted.begin(), sorted.end());
    for (const QString &name : sorted) {
        const QJsonValue a = seenMembers.value(name, QJsonValue(QJsonValue::Undefined));
        const QJsonValue b = expectedMembers.value(name, QJsonValue(QJsonValue::Undefined));
        if (a != b)
            out << QStringLiteral("%1 %2 is %3 where the fault-free run has %4").arg(kind, name, shortText(a), shortText(b));
    }
}

} // namespace

QStringList differences(const CState &seen, const CState &expected)
{
    QStringList out;
    compare(QStringLiteral("record"), seen.records, expected.records, out);
    compare(QStringLiteral("resource"), seen.resources, expected.resources, out);
    return out;
}

} // namespace sweep
