#include "net/stream.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/cipher.hpp"
#include "net/connector.hpp"
#include "net/socket.hpp"
#include "platform/try.hpp"

namespace quill::net {

namespace {

using Clock = EventLoop::Clock;
// Reads per readiness event before other streams get their turn.
constexpr int READS_PER_TURN = 4;
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;

}  // namespace

Stream::Stream(EventLoop& loop, Handler& handler) : loop_(loop), handler_(handler) {}

Stream::~Stream() {
    connector_.reset();
    if (own_resolver_) loop_.remove_source(*own_resolver_);
    if (fd_ >= 0) {
        loop_.forget(fd_);
        ::close(fd_);
    }
    for (auto timer : {idle_timer_, deadline_timer_, drain_timer_, resolve_timer_}) {
        if (timer) loop_.cancel(*timer);
    }
}

void Stream::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                     Resolver* resolver) {
    host_ = host;
    port_ = port;
    connect_timeout_ = timeout;
    connect_started_ = Clock::now();
    if (auto numeric = numeric_address(host, port)) {
        connect_to({*numeric});
        return;
    }
    if (resolver == nullptr) {
        auto created = Resolver::create(dns_servers_setting());
        if (!created) {
            end(wrap(std::move(created.error()), "connect {}:{}", host_, port_));
            return;
        }
        own_resolver_ = std::make_unique<Resolver>(std::move(*created));
        loop_.add_source(*own_resolver_);
        resolver = own_resolver_.get();
    }
    // The resolver may outlive the stream; its answer is then dropped.
    resolver->query_addresses(host, port,
                              [this, alive = std::weak_ptr<char>(alive_)](Result<std::vector<SocketAddress>> answer) {
                                  if (alive.expired() || closed_) return;
                                  if (!answer) {
                                      end(wrap(std::move(answer.error()), "connect {}:{}", host_, port_));
                                      return;
                                  }
                                  // Outside the resolver's own processing.
                                  loop_.post([this, alive, addresses = std::move(*answer)]() mutable {
                                      if (!alive.expired() && !closed_) connect_to(std::move(addresses));
                                  });
                              });
    // The look-up shares the whole time-out with the connect.
    resolve_timer_ = loop_.at(connect_started_ + timeout, [this] {
        resolve_timer_.reset();
        if (fd_ < 0 && !connector_) {
            end(wrap(Error(ErrorKind::TimedOut, timed_out_text(connect_timeout_)), "connect {}:{}", host_, port_));
        }
    });
}

void Stream::connect_to(std::vector<SocketAddress> addresses) {
    if (resolve_timer_) {
        loop_.cancel(*resolve_timer_);
        resolve_timer_.reset();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_ - (Clock::now() - connect_started_));
    connector_ =
        std::make_unique<Connector>(loop_, std::move(addresses), std::max(left, std::chrono::milliseconds(1)),
                                    [this](Result<Connector::Connected> connected) {
                                        // The connector is in its own report: it is dropped after it.
                                        loop_.post([connector = std::shared_ptr<Connector>(std::move(connector_))] {});
                                        if (!connected) {
                                            end(wrap(std::move(connected.error()), "connect {}:{}", host_, port_));
                                            return;
                                        }
                                        if (auto adopted = adopt(connected->fd); !adopted) {
                                            end(wrap(std::move(adopted.error()), "connect {}:{}", host_, port_));
                                            return;
                                        }
                                        if (own_resolver_) {
                                            loop_.remove_source(*own_resolver_);
                                            own_resolver_.reset();
                                        }
                                        handler_.on_connected();
                                    });
}

Status Stream::adopt(int fd) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_error(error));
    }
    fd_ = fd;
    if (auto watched = loop_.watch(fd_, EPOLLIN, [this](std::uint32_t events) { on_events(events); }); !watched) {
        ::close(fd_);
        fd_ = -1;
        return watched;
    }
    last_received_ = Clock::now();
    arm_idle_timer();
    if (out_pos_ < out_.size()) schedule_flush();
    return {};
}

void Stream::set_compression(Compression compression) {
    compression_ = compression;
    splitter_.set_compression(compression);
}

bool Stream::encrypted() const { return splitter_.decrypting(); }

void Stream::send(std::int32_t id, std::span<const std::uint8_t> body) {
    if (closed_ || closing_) return;
    Bytes frame = encode_frame(id, body, compression_);
    send_raw(frame);
}

void Stream::send_raw(std::span<const std::uint8_t> bytes) {
    if (closed_ || closing_) return;
    const std::size_t start = out_.size();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // The cipher runs in stream order, so sealing at queue time keeps earlier frames as they were.
    if (writer_cipher_) writer_cipher_->apply(std::span(out_).subspan(start));
    schedule_flush();
}

Status Stream::enable_encryption(std::span<const std::uint8_t> secret) {
    if (splitter_.decrypting()) return fail("encryption already enabled");
    auto writer = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Encrypt));
    QUILL_TRY(splitter_.enable_decryption(secret));
    writer_cipher_ = std::make_unique<Cfb8>(std::move(writer));
    return {};
}

void Stream::set_idle_timeout(std::optional<std::chrono::milliseconds> timeout) {
    idle_timeout_ = timeout;
    if (idle_timer_) {
        loop_.cancel(*idle_timer_);
        idle_timer_.reset();
    }
    arm_idle_timer();
}

void Stream::arm_idle_timer() {
    if (!idle_timeout_ || fd_ < 0 || closed_ || idle_timer_) return;
    idle_timer_ = loop_.at(last_received_ + *idle_timeout_, [this] {
        idle_timer_.reset();
        idle_check();
    });
}

// Re-armed from the last byte rather than on every read: one timer per stream, moved lazily.
void Stream::idle_check() {
    if (!idle_timeout_ || closed_) return;
    if (Clock::now() - last_received_ >= *idle_timeout_) {
        end(std::unexpected(Error(ErrorKind::TimedOut, timed_out_text(*idle_timeout_))));
        return;
    }
    arm_idle_timer();
}

void Stream::set_deadline(std::optional<Clock::time_point> deadline, std::string message) {
    if (deadline_timer_) {
        loop_.cancel(*deadline_timer_);
        deadline_timer_.reset();
    }
    deadline_message_ = std::move(message);
    if (!deadline || closed_) return;
    deadline_timer_ = loop_.at(*deadline, [this] {
        deadline_timer_.reset();
        end(std::unexpected(Error(ErrorKind::TimedOut, deadline_message_)));
    });
}

void Stream::schedule_flush() {
    if (flush_posted_ || fd_ < 0 || want_write_) return;
    flush_posted_ = true;
    loop_.post([this, alive = std::weak_ptr<char>(alive_)] {
        if (alive.expired()) return;
        flush_posted_ = false;
        flush();
    });
}

void Stream::flush() {
    if (fd_ < 0 || closed_) return;
    while (out_pos_ < out_.size()) {
        const ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL);
        if (n > 0) {
            out_pos_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!want_write_) {
                want_write_ = true;
                (void)loop_.change(fd_, EPOLLIN | EPOLLOUT);
            }
            return;
        }
        end(std::unexpected(n == 0 ? Error(ErrorKind::Closed, "failed to write whole buffer") : system_error(errno)));
        return;
    }
    out_.clear();
    out_pos_ = 0;
    if (want_write_) {
        want_write_ = false;
        (void)loop_.change(fd_, EPOLLIN);
    }
    if (closing_ && !shut_down_) shut_down_sending();
}

void Stream::on_events(std::uint32_t events) {
    if ((events & EPOLLOUT) != 0) flush();
    if (closed_) return;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) receive();
}

void Stream::receive() {
    for (int reads = 0; reads < READS_PER_TURN && !closed_; ++reads) {
        const auto room = splitter_.receive_buffer();
        ssize_t n;
        do {
            n = ::recv(fd_, room.data(), room.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            end(std::unexpected(system_error(errno)));
            return;
        }
        if (n == 0) {
            if (closing_) {
                end({});
            } else {
                end(fail(ErrorKind::Closed, "failed to fill whole buffer"));
            }
            return;
        }
        last_received_ = Clock::now();
        bytes_received_ += static_cast<std::uint64_t>(n);
        if (closing_) {
            // Draining: what the peer still sends is read and dropped.
            drained_ += static_cast<std::size_t>(n);
            if (drained_ >= DRAIN_LIMIT) end({});
            continue;
        }
        splitter_.received(static_cast<std::size_t>(n));
        while (!closed_ && !closing_) {
            auto packet = splitter_.next();
            if (!packet) {
                end(std::unexpected(std::move(packet.error())));
                return;
            }
            if (!packet->has_value()) break;
            if (auto handled = handler_.on_packet(packet->value()); !handled && !closed_) {
                end(std::move(handled));
                return;
            }
        }
    }
}

void Stream::abort(Error why) { end(std::unexpected(std::move(why))); }

void Stream::close_gracefully(std::chrono::milliseconds drain_time) {
    if (closed_ || closing_) return;
    if (fd_ < 0) {
        end({});
        return;
    }
    closing_ = true;
    for (auto* timer : {&idle_timer_, &deadline_timer_}) {
        if (*timer) loop_.cancel(**timer);
        timer->reset();
    }
    drain_timer_ = loop_.after(drain_time, [this] {
        drain_timer_.reset();
        end({});
    });
    flush();
}

void Stream::shut_down_sending() {
    shut_down_ = true;
    ::shutdown(fd_, SHUT_WR);
}

void Stream::end(Status outcome) {
    if (closed_) return;
    closed_ = true;
    connector_.reset();
    if (fd_ >= 0) {
        loop_.forget(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    for (auto* timer : {&idle_timer_, &deadline_timer_, &drain_timer_, &resolve_timer_}) {
        if (*timer) loop_.cancel(**timer);
        timer->reset();
    }
    if (own_resolver_) {
        loop_.remove_source(*own_resolver_);
        // Dropped after this turn: the end may come from inside one of its answers.
        loop_.post([resolver = std::shared_ptr<Resolver>(std::move(own_resolver_))] {});
    }
    out_.clear();
    out_pos_ = 0;
    splitter_.clear();
    handler_.on_closed(outcome);
}

}  // namespace quill::net
