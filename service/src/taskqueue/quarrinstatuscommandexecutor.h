// STATUS while a controller-queued update is active: the queue's and the repository's state.
#pragma once

#include "deploy/statuscommandexecutor.h"

class CQuarrinStatusCommandExecutor : public CStatusCommandExecutor
{
public:
    using CStatusCommandExecutor::CStatusCommandExecutor;
};
