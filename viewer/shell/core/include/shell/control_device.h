// What the controller's buttons, bar and recording commands need of the main device, as one
// narrow interface: the logic runs against it, the program hands it the engine binding
// (`TPvrControlDevice`) and tests hand it a small fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/pvr.h"
#include "shell/record_files.h"

namespace vantra::shell {

// The engine's own playback calls for file kinds it cannot play through the generic player.
enum class FileKind : uint8_t { Mpeg, Avi, Wmv };

// Every member except the destructor is pure, so adding one here breaks each implementation,
// TPvrControlDevice and test fakes alike, until it is defined there. TControls holds its device as
// a plain reference to this type and does not own it, so the device must outlive the controller
// logic.
class IControlDevice {
 public:
  // Virtual so that deleting an implementation through an IControlDevice pointer runs its own
  // destructor.
  virtual ~IControlDevice() = default;
  // ---- State ----
  virtual TMotion Motion() = 0;
  virtual bool IsLive() = 0;
  virtual bool IsRecording() = 0;
  virtual bool IsRecordingOnly() = 0;
  virtual bool IsLivePlaying() = 0;
  virtual bool IsDigitalMode() = 0;
  virtual TSource Source() = 0;
  virtual bool HasRec(TRecCapability c) = 0;
  virtual bool HasPlay(TPlayCapability c) = 0;
  virtual bool HasPlay2(TPlayCapability2 c) = 0;
  virtual int32_t DllVersion() = 0;
  virtual uint32_t WinVersion() = 0;
  virtual int32_t DtvModulation() = 0;
  virtual TQuality MasterQuality() = 0;
  // ---- Time-shift and positions (seconds) ----
  virtual bool IsPreview() = 0;
  virtual void SetIsPreview(bool on) = 0;
  virtual int32_t StreamLength() = 0;
  virtual int32_t StreamPosition() = 0;
  virtual void SetStreamPosition(int32_t s) = 0;
  virtual int32_t AbsStreamPosition() = 0;
  virtual void SetAbsStreamPosition(int32_t s) = 0;
  virtual void SetPausedStreamPosition(int32_t s) = 0;
  virtual bool IsScrubMode() = 0;
  virtual void SetIsScrubMode(bool on) = 0;
  virtual int32_t PauseBufferSeconds() = 0;
  virtual int64_t RecordCapacitySeconds() = 0;
  // ---- Commands ----
  virtual int32_t Rate() = 0;
  virtual void SetRate(int32_t rate) = 0;
  virtual void Play() = 0;
  virtual void Stop() = 0;
  // Since a call flips the state, two in a row cancel out; a caller that needs a definite state
  // has to look at Motion() first.
  virtual void Pause() = 0;  // toggles
  virtual bool StartRecord(const std::string& file) = 0;
  virtual bool PlayAndRecord(const std::string& file) = 0;
  virtual void StopLiveRecord() = 0;
  virtual bool PlayFile(const std::string& file) = 0;
  virtual bool PlayTypedFile(FileKind kind, const std::string& file) = 0;
  virtual bool PlaybackMultiFiles(const std::vector<std::string>& files) = 0;
  virtual bool StillCapture(const std::string& file) = 0;
  virtual std::string StillExtension() = 0;
  virtual std::string LstExtension() = 0;
  virtual std::string RecExtension() = 0;
  // ---- Sound (volume 0..15) ----
  virtual int32_t Volume() = 0;
  virtual void SetVolume(int32_t v) = 0;
  virtual bool Mute() = 0;
  virtual void SetMute(bool on) = 0;
};

// Engine property ids the controller uses beyond those of the binding.
namespace prop {
// Unsigned because ids such as 0xD0000001 do not fit in int32_t. The namespace is reopened here:
// ids like prop::DtvModulation, used below, are the binding's own. The three typed play ids
// correspond one to one to the values of FileKind.
constexpr uint32_t IsPreview = 0xD0000001, AbsStreamPosition = 0xA0000611, PauseBufferSeconds = 0xA0000F04,
                   IsScrubMode = 30, StillCapture = 9, PlaybackMultiFiles = 0xC0000019, PlayMpegFile = 0xC000001D,
                   PlayAviFile = 0xA0000708, PlayWmvFile = 0xA000070D;
}  // namespace prop

// The controller's device over the engine binding.
class TPvrControlDevice final : public IControlDevice {
 public:
  // Only binds the reference and makes no engine call. The adapter caches nothing, so each inline
  // getter below that reads pvr_ asks it afresh and two successive calls may differ.
  explicit TPvrControlDevice(TPvr& pvr) : pvr_(pvr) {}
  TMotion Motion() override { return pvr_.Motion(); }
  bool IsLive() override { return pvr_.IsLive(); }
  bool IsRecording() override { return pvr_.IsRecording(); }
  // Both conditions must hold: while a recording runs under any other motion, IsRecording() is
  // true and this is false. Motion() is not queried when nothing is being recorded.
  bool IsRecordingOnly() override { return pvr_.IsRecording() && pvr_.Motion() == motionRecording; }
  bool IsLivePlaying() override;
  bool IsDigitalMode() override { return pvr_.IsDigitalMode(); }
  TSource Source() override { return pvr_.Source(); }
  bool HasRec(TRecCapability c) override { return pvr_.HasRec(c); }
  bool HasPlay(TPlayCapability c) override { return pvr_.HasPlay(c); }
  bool HasPlay2(TPlayCapability2 c) override { return pvr_.HasPlay2(c); }
  // A constant, not a query: version checks made through this adapter always see 2, so exercising
  // another version needs a different IControlDevice.
  int32_t DllVersion() override { return 2; }
  // Comes from a free function, so the answer does not depend on pvr_.
  uint32_t WinVersion() override { return GetWindowsVersionCode(); }
  int32_t DtvModulation() override { return pvr_.GetValue<int32_t>(prop::DtvModulation, 0); }
  TQuality MasterQuality() override { return pvr_.MasterQuality; }
  // The flag travels as a 32-bit integer: any non-zero value reads as true, while the setter
  // writes exactly 1 or 0. IsScrubMode follows the same convention.
  bool IsPreview() override { return pvr_.GetValue<int32_t>(prop::IsPreview, 0) != 0; }
  void SetIsPreview(bool on) override { pvr_.SetValue<int32_t>(prop::IsPreview, on ? 1 : 0); }
  int32_t StreamLength() override { return pvr_.StreamLength(); }
  int32_t StreamPosition() override { return pvr_.StreamPosition(); }
  void SetStreamPosition(int32_t s) override;
  int32_t AbsStreamPosition() override;
  void SetAbsStreamPosition(int32_t s) override;
  void SetPausedStreamPosition(int32_t s) override;
  bool IsScrubMode() override { return pvr_.GetValue<int32_t>(prop::IsScrubMode, 0) != 0; }
  void SetIsScrubMode(bool on) override { pvr_.SetValue<int32_t>(prop::IsScrubMode, on ? 1 : 0); }
  int32_t PauseBufferSeconds() override { return pvr_.GetValue<int32_t>(prop::PauseBufferSeconds, 0); }
  // Worked out for the quality set at the moment of the call, the same field MasterQuality()
  // returns, so a result kept across a quality change is stale.
  int64_t RecordCapacitySeconds() override { return pvr_.GetRecordCapacitySeconds(pvr_.MasterQuality, audioRateNone); }
  int32_t Rate() override { return pvr_.Rate(); }
  void SetRate(int32_t rate) override { pvr_.SetRate(rate); }
  void Play() override { pvr_.Play(); }
  void Stop() override { pvr_.Stop(); }
  void Pause() override { pvr_.Pause(); }
  bool StartRecord(const std::string& f) override { return pvr_.StartRecord(f); }
  bool PlayAndRecord(const std::string& f) override { return pvr_.PlayAndRecord(f); }
  void StopLiveRecord() override;
  bool PlayFile(const std::string& f) override { return pvr_.PlayFile(f); }
  bool PlayTypedFile(FileKind kind, const std::string& f) override;
  bool PlaybackMultiFiles(const std::vector<std::string>& files) override;
  bool StillCapture(const std::string& f) override;
  std::string StillExtension() override { return ".bmp"; }
  std::string LstExtension() override { return ".tpl"; }
  // Includes the dot, like the other two extensions. TControls::DefaultRecordExt starts with the
  // same text, so a change here has to be matched there.
  std::string RecExtension() override { return ".tp"; }
  int32_t Volume() override { return pvr_.Volume(); }
  // Passed on without clamping at this level; callers keep to the 0..15 range of the interface.
  void SetVolume(int32_t v) override { pvr_.SetVolume(v); }
  // Reads a member of the binding directly, whereas a change goes through its SetMute() call.
  bool Mute() override { return pvr_.Mute; }
  void SetMute(bool on) override { pvr_.SetMute(on); }

 private:
  // Not owned: the TPvr must outlive this adapter. Being a reference, it cannot be rebound, which
  // also rules out assigning one adapter to another.
  TPvr& pvr_;
};

}  // namespace vantra::shell
