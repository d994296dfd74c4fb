// The analog player's recording branch: attached to the running graph and taken off again
// while the preview goes on. AVI with the chosen compressors is built here; the MPEG, DivX and
// Windows Media kinds ask for their outside filters, whose absence fails the build with the
// graph utilities' messages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "analyzer/oskastreamanalyzer.h"
#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/atv_player.h"
#include "atv_player_parts.h"
#include "tsdump/recfiles.h"
#include "win/clock.h"
#include "win/files.h"
#include "win/text.h"

namespace players {
namespace {

// Starts, splits and stops recordings of the analog player by adding a branch of filters to the
// preview graph. SetRecording stops the graph, builds or removes the branch and runs the graph
// again. For AVI, picture and sound each pass through a compressor and a stream analyzer into the
// multiplexer and file writer; with preview, tees feed screen and branch together. Housekeeping
// must be called repeatedly while recording: it reads the analyzers' counts and the free disk
// space to begin a new file or to stop. The encoder settings are plain stored values that are read
// when a recording starts.
inline constexpr CLSID kClsidAviDest = guid("E2510970-F137-11CE-8B67-00AA00A3F1A6");
inline constexpr CLSID kClsidMpegEncoder = guid("5083B9E8-713F-40AA-B5F3-2AD35D3D7498");
inline constexpr CLSID kClsidTrimLines = guid("10025BEE-C782-4F50-885F-C93C70681D36");
inline constexpr CLSID kClsidDivxEncoder = guid("0CB72296-E024-447D-AEE7-8FB057B65E55");
inline constexpr CLSID kClsidWmAsfWriter = guid("7C23220E-55BB-11D3-8B16-00C04FB6BD3D");

using atv::kIrqHint;
using atv::Sleep;

// Groups profiles by the filters they need. SetRecording refuses to start on -1 but ignores the
// kind when stopping, so a profile changed to an unknown number during a recording cannot block
// its end.
int32_t KindOfProfile(int32_t profile) {
  if (profile >= 0 && profile <= 10) return 0;  // MPEG
  if (profile == 11 || profile == 12) return 1;  // DivX
  if (profile == 13) return 2;                   // Windows Media
  if (profile == 14) return 3;                   // AVI with the chosen compressors
  return -1;
}

// Gives the writer its file name, converted from UTF-8 to the UTF-16 that DirectShow takes. A null
// filter, or one without the file sink interface, gives false.
bool SetSinkName(IBaseFilter* f, const char* name) {
  ComPtr<IFileSinkFilter> sink;
  if (!f || f->QueryInterface(IID_IFileSinkFilter, sink.put_void()) != S_OK || !sink) return false;
  const std::u16string wide = win::utf8_to_utf16(name);
  return sink->SetFileName(wide.c_str(), nullptr) == S_OK;
}

}  // namespace

// The size written depends on the id: 4 bytes for most fields, a double for the audio level, and
// whole structures for 0xA0000A07 and the three lists. The caller must supply a buffer to match.
int32_t CAtvPlayer::GetEncoderInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  auto* w = static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000A00: *w = encoder_.profile; break;
    case 0xA0000A01: *w = encoder_.videoKbps; break;
    case 0xA0000A02: *w = encoder_.frameRate; break;
    case 0xA0000A03: *w = encoder_.quality; break;
    case 0xA0000A04: *w = encoder_.width; break;
    case 0xA0000A05: *w = encoder_.height; break;
    case 0xA0000A06: std::memcpy(value, &encoder_.audioLevel, sizeof(double)); break;
    case 0xA0000A07: std::memcpy(value, &encoder_, sizeof encoder_); break;
    case 0xA0000A08: *w = encoder_.audioKbps; break;
    case 0xA0000A09: *w = encoder_.spare; break;
    case 0xA0000A0A: std::memcpy(value, profiles_.get(), sizeof *profiles_); break;
    case 0xA0000A0B: std::memcpy(value, videoCompressors_.get(), sizeof *videoCompressors_); break;
    case 0xA0000A0C: std::memcpy(value, audioCompressors_.get(), sizeof *audioCompressors_); break;
    default: break;
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetEncoderInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  int32_t v = 0;
  // Four bytes are read before the id is looked at, so even an unknown id needs a value that long.
  std::memcpy(&v, value, 4);
  // A selection outside its list keeps the one before.
  auto select = [v](int32_t count, int32_t* current) {
    // With three entries, 0 to 2 are taken and 3 or -1 is ignored. The counts passed in are capped
    // at the size of the name tables, so a larger reported count cannot select a slot beyond them.
    if (v >= 0 && v < count) *current = v;
  };
  switch (id) {
    case 0xA0000A00: encoder_.profile = v; break;
    case 0xA0000A01: encoder_.videoKbps = v; break;
    case 0xA0000A02: encoder_.frameRate = v; break;
    case 0xA0000A03: encoder_.quality = v; break;
    case 0xA0000A04: encoder_.width = v; break;
    case 0xA0000A05: encoder_.height = v; break;
    case 0xA0000A06: std::memcpy(&encoder_.audioLevel, value, sizeof(double)); break;
    // Replaces all encoder fields at once without checking them; the profile is first judged by
    // KindOfProfile when recording starts.
    case 0xA0000A07: std::memcpy(&encoder_, value, sizeof encoder_); break;
    case 0xA0000A08: encoder_.audioKbps = v; break;
    case 0xA0000A09: encoder_.spare = v; break;
    case 0xA0000A0A: select(std::min(profiles_->count, graph::kWmProfileSlots), &profiles_->current); break;
    case 0xA0000A0B: select(std::min(videoCompressors_->count, graph::kFilterListNames), &videoCompressors_->current); break;
    case 0xA0000A0C: select(std::min(audioCompressors_->count, graph::kFilterListNames), &audioCompressors_->current); break;
    default: break;
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetRecording(int32_t on) {
  const bool want = on != 0;
  // A repeated start or stop succeeds at once, without interrupting the preview.
  if (recording_ == want) return 1;
  if (want) {
    // The real file system of the record file's folder gives the size limit, less 50 MiB.
    const uint64_t limit = recfiles::FileSystemLimit(recordFile_).maxFileSize;
    // The clamp to 0 avoids unsigned wrap-around on a small limit. A limit of 4294967295 bytes
    // less 52428800 leaves 4242538495, which Housekeeping later reads as 4045 MiB.
    fileSizeLimit_ = limit > recfiles::kLowSpace ? limit - recfiles::kLowSpace : 0;
  }
  const int32_t kind = KindOfProfile(encoder_.profile);
  // This check comes before the graph is stopped, so an unknown profile leaves the preview
  // running.
  if (want && kind < 0) return 0;
  // Leaving the running state first lets the multiplexer complete its file while the writer
  // still holds it.
  SendMediaCommand(2);
  StopGraph();
  Sleep(100);
  if (want) {
    // BuildRecordBranch chooses its route by recordKind_, so it is set first and put back to -1 if
    // the build fails.
    recordKind_ = kind;
    if (!BuildRecordBranch()) {
      // A build can fail halfway, so the same removal as for a normal stop clears whatever filters
      // were already added.
      RemoveRecordBranch();
      recordKind_ = -1;
      return 0;
    }
    fileStartMs_ = int64_t(GetTickCount64());
  } else {
    RemoveRecordBranch();
    recordKind_ = -1;
    // Starting again from 0 gives the next recording's first split the suffix _000.
    splitCounter_ = 0;
  }
  if (audioRenderer_) {
    ComPtr<IMediaFilter> mf;
    if (audioRenderer_->QueryInterface(iid_of<IMediaFilter>, mf.put_void()) == S_OK && mf) mf->SetSyncSource(nullptr);
  }
  SendMediaCommand(1);
  // Set last, so a failed start leaves recording_ false and Housekeeping idle.
  recording_ = want;
  return 1;
}

// With preview the source's picture goes through a tee: one side to the deinterlacer, the
// other to the branch (tee pin 1).
bool CAtvPlayer::SplitVideo(IBaseFilter* source) {
  // The deinterlacer has one link to the source, which must be cut before the tee can go between
  // them. The graph has to be stopped at this point, as SetRecording sees to.
  graph::CDShowHelper h(graph_.get());
  const char* name = uyvyConverter_ ? "UYVY conversion filter" : "analog capture";
  ComPtr<IPin> out, in;
  if (!h.GetPin(source, PINDIR_OUTPUT, 0, out.put()) || !h.GetPin(deinterlacer_.get(), PINDIR_INPUT, 0, in.put()) ||
      !graph::CDShowHelper::DisconnectPins(out.get(), in.get(), graph_.get())) {
    graph::ErrorMessageBox("Disconnecting %s and deinterlacer filter failed", name);
    return false;
  }
  if (!h.AddFilter(CLSID_VelmoInfTee, "Velmo InfTee", videoTee_.put()) || !h.ConnectByIndex(source, 0, videoTee_.get(), 0)) {
    std::string t = std::string("Connecting %s source to tee filter failed") + kIrqHint;
    // The text is itself the format here because it contains the %s for the source's name; the
    // message further down has no such place and is passed as an argument.
    graph::ErrorMessageBox(t.c_str(), name);
    return false;
  }
  // The preview side is joined to tee pin 0 first; RecordAvi then uses pin 1.
  if (!h.ConnectByIndex(videoTee_.get(), 0, deinterlacer_.get(), 0)) {
    std::string t = std::string("Connecting video tee to deinterlacer filter failed") + kIrqHint;
    graph::ErrorMessageBox("%s", t.c_str());
    return false;
  }
  return true;
}

// The branch's sound into input `pin` of `to`, by where the sound comes from.
bool CAtvPlayer::ConnectBranchAudio(IBaseFilter* to, int32_t pin, const char* teeText, const char* pumpText,
                                    const char* kind1Text, const char* kind2Text) {
  graph::CDShowHelper h(graph_.get());
  bool ok = false;
  const char* text = teeText;
  // With preview, the sound comes from pin 1 of the tee that RenderAudio built, as pin 0 feeds the
  // renderer. The sound card kind has no such tee, so it goes on to the last case and is taken
  // straight from its capture filter.
  if (audioSourceKind_ != 2 && preview_ && audioTee_) {
    ok = h.ConnectByIndex(audioTee_.get(), 1, to, pin);
  } else if (audioSourceKind_ == 0) {
    text = pumpText;
    ComPtr<IPin> in;
    ok = h.GetPin(to, PINDIR_INPUT, pin, in.put()) && h.Connect(capture_.get(), "Audio Out", to, nullptr, 0);
  } else {
    text = audioSourceKind_ == 1 ? kind1Text : kind2Text;
    ok = audioCapture_ && h.ConnectByIndex(audioCapture_.get(), 0, to, pin);
  }
  // The text was chosen together with the route, so the message names the connection that was
  // tried.
  if (!ok) graph::ErrorMessageBox("%s", text);
  return ok;
}

// The picture source is the UYVY converter when the graph has one, else the capture filter. Only
// kind 3 can return 1; the other kinds take their filters out again and return 0, upon which
// SetRecording undoes the start.
int32_t CAtvPlayer::BuildRecordBranch() {
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* source = uyvyConverter_ ? uyvyConverter_.get() : capture_.get();
  switch (recordKind_) {
    case 3: return RecordAvi(source);
    case 0: {
      // The outside MPEG encoder and its line trimmer.
      ComPtr<IBaseFilter> trim, enc;
      // The && means the encoder is tried only once the trimmer was added, so a missing trimmer
      // gives one message and not two. The removals below test each pointer for that reason.
      h.AddFilter(kClsidTrimLines, "HT Video TrimLines", trim.put()) &&
          h.AddFilter(kClsidMpegEncoder, "Honestech Mpeg Encoder Filter", enc.put());
      if (trim) graph_->RemoveFilter(trim.get());
      if (enc) graph_->RemoveFilter(enc.get());
      return 0;
    }
    case 1: {
      ComPtr<IBaseFilter> enc;
      h.AddFilter(kClsidDivxEncoder, "Velmo DivX Video Encoder", enc.put());
      if (enc) graph_->RemoveFilter(enc.get());
      return 0;
    }
    case 2: {
      ComPtr<IBaseFilter> enc;
      h.AddFilter(kClsidWmAsfWriter, "WM ASF Writer", enc.put());
      if (enc) graph_->RemoveFilter(enc.get());
      return 0;
    }
    default: return 0;
  }
}

// Builds the AVI branch from the sources towards the file. A step that fails returns 0 and leaves
// the filters already added for RemoveRecordBranch, so each one is held in a member and not in a
// local.
int32_t CAtvPlayer::RecordAvi(IBaseFilter* source) {
  graph::CDShowHelper h(graph_.get());
  auto name = [](const graph::FilterListBlock& b) -> const char* {
    // A selection that does not fit the list gives null, which leaves the name empty and makes the
    // build fail below.
    if (b.current < 0 || b.current >= std::min(b.count, graph::kFilterListNames)) return nullptr;
    return b.names[b.current];
  };
  // The arrays are one byte longer than a name field and zeroed, so a name that fills its field
  // completely is still terminated.
  char video[graph::kFilterNameBytes + 1] = {}, audio[graph::kFilterNameBytes + 1] = {};
  if (const char* v = name(*videoCompressors_)) std::memcpy(video, v, graph::kFilterNameBytes);
  if (const char* a = name(*audioCompressors_)) std::memcpy(audio, a, graph::kFilterNameBytes);
  if (!video[0] || !audio[0] || !h.AddKsFilter(CLSID_VideoCompressorCategory, video, videoCompressor_.put(), 1, 0) ||
      !h.AddKsFilter(CLSID_AudioCompressorCategory, audio, audioCompressor_.put(), 1, 0)) {
    graph::ErrorMessageBox("Adding Video Encoder filter failed");
    return 0;
  }
  if (!h.AddFilter(kClsidAviDest, "AVI Mux", aviMux_.put()) || !h.AddFilter(CLSID_FileWriter, "File Writer", fileWriter_.put()))
    return 0;
  if (!SetSinkName(fileWriter_.get(), recordFile_)) return 0;
  // Only a preview with a deinterlacer needs the tee. Without it the source's output pin is free
  // and goes directly to the compressor.
  if (preview_ && deinterlacer_) {
    if (!SplitVideo(source)) return 0;
    if (!h.ConnectByIndex(videoTee_.get(), 1, videoCompressor_.get(), 0)) {
      graph::ErrorMessageBox("Connecting inf Tee filter and Video Encoder filter failed");
      return 0;
    }
  } else if (!h.ConnectByIndex(source, 0, videoCompressor_.get(), 0)) {
    graph::ErrorMessageBox("Connecting %s and Video Cropping filter failed", uyvyConverter_ ? "UYVY conversion filter" : "analog capture");
    return 0;
  }
  if (!ConnectBranchAudio(audioCompressor_.get(), 0, "Connecting Infinite Tee filter and AVI ENCODER filter failed",
                          "Connecting PUMP (AUDIO) and AVI ENCODER filter failed",
                          "Connecting analog capture and AVI ENCODER filter failed",
                          "Connecting AUDIO CAPTURE SOURCE filter and AVI ENCODER filter failed"))
    return 0;
  if (!h.AddFilter(CLSID_OskaStreamAnalyzer, "Oska Stream Analyzer", videoAnalyzer_.put()) ||
      !h.AddFilter(CLSID_OskaStreamAnalyzer, "Oska Stream Analyzer 2", audioAnalyzer_.put()))
    return 0;
  if (!h.ConnectByIndex(videoCompressor_.get(), 0, videoAnalyzer_.get(), 0)) {
    graph::ErrorMessageBox("Connect video encoder filter to stream analyzer failed");
    return 0;
  }
  if (!h.ConnectByIndex(audioCompressor_.get(), 0, audioAnalyzer_.get(), 0)) {
    graph::ErrorMessageBox("Connect audio encoder filter to stream analyzer failed");
    return 0;
  }
  // Video goes to multiplexer input 0 and sound to input 1. The order matters, because the AVI Mux
  // offers a further input pin only after the previous one is connected.
  if (!h.ConnectByIndex(videoAnalyzer_.get(), 0, aviMux_.get(), 0) || !h.ConnectByIndex(audioAnalyzer_.get(), 0, aviMux_.get(), 1)) {
    graph::ErrorMessageBox("Connect stream analyzer filter to AVI Mux failed");
    return 0;
  }
  if (!h.Connect(aviMux_.get(), "AVI Out", fileWriter_.get(), "in", 0)) {
    graph::ErrorMessageBox("Connect avi muxer to File Writer failed");
    return 0;
  }
  return 1;
}

void CAtvPlayer::RemoveRecordBranch() {
  // Noted before the tee is removed, since afterwards nothing would tell that the direct link to
  // the deinterlacer had been cut.
  const bool split = videoTee_ != nullptr;
  RemoveFilter(videoTee_);
  RemoveFilter(videoCompressor_);
  RemoveFilter(audioCompressor_);
  RemoveFilter(videoAnalyzer_);
  RemoveFilter(audioAnalyzer_);
  RemoveFilter(aviMux_);
  RemoveFilter(fileWriter_);
  if (split && preview_ && deinterlacer_) {
    graph::CDShowHelper h(graph_.get());
    IBaseFilter* source = uyvyConverter_ ? uyvyConverter_.get() : capture_.get();
    // Restores the direct link for the preview. It has to wait until the tee is gone, because the
    // tee occupied both the source's output and the deinterlacer's input.
    if (source && !h.ConnectByIndex(source, 0, deinterlacer_.get(), 0))
      graph::ErrorMessageBox("Connecting %s filter and deinterlacer filter failed", uyvyConverter_ ? "UYVY converter" : "analog capture");
  }
}

// While recording: stop at 50 MiB free; split an AVI recording when its streams near the
// file-system limit (or the split size).
void CAtvPlayer::Housekeeping() {
  if (!recording_) return;
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  // A record file given without a folder is checked against the current directory.
  const std::string folder(win::path::directory(recordFile_).empty() ? "." : std::string(win::path::directory(recordFile_)));
  // Uses the space available to the calling user, which can be less than the disk's free total
  // under a quota. If the query fails, recording goes on.
  if (GetDiskFreeSpaceEx(folder, &avail, &total, &freeBytes) && avail.QuadPart <= recfiles::kLowSpace) {
    SetRecording(0);
    return;
  }
  if (recordKind_ != 3) return;
  uint64_t mib = 0;
  // The size of the file is estimated as the sum of both streams' counts, taken as MiB. An
  // analyzer that is missing or does not answer adds 0.
  for (IBaseFilter* a : {videoAnalyzer_.get(), audioAnalyzer_.get()}) {
    ComPtr<IStreamAnalyzer> info;
    DWORD v = 0;
    if (a && a->QueryInterface(iid_of<IStreamAnalyzer>, info.put_void()) == S_OK && info &&
        info->GetInfo(0, &v) == S_OK)
      mib += v;
  }
  // The shift turns bytes into MiB to match the sum. With 4045 MiB from the file system and a
  // split size of 2000 the limit is 2000: streams of 1200 and 800 carry on, while 1200 and 801
  // begin a new file. A split size of 0 or less leaves the file-system limit alone.
  uint64_t limit = fileSizeLimit_ >> 20;
  if (splitSizeMb_ > 0) limit = std::min<uint64_t>(limit, uint64_t(splitSizeMb_));
  if (mib <= limit) return;
  char digits[8];
  std::snprintf(digits, sizeof digits, "_%03d", splitCounter_);
  // The suffix is added to the original name, and recordFile_ is not changed, so suffixes do not
  // pile up: show.avi is followed by show_000.avi and then show_001.avi.
  const auto next = win::path::insert_before_extension(recordFile_, digits);
  if (!next) return;  // a name without "." is never split
  // As in SetRecording, leaving the running state first lets the multiplexer complete the current
  // file. The branch itself stays connected; only the writer's file name changes before the graph
  // runs again.
  SendMediaCommand(2);
  StopGraph();
  SetSinkName(fileWriter_.get(), next->c_str());
  SendMediaCommand(1);
  // The start time now belongs to the new file, and the counter moves on so the next split gets
  // another name.
  fileStartMs_ = int64_t(GetTickCount64());
  ++splitCounter_;
}

}  // namespace players
