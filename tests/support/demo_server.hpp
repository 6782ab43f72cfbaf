#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

#ifdef QUILL_DEMO_SERVER
namespace quill::test {

// The tools/ demo server on an ephemeral loopback port, stopped with the object.
class DemoServer {
public:
    explicit DemoServer(const std::vector<std::string>& options) {
        std::vector<std::string> args = {QUILL_DEMO_SERVER, "--port", "0", "--port-file", (dir_ / "port").string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << QUILL_DEMO_SERVER;
            return;
        }
        for (int i = 0; i < 200 && port_.empty(); ++i) {
            std::ifstream in(dir_ / "port");
            std::getline(in, port_);
            if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port_.empty()) ADD_FAILURE() << "demo server did not report its port";
    }
    ~DemoServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    const std::string& port() const { return port_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace quill::test
#endif
