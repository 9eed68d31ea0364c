// Syslog output of the logger: one syslog call per line, the text always passed as data.
#pragma once

#include <QByteArray>

// The longest text MultipleLineSyslog sends, in bytes.
constexpr int kMaxSyslogText = 1500;

// Sends a text one line per call (each line with its newline); a text over kMaxSyslogText bytes is
// refused with one LOG_ERR line, an empty text sends nothing.
void MultipleLineSyslog(int priority, const QByteArray &text);

// The call that hands one line to syslog. The default is syslog(3) with the format "%s"; tests
// install their own to see the lines. Null puts the default back; the previous one is returned.
using SyslogFunction = void (*)(int priority, const char *line);
SyslogFunction setSyslogFunction(SyslogFunction function);
void sendToSyslog(int priority, const QByteArray &line);
