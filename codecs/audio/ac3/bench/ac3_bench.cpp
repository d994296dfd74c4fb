// Seconds of audio decoded per second of run time, for a 5.1 448 kbit/s and a 2/0 192 kbit/s
// stream made by ffmpeg's encoder, by this decoder, liba52 and libavcodec's AC-3 decoder on
// the same frames in the same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <a52dec/a52.h>
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "vantra/ac3/ac3.h"

using namespace vantra::ac3;

namespace {

// An empty frames list is the sign of failure that each benchmark checks before it decodes; acmod
// comes from the first frame alone and stands for the whole stream.
struct Stream {
  std::vector<std::vector<uint8_t>> frames;
  unsigned acmod = 0;
  double seconds = 0;
};

// Encodes ten seconds of synthetic tones with the ffmpeg command in a fresh temporary directory,
// reads the file back whole and cuts it into syncframes. A failed directory, command or read gives
// a Stream without frames instead of an error.
Stream Make(const char* layout, int channels, int kbps) {
  Stream s;
  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/ac3benchXXXXXX";
  if (!mkdtemp(dir)) return s;
  const std::string out = std::string(dir) + "/s.ac3";
  static const char* kExprs[6] = {"0.3*sin(2*PI*220*t)+0.05*(random(0)-0.5)", "0.3*sin(2*PI*330*t)+0.05*(random(1)-0.5)",
                                  "0.3*sin(2*PI*440*t)", "0.3*sin(2*PI*60*t)",
                                  "0.2*sin(2*PI*550*t)+0.05*(random(2)-0.5)", "0.2*sin(2*PI*660*t)+0.05*(random(3)-0.5)"};
  std::string exprs;
  for (int c = 0; c < channels; ++c) exprs += std::string(c ? "|" : "") + kExprs[c];
  const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i \"aevalsrc=exprs=") + exprs +
                          ":s=48000:d=10:c=" + layout + "\" -c:a ac3 -b:a " + std::to_string(kbps) + "k " + out;
  if (std::system(cmd.c_str()) == 0) {
    FILE* f = std::fopen(out.c_str(), "rb");
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    if (f) std::fclose(f);
    size_t pos = 0;
    while (pos < all.size()) {
      // The offset found is relative to pos, so both are added when the frame is copied and when
      // pos moves on. The first search without a whole frame ends the loop and drops the tail.
      Ac3SyncResult r = Ac3FindSync(all.data() + pos, all.size() - pos);
      if (!r.found) break;
      s.frames.emplace_back(all.begin() + static_cast<long>(pos + r.offset),
                            all.begin() + static_cast<long>(pos + r.offset + r.length));
      pos += r.offset + r.length;
    }
    // The top three bits of byte 6 are acmod, after the sync word, CRC, rate byte and bsid/bsmod
    // byte: 7 for 3/2, 2 for 2/0.
    if (!s.frames.empty()) s.acmod = s.frames[0][6] >> 5;
    // A syncframe carries 1536 samples, 32 ms at 48 kHz, so 313 frames count as 10.016 s.
    s.seconds = s.frames.size() * 1536 / 48000.0;
  }
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(out.c_str());
  rmdir(dir);
  return s;
}

// The first call makes both streams, whichever is asked for; later calls return the same objects.
// Callers fetch the stream before their timed loop, so encoding is not measured.
const Stream& Get(int which) {
  static const Stream five = Make("5.1", 6, 448);
  static const Stream two = Make("stereo", 2, 192);
  return which == 0 ? five : two;
}

// kIsRate divides the total by the measured time: a 10 s stream decoded 50 times in 2 s reports
// 250.
void Report(benchmark::State& state, const Stream& s) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& state) {
  const Stream& s = Get(static_cast<int>(state.range(0)));
  if (s.frames.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  // The stream's own layout: six channels for 5.1, two for 2/0 (the newer filter's 2/0 output).
  Ac3Decoder d(Ac3Build::kNewer);
  // The output configuration codes 1 to 7 number the layouts as acmod does, so acmod passes
  // straight through. Compression mode 0 makes ProgrammeGain leave out the dialnorm step.
  const int32_t config = static_cast<int32_t>(s.acmod), mode = 0, lfe = s.acmod == 7 ? 1 : 0;
  d.SetParam(kAc3ParamOutputConfig, &config);
  d.SetParam(kAc3ParamLfeOutput, &lfe);
  d.SetParam(kAc3ParamCompression, &mode);
  // Entries are canonical channel numbers, in which C is 1 and R is 2; hence slot 1 takes 2 and
  // slot 2 takes 1.
  const int32_t routing[6] = {0, 2, 1, 5, 3, 4};  // slots L, R, C, LFE, Ls, Rs, as the filters set
  d.SetParam(kAc3ParamRouting, routing);
  std::vector<int16_t> pcm(kAc3PcmBufferBytes / 2);
  for (auto _ : state) {
    for (const auto& f : s.frames) {
      size_t produced = 0;
      benchmark::DoNotOptimize(d.DecodeFrameBytes(f.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, &produced));
    }
  }
  Report(state, s);
}

void BM_Liba52(benchmark::State& state) {
  const Stream& s = Get(static_cast<int>(state.range(0)));
  if (s.frames.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  a52_state_t* a = a52_init(0);
  std::vector<uint8_t> buf(kAc3MaxFrameBytes + 64, 0);
  // Indexed by acmod, so each stream is asked for in its own layout, without a downmix.
  static const int kFlags[8] = {A52_CHANNEL, A52_MONO, A52_STEREO, A52_3F, A52_2F1R, A52_3F1R, A52_2F2R, A52_3F2R};
  for (auto _ : state) {
    for (const auto& f : s.frames) {
      std::memcpy(buf.data(), f.data(), f.size());
      // a52_frame writes back through the pointers to flags and level, so both are set afresh for
      // each frame.
      int flags = kFlags[s.acmod] | A52_LFE;
      sample_t level = 1;
      if (a52_frame(a, buf.data(), &flags, &level, 0) == 0) {
        // A null callback turns range compression off. It must follow a52_frame, which turns it on
        // again for each frame.
        a52_dynrng(a, nullptr, nullptr);
        for (int b = 0; b < 6; ++b) a52_block(a);
      }
      benchmark::DoNotOptimize(a52_samples(a)[0]);
    }
  }
  a52_free(a);
  Report(state, s);
}

void BM_Libavcodec(benchmark::State& state) {
  const Stream& s = Get(static_cast<int>(state.range(0)));
  if (s.frames.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVDictionary* opts = nullptr;
  // Turns range compression off, as the liba52 run does.
  av_dict_set(&opts, "drc_scale", "0", 0);
  avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The frames with the padding the decoder reads past their end, made before the timing:
  // only decoding is timed, as for ours.
  std::vector<std::vector<uint8_t>> padded;
  for (const auto& f : s.frames) {
    padded.emplace_back(f);
    padded.back().resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      pkt->data = padded[i].data();
      // The size leaves out the padding, which is there only for reads past the end.
      pkt->size = static_cast<int>(s.frames[i].size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    }
  }
  av_frame_free(&frame);
  // The packet only borrows bytes owned by padded, so the pointer is cleared before the packet is
  // freed.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  Report(state, s);
}

// The argument selects the stream in Get and becomes the "/0" or "/1" in the run's name, which
// main uses to look up the rates.
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Liba52)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps each run's rate so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Repetitions share one name, so the last one's rate stays under it, while aggregates such as
  // the median have names of their own. The base call still prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("audio_s_per_s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // The decoders take turns in random order over several repetitions, so that a machine
  // shared with other work loads each of them alike; the medians are compared.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", mix = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  // 23 is the length of the flag's name, so any value after it matches. A caller who sets
  // repetitions gets neither default, interleaving included.
  for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(reps.data());
    args.push_back(mix.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* names[2] = {"5.1 448 kbit/s", "2/0 192 kbit/s"};
  for (int i = 0; i < 2; ++i) {
    const std::string arg = i == 0 ? "/0" : "/1";
    // With repetitions the median is reported as <name>_median.
    auto rate = [&](const std::string& name) {
      // Looks for "BM_Ours/0_median" first, then "BM_Ours/0". A name that never ran, because of a
      // filter for example, yields 0 from the map.
      auto it = reporter.rates.find(name + arg + "_median");
      return it != reporter.rates.end() ? it->second : reporter.rates[name + arg];
    };
    const double ours = rate("BM_Ours"), a52 = rate("BM_Liba52"), av = rate("BM_Libavcodec");
    // A missing rate is 0, so this also keeps the ratios from dividing by zero; the stream's line
    // is then left out.
    if (ours > 0 && a52 > 0 && av > 0)
      std::printf("%s: %.0f s/s decoded; ratio vs libavcodec %.2f (target >= 1.0), vs liba52 %.2f\n", names[i], ours,
                  ours / av, ours / a52);
  }
  benchmark::Shutdown();
  return 0;
}
