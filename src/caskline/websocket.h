#pragma once

// The WebSocket underlay: the client handshake over TCP or TLS, then a
// bridge that carries the SSH byte stream in binary messages of at most
// 32768 bytes and hands the SSH layer one end of an in-process pipe.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/config.h"
#include "caskline/tls.h"
#include "caskline/underlay.h"

namespace tessaryn::caskline {

// "ws://" or "wss://", the authority in format_host_port form, the path.
std::string make_websocket_url(const WebSocketConfig& websocket);

// Every byte visible, space, tab or 128 and above.
bool is_valid_header_value(std::string_view value) noexcept;

inline constexpr std::size_t kWebSocketPipeCapacity = 65536;
inline constexpr std::size_t kWebSocketMessageLimit = 32768;

// The upgrade and the bridge, over a plain or a TLS connection.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> run_websocket_step(
    tcp::socket socket, const WebSocketConfig& websocket, Clock::duration timeout);
Awaitable<Result<std::unique_ptr<UnderlayStream>>> run_websocket_step(
    std::unique_ptr<TlsConnection> tls, const WebSocketConfig& websocket, Clock::duration timeout);

}  // namespace tessaryn::caskline
