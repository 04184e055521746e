/*
 * Builds one fixed stream configuration and derives everything else from it: the binary cookie,
 * its text form and the values a received cookie is compared with. A change in alac352_config
 * therefore reaches all three together. The check locates and parses a configuration, copies what
 * it found into the contract record, and returns the same verdict that the record carries.
 */
#include "alac/alac352_cookie.h"

#include <cstdio>

#include "alac/alac352_encode_result.h"
#include "alac/codec/alac_format.h"

AlacSpecificConfig alac352_config() {
  AlacSpecificConfig c;
  c.frame_length = kAlac352Frames;
  c.compatible_version = 0;
  c.bit_depth = 16;
  c.pb = kAlacDefaultPb;
  c.mb = kAlacDefaultMb;
  c.kb = kAlacDefaultKb;
  c.num_channels = 2;
  c.max_run = kAlacDefaultMaxRun;
  c.max_frame_bytes = kAlac352EscapeBytes;
  // The uncompressed rate, 1411200 bits per second, not a measured average.
  c.avg_bit_rate = 44100 * 2 * 16;
  c.sample_rate = 44100;
  return c;
}

size_t write_alac352_cookie(uint8_t* out) {
  if (out == nullptr) return 0;
  alac_config_write(alac352_config(), out);
  return kAlacConfigBytes;
}

int write_alac352_fmtp(char* text, size_t size) {
  if (text == nullptr || size == 0) return 0;
  const AlacSpecificConfig c = alac352_config();
  // The braces turn the narrow fields into unsigned, the type %u expects.
  const int n = std::snprintf(text, size, "%u %u %u %u %u %u %u %u %u %u %u", c.frame_length,
                              unsigned{c.compatible_version}, unsigned{c.bit_depth}, unsigned{c.pb}, unsigned{c.mb},
                              unsigned{c.kb}, unsigned{c.num_channels}, unsigned{c.max_run}, c.max_frame_bytes,
                              c.avg_bit_rate, c.sample_rate);
  // snprintf returns the length the full text needs without its terminator, so n equal to size
  // already means a cut. The 42-character text needs a size of at least 43.
  return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

bool alac352_cookie_contract_exact(const uint8_t* bytes, size_t length, uint32_t frame_length,
                                   AlacCookieContract& contract) {
  // Clears results of an earlier call, so the early returns leave every number at zero and only
  // text explains the failure.
  contract = AlacCookieContract{};
  contract.text = "not_run";
  if (bytes == nullptr || length == 0) {
    contract.text = "missing_cookie";
    return false;
  }
  AlacSpecificConfig c;
  // Input shorter than a configuration is never passed to the parser.
  const AlacConfigLocation where = length < kAlacConfigBytes ? AlacConfigLocation{} : alac_config_read(bytes, length, c);
  if (!where.found) {
    contract.text = "alac_specific_config_not_found";
    return false;
  }
  // Unwrapped input must have the exact length: a bare configuration with one extra byte behind it
  // is a mismatch, even when all its fields agree.
  const bool raw_or_wrapped = where.wrapped || length == kAlacConfigBytes;
  const AlacSpecificConfig want = alac352_config();
  const bool ok = raw_or_wrapped && c.frame_length == frame_length &&
                  c.compatible_version == want.compatible_version && c.bit_depth == want.bit_depth &&
                  c.pb == want.pb && c.mb == want.mb && c.kb == want.kb && c.num_channels == want.num_channels &&
                  c.max_run == want.max_run && c.sample_rate == want.sample_rate;
  // Filled in on a mismatch too, so the caller can see which value differed.
  contract.ok = ok ? 1 : 0;
  contract.raw24_or_wrapped = raw_or_wrapped ? 1 : 0;
  contract.frameLength = c.frame_length;
  contract.sampleRate = c.sample_rate;
  contract.maxRun = c.max_run;
  contract.compatibleVersion = c.compatible_version;
  contract.bitDepth = c.bit_depth;
  contract.pb = c.pb;
  contract.mb = c.mb;
  contract.kb = c.kb;
  contract.numChannels = c.num_channels;
  contract.config_offset = where.offset;
  contract.text = ok ? "alac352_magic_cookie_contract_ok" : "alac352_magic_cookie_contract_mismatch";
  return ok;
}

bool qoalac352_validate_magic_cookie_contract(const uint8_t* bytes, size_t length, uint32_t expected_frame_length,
                                              AlacCookieContract* contract) {
  AlacCookieContract local;
  // The default is applied here because the exact check would compare a 0 literally. A caller
  // without a record still gets the verdict, through local.
  return alac352_cookie_contract_exact(bytes, length, expected_frame_length == 0 ? kAlac352Frames : expected_frame_length,
                                       contract != nullptr ? *contract : local);
}
