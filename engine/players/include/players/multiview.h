// Several programmes of one transport stream at once: CTsMultiviewer keeps the programme list,
// builds a mosaic of up to four views in the player's main graph (each a demultiplexer fed by
// its own tee output, a video decoder and a renderer placed in a cell of the preview window)
// or one small picture over the main one, pages through the programmes and places the windows.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "dshow/interfaces.h"

namespace pump {
struct CStreamRing;
}

namespace players {

enum TMultiviewType : int32_t { pip = 0, windows4 = 1, all_view = 2 };
enum TPipArrangedPosition : int32_t { right_bottom = 0, left_bottom = 1, left_top = 2, right_top = 3 };
enum TPipArrangedSize : int32_t { sizeLarge = 0, sizeNormal = 1, sizeSmall = 2, sizeVerySmall = 3 };

constexpr int kMultiviewPrograms = 64, kMultiviewViews = 16;

// The programme table: four arrays of 64 words, then the count (514 bytes).
struct MultiviewProgramTable {
  uint16_t program[kMultiviewPrograms];
  uint16_t videoPid[kMultiviewPrograms];
  uint16_t audioPid[kMultiviewPrograms];
  uint16_t audioType[kMultiviewPrograms];
  uint16_t count;
};
static_assert(sizeof(MultiviewProgramTable) == 514);

// Video PIDs left out of the list: the count, then the PIDs (130 bytes).
struct MultiviewExclusion {
  uint16_t count;
  uint16_t videoPid[kMultiviewPrograms];
};
static_assert(sizeof(MultiviewExclusion) == 130);

struct ViewRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ViewRect&) const = default;
};

// The smallest grid size from 2 up whose square holds `count` views.
int32_t MultiviewGrid(int32_t count);
// Cell `index` of a g x g grid over a W x H area.
ViewRect MosaicCell(int32_t index, int32_t grid, int32_t width, int32_t height);
// The small picture's window over a W x H area (single-precision fractions, as drawn).
ViewRect PipRect(int32_t position, int32_t size, int32_t width, int32_t height);

class CTsMultiviewer {
 public:
  explicit CTsMultiviewer(IGraphBuilder* graph);
  virtual ~CTsMultiviewer();
  CTsMultiviewer(const CTsMultiviewer&) = delete;
  CTsMultiviewer& operator=(const CTsMultiviewer&) = delete;

  void ClearState();
  // Copies both tables and builds the list: no video PID 0 or 0x1FFF, no repeated or excluded
  // video PID; counts above 64 are taken as 64.
  void BuildProgramList(const MultiviewProgramTable* table, const MultiviewExclusion* exclusion);
  int32_t FindVideoPid(uint16_t videoPid, int32_t* index) const;
  void SetCurrentView(int32_t index, IBaseFilter* demux, IBaseFilter* renderer);
  int32_t SetMultiviewOn();
  int32_t SetMultiviewNextPage();
  int32_t SetPipProgramNumber(uint16_t program);
  int32_t UpdatePipPosition(int32_t position, int32_t size, int32_t flag);
  int32_t PlaceView(IBaseFilter* renderer, int32_t view);
  int32_t PlaceViewInLayout(IBaseFilter* renderer, int32_t view);
  void ReleaseViews();
  static int32_t CreateVideoOutpin(IBaseFilter* demux, uint16_t pid);
  static int32_t CreateAudioOutpin(IBaseFilter* demux, uint16_t pid);
  int32_t SetDecoderOptions(IBaseFilter* decoder, int32_t decoderType);

  void SetOwnerWindow(HWND window) { owner_ = window; }
  void SetTee(IBaseFilter* tee);
  void SetType(TMultiviewType type) { type_ = type; }
  void SetDecoderType(int32_t type, int32_t option) {
    decoderType_ = type;
    decoderOption_ = option;
  }
  void SetLayout(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    layout_[0] = left;
    layout_[1] = top;
    layout_[2] = right;
    layout_[3] = bottom;
  }
  void SetPipArrangement(int32_t position, int32_t size) {
    pipPosition_ = position;
    pipSize_ = size;
  }

  int32_t ProgramCount() const { return programCount_; }
  const MultiviewProgramTable& ProgramList() const { return list_; }
  bool MultiviewOn() const { return on_; }
  int32_t PageIndex() const { return pageIndex_; }
  uint16_t PipProgram() const { return pipProgram_; }
  // The list index view `view` shows (-1: empty).
  int32_t ViewProgram(int32_t view) const { return view >= 0 && view < kMultiviewViews ? viewProgram_[view] : -1; }
  IBaseFilter* ViewDemux(int32_t view) const { return view >= 0 && view < kMultiviewViews ? views_[view].demux.get() : nullptr; }
  IBaseFilter* ViewRenderer(int32_t view) const {
    return view >= 0 && view < kMultiviewViews ? views_[view].renderer.get() : nullptr;
  }

 protected:
  struct View {
    ComPtr<IBaseFilter> demux, decoder, renderer;
    bool built = false;  // made here (else the main graph's own, given by SetCurrentView)
  };
  int32_t GridCount() const;
  int32_t Place(IBaseFilter* renderer, int32_t view, bool layout);
  bool BuildView(int32_t view, int32_t program);
  bool AddVideoFilters(IGraphBuilder* graph, ComPtr<IBaseFilter>& decoder, ComPtr<IBaseFilter>& renderer);
  bool ClientArea(bool layout, int32_t* width, int32_t* height) const;

  HWND owner_ = nullptr;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> tee_;
  bool on_ = false;
  TMultiviewType type_ = windows4;
  int32_t programCount_ = 0, pageIndex_ = 0, currentView_ = 0;
  MultiviewProgramTable list_{}, source_{};
  MultiviewExclusion exclusion_{};
  View views_[kMultiviewViews];
  int32_t viewProgram_[kMultiviewViews];
  int32_t decoderType_ = 3, decoderOption_ = 0;
  int32_t pipPosition_ = right_bottom, pipSize_ = sizeSmall;
  uint16_t pipProgram_ = 0x1FFF;
  HWND pipWindow_ = nullptr;
  int32_t layout_[4] = {};
};

// A programme in a graph of its own (picture in picture, or one view of all programmes): a
// pump reads the stream ring the main graph's tee writes into, a demultiplexer takes the
// programme's video and audio, decoders and renderers show and sound it.
class CMultiviewPlayer : public CTsMultiviewer {
 public:
  CMultiviewPlayer(pump::CStreamRing* ring, IBaseFilter* tee, IGraphBuilder* mainGraph);
  ~CMultiviewPlayer() override;

  int32_t RenderFilters();
  int32_t Run();
  int32_t Stop();
  int32_t SetProgramNumber(uint16_t program);
  int32_t SetPipPosition(int32_t position, int32_t size, int32_t useLayout);
  int32_t PlaceSubView(int32_t view, int32_t useLayout);
  int32_t ReattachWindow();
  int32_t SetAudioDecoderType(int32_t audioType);

  void SetIndex(int32_t index) { index_ = index; }
  // The programme, its video and audio PIDs and audio type before RenderFilters.
  void SetStreams(uint16_t program, uint16_t video, uint16_t audio, uint16_t audioType) {
    program_ = program;
    videoPid_ = video;
    audioPid_ = audio;
    audioType_ = audioType;
  }
  bool Rendered() const { return rendered_; }
  IGraphBuilder* OwnGraph() const { return own_.get(); }
  IBaseFilter* VideoRendererFilter() const { return videoRenderer_.get(); }
  IBaseFilter* DemuxFilter() const { return demux_.get(); }
  uint16_t Program() const { return program_; }
  uint16_t VideoPid() const { return videoPid_; }
  uint16_t AudioPid() const { return audioPid_; }

 private:
  int32_t Fail(const char* text);
  void ReleaseFilters();

  pump::CStreamRing* ring_ = nullptr;
  ComPtr<IGraphBuilder> own_;
  ComPtr<IBaseFilter> pump_, demux_, videoDecoder_, videoRenderer_, audioDecoder_, audioRenderer_;
  int32_t index_ = 0;
  uint16_t program_ = 0, videoPid_ = 0, audioPid_ = 0, audioType_ = 1;
  HWND videoWindow_ = nullptr;
  bool rendered_ = false, running_ = false;
  uint32_t attach_ = 0;  // the word the tee and the pump read: 1 while attached to the ring
};

}  // namespace players
