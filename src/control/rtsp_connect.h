#pragma once
// TCP connect of the control connection with its bounds and keep-alive. Lines
// go to the caller's transcript, one per message, each ending in '\n'.
#include <cstdint>
#include <string>

#include "control/hkp_client.h"
#include "net/endpoint.h"
#include "platform/socket_interrupt.h"

// Send and receive timeout of the control socket: DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS
// when it reads (leading digits) as 2000..60000, else 16000.
[[nodiscard]] uint32_t rtsp_io_timeout_ms();
// Closes an old socket first; true when the connection is up. The connect is a
// wait that `interrupt` (when given) cuts at its raise; a raised interrupt fails it.
[[nodiscard]] bool connect_rtsp_socket(HkpClient& client, const NetworkEndpoint& endpoint, std::string& transcript,
                                       SocketInterrupt* interrupt = nullptr);
[[nodiscard]] bool enable_rtsp_keepalive(HkpClient& client, std::string& transcript);
// "local=L peer=P configured_peer=host:port" of the client's control socket.
[[nodiscard]] std::string format_control_socket_addresses(const HkpClient& client);
