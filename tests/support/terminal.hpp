#pragma once

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quill::test {

// A program started on a new pseudo-terminal as its controlling terminal (standard input,
// output and error all on it), as a user's shell would start it.
struct TerminalProgram {
    pid_t pid = -1;   // -1 when it could not be started
    int master = -1;  // what the terminal shows is read here, typing is written here
    int slave = -1;   // the program's side, kept open for checks of its settings
};

inline TerminalProgram start_on_terminal(std::vector<std::string> args) {
    TerminalProgram program;
    if (::openpty(&program.master, &program.slave, nullptr, nullptr, nullptr) != 0) return program;
    // Built before the fork: the child only execs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    program.pid = ::fork();
    if (program.pid == 0) {
        ::setsid();
        ::ioctl(program.slave, TIOCSCTTY, 0);
        ::dup2(program.slave, 0);
        ::dup2(program.slave, 1);
        ::dup2(program.slave, 2);
        ::close(program.master);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return program;
}

}  // namespace quill::test
