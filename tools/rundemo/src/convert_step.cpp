/*
 * Records MPEG-2 television from the running viewer, converts the recording to a program stream
 * and cuts out its middle third, checking the results with ffprobe and dd. The converter and the
 * cutter are shared libraries, driven through one handler function apiece: create, start, poll
 * once a second, stop, destroy. The helpers around them return a string that is empty on success,
 * and the step uses a non-empty one as its failure text. Both libraries are loaded before the
 * viewer is retuned, and the recording comes before the conversion and the cut because both read
 * it.
 */
#include "rundemo/convert_step.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "converter/converter.h"
#include "cutter/cutter.h"
#include "rundemo/record_steps.h"
#include "rundemo/session.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

namespace {

// The DVB-T carrier on channel 8 of the default channel plan plays dvb-mpeg2-sd-mp2.ts.
constexpr int32_t kMpeg2Channel = 5008;

using HandlerFn = intptr_t (*)(uint32_t, void*);

// A library from the program folder with its one handler bound.
class Library {
 public:
  // A failed load or lookup is kept in error_ and not thrown, so callers must find Error() empty
  // before using the call operator: handler_ is null otherwise. RTLD_NOW resolves the library's
  // undefined symbols here, so a missing one shows up as a load error and not halfway through a
  // job.
  Library(const fs::path& file, const char* handler) {
    module_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
      const char* e = dlerror();
      error_ = e ? e : ("cannot load " + file.string());
      return;
    }
    handler_ = reinterpret_cast<HandlerFn>(dlsym(module_, handler));
    if (!handler_) error_ = std::string(handler) + " is missing in " + file.string();
  }
  ~Library() {
    if (module_) dlclose(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  const std::string& Error() const { return error_; }
  intptr_t operator()(uint32_t command, void* parameter) const { return handler_(command, parameter); }

 private:
  void* module_ = nullptr;
  HandlerFn handler_ = nullptr;
  std::string error_;
};

// The condition never holds, so the wait lasts its full time with messages still handled; an
// interruption ends it early.
void Pause(Session& s, int ms) { s.WaitFor([] { return false; }, ms); }

// Command output without its trailing line end and separators.
std::string Output(const std::string& command) {
  std::string out = CommandOutput(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// The first stream's codec of `kind` (v or a) as ffprobe names it.
std::string Codec(const fs::path& file, const char* kind) {
  const std::string out = Output("ffprobe -v error -select_streams " + std::string(kind) +
                                 ":0 -show_entries stream=codec_name -of csv=p=0 " + ShellQuote(file.string()) + " 2>/dev/null");
  // ffprobe can list a transport stream's stream more than once, so the first line alone is taken.
  // The result is empty when ffprobe prints nothing.
  std::string first = out.substr(0, out.find('\n'));
  while (!first.empty() && first.back() == ',') first.pop_back();
  return first;
}

// Types a channel number with the remote's digits and waits until the viewer reports it.
bool Tune(Session& s, int32_t channel) {
  // One command goes out per digit: 5008 is sent as the arguments 5, 0, 0 and 8.
  for (char c : std::to_string(channel))
    if (!s.Command(5104, c - '0')) return false;
  // `waited` adds up the pauses, not the time the queries take: with a patience of 15000 ms the
  // channel is asked for up to 15 times. A missing reply counts as not tuned yet.
  for (int waited = 0; waited < s.Options().patienceMs; waited += 1000) {
    const auto now = s.TunedChannel();
    if (now && *now == channel) return true;
    Pause(s, 1000);
  }
  return false;
}

// Converts `input` to a program stream through the converter's handler, polling once a second.
std::string Convert(Session& s, const Library& conv, const fs::path& input, const fs::path& output) {
  using namespace converter;
  auto info = [&](uint32_t command, uint32_t id, void* value) {
    InfoRecord r{id, value};
    return conv(command, &r);
  };
  if (conv(kCmdCreate, nullptr) != 0) return "the converter object was not made";
  // Made once creation has succeeded, so each return below destroys the converter object.
  struct Destroy {
    const Library& c;
    ~Destroy() { c(kCmdDestroy, nullptr); }
  } destroy{conv};
  const std::string in = input.string(), out = output.string();
  const char* inName = in.c_str();
  const char* outName = out.c_str();
  // The name goes over as the address of a char pointer, not as the text itself; `in` and `out`
  // keep the characters alive while the conversion is polled.
  if (const intptr_t e = info(kCmdSetInfo, kInfoInputName, &inName)) return "input refused, error " + std::to_string(e);
  info(kCmdSetInfo, kInfoOutputName, &outName);
  int32_t tsToPs = 1;
  info(kCmdSetInfo, kInfoTsToPs, &tsToPs);
  if (const intptr_t r = conv(kCmdStart, nullptr)) return "start answered " + std::to_string(r);
  uint32_t status = 0;
  int32_t percent = 0;
  for (int waited = 0; waited < 120000; waited += 1000) {
    info(kCmdGetInfo, kInfoPercent, &percent);
    info(kCmdGetInfo, kInfoStatus, &status);
    // The done status is compared without its low 12 bits, so whatever they hold still counts as
    // done; the failed status must match in full.
    if ((status & 0xFFFFF000) == STATUS_ALL_DONE || status == STATUS_FAILED) break;
    Pause(s, 1000);
  }
  // Completion, failure, timeout and interruption all come through here, so the converter is
  // stopped before its status is judged. `status` still holds the value of the last poll.
  int32_t keep = 0;
  conv(kCmdStop, &keep);
  if ((status & 0xFFFFF000) != STATUS_ALL_DONE) {
    char b[64];
    std::snprintf(b, sizeof b, "the conversion ended with status %08X at %d %%", status, percent);
    return b;
  }
  return {};
}

// Cuts bytes [start, end] of `input` into `output`'s first numbered file through the cutter's
// handler, polling once a second.
std::string Cut(Session& s, const Library& cut, const fs::path& input, const fs::path& output, uint64_t start,
                uint64_t end) {
  using namespace cutter;
  if (cut(CUT_CREATE, nullptr) != 0) return "the cutter object was not made";
  struct Destroy {
    const Library& c;
    // Runs after a finished cut as well as after a refused start or a timeout, with the stop ahead
    // of the destroy.
    ~Destroy() {
      c(CUT_STOP, nullptr);
      c(CUT_DESTROY, nullptr);
    }
  } destroy{cut};
  auto job = std::make_unique<CutJob>();
  // The zeroing also ends the names: strncpy copies at most kNameBytes - 1 bytes and adds no
  // terminator to a longer path.
  std::memset(job.get(), 0, sizeof *job);
  job->files.count = 1;
  std::strncpy(job->files.name[0], input.c_str(), kNameBytes - 1);
  std::strncpy(job->segments.output, output.c_str(), kNameBytes - 1);
  job->segments.table.count = 1;
  job->segments.table.entry[0] = {static_cast<int64_t>(start), static_cast<int64_t>(end), 0};
  StartRequest request{kModeByteSegments, job.get()};
  if (const intptr_t r = cut(CUT_START, &request)) return "the cut start answered " + std::to_string(r);
  for (int waited = 0; waited < 120000; waited += 1000) {
    int32_t finished = 0;
    cut(CUT_IS_FINISHED, &finished);
    if (finished) return {};
    Pause(s, 1000);
  }
  return "the cut did not finish";
}

}  // namespace

StepResult Mpeg2RecordConvertCutStep(Session& s, const fs::path& programFolder) {
  if (!ViewerHasControls(s)) return StepResult::NotBuilt();
  Library conv(programFolder / "OskaConverter2.so", "ITsConverterHandler");
  Library cut(programFolder / "OskaCut.so", "IPvrCutterHandler");
  if (!conv.Error().empty()) return StepResult::Fail(conv.Error());
  if (!cut.Error().empty()) return StepResult::Fail(cut.Error());

  // The channel to return to has to be read before the digits are sent.
  const auto before = s.TunedChannel();
  if (!before) return StepResult::Fail("no state reply from the viewer");
  if (!Tune(s, kMpeg2Channel)) return StepResult::Fail("channel " + std::to_string(kMpeg2Channel) + " was not tuned");
  // Made after the tune succeeded, so each return below, failures included, tunes back to the
  // earlier channel. This can take as long as the viewer's patience, and its result does not
  // change the step's outcome.
  struct Back {
    Session& s;
    int32_t channel;
    ~Back() { Tune(s, channel); }
  } back{s, *before};
  Pause(s, 3000);

  std::string why;
  const auto recording = RecordByKey(s, 20, &why);
  if (!recording) return StepResult::Fail(why);
  // The later checks expect mpeg2video in the converted and the cut file, so a recording with
  // other video ends the step here.
  if (Codec(*recording, "v") != "mpeg2video")
    return StepResult::Fail(recording->filename().string() + " holds no MPEG-2 video (" + Codec(*recording, "v") + ")");
  const auto recorded = ProbeRecording(recording->string());
  if (!recorded) return StepResult::Fail("ffprobe cannot read " + recording->string());

  // TS to PS.
  fs::path mpg = *recording;
  mpg.replace_extension(".mpg");
  if (std::string e = Convert(s, conv, *recording, mpg); !e.empty()) return StepResult::Fail(e);
  const auto converted = ProbeRecording(mpg.string());
  if (!converted) return StepResult::Fail("ffprobe cannot read " + mpg.string());
  if (Output("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + ShellQuote(mpg.string())) != "mpeg")
    return StepResult::Fail(mpg.filename().string() + " is no program stream");
  // The audio codec is compared with the recording's and not with a fixed name. Two empty names
  // are equal, so a recording without audio does not fail here.
  if (Codec(mpg, "v") != "mpeg2video" || Codec(mpg, "a") != Codec(*recording, "a"))
    return StepResult::Fail(mpg.filename().string() + " lost a stream: " + Codec(mpg, "v") + ", " + Codec(mpg, "a"));
  if (std::abs(converted->duration - recorded->duration) > 1.0)
    return StepResult::Fail("program stream of " + std::to_string(converted->duration) + " s from a recording of " +
                            std::to_string(recorded->duration) + " s");

  // The middle third as a byte segment, checked against dd of the aligned range.
  const uint64_t size = fs::file_size(*recording);
  // `end` is the last byte wanted, not one past it. A recording of 1880000 bytes gives start
  // 626666 and end 1253333.
  const uint64_t start = size / 3, end = 2 * size / 3;
  fs::path cutName = *recording;
  cutName.replace_filename(recording->stem().string() + "-cut.tp");
  if (std::string e = Cut(s, cut, *recording, cutName, start, end); !e.empty()) return StepResult::Fail(e);
  // The cutter numbers its output files: a recording news.tp is cut under the name news-cut.tp,
  // and the piece read back is news-cut000.tp.
  fs::path piece = cutName;
  piece.replace_filename(cutName.stem().string() + "000.tp");
  // Both ends round down to whole 188-byte packets. Start 626666 and end 1253333 give first 3333
  // and count 6666 - 3333 = 3333, which are bytes 626604 to 1253207; the + 1 turns the inclusive
  // end into a length.
  const uint64_t first = start / 188, count = (end + 1) / 188 - first;
  // cmp prints nothing for equal input, and echo runs when cmp succeeds, so the output is "same"
  // when both content and length agree. Otherwise cmp's message about the difference can go into
  // the failure text.
  const std::string cmp = Output("dd if=" + ShellQuote(recording->string()) + " bs=188 skip=" + std::to_string(first) +
                                 " count=" + std::to_string(count) + " status=none | cmp - " + ShellQuote(piece.string()) +
                                 " && echo same");
  if (cmp != "same") return StepResult::Fail(piece.filename().string() + " differs from dd of the range: " + cmp);
  const auto probedCut = ProbeRecording(piece.string());
  if (!probedCut || Codec(piece, "v") != "mpeg2video") return StepResult::Fail("ffprobe cannot read " + piece.string());

  char b[320];
  std::snprintf(b, sizeof b, "%s %.1f s -> %s %.1f s (program stream); middle third %s %.1f s, equal to dd",
                recording->filename().c_str(), recorded->duration, mpg.filename().c_str(), converted->duration,
                piece.filename().c_str(), probedCut->duration);
  return StepResult::Pass(b);
}

}  // namespace vantra::rundemo
