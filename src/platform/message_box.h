#pragma once

// The error box of a program without a console: shown with xmessage when an
// X display is there, otherwise the text and a line feed go to standard error.

#include <string_view>

namespace tessaryn::platform {

// Returns once the user has closed the box (or the text has been written).
void show_error_message_box(std::string_view caption, std::string_view text);

}  // namespace tessaryn::platform
