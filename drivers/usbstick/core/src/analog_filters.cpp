/*
 * Presents one stick to the system as an analog TV capture graph: it registers the tuner, TV
 * audio, crossbar, capture and remote control filters and answers their property and method
 * requests. A handler finds its stick through the request's filter, reads and writes words at
 * fixed byte offsets of the caller's record, and passes on to the bridge or the demodulator what
 * concerns the hardware. Choices are kept in the device's analog state, and those the hardware
 * side shares go into its video state as well. The filter descriptors are built once per device,
 * because their mediums carry the stick's instance number, and the device's object bag owns them.
 * They must be in place before the first factory exists, since opening the tuner filter reads
 * them.
 */
#include "usbstick/analog_filters.h"

#include <cstring>
#include <iterator>

#include "drvcommon/device.h"
#include "drvcommon/vidcap.h"
#include "usbstick/capture_pins.h"
#include "usbstick/custom_set.h"
#include "ks/bda.h"
#include "ks/ks.h"

namespace usbstick {

namespace {

// Allocation, the bag's free callback and the failure path of the descriptor block all pass this
// one tag; they have to stay the same.
constexpr uint32_t kTag = ks::pool_tag("Roro");

inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSCATEGORY_AUDIO = guid("6994AD04-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID PINNAME_VIDEO_ANALOGVIDEOIN = guid("FB6C4283-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGVIDEO = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGAUDIO = guid("0482DEE1-7817-11CF-8A03-00AA006ECB65");
// These reference GUIDs also serve as the reference strings of the filter interfaces, because the
// factories are created with no string of their own. Changing one changes the path under which
// applications find that filter.
inline constexpr GUID kTunerReference = guid("C754E23D-CD99-40C4-B38C-66620E8EB76B");
inline constexpr GUID kTvAudioReference = guid("B2D1E2E7-224A-4D6A-A91F-90EC215B6859");
inline constexpr GUID kCrossbarReference = guid("617D74D1-1E74-445F-AE6F-0F2C10E5BB7C");
inline constexpr GUID kCaptureReference = guid("D553D66A-66A7-45A9-819B-46A14F62E0AF");
inline constexpr GUID kAudioInCategory = guid("D28A580A-9B1F-4B0C-9C33-9BF0A8EA636B");
inline constexpr GUID kAudioInName = guid("6D8BD131-FF8E-4C9F-8894-10F240673342");

// A record carries exactly one of these modes; the handlers refuse a combination such as 3.
constexpr ULONG kModeTv = 1, kModeRadio = 2;
// The XC5000 answers neither the standards nor the radio query: TV mode and these three.
constexpr ULONG kXc5000Standards = 7;
// KS_AnalogVideoStandard bits of the 625-line standards and the standard groups.
constexpr ULONG kPalB = 0x10, kPalD = 0x20, kPalG = 0x40, kPalH = 0x80, kPalI = 0x100, kSecamB = 0x1000,
                kSecamD = 0x2000, kSecamG = 0x4000, kSecamH = 0x8000, kSecamK = 0x10000, kSecamK1 = 0x20000,
                kSecamL = 0x40000, kSecamL1 = 0x100000;

using namespace drvcommon::vidcap;

// The request's stick and its hardware; null when either is missing.
CStickDevice* stick_of(PIRP irp) {
  PKSFILTER f = irp ? KsGetFilterFromIrp(irp) : nullptr;
  CStickDevice* d = f ? StickDevice(KsGetDevice(f)) : nullptr;
  // The bridge is tested here so that handlers can use d->bridge after a single null check of the
  // result.
  return d && d->bridge ? d : nullptr;
}
// The same for a change: only the owner process (or anyone while nobody owns the stick).
CStickDevice* changer_of(PIRP irp) {
  // Null means either no usable stick or a caller that may not change it; the handlers answer both
  // cases with STATUS_UNSUCCESSFUL.
  CStickDevice* d = stick_of(irp);
  return d && CallerMayChange(d, irp) ? d : nullptr;
}

// ---- TV tuner ----

NTSTATUS tuner_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // Offset 24 is the first byte after the property header. The mode word ends at 28, and each
  // medium takes 24 bytes, so the second one starts at 52.
  put_word(data, 24, kModeTv);
  put_medium(data, 28, kTunerVideoMedium, d->instance);
  put_medium(data, 52, kTunerAudioMedium, d->instance);
  // A side effect of the query: the mask stored here is the one tuner_mode_caps reports and
  // tuner_standard_set tests against.
  d->analog.standardsMask = kXc5000Standards;
  return STATUS_SUCCESS;
}
// The caller names the mode at offset 24 and gets that mode's limits back in the same record. TV
// answers come from the device's analog state, radio answers are fixed at 86 to 108 MHz with no
// video standards.
NTSTATUS tuner_mode_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  const ULONG mode = word_at(data, 24);
  if (mode != kModeTv && mode != kModeRadio) return STATUS_UNSUCCESSFUL;
  const bool tv = mode == kModeTv;
  put_word(data, 28, tv ? d->analog.standardsMask : 0);
  put_word(data, 32, tv ? d->analog.minHz : 86000000);
  put_word(data, 36, tv ? d->analog.maxHz : 108000000);
  put_word(data, 40, 50000);
  put_word(data, 44, 1);
  put_word(data, 48, tv ? 500 : 50);
  put_word(data, 52, 4);  // the driver tunes
  return STATUS_SUCCESS;
}
NTSTATUS tuner_mode_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, d->analog.tunerMode);
  return STATUS_SUCCESS;
}
// Never refused by the owner rule: another process's choice is recorded, the radio flag
// changes only for a process that may change the stick.
NTSTATUS tuner_mode_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // The mode is validated before anything is stored, so a refused request leaves both the recorded
  // mode and the radio flag as they were.
  const ULONG mode = word_at(data, 24);
  if (mode != kModeTv && mode != kModeRadio) return STATUS_UNSUCCESSFUL;
  if (CallerMayChange(d, irp)) d->video.radio = mode == kModeRadio ? 1 : 0;
  d->analog.tunerMode = mode;
  return STATUS_SUCCESS;
}
NTSTATUS tuner_standard_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, d->analog.standard);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_standard_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  const ULONG s = word_at(data, 24);
  // The standard must be one supported bit. With a mask of 7, 2 passes (2 & 1 is 0), 3 is refused
  // (3 & 2 is 2), and 0 fails the first test because it shares no bit with the mask.
  if (!(s & d->analog.standardsMask) || (s & (s - 1))) return STATUS_UNSUCCESSFUL;
  d->analog.standard = s;
  d->video.tvStandard = s & (kPalB | kPalG | kSecamB | kSecamG) ? 1
                        : s & (kPalD | kSecamD | kSecamK | kSecamK1) ? 2
                        : s & (kPalI | kSecamL | kSecamL1) ? 3
                                                             : 0;
  return STATUS_SUCCESS;
}
NTSTATUS tuner_frequency_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, d->analog.frequency);
  // The last frequency is reported equal to the current one, as no earlier value is kept. The
  // words at 36 and 40 are left as they are.
  put_word(data, 28, d->analog.frequency);
  put_word(data, 32, d->analog.tuningFlags);
  put_word(data, 44, d->analog.channel);
  put_word(data, 48, d->analog.countryCode);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_frequency_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  const ULONG hz = word_at(data, 24);
  // Both limits are inclusive and are tested before the state changes, so an out-of-range request
  // alters nothing.
  if (hz < d->analog.minHz || hz > d->analog.maxHz) return STATUS_UNSUCCESSFUL;
  d->analog.channel = word_at(data, 44);
  d->analog.countryCode = word_at(data, 48);
  // The TV audio handlers read the country from the video state, so both copies have to change
  // together.
  d->video.countryCode = d->analog.countryCode;
  d->analog.frequency = hz;
  d->analog.tuningFlags = word_at(data, 32);
  // The new state is already stored at this point and is not rolled back; if tuning fails, a later
  // query still reports the requested frequency.
  return d->bridge->TuneAnalog(hz);
}
NTSTATUS tuner_input_get(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!stick_of(irp) || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, 0);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_input_set(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!changer_of(irp) || !data) return STATUS_UNSUCCESSFUL;
  // The tuner has the single input 0, matching the input count of 1 in tuner_mode_caps. There is
  // nothing to store, and another index is refused.
  return word_at(data, 24) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
NTSTATUS tuner_status(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, d->analog.frequency);
  // With a mode other than TV or radio recorded, only the frequency is filled in and the three
  // signal words stay untouched.
  if (d->analog.tunerMode == kModeTv || d->analog.tunerMode == kModeRadio) {
    const bool locked = d->bridge->Demod().IsLocked(d->video.tvStandard) != 0;
    put_word(data, 28, locked ? 0 : 2);  // PLL offset
    // The strength is not measured: it follows the lock alone, 100 when locked and 0 otherwise.
    // The next word, busy, is always 0.
    put_word(data, 32, locked ? 100 : 0);
    put_word(data, 36, 0);
  }
  return STATUS_SUCCESS;
}
// The BDA change-sync methods on the TV tuner: start; check (after reading the state); commit
// (after the check); the change state into the output.
NTSTATUS tuner_change_sync(PIRP irp, KSIDENTIFIER* m, void* data) {
  if (!m) return STATUS_UNSUCCESSFUL;
  BDA_CHANGE_STATE state = BDA_CHANGES_COMPLETE;
  switch (m->Id) {
    case KSMETHOD_BDA_START_CHANGES: return BdaStartChanges(irp);
    case KSMETHOD_BDA_CHECK_CHANGES:
    case KSMETHOD_BDA_COMMIT_CHANGES: {
      // The outcome of this read is ignored; neither the check nor the commit depends on the state
      // it returns.
      BdaGetChangeState(irp, &state);
      const NTSTATUS st = BdaCheckChanges(irp);
      // A commit has run the check as well, but the caller then gets the commit's status and not
      // the check's.
      return m->Id == KSMETHOD_BDA_CHECK_CHANGES ? st : BdaCommitChanges(irp);
    }
    case KSMETHOD_BDA_GET_CHANGE_STATE: {
      const NTSTATUS st = BdaGetChangeState(irp, &state);
      if (NT_SUCCESS(st) && data) {
        // Method output holds no header, so the state goes to offset 0, and Information reports
        // the four bytes to hand back. On failure neither is touched.
        put_word(data, 0, state);
        irp->IoStatus.Information = 4;
      }
      return st;
    }
  }
  // The four ids in kTunerChangeItems all have a case above, so an id gets here only if the table
  // grows without the switch.
  return STATUS_NOT_FOUND;
}
// Only the state query demands an output buffer: four bytes, the word its case writes.
const KSMETHOD_ITEM kTunerChangeItems[] = {
    {KSMETHOD_BDA_START_CHANGES, tuner_change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_CHECK_CHANGES, tuner_change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_COMMIT_CHANGES, tuner_change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_GET_CHANGE_STATE, tuner_change_sync, sizeof(KSMETHOD), 4, nullptr, 0}};
const KSMETHOD_SET kTunerMethodSets[] = {
    {&KSMETHODSETID_BdaChangeSync, ULONG(std::size(kTunerChangeItems)), kTunerChangeItems, 0, nullptr}};

// The two sizes are the least property and data lengths that KS enforces before it calls a
// handler. That is why the handlers test data for null but not for length: tuner_status writes its
// last word at 36, and its item asks for 40 bytes. An item without a set handler is read-only.
// When a handler writes further into the record, raise its size here.
const KSPROPERTY_ITEM kTunerItems[] = {
    {0, tuner_caps, 24, 104, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tuner_mode_caps, 24, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, tuner_mode_get, 24, 32, tuner_mode_set, nullptr, 0, nullptr, nullptr, 0},
    {3, tuner_standard_get, 24, 32, tuner_standard_set, nullptr, 0, nullptr, nullptr, 0},
    {4, tuner_frequency_get, 24, 56, tuner_frequency_set, nullptr, 0, nullptr, nullptr, 0},
    {5, tuner_input_get, 24, 32, tuner_input_set, nullptr, 0, nullptr, nullptr, 0},
    {6, tuner_status, 24, 40, nullptr, nullptr, 0, nullptr, nullptr, 0}};

// ---- TV audio ----

// Stereo and a second language as the decoder's status register shows them for the country.
bool sound_status(CStickDevice* d, bool* stereo, bool* second) {
  uint8_t st = 0;
  // A failed read leaves the caller's flags alone, and the callers then fail the whole request
  // instead of reporting mono.
  if (!NT_SUCCESS(d->bridge->Demod().ReadRegister(0x0F0, &st))) return false;
  // Country code 82 uses another pair of status bits. A status of 0xC0 means stereo and a second
  // language elsewhere, but neither under 82, where 0x30 would mean both.
  const bool korea = d->video.countryCode == 82;
  *stereo = (st & (korea ? 0x20 : 0x80)) != 0;
  *second = (st & (korea ? 0x10 : 0x40)) != 0;
  return true;
}
NTSTATUS tv_audio_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // The qualification is needed: inside this namespace the bare name means this handler, not the
  // shared helper that fills the record.
  drvcommon::vidcap::tv_audio_caps(data, kTunerAudioMedium, kTvAudioOutMedium, d->instance);
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_available(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  bool stereo = false, second = false;
  // The order of the tests matters: sound_status uses the device, so it may run only once d is
  // known to be valid.
  if (!d || !data || !sound_status(d, &stereo, &second)) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, available_modes(stereo, second));
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_mode_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  bool stereo = false, second = false;
  if (!d || !data || !sound_status(d, &stereo, &second)) return STATUS_UNSUCCESSFUL;
  // Combines what is being received now with the mode word last stored by tv_audio_mode_set, so
  // the answer can change without a new set request.
  put_word(data, 24, current_mode(stereo, second, d->analog.tvAudioMode));
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_mode_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  const ULONG w = word_at(data, 24);
  // The caller's word is kept unchanged for current_mode, even if the demodulator call below
  // fails.
  d->analog.tvAudioMode = w;
  // The whole word is compared, not single bits: exactly stereo gives 1, mono with language A
  // gives 2, mono with language B gives 3, and a word with any further bit falls to 0.
  const ULONG mode = w == kStereo ? 1 : w == (kMono | kLangA) ? 2 : w == (kMono | kLangB) ? 3 : 0;
  d->video.audioMode = mode;
  return NT_SUCCESS(d->bridge->Demod().SetAudioMode(mode, d->video.countryCode)) ? STATUS_SUCCESS
                                                                                  : STATUS_UNSUCCESSFUL;
}
// KS looks items up by their id, so the order 0, 2, 1 has no effect.
const KSPROPERTY_ITEM kTvAudioItems[] = {
    {0, tv_audio_caps, 24, 80, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, tv_audio_available, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tv_audio_mode_get, 24, 32, tv_audio_mode_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kTvAudioSets[] = {
    {&PROPSETID_VIDCAP_TVAUDIO, ULONG(std::size(kTvAudioItems)), kTvAudioItems, 0, nullptr}};
// One property set, no methods and no events. The table holds nothing specific to a stick, so all
// sticks share it.
const KSAUTOMATION_TABLE kTvAudioAutomation = {1, sizeof(KSPROPERTY_ITEM), kTvAudioSets, 0, 0, nullptr, 0, 0, nullptr};

// ---- crossbar ----

NTSTATUS crossbar_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!stick_of(irp) || !data) return STATUS_UNSUCCESSFUL;
  drvcommon::vidcap::crossbar_caps(data);
  return STATUS_SUCCESS;
}
NTSTATUS crossbar_pin_info(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !p || !data) return STATUS_UNSUCCESSFUL;
  // The mediums reported here have to agree with the crossbar pins built in fill. Inputs have the
  // same numbers there, while outputs count from 0 here and are pins 6 and 7 there. An empty GUID
  // marks an input without a medium.
  const auto in = [](ULONG i) { return i == 0 ? kTunerVideoMedium : i == 3 ? kTvAudioOutMedium : GUID{}; };
  const auto out = [](ULONG i) { return i == 0 ? kCrossbarVideoMedium : kCrossbarAudioMedium; };
  return pin_info(word_at(p, 24), word_at(p, 28), d->instance, data, in, out) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
NTSTATUS crossbar_can_route(PIRP irp, KSIDENTIFIER* p, void* data) {
  if (!stick_of(irp) || !p || !data) return STATUS_UNSUCCESSFUL;
  // An impossible route is a valid answer: the request succeeds and the word at 32 is 0.
  put_word(data, 32, can_route(word_at(p, 24), word_at(p, 28)) ? 1 : 0);
  return STATUS_SUCCESS;
}
NTSTATUS crossbar_route_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !p || !data) return STATUS_UNSUCCESSFUL;
  // The routing is taken from the video state, not from the pins recorded by the last set request,
  // and the recorded pins are then brought in line with it.
  const ULONG in = d->video.input, out = d->video.audioOutput;
  if (in > 2 || out > 3) return STATUS_UNSUCCESSFUL;
  d->analog.videoInputPin = in;
  // Audio outputs 0 to 2 correspond to input pins 3 to 5, so output 1 is pin 4. Output 3 is what
  // crossbar_route_set selects for no input; it has no pin, and the recorded one is kept.
  if (out < 3) d->analog.audioInputPin = out + 3;
  const ULONG output = word_at(p, 28);
  if (output > 1) return STATUS_UNSUCCESSFUL;
  // Output 0 is video and output 1 is audio, as in crossbar_route_set.
  put_word(data, 24, output == 0 ? d->analog.videoInputPin : d->analog.audioInputPin);
  put_word(data, 28, output);
  return STATUS_SUCCESS;
}
NTSTATUS crossbar_route_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !p || !data) return STATUS_UNSUCCESSFUL;
  const ULONG input = word_at(p, 24), output = word_at(p, 28);
  NTSTATUS st = STATUS_SUCCESS;
  bool routed = true;
  // Only the audio output can be disconnected; the same request for the video output ends in the
  // last branch.
  if (input == kNoInput && output == 1) {
    st = d->bridge->SetAudioOutput(3);
  } else if (input < 3 && output == 0) {
    // The pin is recorded before the hardware switches and stays recorded if the switch fails.
    d->analog.videoInputPin = input;
    st = d->bridge->SelectInput(input);
  } else if (input >= 3 && input < kCrossbarInputs && output == 1) {
    d->analog.audioInputPin = input;
    // Audio input pins start at 3 while the bridge counts from 0, so pin 5 becomes 2.
    st = d->bridge->SetAudioOutput(input - 3);
  } else {
    // A pair that cannot be connected, such as a video input to the audio output, is reported
    // through the routed word at 32, with a successful status.
    routed = false;
  }
  // A hardware failure is reported both ways: the routed word is 0 and the status is a failure,
  // whatever code the bridge gave.
  if (!NT_SUCCESS(st)) routed = false, st = STATUS_UNSUCCESSFUL;
  put_word(data, 32, routed ? 1 : 0);
  return st;
}
// kCrossbarSets keeps a pointer into this array, so it needs static storage and cannot be a
// temporary.
constexpr auto kCrossbarItems =
    crossbar_items(crossbar_caps, crossbar_pin_info, crossbar_can_route, crossbar_route_get, crossbar_route_set);
const KSPROPERTY_SET kCrossbarSets[] = {
    {&PROPSETID_VIDCAP_CROSSBAR, ULONG(kCrossbarItems.size()), kCrossbarItems.data(), 0, nullptr}};
const KSAUTOMATION_TABLE kCrossbarAutomation = {1, sizeof(KSPROPERTY_ITEM), kCrossbarSets, 0, 0, nullptr, 0, 0, nullptr};

// ---- capture filter: picture controls, compression, video control, video decoder ----

constexpr LONG kProcampRange[CKq4417Demod::kPictureControls][2] = {{-128, 127}, {0, 255}, {-128, 127}, {0, 255}, {-5, 7}};
// Used both as the control's flag and as its capability: the picture controls are manual only.
constexpr ULONG kProcampManual = 2;
// The picture control record: the property, the value, the flags and the capabilities.
constexpr ULONG kProcampRecordSize = 36;

NTSTATUS procamp_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = stick_of(irp);
  // The property id is used directly as the picture control index, so this bound also protects the
  // lookup in kProcampRange in procamp_set.
  if (!d || !p || !data || p->Id >= CKq4417Demod::kPictureControls) return STATUS_UNSUCCESSFUL;
  // Negative values travel as their 32-bit pattern: -5 goes out as 0xFFFFFFFB, and procamp_set
  // casts it back.
  put_word(data, 24, ULONG(d->bridge->Demod().GetPicture(p->Id)));
  put_word(data, 28, kProcampManual);
  // The item's minimum answer ends at the flags: the capabilities word goes only into a
  // buffer with room for the whole record, never past a minimum-sized one.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength >= kProcampRecordSize)
    put_word(data, 32, kProcampManual);
  return STATUS_SUCCESS;
}
NTSTATUS procamp_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !p || !data || p->Id >= CKq4417Demod::kPictureControls) return STATUS_UNSUCCESSFUL;
  const LONG v = LONG(word_at(data, 24));
  // Both ends of the range are allowed: control 4 takes -5 to 7, and 8 is refused before it
  // reaches the demodulator.
  if (v < kProcampRange[p->Id][0] || v > kProcampRange[p->Id][1]) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = d->bridge->Demod().SetPicture(p->Id, v);
  // A saturation change is reported as done whatever SetPicture returned, so a caller cannot learn
  // of a failure from the status.
  if (p->Id == CKq4417Demod::kSaturation) st = STATUS_SUCCESS;
  if (NT_SUCCESS(st)) put_word(data, 28, kProcampManual);
  return st;
}
// The five controls share one pair of handlers, which tell them apart by the id in the request. A
// new control also needs a row in kProcampRange.
const KSPROPERTY_ITEM kProcampItems[] = {
    {0, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {1, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {2, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {3, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {4, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0}};

NTSTATUS compression_info(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // Clears the record from the end of the header to byte 48, the item's minimum size, so that
  // fields not set below read as 0.
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 24);
  put_word(data, 28, 10000);  // default quality
  put_word(data, 40, 5);      // quality settings
  put_word(data, 44, 1);      // can set the quality
  // Asking for the information also resets the stored quality; a value set earlier is lost.
  d->analog.quality = 10000;
  return STATUS_SUCCESS;
}
NTSTATUS compression_quality_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 28, d->analog.quality);
  return STATUS_SUCCESS;
}
NTSTATUS compression_quality_set(PIRP irp, KSIDENTIFIER*, void* data) {
  // The owner rule is not applied here, since the handler only records a number and does not touch
  // the hardware.
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  d->analog.quality = word_at(data, 28);
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kCompressionItems[] = {
    {0, compression_info, 24, 48, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {3, compression_quality_get, 24, 32, compression_quality_set, nullptr, 0, nullptr, nullptr, 0}};

NTSTATUS control_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 28, 12);  // external trigger enable and trigger
  // As with the compression information, the query resets the stored setting, here the video
  // control mode.
  d->analog.videoControlMode = 0;
  return STATUS_SUCCESS;
}
NTSTATUS control_mode_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 28, d->analog.videoControlMode);
  return STATUS_SUCCESS;
}
NTSTATUS control_mode_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // The word is stored as given and returned by control_mode_get; it is not compared with the
  // capabilities reported above.
  d->analog.videoControlMode = word_at(data, 28);
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kControlItems[] = {
    {0, control_caps, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {3, control_mode_get, 24, 32, control_mode_set, nullptr, 0, nullptr, nullptr, 0}};

NTSTATUS decoder_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!stick_of(irp) || !data) return STATUS_UNSUCCESSFUL;
  // Bits 0 to 20 are set except bit 3.
  put_word(data, 24, 0x1FFFF7);
  put_word(data, 28, 4);  // can indicate lock
  put_word(data, 32, 10);
  put_word(data, 36, 6);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_standard_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, d->analog.decoderStandard);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_standard_set(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = changer_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  // This choice is separate from the tuner's own standard: it is only recorded here, and
  // decoder_status derives its line count from it.
  d->analog.decoderStandard = word_at(data, 24);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_status(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  if (!d || !data) return STATUS_UNSUCCESSFUL;
  constexpr ULONG k625 = kPalB | kPalD | kPalG | kPalI | kSecamB | kSecamD | kSecamG | kSecamK | kSecamK1 | kSecamL |
                         kSecamL1;
  // The line count comes from the standard last set, not from the signal: PAL B (0x10) gives 625,
  // while 1 or an unset 0 gives 525.
  put_word(data, 24, d->analog.decoderStandard & k625 ? 625 : 525);
  put_word(data, 28, d->bridge->Demod().IsLocked(d->video.tvStandard));
  return STATUS_SUCCESS;
}
NTSTATUS decoder_register(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = stick_of(irp);
  uint8_t v = 0;
  if (!d || !data || !NT_SUCCESS(d->bridge->Demod().ReadRegister(0x002, &v))) return STATUS_UNSUCCESSFUL;
  // Unlike the other decoder items, this one returns a bare word without the header, hence offset
  // 0 and the 4-byte size in kDecoderItems.
  put_word(data, 0, v);
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kDecoderItems[] = {
    {0, decoder_caps, 24, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, decoder_standard_get, 24, 32, decoder_standard_set, nullptr, 0, nullptr, nullptr, 0},
    {2, decoder_status, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {5, decoder_register, 24, 4, nullptr, nullptr, 0, nullptr, nullptr, 0}};

const KSPROPERTY_SET kCaptureSets[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG(std::size(kProcampItems)), kProcampItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, ULONG(std::size(kCompressionItems)), kCompressionItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, ULONG(std::size(kControlItems)), kControlItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEODECODER, ULONG(std::size(kDecoderItems)), kDecoderItems, 0, nullptr}};
const KSAUTOMATION_TABLE kCaptureAutomation = {ULONG(std::size(kCaptureSets)), sizeof(KSPROPERTY_ITEM), kCaptureSets,
                                               0, 0, nullptr, 0, 0, nullptr};

// ---- descriptors ----

// The analog video between the tuner, the crossbar and the capture filter: the range head and
// the analog picture's source and target rectangles, active size and frame time, all 0 (any
// picture), 112 bytes in all as the range's size says.
struct KsAnalogVideoRange {
  // The head takes 64 bytes, the two rectangles 32, the active size 8 and the frame time 8, which
  // makes 112 with no padding.
  KSDATARANGE range;
  int32_t source[4], target[4];
  uint32_t activeWidth, activeHeight;
  int64_t timePerFrame;
};
static_assert(sizeof(KsAnalogVideoRange) == 112);
const KsAnalogVideoRange kAnalogVideoRange = {{sizeof(KsAnalogVideoRange), 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGVIDEO,
                                               KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO},
                                              {},
                                              {},
                                              0,
                                              0,
                                              0};
// KS is given a pointer to the head only; the FormatSize in it tells that the analog video fields
// follow.
const KSDATARANGE* const kAnalogVideoRanges[] = {&kAnalogVideoRange.range};
const KSDATARANGE kAnalogAudioRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGAUDIO,
                                       KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kAnalogAudioRanges[] = {&kAnalogAudioRange};
// For pins that stand for a wire: they describe a connection in the graph, and no frames are
// queued on them.
constexpr ULONG kRoutingPin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                              KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
const GUID kTunerCategories[] = {KSCATEGORY_TVTUNER};
const GUID kTvAudioCategories[] = {KSCATEGORY_TVAUDIO};
const GUID kCrossbarCategories[] = {KSCATEGORY_CROSSBAR};
const GUID kCaptureCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
// Joins the filter's pin 0 straight to its pin 1, which shows the graph that the sound passes from
// input to output.
const KSTOPOLOGY_CONNECTION kTvAudioConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};

// Per stick, in the device's bag: the descriptors whose mediums carry its instance number.
struct AnalogDescriptors {
  // The TV tuner's sets: the tuner set, the custom tuner set and the stick's register set.
  KSPROPERTY_SET tunerSets[3];
  KSAUTOMATION_TABLE tunerAutomation;
  // The pin descriptors point at these mediums, and the filter descriptors point at the pins, all
  // inside the same block. It must therefore not be copied or moved once filled.
  KSPIN_MEDIUM tunerMediums[2], tvAudioMediums[2], crossbarMediums[4], captureMediums[2];
  // Eight crossbar pins are six inputs and two outputs. The capture filter uses all five slots
  // only with the audio pin, otherwise four.
  KSPIN_DESCRIPTOR_EX tunerPins[2], tvAudioPins[2], crossbarPins[8], capturePins[5];
  KSFILTER_DESCRIPTOR tuner, tvAudio, crossbar, capture;
  // The tuner's own template for the BDA support's change state.
  BDA_FILTER_TEMPLATE tunerTemplate;
};

// The tuner filter keeps a BDA change state (for the change-sync methods).
NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP) {
  // CreateAnalogFilterFactories stores this pointer before it creates the factories, so it is set
  // by the time a tuner filter can be opened.
  auto* x = static_cast<AnalogDescriptors*>(StickDevice(KsGetDevice(filter))->descriptors);
  return x ? BdaInitFilter(filter, &x->tunerTemplate) : STATUS_UNSUCCESSFUL;
}
NTSTATUS tuner_filter_close(PKSFILTER filter, PIRP) { return BdaUninitFilter(filter); }
const KSFILTER_DISPATCH kTunerFilterDispatch = {tuner_filter_create, tuner_filter_close, nullptr, nullptr};

// Builds a pin that allows one instance and offers one data range, so `ranges` must point to a
// single entry. A null medium yields a medium count of 0. The dispatch is left null; a pin that
// needs one gets it afterwards.
KSPIN_DESCRIPTOR_EX routing_pin(const KSPIN_MEDIUM* medium, const KSDATARANGE* const* ranges, KSPIN_DATAFLOW flow,
                                const GUID* category, const GUID* name, ULONG flags, ULONG necessary) {
  return {nullptr,
          nullptr,
          {0, nullptr, medium ? 1u : 0u, medium, 1, ranges, flow, KSPIN_COMMUNICATION_BOTH, category, name, 0, nullptr},
          flags,
          1,
          necessary,
          nullptr,
          nullptr};
}

// Stores addresses of members of *x in other members, so x has to be the final block and has to
// outlive the factories built from it.
void fill(AnalogDescriptors* x, ULONG instance, bool audioPin) {
  x->tunerSets[0] = {&PROPSETID_TUNER, ULONG(std::size(kTunerItems)), kTunerItems, 0, nullptr};
  x->tunerSets[1] = {&KSPROPSETID_OskaTunerCustom, ULONG(std::size(kStickCustomItems)), kStickCustomItems, 0, nullptr};
  x->tunerSets[2] = kStickPellwickSet;
  // The 3 is the length of tunerSets and has to change with it.
  x->tunerAutomation = {3, sizeof(KSPROPERTY_ITEM), x->tunerSets, 1, sizeof(KSMETHOD_ITEM), kTunerMethodSets, 0, 0,
                        nullptr};
  // Two pins belong together when their mediums match in GUID and instance, so the same pair
  // appears on both sides of each link: tuner video to crossbar input 0, tuner audio to TV audio,
  // TV audio to crossbar input 3, and the crossbar's outputs to the capture filter. The instance
  // number keeps the filters of two sticks from being joined.
  x->tunerMediums[0] = {kTunerVideoMedium, instance, 0};
  x->tunerMediums[1] = {kTunerAudioMedium, instance, 0};
  x->tvAudioMediums[0] = {kTunerAudioMedium, instance, 0};
  x->tvAudioMediums[1] = {kTvAudioOutMedium, instance, 0};
  x->crossbarMediums[0] = {kTunerVideoMedium, instance, 0};
  x->crossbarMediums[1] = {kTvAudioOutMedium, instance, 0};
  x->crossbarMediums[2] = {kCrossbarVideoMedium, instance, 0};
  x->crossbarMediums[3] = {kCrossbarAudioMedium, instance, 0};
  x->captureMediums[0] = {kCrossbarVideoMedium, instance, 0};
  x->captureMediums[1] = {kCrossbarAudioMedium, instance, 0};
  // Index 0 is the tuner's video output and the TV audio's input; index 1 is the audio output of
  // each.
  for (int i = 0; i < 2; ++i) {
    x->tunerPins[i] = routing_pin(&x->tunerMediums[i], i == 0 ? kAnalogVideoRanges : kAnalogAudioRanges,
                                  KSPIN_DATAFLOW_OUT, nullptr, nullptr, kRoutingPin, 1);
    x->tvAudioPins[i] = routing_pin(&x->tvAudioMediums[i], kAnalogAudioRanges,
                                    i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, nullptr, nullptr, kRoutingPin, 1);
  }
  for (ULONG i = 0; i < 8; ++i) {
    // Pins 0 to 2 are video inputs, 3 to 5 audio inputs, 6 is the video output and 7 the audio
    // output.
    const bool in = i < kCrossbarInputs, video = in ? i < 3 : i == 6;
    const KSPIN_MEDIUM* medium = i == 0   ? &x->crossbarMediums[0]
                                 : i == 3 ? &x->crossbarMediums[1]
                                 : i == 6 ? &x->crossbarMediums[2]
                                 : i == 7 ? &x->crossbarMediums[3]
                                          : nullptr;
    // The category repeats for video and audio inputs: pins 1 and 4 both use entry 1, and the
    // outputs use entry 3. Inputs 1, 2, 4 and 5 have no medium, so they need not be connected for
    // the filter to run.
    x->crossbarPins[i] = routing_pin(medium, video ? kAnalogVideoRanges : kAnalogAudioRanges,
                                     in ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, &kCrossbarPinCategories[in ? i % 3 : 3],
                                     &kCrossbarPinNames[i], KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT, medium ? 1 : 0);
  }
  // The capture filter: video out, the analog video input from the crossbar, VBI out and the
  // analog audio input.
  x->capturePins[kCaptureVideoPin] = VideoCapturePinDescriptor();
  // Unlike the other analog link pins this one uses the standard transport, because tuner-change
  // notices arrive on it as stream data.
  x->capturePins[kCaptureAnalogInPin] =
      routing_pin(&x->captureMediums[0], kAnalogVideoRanges, KSPIN_DATAFLOW_IN, &PINNAME_VIDEO_ANALOGVIDEOIN,
                  &PINNAME_VIDEO_ANALOGVIDEOIN, KSPIN_FLAG_USE_STANDARD_TRANSPORT, 1);
  // Set after the call because routing_pin leaves the dispatch null.
  x->capturePins[kCaptureAnalogInPin].Dispatch = &kAnalogVideoInDispatch;
  x->capturePins[kCaptureVbiPin] = VbiCapturePinDescriptor();
  if (audioPin) x->capturePins[kCaptureAudioPin] = AudioCapturePinDescriptor();
  // The analog audio input is always the last pin: 4 behind the audio capture pin, otherwise 3.
  // The descriptor count below, audioIn + 1, is then 5 or 4 and leaves out an unused slot.
  const ULONG audioIn = audioPin ? kCaptureAudioPin + 1 : kCaptureAudioPin;
  x->capturePins[audioIn] = routing_pin(&x->captureMediums[1], kAnalogAudioRanges, KSPIN_DATAFLOW_IN,
                                                   &kAudioInCategory, &kAudioInName, 0, 0);
  // Only the address of x->tuner is taken here, so it does not matter that the descriptor is
  // filled in by the next statement.
  x->tunerTemplate = {&x->tuner, 0, nullptr};
  x->tuner = {&kTunerFilterDispatch, &x->tunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTunerReference, 2,
              sizeof(KSPIN_DESCRIPTOR_EX), x->tunerPins, 1, kTunerCategories, 0, 0, nullptr, 0, nullptr, nullptr};
  x->tvAudio = {nullptr, &kTvAudioAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvAudioReference, 2,
                sizeof(KSPIN_DESCRIPTOR_EX), x->tvAudioPins, 1, kTvAudioCategories, 0, 0, nullptr, 1,
                kTvAudioConnections, nullptr};
  x->crossbar = {nullptr, &kCrossbarAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kCrossbarReference, 8,
                 sizeof(KSPIN_DESCRIPTOR_EX), x->crossbarPins, 1, kCrossbarCategories, 0, 0, nullptr,
                 ULONG(std::size(kCrossbarConnections)), kCrossbarConnections, nullptr};
  x->capture = {nullptr, &kCaptureAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kCaptureReference, audioIn + 1,
                sizeof(KSPIN_DESCRIPTOR_EX), x->capturePins, ULONG(std::size(kCaptureCategories)), kCaptureCategories,
                0, 0, nullptr, 0, nullptr, nullptr};
}

}  // namespace

NTSTATUS CreateAnalogFilterFactories(CStickDevice* d) {
  if (!d || !d->ks || !d->bridge) return STATUS_UNSUCCESSFUL;
  // A stick that receives no analog television gets no filter.
  if (!d->config.isAutoMode && !d->config.isSupportAnlg) return STATUS_SUCCESS;
  // On the heap because KS keeps using the descriptors after this function returns.
  auto* x = ks::pool_new<AnalogDescriptors>(kTag);
  if (!x) return STATUS_NO_MEMORY;
  fill(x, d->instance, d->config.useAudioPin != 0);
  // From here on the device's bag owns the block and frees it with the device. If adding it fails
  // nobody owns it, so it is deleted by hand; after success it must not be, even when a factory
  // fails below.
  NTSTATUS st =
      KsAddItemToObjectBag(d->ks->Bag, x, [](void* item) { ks::pool_delete(static_cast<AnalogDescriptors*>(item), kTag); });
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(x, kTag);
    return st;
  }
  // Must come before the loop: a filter can be opened as soon as its factory exists, and
  // tuner_filter_create fails while this pointer is null.
  d->descriptors = x;
  const struct {
    const KSFILTER_DESCRIPTOR* descriptor;
    const char* name;
  } filters[] = {{&x->tuner, "Pellwick, WDM TvTuner"},
                 {&x->tvAudio, "Pellwick, AvStream TvAudio"},
                 {&x->crossbar, "Pellwick, AvStream Crossbar"},
                 {&x->capture, "Pellwick, AvStream Video Capture"},
                 {RemoteFilterDescriptor(), "Oska Analog Remote Control"}};
  // The first failure ends the loop and is returned; factories created before it are not removed
  // here.
  for (const auto& f : filters) {
    PKSFILTERFACTORY factory = nullptr;
    st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject, f.descriptor, nullptr, nullptr, 0, nullptr, nullptr,
                               &factory);
    if (!NT_SUCCESS(st)) return st;
    drvcommon::write_friendly_name(factory, f.name);
  }
  return STATUS_SUCCESS;
}

}  // namespace usbstick
