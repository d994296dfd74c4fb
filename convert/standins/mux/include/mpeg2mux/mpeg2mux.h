// The multiplexer library the converter loads after an MPEG-2 or DVD re-encode
// ("Oska_mpeg2mux"): `CreateMpeg2MuxClass` gives an object that joins an MPEG-2 video
// elementary stream and an audio stream (AC-3 or MPEG audio, found by their content) into a
// program stream, or a DVD program stream with the DVD flag. A stand-in on libavformat's
// "vob" and "dvd" muxers; the streams are copied, not re-encoded.
#pragma once

#include <cstdint>

namespace mpeg2mux {

// Phases GetStatus reports: 0 opening the inputs, 1 joining (percent of the input bytes
// read), 2 finishing the file, 3 done (percent 100; below 100 when Mux failed).
enum Phase : int32_t { kOpening = 0, kJoining = 1, kFinishing = 2, kDone = 3 };

class Mpeg2Mux {
 public:
  // Slot 0: the phase and percent so far (callable from any thread while Mux runs).
  virtual int32_t GetStatus(int32_t* phase, int32_t* percent) = 0;
  // Slot 1: joins the two files; returns when done: 0, or nonzero when an input cannot be
  // read, the output cannot be written, or Release asked it to end.
  virtual int32_t Mux(const char* video, const char* audio, const char* output, uint8_t dvd) = 0;
  // Slot 2: frees the object (no Mux may be running).
  virtual void Release() = 0;
  // Slot 3, this library's addition: a running Mux (or the next) ends soon and fails, so a
  // stop need not wait for the whole file; callable from any thread.
  virtual void Abort() = 0;

 protected:
  virtual ~Mpeg2Mux() = default;
};

using CreateMpeg2MuxClassFn = Mpeg2Mux* (*)();

}  // namespace mpeg2mux

extern "C" mpeg2mux::Mpeg2Mux* CreateMpeg2MuxClass();
