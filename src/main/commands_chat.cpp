#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "auth/join_policy.hpp"
#include "auth/profile_keys.hpp"
#include "main/commands.hpp"
#include "main/signals.hpp"
#include "net/event_loop.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"
#include "protocol/chat.hpp"
#include "protocol/session.hpp"

namespace quill::cli {

namespace {

namespace play = protocol::play;
using Clock = std::chrono::steady_clock;

// After the last line of a closed input is sent, the answer is waited for this long at most.
constexpr auto ANSWER_WAIT = std::chrono::seconds(2);
// Answers that pause this long are taken as complete.
constexpr auto ANSWER_PAUSE = std::chrono::milliseconds(250);

struct ChatOptions {
    JoinOptions join;
    bool json = false;
};

class ChatConsole final : public protocol::SessionObserver {
public:
    ChatConsole(net::EventLoop& loop, auth::JoinPolicy& policy, bool json)
        : loop_(loop), policy_(policy), json_(json) {}

    void attach(protocol::SessionRun& run) { run_ = &run; }

    Status on_join_needed(std::string_view server_hash) override { return policy_.on_encryption_request(server_hash); }
    void on_play_login(const play::Login& login) override {
        secure_chat_ = login.enforces_secure_chat;
        in_world_ = true;
        loop_.post([this] { flush(); });
    }
    void on_chat(const protocol::ChatLine& line) override {
        if (json_) {
            platform::json::Ordered o = platform::json::Ordered::object();
            o["kind"] = line.kind;
            o["sender"] = line.sender.empty() ? platform::json::Ordered(nullptr) : platform::json::Ordered(line.sender);
            o["text"] = line.text;
            o["component"] = platform::json::Ordered(line.component);
            print_report(platform::json::compact(o));
        } else {
            print_line(line.text);
        }
        if (last_sent_) {
            last_answer_ = Clock::now();
            schedule_finish();
        }
    }
    void on_chat_error(const Error& error) override { print_diagnostic("chat: " + error.chain()); }
    void on_death(std::string_view) override {
        // As the game's client does once its death screen is closed.
        send(play::ClientCommand{play::ClientCommand::PERFORM_RESPAWN});
    }
    void on_disconnect(std::string_view reason) override { print_diagnostic(fmt::format("disconnected: {}", reason)); }

    // A line of input: chat, or a command when it starts with '/'.
    void line(std::string text) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) return;
        pending_.push_back(std::move(text));
        flush();
    }

    // The input has ended: leave once what is pending went out and was answered (or the wait passed).
    void input_ended() {
        input_ended_ = true;
        flush();
    }

private:
    template <class T>
    void send(const T& packet) {
        if (run_ != nullptr) run_->send(T::ID, play::encode(packet).bytes());
    }

    void flush() {
        if (!in_world_ || run_ == nullptr) return;
        while (!pending_.empty()) {
            std::string text = std::move(pending_.front());
            pending_.pop_front();
            if (text.front() == '/') {
                if (auto sent = run_->send_command(std::string_view(text).substr(1)); !sent) {
                    print_diagnostic(fmt::format("not sent: {}", sent.error().chain()));
                    continue;
                }
                last_sent_ = Clock::now();
                continue;
            }
            if (auto refusal = protocol::chat_refusal(text)) {
                print_diagnostic(fmt::format("not sent: {}", *refusal));
                continue;
            }
            if (secure_chat_ && !run_->signs_chat()) {
                // The server would refuse an unsigned message; say so here instead.
                print_diagnostic(
                    "not sent: the server enforces secure chat and quill has no profile key to sign messages with");
                continue;
            }
            if (auto chatted = run_->send_chat(text); !chatted) {
                print_diagnostic(fmt::format("not sent: {}", chatted.error().chain()));
                continue;
            }
            last_sent_ = Clock::now();
        }
        schedule_finish();
    }

    // Once the input has ended and all of it went out: leave when the answers to the last line
    // sent have paused, or ANSWER_WAIT after it at the latest (at once when nothing was sent).
    void schedule_finish() {
        if (!input_ended_ || !pending_.empty()) return;
        if (!last_sent_) {
            finish_at(Clock::now());
            return;
        }
        auto when = *last_sent_ + ANSWER_WAIT;
        if (last_answer_ && *last_answer_ >= *last_sent_) when = std::min(when, *last_answer_ + ANSWER_PAUSE);
        finish_at(std::max(when, Clock::now()));
    }

    void finish_at(Clock::time_point when) {
        if (finish_timer_) loop_.cancel(*finish_timer_);
        finish_timer_ = loop_.at(when, [this] {
            finish_timer_.reset();
            if (run_ != nullptr) run_->stop();
        });
    }

    net::EventLoop& loop_;
    auth::JoinPolicy& policy_;
    bool json_ = false;
    protocol::SessionRun* run_ = nullptr;
    bool in_world_ = false;
    bool secure_chat_ = false;
    bool input_ended_ = false;
    std::optional<Clock::time_point> last_sent_;
    std::optional<Clock::time_point> last_answer_;
    std::deque<std::string> pending_;
    std::optional<net::EventLoop::TimerId> finish_timer_;
};

// Standard input cut into lines for the console: watched on the loop when it can be (a terminal,
// a pipe), read whole at once when it cannot (a regular file, which is never "not ready").
class InputLines {
public:
    InputLines(net::EventLoop& loop, ChatConsole& console) : loop_(loop), console_(console) {
        if (loop_.watch(STDIN_FILENO, EPOLLIN, [this](std::uint32_t) { read_some(); })) {
            watched_ = true;
            // The terminal's file description is shared with the shell: its flags are put back.
            flags_ = ::fcntl(STDIN_FILENO, F_GETFL);
            if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK);
            return;
        }
        while (!ended_) read_some();
    }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;
    ~InputLines() {
        if (watched_) loop_.forget(STDIN_FILENO);
        if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_);
    }

private:
    // A line longer than this is cut: chat holds far less, and a command at most 32,767 characters.
    static constexpr std::size_t MAX_LINE = 65536;

    void read_some() {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            end();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                console_.line(std::exchange(partial_, {}));
            } else if (partial_.size() < MAX_LINE) {
                partial_ += buf[i];
            }
        }
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        if (watched_) {
            loop_.forget(STDIN_FILENO);
            watched_ = false;
        }
        if (!partial_.empty()) console_.line(std::exchange(partial_, {}));
        console_.input_ended();
    }

    net::EventLoop& loop_;
    ChatConsole& console_;
    bool watched_ = false;
    bool ended_ = false;
    int flags_ = -1;  // standard input's, before it was made non-blocking
    std::string partial_;
};

Status run_chat(const ChatOptions& options) {
    auto policy = QUILL_TRY(join_policy(options.join));
    auto endpoint = QUILL_TRY(login_endpoint(options.join.address, options.join.port, options.join.port_typed));
    net::EventLoop loop;
    ChatConsole console(loop, policy, options.json);
    auto run_options = staying_session(endpoint, policy);
    run_options.chat_keys = chat_keys(policy);
    std::optional<Status> outcome;
    protocol::SessionRun run(loop, nullptr, console, run_options, [&](Result<protocol::PlayLoginReport> report) {
        if (report) {
            outcome = Status{};
        } else {
            outcome = std::unexpected(std::move(report.error()));
        }
    });
    console.attach(run);
    SignalWatch signals(loop, {SIGINT, SIGTERM}, [&run](int) { run.stop(); });
    InputLines input(loop, console);
    QUILL_TRY(loop.run_until([&] { return outcome.has_value(); }));
    QUILL_TRY(std::move(*outcome));
    return policy.after_login();
}

}  // namespace

protocol::SessionRun::Options staying_session(const protocol::Endpoint& endpoint, const auth::JoinPolicy& policy) {
    // A stay without end: the run ends by input, a signal, the script or the server.
    constexpr auto FOREVER = std::chrono::hours(24 * 365 * 100);
    protocol::SessionRun::Options options;
    options.host = endpoint.host;
    options.port = endpoint.port;
    options.start = {policy.account().name, policy.account().uuid};
    options.rule = {.columns = 0, .duration = FOREVER};
    options.decode_columns = false;
    options.translations = &chat_translations();
    return options;
}

std::optional<protocol::ChatKeys> chat_keys(const auth::JoinPolicy& policy) {
    const auto& account = policy.account();
    if (!std::holds_alternative<auth::Microsoft>(account.kind)) return std::nullopt;
    auto keys = auth::fetch_profile_keys(account.access_token);
    if (!keys) {
        print_diagnostic(fmt::format("chat keys: {}; chat goes unsigned", keys.error().chain()));
        return std::nullopt;
    }
    return protocol::ChatKeys{std::move(keys->private_key), std::move(keys->public_key), std::move(keys->key_signature),
                              keys->expires_at_ms};
}

const protocol::Translations& chat_translations() {
    static const protocol::Translations translations = [] {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return protocol::builtin_translations();
        const auto jar = std::filesystem::path(home) / ".minecraft" / "versions" / "1.21.1" / "1.21.1.jar";
        auto found = protocol::jar_translations(jar);
        if (!found) {
            print_diagnostic(fmt::format("chat texts: {}; using the built-in ones", found.error().chain()));
            return protocol::builtin_translations();
        }
        return found->value_or(protocol::builtin_translations());
    }();
    return translations;
}

void add_chat(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "chat", "进服聊天：打印聊天消息，把标准输入的每行作为聊天或命令发送", run_chat);
    add_join_options(command, options.join);
    command->add_flag("--json", options.json, "每条消息输出一个 JSON 对象");
}

}  // namespace quill::cli
