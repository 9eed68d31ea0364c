#include "hintent/chintent.h"

#include "global/global.h"
#include "hintent/crecordslock.h"
#include "logger/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The JSON reader's integer forms: integers beyond them were read as reals.
const qint64 kMinJsonInteger = -2147483639;
const qint64 kMaxJsonInteger = 4294967289;

void appendAscii(QString &out, const char *begin, const char *end) { out.append(QLatin1String(begin, int(end - begin))); }

void appendLongLong(QString &out, qlonglong value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    appendAscii(out, buffer, result.ptr);
}

// The shortest text that reads back to the same double; JSON cannot hold NaN or infinities.
void appendDouble(QString &out, double value)
{
    if (!std::isfinite(value)) {
        out.append(QLatin1String("null"));
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    appendAscii(out, buffer, result.ptr);
}

void appendBool(QString &out, bool value) { out.append(value ? QLatin1String("true") : QLatin1String("false")); }

QString doubleText(double value)
{
    QString text;
    appendDouble(text, value);
    return text;
}

bool needsEscape(ushort c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendEscaped(QString &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QChar *data = text.constData();
    const int size = text.size();
    int start = 0;
    for (int i = 0; i < size; ++i) {
        ushort c = data[i].unicode();
        if (!needsEscape(c))
            continue;
        out.append(data + start, i - start);
        start = i + 1;
        switch (c) {
        case '\\': out.append(QLatin1String("\\\\")); break;
        case '"': out.append(QLatin1String("\\\"")); break;
        case '\n': out.append(QLatin1String("\\n")); break;
        case '\r': out.append(QLatin1String("\\r")); break;
        case '\t': out.append(QLatin1String("\\t")); break;
        case '\b': out.append(QLatin1String("\\b")); break;
        case '\f': out.append(QLatin1String("\\f")); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            appendAscii(out, escape, escape + sizeof escape);
        }
        }
    }
    out.append(data + start, size - start);
}

// Most texts need no escape and go in with their quotes in one copy.
void appendQuoted(QString &out, const QString &text)
{
    const QChar *data = text.constData();
    const int size = text.size();
    if (std::none_of(data, data + size, [](QChar c) { return needsEscape(c.unicode()); })) {
        const int at = out.size();
        out.resize(at + size + 2);
        QChar *target = out.data() + at;
        target[0] = QLatin1Char('"');
        std::copy(data, data + size, target + 1);
        target[size + 1] = QLatin1Char('"');
        return;
    }
    out.append(QLatin1Char('"'));
    appendEscaped(out, text);
    out.append(QLatin1Char('"'));
}

template <class T, class Writer>
void appendList(QString &out, const QList<T> &list, Writer write)
{
    out.append(QLatin1Char('['));
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.append(QLatin1Char(','));
        write(out, list.at(i));
    }
    out.append(QLatin1Char(']'));
}

template <class T> const T &stored(const QVariant *v) { return *static_cast<const T *>(v->constData()); }

// Parses with the reader's default features (comments allowed); false for text that does not
// parse, including nesting deeper than the reader's limit, which it reports by an exception.
bool parseJson(const QByteArray &bytes, Json::Value &root)
{
    // One reader per thread: a parse starts from a clean state, whatever the last one did.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder.settings_["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    try {
        return reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &root, nullptr);
    } catch (const std::exception &) {
        return false;
    }
}

QString utf8Text(const Json::Value &value)
{
    const char *begin = nullptr;
    const char *end = nullptr;
    value.getString(&begin, &end);
    return QString::fromUtf8(begin, int(end - begin));
}

// A JSON integer within the reader's integer forms, as the agent reads numbers.
bool jsonInteger(const Json::Value &value, qlonglong &out)
{
    if (value.type() == Json::intValue) {
        out = value.asInt64();
        return out >= kMinJsonInteger && out <= kMaxJsonInteger;
    }
    if (value.type() == Json::uintValue) {
        out = qlonglong(value.asUInt64());
        return value.asUInt64() <= quint64(kMaxJsonInteger);
    }
    return false;
}

} // namespace

// ---- writer ----

QString CHIntent::toJsonText() const
{
    QString out;
    writeJson(out);
    return out;
}

void CHIntent::writeJson(QString &out) const
{
    out.append(QLatin1Char('{'));
    bool first = true;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const QVariant *v = it.value();
        const int type = v->userType();
        if (isReservedMember(it.key()) || (type == qMetaTypeId<HSharedPtr>() && !stored<HSharedPtr>(v)))
            continue;
        if (!first)
            out.append(QLatin1Char(','));
        first = false;
        appendQuoted(out, it.key());
        out.append(QLatin1Char(':'));
        switch (type) {
        case QMetaType::Bool: appendBool(out, stored<bool>(v)); break;
        case QMetaType::LongLong: appendLongLong(out, stored<qlonglong>(v)); break;
        case QMetaType::Double: appendDouble(out, stored<double>(v)); break;
        case QMetaType::QString: {
            const QString &text = stored<QString>(v);
            if (text.size() == 4 && text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
                out.append(QLatin1String("null"));
            else
                appendQuoted(out, text);
            break;
        }
        case QMetaType::QStringList: appendList(out, stored<QStringList>(v), appendQuoted); break;
        default:
            if (type == qMetaTypeId<IntList>()) {
                appendList(out, stored<IntList>(v), appendLongLong);
            } else if (type == qMetaTypeId<DoubleList>()) {
                appendList(out, stored<DoubleList>(v), appendDouble);
            } else if (type == qMetaTypeId<BoolList>()) {
                appendList(out, stored<BoolList>(v), appendBool);
            } else if (type == qMetaTypeId<HSharedPtr>()) {
                stored<HSharedPtr>(v)->writeJson(out);
            } else if (type == qMetaTypeId<HIntentList>()) {
                out.append(QLatin1Char('['));
                bool firstItem = true;
                for (const HSharedPtr &item : stored<HIntentList>(v)) {
                    if (!item)
                        continue;
                    if (!firstItem)
                        out.append(QLatin1Char(','));
                    firstItem = false;
                    item->writeJson(out);
                }
                out.append(QLatin1Char(']'));
            } else {
                out.append(QLatin1String("null"));
            }
        }
    }
    out.append(QLatin1Char('}'));
}

QString CHIntent::escapeJsonString(const QString &text)
{
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

// ---- reader ----

namespace {

// The member names this thread has read: every read of a record meets the same names again and
// shares their texts. Short names only, and a bounded number, whatever the files hold.
// Each key points into the bytes its entry holds.
const QString *knownName(const char *begin, const char *end)
{
    struct Known
    {
        QByteArray bytes;
        QString name;
    };
    const int kMaxNames = 4096;
    const int kMaxLength = 128;
    thread_local QHash<QLatin1String, Known> names;
    const int length = int(end - begin);
    if (length > kMaxLength)
        return nullptr;
    auto it = names.constFind(QLatin1String(begin, length));
    if (it == names.constEnd() && names.size() < kMaxNames) {
        Known known{QByteArray(begin, length), QString::fromUtf8(begin, length)};
        const QLatin1String key(known.bytes.constData(), length);
        it = names.insert(key, known);
    }
    return it == names.constEnd() ? nullptr : &it.value().name;
}

} // namespace

// Member names of one read. A name the thread keeps is shared from there; other names are shared
// within the objects of a list, which repeat them, and made as they come outside lists. The keys
// point into the JSON value being read, which outlives the read.
class CHIntent::CJsonNames
{
public:
    QString name(const char *begin, const char *end)
    {
        if (const QString *known = knownName(begin, end))
            return *known;
        if (m_listDepth == 0)
            return QString::fromUtf8(begin, int(end - begin));
        const QLatin1String key(begin, int(end - begin));
        auto it = m_names.find(key);
        if (it == m_names.end())
            it = m_names.insert(key, QString::fromUtf8(begin, int(end - begin)));
        return it.value();
    }
    void enterList() { ++m_listDepth; }
    void leaveList() { --m_listDepth; }

private:
    QHash<QLatin1String, QString> m_names;
    int m_listDepth = 0;
};

CHIntent *CHIntent::readJsonObject(const Json::Value &value, const QString &className, CJsonNames &names)
{
    CHIntent *object = createInstance(className, true);
    object->m_members.reserve(int(value.size()));
    for (auto it = value.begin(); it != value.end(); ++it) {
        const char *nameEnd = nullptr;
        const char *nameBegin = it.memberName(&nameEnd);
        const QString name = names.name(nameBegin, nameEnd);
        const Json::Value &member = *it;
        qlonglong integer;
        switch (member.type()) {
        case Json::nullValue: object->setString(name, QStringLiteral("null")); break;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            if (jsonInteger(member, integer))
                object->setLongLong(name, integer);
            else
                object->setDouble(name, member.asDouble());
            break;
        case Json::stringValue: object->setString(name, utf8Text(member)); break;
        case Json::booleanValue: object->setBool(name, member.asBool()); break;
        case Json::objectValue: object->adoptHIntent(name, HSharedPtr(readJsonObject(member, name, names))); break;
        case Json::arrayValue: object->readJsonArray(name, member, names); break;
        }
    }
    return object;
}

// Objects make a HINTENTLIST when they outnumber the texts, else the texts make a STRINGLIST;
// nulls and nested arrays are dropped.
void CHIntent::readJsonArray(const QString &name, const Json::Value &array, CJsonNames &names)
{
    QStringList texts;
    HIntentList objects;
    names.enterList();
    for (const Json::Value &item : array) {
        qlonglong integer;
        switch (item.type()) {
        case Json::objectValue: objects.append(HSharedPtr(readJsonObject(item, name, names))); break;
        case Json::stringValue: texts.append(utf8Text(item)); break;
        case Json::booleanValue: texts.append(item.asBool() ? QStringLiteral("true") : QStringLiteral("false")); break;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            texts.append(jsonInteger(item, integer) ? QString::number(integer) : doubleText(item.asDouble()));
            break;
        case Json::nullValue:
        case Json::arrayValue: break;
        }
    }
    names.leaveList();
    if (objects.size() > texts.size())
        adoptHIntentList(name, objects);
    else
        setStringList(name, texts);
}

HSharedPtr CHIntent::fromJsonValue(const Json::Value &value, const QString &className)
{
    if (!value.isObject())
        return HSharedPtr();
    CJsonNames names;
    return HSharedPtr(readJsonObject(value, className, names));
}

HSharedPtr CHIntent::fromJson(const QString &text)
{
    Json::Value root;
    if (text.isEmpty() || !parseJson(text.toUtf8(), root) || !root.isObject() || root.empty())
        return HSharedPtr();
    return fromJsonValue(root, QStringLiteral("anonymous"));
}

// ---- record files ----

QString CHIntent::jsonFilePath(const QString &name)
{
    return CGlobal::hostPath(QStringLiteral("/opt/vyn/vital/")) + name + QStringLiteral(".json");
}

namespace {

// Moves an unreadable record file out of the way under a name not yet taken, so that a default
// record saved in its place cannot overwrite what may still be recovered; an ERROR says why.
bool setAside(const QString &path, const QString &fault)
{
    QString aside = path + QStringLiteral(".corrupt");
    for (int n = 1; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".corrupt.") + QString::number(n);
    if (QFile::rename(path, aside)) {
        VYN_LOG(CLogger::Error, QStringLiteral("The record file %1 %2; it was set aside as %3").arg(path, fault, aside));
        return true;
    }
    VYN_LOG(CLogger::Error, QStringLiteral("The record file %1 %2 and could not be set aside").arg(path, fault));
    return false;
}

// Reads until the end of the file or until size bytes are in; the count read, -1 on an error.
qint64 readUpTo(int fd, char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

enum ReadResult { Read, Missing, Unread, TooLarge };

// A record file read whole in one open. A usual record fits the buffer and needs no allocation; a
// file larger than any record is refused before it is read.
class CRecordRead
{
public:
    ReadResult read(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? Missing : failed(path);
        struct stat info;
        ReadResult result = Unread;
        if (::fstat(fd, &info) == 0)
            result = info.st_size > CGlobal::kWholeFileLimit ? TooLarge : readAll(fd, info.st_size) ? Read : Unread;
        if (result == Unread)
            failed(path);
        ::close(fd);
        return result;
    }
    QByteArray &bytes() { return m_bytes; }

private:
    static ReadResult failed(const QString &path)
    {
        VYN_LOG(CLogger::Error, QStringLiteral("The record file %1 cannot be read: %2")
                                    .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return Unread;
    }

    bool readAll(int fd, qint64 size)
    {
        if (size < qint64(sizeof m_buffer)) {
            const qint64 n = readUpTo(fd, m_buffer, sizeof m_buffer);
            if (n < 0)
                return false;
            if (n < qint64(sizeof m_buffer)) {
                m_bytes = QByteArray::fromRawData(m_buffer, int(n));
                return true;
            }
            m_bytes = QByteArray(m_buffer, int(n));
        }
        return readRest(fd, size);
    }

    // Into allocated room, one byte more than expected, so that the end shows without growing it.
    bool readRest(int fd, qint64 size)
    {
        qint64 done = m_bytes.size();
        m_bytes.resize(int(qMax(size, done) + 1));
        for (;;) {
            const qint64 n = readUpTo(fd, m_bytes.data() + done, m_bytes.size() - done);
            if (n < 0)
                return false;
            done += n;
            if (done < m_bytes.size())
                break;
            if (done > CGlobal::kWholeFileLimit)
                return false;
            m_bytes.resize(int(2 * done));
        }
        m_bytes.resize(int(done));
        return true;
    }

    char m_buffer[16 * 1024];
    QByteArray m_bytes;
};

// Makes the bytes what a text-mode stream reads from them, in UTF-8: every CR dropped, a
// byte-order mark removed and a UTF-16 or UTF-32 text converted.
void readAsText(QByteArray &bytes)
{
    if (std::memchr(bytes.constData(), '\r', size_t(bytes.size())))
        bytes.replace("\r", "");
    if (const QTextCodec *codec = QTextCodec::codecForUtfText(bytes, nullptr))
        bytes = codec->toUnicode(bytes).toUtf8();
}

} // namespace

HSharedPtr CHIntent::loadFromJsonFile(const QString &name, bool &ok)
{
    RecordLoad outcome = RecordAbsent;
    HSharedPtr record = loadFromJsonFile(name, outcome);
    ok = outcome == RecordLoaded;
    return record;
}

namespace {

// A record that is no record: set aside by a holder of the records lock, whose load is the read
// after any writer's rename; anyone else leaves the file to it.
CHIntent::RecordLoad unusable(const QString &path, const QString &fault)
{
    if (!CRecordsLock::isHeldByThisThread())
        return CHIntent::RecordAbsent;
    return setAside(path, fault) ? CHIntent::RecordAbsent : CHIntent::RecordUnreadable;
}

} // namespace

HSharedPtr CHIntent::loadFromJsonFile(const QString &name, RecordLoad &outcome)
{
    outcome = RecordAbsent;
    const QString path = jsonFilePath(name);
    CRecordRead file;
    switch (file.read(path)) {
    case Missing:
        return HSharedPtr();
    case Unread:
        outcome = RecordUnreadable;
        return HSharedPtr();
    case TooLarge:
        outcome = unusable(path, QStringLiteral("is larger than any record"));
        return HSharedPtr();
    case Read:
        break;
    }
    QByteArray &bytes = file.bytes();
    readAsText(bytes);
    if (bytes.isEmpty())
        return HSharedPtr();
    Json::Value root;
    if (!parseJson(bytes, root) || !root.isObject()) {
        outcome = unusable(path, QStringLiteral("is not a JSON object"));
        return HSharedPtr();
    }
    outcome = RecordLoaded;
    return fromJsonValue(root, QStringLiteral("anonymous"));
}

void CHIntent::saveToJsonFile(const HSharedPtr &object, const QString &name, bool &ok)
{
    ok = false;
    if (!object)
        return;
    const QString path = jsonFilePath(name);
    // Room for a usual record, so that the text is not copied while it grows.
    QString text;
    text.reserve(8192);
    object->writeJson(text);
    const QByteArray bytes = text.toUtf8();
    VYN_LOG(CLogger::Info, QStringLiteral("Writing to Metadata in File: %1").arg(path));
    ok = CGlobal::writeFileAtomically(bytes, path);
    if (!ok)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to write the record file %1").arg(path));
}

bool CHIntent::removeJsonFile(const QString &name) { return CGlobal::removeFile(jsonFilePath(name)); }
