#pragma once
// The one-line description of an ALAC packet's header, for the logs.
#include <cstddef>
#include <cstdint>

// Writes "valid=...,first16_hex=...,element_id=...,...,nextBit=..." truncated
// to the buffer; true when every field read lay inside the packet.
bool describe_alac_packet_header(const uint8_t* packet, size_t length, char* text, size_t size);
