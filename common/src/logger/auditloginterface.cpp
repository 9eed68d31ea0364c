/*
 * Keeps one process-wide audit log factory behind a mutex and builds audit logs with it.
 */
#include "logger/auditloginterface.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex &factoryMutex()
{
    static QMutex mutex;
    return mutex;
}

CAuditLogInterface::Factory &installedFactory()
{
    static CAuditLogInterface::Factory factory;
    return factory;
}

} // namespace

void CAuditLogInterface::setFactory(Factory factory)
{
    QMutexLocker lock(&factoryMutex());
    installedFactory() = std::move(factory);
}

std::unique_ptr<CAuditLogInterface> CAuditLogInterface::create()
{
    // The factory is copied under the lock but called after it, so it may itself call setFactory()
    // without a deadlock.
    Factory factory;
    {
        QMutexLocker lock(&factoryMutex());
        factory = installedFactory();
    }
    return factory ? factory() : nullptr;
}
