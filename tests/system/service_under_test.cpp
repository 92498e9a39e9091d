// The service host with test parts behind it, run as the real service runs:
// under the supervisor, with the notify protocol, the real pipe and the real
// caller checks. A request is answered with the caller verdict and the
// request's first bytes; TESSARYN_TEST_STARTUP_FAILURE makes opening the
// protected state fail with that code. Lines go to the real service log.
// With TESSARYN_TEST_RUNTIME_STARTUP set, start-up prepares the connection
// runtime as the service does (the installation around this program's own
// file and the trusted renderer), and a request "render <profile JSON>" is
// answered with what the renderer made of a naive connection with that
// profile.

#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/engine_run_files.h"
#include "service/program_entry.h"
#include "service/runtime_startup.h"
#include "service/service_host.h"
#include "service/service_log.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

class VerdictEcho final : public RequestHandler {
 public:
  explicit VerdictEcho(RuntimeStartup& runtime) : runtime_(runtime) {}

  Result<std::string> handle(std::string_view request, CallerVerdict verdict) override {
    if (request.starts_with("render ")) return render(request.substr(7));
    return fmt::format("verdict={} request={}", int(verdict), request.substr(0, 200));
  }
  Result<std::string> reject(std::string_view code, std::string_view message) override {
    return fmt::format("rejected {} {}", code, message);
  }

 private:
  Result<std::string> render(std::string_view profile) {
    if (!renderer_) renderer_ = runtime_.take_renderer();
    if (!renderer_) return std::string("no renderer");
    RenderRequest request;
    request.correlation_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
    request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
    request.secret_payload.transport = ipc::TransportKind::naive;
    auto parsed = json::parse_strict_json(profile);
    if (!parsed) return std::string("bad profile");
    request.secret_payload.profile = std::move(*parsed);
    request.local_policy =
        json::parse_strict_json(R"({"dns":null,"lan_bypass":false,"split":null})").value();
    request.network_context = json::parse_strict_json(R"({"interface_index":2})").value();
    auto rendered = renderer_->render(request);
    if (!rendered) return fmt::format("render failure {}", int(rendered.error()));
    return fmt::format("rendered {} {}", json::enum_name(rendered->engine),
                       rendered->configuration.view());
  }

  RuntimeStartup& runtime_;
  std::unique_ptr<Renderer> renderer_;
};

class TestParts final : public ServiceParts {
 public:
  Result<void> open_protected_state() override {
    const char* failure = std::getenv("TESSARYN_TEST_STARTUP_FAILURE");
    if (failure != nullptr && *failure != '\0') return fail(std::string(failure));
    return ok();
  }
  Result<void> prepare_runtime() override {
    if (std::getenv("TESSARYN_TEST_RUNTIME_STARTUP") == nullptr) return ok();
    return runtime_.prepare();
  }
  void release_startup() override { runtime_.release(); }
  void build_service_context() override {}
  RequestHandler& requests() override { return handler_; }
  Result<void> check_caller_executable(std::string_view image_path, int image_fd) override {
    return runtime_.check_caller_executable(image_path, image_fd);
  }
  void stop_engine_for_shutdown() override {}
  void release_service() override {}

 private:
  EngineRunFiles files_;
  RuntimeStartup runtime_{files_};
  VerdictEcho handler_{runtime_};
};

// Waits for a wake-up request the way the update pipe waits for a client.
class TestUpdates final : public UpdateRuntime {
 public:
  void create_coordinator(std::string_view) override {}
  void run_update_pipe_server(const std::atomic<bool>& stop) override {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    while (!stop.load()) {
      woken_.wait(lock, [&] { return probes_ > seen; });
      seen = probes_;
    }
  }
  void cancel_update() override {}
  void send_local_update_probe(std::string_view) override {
    std::lock_guard lock(mutex_);
    ++probes_;
    woken_.notify_all();
  }
  void release_coordinator() override {}

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t probes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments(argv, argv + argc);
  auto address = platform::pipe_address(kServicePipeName);
  if (!address) {
    std::cerr << address.error() << '\n';
    return 1;
  }

  auto control = platform::make_notify_service_control();
  auto inspector = platform::make_process_inspector();
  TestParts parts;
  ServiceHostSettings settings;
  settings.ipc_pipe = *address;
  ServiceHost host(
      *control, parts, std::make_shared<TestUpdates>(), *inspector,
      [](std::string_view line) { append_service_log(line); }, settings);

  ProgramModes modes{
      {},
      {},
      [] { return Result<json::JsonValue>(fail("ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE")); },
      [&] { return host.run_service_dispatcher(); },
  };
  return service_program_main(arguments, modes, std::cout, std::cerr);
}
