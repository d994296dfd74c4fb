// Who holds each tuner: free, analog capture (the video stream or the encoder's stream) or
// digital (a transport-stream stream), and which stream holds it. Streams take and give back
// the tuner here; the library tuner is switched to the mode its owner needs.
#pragma once

#include <cstdint>
#include <mutex>

namespace chiplib {
class COskaTuner;
}

namespace osk885avs {

enum class Owner : uint8_t { Free = 0, Analog = 1, Digital = 2 };

// Switches the library tuner to the digital mode with the modulation `setting` it had before.
// The library reads 255 until a modulation has been set: nothing is written back then (its
// low bits would name no modulation, and an ATSC front end would lock on nothing).
void switch_to_digital(chiplib::COskaTuner& tuner, uint32_t setting);

struct TunerOwnership {
  chiplib::COskaTuner* tuner = nullptr;  // borrowed; present when the tuner has a digital side
  std::mutex m;
  Owner owner = Owner::Free;
  const void* holder = nullptr;  // the transport-stream stream that holds it
  bool videoRunning = false;
  bool digitalActive = false;  // a BDA filter on this tuner is in use

  // A transport-stream stream (`encoder`: it carries the encoder's output) takes the tuner.
  // False (insufficient resources) when the owner is of the other kind or another stream
  // holds it.
  bool acquire(const void* stream, bool encoder);
  // Only the holding stream releases.
  void release(const void* stream);
  // The analog video stream of tuner 1: refused while digital owns it.
  bool startVideo();
  void stopVideo();
};

}  // namespace osk885avs
