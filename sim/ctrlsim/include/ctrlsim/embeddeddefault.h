// The simulator as its executable serves it: the controller with its channel nodes, the Redfish
// service behind the BLOB tunnel and on an HTTPS face on a free loopback port, an empty update task
// queue, an appliance request not yet initialised, and the SMBIOS table that names the HTTPS face,
// all under the host root. A scenario's "resources" (Redfish bodies with their "@odata.id") replace
// or add resources, its "hostMedia" section (hostmedia.h) shows the virtual media to the host, its
// "taskQueue" (whole members) fills the update task queue, its "taskQueueFaults" fail reads of it,
// and "deleteNoContent": true answers every successful DELETE with 204 and no body.
#pragma once

#include "ctrlsim/httpsserver.h"
#include "ctrlsim/redfishservice.h"
#include "ctrlsim/simulator.h"
#include "ctrlsim/taskqueue.h"

#include <json/json.h>

#include <memory>
#include <string>

namespace ctrlsim {

class CEmbeddedDefault
{
public:
    explicit CEmbeddedDefault(CConfig config = CConfig());
    ~CEmbeddedDefault();
    CEmbeddedDefault(const CEmbeddedDefault &) = delete;
    CEmbeddedDefault &operator=(const CEmbeddedDefault &) = delete;

    // Writes the HTTPS face's certificate and the SMBIOS table, starts the nodes and the face.
    bool start(std::string *error);
    // Keeps at most that many of the latest packets and requests in each log; 0 (the default): all.
    void setLogLimit(size_t limit);

    CSimulator &simulator() { return m_simulator; }
    CRedfishService &service() { return m_service; }
    CTaskQueue &taskQueue() { return m_queue; }
    int httpsPort() const { return m_https ? m_https->port() : 0; }
    // The controller's state (BLOBs, blackbox records, ...) with the Redfish service's under "redfish".
    Json::Value state();

    // Where the SMBIOS table lies below the host root.
    static const char kSmbiosPath[];

private:
    bool startHttps(std::string *error);
    // HTTPS requests count among the controller's served requests, so that its numbered faults reach them.
    CHttpAnswer answerHttps(const CHttpRequestSeen &request);

    CSimulator m_simulator;
    CRedfishService m_service;
    CTaskQueue m_queue;
    std::unique_ptr<CHttpsServer> m_https;
    size_t m_logLimit = 0;
};

// An SMBIOS table file whose one record, a Redfish host interface, names 127.0.0.1 and the port.
bool writeSmbiosTable(const std::string &path, int port);

} // namespace ctrlsim
