// CDmbPlayer: the T-DMB and DAB player. One ensemble comes from the board as a transport
// stream; a video service plays through time shift, the T-DMB system parser and the DMB
// decoders, an audio (DAB) service through the MUSICAM decoder behind the same time-shift
// filter. A service is chosen by the frequency value sent to the tuner: the ensemble's base
// frequency plus the sub-channel id (plus 500 for an audio service).
#pragma once

#include <cstdint>

#include "graph/ks_informer.h"
#include "players/ts_player.h"
#include "psi/blocks.h"

namespace players {

enum DmbProperty : uint32_t {
  kDmbServiceCode = 0xA0004001,   // service type << 16 | sub-channel id
  kDmbTunerCallback = 0xA0004002, // {function, context}
  kDmbChannelGroups = 0xA0004003, // group mask of the channel table
  kDmbRestart = 0xA0004004,
  kDmbParserStatus = 0xA000070B,  // the parser's 1096-byte stream record
};

// The engine's tuner callback: command 0 sets the frequency value, 1 reads the signal word.
struct DmbTunerCallback {
  int32_t (*function)(void* context, int32_t command, void* value);
  void* context;
};

// The T-DMB channel table: channel n at index n, frequencies in kHz.
struct DmbChannelTable {
  int32_t minimum = 0, maximum = 0;
  uint32_t kHz[22] = {};
};
// Bits 0..6 select the VHF groups; each adds three ensembles 6 MHz apart per group.
DmbChannelTable BuildDmbChannelTable(uint32_t groupMask);

// The tuner filter's frequency property (the value in Hz, service offset included): 0, or 15
// without the filter or its property interface.
int32_t SetTunerFrequency(IBaseFilter* tuner, uint32_t value);

class CDmbPlayer : public CTsStreamPlayer {
 public:
  CDmbPlayer(int32_t dependent, int32_t adapter);
  ~CDmbPlayer() override;

  int32_t Render() override;
  int32_t Stop() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t SetVideoInfo(uint32_t id, void* value) override;

  uint32_t BaseFrequency() const { return baseFrequency_; }
  uint32_t FrequencyValue() const { return frequency_; }
  int32_t ServiceType() const { return serviceType_; }
  uint32_t CurrentProgram() const { return program_; }
  const vantra::psi::VirtualChannelBlock& Services() const { return services_; }
  IBaseFilter* ParserFilter() const { return parser_.get(); }

 private:
  int32_t SetPsiInfo(uint32_t id, void* value);
  int32_t SetDmbInfo(uint32_t id, void* value);
  int32_t SelectProgram(uint32_t program);
  int32_t SetDmbService(uint32_t code);
  int32_t Tune(int32_t type, uint32_t offset);
  int32_t SetFrequency(uint32_t value);
  int32_t GetSignalStrength(int32_t* strength, int32_t* quality);
  int32_t LoadSubChannels(uint16_t channel);
  int32_t ChangeFilterGraph(int32_t type);
  bool Render4DmbCapture();
  bool AddParserBehindRing();
  void DropPcrListener();
  // The parser learns whether a recorder takes the capture beside it.
  int32_t EnableFileRecord(bool on) override;
  void TellParserRecording();
  bool Render4DmbVideo();
  bool Render4DmbRecord();
  bool Render4Dab();
  bool AddDmbRenderer(const char* decoderOut);
  int32_t ChangeDmbRenderer(int32_t vmr);
  bool DmbFail(const char* text);
  void ReleaseDmbFilters();
  int32_t ParserSet(uint32_t code, void* value);
  int32_t ParserGet(uint32_t code, void* value);

  int32_t dependent_;
  ComPtr<IBaseFilter> tuner_, capture_, parser_, null1_, null2_;
  DmbTunerCallback callback_{};
  graph::FilterRecord tsCapture_{}, tvTuner_{}, dabCapture_{};
  uint32_t baseFrequency_ = 0, frequency_ = 0;
  int32_t serviceType_ = 2;
  uint32_t lastServiceCode_ = 0;
  DmbChannelTable table_;
  uint16_t channel_ = 0;
  uint32_t pending_ = 0;
  vantra::psi::VirtualChannelBlock services_{};
};

void RegisterDmbPlayer();

}  // namespace players
