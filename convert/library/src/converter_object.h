// CConverter2: the converter object behind the handler: settings, the input's programme
// tables, the conversion graph, the conversion thread and the progress the program polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com/unknown.h"
#include "convert_job.h"
#include "converter/converter.h"
#include "dshow/interfaces.h"
#include "pump/psip_parser.h"
#include "win/types.h"

struct IPump;

namespace converter {

class CConverter2 {
 public:
  CConverter2();
  virtual ~CConverter2();
  CConverter2(const CConverter2&) = delete;
  CConverter2& operator=(const CConverter2&) = delete;

  int32_t Start();
  void Stop(int32_t deleteFlag);
  int32_t GetInfo(uint32_t id, void* value);
  int32_t SetInfo(uint32_t id, void* value);

  uint32_t Status() const { return status_.load(); }

 private:
  void LoadPsi();
  void SelectProgram(uint32_t number);
  int32_t InitAsFile();
  bool BuildGraph();
  void GiveInputToPump();
  bool BuildSourceGraph();
  bool BuildConversionSource();
  bool BuildEncoderGraph();
  bool BuildVideoEncoder();
  // The DivX AVI's video: encoder, AVI multiplexer and file writer.
  bool BuildDivxVideo();
  bool BuildAudioPath();
  // The DivX AVI's sound: decoded, beside the muted renderer, to MP3 into the multiplexer.
  bool BuildDivxAudioPath();
  // An audio encoder fed by the tee's second output with the programme's decoded audio, the
  // first output going to the muted renderer; the encoder's output is left to the caller.
  struct AudioEncoder {
    const CLSID& clsid;
    const char* name;
    const char* addFailure;
    const char* input;
    const char* teeFailure;
  };
  bool EncodeDecodedAudio(const AudioEncoder& e);
  void UseRendererClock();
  // Adds each filter under its name; the first that cannot be added shows its message.
  struct FilterToAdd {
    const CLSID& clsid;
    const char* name;
    ComPtr<IBaseFilter>* filter;
    const char* failure;
  };
  bool AddFilters(std::initializer_list<FilterToAdd> filters);
  bool BuildMp3AudioPath();
  bool AddAudioDump(const char* file);
  // Trial run and reconnection before the real run of a re-encode; false when a step failed
  // (the graph is torn down then).
  bool PrimeAndReconnect();
  // Joins the two elementary streams of an MPEG-2 or DVD re-encode; 0 on success.
  int MuxingProc();
  bool ReEncodes() const { return !TsToPs() && (settings_.type == kTypeMpeg2 || settings_.type == kTypeDvd); }
  bool DivxAvi() const { return !TsToPs() && settings_.type == kTypeDivx; }
  // AVI conversions made whole by the outside TS-to-AVI library, without a graph.
  bool AviByLibrary() const { return !TsToPs() && (settings_.type == kTypeAvi4 || settings_.type == kTypeAvi5); }
  // The TS-to-AVI library's conversion of the selected programme; its result (0 done).
  int32_t RunTs2Avi();
  // Ends a running TS-to-AVI conversion and joins the conversion thread.
  void StopTs2Avi();
  // Puts the pump's read position at the start of the input, the graph stopped; false when the
  // pump refuses or stays elsewhere.
  bool RewindInput();
  void TearDownGraph();
  void StopGraph();
  // The tuner-side graph of the EEPROM read: the board's TV tuner filter in a graph of its own.
  bool BuildAnalogGraph();
  // Reads `count` bytes of the board's EEPROM from `address`; 21 without a tuner filter or its
  // property set.
  int32_t AccessEeprom(uint16_t address, uint16_t count, uint8_t* bytes);
  void StopTsToPsRecording();
  IPump* Pump() const;

  void StartMainThread();
  void StopMainThread();
  void MainEventProc();
  void EncodingProc();
  // Drains the recorder by byte count, then closes the output.
  bool PumpEnded();
  void FinishByDrain();
  // Waits until the program-stream recorder has taken what is still in the graph.
  void Drain();
  // The bytes the program-stream recorder has written in this run.
  uint64_t RecordedBytes();
  // What the graph has written so far: the recorder's bytes, or the sizes of its files.
  uint64_t WrittenBytes();
  int GetProgressStatus();
  // The conversion has ended with `status`: 100 percent with it.
  void Finished(uint32_t status);
  int GetTs2AviProgress();
  void ProgressErrorCheck(int64_t position);
  // Waits `ms` or until a stop is requested; false when stopped.
  bool Pause(uint32_t ms);

  bool TsToPs() const { return tsToPs_ != 0; }

  ConverterSettings settings_{};
  std::atomic<int32_t> error_{0};
  std::atomic<uint32_t> status_{STATUS_IDLE};
  uint32_t startTime_ = 0;
  uint32_t byteRate_ = 2'360'000;
  uint32_t duration_ = 0;
  int64_t inputSize_ = 0;
  std::atomic<int32_t> speed_{0}, remaining_{0}, percent_{0};
  std::atomic<int32_t> endOfData_{0};
  std::atomic<bool> endByPosition_{false};
  int64_t lastPosition_ = -1;
  // The furthest read position of this run (the pump goes back to the start at its end).
  int64_t furthest_ = 0;
  // Guards the status word and percent together: a poll's progress and the thread's end.
  std::mutex progressLock_;
  int unchanged_ = 0;

  pump::PatRecord pat_{};
  vantra::psi::VirtualChannelBlock channels_{};
  pump::PmtRecord program_{};
  uint32_t programNumber_ = 0xFFFF;
  uint16_t videoPid_ = 0, audioPid_ = 0;
  int32_t audioType_ = 1;
  int32_t resolution_ = 0;
  int32_t audioOutKind_ = 0;
  int32_t tsToPs_ = 0;
  int32_t audioToMpeg_ = 0;
  std::atomic<bool> stopRequested_{true}, encodingFinished_{true};
  // The conversion thread has done its work (a TS-to-AVI stop is repeated until then).
  std::atomic<bool> mainDone_{true};
  // The graph aborted (a write failed): the conversion fails.
  std::atomic<bool> graphFailed_{false};
  ComPtr<IMediaEvent> graphEvents_;

  HANDLE events_[4] = {};
  std::thread main_;
  std::recursive_mutex pumpLock_;

  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> pump_, psDump_, ts2ps_, demux_, videoDecoder_;
  ComPtr<IBaseFilter> videoEncoder_, mpegDump_, audioInfo_, tee_, audioDecoder_, renderer_, mp2Encoder_, audioDump_;
  ComPtr<IBaseFilter> aviMux_, fileWriter_;

  ComPtr<IGraphBuilder> tunerGraph_;
  ComPtr<IBaseFilter> tuner_;

  std::unique_ptr<pump::CPsipParser> parser_;
  std::unique_ptr<CConvertJob> job_;
};

}  // namespace converter
