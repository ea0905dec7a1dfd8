// The service packet: one frame to the router, a 4-byte big-endian service id followed by the
// task envelope. A packet of exactly 4 bytes registers a client and is not forwarded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline std::string encode_service_packet(uint32_t service_id, std::string_view envelope) {
  std::string packet(4, '\0');
  packet[0] = static_cast<char>(service_id >> 24);
  packet[1] = static_cast<char>(service_id >> 16);
  packet[2] = static_cast<char>(service_id >> 8);
  packet[3] = static_cast<char>(service_id);
  packet.append(envelope);
  return packet;
}

// The service id of a packet of at least 4 bytes.
inline uint32_t read_service_id(const void* packet) {
  const auto* b = static_cast<const unsigned char*>(packet);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
