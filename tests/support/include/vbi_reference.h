// libzvbi's raw VBI decoder set to a capture's VBI format, the reference the VBI paths of the
// capture drivers are read back with: 8-bit samples at `sampling_hz`, `samples` a line, the
// first sample 8.2 us after the sync edge, `lines` lines from `start_line` in each field, the
// first field's lines followed by the second's (not interlaced).
#pragma once

#include <libzvbi.h>

#include <cmath>
#include <cstdint>

namespace vbiref {

// False when libzvbi cannot slice `service` at that sampling.
inline bool SetUpRawVbiDecoder(vbi_raw_decoder* rd, bool is525, uint32_t sampling_hz, int samples, int start_line,
                               int lines, unsigned service) {
  vbi_raw_decoder_init(rd);
  rd->scanning = is525 ? 525 : 625;
  rd->sampling_format = VBI_PIXFMT_YUV420;
  rd->sampling_rate = int(sampling_hz);
  rd->bytes_per_line = samples;
  rd->offset = int(std::lround(8.2e-6 * sampling_hz));
  rd->start[0] = start_line;
  rd->start[1] = start_line + (is525 ? 263 : 313);
  rd->count[0] = rd->count[1] = lines;
  rd->interlaced = FALSE;
  rd->synchronous = TRUE;
  return (vbi_raw_decoder_add_services(rd, service, 0) & service) == service;
}

}  // namespace vbiref
