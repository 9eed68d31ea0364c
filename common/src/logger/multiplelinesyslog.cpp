/*
 * Splits a text into lines and passes each to one process-wide function pointer, which
 * setSyslogFunction can swap atomically while other threads are logging.
 */
#include "logger/multiplelinesyslog.h"

#include <atomic>
#include <syslog.h>

namespace {

void systemSyslog(int priority, const char *line)
{
    ::syslog(priority, "%s", line);
}

std::atomic<SyslogFunction> &syslogFunction()
{
    static std::atomic<SyslogFunction> function{&systemSyslog};
    return function;
}

} // namespace

SyslogFunction setSyslogFunction(SyslogFunction function)
{
    return syslogFunction().exchange(function ? function : &systemSyslog);
}

void sendToSyslog(int priority, const QByteArray &line)
{
    syslogFunction().load()(priority, line.constData());
}

void MultipleLineSyslog(int priority, const QByteArray &text)
{
    if (text.size() > kMaxSyslogText) {
        sendToSyslog(LOG_ERR, QByteArray("MultipleLineSyslog received a message too large, max is ")
                                  + QByteArray::number(kMaxSyslogText) + " characters\n");
        return;
    }
    int start = 0;
    // For "a\nb" the first pass sends "a\n" and the second, finding no newline, sends "b"; a
    // newline at the very end starts no extra empty line.
    while (start < text.size()) {
        int end = text.indexOf('\n', start);
        int next = end < 0 ? text.size() : end + 1;
        sendToSyslog(priority, text.mid(start, next - start));
        start = next;
    }
}
