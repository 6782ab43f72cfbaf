#pragma once

#include <chrono>

namespace quill::bot {

// How long a bot waits before joining again after a disconnect or a kick: 1, 2, 4 … 60 s, each
// spread by ±20 % so that bots thrown out together do not all come back in the same second; a
// stay of a minute or more starts the series again.
class Backoff {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration FIRST{1000};
    static constexpr Duration LONGEST{60'000};
    // A stay at least this long counts as a success.
    static constexpr Duration RESET_AFTER{60'000};

    // The wait after a connection that lasted `connected_for`; `random` is uniform in [0, 1).
    Duration next(Duration connected_for, double random);

private:
    Duration base_ = FIRST;
};

}  // namespace quill::bot
