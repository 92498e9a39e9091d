/*
 * Tries a box through xmessage and, unless that ends with status 0, writes the text to standard
 * error. A box that ended otherwise may thus have been seen as well.
 */
#include "platform/message_box.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "platform/process.h"

namespace tessaryn::platform {
namespace {

constexpr const char* kXmessage = "/usr/bin/xmessage";

bool show_with_xmessage(std::string_view caption, std::string_view text) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(kXmessage, error)) return false;
  // The text goes through standard input, so nothing in it can be read as
  // an option of xmessage.
  SpawnOptions options;
  options.program = kXmessage;
  // "OK:0" makes the button exit with 0, the status tested at the end.
  options.arguments = {"-title", std::string(caption), "-buttons", "OK:0", "-default", "OK",
                       "-file", "-"};
  options.std_in = Stdio::pipe();
  options.std_err = Stdio::null();
  auto box = spawn(options);
  if (!box) return false;
  // If xmessage exits before reading, the write would raise SIGPIPE, which by default ends this
  // process.
  block_broken_pipe_signal_on_this_thread();
  {
    // The scope closes the pipe before wait(): xmessage reads up to end of file, so an open end
    // would leave both waiting.
    UniqueFd input = box->take_stdin();
    (void)write_all(input.get(), std::as_bytes(std::span(text.data(), text.size())));
  }
  auto ended = box->wait();
  return ended.has_value() && *ended == 0;
}

}  // namespace

void show_error_message_box(std::string_view caption, std::string_view text) {
  if (show_with_xmessage(caption, text)) return;
  std::string line(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

}  // namespace tessaryn::platform
