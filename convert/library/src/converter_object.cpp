#include "converter_object.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>

#include "ac3dec/oska_ac3dec.h"
#include "audioinfo/velmo_audio_info.h"
#include "avmedia/avi_mux.h"
#include "com/com.h"
#include "convert/drain.h"
#include "convert/graph_end.h"
#include "convert/pump_access.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "psdump/oskapsdump.h"
#include "pump/ipump.h"
#include "mpeg2enc/mpeg2enc_filter.h"
#include "mpeg2mux/mpeg2mux.h"
#include "pump/multi_file_pumper.h"
#include "registry/reg_key.h"
#include "ts2avi/ts2avi.h"
#include "ts2ps/velmots2ps.h"
#include "tsdump/oskadump.h"
#include "tuners/tuner_set.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/text.h"

namespace converter {

namespace {

constexpr CLSID CLSID_Mpeg2Demultiplexer = guid("AFB6C280-2C41-11D3-8A60-0000F81E0E4A");
constexpr CLSID CLSID_Ts2DvdDecoder = guid("A3479962-EBA6-4B9C-A99F-BD801C8558E5");
constexpr CLSID CLSID_Mp2Encoder = guid("4D6FE3E0-8603-11D5-840F-00C0CA306EAA");
constexpr CLSID CLSID_Mp3Encoder = guid("15880CF4-97E8-46C1-A42F-6E62ED7E6C00");
constexpr CLSID CLSID_DivxEncoder = guid("0CB72296-E024-447D-AEE7-8FB057B65E55");
// The multiplexer's report polls: every 250 ms; 500 unchanged polls (125 s) are a stall.
constexpr DWORD kMuxPollMs = 250;
constexpr int kMuxStallPolls = 500;
constexpr uint32_t kDrainLimitMs = 8000;
// The conversion thread's wait while nothing has ended yet.
constexpr DWORD kIdleWaitMs = 2000;

// The TS-to-AVI library's three entry points, bound once and kept (the media libraries behind
// it keep process-wide state that does not survive being unloaded); null while the library or
// one of its entry points is missing.
struct Ts2AviLibrary {
  ts2avi::GetAvInfoFn getAvInfo = nullptr;
  ts2avi::Ts2AviFn convert = nullptr;
  ts2avi::StatusProcessFn status = nullptr;
};
const Ts2AviLibrary* BindTs2Avi() {
  static std::mutex m;
  static Ts2AviLibrary lib;
  std::lock_guard g(m);
  if (lib.convert) return &lib;
  HMODULE h = LoadLibrary("ts2avi.dll");
  if (!h) return nullptr;
  Ts2AviLibrary found{reinterpret_cast<ts2avi::GetAvInfoFn>(GetProcAddress(h, "GetAvInfo")),
                      reinterpret_cast<ts2avi::Ts2AviFn>(GetProcAddress(h, "Ts2Avi")),
                      reinterpret_cast<ts2avi::StatusProcessFn>(GetProcAddress(h, "StatusProcess"))};
  if (!found.getAvInfo || !found.convert || !found.status) {
    FreeLibrary(h);
    return nullptr;
  }
  lib = found;
  return &lib;
}
std::string FieldText(const char* field) { return std::string(field, strnlen(field, kNameField)); }

// Copies a caller's zero-terminated name into a 256-byte field; false (nothing copied) when it
// does not fit with its terminator.
bool CopyName(char (&field)[kNameField], const char* name) {
  if (!name) return false;
  const size_t n = strnlen(name, kNameField);
  if (n >= kNameField) return false;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name, n);
  return true;
}

int32_t* SettingSlot(ConverterSettings& s, uint32_t id) {
  switch (id) {
    case kInfoQuality: return &s.quality;
    case kInfoEncodeMode: return &s.encodeMode;
    case kInfoSizeIndex: return &s.sizeIndex;
    case kInfoWidth: return &s.width;
    case kInfoHeight: return &s.height;
    case kInfoBitRate: return &s.bitRate;
    case kInfoAspect: return &s.aspect;
    case kInfoType: return &s.type;
    case kInfoAudioFormat: return &s.audioFormat;
    case kInfoMp2Index: return &s.mp2Index;
    case 0x203: return reinterpret_cast<int32_t*>(&s.stored203);
    case 0x204: return reinterpret_cast<int32_t*>(&s.stored204);
    case 0x20E: return reinterpret_cast<int32_t*>(&s.stored20E);
    default: return nullptr;
  }
}

}  // namespace

CConverter2::CConverter2() : parser_(std::make_unique<pump::CPsipParser>()) {
  CoInitialize(nullptr);
  for (HANDLE& e : events_) e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
}

CConverter2::~CConverter2() {
  Stop(settings_.type == kTypeDivx ? 0 : 1);
  for (HANDLE& e : events_) CloseHandle(e);
  TearDownGraph();
  graphEvents_.reset();
  graph_.reset();
  CoUninitialize();
}

IPump* CConverter2::Pump() const { return convert::PumpOf(pump_.get()); }

// ---- tables and programme ----

void CConverter2::LoadPsi() {
  pat_ = {};
  channels_ = {};
  program_ = {};
  parser_->SetContinueUntilChannelTable(true);
  if (FAILED(parser_->Parse(FieldText(settings_.input)))) {
    error_ = kErrInput;
    return;
  }
  pat_ = parser_->Pat();
  channels_ = parser_->ChannelBlock();
  SelectProgram(pat_.count ? pat_.program_number[0] : 0);
}

void CConverter2::SelectProgram(uint32_t number) {
  programNumber_ = number;
  const pump::PmtRecord* rec = parser_->Pmt(number);
  program_ = rec ? *rec : pump::PmtRecord{};
  videoPid_ = program_.video.count ? program_.video.pid[0] : 0;
  audioPid_ = program_.audio.count ? program_.audio.pid[0] : 0;
  if (videoPid_ == 0) {
    error_ = kErrInput;
    return;
  }
  int code = 0;
  parser_->GetVideoResolution(videoPid_, &code);
  resolution_ = code;
  audioType_ = program_.audio.count ? program_.audio.kind[0] : 1;
  error_ = audioType_ == pump::kAudioAac ? kErrAac : kErrNone;
}

// ---- start and stop ----

int32_t CConverter2::Start() {
  // A start while a conversion runs changes nothing, not even the error code.
  if (status_ != STATUS_IDLE) return kStartWrongState;
  const int32_t r = InitAsFile();
  error_ = r;
  if (r != 0) return r;
  if (status_ != STATUS_READY) return kStartWrongState;
  if (!PrimeAndReconnect()) {
    // A graph that did not come back after the trial run cannot convert: the start fails.
    status_ = STATUS_IDLE;
    error_ = kErrInput;
    return kErrInput;
  }
  // The read position goes to the start before the graph runs: moved afterwards, a pump that
  // has already delivered data would deliver it twice. A pump that stays where a trial run
  // stopped reading would convert only the rest of the input, so a start it refuses fails.
  if (!RewindInput()) {
    graph::ErrorMessageBox("The input cannot be read from its start");
    TearDownGraph();
    if (ReEncodes()) job_->DeleteTempFiles();
    status_ = STATUS_IDLE;
    error_ = kErrInput;
    return kErrInput;
  }
  endOfData_ = 0;
  endByPosition_ = false;
  status_ = STATUS_CONVERTING;
  startTime_ = GetTickCount();
  inputSize_ = 0;
  lastPosition_ = -1;
  furthest_ = 0;
  unchanged_ = 0;
  speed_ = remaining_ = percent_ = 0;
  StartMainThread();
  if (AviByLibrary()) return 0;
  ComPtr<IMediaControl> control = graph_ ? graph_.as<IMediaControl>() : ComPtr<IMediaControl>();
  if (!control) {
    StopMainThread();
    status_ = STATUS_FAILED;
    return kStartNoControl;
  }
  control->Run();
  return 0;
}

bool CConverter2::RewindInput() {
  if (AviByLibrary()) return true;
  IPump* p = Pump();
  if (!p) return true;  // nothing to read from: the graph's own checks answer
  std::lock_guard g(pumpLock_);
  int64_t position = 0;
  if (p->SetInfo(pump::kSetPosition, &position) != S_OK) return false;
  position = -1;
  p->GetInfo(pump::kGetPosition, &position);
  return position == 0;
}

int32_t CConverter2::InitAsFile() {
  if (status_ != STATUS_IDLE) return kStartWrongState;
  if (!job_) job_ = std::make_unique<CConvertJob>();
  if (const int32_t r = job_->Configure(settings_)) return r + 10;
  job_->WriteEncoderSettings();
  audioToMpeg_ = (settings_.audioFormat == 1 || settings_.type == kTypeMp3) ? 1 : 0;
  if (AviByLibrary()) {
    if (!BindTs2Avi()) {
      graph::ErrorMessageBox("The TS-to-AVI library ts2avi cannot be used");
      return error_ = kErrInput;
    }
    int code = 0;
    if (videoPid_ == 0 || !parser_->GetVideoResolution(videoPid_, &code)) {
      graph::ErrorMessageBox("No MPEG-2 video found on PID %u", videoPid_);
      return error_ = kErrInput;
    }
    if (error_ != kErrNone) return error_;
    const uint32_t byteRate = byteRate_, duration = duration_;
    if (!parser_->GetByteRateValue(program_.pcr_pid, &byteRate_, &duration_)) {
      byteRate_ = byteRate;
      duration_ = duration;
    }
    status_ = STATUS_READY;
    return error_;
  }
  if (!BuildGraph()) {
    // A dump made before the failing step has already opened its temporary file.
    if (ReEncodes()) job_->DeleteTempFiles();
    return error_;
  }
  if (IPump* p = Pump()) {
    std::lock_guard g(pumpLock_);
    int32_t loop = 0;
    p->SetInfo(pump::kSetLoop, &loop);
  }
  GiveInputToPump();
  status_ = STATUS_READY;
  return error_;
}

// The input as the pump's file list (or play list), read from its start.
void CConverter2::GiveInputToPump() {
  IPump* p = Pump();
  if (!p) return;
  std::lock_guard g(pumpLock_);
  std::string name = FieldText(settings_.input);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find(".tpl") != std::string::npos) {
    p->SetInfo(pump::kSetPlayList, name.data());
  } else {
    std::vector<uint8_t> list(pump::FileListRecordSize(1), 0);
    list[0] = 1;
    std::memcpy(list.data() + 4, name.data(), std::min(name.size(), pump::kNameBytes - 1));
    p->SetInfo(pump::kSetFileList, list.data());
  }
}

void CConverter2::Stop(int32_t deleteFlag) {
  if (AviByLibrary()) {
    // The library's output is the finished file itself: no temporary files.
    StopTs2Avi();
    status_ = STATUS_IDLE;
    return;
  }
  StopTsToPsRecording();
  StopMainThread();
  StopGraph();
  TearDownGraph();
  if (job_ && deleteFlag) job_->DeleteTempFiles();
  status_ = STATUS_IDLE;
}

// ---- graph ----

bool CConverter2::BuildGraph() {
  status_ = STATUS_IDLE;
  if (!graph_ && !graph::CDShowHelper::CreateFilterGraph(graph_.put())) {
    error_ = kErrInput;
    return false;
  }
  graph::CDShowHelper helper(graph_.get());
  // Told before its pin connects, so that it asks for file-to-file buffers.
  int32_t toFile = 1;
  if (!helper.AddFilter(CLSID_OskaPump, kOskaPumpFilterName, pump_.put()) || !Pump() ||
      Pump()->SetInfo(pump::kSetFileToFile, &toFile) != S_OK || !BuildSourceGraph() || !BuildEncoderGraph()) {
    TearDownGraph();
    error_ = kErrInput;
    return false;
  }
  if (error_ != kErrNone) {
    TearDownGraph();
    return false;
  }
  if (!TsToPs()) {
    helper.SetVolume(0);
    int32_t on = 1;
    if (auto dec = audioDecoder_ ? audioDecoder_.as<IAudioDec>() : ComPtr<IAudioDec>();
        dec && !audioToMpeg_ && settings_.type != kTypeDivx)
      dec->SetControl(4, &on);
  }
  const uint32_t byteRate = byteRate_, duration = duration_;
  if (!parser_->GetByteRateValue(program_.pcr_pid, &byteRate_, &duration_)) {
    byteRate_ = byteRate;
    duration_ = duration;
  }
  return true;
}

bool CConverter2::BuildSourceGraph() {
  if (!graph_ || !pump_) return false;
  if (audioPid_ < 1 || audioPid_ > 8191 || videoPid_ < 1 || videoPid_ > 8191) return false;
  int code = 0;
  // A programme stream without pictures is no conversion: the video must be MPEG video that
  // the file really carries.
  if (!parser_->GetVideoResolution(videoPid_, &code)) {
    graph::ErrorMessageBox("No MPEG-2 video found on PID %u", videoPid_);
    return false;
  }
  resolution_ = code;
  if (!TsToPs()) return BuildConversionSource();
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(CLSID_OskaPsDump, "Velmo PS Dump", psDump_.put())) {
    graph::ErrorMessageBox("Adding Ps Dump failed");
    return false;
  }
  if (!helper.AddFilter(CLSID_VelmoTs2Ps, "Velmo TS2PS Filter", ts2ps_.put())) {
    graph::ErrorMessageBox("Adding Ts2Ps Filter failed");
    return false;
  }
  ComPtr<IPin> out;
  if (!helper.GetUnconnectedPin(pump_.get(), PINDIR_OUTPUT, out.put()) ||
      !helper.ConnectDirect(out.get(), ts2ps_.get(), "XForm In", 0) ||
      !helper.Connect(ts2ps_.get(), "XForm Out", psDump_.get(), "Input", 0)) {
    graph::ErrorMessageBox("Connect Tee filter to Ts2Ps Filter failed");
    return false;
  }
  graph::CDShowHelper::SetSinkFileName(psDump_.get(), settings_.output);
  if (auto t = ts2ps_.as<ITs2Ps>()) {
    uint32_t pids[3] = {program_.pcr_pid, videoPid_, audioPid_};
    t->SetInfo(ITS2PS_PIDS, pids);
    graph::CDShowHelper::SetPsDumpRecording(psDump_.get(), 1);
    int32_t run = 1;
    t->SetInfo(ITS2PS_RUN, &run);
  }
  return true;
}

// The re-encoding source: demultiplexer, the programme's video to the MPEG-2 decoder, its
// audio to the audio information filter, with the tee, audio decoder and muted renderer.
bool CConverter2::BuildConversionSource() {
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(CLSID_Mpeg2Demultiplexer, "MPEG-2 Demultiplexer", demux_.put())) {
    graph::ErrorMessageBox("Adding MPEG2 Demuxer failed");
    return false;
  }
  ComPtr<IPin> out;
  if (!helper.GetUnconnectedPin(pump_.get(), PINDIR_OUTPUT, out.put()) ||
      !helper.ConnectDirect(out.get(), demux_.get(), "MPEG-2 Stream", 0)) {
    graph::ErrorMessageBox("Connect source filter to mpDemuxer failed");
    return false;
  }
  if (settings_.type != kTypeMp3) {
    CMediaType video(&MEDIATYPE_Video);
    video.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    video.SetTemporalCompression(TRUE);
    MPEG2VIDEOINFO info{};
    info.dwProfile = 2;
    info.dwLevel = 4;
    info.dwFlags = 1;
    video.SetFormatType(&FORMAT_MPEG2Video);
    video.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof info);
    if (!graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &video, "Video Out") ||
        !helper.ChangeDemuxerPid(demux_.get(), "Video Out", videoPid_, 1, 0, nullptr)) {
      graph::ErrorMessageBox("Failed to create Video OutPin of DemuxerConnect");
      return false;
    }
    if (!helper.AddFilter(CLSID_Ts2DvdDecoder, "Velmo Ts2Dvd decoder", videoDecoder_.put())) {
      graph::ErrorMessageBox("Adding Oska TS2DVD decoder failed");
      return false;
    }
    if (!helper.Connect(demux_.get(), "Video Out", videoDecoder_.get(), nullptr, 0)) {
      graph::ErrorMessageBox("Connect Demuxer video-out to decoder-in failed");
      return false;
    }
    Sleep(100);
    // The encoder never scales up: a smaller source sets the size it encodes at.
    vantra::registry::RegKey data(HKEY_CURRENT_USER, kDataKey, false, KEY_READ);
    const auto height = data.ReadInteger("MpegVideoHeight"), width = data.ReadInteger("MpegVideoWidth");
    if (width && height && *width > 0 && *height > 0 && (*width < settings_.width || *height < settings_.height)) {
      vantra::registry::RegKey enc(HKEY_CURRENT_USER, kMpegEncoderKey, true);
      enc.WriteInteger("height", *height);
      enc.WriteInteger("width", *width);
    }
  }
  CMediaType audio(&MEDIATYPE_Audio);
  audio.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  audio.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{0, 2, 48000, 192000, 4, 16, 0};
  audio.SetFormat(reinterpret_cast<const BYTE*>(&wfx), 18);
  if (!graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &audio, "Audio Out") ||
      !helper.ChangeDemuxerPid(demux_.get(), "Audio Out", audioPid_, 1, 0, nullptr)) {
    graph::ErrorMessageBox("Failed to create Audio OutPin of DemuxerConnect");
    return false;
  }
  if (!AddFilters({{CLSID_VelmoAudioInfo, "Velmo Audio Info filter", &audioInfo_, "Adding Oska Audio Info filter failed"},
                   {CLSID_VelmoInfTee, "InfTee", &tee_, "Adding InfTee failed"},
                   {CLSID_Mpeg2AudioDecoder, "Velmo AC3 Audio Decoder", &audioDecoder_, "Adding audio decoder failed"}}))
    return false;
  static constexpr int32_t kFormat[] = {0, 0, 1, 2, 3};
  const int32_t format = audioType_ >= 1 && audioType_ <= 4 ? kFormat[audioType_] : 0;
  if (auto dec = audioDecoder_.as<IAudioDec>()) dec->SetAudioFormat(format);
  if (!helper.AddFilter(CLSID_DSoundRender, "Default DirectSound Device", renderer_.put())) {
    graph::ErrorMessageBox("Adding audio renderer failed");
    return false;
  }
  if (!helper.Connect(demux_.get(), "Audio Out", audioInfo_.get(), nullptr, 0)) {
    graph::ErrorMessageBox("Connect Demuxer audio-out to Audio information filter in failed");
    return false;
  }
  // The pin's type says AC-3 whatever the programme carries; the information filter frames
  // the programme's own audio (MPEG audio framed as AC-3 would be lost).
  if (auto info = audioInfo_.as<IAudioDec>()) info->SetAudioFormat(format);
  return true;
}

bool CConverter2::BuildEncoderGraph() {
  if (!graph_) return false;
  if (TsToPs()) return true;
  if (settings_.type == kTypeMp3) {
    if (!BuildMp3AudioPath()) error_ = kErrInput;
  } else if (DivxAvi()) {
    if (!BuildDivxVideo() || !BuildDivxAudioPath()) error_ = kErrInput;
  } else if (!ReEncodes()) {
    graph::ErrorMessageBox("Conversion type %d is not available on this system", settings_.type);
    error_ = kErrInput;
  } else if (!BuildVideoEncoder() || !BuildAudioPath()) {
    error_ = kErrInput;
  }
  if (error_ != kErrNone) {
    TearDownGraph();
    return false;
  }
  return true;
}

bool CConverter2::BuildVideoEncoder() {
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(CLSID_VelmoMpeg2Encoder, "Velmo MPEG2 Encoder", videoEncoder_.put())) {
    graph::ErrorMessageBox("Adding Oska MPEG2 Encoder failed");
    return false;
  }
  if (!helper.AddFilter(CLSID_OskaDump, "Velmo MPEG2 Dump", mpegDump_.put())) {
    graph::ErrorMessageBox("Adding MPEG Dump failed");
    return false;
  }
  if (!helper.Connect(videoDecoder_.get(), nullptr, videoEncoder_.get(), nullptr, 0)) {
    graph::ErrorMessageBox("Connect Video Decoder out to MPEG encoder-in failed");
    return false;
  }
  graph::CDShowHelper::SetSinkFileName(mpegDump_.get(), job_->TempVideoName().c_str());
  graph::CDShowHelper::SetDumpRecording(mpegDump_.get(), 0);
  graph::CDShowHelper::SetDumpSplitSize(mpegDump_.get(), 0);
  if (!helper.Connect(videoEncoder_.get(), nullptr, mpegDump_.get(), "Input", 0)) {
    graph::ErrorMessageBox("Connect MPEG encoder filter to Dumper failed");
    return false;
  }
  graph::CDShowHelper::SetDumpRecording(mpegDump_.get(), 1);
  return true;
}

bool CConverter2::AddFilters(std::initializer_list<FilterToAdd> filters) {
  graph::CDShowHelper helper(graph_.get());
  for (const FilterToAdd& a : filters) {
    if (!helper.AddFilter(a.clsid, a.name, a.filter->put())) {
      graph::ErrorMessageBox("%s", a.failure);
      return false;
    }
  }
  return true;
}

bool CConverter2::BuildDivxVideo() {
  graph::CDShowHelper helper(graph_.get());
  if (!AddFilters({{CLSID_DivxEncoder, "Velmo DivX Video Encoder", &videoEncoder_, "Adding DivX EncoderPSI parser failed"},
                   {CLSID_AviDest, "AVI Mux", &aviMux_, "Adding AVI Mux filter failed"},
                   {CLSID_FileWriter, "File Writer", &fileWriter_, "Adding file write filter failed"}}))
    return false;
  // An output that exists is replaced whole: written over, a longer old file would keep its
  // tail behind the new one.
  if (auto sink = fileWriter_.as<IFileSinkFilter2>()) sink->SetMode(AM_FILE_OVERWRITE);
  if (!graph::CDShowHelper::SetSinkFileName(fileWriter_.get(), settings_.output)) {
    graph::ErrorMessageBox("Adding file write filter failed");
    return false;
  }
  if (!helper.Connect(videoDecoder_.get(), nullptr, videoEncoder_.get(), nullptr, 0)) {
    graph::ErrorMessageBox("Connect Video Decoder out to MPEG encoder-in failed");
    return false;
  }
  if (!helper.Connect(videoEncoder_.get(), nullptr, aviMux_.get(), "Input 01", 0)) {
    graph::ErrorMessageBox("Connect DivX encoder filter to AVI Mux failed");
    return false;
  }
  if (!helper.Connect(aviMux_.get(), "AVI Out", fileWriter_.get(), "in", 0)) {
    graph::ErrorMessageBox("Connect Tee filter to File Writer failed");
    return false;
  }
  return true;
}

bool CConverter2::EncodeDecodedAudio(const AudioEncoder& e) {
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(e.clsid, e.name, mp2Encoder_.put())) {
    graph::ErrorMessageBox("%s", e.addFailure);
    return false;
  }
  if (!helper.Connect(audioInfo_.get(), nullptr, audioDecoder_.get(), "XForm In", 0)) {
    graph::ErrorMessageBox("Connect Audio information filter to Audio decoder filter in failed");
    return false;
  }
  if (!helper.Connect(audioDecoder_.get(), "XForm Out", tee_.get(), "Input", 0) ||
      !helper.Connect(tee_.get(), "Output1", renderer_.get(), nullptr, 0)) {
    graph::ErrorMessageBox("Connect AudioDecoder filter to Audio Renderer failed");
    return false;
  }
  if (!helper.Connect(tee_.get(), "Output2", mp2Encoder_.get(), e.input, 0)) {
    graph::ErrorMessageBox("%s", e.teeFailure);
    return false;
  }
  return true;
}

// The muted renderer paces the graph.
void CConverter2::UseRendererClock() {
  if (auto mf = graph_.as<IMediaFilter>()) {
    auto clock = renderer_.as<IReferenceClock>();
    mf->SetSyncSource(clock.get());
  }
}

bool CConverter2::BuildDivxAudioPath() {
  if (!EncodeDecodedAudio({CLSID_Mp3Encoder, "Velmo MP3 Encoder", "Adding MP3 Audio encoder failed", "XForm In",
                           "Connect Tee filter to Audio decoder failed"}))
    return false;
  graph::CDShowHelper helper(graph_.get());
  if (!helper.Connect(mp2Encoder_.get(), "XForm Out", aviMux_.get(), "Input 02", 0)) {
    graph::ErrorMessageBox("Connect MP3 Audio Encoder to Avi Muxer failed");
    return false;
  }
  if (auto interleaving = aviMux_.as<IConfigInterleaving>()) interleaving->put_Mode(INTERLEAVE_NONE);
  UseRendererClock();
  audioOutKind_ = 4;
  return true;
}

// The audio dump writing into `file`, recording off until its input is connected.
bool CConverter2::AddAudioDump(const char* file) {
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(CLSID_OskaDump, "Velmo Audio Dump", audioDump_.put())) {
    graph::ErrorMessageBox("Adding Audio Dump failed");
    return false;
  }
  graph::CDShowHelper::SetSinkFileName(audioDump_.get(), file);
  graph::CDShowHelper::SetDumpRecording(audioDump_.get(), 0);
  graph::CDShowHelper::SetDumpSplitSize(audioDump_.get(), 0);
  return true;
}

// The programme's audio for the MPEG-2 and DVD files: AC-3 or MPEG audio written unchanged
// beside the muted renderer; AAC, or AC-3 asked for as MPEG audio, through the MP2 encoder.
bool CConverter2::BuildAudioPath() {
  if (!AddAudioDump(job_->TempAudioName().c_str())) return false;
  graph::CDShowHelper helper(graph_.get());
  const int32_t a = audioType_;
  if (a <= 2 && (a != 1 || audioToMpeg_)) {
    if (!EncodeDecodedAudio({CLSID_Mp2Encoder, "D&M MP2 Encoder(48KHz)", "Adding MP2 Audio Encoder2 failed", "Wave In",
                             "Connect Tee to MP2 Encoder failed"}))
      return false;
    if (!helper.Connect(mp2Encoder_.get(), "MP2 Out", audioDump_.get(), "Input", 0)) {
      graph::ErrorMessageBox("Connect MP2 Encoder to Dumper failed");
      return false;
    }
    audioOutKind_ = 2;
  } else {
    if (!helper.Connect(audioInfo_.get(), nullptr, tee_.get(), "Input", 0) ||
        !helper.Connect(tee_.get(), "Output1", audioDecoder_.get(), "XForm In", 0)) {
      graph::ErrorMessageBox("Connect Audio information filter to Audio decoder filter in failed");
      return false;
    }
    if (!helper.Connect(audioDecoder_.get(), "XForm Out", renderer_.get(), nullptr, 0)) {
      graph::ErrorMessageBox("Connect AudioDecoder filter to Audio Renderer failed");
      return false;
    }
    if (!helper.Connect(tee_.get(), "Output2", audioDump_.get(), "Input", 0)) {
      graph::ErrorMessageBox("Connect Tee filter to Dumper failed");
      return false;
    }
    if (a == 1) audioOutKind_ = 0;
    if (a == 3) audioOutKind_ = 1;
    if (a == 4) audioOutKind_ = 2;
  }
  graph::CDShowHelper::SetDumpRecording(audioDump_.get(), 1);
  UseRendererClock();
  return true;
}

// The programme's audio alone into the output as MP3: decoded, encoded and written as it comes,
// without a clock (the tee and the renderer stay unconnected).
bool CConverter2::BuildMp3AudioPath() {
  if (!AddAudioDump(settings_.output)) return false;
  graph::CDShowHelper helper(graph_.get());
  if (!helper.AddFilter(CLSID_Mp3Encoder, "Velmo MP3 Encoder", mp2Encoder_.put())) {
    graph::ErrorMessageBox("Adding MP3 Audio encoder failed");
    return false;
  }
  if (!helper.Connect(audioInfo_.get(), nullptr, audioDecoder_.get(), "XForm In", 0)) {
    graph::ErrorMessageBox("Connect Audio information filter to Audio decoder filter in failed");
    return false;
  }
  if (!helper.Connect(audioDecoder_.get(), "XForm Out", mp2Encoder_.get(), "XForm In", 0)) {
    graph::ErrorMessageBox("Connect AC3 Decoder to MP3 Audio Encoder failed");
    return false;
  }
  if (!helper.Connect(mp2Encoder_.get(), "XForm Out", audioDump_.get(), "Input", 0)) {
    graph::ErrorMessageBox("Connect MP3 Audio Encoder to Dump filter failed");
    return false;
  }
  graph::CDShowHelper::SetDumpRecording(audioDump_.get(), 1);
  if (auto mf = graph_.as<IMediaFilter>()) mf->SetSyncSource(nullptr);
  audioOutKind_ = 4;
  return true;
}

bool CConverter2::PrimeAndReconnect() {
  if (!ReEncodes() && !DivxAvi()) return true;
  auto control = graph_ ? graph_.as<IMediaControl>() : ComPtr<IMediaControl>();
  if (!control) return false;
  control->Run();
  Sleep(5000);
  StopGraph();
  Sleep(1000);
  // The trial run may have stopped anywhere in the input; given its input again the pump opens
  // anew at the start, and the start below checks that it reads from there (a conversion that
  // carried on from the trial's place would end done with only the input's tail).
  GiveInputToPump();
  graph::CDShowHelper helper(graph_.get());
  struct Link {
    IBaseFilter* out;
    const char* outName;
    IBaseFilter* in;
    const char* inName;
    const char* failure;
  };
  const Link links[] = {
      {demux_.get(), "Video Out", videoDecoder_.get(), nullptr, "Disconnect Demuxer video-out to decoder-in failed"},
      {videoDecoder_.get(), nullptr, videoEncoder_.get(), nullptr,
       "Disconnect Video Decoder out to MPEG encoder-in failed"},
      {videoEncoder_.get(), nullptr, mpegDump_.get(), "Input", "Disconnect MPEG encoder filter to Dumper failed"},
  };
  const Link divxLinks[] = {
      links[0],
      links[1],
      {videoEncoder_.get(), nullptr, aviMux_.get(), "Input 01", "Disconnect DivX encoder filter to AVI Mux failed"},
      {aviMux_.get(), "AVI Out", fileWriter_.get(), "in", "Connect Tee filter to File Writer failed"},
  };
  for (const Link& l : DivxAvi() ? std::span<const Link>(divxLinks) : std::span<const Link>(links)) {
    // The connected pins are found again by their filters; a link that does not come back
    // ends the start.
    ComPtr<IPin> o, i;
    if (!(l.outName ? helper.FindPin(l.out, PINDIR_OUTPUT, l.outName, o.put(), 0) : helper.GetPin(l.out, PINDIR_OUTPUT, 0, o.put())) ||
        !(l.inName ? helper.FindPin(l.in, PINDIR_INPUT, l.inName, i.put(), 0) : helper.GetPin(l.in, PINDIR_INPUT, 0, i.put())) ||
        !graph::CDShowHelper::DisconnectPins(o.get(), i.get(), graph_.get()) ||
        graph_->Connect(o.get(), i.get()) != S_OK) {
      graph::ErrorMessageBox("%s", l.failure);
      TearDownGraph();
      job_->DeleteTempFiles();
      return false;
    }
  }
  // What the trial run wrote into the temporary files goes (a DivX AVI is written over).
  if (ReEncodes()) {
    job_->DeleteTempFiles();
    // The dumps closed their files when the trial run stopped, and would open them again only
    // once the graph runs; the pump delivers from the pause before that, so the first audio
    // frames went nowhere. Opened now, the files take everything from the first sample.
    for (IBaseFilter* dump : {mpegDump_.get(), audioDump_.get()})
      if (dump) graph::CDShowHelper::SetDumpRecording(dump, 1);
  }
  return true;
}

void CConverter2::StopGraph() {
  if (!graph_) return;
  if (auto control = graph_.as<IMediaControl>()) control->Stop();
}

void CConverter2::TearDownGraph() {
  for (ComPtr<IBaseFilter>* f : {&pump_, &ts2ps_, &psDump_, &demux_, &videoDecoder_, &videoEncoder_, &tee_, &audioInfo_,
                                 &mp2Encoder_, &audioDecoder_, &renderer_, &mpegDump_, &audioDump_, &aviMux_, &fileWriter_}) {
    if (*f && graph_) graph_->RemoveFilter(f->get());
    f->reset();
    Sleep(0);
  }
}

bool CConverter2::BuildAnalogGraph() {
  // The conversion's graph goes; the programme tables read from the input stay, so a later
  // conversion can still use them.
  StopMainThread();
  StopGraph();
  TearDownGraph();
  graph_.reset();
  tuner_.reset();
  tunerGraph_.reset();
  if (!graph::CDShowHelper::CreateFilterGraph(tunerGraph_.put()) || !tunerGraph_) {
    graph::ErrorMessageBox("CConverter2::BuildAnalogGraph() : Failed to create GraphBuilder");
    return false;
  }
  graph::CDShowHelper h(tunerGraph_.get());
  static const char* const kTuners[] = {"VantraHDTV, NTSC/ATSC WDM TvTuner", "Pellwick, WDM TvTuner"};
  for (const char* name : kTuners) {
    IBaseFilter* raw = nullptr;
    if (h.AddKsFilter(KSCATEGORY_TVTUNER, name, &raw, 1, 0) && raw) {
      tuner_ = ComPtr<IBaseFilter>::attach(raw);
      return true;
    }
  }
  graph::ErrorMessageBox("DShowHelper::CreateKsFilter() FAILED (following filters not found)\n\n    %s\n    %s\n",
                         kTuners[0], kTuners[1]);
  tunerGraph_.reset();
  return false;
}

int32_t CConverter2::AccessEeprom(uint16_t address, uint16_t count, uint8_t* bytes) {
  auto set = tuner_ ? tuner_.as<IKsPropertySet>() : ComPtr<IKsPropertySet>();
  if (!set) return 21;
  tuners::CTunerPropertySet(set.get()).AccessEeprom(true, address, count, bytes);
  return 0;
}

void CConverter2::StopTsToPsRecording() {
  if (!ts2ps_) return;
  graph::CDShowHelper::SetPsDumpRecording(psDump_.get(), 0);
  if (auto t = ts2ps_.as<ITs2Ps>()) {
    int32_t run = 0;
    t->SetInfo(ITS2PS_RUN, &run);
  }
}

// ---- conversion thread ----

void CConverter2::StartMainThread() {
  StopMainThread();
  if (IPump* p = Pump()) p->SetInfo(pump::kSetEndEvent, &events_[2]);
  ResetEvent(events_[0]);
  ResetEvent(events_[2]);
  // What an earlier run left queued must not end this one.
  graphEvents_ = graph_ ? graph_.as<IMediaEvent>() : ComPtr<IMediaEvent>();
  convert::TakeGraphEvents(graphEvents_.get());
  stopRequested_ = false;
  encodingFinished_ = false;
  graphFailed_ = false;
  mainDone_ = false;
  main_ = std::thread([this] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    MainEventProc();
    mainDone_ = true;
  });
}

void CConverter2::StopMainThread() {
  if (!main_.joinable()) return;
  stopRequested_ = true;
  SetEvent(events_[0]);
  SetEvent(events_[2]);
  main_.join();
}

void CConverter2::MainEventProc() {
  if (!encodingFinished_ && !stopRequested_) {
    if (AviByLibrary()) {
      // A file the library could not make is no finished conversion.
      if (RunTs2Avi() != ts2avi::kOk) graphFailed_ = true;
    } else {
      EncodingProc();
    }
  }
  remaining_ = 0;
  if (stopRequested_ || graphFailed_) {
    status_ = STATUS_FAILED;
    return;
  }
  if (ReEncodes()) {
    // The elementary streams are complete once the graph has gone; then they are joined.
    if (!Pause(500)) return void(status_ = STATUS_FAILED);
    StopGraph();
    if (!Pause(500)) return void(status_ = STATUS_FAILED);
    const int r = MuxingProc();
    if (r != 0 || stopRequested_) {
      status_ = STATUS_FAILED;
      return;
    }
    Finished(STATUS_ALL_DONE | 0x64);
    return;
  }
  Finished(STATUS_ALL_DONE);
}

void CConverter2::Finished(uint32_t status) {
  std::lock_guard g(progressLock_);
  percent_ = 100;
  status_ = status;
}

int32_t CConverter2::RunTs2Avi() {
  const Ts2AviLibrary* lib = BindTs2Avi();
  if (!lib) return ts2avi::kBadParams;
  const int32_t a = audioType_;
  int32_t kind = ts2avi::kKindAc3, mode = audioToMpeg_ ? ts2avi::kMp3 : ts2avi::kKeepAc3;
  if (a == 2 || a == 6) {
    kind = ts2avi::kKindAac, mode = ts2avi::kMp3;
  } else if (a == 3 || a == 4 || a == 7) {
    kind = ts2avi::kKindMpeg, mode = ts2avi::kMp3;
  }
  const std::string input = FieldText(settings_.input), output = FieldText(settings_.output);
  ts2avi::AvInfo info{};
  lib->getAvInfo(input.c_str(), videoPid_, audioPid_, kind, &info);
  static constexpr float kMp3Kbps[] = {128, 160, 192, 224, 256};
  static constexpr int32_t kQuality[] = {2, 1, 0};
  ts2avi::Ts2AviParams params{};
  params.mode = settings_.type == kTypeAvi4 ? 1 : 2;
  params.width = settings_.width;
  params.height = settings_.height;
  params.keyInterval = 300;
  params.bitRate = static_cast<float>(settings_.bitRate);
  params.quality = kQuality[std::clamp(settings_.quality, 0, 2)];
  params.audioMode = mode;
  params.sampleRate = info.sampleRate;
  params.channels = info.channels;
  params.mp3Kbps = kMp3Kbps[std::clamp(settings_.mp2Index, 0, 4)];
  if (stopRequested_) return ts2avi::kStopped;
  return lib->convert(input.c_str(), 0, 0, 0, 0, output.c_str(), videoPid_, audioPid_, kind, &params);
}

void CConverter2::StopTs2Avi() {
  if (!main_.joinable()) return;
  stopRequested_ = true;
  SetEvent(events_[0]);
  // The library takes a stop only while its conversion runs: it is repeated until the thread
  // has come back, so a stop just before the conversion began is not lost.
  if (const Ts2AviLibrary* lib = BindTs2Avi()) {
    while (!mainDone_) {
      lib->status(ts2avi::kStatusStop, nullptr);
      Sleep(10);
    }
  }
  main_.join();
}

int CConverter2::MuxingProc() {
  if (!job_) return 1;
  if (job_->RenameVideoIfNoAudio()) return 0;
  // Loaded once and kept: the media libraries behind it keep process-wide state that does not
  // survive being unloaded.
  static HMODULE lib = LoadLibrary("Oska_mpeg2mux.dll");
  auto create = lib ? reinterpret_cast<mpeg2mux::CreateMpeg2MuxClassFn>(GetProcAddress(lib, "_CreateMpeg2MuxClass@0"))
                    : nullptr;
  mpeg2mux::Mpeg2Mux* mux = create ? create() : nullptr;
  if (!mux) {
    graph::ErrorMessageBox("The multiplexer library Oska_mpeg2mux cannot be used");
    return 1;
  }
  const std::string video = job_->TempVideoName(), audio = job_->TempAudioName(), output = FieldText(settings_.output);
  std::atomic<int32_t> result{-1};
  std::thread worker([&] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    result = mux->Mux(video.c_str(), audio.c_str(), output.c_str(), settings_.type == kTypeDvd ? 1 : 0);
  });
  int32_t lastPhase = -1, lastPercent = -1;
  int unchanged = 0;
  bool stalled = false;
  while (result < 0) {
    if (!Pause(kMuxPollMs)) break;
    int32_t phase = 0, percent = 0;
    mux->GetStatus(&phase, &percent);
    percent = std::clamp(percent, 0, 100);
    uint32_t word = STATUS_FAILED;
    switch (phase) {
      case 0: word = STATUS_MUX_1; break;
      case 1: word = STATUS_MUX_2; break;
      case 2: word = percent == 100 ? STATUS_ALL_DONE : STATUS_MUX_3; break;
      default: break;  // phase 3 (and any other answer) is reported when Mux has returned
    }
    if (word != STATUS_FAILED) status_ = word | uint32_t(percent);
    unchanged = phase == lastPhase && percent == lastPercent ? unchanged + 1 : 0;
    lastPhase = phase, lastPercent = percent;
    if (unchanged >= kMuxStallPolls) {
      stalled = true;
      break;
    }
  }
  // A stop or a stall ends the join; the object and the library go only after Mux returned.
  if (result < 0) mux->Abort();
  worker.join();
  mux->Release();
  if (stalled || stopRequested_ || result != 0) return 1;
  job_->DeleteTempFiles();
  return 0;
}

// Waits for a stop, a finish request, the pump's end of data and the graph's events. The
// conversion is complete when the graph reports that the recorder has taken the end of stream;
// a graph that does not say so within the limit after the pump's end, while its output no longer
// grows, has stalled: it is drained by byte count and the conversion fails.
void CConverter2::EncodingProc() {
  HANDLE handles[5] = {events_[0], events_[1], events_[2], events_[3], nullptr};
  handles[4] = convert::GraphEventHandle(graphEvents_.get());
  const DWORD count = handles[4] ? 5 : 4;
  bool ended = false;
  uint32_t endedAt = 0;
  uint64_t writtenAtEnd = 0;
  while (!encodingFinished_ && !stopRequested_) {
    DWORD timeout = kIdleWaitMs;
    if (ended) {
      const uint32_t waited = GetTickCount() - endedAt;
      timeout = waited < kDrainLimitMs ? kDrainLimitMs - waited : 0;
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (r == WAIT_TIMEOUT) {
      if (ended) {
        // Output that still grows is a graph still working through what the pump delivered
        // (an encoder behind a loaded machine): the limit counts from its last growth.
        const uint64_t written = WrittenBytes();
        if (written > writtenAtEnd) {
          writtenAtEnd = written;
          endedAt = GetTickCount();
          continue;
        }
        // The graph never said its recorders took the end of stream: what they have is cut
        // short, never a finished conversion.
        graphFailed_ = true;
        FinishByDrain();
      }
      continue;
    }
    if (r >= WAIT_OBJECT_0 + count) {
      stopRequested_ = true;
      continue;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    if (index == 4) {
      const convert::GraphEnd end = convert::TakeGraphEvents(graphEvents_.get());
      if (end == convert::GraphEnd::kFailed) graphFailed_ = true;
      // A graph that ends while the pump still has input to deliver has lost what it had not
      // read: the output is cut short.
      if (end == convert::GraphEnd::kComplete && !PumpEnded()) graphFailed_ = true;
      // A program stream of a programme with pictures is never empty: a recorder that took
      // nothing has converted nothing, whatever the graph says.
      if (end == convert::GraphEnd::kComplete && TsToPs() && RecordedBytes() == 0) graphFailed_ = true;
      if (end != convert::GraphEnd::kNone) {
        StopTsToPsRecording();
        encodingFinished_ = true;
      }
      continue;
    }
    ResetEvent(events_[index]);
    if (index != 2 || stopRequested_ || ended) continue;
    IPump* p = Pump();
    int32_t end = 0;
    if (p) p->GetInfo(pump::kGetEndReached, &end);
    endOfData_ = end;
    // A graph that reports its own end is given its limit from the pump's own end of data: a
    // poll's 100 % says only that the pump has read the input, while what it delivered may
    // still be on its way through a slow encoder.
    if (!end && !(endByPosition_ && count == 4)) continue;
    if (count == 4) {
      FinishByDrain();
    } else {
      ended = true;
      endedAt = GetTickCount();
      writtenAtEnd = WrittenBytes();
    }
  }
}

bool CConverter2::PumpEnded() {
  if (endOfData_ || endByPosition_) return true;
  IPump* p = Pump();
  int32_t end = 0;
  if (p) p->GetInfo(pump::kGetEndReached, &end);
  return end != 0;
}

void CConverter2::FinishByDrain() {
  Drain();
  StopTsToPsRecording();
  encodingFinished_ = true;
}

uint64_t CConverter2::RecordedBytes() {
  ComPtr<IPsDump> dump = psDump_ ? psDump_.as<IPsDump>() : ComPtr<IPsDump>();
  uint64_t bytes = 0;
  if (dump) dump->GetInfo(IPSDUMP_TOTAL_BYTES, &bytes);
  return bytes;
}

uint64_t CConverter2::WrittenBytes() {
  if (TsToPs()) return RecordedBytes();
  // The files the graph writes: the output, and for re-encodes the temporary streams.
  uint64_t total = 0;
  std::vector<std::string> names{FieldText(settings_.output)};
  if (job_) names.insert(names.end(), {job_->TempVideoName(), job_->TempAudioName()});
  for (const std::string& name : names) {
    std::error_code ec;
    if (name.empty()) continue;
    const auto size = std::filesystem::file_size(name, ec);
    if (!ec) total += size;
  }
  return total;
}

void CConverter2::Drain() {
  ComPtr<IPsDump> dump = psDump_ ? psDump_.as<IPsDump>() : ComPtr<IPsDump>();
  convert::DrainRecorder(dump.get(), IPSDUMP_TOTAL_BYTES, [this](uint32_t ms) { return Pause(ms); }, kDrainLimitMs);
}

bool CConverter2::Pause(uint32_t ms) { return WaitForSingleObject(events_[0], ms) == WAIT_TIMEOUT && !stopRequested_; }

// ---- progress ----

int CConverter2::GetProgressStatus() {
  if (status_ == STATUS_ALL_DONE) return 0;
  if (AviByLibrary()) return GetTs2AviProgress();
  // The low bits carry the percent of the last poll: the progress is refreshed to the end.
  if ((status_ & 0xFFFFF000u) != STATUS_CONVERTING) return 0;
  IPump* p = Pump();
  if (!p) return 0;
  int64_t read = 0;
  p->GetInfo(pump::kGetPosition, &read);
  // At its end the pump goes back to the start of the input: the progress counts what it has
  // read at the furthest, and all of it once its end has come.
  int64_t position = std::max(endOfData_ && inputSize_ > 0 ? inputSize_ : read, furthest_);
  furthest_ = position;
  int64_t percent = 0;
  if (inputSize_ == 0) {
    std::lock_guard g(pumpLock_);
    p->GetInfo(pump::kGetTotalSize, &inputSize_);
  } else {
    percent = position * 100 / inputSize_;
    ProgressErrorCheck(read);
  }
  const uint32_t now = GetTickCount();
  const uint32_t elapsed = now - startTime_;
  if (elapsed > 0) {
    const int64_t mediaMs = byteRate_ ? position * 1000 / byteRate_ : 0;
    speed_ = static_cast<int32_t>(mediaMs * 1000 / elapsed);
    if (position <= 1000 || inputSize_ <= 0) {
      remaining_ = 0;
    } else {
      const int64_t total = static_cast<int64_t>(elapsed) * inputSize_ / position;
      remaining_ = total > elapsed ? static_cast<int32_t>((total - elapsed) / 1000) : 0;
    }
  }
  const uint32_t low = static_cast<uint32_t>(percent) & 0xFFF;
  {
    // The conversion thread's end (100 with its status word, or a failure) is never written
    // over by a poll that began before it.
    std::lock_guard g(progressLock_);
    uint32_t expected = STATUS_CONVERTING | (static_cast<uint32_t>(percent_) & 0xFFF);
    if (!status_.compare_exchange_strong(expected, STATUS_CONVERTING | low)) return 1;
    percent_ = static_cast<int32_t>(low);
  }
  if (percent >= 100 && !endByPosition_.exchange(true)) {
    // The conversion thread drains and closes the output; a poll never waits for it.
    SetEvent(events_[2]);
  }
  return 1;
}

// The library's own report; its values are outside answers, kept within their ranges.
int CConverter2::GetTs2AviProgress() {
  const Ts2AviLibrary* lib = BindTs2Avi();
  if (!lib || (status_ & 0xFFFFF000u) != STATUS_CONVERTING) return 0;
  ts2avi::StatusInfo st{};
  if (lib->status(ts2avi::kStatusQuery, &st) != ts2avi::kOk) return 0;
  auto bounded = [](float v, double hi) { return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, hi) : 0.0; };
  const double percentage = bounded(st.percentage, 100.0);
  const double elapsed = bounded(st.elapsed_time, 1e7);
  const double done = std::isfinite(st.elapsedDone) ? std::clamp(static_cast<double>(st.elapsedDone), -1e7, elapsed) : elapsed;
  percent_ = static_cast<int32_t>(percentage);
  remaining_ = static_cast<int32_t>(std::max(0.0, elapsed - done));
  // Thousandths of real time: the programme time converted so far over the time it took.
  if (elapsed > 0) speed_ = static_cast<int32_t>(std::min(1e9, duration_ * 10.0 * percentage / elapsed));
  return 1;
}

void CConverter2::ProgressErrorCheck(int64_t position) {
  // Once the whole input has been read (the pump's end, or a poll's 100 %), a read position
  // that no longer moves is the graph draining, not a stalled input.
  if (endOfData_ || endByPosition_) unchanged_ = 0;
  if (position == lastPosition_) {
    if (++unchanged_ > 30) error_ = ERROR_OUTOF_MEMORY;
  } else {
    lastPosition_ = position;
    unchanged_ = 0;
  }
}

// ---- info records ----

int32_t CConverter2::GetInfo(uint32_t id, void* value) {
  if (!value) return error_;
  auto put = [value](auto v) { std::memcpy(value, &v, sizeof v); };
  if (id == kInfoResolution) {
    put(int32_t{resolution_});
    return error_;
  }
  if (id == kInfoAudioOutKind) {
    put(int32_t{audioOutKind_});
    return error_;
  }
  switch (id & ~0xFFu) {
    case 0x100:
      switch (id) {
        case kInfoStatus: put(uint32_t{status_}); break;
        case kInfoStatusHigh: put(uint32_t{status_ & 0xFFFFF000u}); break;
        case kInfoSpeed: put(int32_t{speed_}); break;
        case kInfoRemaining: put(int32_t{remaining_}); break;
        case kInfoPercent:
          GetProgressStatus();
          put(int32_t{percent_});
          break;
        case kInfoError: put(int32_t{error_}); break;
        case kInfoBoardModel: put(int32_t{0}); break;
        case kInfoEeprom: {
          // {uint16 address; 2 reserved bytes; int32 count; bytes}: read into the bytes.
          auto* block = static_cast<uint8_t*>(value);
          uint16_t address = 0;
          int32_t count = 0;
          std::memcpy(&address, block, 2);
          std::memcpy(&count, block + 4, 4);
          if (count <= 0) break;
          if (!tuner_ && !BuildAnalogGraph()) break;
          AccessEeprom(address, static_cast<uint16_t>(std::min<int32_t>(count, 0xFFFF)), block + 8);
          break;
        }
        default: break;
      }
      break;
    case 0x200:
      if (id == kInfoStored) {
        put(settings_.stored200);
      } else if (id == kInfoInputName || id == kInfoOutputName) {
        // The value points to the caller's buffer of at least 256 bytes.
        char* buffer = *static_cast<char**>(value);
        if (buffer) std::memcpy(buffer, id == kInfoInputName ? settings_.input : settings_.output, kNameField);
      } else if (int32_t* slot = SettingSlot(settings_, id)) {
        put(*slot);
      }
      break;
    case 0x400:
      if (id == kInfoProgramList) std::memcpy(value, &pat_, sizeof pat_);
      if (id == kInfoChannelBlock) std::memcpy(value, &channels_, sizeof channels_);
      break;
    default:
      break;
  }
  return error_;
}

int32_t CConverter2::SetInfo(uint32_t id, void* value) {
  if (!value) return error_;
  auto get32 = [value] {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
  };
  if (id == kInfoProgramList) {
    SelectProgram(static_cast<uint32_t>(get32()));
    return error_;
  }
  switch (id) {
    case kInfoFinishNow:
      encodingFinished_ = true;
      StopTsToPsRecording();
      if (AviByLibrary() && main_.joinable()) {
        // What the library has converted so far is the finished file.
        StopTs2Avi();
        percent_ = 100;
        status_ = STATUS_ALL_DONE;
        return error_;
      }
      // Wakes the conversion thread's wait, so the end is reported at the next poll.
      SetEvent(events_[1]);
      return error_;
    case kInfoAccepted: return error_;
    case kInfoStored: settings_.stored200 = static_cast<uint32_t>(get32()); return error_;
    case kInfoInputName:
      if (!CopyName(settings_.input, *static_cast<const char**>(value))) return kErrBadName;
      error_ = kErrNone;
      LoadPsi();
      return error_;
    case kInfoOutputName:
      if (!CopyName(settings_.output, *static_cast<const char**>(value))) return kErrBadName;
      return error_;
    case kInfoTsToPs: tsToPs_ = get32(); return error_;
    default: break;
  }
  if (int32_t* slot = SettingSlot(settings_, id)) *slot = get32();
  return error_;
}

}  // namespace converter
