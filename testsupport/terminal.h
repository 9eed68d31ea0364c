// Runs with a given standard input: a pipe fed with text, or a pseudo-terminal that answers prompts.
#pragma once

#include "consoleoutput.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

// The action with standard input reading the given text; what it writes to standard output.
inline QByteArray consoleWithInput(const QByteArray &input, const std::function<void()> &action)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return "<no pipe>";
    if (::write(ends[1], input.constData(), size_t(input.size())) != input.size())
        return "<input not written>";
    ::close(ends[1]);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    const QByteArray output = standardOutputOf(action);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return output;
}

// The program run on a pseudo-terminal: each answer is typed once the output shows the prompt
// before it. Its exit status, -1 when it did not exit; what it wrote goes to terminal.
inline int runOnTerminal(const std::string &program, const QStringList &words,
                         const QList<QPair<QByteArray, QByteArray>> &answers, QByteArray &terminal)
{
    std::vector<std::string> arguments{program};
    for (const QString &word : words)
        arguments.push_back(word.toStdString());
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (child < 0)
        return -1;
    terminal.clear();
    int next = 0;
    int from = 0;
    for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 120000) > 0;) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        terminal.append(buffer, int(n));
        const int at = next < answers.size() ? terminal.indexOf(answers[next].first, from) : -1;
        if (at >= 0) {
            if (::write(master, answers[next].second.constData(), size_t(answers[next].second.size())) < 0)
                break;
            from = at + answers[next].first.size();
            ++next;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

