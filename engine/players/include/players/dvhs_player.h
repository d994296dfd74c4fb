// The D-VHS tape player: a transport-stream player whose source is the tape deck's "AV/C Tape"
// filter. The deck's stream is split by the tee: one branch to the demultiplexer and on to
// decoding and display, the other through the D-VHS-to-TS converter into the TS recorder, so
// that a tape copies to a file. The deck's transport (play, freeze, stop, speed) moves in step
// with the graph.
#pragma once

#include "players/ts_player.h"

namespace players {

class CDvhsPlayer : public CTsPlayer {
 public:
  CDvhsPlayer();
  ~CDvhsPlayer() override;

  int32_t GetState(int32_t* state) override;
  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t SetInfo(uint32_t id, void* value) override;

  // 0 stopped, 1 playing, 2 paused.
  int32_t PlayState() const { return playState_; }
  // The last rate the deck took (1000 normal, 0 frozen).
  int32_t TapeRate() const { return tapeRate_; }

 private:
  int32_t BuildDvhsGraph();
  // A deck command whose rate, when the deck takes it, becomes the tape rate.
  void SendTapeRate(int32_t rate);

  ComPtr<IBaseFilter> unwrap_;
  int32_t playState_ = 0;
  int32_t tapeRate_ = 1000;
};

// Installs the D-VHS player's maker into the player factory.
void RegisterDvhsPlayer();

}  // namespace players
