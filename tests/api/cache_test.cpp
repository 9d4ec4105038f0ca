// The project cache: warm results equal cold ones byte for byte, edits show
// on the very next call, failures are never kept, and many threads calling
// while files change always get a result some state of the files gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../core/temp_dir.h"
#include "api/api.h"
#include "api/pipeline.h"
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
