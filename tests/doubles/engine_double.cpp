// Stands in for sing-box (`run -c <file>`) and the TrustTunnel client
// (`--config <file>`). It reads its configuration file at once and looks for
// lines of the form `double_<key> = <value>` or `"double_<key>": "<value>"`
// (anywhere in the text, so a JSON or TOML configuration can carry them):
//   double_mode = exit | signal | run | grandchild   (default: run)
//   double_stderr = <text>                     written to standard error, "\n" as a line break
//   double_exit_code = <N>                     the exit code of mode exit (default 1)
//   double_signal = <N>                        the signal mode signal raises
//   double_self_pid_file = <path>              where the double writes its own pid
//   double_pid_file = <path>                   grandchild: where its pid is written
//   double_copy_config = <path>                where a copy of the configuration is written
// A configuration the double cannot be told anything through (one the service
// checks member by member) is copied to the path in the environment variable
// TESSARYN_ENGINE_DOUBLE_COPY_CONFIG instead; the service's engines inherit
// its environment.
// Mode run writes "engine double running" to standard output and sleeps until
// killed; grandchild does the same after starting a sleeping child.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> directives(const std::string& path) {
  std::map<std::string, std::string> found;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto start = line.find("double_");
    if (start == std::string::npos) continue;
    const auto equals = line.find_first_of("=:", start);
    if (equals == std::string::npos) continue;
    auto trim = [](std::string text) {
      const char* blanks = " \t\"',";
      text.erase(0, text.find_first_not_of(blanks));
      text.erase(text.find_last_not_of(blanks) + 1);
      return text;
    };
    found[trim(line.substr(start + 7, equals - start - 7))] = trim(line.substr(equals + 1));
  }
  return found;
}

// Written whole under a temporary name, so a reader never sees half of it.
void write_pid(const std::string& target, pid_t pid) {
  const std::string temporary = target + ".tmp";
  std::ofstream(temporary) << pid << '\n';
  std::rename(temporary.c_str(), target.c_str());
}

void copy_file(const std::string& source_path, const std::string& target) {
  std::ifstream source(source_path, std::ios::binary);
  const std::string temporary = target + ".tmp";
  std::ofstream(temporary, std::ios::binary) << source.rdbuf();
  std::rename(temporary.c_str(), target.c_str());
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  if (argc == 4 && std::string(argv[1]) == "run" && std::string(argv[2]) == "-c") config = argv[3];
  if (argc == 3 && std::string(argv[1]) == "--config") config = argv[2];
  if (config.empty()) {
    std::fprintf(stderr, "usage: run -c <file> | --config <file>\n");
    return 2;
  }
  std::ifstream probe(config);
  if (!probe) {
    std::fprintf(stderr, "cannot read %s\n", config.c_str());
    return 2;
  }
  auto told = directives(config);
  const std::string mode = told.count("mode") ? told["mode"] : "run";
  if (told.count("stderr")) {
    const std::string text = unescape(told["stderr"]);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (told.count("self_pid_file")) write_pid(told["self_pid_file"], ::getpid());
  if (const char* copy = std::getenv("TESSARYN_ENGINE_DOUBLE_COPY_CONFIG");
      copy != nullptr && *copy != '\0')
    copy_file(config, copy);
  if (told.count("copy_config")) copy_file(config, told["copy_config"]);
  if (mode == "signal") {
    ::raise(std::atoi(told["signal"].c_str()));
    return 3;
  }
  if (mode == "exit") return told.count("exit_code") ? std::atoi(told["exit_code"].c_str()) : 1;
  if (mode == "grandchild") {
    pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) sleep_forever();
    write_pid(told["pid_file"], child);
  }
  std::printf("engine double running\n");
  std::fflush(stdout);
  sleep_forever();
}
