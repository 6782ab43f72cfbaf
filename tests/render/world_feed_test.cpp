#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "render/world_feed.hpp"

namespace {

using namespace std::chrono_literals;
using quill::render::CameraPose;
using quill::render::SceneMesh;
using quill::render::WorldFeed;
using quill::world::ChunkColumn;
using quill::world::ChunkSection;

constexpr std::uint32_t STONE = 1;

// Stone up to `height` (exclusive), two sections high.
ChunkColumn solid_column(std::int32_t x, std::int32_t z, int height = 20) {
    ChunkColumn column;
    column.x = x;
    column.z = z;
    std::vector<std::vector<std::uint32_t>> ids(2, std::vector<std::uint32_t>(ChunkSection::BLOCKS, 0));
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < 256; ++i) ids[y / 16][(y % 16) * 256 + i] = STONE;
    }
    for (const auto& section : ids) column.sections.emplace_back(section);
    return column;
}

// The block faces the meshes' opaque triangles cover (neighbouring faces come merged).
std::size_t faces(const std::vector<SceneMesh>& meshes) {
    double twice = 0;
    for (const auto& m : meshes) {
        for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
            const auto& a = m.vertices[m.indices[i]];
            const auto& b = m.vertices[m.indices[i + 1]];
            const auto& c = m.vertices[m.indices[i + 2]];
            const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, v[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
            twice += std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]);
        }
    }
    return static_cast<std::size_t>(std::lround(twice / 2));
}

TEST(WorldFeed, MeshesColumnsAddedFromAnotherThreadAndIsCompleteAtTheExpectedCount) {
    WorldFeed feed({.expected_columns = 4});
    std::thread session([&] {
        for (int i = 0; i < 4; ++i) feed.add_column(solid_column(i, 0));
    });
    session.join();
    EXPECT_FALSE(feed.complete());
    std::vector<SceneMesh> ready;
    ASSERT_TRUE(feed.poll(std::chrono::seconds(10), ready).has_value());
    EXPECT_EQ(ready.size(), 4u);
    EXPECT_EQ(feed.meshed_columns(), 4u);
    EXPECT_TRUE(feed.complete());
}

TEST(WorldFeed, APollWithoutBudgetStillMeshesOneColumn) {
    WorldFeed feed({.expected_columns = 3});
    for (int i = 0; i < 3; ++i) feed.add_column(solid_column(0, i));
    for (std::size_t polls = 1; polls <= 3; ++polls) {
        std::vector<SceneMesh> ready;
        ASSERT_TRUE(feed.poll(0us, ready).has_value());
        EXPECT_EQ(ready.size(), 1u);
        EXPECT_EQ(feed.complete(), polls == 3);
    }
}

TEST(WorldFeed, AColumnIsMeshedAgainWhenANeighbourArrivesAndTheSharedSideCloses) {
    // Meshed together, the faces between the two columns are hidden.
    WorldFeed together({.expected_columns = 2});
    together.add_column(solid_column(0, 0));
    together.add_column(solid_column(1, 0));
    std::vector<SceneMesh> both;
    ASSERT_TRUE(together.poll(10s, both).has_value());
    ASSERT_EQ(both.size(), 2u);

    // Meshed before its neighbour arrived, the first column shows its side until it is meshed
    // again, under the same id, once the neighbour is there.
    WorldFeed apart({.expected_columns = 2});
    apart.add_column(solid_column(0, 0));
    std::vector<SceneMesh> first, second;
    ASSERT_TRUE(apart.poll(10s, first).has_value());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(apart.complete());
    apart.add_column(solid_column(1, 0));
    ASSERT_TRUE(apart.poll(10s, second).has_value());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[0].id, first[0].id);
    EXPECT_EQ(second[1].id, first[0].id);
    EXPECT_NE(first[0].id, 0u);

    const std::size_t side = 16 * 20;  // one column side, 20 blocks high
    EXPECT_EQ(faces({first[0]}), faces({both[0]}) + side);
    EXPECT_EQ(faces(second), faces(both));
    // Meshing again does not count the column twice.
    EXPECT_EQ(apart.meshed_columns(), 2u);
    EXPECT_TRUE(apart.complete());
}

TEST(WorldFeed, HomeLooksAtTheFirstColumnsSurface) {
    WorldFeed feed({.expected_columns = 1});
    CameraPose pose;
    EXPECT_FALSE(feed.take_home(pose));
    feed.add_column(solid_column(5, -7, 18));
    std::vector<SceneMesh> ready;
    ASSERT_TRUE(feed.poll(10s, ready).has_value());
    ASSERT_TRUE(feed.take_home(pose));
    EXPECT_EQ(pose.focus, (quill::render::Point3{8, 18, 8}));  // scene positions start at the first column
    EXPECT_FALSE(feed.take_home(pose));
    // Its blocks sit at the scene's origin.
    float min_x = 1e9F;
    for (const auto& v : ready[0].vertices) min_x = std::min(min_x, v.x);
    EXPECT_EQ(min_x, 0);

    WorldFeed turned({.expected_columns = 1, .camera = CameraPose{.yaw = 1, .pitch = 0.5F, .distance = 70}});
    turned.add_column(solid_column(0, 0, 3));
    ASSERT_TRUE(turned.poll(10s, ready).has_value());
    ASSERT_TRUE(turned.take_home(pose));
    EXPECT_EQ(pose.focus, (quill::render::Point3{8, 3, 8}));
    EXPECT_FLOAT_EQ(pose.yaw, 1);
    EXPECT_FLOAT_EQ(pose.distance, 70);
}

TEST(WorldFeed, HomeLooksAtThePlayersSpawnWhenKnown) {
    // Spawn at block (-3, z 20): in column (-1, 1), whose surface is 12 high; the first column
    // (0, 0) is the scene's origin.
    WorldFeed feed({.expected_columns = 2});
    feed.set_spawn(-2.5, 20.5);
    feed.add_column(solid_column(0, 0, 18));
    feed.add_column(solid_column(-1, 1, 12));
    std::vector<SceneMesh> ready;
    ASSERT_TRUE(feed.poll(10s, ready).has_value());
    CameraPose pose;
    ASSERT_TRUE(feed.take_home(pose));
    EXPECT_EQ(pose.focus, (quill::render::Point3{-2.5F, 12, 20.5F}));

    // A spawn whose column has not arrived keeps the first column's surface height.
    WorldFeed early({.expected_columns = 1});
    early.set_spawn(100, 100);
    early.add_column(solid_column(0, 0, 7));
    ASSERT_TRUE(early.poll(10s, ready).has_value());
    ASSERT_TRUE(early.take_home(pose));
    EXPECT_EQ(pose.focus, (quill::render::Point3{100, 7, 100}));
}

TEST(WorldFeed, WithoutAnExpectedCountItIsCompleteOnceColumnsStopComing) {
    // Long enough that meshing one column under a sanitizer on a loaded machine stays inside it.
    WorldFeed feed({.quiet_after = 500ms});
    std::vector<SceneMesh> ready;
    ASSERT_TRUE(feed.poll(10s, ready).has_value());
    EXPECT_FALSE(feed.complete());  // nothing yet
    feed.add_column(solid_column(0, 0));
    ASSERT_TRUE(feed.poll(10s, ready).has_value());
    EXPECT_FALSE(feed.complete());
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(feed.complete());
    // A count learnt from the server takes over.
    feed.expect_columns(2);
    EXPECT_FALSE(feed.complete());
}

TEST(WorldFeed, ASessionErrorClosesTheWindowWithIt) {
    WorldFeed feed({});
    feed.finish(quill::fail("disconnected: bye"));
    std::vector<SceneMesh> ready;
    const auto polled = feed.poll(10s, ready);
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error().message(), "disconnected: bye");
}

}  // namespace
