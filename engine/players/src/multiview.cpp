// The multiviewer: the programme list, the mosaic and small-picture views in the main graph,
// paging and window placement.
#include "players/multiview.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dshow/base.h"
#include "dshow/controls.h"
#include "dshow/video_renderers.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "win/window.h"
#include "ac3dec/oska_ac3dec.h"
#include "pump/ipump.h"
#include "pump/stream_ring.h"

namespace players {
namespace {

constexpr LONG kChildStyle = 0x46000000;  // child, clip siblings, clip children
constexpr CLSID kClsidDtvDecoder = guid("CE288560-8F01-46F3-B5AE-D9AC0701C669");
constexpr CLSID kClsidHdMpeg2Decoder = guid("5A0E4531-89A2-4DB0-9864-6BB86FC09A0B");
constexpr CLSID kClsidPlatformMpeg2 = guid("212690FB-83E5-4526-8FD7-74478B7939CD");
// The demultiplexer's PID map takes this as its content type, so the pin delivers the stream's
// payload and not whole transport packets.
constexpr int kElementaryStream = 1;

// The helper returns an owned reference, which attach takes over without counting it again. The
// output is overwritten even on failure, so a caller can retry with another class and the same
// pointer.
bool AddFilter(IGraphBuilder* graph, const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f) {
  graph::CDShowHelper h(graph);
  IBaseFilter* raw = nullptr;
  const int ok = h.AddFilterEx(clsid, name, &raw, 0);
  f = ComPtr<IBaseFilter>::attach(raw);
  return ok && f;
}

// The first output pin of the tee that is not connected yet, by name.
std::string FreeTeeOutput(IBaseFilter* tee) {
  // Walks the pins in the enumerator's order and skips inputs and connected outputs. An empty
  // string means that no output is free or the enumeration failed, and BuildView treats both as an
  // error.
  ComPtr<IEnumPins> pins;
  if (!tee || FAILED(tee->EnumPins(pins.put()))) return {};
  for (;;) {
    ComPtr<IPin> pin;
    ULONG got = 0;
    if (pins->Next(1, pin.put(), &got) != S_OK || got != 1) return {};
    PIN_DIRECTION dir{};
    pin->QueryDirection(&dir);
    ComPtr<IPin> peer;
    if (dir != PINDIR_OUTPUT || pin->ConnectedTo(peer.put()) == S_OK) continue;
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    // QueryPinInfo hands out a counted reference to the owning filter, which would leak without
    // this release.
    if (info.pFilter) info.pFilter->Release();
    return dshow::ToUtf8(std::u16string_view(info.achName));
  }
}

}  // namespace

// The smallest square grid that holds the count, but at least 2 by 2: 3 programmes give 2, 5 give
// 3 and 10 give 4.
int32_t MultiviewGrid(int32_t count) {
  int32_t g = 2;
  while (g * g < count) ++g;
  return g;
}

// Cells are filled row by row. Index 5 in a grid of 4 over 1920x1080 is row 1, column 1, so the
// result is x 480, y 270, 480 wide and 270 high. Fractions are cut off: a width of 1000 in a grid
// of 3 gives cells of 333 and leaves one column uncovered.
ViewRect MosaicCell(int32_t index, int32_t grid, int32_t width, int32_t height) {
  if (grid < 1) grid = 1;
  const double r = 1.0 / grid;
  const int32_t row = index / grid, column = index % grid;
  return {int32_t(column * r * width), int32_t(row * r * height), int32_t(r * width), int32_t(r * height)};
}

ViewRect PipRect(int32_t position, int32_t size, int32_t width, int32_t height) {
  static constexpr float kScale[] = {0.375f, 0.5f, 0.625f, 0.75f};
  // The scale is the share left free and not the share covered. The picture's side is 0.98 - (s +
  // 0.02), that is 0.96 - s, so size 0 covers about 58.5% of each dimension and size 3 about 21%.
  // Sizes outside 0 to 3 are clamped.
  const float s = kScale[std::clamp(size, 0, 3)];
  const float m = 0.02f, far = 0.98f;
  // A picture at the right or bottom runs from near to far, one at the left or top from m to
  // inner. Both spans have the same length, so the corner changes the place but not the size, with
  // a 2% margin at the edge.
  const float near = s + m, inner = 1.0f - s - m;
  float l = m, t = m, r = far, b = far;
  switch (position) {
    case right_bottom: l = near, t = near, r = far, b = far; break;
    case left_bottom: l = m, t = near, r = inner, b = far; break;
    case left_top: l = m, t = m, r = inner, b = inner; break;
    default: l = near, t = m, r = far, b = inner; break;  // right_top
  }
  const float w = r - l, h = b - t;
  return {int32_t(double(l) * width), int32_t(double(t) * height), int32_t(double(w) * width), int32_t(double(h) * height)};
}

CTsMultiviewer::CTsMultiviewer(IGraphBuilder* graph) : graph_(ComPtr<IGraphBuilder>(graph)) { ClearState(); }

CTsMultiviewer::~CTsMultiviewer() { ReleaseViews(); }

// Back to the state before any setup, apart from the graph, tee, type and owner, which stay.
// Because the programme list and the current view are wiped too, BuildProgramList and
// SetCurrentView have to be called again after ReleaseViews.
void CTsMultiviewer::ClearState() {
  on_ = false;
  programCount_ = pageIndex_ = currentView_ = 0;
  list_ = {};
  source_ = {};
  exclusion_ = {};
  for (View& v : views_) v = View{};
  std::fill(std::begin(viewProgram_), std::end(viewProgram_), -1);
  pipProgram_ = 0x1FFF;
  pipWindow_ = nullptr;
}

void CTsMultiviewer::SetTee(IBaseFilter* tee) { tee_ = ComPtr<IBaseFilter>(tee); }

// Keeps the whole source table and derives a filtered list from it. The mosaic and the small
// picture in the main graph use the list, while CMultiviewPlayer::SetProgramNumber searches the
// source table. A null table or exclusion counts as empty.
void CTsMultiviewer::BuildProgramList(const MultiviewProgramTable* table, const MultiviewExclusion* exclusion) {
  source_ = table ? *table : MultiviewProgramTable{};
  exclusion_ = exclusion ? *exclusion : MultiviewExclusion{};
  // The counts come from the caller and bound the loops below, so they are cut to the array size
  // first.
  source_.count = std::min<uint16_t>(source_.count, kMultiviewPrograms);
  exclusion_.count = std::min<uint16_t>(exclusion_.count, kMultiviewPrograms);
  list_ = {};
  const auto excluded = [&](uint16_t pid) {
    return std::find(exclusion_.videoPid, exclusion_.videoPid + exclusion_.count, pid) != exclusion_.videoPid + exclusion_.count;
  };
  for (int i = 0; i < source_.count; ++i) {
    const uint16_t video = source_.videoPid[i];
    int32_t found = 0;
    // FindVideoPid looks at the list built so far, so the first programme with a given video PID
    // wins. Video PIDs 0x100, 0, 0x100, 0x200 with no exclusions leave two entries, 0x100 and
    // 0x200. PID 0x1FFF is the transport stream's null packet PID and carries no video.
    if (video == 0 || video == 0x1FFF || FindVideoPid(video, &found) || excluded(video)) continue;
    const int n = list_.count++;
    list_.program[n] = source_.program[i];
    list_.videoPid[n] = video;
    list_.audioPid[n] = source_.audioPid[i];
    list_.audioType[n] = source_.audioType[i];
  }
  programCount_ = list_.count;
}

// On a miss the index is left untouched, so check the return value before using it.
int32_t CTsMultiviewer::FindVideoPid(uint16_t videoPid, int32_t* index) const {
  for (int i = 0; i < list_.count; ++i)
    if (list_.videoPid[i] == videoPid) {
      if (index) *index = i;
      return 1;
    }
  return 0;
}

// Registers the main graph's existing demultiplexer and renderer for one mosaic cell. The slot is
// not marked as built here. Call it before SetMultiviewOn, which then retunes this chain instead
// of building another.
void CTsMultiviewer::SetCurrentView(int32_t index, IBaseFilter* demux, IBaseFilter* renderer) {
  if (index < 0 || index >= kMultiviewViews) return;
  currentView_ = index;
  views_[index].demux = ComPtr<IBaseFilter>(demux);
  views_[index].renderer = ComPtr<IBaseFilter>(renderer);
}

// Only all_view counts the whole list. With 9 programmes it gives 9 and so a 3 by 3 grid, while
// the other types stop at 4 and get 2 by 2.
int32_t CTsMultiviewer::GridCount() const {
  return type_ == all_view ? programCount_ : std::min(programCount_, 4);
}

namespace {

// An output pin of the demultiplexer with a fixed type and format block, carrying `pid` as an
// elementary stream.
int32_t CreateOutpin(IBaseFilter* demux, const GUID& major, const GUID& subtype, const GUID& formatType,
                     const uint8_t* format, ULONG formatSize, const char* name, uint16_t pid, const char* caller) {
  if (!demux) return 0;
  CMediaType mt(&major);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formatType);
  mt.SetFormat(format, formatSize);
  mt.bFixedSizeSamples = TRUE;
  if (!graph::CDShowHelper::CreateDemuxOutputPin(demux, &mt, name)) return 0;
  graph::CDShowHelper(nullptr).MapDemuxerOnePid(demux, name, pid, kElementaryStream);
  graph::DebugPrint("%s - pid=0x%x\n", caller, unsigned(pid));
  return 1;
}

template <class T>
void Put(uint8_t* at, T v) {
  // A byte copy, because a buffer of bytes need not be aligned for T.
  std::memcpy(at, &v, sizeof v);
}

}  // namespace

int32_t CTsMultiviewer::CreateVideoOutpin(IBaseFilter* demux, uint16_t pid) {
  // The MPEG-2 video format block: zero but profile 2, level 4 and flags 1.
  uint8_t format[136] = {};
  // Offsets 120, 124 and 128 are the profile, level and flags fields of MPEG2VIDEOINFO. The
  // sequence header length at 116 stays zero, so no header is supplied with the type.
  Put<uint32_t>(format + 120, 2);
  Put<uint32_t>(format + 124, 4);
  Put<uint32_t>(format + 128, 1);
  return CreateOutpin(demux, MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, format, sizeof format,
                      "Video Out", pid, "CTsMultiviewer::CreateVideoOutpin");
}

int32_t CTsMultiviewer::CreateAudioOutpin(IBaseFilter* demux, uint16_t pid) {
  // Wave format: tag 0, 2 channels, 48,000 samples/s, 192,000 bytes/s, alignment 4, 16 bits.
  uint8_t wave[18] = {};
  // The fields have to agree with each other: 2 channels of 16 bits make 4 bytes per sample frame,
  // and 48,000 frames of 4 bytes make 192,000 bytes per second. The last two bytes, the size of
  // extra data, stay zero.
  Put<uint16_t>(wave + 2, 2);
  Put<uint32_t>(wave + 4, 48000);
  Put<uint32_t>(wave + 8, 192000);
  Put<uint16_t>(wave + 12, 4);
  Put<uint16_t>(wave + 14, 16);
  return CreateOutpin(demux, MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, wave, sizeof wave, "Audio Out",
                      pid, "CTsMultiviewer::CreateAudioOutpin");
}

// Only 1 means success. A missing decoder gives 0, and a type 3 decoder without its settings
// interface gives an error code unless it is the platform's own. For the other types the settings
// are optional, so the platform's decoder passes there too.
int32_t CTsMultiviewer::SetDecoderOptions(IBaseFilter* decoder, int32_t decoderType) {
  if (!decoder) return 0;
  if (decoderType == 3) {
    ComPtr<IVideoDec> dec;
    // The platform's decoder stands in for the DTV decoder and has no settings.
    if (FAILED(decoder->QueryInterface(iid_of<IVideoDec>, dec.put_void())) || !dec) {
      CLSID clsid{};
      decoder->GetClassID(&clsid);
      return clsid == kClsidPlatformMpeg2 ? 1 : errIntefaceCreationFailed;
    }
    int32_t off = 0, mode = 2;
    dec->SetValue(kVideoDecUseDxva, &off);
    dec->SetValue(kVideoDecDisplaySize, &mode);
    return 1;
  }
  ComPtr<IHdMpeg2Decoder> hd;
  if (SUCCEEDED(decoder->QueryInterface(iid_of<IHdMpeg2Decoder>, hd.put_void())) && hd) {
    int32_t four = 4, option = decoderOption_;
    hd->SetOption(3, &four);
    hd->SetOption(1, &option);
  }
  return 1;
}

// Yields a size only, never an origin. On failure the outputs keep their values, which is why
// callers start them at zero. The layout array is read as left, top, right, bottom.
bool CTsMultiviewer::ClientArea(bool layout, int32_t* width, int32_t* height) const {
  if (layout) {
    *width = layout_[2] - layout_[0];
    *height = layout_[3] - layout_[1];
    return true;
  }
  RECT r{};
  if (!owner_ || !GetClientRect(owner_, &r)) return false;
  *width = r.right - r.left;
  *height = r.bottom - r.top;
  return true;
}

int32_t CTsMultiviewer::Place(IBaseFilter* renderer, int32_t view, bool layout) {
  if (!renderer) return 0;
  ComPtr<IVideoWindow> vw;
  if (FAILED(renderer->QueryInterface(IID_IVideoWindow, vw.put_void())) || !vw) return 0;
  // The window becomes a child of the owner before it is positioned, so the coordinates below are
  // relative to the owner's client area. The message drain passes mouse and keyboard input on to
  // the owner.
  vw->put_Owner(OAHWND(owner_));
  vw->put_WindowStyle(kChildStyle);
  vw->put_MessageDrain(OAHWND(owner_));
  int32_t w = 0, h = 0;
  ClientArea(layout, &w, &h);
  ViewRect cell{0, 0, w, h};
  // The small picture's type takes the whole area, the others their cell.
  if (type_ != pip) cell = MosaicCell(view, MultiviewGrid(GridCount()), w, h);
  const HRESULT hr = vw->SetWindowPosition(cell.x, cell.y, cell.width, cell.height);
  ComPtr<IVMRAspectRatioControl> aspect;
  if (SUCCEEDED(renderer->QueryInterface(iid_of<IVMRAspectRatioControl>, aspect.put_void())) && aspect)
    aspect->SetAspectRatioMode(0);
  return SUCCEEDED(hr) ? 1 : 0;
}

int32_t CTsMultiviewer::PlaceView(IBaseFilter* renderer, int32_t view) { return Place(renderer, view, false); }
int32_t CTsMultiviewer::PlaceViewInLayout(IBaseFilter* renderer, int32_t view) { return Place(renderer, view, true); }

// One view's branch: demultiplexer on the tee's next free output, decoder, renderer.
// The view's video decoder (the platform's MPEG-2 decoder stands in for one not installed)
// and renderer.
bool CTsMultiviewer::AddVideoFilters(IGraphBuilder* graph, ComPtr<IBaseFilter>& decoder, ComPtr<IBaseFilter>& renderer) {
  const bool dtv = decoderType_ == 3;
  // The preferred decoder depends on the configured type, and the platform's is tried only if that
  // one cannot be added. On any failure, filters already added stay in the graph and in the
  // caller's pointers: BuildView's caller clears them through ReleaseViews, RenderFilters through
  // Fail.
  if (!AddFilter(graph, dtv ? kClsidDtvDecoder : kClsidHdMpeg2Decoder, dtv ? "Oska DTV Video Decoder" : "Velmo HD-MPEG2 Decoder",
                 decoder) &&
      !AddFilter(graph, kClsidPlatformMpeg2, "Microsoft MPEG-2 Video Decoder", decoder))
    return false;
  if (SetDecoderOptions(decoder.get(), decoderType_) != 1) return false;
  return AddFilter(graph, CLSID_VideoRendererDefault, "Video Renderer", renderer) ||
         AddFilter(graph, CLSID_EnhancedVideoRenderer, "Video Renderer", renderer);
}

// One view's branch: demultiplexer on the tee's next free output, decoder, renderer.
bool CTsMultiviewer::BuildView(int32_t view, int32_t program) {
  View& v = views_[view];
  // Set before the first filter is added, so that ReleaseViews also removes a branch that failed
  // halfway.
  v.built = true;  // whatever is added below is ours to remove
  graph::CDShowHelper h(graph_.get());
  if (!AddFilter(graph_.get(), CLSID_MPEG2Demultiplexer, "Microsoft MPEG2 Demultiplexer", v.demux)) return false;
  if (!AddVideoFilters(graph_.get(), v.decoder, v.renderer)) return false;
  const std::string teeOut = FreeTeeOutput(tee_.get());
  if (teeOut.empty() || !h.Connect(tee_.get(), teeOut.c_str(), v.demux.get(), "MPEG-2 Stream", 0)) return false;
  // The output pin has to exist before the next line can connect it by name.
  if (!CreateVideoOutpin(v.demux.get(), list_.videoPid[program])) return false;
  if (!h.Connect(v.demux.get(), "Video Out", v.decoder.get(), "", 0)) return false;
  if (!h.Connect(v.decoder.get(), "", v.renderer.get(), "", 0)) return false;
  // Recorded only once the whole chain is connected.
  viewProgram_[view] = program;
  return true;
}

// Needs a graph, at least two programmes and a viewer that is off. The small picture builds one
// branch and a mosaic up to four, filled from the start of the list. All_view returns 1 without
// building anything or setting the on flag.
int32_t CTsMultiviewer::SetMultiviewOn() {
  if (!graph_ || programCount_ < 2 || on_) return 0;
  if (type_ == all_view) return 1;  // made of sub-players
  const int32_t n = GridCount();
  const int32_t build = type_ == pip ? 1 : n;
  pageIndex_ = 0;
  for (int32_t i = 0; i < build; ++i) {
    // The main graph's own chain serves this cell: its demultiplexer is pointed at the cell's
    // programme instead of adding a second branch.
    if (type_ != pip && i == currentView_ && views_[i].demux) {
      graph::CDShowHelper(graph_.get()).ChangeDemuxerPid(views_[i].demux.get(), "Video Out", list_.videoPid[pageIndex_],
                                                          kElementaryStream, 0, nullptr);
      viewProgram_[i] = pageIndex_;
      PlaceView(views_[i].renderer.get(), i);
      ++pageIndex_;
      continue;
    }
    if (!BuildView(i, pageIndex_)) {
      // One failed branch undoes all of them. This also clears the programme list, so a retry has
      // to start with BuildProgramList.
      ReleaseViews();
      return 0;
    }
    if (type_ == pip) {
      pipProgram_ = list_.program[pageIndex_];
      UpdatePipPosition(pipPosition_, pipSize_, 0);
    } else {
      PlaceView(views_[i].renderer.get(), i);
    }
    // After the loop this is the first programme not yet shown. With 6 programmes in four windows
    // it ends at 4, where SetMultiviewNextPage goes on.
    ++pageIndex_;
  }
  on_ = true;
  // Must follow the flag above, since SetPipProgramNumber changes no PID while the viewer is off.
  if (type_ == pip) SetPipProgramNumber(pipProgram_);
  return 1;
}

// Shows the next four programmes by retuning the existing branches. With 6 programmes, the first
// call shows 4 and 5, blanks the last two cells and wraps the index to 0, and the second call
// shows 0 to 3 again. When there is nothing to page it does nothing and still returns 1.
int32_t CTsMultiviewer::SetMultiviewNextPage() {
  if (type_ != windows4 || programCount_ <= 4 || !on_) return 1;
  graph::CDShowHelper h(graph_.get());
  // The graph is stopped while the PIDs change and started again after the last cell.
  if (auto mc = graph_.as<IMediaControl>()) mc->Stop();
  for (int32_t k = 0; k < 4; ++k) {
    const bool none = pageIndex_ >= programCount_;
    const uint16_t pid = none ? 0 : list_.videoPid[pageIndex_];
    if (views_[k].demux) h.ChangeDemuxerPid(views_[k].demux.get(), "Video Out", pid, kElementaryStream, 0, nullptr);
    if (none) {
      viewProgram_[k] = -1;
      // A cell without a programme keeps its filters for the next page, and its window merely
      // shrinks to nothing.
      if (views_[k].renderer)
        if (auto vw = views_[k].renderer.as<IVideoWindow>()) vw->SetWindowPosition(0, 0, 0, 0);
      graph::DebugPrint("%s - remove[%d]\n", "CTsMultiviewer::SetMultiviewNextPage", k);
    } else {
      viewProgram_[k] = pageIndex_;
      PlaceViewInLayout(views_[k].renderer.get(), k);
      graph::DebugPrint("%s - view[%d]\n", "CTsMultiviewer::SetMultiviewNextPage", k);
    }
    ++pageIndex_;
  }
  if (pageIndex_ >= programCount_) pageIndex_ = 0;
  if (auto mc = graph_.as<IMediaControl>()) mc->Run();
  return 1;
}

// The number is stored even when 0 is returned because the viewer is off or not a small picture. A
// programme that is not in the list changes no PID, yet still gives 1.
int32_t CTsMultiviewer::SetPipProgramNumber(uint16_t program) {
  pipProgram_ = program;
  if (type_ != pip || !on_) return 0;
  if (!graph_ || program == 0) return 1;
  for (int i = 0; i < list_.count; ++i) {
    if (list_.program[i] != program) continue;
    if (views_[0].demux)
      graph::CDShowHelper(graph_.get()).ChangeDemuxerPid(views_[0].demux.get(), "Video Out", list_.videoPid[i],
                                                          kElementaryStream, 0, nullptr);
    viewProgram_[0] = i;
    graph::DebugPrint("CTsMultiviewer::SetPipProgramNumber(Pro(0x%x) v_pid(0x%x))\n", unsigned(program),
                      unsigned(list_.videoPid[i]));
    break;
  }
  return 1;
}

// Compare the result with 1 and not with zero: a renderer without a video window gives E_FAIL,
// which is a nonzero, negative number.
int32_t CTsMultiviewer::UpdatePipPosition(int32_t position, int32_t size, int32_t) {
  if (type_ != pip || !views_[0].renderer) return 0;
  ComPtr<IVideoWindow> vw;
  if (FAILED(views_[0].renderer->QueryInterface(IID_IVideoWindow, vw.put_void())) || !vw) return int32_t(0x80004005);
  vw->put_Owner(OAHWND(owner_));
  vw->put_WindowStyle(kChildStyle);
  vw->put_MessageDrain(OAHWND(owner_));
  int32_t w = 0, h = 0;
  ClientArea(false, &w, &h);
  const ViewRect r = PipRect(position, size, w, h);
  vw->SetWindowPosition(r.x, r.y, r.width, r.height);
  // The search covers only direct children of the owner, so it has to come after put_Owner.
  pipWindow_ = owner_ ? FindWindowEx(owner_, nullptr, "VideoRenderer", "ActiveMovie Window") : nullptr;
  ComPtr<IVMRAspectRatioControl> aspect;
  if (SUCCEEDED(views_[0].renderer->QueryInterface(iid_of<IVMRAspectRatioControl>, aspect.put_void())) && aspect)
    aspect->SetAspectRatioMode(0);
  return 1;
}

void CTsMultiviewer::ReleaseViews() {
  for (int32_t i = 0; i < kMultiviewViews; ++i) {
    View& v = views_[i];
    // The current view of a mosaic is the main graph's own demultiplexer and renderer.
    if (!v.built) continue;
    // Removed from the renderer back to the demultiplexer, while the pointers are still held.
    // ClearState then drops them, including those of a cell that was not built here, whose filters
    // stay in the graph.
    for (ComPtr<IBaseFilter>* f : {&v.renderer, &v.decoder, &v.demux})
      if (*f && graph_) graph_->RemoveFilter(f->get());
  }
  ClearState();
}

// ---- CMultiviewPlayer ----

CMultiviewPlayer::CMultiviewPlayer(pump::CStreamRing* ring, IBaseFilter* tee, IGraphBuilder* mainGraph)
    : CTsMultiviewer(mainGraph), ring_(ring) {
  // The ring is held as a plain pointer and is used until Stop, so it must outlive this player.
  // The base class receives the main graph, while the player's own filters go into own_.
  SetTee(tee);
  type_ = pip;
}

CMultiviewPlayer::~CMultiviewPlayer() {
  // Stop has to come first. It needs the pump to detach the ring, and once ReleaseFilters has
  // reset the pump, Stop returns early and the ring's reader count would stay raised.
  Stop();
  ReleaseFilters();
}

// Always returns 0, so RenderFilters can log, clean up and fail in one statement.
int32_t CMultiviewPlayer::Fail(const char* text) {
  graph::DebugPrint("%s", text);
  ReleaseFilters();
  return 0;
}

void CMultiviewPlayer::ReleaseFilters() {
  // From the renderers back to the pump. The empty graph itself is kept and reused by the next
  // RenderFilters.
  for (ComPtr<IBaseFilter>* f : {&audioRenderer_, &audioDecoder_, &videoRenderer_, &videoDecoder_, &demux_, &pump_}) {
    if (*f && own_) own_->RemoveFilter(f->get());
    f->reset();
  }
  rendered_ = false;
}

// Builds the sub-player's own graph, from pump through demultiplexer to a video and an audio
// branch. The PIDs and audio type are those stored by SetProgramNumber, so choose the programme
// first. Any earlier chain is removed at the start.
int32_t CMultiviewPlayer::RenderFilters() {
  ReleaseFilters();
  if (!own_ && !graph::CDShowHelper::CreateFilterGraph(own_.put())) return 0;
  IGraphBuilder* g = own_.get();
  graph::CDShowHelper h(g);
  if (!AddFilter(g, CLSID_OskaPump, "Velmo OskaPump", pump_)) return Fail("Failed to add a pump filter\n");
  if (!AddFilter(g, CLSID_MPEG2Demultiplexer, "Microsoft MPEG2 Demultiplexer", demux_)) return Fail("Failed to add a demuxer\n");
  CreateVideoOutpin(demux_.get(), videoPid_);
  if (!AddVideoFilters(g, videoDecoder_, videoRenderer_)) return Fail("Failed to add a video decoder\n");
  if (!h.Connect(pump_.get(), "", demux_.get(), "MPEG-2 Stream", 0)) return Fail("Failed to connect pump and demuxer\n");
  if (!h.Connect(demux_.get(), "Video Out", videoDecoder_.get(), "", 0))
    return Fail("Failed to connect demuxer and video decoder\n");
  if (!h.Connect(videoDecoder_.get(), "", videoRenderer_.get(), "", 0))
    return Fail("Failed to connect video decoder and video renderer\n");
  if (auto vw = videoRenderer_.as<IVideoWindow>()) {
    vw->put_Owner(OAHWND(owner_));
    vw->put_WindowStyle(0x46000000);
    vw->put_MessageDrain(OAHWND(owner_));
  }
  CreateAudioOutpin(demux_.get(), audioPid_);
  // Every sub-player asks for the suite's AC-3 decoder: the other two classes of the old
  // layout are registered by nothing.
  if (!AddFilter(g, CLSID_VelmoAc3Decoder, "Velmo AC3 Audio Decoder", audioDecoder_)) return Fail("Failed to add a audio decoder\n");
  // The format is chosen before the decoder's pins are connected. SetProgramNumber keeps the same
  // order by disconnecting them first.
  SetAudioDecoderType(audioType_);
  if (!AddFilter(g, CLSID_DSoundRender, "Default DirectSound Device", audioRenderer_))
    return Fail("Failed to add a audio renderer\n");
  if (!h.Connect(demux_.get(), "Audio Out", audioDecoder_.get(), "XForm In", 0))
    return Fail("Failed to connect demuxer and audio decoder\n");
  if (!h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), "Audio Input pin (rendered)", 0))
    return Fail("Failed to connect audio decoder and audio renderer\n");
  ComPtr<IReferenceClock> clock;
  // The sound device's clock drives the graph, so video is timed against the audio actually
  // played.
  if (SUCCEEDED(audioRenderer_->QueryInterface(IID_IReferenceClock, clock.put_void())) && clock)
    if (auto mf = own_.as<IMediaFilter>()) mf->SetSyncSource(clock.get());
  rendered_ = true;
  return 1;
}

int32_t CMultiviewPlayer::SetAudioDecoderType(int32_t type) {
  if (!audioDecoder_) return 0;
  ComPtr<IAudioDec> dec;
  if (FAILED(audioDecoder_->QueryInterface(iid_of<IAudioDec>, dec.put_void())) || !dec) return 0;
  static constexpr int32_t kFormat[] = {0, 0, 1, 2, 3};
  static constexpr const char* kName[] = {"AC3", "AC3", "AAC", "MPEG1", "MPEG2"};
  // Types 0 and 1 both mean AC-3, and values out of range go to the nearest end: type 2 selects
  // format 1, AAC, and type 9 becomes 4, format 3, MPEG2.
  const int32_t k = std::clamp(type, 0, 4);
  dec->SetAudioFormat(kFormat[k]);
  graph::DebugPrint("CTsPlayer::SetAudioDecoderType(%s)\n", kName[k]);
  return 1;
}

int32_t CMultiviewPlayer::Run() {
  if (!own_ || !tee_ || !pump_ || !ring_) return 0;
  auto tee = tee_.as<ITeeControl>();
  auto pump = pump_.as<IPump>();
  if (!tee || !pump) return 0;
  attach_ = 1;
  // The tee and the pump are given the same ring, which carries data from the main graph into this
  // one. Each gets the ring before the switch that turns it on.
  tee->SetInfo(4, ring_);
  tee->SetInfo(5, &attach_);
  pump->SetInfo(pump::kSetStreamRing, ring_);
  pump->SetInfo(pump::kSetQueueMode, &attach_);
  // Counted once per player, even if Run is called again. The count is shared through the ring, so
  // it is changed atomically.
  if (!running_) std::atomic_ref<uint32_t>(ring_->readerCount).fetch_add(1);
  // Set even if the graph then fails to start, so that Stop still takes the reader count back.
  running_ = true;
  const HRESULT hr = own_.as<IMediaControl>()->Run();
  graph::DebugPrint("%s - run=0x%x\n", "CMultiviewPlayer::Run", unsigned(hr));
  videoWindow_ = owner_ ? FindWindowEx(owner_, nullptr, "VideoRenderer", "ActiveMovie Window") : nullptr;
  if (type_ != pip) PlaceSubView(index_, 0);
  return SUCCEEDED(hr) ? 1 : 0;
}

int32_t CMultiviewPlayer::Stop() {
  if (!own_ || !tee_ || !pump_) return 0;
  auto tee = tee_.as<ITeeControl>();
  auto pump = pump_.as<IPump>();
  if (!tee || !pump) return 0;
  // The graph stops before the pump and the tee are switched off, the reverse of Run. The running
  // flag keeps a second Stop from lowering the count twice.
  const HRESULT hr = own_.as<IMediaControl>()->Stop();
  graph::DebugPrint("%s - stop=0x%x\n", "CMultiviewPlayer::Stop", unsigned(hr));
  attach_ = 0;
  pump->SetInfo(pump::kSetQueueMode, &attach_);
  tee->SetInfo(5, &attach_);
  if (running_ && ring_) std::atomic_ref<uint32_t>(ring_->readerCount).fetch_sub(1);
  running_ = false;
  return 1;
}

// An unknown programme returns 1 and changes nothing, an excluded one returns 0. Before the graph
// exists, the choice is only stored for RenderFilters. Afterwards the PIDs are switched in place,
// and the audio branch is reconnected only if the audio type differs.
int32_t CMultiviewPlayer::SetProgramNumber(uint16_t program) {
  int found = -1;
  for (int i = 0; i < source_.count && found < 0; ++i)
    if (source_.program[i] == program && source_.videoPid[i]) found = i;
  if (found < 0) return 1;
  const uint16_t video = source_.videoPid[found], audio = source_.audioPid[found], type = source_.audioType[found];
  if (std::find(exclusion_.videoPid, exclusion_.videoPid + exclusion_.count, video) != exclusion_.videoPid + exclusion_.count)
    return 0;
  if (own_ && demux_) {
    graph::CDShowHelper h(own_.get());
    h.ChangeDemuxerPid(demux_.get(), "Video Out", video, kElementaryStream, 0, nullptr);
    h.ChangeDemuxerPid(demux_.get(), "Audio Out", audio, kElementaryStream, 0, nullptr);
    graph::DebugPrint("%s - prog=0x%x v_pid=0x%x a_pid=0x%x\n", "CMultiviewPlayer::SetProgramNumber", unsigned(program),
                      unsigned(video), unsigned(audio));
  }
  program_ = program;
  videoPid_ = video;
  audioPid_ = audio;
  if (type != audioType_ && own_ && demux_ && audioDecoder_ && audioRenderer_) {
    graph::CDShowHelper h(own_.get());
    if (!h.Disconnect(demux_.get(), "Audio Out", audioDecoder_.get(), "XForm In"))
      graph::DebugPrint("Failed to disconnect demuxer and audio decoder\n");
    if (!h.Disconnect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), "Audio Input pin (rendered)"))
      graph::DebugPrint("Failed to disconnect audio decoder and audio renderer\n");
    SetAudioDecoderType(type);
    if (!h.Connect(demux_.get(), "Audio Out", audioDecoder_.get(), "XForm In", 0))
      graph::DebugPrint("Failed to connect demuxer and audio decoder\n");
    if (!h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), "Audio Input pin (rendered)", 0))
      graph::DebugPrint("Failed to connect audio decoder and audio renderer\n");
  }
  audioType_ = type;
  return 1;
}

int32_t CMultiviewPlayer::SetPipPosition(int32_t position, int32_t size, int32_t useLayout) {
  if (!videoRenderer_) return 0;
  auto vw = videoRenderer_.as<IVideoWindow>();
  if (!vw) return 0;
  vw->put_Owner(OAHWND(owner_));
  vw->put_WindowStyle(0x46000000);
  vw->put_MessageDrain(OAHWND(owner_));
  int32_t w = 0, h = 0;
  ClientArea(useLayout != 0, &w, &h);
  ViewRect r = PipRect(position, size, w, h);
  if (useLayout) r.y += layout_[1];
  const HRESULT hr = vw->SetWindowPosition(r.x, r.y, r.width, r.height);
  // The small picture loses a 10-pixel border and the padding lines of coded heights.
  if (auto bv = videoRenderer_.as<IBasicVideo>()) {
    LONG vw2 = 0, vh = 0;
    if (SUCCEEDED(bv->GetVideoSize(&vw2, &vh)) && vw2 > 20 && vh > 20) {
      // Coded heights are multiples of 16, so 1080 lines arrive as 1088 and 540 as 544. For
      // 1920x1088 the source becomes 1900x1060 starting at 10,10: 8 padding lines and 10 pixels
      // per side are gone. The size check above keeps the result positive.
      const LONG d = vh == 1088 ? 8 : vh == 544 ? 4 : 0;
      bv->SetSourcePosition(10, 10, vw2 - 20, vh - d - 20);
    }
  }
  return SUCCEEDED(hr) ? 1 : 0;
}

int32_t CMultiviewPlayer::PlaceSubView(int32_t view, int32_t useLayout) { return Place(videoRenderer_.get(), view, useLayout != 0); }

// Restarts only the graph. The ring, the attach flag and the reader count stay as they are, unlike
// with Stop and Run.
int32_t CMultiviewPlayer::ReattachWindow() {
  if (!own_) return 0;
  own_.as<IMediaControl>()->Stop();
  if (auto vw = videoRenderer_ ? videoRenderer_.as<IVideoWindow>() : ComPtr<IVideoWindow>()) {
    vw->put_Owner(OAHWND(owner_));
    vw->put_WindowStyle(0x46000000);
    vw->put_MessageDrain(OAHWND(owner_));
  }
  return SUCCEEDED(own_.as<IMediaControl>()->Run()) ? 1 : 0;
}

}  // namespace players
