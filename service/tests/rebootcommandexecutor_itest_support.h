// Shared by the reboot executor's tests: the host's uptime, its answers to the reboot request and
// the maintenance-mode query, and executors built as the factory builds them.
#pragma once

#include "deploy_itest_support.h"

#include "deploy/rebootcommandexecutor.h"

#include <memory>

namespace reboottest {

using namespace deploytest;

const QString kBootFormat = QStringLiteral("yyyyMMddhhmmss");
const QStringList kRebootCommand{"system", "shutdown", "reboot"};

class RebootTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        setSettings("RequestStatus", "InstalledPendingReboot");
        setRoot("Mode", "ondemand");
        setRoot("OperationRequestor", "OS Administrator");
    }

    // The Settings record holds this member (null: none) where the controller's checks would refuse
    // it; the run's copy from the controller fails, with nothing cached yet, so that the record stands.
    void setLocalSettings(const std::string &key, const Json::Value &value)
    {
        Json::Value s = record(kVYNSettingsData);
        if (value.isNull())
            s.removeMember(key);
        else
            s[key] = value;
        writeRecord(kVYNSettingsData, s);
        makeMetadata();
        service->script(script("GET", 500, 3, kSettings));
    }
    // The host was booted that long ago.
    void uptime(int seconds)
    {
        fakes->answer("esxcli", {"system", "stats", "uptime", "get"}, QByteArray::number(qint64(seconds) * 1000000));
    }
    QDateTime bootTime(int uptimeSeconds) const { return clock.now().addSecs(-uptimeSeconds); }
    void answerReboot(int code, const QByteArray &out = QByteArray(), const QByteArray &err = QByteArray())
    {
        fakes->answer("esxcli", kRebootCommand + QStringList{"*"}, out, code, err);
    }
    void answerMaintenanceMode(const QByteArray &text)
    {
        fakes->answer("esxcli", {"system", "maintenanceMode", "get"}, text);
    }
    // The argument vectors of the reboot requests the host got.
    QList<QStringList> rebootCalls() const
    {
        QList<QStringList> found;
        for (const QStringList &call : fakes->calls("esxcli")) {
            if (call.mid(0, 3) == kRebootCommand)
                found << call;
        }
        return found;
    }
    int maintenanceQueries() const
    {
        return int(fakes->calls("esxcli").count({"system", "maintenanceMode", "get"}));
    }

    std::unique_ptr<CRebootCommandExecutor> make(bool confirmation = false, bool taskQueue = false,
                                                 bool service = false, bool silent = false)
    {
        return std::make_unique<CRebootCommandExecutor>(service, silent, metadata.get(), confirmation, taskQueue);
    }
    // The messages the Settings PATCHes of the run carried, in order.
    QStringList patchedMessages() const
    {
        QStringList found;
        for (const auto &request : requestsAt("PATCH", kSettings)) {
            const Json::Value body = parsed(request.body);
            if (body.isMember("MessageID"))
                found << QString::fromStdString(body["MessageID"].asString());
        }
        return found;
    }
};

} // namespace reboottest
