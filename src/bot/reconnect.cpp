#include "bot/reconnect.hpp"

#include <algorithm>
#include <cmath>

namespace quill::bot {

Backoff::Duration Backoff::next(Duration connected_for, double random) {
    if (connected_for >= RESET_AFTER) base_ = FIRST;
    const Duration base = base_;
    base_ = std::min(base_ * 2, LONGEST);
    const double spread = 0.8 + 0.4 * std::clamp(random, 0.0, 1.0);
    return Duration(static_cast<Duration::rep>(std::llround(static_cast<double>(base.count()) * spread)));
}

}  // namespace quill::bot
