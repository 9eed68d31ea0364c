// Shared by the status report's and STATUS's tests: the agent's records alike on the controller
// and in the local files, the inventory record, the appliance's request, the controller's clock,
// and the report's console output compared with golden files.
#pragma once

#include "deploy_itest_support.h"

#include "deploy/report.h"

namespace reporttest {

using namespace deploytest;

const char kDateTimePath[] = "/redfish/v1/Managers/1/DateTime";
const char kCertificateAuthentication[] = "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication";
// The controller's clock in the fixtures.
const char kNow[] = "2026-06-01T12:00:00+00:00";

class ReportTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        rootMembers["OperationRequestor"] = "OS Administrator";
        rootMembers["Mode"] = "autostage";
        rootMembers["PollingIntervalInMinutes"] = 5;
        settingsMembers["OperationMode"] = "Online";
        settingsMembers["EnableTeskQueuedUpdates"] = false;
        settingsMembers["RequestStatus"] = "Idle";
        store();
        setControllerTime(kNow);
    }

    void setControllerTime(const std::string &dateTime)
    {
        Json::Value clock = service->resource(kDateTimePath);
        clock["DateTime"] = dateTime;
        service->putResource(clock);
    }
    void setInventory(const Json::Value &record) { writeRecord(kSystemInventory, record); }
    // The appliance's request on the controller, with or without both Downgrade and Rewrite.
    void setApplianceRequest(bool downgradeAndRewrite, const std::string &installState = "Staged")
    {
        seedAppliance(appliance(installState, false, downgradeAndRewrite));
        zep->invalidateNamespace(QStringLiteral("NvServerSettings"));
    }
    void setSchedule(const std::string &dateTime, const std::string &status)
    {
        settingsMembers["Schedule"]["DateTime"] = dateTime;
        settingsMembers["Schedule"]["ScheduleStatus"] = status;
        store();
    }
    // An additional-message entry.
    static Json::Value message(const std::string &id, const std::vector<std::string> &arguments = {})
    {
        Json::Value m(Json::objectValue);
        m["MessageID"] = id;
        m["MessageArgs"] = Json::Value(Json::arrayValue);
        for (const std::string &argument : arguments)
            m["MessageArgs"].append(argument);
        return m;
    }
    void setMessages(const std::vector<Json::Value> &entries)
    {
        settingsMembers["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
        for (const Json::Value &entry : entries)
            settingsMembers["AdditionalMessageIDs"].append(entry);
        store();
    }

    // The report on the console; its output is kept.
    QString report(bool bootEnvironment = false)
    {
        CReport r(metadata.get(), QString(), false);
        console = QString::fromUtf8(standardOutputOf([&] { r.generateReport(bootEnvironment); }));
        return console;
    }
    // The report's console lines that start with the label, its padding dots included.
    QString valueOf(const QString &label) const
    {
        for (const QString &line : console.split(QLatin1Char('\n')))
            if (line.startsWith(label + QLatin1Char('.')) || line.startsWith(label + QStringLiteral(": ")))
                return line.mid(line.indexOf(QStringLiteral(": ")) + 2).trimmed();
        return QStringLiteral("<absent>");
    }
    static QString golden(const QString &name)
    {
        QFile file(QStringLiteral(VYN_TEST_FIXTURES "/report/") + name + QStringLiteral(".txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<no golden>");
    }
};

} // namespace reporttest
