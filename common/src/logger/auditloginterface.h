// What the logger needs of the audit log that feeds the controller's blackbox. The audit log itself
// lives with the service and installs its factory at start; until then a logger has no audit log.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class CAuditLogInterface
{
public:
    using Factory = std::function<std::unique_ptr<CAuditLogInterface>()>;

    virtual ~CAuditLogInterface() = default;

    // True once the blackbox connection is set up; the logger hands nothing over before.
    virtual bool isInitialized() const = 0;
    // Sends a log text under a code type (1, 7 or 8); true when the blackbox took it.
    virtual bool writeText(const QString &text, int code) = 0;
    // One audit record to the blackbox and/or syslog (output mask bits 0 and 1).
    virtual bool writeRecord(const QString &text, int resultCode, const QString &baseText, bool appendResult,
                             int outputMask, int kind) = 0;

    // The factory every logger builds its audit log with; an empty one builds none.
    static void setFactory(Factory factory);
    static std::unique_ptr<CAuditLogInterface> create();
};
