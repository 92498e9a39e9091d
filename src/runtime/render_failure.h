#pragma once

// The kinds of a failed render of an engine configuration. The connect
// handlers map each kind to their own error code.

namespace tessaryn::runtime {

enum class RenderFailure {
  kInvalidRequest,
  kInvalidProfile,
  kInvalidPolicy,
  kUnsupportedTransport,
  kRenderFailed,
  kUnavailable,
  kOutputRejected,
};

}  // namespace tessaryn::runtime
