#include "app/commandexecutor.h"

#include "global/global.h"
#include "logger/logger.h"

#include <stdexcept>

CCommandExecutor::CCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface)
    : m_runningAsService(runningAsService), m_silent(silent), m_metadataInterface(metadataInterface)
{
}

CCommandExecutor::~CCommandExecutor() = default;

void CCommandExecutor::setOverrideFlag(bool) {}

void CCommandExecutor::setParameterList(HIntentList) {}

void CCommandExecutor::setIsRebootAllowedFlag(bool) {}

bool CCommandExecutor::isRebootDetected()
{
    return false;
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

namespace {

// The log level and audit mask of a message kind; false for a kind that is not logged.
bool logLevelOfKind(int kind, int auditTargets, int &level, int &targets)
{
    switch (kind) {
    case CCommandExecutor::KindInfo:
        level = CLogger::Info;
        targets = auditTargets;
        return true;
    case CCommandExecutor::KindError:
        level = CLogger::Error;
        targets = 0;
        return true;
    case CCommandExecutor::KindWarn:
        level = CLogger::Warn;
        targets = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

void CCommandExecutor::displayAndLog(const QString &message, bool simplify, bool newline, int kind, int auditTargets)
{
    if (message.isEmpty())
        return;
    const QString text = simplify ? message.simplified() : message;
    if (!m_runningAsService && !m_silent)
        CGlobal::printMessage(text, newline);
    int level = 0;
    int targets = 0;
    if (!logLevelOfKind(kind, auditTargets, level, targets))
        return;
    if (CLogger *logger = globalLogger())
        logger->log(globalLogFilePath(), level, __FILE__, __LINE__, text, targets);
}
