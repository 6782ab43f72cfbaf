#include "render/world_feed.hpp"

#include <algorithm>
#include <cmath>

#include "render/block_colors.hpp"

namespace quill::render {

void WorldFeed::add_column(world::ChunkColumn column) {
    const std::lock_guard lock(mutex_);
    arrived_.push_back(std::move(column));
    last_arrival_ = Clock::now();
}

void WorldFeed::finish(Status outcome) {
    const std::lock_guard lock(mutex_);
    if (!outcome_) outcome_ = std::move(outcome);
}

void WorldFeed::expect_columns(std::uint64_t columns) {
    const std::lock_guard lock(mutex_);
    if (!settings_.expected_columns) expected_ = columns;
}

const world::ChunkColumn* WorldFeed::find(std::int32_t x, std::int32_t z) const {
    const auto it = columns_.find({x, z});
    return it == columns_.end() ? nullptr : &it->second;
}

void WorldFeed::set_spawn(double x, double z) {
    const std::lock_guard lock(mutex_);
    spawn_ = {x, z};
}

// The height of the top of the highest drawn block at (x, z) of the column; 0 when none.
int WorldFeed::surface_at(const world::ChunkColumn& column, int x, int z) {
    const auto colors = state_colors();
    for (int y = static_cast<int>(16 * column.sections.size()) - 1; y >= 0; --y) {
        if (state_color(colors, column.block_at(x, y, z)).a != 0) return y + 1;
    }
    return 0;
}

// Above the player's spawn (or, not knowing it, the first column's middle) at the height of the
// highest drawn block there, from far enough to see the area the server is expected to send.
CameraPose WorldFeed::home_for(const world::ChunkColumn& first) const {
    std::uint64_t expected = 1;
    std::optional<std::pair<double, double>> spawn;
    {
        const std::lock_guard lock(mutex_);
        expected = settings_.expected_columns.value_or(expected_.value_or(25));
        spawn = spawn_;
    }
    CameraPose pose{.focus = {8, static_cast<float>(surface_at(first, 8, 8)), 8}};
    if (spawn && std::isfinite(spawn->first) && std::isfinite(spawn->second) && std::abs(spawn->first) < 3e7 &&
        std::abs(spawn->second) < 3e7) {
        const auto bx = static_cast<std::int64_t>(std::floor(spawn->first));
        const auto bz = static_cast<std::int64_t>(std::floor(spawn->second));
        const auto cx = static_cast<std::int32_t>(bx >> 4);
        const auto cz = static_cast<std::int32_t>(bz >> 4);
        const world::ChunkColumn* below = find(cx, cz);
        const float surface =
            below != nullptr
                ? static_cast<float>(surface_at(*below, static_cast<int>(bx & 15), static_cast<int>(bz & 15)))
                : pose.focus[1];
        pose.focus = {static_cast<float>(spawn->first - 16.0 * origin_->first), surface,
                      static_cast<float>(spawn->second - 16.0 * origin_->second)};
    }
    const float width = 16 * std::sqrt(static_cast<float>(std::max<std::uint64_t>(expected, 1)));
    pose.distance = std::clamp(width * 1.1F, 40.0F, 1500.0F);
    if (settings_.camera) {
        pose.yaw = settings_.camera->yaw;
        pose.pitch = settings_.camera->pitch;
        pose.distance = settings_.camera->distance;
    }
    return pose;
}

Status WorldFeed::poll(std::chrono::microseconds budget, std::vector<SceneMesh>& ready) {
    const auto deadline = Clock::now() + budget;
    std::deque<world::ChunkColumn> arrived;
    {
        const std::lock_guard lock(mutex_);
        if (outcome_ && !*outcome_) return *outcome_;
        arrived.swap(arrived_);
    }
    auto queue = [this](const Key& key) {
        if (queued_.insert(key).second) to_mesh_.push_back(key);
    };
    for (world::ChunkColumn& column : arrived) {
        const Key key{column.x, column.z};
        if (!origin_) origin_ = key;
        // A column sent again replaces the one held; it is meshed again with the rest.
        columns_.insert_or_assign(key, std::move(column));
        queue(key);
        // Neighbours meshed without it are meshed again, after what is new.
        for (const Key& beside : {Key{key.first + 1, key.second}, Key{key.first - 1, key.second},
                                  Key{key.first, key.second + 1}, Key{key.first, key.second - 1}}) {
            if (ids_.contains(beside)) queue(beside);
        }
    }
    if (!home_ && origin_) home_ = home_for(columns_.at(*origin_));

    // A column is started only when it is likely to be done within the budget (at least one
    // is meshed each poll, so a slow machine still makes progress).
    bool first = true;
    while (!to_mesh_.empty() && (first || Clock::now() + mesh_time_ <= deadline)) {
        first = false;
        const auto started = Clock::now();
        const Key key = to_mesh_.front();
        to_mesh_.pop_front();
        queued_.erase(key);
        const world::ChunkColumn* column = find(key.first, key.second);
        if (column == nullptr) continue;
        const ColumnNeighbours neighbours{
            .east = find(key.first + 1, key.second),
            .west = find(key.first - 1, key.second),
            .south = find(key.first, key.second + 1),
            .north = find(key.first, key.second - 1),
        };
        SceneMesh mesh = mesher_.mesh(*column, neighbours, origin_->first, origin_->second);
        const auto [known, first_time] = ids_.try_emplace(key, ids_.size() + 1);
        mesh.id = known->second;
        ready.push_back(std::move(mesh));
        // Counted once per column, however often it is meshed again.
        if (first_time) ++meshed_;
        // The cost of the next one: the recent average, the latest column weighing a quarter.
        const auto took = Clock::now() - started;
        mesh_time_ = mesh_time_ == Clock::duration::zero() ? took : (mesh_time_ * 3 + took) / 4;
    }
    return {};
}

bool WorldFeed::complete() const {
    if (!to_mesh_.empty()) return false;
    const std::lock_guard lock(mutex_);
    if (!arrived_.empty()) return false;
    const auto expected = settings_.expected_columns ? settings_.expected_columns : expected_;
    if (expected) return meshed_ >= *expected;
    return meshed_ > 0 && last_arrival_ && Clock::now() - *last_arrival_ >= settings_.quiet_after;
}

bool WorldFeed::take_home(CameraPose& pose) {
    if (!home_ || home_taken_) return false;
    home_taken_ = true;
    pose = *home_;
    return true;
}

}  // namespace quill::render
