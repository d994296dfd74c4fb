/*
 * Decodes one run-length coded pixel string of 2, 4 or 8 bits a pixel into a vector with one code
 * per byte. read_pixel_string chooses the decoder for the depth, and each decoder loops until it
 * meets the end-of-string code or the reader runs out of bits. Only the first case returns true,
 * but the pixels read so far stay in the vector either way.
 */
#include "subtitle/pixel_strings.h"

namespace vantra::subtitle {
namespace {

void put(std::vector<uint8_t>& out, size_t count, uint32_t code, size_t max_pixels) {
  // Pixels beyond the limit are dropped while their bits are still read, so decoding stays in step
  // up to the end code.
  size_t room = out.size() < max_pixels ? max_pixels - out.size() : 0;
  out.insert(out.end(), count < room ? count : room, static_cast<uint8_t>(code));
}

bool two_bit(BitReader& r, std::vector<uint8_t>& out, size_t max) {
  while (r.ok()) {
    uint32_t code = r.bits(2);
    if (code) {
      put(out, 1, code, max);
      continue;
    }
    if (r.bit()) {  // switch_1: run_length_3-10
      // The bits 00 1 010 11 give a run of 2 + 3 = 5 pixels of code 3.
      uint32_t run = r.bits(3) + 3;
      put(out, run, r.bits(2), max);
      continue;
    }
    if (r.bit()) {  // switch_2: one pixel of code 0
      put(out, 1, 0, max);
      continue;
    }
    switch (r.bits(2)) {  // switch_3
      case 0:
        return r.ok();  // end of string
      case 1:
        put(out, 2, 0, max);
        break;
      case 2: {
        uint32_t run = r.bits(4) + 12;
        put(out, run, r.bits(2), max);
        break;
      }
      default: {
        // Eight bits plus 29 cover runs of 29 to 284 pixels.
        uint32_t run = r.bits(8) + 29;
        put(out, run, r.bits(2), max);
        break;
      }
    }
  }
  return false;
}

bool four_bit(BitReader& r, std::vector<uint8_t>& out, size_t max) {
  while (r.ok()) {
    uint32_t code = r.bits(4);
    if (code) {
      put(out, 1, code, max);
      continue;
    }
    if (!r.bit()) {  // switch_1 = 0
      // Zero ends the string, so the values 1 to 7 stand for 3 to 9 pixels of code 0.
      uint32_t run = r.bits(3);
      if (run == 0) return r.ok();  // end of string
      put(out, run + 2, 0, max);
      continue;
    }
    if (!r.bit()) {  // switch_2 = 0: run_length_4-7
      uint32_t run = r.bits(2) + 4;
      put(out, run, r.bits(4), max);
      continue;
    }
    switch (r.bits(2)) {  // switch_3
      case 0:
        put(out, 1, 0, max);
        break;
      case 1:
        put(out, 2, 0, max);
        break;
      case 2: {
        uint32_t run = r.bits(4) + 9;
        put(out, run, r.bits(4), max);
        break;
      }
      default: {
        uint32_t run = r.bits(8) + 25;
        put(out, run, r.bits(4), max);
        break;
      }
    }
  }
  return false;
}

bool eight_bit(BitReader& r, std::vector<uint8_t>& out, size_t max) {
  while (r.ok()) {
    uint32_t code = r.bits(8);
    if (code) {
      put(out, 1, code, max);
      continue;
    }
    if (!r.bit()) {  // switch_1 = 0
      uint32_t run = r.bits(7);
      if (run == 0) return r.ok();  // end of string
      put(out, run, 0, max);
      continue;
    }
    // Here the run length has no offset, and a run of zero adds nothing.
    uint32_t run = r.bits(7);
    put(out, run, r.bits(8), max);
  }
  return false;
}

}  // namespace

bool read_pixel_string(BitReader& r, int depth, std::vector<uint8_t>& out, size_t max_pixels) {
  bool ok = depth == 2 ? two_bit(r, out, max_pixels) : depth == 4 ? four_bit(r, out, max_pixels)
                                                                   : eight_bit(r, out, max_pixels);
  // Aligning also after a failure gives the caller a whole byte position to skip to.
  r.align();
  return ok;
}

}  // namespace vantra::subtitle
