// The mapping layer against a real server: 10,000 contribution rows inserted through one session
// flush, loaded back by query, and updated through one flush, beside COPY of the same rows through
// libpq (the physical limit), and beside SQLAlchemy's ORM doing the same work on the same server.
//
//   scripts/with-postgres build/default/bench/db_orm_bench
//
// Needs DATABASE_URL; works in a database of its own, dropped at the end.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

#include "shared/db/models.hpp"

using namespace shared::db;

namespace {

// Measures how fast the mapping layer inserts, loads and updates ROWS contribution rows on a
// fresh, uniquely named database, beside COPY through libpq and a Python SQLAlchemy peer. main
// creates the database and its one table, then runs the four benchmarks through a reporter that
// keeps each one's rows/s counter. It then drops the database and prints each figure as a share of
// COPY, and, when the peer runs, as a ratio to the peer's figure parsed from its output. g_engine
// must be set before any benchmark runs, since clear_table and fill_table reset the one shared
// table through it.
constexpr int ROWS = 10000;

std::string g_url;
std::unique_ptr<Engine> g_engine;

std::string database_url_for(const std::string& url, const std::string& name) {
  const auto authority = url.find("://") + 3;
  const auto path = url.find('/', authority);
  const auto query = url.find('?', authority);
  const std::string base = url.substr(0, path == std::string::npos ? std::min(query, url.size()) : path);
  return base + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

// The same rows as the SQLAlchemy peer writes.
std::shared_ptr<OpensourceContribution> row(int i) {
  auto c = std::make_shared<OpensourceContribution>();
  // Owners cycle over 97 names while repo carries i, so each repo_full_name is distinct, e.g. i =
  // 200 gives "owner6/repo200".
  const std::string owner = "owner" + std::to_string(i % 97), repo = "repo" + std::to_string(i);
  c->repo_full_name = owner + "/" + repo;
  c->repo_url = "https://github.com/" + owner + "/" + repo;
  c->repo_stars = 500 + i;
  c->repo_language = "C++";
  c->issue_number = i + 1;
  c->issue_title = "Issue title number " + std::to_string(i) + " with some words";
  c->issue_url = c->repo_url + "/issues/" + std::to_string(i + 1);
  c->issue_labels = Json::array({"bug", "help wanted"});
  return c;
}

// Emptied in place rather than truncated, so that every round writes into files of the same size:
// the first rows written into a new relation file cost several times more, and would favour whichever
// benchmark runs second.
void clear_table() {
  auto conn = g_engine->connect();
  conn->exec("DELETE FROM opensource_contributions");
  conn->exec("VACUUM opensource_contributions");
}

void fill_table() {
  clear_table();
  Session db(*g_engine);
  // Loads and updates do not clear the table, so they start from these ROWS rows committed once
  // before the timed loop.
  for (int i = 0; i < ROWS; ++i) db.add(row(i));
  db.commit();
}

void BM_OrmInsertOneFlush(benchmark::State& state) {
  for (auto _ : state) {
    // Emptying the table is kept out of the timing, so only adds, flush and commit count.
    state.PauseTiming();
    clear_table();
    state.ResumeTiming();
    Session db(*g_engine);
    for (int i = 0; i < ROWS; ++i) db.add(row(i));
    db.flush();
    db.commit();
  }
  // An iteration-invariant rate multiplies ROWS by the iteration count and divides by the measured
  // time, giving rows per second.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OrmLoadAll(benchmark::State& state) {
  fill_table();
  for (auto _ : state) {
    Session db(*g_engine);
    auto rows = db.query<OpensourceContribution>().all();
    // A count other than ROWS means fill_table's rows did not all arrive, and the figure would not
    // be comparable.
    if (rows.size() != ROWS) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OrmUpdateOneFlush(benchmark::State& state) {
  fill_table();
  int round = 0;
  for (auto _ : state) {
    Session db(*g_engine);
    // Round 1 writes implementing and x/z, round 2 forked and x/y, so each round assigns values
    // different from those the previous round left.
    const bool even = ++round % 2 == 0;
    for (auto& c : db.query<OpensourceContribution>().all()) {
      c->status = even ? ContributionStatus::forked : ContributionStatus::implementing;
      c->fork_url = even ? "git@github.com:x/y.git" : "git@github.com:x/z.git";
    }
    db.flush();
    db.commit();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopyThroughLibpq(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    clear_table();
    state.ResumeTiming();
    std::string data;
    for (int i = 0; i < ROWS; ++i) {
      auto r = row(i);
      // Tab-separated COPY text with a fresh UUID per id and a fixed status; building it is timed,
      // as the peer's COPY figure includes row building.
      data += Uuid::v4().str() + '\t' + r->repo_full_name + '\t' + r->repo_url + '\t' + std::to_string(*r->repo_stars) +
              '\t' + *r->repo_language + '\t' + std::to_string(r->issue_number) + '\t' + r->issue_title + '\t' +
              r->issue_url + '\t' + shared::json::dumps(*r->issue_labels) + "\tresearching\n";
    }
    auto conn = g_engine->connect();
    conn->copy_in("COPY opensource_contributions (id, repo_full_name, repo_url, repo_stars, repo_language, issue_number, "
                  "issue_title, issue_url, issue_labels, status) FROM STDIN",
                  data);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS), benchmark::Counter::kIsIterationInvariantRate);
}

// Each name gains "/iterations:5/real_time", and main's lookup keys must match it: changing
// Iterations or UseRealTime here makes those figures read as 0.
BENCHMARK(BM_OrmInsertOneFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OrmLoadAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OrmUpdateOneFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyThroughLibpq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the rows/s figure of every benchmark for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  // Keyed by the full benchmark name; a later run carrying the counter replaces an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("rows/s");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    // The console output is still printed as usual.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the SQLAlchemy peer on its own database of the same server; returns its rows/s by label.
std::map<std::string, double> run_peer(PgConnection& admin) {
  std::map<std::string, double> out;
  const char* override_path = std::getenv("QUORVEL_PEERS_DIR");
  const std::filesystem::path script = override_path ? std::filesystem::path(override_path) / "sqlalchemy_peer.py"
                                                     : std::filesystem::path(QUORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "sqlalchemy_peer.py";
  // A missing script or interpreter gives an empty map, and main then prints no peer section.
  if (!std::filesystem::exists(script) || !std::filesystem::exists("/usr/bin/python3")) {
    std::cout << "SQLAlchemy peer not found at " << script.string() << ": no peer figures\n";
    return out;
  }
  // The peer gets a database of its own, so its tables and rows never meet ours.
  const std::string name = "qb_peer_" + Uuid::v4().str().substr(0, 8);
  admin.exec("CREATE DATABASE " + name);
  // Standard error is merged into the captured text, so the peer's failures show in what is
  // printed below.
  const std::string command = "DATABASE_URL='" + database_url_for(g_url, name) + "' /usr/bin/python3 '" + script.string() +
                              "' " + std::to_string(ROWS) + " 2>&1";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    pclose(pipe);
  }
  // Dropped with FORCE before the output is parsed, even if the peer left connections open.
  admin.exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  std::cout << "\n" << text;
  // A line such as "sqlalchemy insert: 12,345 rows/s" yields label "sqlalchemy insert" (the text
  // before the first colon) and figure 12345 once the commas are removed.
  const std::regex line(R"(^([a-z]+) [^:]*: ([0-9,]+) rows/s)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    std::string figure = m[2];
    figure.erase(std::remove(figure.begin(), figure.end(), ','), figure.end());
    const std::string label = l.substr(0, l.find(':'));
    out[label] = std::stod(figure);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* url = std::getenv("DATABASE_URL");
  // Exits with status 0 so that runs without a server do not count as failures.
  if (!url || !*url) {
    std::cout << "db_orm_bench: DATABASE_URL is not set; run it under scripts/with-postgres\n";
    return 0;
  }
  g_url = url;
  PgConnection admin = PgConnection::open(g_url, 10);
  const std::string name = "qb_" + Uuid::v4().str().substr(0, 8);
  admin.exec("CREATE DATABASE " + name);
  g_engine = std::make_unique<Engine>(database_url_for(g_url, name));
  create_tables(*g_engine, {&table_of<OpensourceContribution>()});

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The engine is released before the drop so its own connections close; FORCE ends any that
  // remain.
  g_engine.reset();
  admin.exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");

  const auto& r = reporter.rates;
  // A benchmark that did not report gives 0.0, and the share column then reads 0.
  auto rate = [&](const char* key) { auto it = r.find(key); return it == r.end() ? 0.0 : it->second; };
  const double copy = rate("BM_CopyThroughLibpq/iterations:5/real_time");
  std::printf("\nmapping layer, %d rows (rows/s, share of COPY):\n", ROWS);
  for (auto [label, key] : {std::pair{"insert (one flush)", "BM_OrmInsertOneFlush/iterations:5/real_time"},
                            {"load (query all)", "BM_OrmLoadAll/iterations:5/real_time"},
                            {"update incl. load (one flush)", "BM_OrmUpdateOneFlush/iterations:5/real_time"}}) {
    // E.g. 50,000 rows/s against COPY at 200,000 prints 0.25 of COPY.
    std::printf("  %-30s %10.0f  %.2f of COPY\n", label, rate(key), copy > 0 ? rate(key) / copy : 0.0);
  }
  std::printf("  %-30s %10.0f\n", "COPY through libpq", copy);

  // Runs after our database is gone, through the admin connection that is still open.
  const auto peer = run_peer(admin);
  if (!peer.empty()) {
    std::printf("\nagainst SQLAlchemy 1.4 on the same server (ours / theirs):\n");
    for (auto [label, ours, theirs] : {std::tuple{"insert", "BM_OrmInsertOneFlush/iterations:5/real_time", "sqlalchemy insert"},
                                       {"load", "BM_OrmLoadAll/iterations:5/real_time", "sqlalchemy load"},
                                       {"update incl. load", "BM_OrmUpdateOneFlush/iterations:5/real_time", "sqlalchemy update(incl. load)"},
                                       {"COPY", "BM_CopyThroughLibpq/iterations:5/real_time", "copy (psycopg2, incl. row building)"}}) {
      auto it = peer.find(theirs);
      // Labels the peer did not print, or printed as zero, are skipped so the ratio never divides
      // by zero.
      if (it == peer.end() || it->second <= 0) continue;
      // The factor is ours over theirs, e.g. 40,000 against 10,000 prints x4.0.
      std::printf("  %-20s %10.0f vs %10.0f  x%.1f\n", label, rate(ours), it->second, rate(ours) / it->second);
    }
  }
  return 0;
}
