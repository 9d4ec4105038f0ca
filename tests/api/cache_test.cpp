// The project cache: warm results equal cold ones byte for byte, edits show
// on the very next call, failures are never kept, and many threads calling
// while files change always get a result some state of the files gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../core/temp_dir.h"
#include "api/api.h"
#include "api/pipeline.h"
#include "api/snapshot.h"
#include "plan/plan.h"
#include "plan/render.h"

using namespace korvel;
using korvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kSource = KORVEL_SOURCE_DIR;

template <class T>
std::string shown(const api::Outcome<T>& outcome) {
    if (!outcome) return fmt::format("error {}: {}", static_cast<int>(outcome.error().kind), outcome.error().message);
    if constexpr (std::is_same_v<T, std::string>)
        return *outcome;
    else if constexpr (std::is_same_v<T, json::Value>)
        return json::write(*outcome);
    else
        return json::write(issues_to_json(*outcome));
}

// Everything the entry layer says about a project, as text: the four
// workers, and SQL for each metric alone and for a few queries.
std::vector<std::string> outputs(const std::string& path, const std::vector<std::string>& queries = {}) {
    std::vector<std::string> out{shown(api::validate(path)), shown(api::lint(path)),
                                 shown(api::compile_bundle(path)), shown(api::context_markdown(path))};
    std::vector<std::string> all = queries;
    if (auto loaded = api::load(path))
        for (const auto& [file, model] : (*loaded)->project().models)
            for (const auto& m : model.metrics) all.push_back(json::write(json::Object{{"metrics", json::Array{m.name}}}));
    for (const auto& q : all)
        for (const char* dialect : {"duckdb", "sqlserver"}) out.push_back(shown(api::generate_sql_text(path, q, dialect)));
    return out;
}

std::vector<std::string> cold_outputs(const std::string& path, const std::vector<std::string>& queries = {}) {
    api::forget_projects();
    return outputs(path, queries);
}

TEST(Cache, WarmResultsAreTheColdOnes) {
    const std::vector<std::string> shop_queries = {
        R"({"metrics": ["revenue", "order_count"], "dimensions": ["regions.region_name", "channel"], "grain": "month",
            "order_by": [{"field": "revenue", "desc": true}], "limit": 5})",
        R"({"metrics": ["revenue"], "dimensions": ["products.category"]})",
        R"({"metrics": ["revenu"]})",
        R"({"metrics": "revenue"})",
    };
    for (const std::string project : {"examples/shop", "tests/fixtures/broken", "tests/fixtures/hostile"}) {
        const std::string path = kSource + "/" + project;
        const auto cold = cold_outputs(path, shop_queries);
        const auto first = api::load(path);
        ASSERT_TRUE(first) << project;
        EXPECT_EQ(outputs(path, shop_queries), cold) << project;
        EXPECT_EQ(outputs(path, shop_queries), cold) << project;
        // Served from the cache, not loaded again.
        EXPECT_EQ(api::load(path)->get(), first->get()) << project;
    }
}

TEST(Cache, OneEntryForEverySpellingOfTheManifestPath) {
    const std::string shop = kSource + "/examples/shop";
    api::forget_projects();
    const auto first = api::load(shop);
    ASSERT_TRUE(first);
    for (const std::string& spelling : {shop + "/", shop + "/semantic.yml", shop + "/../shop/./semantic.yml"})
        EXPECT_EQ(api::load(spelling)->get(), first->get()) << spelling;
}

std::string model_text(const std::string& table, const std::string& metric, const std::string& expr = "SUM(amount)") {
    return fmt::format(
        "version: 1\nsource: {{format: parquet, location: data/{0}.parquet}}\ntable: {{name: {0}}}\n"
        "columns:\n  - {{name: id, type: int64}}\n  - {{name: amount, type: float64}}\n"
        "metrics:\n  - {{name: {1}, expr: '{2}'}}\n",
        table, metric, expr);
}

// Writes `text` over `path` and gives the file back its former modification
// time, as an edit within the same second would leave it.
void rewrite_keeping_time(const fs::path& path, const std::string& text) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    struct utimbuf times{st.st_atime, st.st_mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

TEST(Cache, EditsShowOnTheNextCall) {
    TempDir dir;
    dir.write("semantic.yml", "korvel: 1\nproject: {name: edits}\nmodels: ['models/*.yml']\n");
    const fs::path orders = dir.write("models/orders.yml", model_text("orders", "revenue"));
    const std::string path = dir.path().string();
    const std::string query = R"({"metrics": ["revenue"]})";
    auto sql = [&] { return shown(api::generate_sql_text(path, query)); };
    auto expect_cold = [&](const char* step) {
        const auto warm = outputs(path, {query});
        EXPECT_EQ(warm, cold_outputs(path, {query})) << step;
        EXPECT_EQ(outputs(path, {query}), warm) << step;
    };
    expect_cold("start");
    ASSERT_NE(sql().find("SUM("), std::string::npos);

    // Same size, same modification time: only the bytes tell.
    rewrite_keeping_time(orders, model_text("orders", "revenue", "MAX(amount)"));
    ASSERT_NE(sql().find("MAX("), std::string::npos);
    expect_cold("edit keeping size and time");

    // A broken file fails every call until it is mended; nothing is kept from before.
    dir.write("models/orders.yml", "version: [");
    EXPECT_EQ(api::load(path).error().kind, api::ErrorKind::Load);
    EXPECT_EQ(api::load(path).error().kind, api::ErrorKind::Load);
    expect_cold("broken");
    dir.write("models/orders.yml", model_text("orders", "revenue", "MIN(amount)"));
    ASSERT_NE(sql().find("MIN("), std::string::npos);

    // Files added and removed, the manifest edited.
    dir.write("models/returns.yml", model_text("returns", "refunds"));
    expect_cold("file added");
    ASSERT_TRUE(api::generate_sql_text(path, R"({"metrics": ["refunds"]})"));
    fs::remove(dir.path() / "models/returns.yml");
    EXPECT_EQ(api::generate_sql_text(path, R"({"metrics": ["refunds"]})").error().kind, api::ErrorKind::Query);
    dir.write("semantic.yml", "korvel: 1\nproject: {name: renamed}\nmodels: ['models/*.yml']\n");
    EXPECT_EQ(api::compile_bundle(path)->find("project")->find("name")->as_string(), "renamed");
    expect_cold("manifest edited");

    // A selected file that turns into a directory, then into a file again.
    fs::remove(orders);
    fs::create_directory(orders);
    EXPECT_EQ(api::load(path).error().kind, api::ErrorKind::Load);
    fs::remove(orders);
    dir.write("models/orders.yml", model_text("orders", "revenue"));
    expect_cold("mended");
}

// Sets a file's modification and access times back to exactly `st`'s,
// nanoseconds included (only its change time tells then).
void restore_times(const fs::path& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Change {
    const char* name;
    std::function<void(const TempDir&)> make;
};

// Each change, made between two calls, shows on the second call: every
// output equals a cold load's of the files as they are then.
TEST(Cache, EveryKindOfChangeShowsOnTheNextCall) {
    TempDir dir;
    dir.write("semantic.yml", "korvel: 1\nproject: {name: kinds}\nmodels: ['models/*.yml', 'deep/**/*.yml']\n");
    dir.write("models/orders.yml", model_text("orders", "revenue"));
    dir.write("models/items.yml", model_text("items", "units"));
    dir.write("deep/a/stock.yml", model_text("stock", "on_hand"));
    dir.write("shared/one.yml", model_text("linked", "linked_total", "SUM(amount)"));
    dir.write("shared/two.yml", model_text("linked", "linked_total", "MAX(amount)"));
    dir.write("elsewhere/three.yml", model_text("linked", "linked_total", "MIN(amount)"));
    dir.symlink("../shared/one.yml", "models/linked.yml");
    // A link to a link: the second one lives in a folder no pattern reaches.
    dir.symlink("../elsewhere/three.yml", "shared/hop.yml");
    const fs::path orders = dir.path() / "models/orders.yml";
    const std::vector<std::string> queries = {R"({"metrics": ["revenue", "units"]})", R"({"metrics": ["linked_total"]})",
                                              R"({"metrics": ["on_hand"]})", R"({"metrics": ["fresh"]})"};

    auto same_size_edit = [&](const TempDir&, const std::string& expr) {
        struct stat st;
        ASSERT_EQ(stat(orders.c_str(), &st), 0);
        std::ofstream(orders, std::ios::binary | std::ios::trunc) << model_text("orders", "revenue", expr);
        restore_times(orders, st);
    };
    const std::vector<Change> changes = {
        {"an edit that keeps size and time, to the nanosecond", [&](const TempDir& d) { same_size_edit(d, "MAX(amount)"); }},
        {"the same edit again at once", [&](const TempDir& d) { same_size_edit(d, "MIN(amount)"); }},
        {"a file replaced by rename",
         [&](const TempDir& d) {
             struct stat st;
             ASSERT_EQ(stat(orders.c_str(), &st), 0);
             const fs::path next = d.write("models/orders.next", model_text("orders", "revenue", "AVG(amount)"));
             restore_times(next, st);
             fs::rename(next, orders);
         }},
        {"a file touched without change",
         [&](const TempDir&) { ASSERT_EQ(utimensat(AT_FDCWD, orders.c_str(), nullptr, 0), 0); }},
        {"a file changed", [&](const TempDir& d) { d.write("models/orders.yml", model_text("orders", "revenue", "SUM(id)")); }},
        {"and changed back", [&](const TempDir& d) { d.write("models/orders.yml", model_text("orders", "revenue", "AVG(amount)")); }},
        {"a pattern's new match", [&](const TempDir& d) { d.write("models/fresh.yml", model_text("fresh", "fresh")); }},
        {"a folder added where `**` reaches", [&](const TempDir& d) { d.mkdir("deep/b/c"); }},
        {"a match in the new folder", [&](const TempDir& d) { d.write("deep/b/c/more.yml", model_text("more", "more_total")); }},
        {"a match in the new folder edited", [&](const TempDir& d) { d.write("deep/b/c/more.yml", model_text("more", "more_sum")); }},
        {"a folder removed", [&](const TempDir& d) { fs::remove_all(d.path() / "deep/b"); }},
        {"a deleted file", [&](const TempDir& d) { fs::remove(d.path() / "models/fresh.yml"); }},
        {"a symlink's target edited in its own folder",
         [&](const TempDir& d) { d.write("shared/one.yml", model_text("linked", "linked_total", "SUM(id)")); }},
        {"a symlink retargeted",
         [&](const TempDir& d) {
             fs::remove(d.path() / "models/linked.yml");
             d.symlink("../shared/two.yml", "models/linked.yml");
         }},
        {"a symlink retargeted to a link",
         [&](const TempDir& d) {
             fs::remove(d.path() / "models/linked.yml");
             d.symlink("../shared/hop.yml", "models/linked.yml");
         }},
        {"the end of a chain of links edited",
         [&](const TempDir& d) { d.write("elsewhere/three.yml", model_text("linked", "linked_total", "SUM(id)")); }},
        {"a file made unreadable", [&](const TempDir&) { fs::permissions(orders, fs::perms::none); }},
        {"and readable again", [&](const TempDir&) { fs::permissions(orders, fs::perms::owner_read | fs::perms::owner_write); }},
        {"many events, more than the queue holds, then an edit",
         [&](const TempDir& d) {
             for (int i = 0; i < 20000; ++i) ASSERT_EQ(utimensat(AT_FDCWD, orders.c_str(), nullptr, 0), 0);
             d.write("models/items.yml", model_text("items", "units", "COUNT(id)"));
         }},
        {"the manifest edited", [&](const TempDir& d) {
             d.write("semantic.yml", "korvel: 1\nproject: {name: kinds}\nmodels: ['models/*.yml']\n");
         }},
    };

    const std::string path = dir.path().string();
    auto warm = outputs(path, queries);
    for (const auto& change : changes) {
        const auto before = api::load(path);
        ASSERT_TRUE(before) << change.name;
        change.make(dir);
        warm = outputs(path, queries);
        EXPECT_EQ(outputs(path, queries), warm) << change.name;
        // Running as root, an unreadable file still reads; the cold load says what is true here.
        EXPECT_EQ(warm, cold_outputs(path, queries)) << change.name;
        EXPECT_EQ(outputs(path, queries), warm) << change.name;
    }
}

TEST(Cache, AFileStampedShortlyBeforeItWasReadIsHashedAgain) {
    constexpr std::int64_t s = 1'000'000'000, read_at = 1'700'000'000 * s;
    const struct {
        std::int64_t mtime, ctime;
        bool racy;
    } cases[] = {
        {read_at - 10 * s, read_at - 10 * s, false},
        {read_at - 2 * s, read_at - 2 * s, false},  // the margin exactly
        {read_at - 2 * s + 1, read_at - 10 * s, true},
        {read_at - 10 * s, read_at - 1, true},       // written long ago, its times set back just now
        {read_at, read_at, true},                    // within the very tick of the read
        {read_at + 60 * s, read_at - 10 * s, true},  // stamped in the future
    };
    for (const auto& c : cases) {
        api::Stamp stamp;
        stamp.mtime = c.mtime, stamp.ctime = c.ctime;
        EXPECT_EQ(api::racy(stamp, read_at), c.racy) << (read_at - c.mtime) << " " << (read_at - c.ctime);
    }
}

// An edit within the same tick of the file system's clock as the load before
// it, of the same size and with its times set back, leaves every time stamp
// as it was: only the bytes tell. The clock ticks every few milliseconds, so
// most tries land within one tick.
TEST(Cache, AnEditWithinTheClockTickOfTheLoadShows) {
    TempDir dir;
    dir.write("semantic.yml", "korvel: 1\nproject: {name: tick}\nmodels: ['models/*.yml']\n");
    const fs::path file = dir.path() / "models/t.yml";
    const std::string path = dir.path().string();
    int same_tick = 0;
    for (int attempt = 0; attempt < 200 && same_tick < 5; ++attempt) {
        dir.write("models/t.yml", model_text("t", "m", "MIN(amount)"));
        api::forget_projects();
        ASSERT_NE(api::generate_sql_text(path, R"({"metrics": ["m"]})")->find("MIN("), std::string::npos);
        struct stat loaded, edited;
        ASSERT_EQ(stat(file.c_str(), &loaded), 0);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << model_text("t", "m", "MAX(amount)");
        restore_times(file, loaded);
        ASSERT_EQ(stat(file.c_str(), &edited), 0);
        if (edited.st_ctim.tv_sec != loaded.st_ctim.tv_sec || edited.st_ctim.tv_nsec != loaded.st_ctim.tv_nsec) continue;
        ++same_tick;
        EXPECT_NE(api::generate_sql_text(path, R"({"metrics": ["m"]})")->find("MAX("), std::string::npos) << attempt;
    }
    if (same_tick == 0) GTEST_SKIP() << "no edit landed within the clock tick of its load";
}

// A file changed and changed back, or touched, gives the project it was
// loaded from again; an unchanged project is handed out without being read.
TEST(Cache, UnchangedBytesKeepTheLoadedProject) {
    TempDir dir;
    dir.write("semantic.yml", "korvel: 1\nproject: {name: kept}\nmodels: ['models/*.yml']\n");
    for (int i = 0; i < 50; ++i) dir.write(fmt::format("models/m{:02}.yml", i), model_text(fmt::format("t{}", i), fmt::format("m{}", i)));
    const fs::path first = dir.path() / "models/m00.yml";
    const std::string path = dir.path().string();
    api::forget_projects();
    const api::Loaded loaded = *api::load(path);

    ASSERT_EQ(utimensat(AT_FDCWD, first.c_str(), nullptr, 0), 0);
    EXPECT_EQ(api::load(path)->get(), loaded.get()) << "touched";
    dir.write("semantic.yml", "korvel: 1\nproject: {name: kept}\nmodels: ['models/*.yml']\n");
    EXPECT_EQ(api::load(path)->get(), loaded.get()) << "manifest written with the same bytes";
    dir.write("models/m00.yml", model_text("t0", "other"));
    const api::Loaded changed = *api::load(path);
    EXPECT_NE(changed.get(), loaded.get());
    dir.write("models/m00.yml", model_text("t0", "m0"));
    EXPECT_NE(api::load(path)->get(), changed.get());
    EXPECT_EQ(json::write(*api::compile_bundle(path)), json::write(*api::compile_bundle(*loaded)));

    // Warm calls make a read system call or two each (the watch's queue),
    // not one or more per model file.
    auto reads = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            long value = 0;
            io >> value;
            if (key == "syscr:") return value;
        }
        return -1L;
    };
    ASSERT_TRUE(api::load(path));
    const long before = reads();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(api::generate_sql_text(path, R"({"metrics": ["m7"]})"));
    EXPECT_LT(reads() - before, 20 * 3);
}

TEST(Cache, KeepsAFewProjectsLeastRecentlyUsedFirst) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        const std::string name = fmt::format("p{}", i);
        dir.write(name + "/semantic.yml", "korvel: 1\nproject: {name: " + name + "}\nmodels: ['models/*.yml']\n");
        dir.write(name + "/models/t.yml", model_text("t", "m"));
        paths.push_back((dir.path() / name).string());
    }
    api::forget_projects();
    std::vector<api::Loaded> held;
    for (const auto& p : paths) held.push_back(*api::load(p));
    // p0 went out when p4 came in; p1..p4 stay.
    for (int i = 4; i >= 1; --i) EXPECT_EQ(api::load(paths[i])->get(), held[i].get()) << i;
    EXPECT_NE(api::load(paths[0])->get(), held[0].get());
    // Loading p0 again pushed out the least recently used, p4.
    EXPECT_NE(api::load(paths[4])->get(), held[4].get());
}

TEST(Cache, ParallelReadingReportsTheFirstFailureInListingOrder) {
    TempDir dir;
    dir.write("semantic.yml", "korvel: 1\nproject: {name: many}\nmodels: ['a/*.yml', 'b/*.yml', 'c/[z']\n");
    for (int i = 0; i < 200; ++i)
        dir.write(fmt::format("{}/m{:03}.yml", i < 100 ? "a" : "b", i), model_text(fmt::format("t{}", i), "m"));
    const std::string path = dir.path().string();
    auto message = [&] {
        api::forget_projects();
        return api::load(path).error().message;
    };
    // With every file sound, the malformed last pattern is the failure.
    EXPECT_NE(message().find("bad model glob `c/[z`"), std::string::npos);
    // Files fail before the pattern after them; the first in listing order wins.
    dir.write("b/m150.yml", "version: [");
    EXPECT_NE(message().find("b/m150.yml"), std::string::npos);
    fs::remove(dir.path() / "b/m120.yml");
    fs::create_directory(dir.path() / "b/m120.yml");
    EXPECT_NE(message().find("failed to read " + (dir.path() / "b/m120.yml").string()), std::string::npos);
    dir.write("a/m070.yml", "version: 1\nbogus: 1\n");
    const std::string first = message();
    EXPECT_NE(first.find("failed to parse " + (dir.path() / "a/m070.yml").string()), std::string::npos);
    for (int run = 0; run < 20; ++run) ASSERT_EQ(message(), first);
}

// --- threads ---------------------------------------------------------------

// One project per thread group whose `live.yml` an editor rewrites again and
// again: generation g defines the metric `live` as SUM(amount) + g. Each
// result must be the cold result of a generation that was on disk at some
// moment of the call.
struct LiveProject {
    std::string path;
    std::atomic<int> written{0};  // generations completely written so far

    static std::string text(int generation) { return model_text("live", "live", fmt::format("SUM(amount) + {}", generation)); }
};

constexpr const char* kLiveManifest = "korvel: 1\nproject: {name: live}\nmodels: ['models/*.yml']\n";
// Enough further files that loading spreads over several threads.
constexpr int kOtherFiles = 40;

void write_other_files(const fs::path& root) {
    for (int k = 0; k < kOtherFiles; ++k)
        std::ofstream(root / fmt::format("models/other{}.yml", k)) << model_text(fmt::format("other{}", k), fmt::format("total{}", k));
}

// SQL for the query on a project holding `generation`, loaded cold and
// without the cache.
std::string cold_sql(const fs::path& dir, int generation) {
    fs::create_directories(dir / "models");
    std::ofstream(dir / "semantic.yml") << kLiveManifest;
    std::ofstream(dir / "models/live.yml") << LiveProject::text(generation);
    write_other_files(dir);
    auto project = Project::load(dir.string());
    auto query = plan::read_query(json::read(R"({"metrics": ["live"]})").value());
    return *plan::generate_sql(*project, *query, sql::Dialect::DuckDb);
}

TEST(Cache, ManyThreadsWhileFilesChange) {
    TempDir dir;
    constexpr int kProjects = 3, kThreads = 8, kGenerations = 40;
    std::vector<std::string> cold;
    for (int g = 0; g <= kGenerations; ++g) cold.push_back(cold_sql(dir.path() / fmt::format("cold{}", g), g));
    std::vector<LiveProject> projects(kProjects);
    for (int p = 0; p < kProjects; ++p) {
        const fs::path root = dir.path() / fmt::format("p{}", p);
        dir.write(root / "semantic.yml", kLiveManifest);
        dir.write(root / "models/live.yml", LiveProject::text(0));
        write_other_files(root);
        projects[p].path = root.string();
    }
    api::forget_projects();

    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int generation = 1; generation <= kGenerations; ++generation) {
            for (auto& p : projects) {
                // Written aside and renamed over, so every read sees one whole generation.
                const fs::path live = fs::path(p.path) / "models/live.yml", next = fs::path(p.path) / "live.next";
                std::ofstream(next) << LiveProject::text(generation);
                fs::rename(next, live);
                p.written.store(generation);
            }
            // A pause, so that some calls find the files unchanged since the last load.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        done = true;
    });

    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int call = 0; !done.load() || call < 20; ++call) {
                LiveProject& p = projects[(t + call) % kProjects];
                const int before = p.written.load();
                auto sql = api::generate_sql_text(p.path, R"({"metrics": ["live"]})");
                const int after = p.written.load();
                // The generation on disk during the call: from `before` to
                // one past `after` (renamed but not yet counted).
                bool matched = false;
                for (int g = before; sql && g <= std::min(after + 1, kGenerations) && !matched; ++g)
                    matched = *sql == cold[g];
                if (!matched) {
                    ADD_FAILURE() << "call " << call << " on " << p.path << " gave "
                                  << (sql ? *sql : sql.error().message) << " for generations " << before << ".."
                                  << after + 1;
                    if (++bad > 5) return;
                }
                if (call % 7 == 0) {
                    EXPECT_TRUE(api::validate(p.path)->empty());
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    editor.join();
    EXPECT_EQ(bad.load(), 0);

    // Once the files stand still, every project answers for its last generation.
    for (auto& p : projects)
        EXPECT_EQ(*api::generate_sql_text(p.path, R"({"metrics": ["live"]})"), cold[kGenerations]);
}

}  // namespace
