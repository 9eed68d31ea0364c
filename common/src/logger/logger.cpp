#include "logger/logger.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

class CLoggerPrivate
{
public:
    ~CLoggerPrivate() { qDeleteAll(files); }
    QHash<QString, QFile *> files;
    QMutex mutex;
};

CLogger::CLogger() : CLogger(QStringLiteral("General"), 0, true, 3) {}

CLogger::CLogger(const QString &name, int id, bool showSource, int layout)
    : m_name(name), m_id(id), m_layout(layout), m_showSource(showSource)
{
}

CLogger::~CLogger() { delete m_private; }

bool CLogger::initialize()
{
    if (!m_private)
        m_private = new CLoggerPrivate;
    return true;
}

QString CLogger::levelName(int level)
{
    switch (level) {
    case Info: return QStringLiteral("[INFO]");
    case Warn: return QStringLiteral("[WARN]");
    case Error: return QStringLiteral("[ERROR]");
    case Debug: return QStringLiteral("[DEBUG]");
    default: return QStringLiteral("UNKNOWN");
    }
}

void CLogger::log(const QString &logFile, int level, const char *sourceFile, int line, const QString &message, int)
{
    if ((level == Debug && !m_debug) || !m_private)
        return;
    QMutexLocker lock(&m_private->mutex);
    QFile *file = m_private->files.value(logFile);
    if (!file)
        return;
    QString source = m_showSource ? QStringLiteral("%1:%2").arg(QFileInfo(QString::fromUtf8(sourceFile)).fileName()).arg(line)
                                  : QString();
    QString entry = levelName(level) + QStringLiteral(" :: ")
                    + QLocale(QLocale::English).toString(QDateTime::currentDateTime(), QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"))
                    + (source.isEmpty() ? QString() : QStringLiteral(" :: [") + source + QStringLiteral("]"))
                    + QStringLiteral(" :: ") + message + QStringLiteral("\n\n");
    file->write(entry.toUtf8());
    file->flush();
}

bool CLogger::addLogFile(const QString &path, const QString &title)
{
    if (!m_private || m_private->files.contains(path))
        return false;
    auto *file = new QFile(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    m_private->files.insert(path, file);
    file->write((title + QStringLiteral("\n\n")).toUtf8());
    return true;
}

void CLogger::removeLogFile(const QString &path)
{
    if (m_private)
        delete m_private->files.take(path);
}

CLogger *&globalLogger()
{
    static CLogger *logger = nullptr;
    return logger;
}

QString &globalLogFilePath()
{
    static QString path;
    return path;
}
