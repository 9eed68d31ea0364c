// An on-demand run for the terminal tests: the application object runs the command line this
// program is given and its result is the exit status. Waits pass at once; logs go
// to the log files of the host root and the controller's blackbox, syslog nowhere.
#include "hostcrypto.h"

#include "app/nvtoolsapplication.h"
#include "global/clock.h"
#include "global/global.h"
#include "logger/multiplelinesyslog.h"
#include "platform/auditlog.h"
#include "quibchannel.h"

#include <atomic>
#include <chrono>

namespace {

class CSkippedSleeps : public CClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int) override {}
};

// The channel's waits pass at once and move its clock on.
class CSkippedChannelSleeps : public nvsrv::ChannelClock
{
public:
    uint64_t NowMs() override
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + m_skipped;
    }
    void SleepMs(uint32_t ms) override { m_skipped += ms; }

private:
    std::atomic<uint64_t> m_skipped{0};
};

} // namespace

int main(int argc, char **argv)
{
    setSyslogFunction([](int, const char *) {});
    CAuditLogInterface::setFactory([] { return std::make_unique<CAuditLog>(); });
    CGlobal::initLogging(QStringLiteral("vyn"));
    CSkippedSleeps clock;
    CClock::setInstance(&clock);
    CSkippedChannelSleeps channelClock;
    nvsrv::SetChannelClock(&channelClock);
    if (loadHostLibcrypto() != 0)
        return 254;
    int result = 255;
    {
        CNVTOOLSApplication application(argc, argv, false, true, false);
        result = application.runOnDemandCommand();
    }
    CGlobal::closeLogs();
    nvsrv::SetChannelClock(nullptr);
    CClock::setInstance(nullptr);
    return result;
}
