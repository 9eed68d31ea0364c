#include "app/standincommandexecutor.h"

namespace {
const int kDefaultResult = 1;
}

CStandInCommandExecutor::CStandInCommandExecutor(bool runningAsService, bool silent,
                                                 CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

int CStandInCommandExecutor::execute()
{
    displayAndLog(QStringLiteral("Command not supported"), true, true, KindError, 0);
    const auto found = results().find(std::type_index(typeid(*this)));
    return found == results().end() ? kDefaultResult : found->second;
}

void CStandInCommandExecutor::resetResults()
{
    results().clear();
}

std::unordered_map<std::type_index, int> &CStandInCommandExecutor::results()
{
    static std::unordered_map<std::type_index, int> table;
    return table;
}
