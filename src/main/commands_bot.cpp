/*
 * Runs the `bot` command: a Lua script playing one player on a server. run_bot resolves the join
 * policy and endpoint, builds a Bot on one event loop, loads the script with the actions it may
 * call and runs the loop until the Bot records an outcome. Bot observes the session: it passes
 * session events to the script, drives a 50 ms tick while in the world and the timers the script
 * asks for, and after a kick or disconnect either finishes or, with --reconnect, waits a backoff
 * and joins again. SIGINT and SIGTERM call leave().
 */
#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <fmt/core.h>

#include "auth/join_policy.hpp"
#include "bot/bot_script.hpp"
#include "bot/reconnect.hpp"
#include "main/commands.hpp"
#include "main/signals.hpp"
#include "net/event_loop.hpp"
#include "platform/safe_text.hpp"
#include "platform/try.hpp"
#include "protocol/chat.hpp"
#include "protocol/session.hpp"

namespace quill::cli {

namespace {

namespace play = protocol::play;
using Clock = std::chrono::steady_clock;

// 50 ms between on_tick calls, twenty per second.
constexpr auto TICK = std::chrono::milliseconds(50);

struct BotOptions {
    JoinOptions join;
    std::string script;
    bool reconnect = false;
    bool no_respawn = false;
};

// One bot: its script, the session it is in (joined again after a kick with --reconnect) and the
// timers the script set.
class Bot final : public protocol::SessionObserver {
public:
    // options and policy are kept by reference, so they must outlive the Bot, as the locals of
    // run_bot do.
    Bot(net::EventLoop& loop, const BotOptions& options, auth::JoinPolicy& policy, protocol::Endpoint endpoint)
        : loop_(loop), options_(options), policy_(policy), endpoint_(std::move(endpoint)) {}

    // Must run before join(): every event handler calls script_, which is set only here; the chat
    // keys are fetched once and reused for every rejoin.
    Status load() {
        keys_ = chat_keys(policy_);
        bot::BotActions actions;
        actions.chat = [this](std::string text) {
            // Between sessions run_ is null, so chat from the script is dropped; a failed send is
            // only logged.
            if (!run_) return;
            if (auto chatted = run_->send_chat(text); !chatted) print_diagnostic("chat: " + chatted.error().chain());
        };
        // Signed as the game's client signs commands with message arguments, when the bot has a key.
        actions.command = [this](std::string text) {
            if (!run_) return;
            if (auto sent = run_->send_command(text); !sent) print_diagnostic("command: " + sent.error().chain());
        };
        actions.respawn = [this] { send(play::ClientCommand{play::ClientCommand::PERFORM_RESPAWN}); };
        // The flag is set at once so an ending already under way schedules no rejoin; leave()
        // itself is posted to the loop instead of running inside the script's call.
        actions.leave = [this] {
            left_for_good_ = true;
            loop_.post([this] { leave(); });
        };
        actions.position = [this] { return position_; };
        actions.name = [this] { return policy_.account().name; };
        actions.log = [](std::string_view text) { print_line(fmt::format("[bot] {}", text)); };
        // Delays are truncated to whole milliseconds, e.g. 1.5 s gives 1500 ms; a later after()
        // with the same ref overwrites the stored id, and the entry is erased when the timer
        // fires, before the script runs.
        actions.after = [this](double seconds, int ref) {
            const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
            const auto id = loop_.after(delay, [this, ref] {
                timers_.erase(ref);
                script_->run_timer(ref);
            });
            timers_[ref] = id;
        };
        modruntime::ModLimits limits;
        limits.exit_on_overrun = true;
        script_ = QUILL_TRY(bot::BotScript::load(options_.script, std::move(actions), limits));
        return {};
    }

    void join() {
        // Cleared so a kick reason from the previous session is not taken for this one's end.
        reason_.reset();
        auto run_options = staying_session(endpoint_, policy_);
        run_options.chat_keys = keys_;
        // Lets ended() tell the backoff how long this session lasted.
        joined_at_ = Clock::now();
        // The outcome is handled after the session's own call returns: handling it drops the session.
        run_ = std::make_unique<protocol::SessionRun>(
            loop_, nullptr, *this, run_options, [this](Result<protocol::PlayLoginReport> report) {
                Status status;
                if (!report) status = std::unexpected(std::move(report.error()));
                // A failed report becomes an error Status, a good one stays success; either way
                // ended() runs on a later loop turn.
                loop_.post([this, status = std::move(status)]() mutable { ended(std::move(status)); });
            });
    }

    // Ends for good: the session leaves in order, no new join starts.
    void leave() {
        left_for_good_ = true;
        // A rejoin is pending only while no session exists, so the outcome is set to success here,
        // otherwise run_until would never see one.
        if (rejoin_timer_) {
            loop_.cancel(*rejoin_timer_);
            rejoin_timer_.reset();
            outcome_ = Status{};
        }
        // With a session up, the outcome waits for ended(), which will not rejoin because
        // left_for_good_ is set.
        if (run_) run_->stop();
    }

    const std::optional<Status>& outcome() const { return outcome_; }

    // The session's events, handed to the script.
    Status on_join_needed(std::string_view server_hash) override { return policy_.on_encryption_request(server_hash); }
    void on_play_login(const play::Login&) override {
        // in_world_ is checked again in the posted task: if the session ended in between, ended()
        // cleared it and the script gets no on_join.
        in_world_ = true;
        // After the session has taken the packet: only then is it in the world and sends.
        loop_.post([this] {
            if (!in_world_) return;
            script_->on_join();
            // The tick chain starts only for scripts that want ticks.
            if (script_->wants_ticks()) tick_timer_ = loop_.after(TICK, [this] { tick(); });
        });
    }
    void on_position(const play::SynchronizePlayerPosition& position) override {
        // Each update is merged into the last known position, which is nullopt before the first.
        position_ = play::position_after(position_, position);
    }
    void on_chat(const protocol::ChatLine& line) override { script_->on_chat(line); }
    void on_chat_error(const Error& error) override { print_diagnostic("chat: " + error.chain()); }
    void on_health(float health, std::int32_t food) override { script_->on_health(health, food); }
    void on_death(std::string_view text) override {
        script_->on_death(text);
        // The respawn is sent after the script saw the death, unless --no-respawn leaves it to
        // bot.respawn().
        if (!options_.no_respawn) send(play::ClientCommand{play::ClientCommand::PERFORM_RESPAWN});
    }
    void on_respawn() override { script_->on_respawn(); }
    // Only stored: ended() uses it to tell a kick from a lost connection.
    void on_disconnect(std::string_view reason) override { reason_ = std::string(reason); }

private:
    template <class T>
    void send(const T& packet) {
        // Packets sent while there is no session are dropped.
        if (run_) run_->send(T::ID, play::encode(packet).bytes());
    }

    void tick() {
        // Cleared first because this timer has fired; once out of the world the chain stops.
        tick_timer_.reset();
        if (!in_world_) return;
        script_->on_tick();
        tick_timer_ = loop_.after(TICK, [this] { tick(); });
    }

    void ended(Status status) {
        // Ticks are stopped and the session dropped before the outcome is decided; a session that
        // ended well finishes the bot even with --reconnect.
        in_world_ = false;
        if (tick_timer_) loop_.cancel(*tick_timer_);
        tick_timer_.reset();
        run_.reset();
        if (status) {
            outcome_ = Status{};
            return;
        }
        // A disconnect reason from the server means a kick; otherwise the error chain is handed to
        // the script.
        if (reason_) {
            script_->on_kick(*reason_);
        } else {
            script_->on_disconnect(status.error().chain());
        }
        if (!options_.reconnect || left_for_good_) {
            outcome_ = std::move(status);
            return;
        }
        const auto stayed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined_at_);
        // The time stayed and a uniform draw in [0, 1) pick the wait from the backoff, which the
        // help gives as 1, 2, 4… up to 60 s.
        const auto wait = backoff_.next(stayed, std::uniform_real_distribution<double>(0, 1)(random_));
        print_diagnostic(fmt::format("{}; joining again in {:.1f} s", status.error().message(),
                                     std::chrono::duration<double>(wait).count()));
        // join() runs from the loop after the wait; leave() can cancel the timer meanwhile.
        rejoin_timer_ = loop_.after(wait, [this] {
            rejoin_timer_.reset();
            join();
        });
    }

    net::EventLoop& loop_;
    const BotOptions& options_;
    auth::JoinPolicy& policy_;
    protocol::Endpoint endpoint_;
    std::unique_ptr<bot::BotScript> script_;
    std::unique_ptr<protocol::SessionRun> run_;
    std::optional<std::array<double, 3>> position_;
    std::optional<std::string> reason_;
    // Script timer refs to loop timer ids.
    std::map<int, net::EventLoop::TimerId> timers_;
    std::optional<net::EventLoop::TimerId> tick_timer_;
    std::optional<net::EventLoop::TimerId> rejoin_timer_;
    bot::Backoff backoff_;
    // Seeded from random_device for each Bot, so the jitter differs between runs.
    std::mt19937_64 random_{std::random_device{}()};
    Clock::time_point joined_at_;
    bool in_world_ = false;
    bool left_for_good_ = false;
    // Set once the bot is done; run_bot's loop runs until it has a value.
    std::optional<Status> outcome_;
    std::optional<protocol::ChatKeys> keys_;
};

Status run_bot(const BotOptions& options) {
    // Sign-in and address lookup happen before the loop exists, so their failures return before
    // any connection.
    auto policy = QUILL_TRY(join_policy(options.join));
    auto endpoint = QUILL_TRY(login_endpoint(options.join.address, options.join.port, options.join.port_typed));
    net::EventLoop loop;
    Bot bot(loop, options, policy, endpoint);
    QUILL_TRY(bot.load());
    // Signals call leave(), so an interrupt ends the session in order.
    SignalWatch signals(loop, {SIGINT, SIGTERM}, [&bot](int) { bot.leave(); });
    bot.join();
    QUILL_TRY(loop.run_until([&] { return bot.outcome().has_value(); }));
    // The loop stopped because an outcome exists: success or the last session's error.
    return *bot.outcome();
}

}  // namespace

void add_bot(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "bot", "运行 Lua 脚本控制的机器人", run_bot);
    add_join_options(command, options.join);
    // ExistingFile rejects a missing script at parse time, before any sign-in.
    command->add_option("--script", options.script, "机器人脚本（Lua）")->required()->check(CLI::ExistingFile);
    command->add_flag("--reconnect", options.reconnect, "断开或被踢后等待 1、2、4…60 秒再进服");
    command->add_flag("--no-respawn", options.no_respawn, "死亡后不自动重生（由脚本调用 bot.respawn()）");
}

}  // namespace quill::cli
