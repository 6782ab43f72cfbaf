#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "render/scene_mesh.hpp"
#include "render/window_scene.hpp"
#include "world/chunk.hpp"

namespace quill::render {

// Chunk columns as they arrive from a server, turned into scene meshes between frames. Columns
// may be added from another thread (the one that talks to the server); everything else runs on
// the window's thread. Each poll meshes columns until its time budget is spent, at least one,
// so a burst of columns never holds up a frame for long. A column's mesh carries the column's
// id: when a neighbour arrives after it, it is meshed again (the faces and caves that were
// open towards the missing neighbour close) and the new mesh replaces the old one.
class WorldFeed final : public SceneFeed {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // The feed is complete once this many columns are meshed. Without it, once columns have
        // stopped arriving for `quiet_after`.
        std::optional<std::uint64_t> expected_columns;
        std::chrono::milliseconds quiet_after{2000};
        // Camera angles and distance in place of the ones chosen from the world's size.
        std::optional<CameraPose> camera;
    };

    explicit WorldFeed(Settings settings) : settings_(std::move(settings)) {}

    // Thread-safe.
    void add_column(world::ChunkColumn column);
    // Thread-safe: the session has ended. An error closes the window with it.
    void finish(Status outcome);
    // Thread-safe: how many columns the server is expected to send, when learnt later.
    void expect_columns(std::uint64_t columns);
    // Thread-safe: where the player is, in blocks (x, z). The camera starts looking at this spot
    // rather than at the first column's middle, when known before the first column is meshed.
    void set_spawn(double x, double z);

    Status poll(std::chrono::microseconds budget, std::vector<SceneMesh>& ready) override;
    bool complete() const override;
    bool take_home(CameraPose& pose) override;

    std::uint64_t meshed_columns() const { return meshed_; }

private:
    using Key = std::pair<std::int32_t, std::int32_t>;

    const world::ChunkColumn* find(std::int32_t x, std::int32_t z) const;
    CameraPose home_for(const world::ChunkColumn& first) const;
    static int surface_at(const world::ChunkColumn& column, int x, int z);

    Settings settings_;
    mutable std::mutex mutex_;
    std::deque<world::ChunkColumn> arrived_;          // guarded by mutex_
    std::optional<Status> outcome_;                   // guarded by mutex_
    std::optional<std::uint64_t> expected_;           // guarded by mutex_
    std::optional<Clock::time_point> last_arrival_;   // guarded by mutex_
    std::optional<std::pair<double, double>> spawn_;  // guarded by mutex_

    std::map<Key, world::ChunkColumn> columns_;
    std::deque<Key> to_mesh_;
    std::set<Key> queued_;              // the keys in to_mesh_
    std::map<Key, std::uint64_t> ids_;  // of the columns meshed at least once
    std::optional<Key> origin_;
    std::optional<CameraPose> home_;
    bool home_taken_ = false;
    std::uint64_t meshed_ = 0;
    Clock::duration mesh_time_{};  // what meshing a column recently took
    SceneMesher mesher_;
};

}  // namespace quill::render
