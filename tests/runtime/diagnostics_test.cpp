/*
 * Exercises the path from engine text to stored diagnostics: text is classified into an ordered
 * list of causes, the causes become a numbered event, the event is written to the service log, and
 * exports hand the kept events out in pages. Events enter through the record calls, through scans
 * of engine log files, or through a rebuild from the service log when a store is first used. The
 * fixture builds its store lazily over a fake clock and callbacks into its own members, so a test
 * must put the service log and availability flag in place before it first records, scans or
 * exports. The last test drives the store through the connection state machine instead of calling
 * it directly.
 */
#include "runtime/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "runtime/connection_environment.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "temporary_folder.h"

namespace tessaryn::runtime {
namespace {

using namespace std::chrono_literals;
using C = DiagnosticCause;
using P = DiagnosticPhase;
using E = EngineKind;

// Whole seconds, so expected times need no rounding. The JSON strings below spell out 1700000000
// and 1700000003, so a new value here means changing those too.
constexpr std::uint64_t kStartSeconds = 1'700'000'000;

// Replaces the whole content, so a later scan sees just the new text. The stream is a temporary
// that closes at the end of the statement, which puts the bytes in the file before the caller goes
// on; binary mode keeps \r\n as written.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The service host as the store sees it: numbered ids, a log kept in memory
// and a service log file the rebuild reads.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a store built from them must not outlive it. The
  // numbered ids let a test tell how many ids were asked for and in which order.
  DiagnosticsServices services() {
    return {
        .new_correlation_id = [this] { return fmt::format("cor_{}", ++ids); },
        .append_service_log =
            [this](std::string_view message) {
              // The concurrent test records from four threads. The lock keeps the vector whole
              // without relying on how the store orders its calls.
              std::lock_guard lock(log_mutex);
              log.emplace_back(message);
            },
        .prepare_service_log_path = [this]() -> Result<std::filesystem::path> {
          // Read at call time, not when the services are built, so a test can switch the flag
          // before the store first asks for the path.
          if (!service_log_available) return fail("service log is unavailable");
          return service_log;
        },
    };
  }
  // Construction is put off until the first call and is not locked. A test with threads must call
  // this once before it starts them.
  DiagnosticEventStore& store() {
    if (!store_) store_ = std::make_unique<DiagnosticEventStore>(services(), clock);
    return *store_;
  }
  // Returns one page, the first 64 events after sequence 0. Tests that look at back() through it
  // must stay within that number, or they see event 64 of the page and not the newest.
  std::vector<DiagnosticEvent> all_events() { return store().export_diagnostic_events({0}).events; }
  std::filesystem::path engine_log(int n) {
    return folder.path() / fmt::format("engine-{}.log", n);
  }

  // Must stay ahead of service_log, whose initializer calls folder.path(); members are initialized
  // in the order of declaration.
  testing::TemporaryFolder folder;
  // Just a path: no file exists here until a test writes one, so by default the rebuild finds
  // nothing.
  std::filesystem::path service_log = folder.path() / "vpn-service.log";
  bool service_log_available = true;
  // Moves when a test says so. Advancing it shifts both the times stamped on events and the
  // two-second wait between scans.
  platform::FakeClock clock{platform::WallTime(std::chrono::seconds(kStartSeconds)),
                            platform::SteadyTime(1000s)};
  int ids = 0;
  std::mutex log_mutex;
  std::vector<std::string> log;
  // Declared last so that it is destroyed first, while the clock, the log and the mutex its
  // callbacks use still exist.
  std::unique_ptr<DiagnosticEventStore> store_;
};

TEST(DiagnosticClassification, Table) {
  struct Case {
    const char* text;
    // Compared as a list, so the order of the causes matters as well as their presence.
    std::vector<C> expected;
  };
  // One line can give several causes: a DNS word with a timeout gives dns_timeout and also
  // connection_timeout, while "dns server configured" names no failure and gives none. Across
  // lines the order follows the text, but within a line it does not: in "timeout: resolve config:
  // connection refused" the word config comes first, yet connection_refused is listed before
  // config_failed. In the non-ASCII rows, the bytes C3 89 before RROR leave no "error" to match.
  const Case cases[] = {
      {"", {}},
      {"all quiet\nnothing to see\n", {}},
      {"dns query timed out", {C::dns_timeout, C::connection_timeout}},
      {"lookup example.com failed", {C::dns_failed}},
      {"dns server configured", {}},
      {"resolve: deadline exceeded", {C::dns_timeout, C::connection_timeout}},
      {"getaddrinfo error", {C::dns_failed}},
      {"certificate verify failed", {C::certificate_failed}},
      {"certificate loaded", {}},
      {"dial tcp: Connection REFUSED", {C::connection_refused}},
      {"10061", {C::connection_refused}},
      {"CONNECTION RESET by peer", {C::connection_reset}},
      {"wsarecv: 10054", {C::connection_reset}},
      {"connect: network is unreachable", {C::network_unreachable}},
      {"No route to host", {C::network_unreachable}},
      {"Successfully connected to endpoint 1.2.3.4", {C::connected}},
      {"Waiting recovery: 3s", {C::recovery}},
      {"401 Unauthorized", {C::authentication_failed}},
      {"proxy: auth required", {C::authentication_failed}},
      {"failed to add route 10.0.0.0/8", {C::route_failed}},
      {"cannot create route to x", {C::route_failed}},
      {"cannot create route", {}},  // the phrase ends with a blank
      {"CreateIpForwardEntry2 failed", {C::route_failed}},
      {"WintunCreateAdapter: ok", {}},
      {"WintunCreateAdapter: access denied", {C::route_failed}},
      {"wintunstartsession: error 5", {C::route_failed}},
      {"config parse error at line 3", {C::config_failed}},
      {"config loaded", {}},
      {"read: unexpected EOF", {C::unexpected_eof}},
      {"FATAL: out of memory", {C::fatal}},
      {"goroutine panic", {C::fatal}},
      // Order of first detection across lines, each cause once.
      {"panic\r\nlookup x failed\r\nlookup y failed\npanic again", {C::fatal, C::dns_failed}},
      {"dial timeout\ndns failed", {C::connection_timeout, C::dns_failed}},
      {"timeout: resolve config: connection refused",
       {C::dns_timeout, C::connection_timeout, C::connection_refused, C::config_failed}},
      // Only ASCII letters are lowered.
      {"\xC3\x89RROR DNS", {}},
      {"ERROR DNS \xC3\x89", {C::dns_failed}},
      {"DNS \xC4\xB0NVALID", {}},
  };
  // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, and the streamed text names
  // the failing row.
  for (const auto& c : cases) EXPECT_EQ(classify_engine_log(c.text), c.expected) << c.text;
}

// A start's cause goes to the service log between the events, as it stands,
// and is no event: it takes no number.
TEST_F(DiagnosticsTest, RecordsNumberStoreAndLogEvents) {
  store().record_process_diagnostic(E::sing_box, true);
  store().log_start_cause("Caskline helper could not listen on 127.0.0.1:31884: the port is held");
  // The first event is recorded before this step and the other five after it, so the expected
  // times are the start for event 1 and the start plus 3 for events 2 to 6.
  clock.advance(3s);
  // No known phrase occurs in this text. A record call then stores unclassified, whereas a log
  // scan that finds no cause records no event.
  store().record_failure_diagnostic(E::trust_tunnel, P::poll,
                                    "TrustTunnel client exited with exit code: 1");
  store().record_failure_diagnostic(E::caskline, P::stop, "dns lookup timed out");
  // A large negative code must come through with its sign, both in the event and in the JSON line.
  store().record_exit_diagnostic(E::caskline, -1073741819, "fatal error: x\n");
  // A missing exit code stays distinct from 0: it is kept as nullopt.
  store().record_exit_diagnostic(E::sing_box, std::nullopt, "");
  store().record_process_diagnostic(E::trust_tunnel, false);

  const std::uint64_t t = kStartSeconds + 3;
  const std::vector<DiagnosticEvent> expected = {
      {1, kStartSeconds, E::sing_box, P::start, {C::process_started}, std::nullopt},
      {2, t, E::trust_tunnel, P::poll, {C::unclassified}, std::nullopt},
      {3, t, E::caskline, P::stop, {C::dns_timeout, C::connection_timeout}, std::nullopt},
      {4, t, E::caskline, P::exit, {C::fatal}, -1073741819},
      {5, t, E::sing_box, P::exit, {C::unclassified}, std::nullopt},
      {6, t, E::trust_tunnel, P::stop, {C::process_stopped}, std::nullopt},
  };
  EXPECT_EQ(all_events(), expected);
  // Six events and the plain cause line.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0],
            "runtime_diagnostic "
            "{\"sequence\":1,\"unix_time\":1700000000,\"engine\":\"sing_box\",\"phase\":\"start\","
            "\"causes\":[\"process_started\"],\"exit_code\":null}");
  EXPECT_EQ(log[1], "Caskline helper could not listen on 127.0.0.1:31884: the port is held");
  // With the plain line gone, log[n - 1] belongs to event n again, so log[3] below is event 4.
  log.erase(log.begin() + 1);
  EXPECT_EQ(log[3],
            "runtime_diagnostic "
            "{\"sequence\":4,\"unix_time\":1700000003,\"engine\":\"caskline\",\"phase\":\"exit\","
            "\"causes\":[\"fatal\"],\"exit_code\":-1073741819}");
}

TEST_F(DiagnosticsTest, ClockBeforeTheEpochGivesTimeZero) {
  // unix_time is unsigned, so a plain conversion of -5 would wrap to a huge number; the store must
  // clamp it to 0.
  clock.set_wall(platform::WallTime(-5s));
  store().record_process_diagnostic(E::sing_box, true);
  EXPECT_EQ(all_events().front().unix_time, 0u);
}

TEST_F(DiagnosticsTest, KeepsTheLast256) {
  // One more than the store holds: sequence 1 is dropped and 2 to 257 remain. The first page then
  // runs from 2 to 65, which is 64 events. Asking for events after 0 is still valid, and
  // oldest_sequence shows the reader that earlier ones are gone.
  for (int i = 0; i < 257; ++i) store().record_process_diagnostic(E::sing_box, i % 2 == 0);
  auto exported = store().export_diagnostic_events({0});
  EXPECT_EQ(exported.oldest_sequence, 2u);
  EXPECT_EQ(exported.last_sequence, 257u);
  ASSERT_EQ(exported.events.size(), 64u);
  EXPECT_EQ(exported.events.front().sequence, 2u);
  EXPECT_EQ(exported.events.back().sequence, 65u);
  EXPECT_EQ(log.size(), 257u);  // every event was logged
}

TEST_F(DiagnosticsTest, ExportPages) {
  // An empty store reports 0 for both sequences. Real events are numbered from 1, so 0 cannot be
  // mistaken for one of them.
  auto empty = store().export_diagnostic_events({0});
  EXPECT_EQ(empty.kind, "diagnostic_events");
  EXPECT_EQ(empty.oldest_sequence, 0u);
  EXPECT_EQ(empty.last_sequence, 0u);
  EXPECT_TRUE(empty.events.empty());
  const std::string instance = empty.instance_id;
  EXPECT_EQ(instance, "cor_1");

  for (int i = 0; i < 100; ++i) store().record_process_diagnostic(E::sing_box, true);
  struct Case {
    std::uint64_t after;
    std::size_t count;
    std::uint64_t first;
  };
  // "after" is exclusive: 30 gives 31 to 94, a full page, and 64 gives 65 to 100, the remaining
  // 36. A position at or past the end gives an empty page, not an error, and the page still
  // reports 1 and 100 as its bounds.
  const Case cases[] = {{0, 64, 1},   {64, 36, 65}, {30, 64, 31},
                        {99, 1, 100}, {100, 0, 0},  {5000, 0, 0}};
  for (const auto& c : cases) {
    auto page = store().export_diagnostic_events({c.after});
    EXPECT_EQ(page.instance_id, instance);  // made once per store
    EXPECT_EQ(page.oldest_sequence, 1u);
    EXPECT_EQ(page.last_sequence, 100u);
    ASSERT_EQ(page.events.size(), c.count) << c.after;
    // The zero in the table is a filler for empty pages, where calling front() would be undefined.
    if (c.count) {
      EXPECT_EQ(page.events.front().sequence, c.first) << c.after;
    }
  }
  // Seven exports and a hundred records together asked for a single id.
  EXPECT_EQ(ids, 1);
}

// Each store (each service process) names itself with a new correlation id.
TEST_F(DiagnosticsTest, InstanceIdDiffersAfterARestart) {
  auto fresh = [this] {
    auto svc = services();
    svc.new_correlation_id = DiagnosticsServices{}.new_correlation_id;  // the process's generator
    // Each store is a temporary that dies at the end of its statement. The fake clock does not
    // move between the two, so the ids must differ without help from the time.
    return std::make_unique<DiagnosticEventStore>(std::move(svc), clock);
  };
  auto first = fresh()->export_diagnostic_events({0}).instance_id;
  auto second = fresh()->export_diagnostic_events({0}).instance_id;
  EXPECT_TRUE(first.starts_with("cor_"));
  // The prefix "cor_" and 22 more characters.
  EXPECT_EQ(first.size(), 26u);
  EXPECT_NE(first, second);
}

TEST_F(DiagnosticsTest, ExportAsJsonValueInByteOrder) {
  store().record_exit_diagnostic(E::trust_tunnel, 3, "connection reset");
  store().record_process_diagnostic(E::sing_box, true);
  // The exported object has its keys sorted, causes before engine before exit_code, unlike the
  // service log line, which begins with sequence.
  auto value = diagnostic_events_export_to_json_value(store().export_diagnostic_events({0}));
  EXPECT_EQ(json::to_compact_json(value),
            "{\"events\":["
            "{\"causes\":[\"connection_reset\"],\"engine\":\"trust_tunnel\",\"exit_code\":3,"
            "\"phase\":\"exit\","
            "\"sequence\":1,\"unix_time\":1700000000},"
            "{\"causes\":[\"process_started\"],\"engine\":\"sing_box\",\"exit_code\":null,"
            "\"phase\":\"start\","
            "\"sequence\":2,\"unix_time\":1700000000}],"
            "\"instance_id\":\"cor_1\",\"kind\":\"diagnostic_events\",\"last_sequence\":2,\"oldest_"
            "sequence\":1}");
  EXPECT_EQ(json::to_compact_json(ipc::diagnostic_cause_to_json_value(C::dns_failed)),
            "\"dns_failed\"");
}

TEST_F(DiagnosticsTest, ScansAtMostEveryTwoSeconds) {
  // Counted from the first scan, the attempts fall at 0, 1.999, 2, 3 and 4 seconds; those at 0, 2
  // and 4 are read. Each write replaces the text with a different cause, so a scan that does read
  // the file shows up as a new event.
  const auto path = engine_log(1);
  write_file(path, "dns lookup failed\n");
  store().scan_engine_logs(E::sing_box, path);  // a new file is read at once
  ASSERT_EQ(all_events().size(), 1u);
  EXPECT_EQ(all_events().back().causes, std::vector<C>{C::dns_failed});
  EXPECT_EQ(all_events().back().phase, P::log);

  write_file(path, "connection refused\n");
  clock.advance(1999ms);
  store().scan_engine_logs(E::sing_box, path);  // too early: not read
  EXPECT_EQ(all_events().size(), 1u);
  clock.advance(1ms);
  store().scan_engine_logs(E::sing_box, path);  // 2 s after the last accepted scan
  ASSERT_EQ(all_events().size(), 2u);
  EXPECT_EQ(all_events().back().causes, std::vector<C>{C::connection_refused});

  // A rejected attempt does not move the two seconds on.
  write_file(path, "panic\n");
  // The last accepted scan was at 2 s. The attempt at 3 s is turned away and the one at 4 s is
  // read; had the attempt at 3 s restarted the wait, 4 s would be just one second into it and the
  // panic would go unrecorded.
  clock.advance(1s);
  store().scan_engine_logs(E::sing_box, path);
  clock.advance(1s);
  store().scan_engine_logs(E::sing_box, path);
  EXPECT_EQ(all_events().size(), 3u);
}

TEST_F(DiagnosticsTest, ScanRecordsOnlyChangedCauses) {
  const auto path = engine_log(1);
  struct Step {
    const char* tail;
    // nullopt means that the step must leave the number of events as it was.
    std::optional<std::vector<C>> recorded;
  };
  // The steps share one file, and each is compared with the last non-empty list recorded for it.
  // The quiet step does not clear that list, so the failure after it is no news. The last step has
  // the same two causes as the one before, but its first line gives connection_timeout first, and
  // a changed order counts as a change.
  const Step steps[] = {
      {"lookup failed", std::vector<C>{C::dns_failed}},
      {"lookup failed again", std::nullopt},  // same list
      {"all quiet", std::nullopt},            // empty: memory stays
      {"lookup failed", std::nullopt},        // still the same
      {"dns timed out", std::vector<C>{C::dns_timeout, C::connection_timeout}},
      {"timed out\ndns timed out",
       std::vector<C>{C::connection_timeout, C::dns_timeout}},  // new order
  };
  std::size_t count = 0;
  for (const auto& step : steps) {
    write_file(path, step.tail);
    store().scan_engine_logs(E::trust_tunnel, path);
    // Puts the next scan past the two-second wait, so a step without an event is down to its
    // causes and not to a scan that was turned away.
    clock.advance(2s);
    auto events = all_events();
    if (step.recorded) {
      ASSERT_EQ(events.size(), ++count) << step.tail;
      EXPECT_EQ(events.back().causes, *step.recorded) << step.tail;
      EXPECT_EQ(events.back().engine, E::trust_tunnel);
      EXPECT_EQ(events.back().exit_code, std::nullopt);
    } else {
      EXPECT_EQ(events.size(), count) << step.tail;
    }
  }
}

TEST_F(DiagnosticsTest, ScanReadsOnlyTheTail) {
  const auto path = engine_log(1);
  // The dots alone fill the scan window, so the whole first line lies before it.
  write_file(path, "fatal at the very start\n" + std::string(kEngineLogScanBytes, '.'));
  store().scan_engine_logs(E::sing_box, path);
  EXPECT_TRUE(all_events().empty());
  // "fatal\n" is 6 bytes, so the file is exactly as long as the window and the word sits at its
  // very start. One byte less in the window would cut it.
  write_file(path, "fatal\n" + std::string(kEngineLogScanBytes - 6, '.'));
  clock.advance(2s);
  store().scan_engine_logs(E::sing_box, path);
  EXPECT_EQ(all_events().size(), 1u);
}

TEST_F(DiagnosticsTest, UnreadableLogWaitsTwoSeconds) {
  const auto path = engine_log(1);
  // A failed read also starts the two-second wait. The file exists by the attempt at 1 s, but that
  // attempt is still too early; the one at 2 s reads it.
  store().scan_engine_logs(E::sing_box, path);  // missing: nothing recorded
  write_file(path, "panic");
  clock.advance(1s);
  store().scan_engine_logs(E::sing_box, path);
  EXPECT_TRUE(all_events().empty());
  clock.advance(1s);
  store().scan_engine_logs(E::sing_box, path);
  EXPECT_EQ(all_events().size(), 1u);
}

// A log that is a link or a FIFO is not read: no link is followed, and a
// FIFO nobody writes to does not hold the scan.
TEST_F(DiagnosticsTest, OnlyRegularLogFilesAreRead) {
  // The target holds a text that would be recorded, so following the link would show as an event.
  const auto target = engine_log(2);
  write_file(target, "panic");
  const auto link = engine_log(1);
  std::filesystem::create_symlink(target, link);
  store().scan_engine_logs(E::sing_box, link);
  EXPECT_TRUE(all_events().empty());

  const auto fifo = engine_log(3);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for both reading and writing does not block on Linux, and it keeps a writer
  // present. A reader that waits for data would then hang instead of seeing end of file, which is
  // the case under test.
  const int writer_side = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // open, never written
  ASSERT_GE(writer_side, 0);
  clock.advance(2s);
  // The scan runs on its own thread so that a blocked read fails the test after 5 s instead of
  // hanging it.
  auto scanned =
      std::async(std::launch::async, [&] { store().scan_engine_logs(E::sing_box, fifo); });
  const bool ended = scanned.wait_for(5s) == std::future_status::ready;
  if (!ended) {
    // This byte must be written before the wait below, which has no time limit and would otherwise
    // never return for a stuck scan.
    EXPECT_EQ(::write(writer_side, "x", 1), 1);  // let a blocked read go
  }
  ::close(writer_side);
  scanned.wait();
  EXPECT_TRUE(ended) << "the scan waited on a FIFO";
  EXPECT_TRUE(all_events().empty());
}

TEST_F(DiagnosticsTest, SeventeenthFileEvictsTheFirst) {
  // The clock stands still for the whole test, so an event from a repeated scan can come only from
  // a file the store treats as new. The 17 equal texts give 17 events because causes are
  // remembered per file; 16 files are tracked.
  for (int i = 1; i <= 17; ++i) {
    write_file(engine_log(i), "panic");
    store().scan_engine_logs(E::sing_box, engine_log(i));
  }
  EXPECT_EQ(all_events().size(), 17u);
  // File 2 is still tracked: same causes, too early; file 1 was pushed out,
  // so it is new again: read at once, and the same causes record again.
  store().scan_engine_logs(E::sing_box, engine_log(2));
  EXPECT_EQ(all_events().size(), 17u);
  store().scan_engine_logs(E::sing_box, engine_log(1));
  EXPECT_EQ(all_events().size(), 18u);
  // Taking file 1 back pushed out file 2.
  store().scan_engine_logs(E::sing_box, engine_log(2));
  EXPECT_EQ(all_events().size(), 19u);
}

TEST_F(DiagnosticsTest, RebuildsFromTheServiceLog) {
  const std::string valid1 =
      R"({"sequence":77,"unix_time":1600000000,"engine":"sing_box","phase":"start","causes":["process_started"],"exit_code":null})";
  // The same event as an array, with its fields in fixed places and blanks around it.
  const std::string valid2 = R"(  [9,1600000001,"caskline","exit",["fatal","dns_failed"],-5]  )";
  // Object fields may come in another order, exit_code may be left out, and the engine may be an
  // object with a null value. The time is the highest accepted; one second more is among the
  // rejected lines.
  const std::string valid3 =
      R"({"causes":["connection_reset"],"phase":"log","engine":{"trust_tunnel":null},"unix_time":253402300799,"sequence":0})";
  // A line counts when it starts with digits, one blank and the marker, and the rest parses
  // completely. The rejected ones differ from a good line in one point each, such as a repeated
  // cause, an empty list, a key given twice, an unknown key, or an exit code of 2147483648, one
  // above the signed 32-bit range. Leaving out exit_code is allowed in an object but not in an
  // array, so the five-element array is refused.
  const std::string lines[] = {
      "1600000000 runtime_diagnostic " + valid1,
      "1600000000 service stopped",
      "1600000001 runtime_diagnostic " + valid2 + "\r",
      "1600000002 runtime_diagnostic " + valid1,  // the same event twice: both kept
      "1600000003 runtime_diagnostic " + valid3,
      // Rejected:
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal","fatal"],"exit_code":null})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":[],"exit_code":null})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":253402300800,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"Sing_box","phase":"start","causes":["fatal"]})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"],"exit_code":2147483648})",
      R"(1600000004 runtime_diagnostic {"sequence":-1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"],"extra":1})",
      R"(1600000004 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]} x)",
      R"(1600000004 runtime_diagnostic [1,1,"sing_box","start",["fatal"]])",
      // Forged: the marker inside another message, or without the seconds.
      R"(1600000005 ipc request failed: bad runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"(x runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"( runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      R"(1600000005  runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"start","causes":["fatal"]})",
      "1600000005 runtime_diagnostic \xFF",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(service_log, text);

  // This first use triggers the rebuild, so the file has to be written before it. The sequences
  // stored in the lines, 77, 9, 77 and 0, are dropped and the events are numbered 1 to 4 in file
  // order.
  auto exported = store().export_diagnostic_events({0});
  const std::vector<DiagnosticEvent> expected = {
      {1, 1600000000, E::sing_box, P::start, {C::process_started}, std::nullopt},
      {2, 1600000001, E::caskline, P::exit, {C::fatal, C::dns_failed}, -5},
      {3, 1600000000, E::sing_box, P::start, {C::process_started}, std::nullopt},
      {4, 253402300799, E::trust_tunnel, P::log, {C::connection_reset}, std::nullopt},
  };
  EXPECT_EQ(exported.events, expected);
  EXPECT_EQ(exported.oldest_sequence, 1u);
  EXPECT_EQ(exported.last_sequence, 4u);
  EXPECT_TRUE(log.empty());  // the rebuild writes nothing

  // Numbering goes on after the rebuilt events.
  store().record_process_diagnostic(E::sing_box, false);
  EXPECT_EQ(all_events().back().sequence, 5u);
}

TEST_F(DiagnosticsTest, RebuildKeepsTheLast256OfTheLogTail) {
  std::string text = "partial line without its start\n";
  // The 300 short lines come to well under 128 KiB, so the limit that applies here is the number
  // of events. All 300 are numbered before the oldest are dropped, which leaves 300 - 256 + 1 = 45
  // as the first. The doubled braces are fmt's escape for single ones.
  for (int i = 1; i <= 300; ++i)
    text += fmt::format(
        "1600000000 runtime_diagnostic "
        "{{\"sequence\":{},\"unix_time\":{},\"engine\":\"sing_box\",\"phase\":\"log\","
        "\"causes\":[\"fatal\"]}}\n",
        i, i);
  write_file(service_log, text);
  auto exported = store().export_diagnostic_events({0});
  EXPECT_EQ(exported.last_sequence, 300u);
  EXPECT_EQ(exported.oldest_sequence, 45u);
  EXPECT_EQ(exported.events.front().unix_time, 45u);  // the fields come from the line
}

TEST_F(DiagnosticsTest, RebuildReadsAtMost128KiB) {
  const std::string line =
      R"(1600000000 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"log","causes":["fatal"]})";
  // After the first line and its newline come the filler, a newline, the second line and a
  // newline: kServiceLogTailBytes + 2 bytes in all. The tail therefore begins two bytes into the
  // filler and leaves the first event out, so the count is 1 and not 2.
  std::string text =
      line + "\n" + std::string(kServiceLogTailBytes - line.size(), '#') + "\n" + line + "\n";
  write_file(service_log, text);
  EXPECT_EQ(store().export_diagnostic_events({0}).last_sequence, 1u);
}

TEST_F(DiagnosticsTest, UnavailableServiceLogGivesAnEmptyStore) {
  for (bool available : {false, true}) {
    // The rebuild belongs to a store's first use, so each round needs a new store. The first round
    // has no path at all, the second a path without a file; both must leave recording usable, with
    // numbers from 1.
    store_.reset();
    service_log_available = available;
    std::filesystem::remove(service_log);  // when available: the file is missing
    store().record_process_diagnostic(E::sing_box, true);
    EXPECT_EQ(all_events().front().sequence, 1u);
  }
}

// Built with -fsanitize=thread this shows that recording, scanning and
// exporting from many threads share the store safely.
TEST_F(DiagnosticsTest, ConcurrentRecordScanAndExport) {
  // One event for the rebuild to find. If racing threads ran it twice, or recorded before it
  // finished, the final count would not add up.
  write_file(
      service_log,
      R"(1 runtime_diagnostic {"sequence":1,"unix_time":1,"engine":"sing_box","phase":"log","causes":["fatal"]})"
      "\n");
  // Twenty files against 16 tracked places make the scans evict entries while other threads are at
  // work.
  for (int i = 0; i < 20; ++i) write_file(engine_log(i), i % 2 ? "panic" : "dns timed out");
  // Made, not yet used: the first operations race into the rebuild.
  DiagnosticEventStore& shared = store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number shifts the pattern, so in the same round the four threads are
        // each at a different operation.
        switch ((t + i) % 4) {
          case 0:
            shared.record_process_diagnostic(E::sing_box, i % 2 == 0);
            break;
          case 1:
            shared.record_failure_diagnostic(E::caskline, P::poll, "fatal");
            break;
          case 2:
            shared.scan_engine_logs(E::trust_tunnel, engine_log(i % 20));
            break;
          case 3: {
            auto page = shared.export_diagnostic_events({static_cast<std::uint64_t>(i)});
            EXPECT_LE(page.events.size(), kDiagnosticExportLimit);
            break;
          }
        }
        // One thread moves the time, 20 s over the run, so some files become due for another scan.
        if (t == 0 && i % 10 == 0) clock.advance(1s);
      }
    });
  }
  // After the joins nothing else touches log, so it can be read below without the mutex.
  for (auto& thread : threads) thread.join();
  auto exported = store().export_diagnostic_events({0});
  // One rebuilt event plus one log line for each recorded event: a lost or doubly counted event
  // would break the equality.
  EXPECT_EQ(exported.last_sequence, 1 + log.size());
  EXPECT_EQ(exported.instance_id, "cor_1");
  // At least 400 events go through 256 places, so the oldest is no longer 1. The check starts just
  // below whatever is oldest and requires the page to have no gap or repeat.
  std::uint64_t previous = exported.oldest_sequence - 1;
  for (const auto& event : exported.events) EXPECT_EQ(event.sequence, ++previous);
}

// The state machine in its service environment: its events land in the
// store and its failure lines in the service log.
TEST_F(DiagnosticsTest, ConnectionStateRecordsThroughTheStore) {
  // Stands in for a real engine: the configuration "bad" makes the start fail with a text that
  // contains a DNS timeout, and all else succeeds.
  class Runtime final : public EngineRuntime {
   public:
    Result<void> start(EngineKind, std::string_view configuration) override {
      if (configuration == "bad")
        return fail("sing-box run exited during startup with exit code: 1; dns timeout");
      return {};
    }
    Result<void> poll() override { return {}; }
    Result<void> stop() override { return {}; }
  };
  auto svc = services();
  // The environment gets the store and the same log and id callbacks, so events and failure lines
  // share one vector and their relative order can be checked.
  ServiceConnectionEnvironment environment(store(), svc.append_service_log, svc.new_correlation_id);
  auto state = build_engine_runtime(std::make_unique<Runtime>(), environment, clock);
  EXPECT_EQ(state->state(), ServiceState::idle);

  // The result tests true when the start failed and false when it succeeded.
  EXPECT_TRUE(state->start_engine(E::sing_box, "bad", std::nullopt));
  // The error receives the first id, which shows that the store has not drawn its own yet. An
  // export before this point would take cor_1.
  EXPECT_EQ(state->last_error()->correlation_id, "cor_1");
  EXPECT_FALSE(state->start_engine(E::sing_box, "good", std::nullopt));
  state->stop_active_engine();

  const std::vector<DiagnosticEvent> expected = {
      {1,
       kStartSeconds,
       E::sing_box,
       P::start,
       {C::dns_timeout, C::connection_timeout},
       std::nullopt},
      {2, kStartSeconds, E::sing_box, P::start, {C::process_started}, std::nullopt},
      {3, kStartSeconds, E::sing_box, P::stop, {C::process_stopped}, std::nullopt},
  };
  EXPECT_EQ(all_events(), expected);
  // Three event lines and one failure line, which follows the event of the same failure. It
  // carries a class in place of the runtime's message text.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("runtime_diagnostic {\"sequence\":1,"));
  EXPECT_EQ(
      log[1],
      "engine_runtime_failure phase=start engine=Some(SingBox) class=PROCESS_EXIT_DURING_STARTUP");
}

}  // namespace
}  // namespace tessaryn::runtime
