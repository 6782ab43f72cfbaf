#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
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
        // The server's log lines (how each client left, batches acknowledged) go to a file.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log_path = (dir_ / "server.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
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
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    const std::string& port() const { return port_; }

    // The server stops answering (its process is stopped): connections stay open, nothing comes.
    void stop_answering() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }

    // What the server has logged so far, waiting up to two seconds for `line` to appear in it.
    std::string log_with(const std::string& line) const {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            std::ifstream in(dir_ / "server.log");
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (text.find(line) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return text;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace quill::test
#endif
