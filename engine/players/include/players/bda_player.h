// The BDA players: live television whose time-shift goes through the stream buffer's sink and
// source. CBdaPlayer keeps what both kinds share (the stream-buffer graphs, their positions,
// seeks, pause and rate, the switch between one graph and two, the board's network tuner filter
// and the transport-information filter); CBdaOnlyPlayer is the live player of BDA-only
// adapters, which joins that tuner filter to the capture filter and falls back to the ring
// filter between the tee and the demultiplexer when the stream buffer cannot serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bda/bda.h"
#include "players/sbe_timeshift.h"
#include "players/ts_player.h"

namespace graph {
struct AdapterRecord;
struct FilterRecord;
class CDShowHelper;
}

namespace players {

// The adapter's BDA tuner record (the last of its kind), its texts ended; all zero when the
// adapter has none.
graph::FilterRecord NetworkTunerRecord(const graph::AdapterRecord& adapter);

// The board's BDA tuner filter in `graph`: the one named by the device path or the friendly
// name of the adapter's tuner record (referenced), or null.
ComPtr<IBaseFilter> FindNetworkTunerFilter(IGraphBuilder* graph, const graph::AdapterRecord& adapter);
// The tuner's transport output to the capture filter's transport input, by pin name or, for
// kernel-streaming pins the proxy names only by index, by their first pins.
bool JoinNetworkTuner(graph::CDShowHelper& helper, IBaseFilter* tuner, IBaseFilter* capture);
// Whether the system offers the stream buffer (its sink and its source can be made).
bool StreamBufferAvailable();

// Result codes of the BDA players' Render.
constexpr int32_t kBdaNoGraph = 2, kBdaNoCaptureFilter = 16;
constexpr int32_t kBdaTunerChainFailed = int32_t(0xC0000009);
constexpr int32_t kBdaPreviewFailed = int32_t(0xC0000002);

// The live player of digital adapters that are not BDA-only: with time-shift off the
// transport-stream player's graph as it stands; with time-shift on the demultiplexer's video
// (through the analyzer) and audio go into the stream buffer's sink on the main graph, and a
// source graph of its own decodes and shows them, so that pause, positions, seeks and rate go
// through the stream buffer. The stream comes from the capture filter the engine's tuner
// object tunes.
class CBdaPlayer : public CTsStreamPlayer {
 public:
  // `dependent`: the engine instance (a non-zero one is a second picture without sound);
  // `adapter`: the board the capture filter is made for.
  explicit CBdaPlayer(int32_t dependent = 0, int32_t adapter = 0);
  ~CBdaPlayer() override;

  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t GetPlaybackRate(int32_t* rate) override;
  int32_t SetPlaybackRate(int32_t rate) override;
  // Time-shift ids answer the kept values (the flag, not the filter's state).
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t GetPositionInfo(uint32_t id, void* value) override;
  int32_t SetPositionInfo(uint32_t id, void* value) override;

  IBaseFilter* NetworkTunerFilter() const { return bdaTuner_.get(); }
  IBaseFilter* TransportInfoFilter() const { return transportInfo_.get(); }
  // Whether time-shift runs through the stream buffer's two graphs now.
  bool StreamBufferActive() const { return sbActive_; }
  // Whether a radio programme's sound plays from the live demultiplexer, around the buffer.
  bool RadioAroundStreamBuffer() const { return sbeRadio_; }
  IGraphBuilder* SourceGraph() const { return sourceGraph_.get(); }
  // Set once the time-shift ring filter has taken the stream buffer's place (BDA-only).
  bool TimeShiftFilterMode() const { return filterMode_; }

  // Tuning by tune request through the platform's network provider: the one that feeds the
  // board's network tuner already (the engine's BDA tuner object placed it), else one of the
  // player's own in the main graph. Results are the platform's: E_POINTER for a null out,
  // E_FAIL without tuning space or provider.
  HRESULT LoadTuningSpace();
  HRESULT LoadNetworkProvider();
  // The requests carry the carrier the tuner is on (frequency, bandwidth, modulation), so
  // that they select a service on it without tuning elsewhere; a DVB-T request is refused
  // while that carrier is not known (it would tune nothing and report success).
  HRESULT CreateAtscTuneRequest(LONG physical, LONG major, LONG minor, bda::TuneRequest* out);
  HRESULT CreateDvbTuneRequest(LONG onid, LONG tsid, LONG sid, bda::TuneRequest* out);
  // Keep the three values as the last tune (also when they fail), then submit the request.
  HRESULT ChangeAtscProgram(LONG physical, LONG major, LONG minor);
  HRESULT ChangeDvbtProgram(LONG onid, LONG tsid, LONG sid);
  IBaseFilter* NetworkProvider() const { return provider_.get(); }
  // The last ATSC tune {physical, major, minor} and DVB-T tune {onid, tsid, sid}; -1 unset.
  void LastAtscTune(LONG out[3]) const { out[0] = lastPhysical_, out[1] = lastMajor_, out[2] = lastMinor_; }
  void LastDvbTune(LONG out[3]) const { out[0] = lastOnid_, out[1] = lastTsid_, out[2] = lastSid_; }

 protected:
  // The main graph and the capture filter, made when missing: 0, or the result code.
  int32_t PrepareGraph();
  // The transport-information filter on a section pin of the demultiplexer of its own.
  bool AddTransportInfo();
  // Sink graph: the demultiplexer's video (through the analyzer) and audio into the sink.
  int32_t Render4SinkGraph();
  // Source graph: the stream buffer's source, the decoders and renderers.
  int32_t Render4SourceGraph();
  void ReleaseSinkGraphFilters();
  void ReleaseSourceGraphFilters();
  // The network tuner of the adapter record, kept in bdaTuner_; false when there is none.
  bool FindNetworkTuner();
  void ReleaseBdaFilters();
  // Builds the two stream-buffer graphs on the rendered chain; false leaves the main graph
  // as it was.
  bool StartStreamBuffer();
  // The stream buffer could not be built: true when time-shift goes on through the ring
  // filter instead (the BDA-only player), false when the player fails.
  virtual bool FallBackToRing() { return false; }
  // Applies the time-shift-on flag to the rendered graph: 1 in the wanted state or nothing to
  // change, 0 failed (the graph emptied).
  int32_t SetTimeShiftOn();
  // The rendered player's common ending: rate, window, scrambled-PID search, event thread.
  int32_t FinishRender();
  // The network provider with a tune request for the current channel, and the board's network
  // tuner joined between it and the capture filter (when the adapter has one: otherwise the
  // capture filter delivers the stream by itself). 1 done, 0 failed.
  int32_t Render4Bda();
  // The carrier the board's tuner is on, as the provider's last request names it (frequency,
  // bandwidth, modulation); false when it names none.
  bool TunedCarrier(bda::Locator* carrier);
  // The tune request that selects `program` on the current carrier (ATSC by the channel
  // table's major and minor, DVB-T by the stream's ids); true when one was submitted.
  bool TuneProgram(uint32_t program);
  void ReleaseTuningInterfaces();
  bool RingWanted() const override { return filterMode_ && CTsStreamPlayer::RingWanted(); }
  // A radio programme while the stream buffer plays: its sound goes straight from the live
  // demultiplexer to a decoder and renderer on the main graph; when a programme with video
  // comes back, both stream-buffer graphs are built again.
  bool StreamBufferPlaying() const override { return sbActive_; }
  int32_t ConnectAudio4SbeRadioCh() override;
  int32_t DisconnectAudio4SbeRadioCh() override;
  // DVR-MS recording: a recorder of the sink for the record file, started and stopped at 0.
  void EnableDvrmsRecord(bool on) override;
  // The sink's video input is typed when it is joined: a new type builds both graphs again.
  bool VideoTypeChanged(uint32_t type, uint16_t video, uint16_t audio) override;
  // Both stream-buffer graphs built again on the chain; `between` runs while nothing hangs on
  // the demultiplexer's pins. False: the stream buffer could not be built again.
  bool RebuildStreamBuffer(const std::function<void()>& between);
  bool FindSinkGraphPins();
  // After a change of folder or length while the stream buffer plays: the buffer starts again
  // with the new settings and the backing files of the folder left are deleted. 1 done or
  // nothing to do, 0 failed (the graph emptied).
  int32_t SetTimeShiftConfig(const std::string& previousFolder);

  ComPtr<IBaseFilter> bdaTuner_, transportInfo_;
  // The network provider and its control; the provider and the tuner are removed with the
  // player's filters only when the player added them itself.
  ComPtr<IBaseFilter> provider_;
  ComPtr<ITuner> tunerControl_;
  std::shared_ptr<bda::TuningSpace> tuningSpace_;
  bool ownProvider_ = false, ownTuner_ = false;
  LONG tuningSpaceIndex_ = 3;  // 7 for DVB-T
  LONG lastPhysical_ = -1, lastMajor_ = -1, lastMinor_ = -1;
  LONG lastOnid_ = -1, lastTsid_ = -1, lastSid_ = -1;
  ComPtr<IBaseFilter> sink_, analyzer_, sbSource_;
  ComPtr<IGraphBuilder> sourceGraph_;
  ComPtr<IStreamBufferRecordControl> dvrRecorder_;
  CStreamBufferTimeShift sbe_;
  bool sbActive_ = false;
  bool filterMode_ = false;
  bool sbeRadio_ = false;  // a radio programme's sound plays around the stream buffer
  uint8_t adapterRecord_[8876] = {};  // the adapter's filter records (0xA0000219)
  bool haveAdapterRecord_ = false;
};

// The live player of BDA-only adapters: joins the network tuner filter the engine's tuner
// object placed to the capture filter and keeps the transport-information filter on the
// demultiplexer's section pin whatever the mode; without a stream buffer it time-shifts
// through the ring filter for the rest of its life.
class CBdaOnlyPlayer final : public CBdaPlayer {
 public:
  explicit CBdaOnlyPlayer(int32_t dependent = 0, int32_t adapter = 0);
  ~CBdaOnlyPlayer() override;

  int32_t Render() override;

 private:
  // The transport-information filter on the demultiplexer's section pin and, with preview,
  // picture and sound on the main graph. 1 done, 0 failed (the graph emptied).
  int32_t Render4BdaPreview();
  bool FallBackToRing() override;
};

}  // namespace players
