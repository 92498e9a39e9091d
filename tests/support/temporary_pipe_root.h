#pragma once

// A private pipe namespace for one test: a temporary folder as the machine
// root, with a pipe address in the folder the pipes of the machine live in.
// Everything goes when the object ends.

#include <string>
#include <utility>

#include "platform/named_pipe.h"
#include "temporary_folder.h"

namespace tessaryn::testing {

class TemporaryPipeRoot {
 public:
  explicit TemporaryPipeRoot(std::string name)
      : address_{folder_.path() / "run" / "tessaryn" / "pipe", std::move(name)} {}

  const std::filesystem::path& root() const { return folder_.path(); }
  const platform::PipeAddress& address() const { return address_; }

 private:
  TemporaryFolder folder_;
  platform::PipeAddress address_;
};

}  // namespace tessaryn::testing
