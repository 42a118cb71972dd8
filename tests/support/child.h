// Runs a piece of code in a forked child whose standard output and error are
// pipes, to observe code that ends the process (fatal errors) from a test.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace child_detail {

inline std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace child_detail

// Runs body in a child process; the child exits 0 when body returns. The
// result holds the exit status (-1 when killed by a signal) and the output.
inline process_result run_in_child(const std::function<void()>& body)
{
    int po[2], pe[2];
    process_result r;
    if (pipe(po) != 0)
        return r;
    if (pipe(pe) != 0) {
        close(po[0]);
        close(po[1]);
        return r;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        close(po[0]);
        close(pe[0]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(po[1]);
    close(pe[1]);
    // Stderr first: the code under test writes little to stdout.
    r.err = child_detail::drain(pe[0]);
    r.out = child_detail::drain(po[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(po[0]);
    close(pe[0]);
    return r;
}

// The message a fatal error printed ("error: " and the newline removed), or
// a description of what happened instead when body did not end the run with
// status 1 and one error line.
inline std::string fatal_message(const std::function<void()>& body)
{
    process_result r = run_in_child(body);
    const std::string prefix = "error: ";
    if (r.status != 1)
        return "<exit status " + std::to_string(r.status) + ">";
    if (r.err.compare(0, prefix.size(), prefix) != 0 || r.err.empty() || r.err.back() != '\n')
        return "<stderr: " + r.err + ">";
    return r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
}
