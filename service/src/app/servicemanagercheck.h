// The refusal of a null service manager, shared by the executors that hold one.
#pragma once

#include "app/nvtoolsservicemanager.h"

#include <stdexcept>

// The manager itself; std::runtime_error when it is null.
inline const CNVToolsServiceManagerSharedPtr &requireServiceManager(const CNVToolsServiceManagerSharedPtr &manager)
{
    if (!manager)
        throw std::runtime_error("Uninitialized pointer of type CNVToolsServiceManagerSharedPtr");
    return manager;
}
