/*
 * Checks that the viewer's now/next strip shows titles the broadcast itself carries. The expected
 * pairs are decoded with libdvbpsi from the first channel's grafted capture, whose packets lead
 * through the demux callbacks into a shared context. The shown labels come from a JSON record the
 * harness writes on request, picked apart with regular expressions. The step reads the expected
 * titles first, then presses the EPG key and asks for a record in turn until the strip is visible,
 * and finally looks for a pair matching both labels.
 */
#include "rundemo/guide_step.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "harness_request.h"
#include "hw/broadcast.h"
#include "rundemo/picture.h"
#include "rundemo/session.h"
#include "win/messages.h"
#include "win/window.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/dr_4d.h>
}

namespace vantra::rundemo {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kEitPid = 0x12;
constexpr uint8_t kEitPresentFollowingActual = 0x4E;

// Handed to libdvbpsi as the callbacks' data pointer: `service` selects the tables and `pairs`
// grows in the order they are decoded.
struct EitContext {
  uint16_t service = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Takes the first short event descriptor (tag 0x4D) that decodes; a null event or one without such
// a descriptor gives an empty title. The text is copied because the descriptor goes with its
// table. Of the table selectors, 0x10 is followed by two more bytes, hence three are erased.
std::string Title(const dvbpsi_eit_event_t* e) {
  for (auto* d = e ? e->p_first_descriptor : nullptr; d; d = d->p_next) {
    if (d->i_tag != 0x4D) continue;
    auto* sh = dvbpsi_DecodeShortEventDr(d);
    if (!sh) continue;
    std::string t(reinterpret_cast<const char*>(sh->i_event_name), sh->i_event_name_length);
    // A leading byte below 0x20 selects a character table; it is not part of the text.
    if (!t.empty() && static_cast<unsigned char>(t[0]) < 0x20) t.erase(0, static_cast<unsigned char>(t[0]) == 0x10 ? 3 : 1);
    return t;
  }
  return {};
}

// The table's extension is its service id, and a present/following table lists the present event
// first. The callback owns the table, so it is deleted for other services too.
void OnEit(void* data, dvbpsi_eit_t* eit) {
  auto* c = static_cast<EitContext*>(data);
  if (eit->i_table_id == kEitPresentFollowingActual && eit->i_extension == c->service) {
    const dvbpsi_eit_event_t* present = eit->p_first_event;
    const dvbpsi_eit_event_t* following = present ? present->p_next : nullptr;
    c->pairs.emplace_back(Title(present), Title(following));
  }
  dvbpsi_eit_delete(eit);
}

// The demux reports new tables of any kind on the PID; a decoder is attached for the
// present/following ones, whatever their service, and OnEit does the filtering.
void OnNewTable(dvbpsi_t* h, uint8_t table_id, uint16_t ext, void* data) {
  if (table_id == kEitPresentFollowingActual) dvbpsi_eit_attach(h, table_id, ext, OnEit, data);
}

// A JSON string's text (the escapes Qt's writer uses for quotes, backslashes and controls).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'u' && i + 4 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16) & 0x7F);
      i += 4;
    } else out += c;
  }
  return out;
}

std::optional<std::string> Field(const std::string& json, const std::string& name) {
  // The value runs to the first quote without a backslash before it. `name` goes into the pattern
  // as it is, so it must hold no regex characters.
  const std::regex re("\"" + name + R"re("\s*:\s*"((?:[^"\\]|\\.)*)")re");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return std::nullopt;
  return Unescape(m[1]);
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Pause(Session& s, int ms) { s.WaitFor([] { return false; }, ms); }

}  // namespace

std::optional<StripState> ParseStripState(const std::string& json) {
  // The match ends at the first closing brace, so the strip's object must be flat.
  static const std::regex strip(R"re("guideStrip"\s*:\s*(\{[^}]*\}))re");
  std::smatch m;
  if (!std::regex_search(json, m, strip)) return std::nullopt;
  const std::string o = m[1];
  static const std::regex visible(R"re("visible"\s*:\s*true)re");
  StripState st;
  st.visible = std::regex_search(o, visible);
  const auto present = Field(o, "present_label"), following = Field(o, "following_label");
  // A record lacking either label is no strip state, while an empty label is a valid one.
  if (!present || !following) return std::nullopt;
  st.presentLabel = *present;
  st.followingLabel = *following;
  return st;
}

std::vector<std::pair<std::string, std::string>> PresentFollowingTitles(const fs::path& capture, uint16_t service) {
  EitContext ctx{service, {}};
  dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  if (!h) return {};
  if (!dvbpsi_AttachDemux(h, OnNewTable, &ctx)) {
    dvbpsi_delete(h);
    return {};
  }
  std::ifstream f(capture, std::ios::binary);
  uint8_t p[188];
  // The capture is read on a fixed grid of 188 bytes: a block without the sync byte is passed
  // over, and a short tail ends the loop.
  while (f.read(reinterpret_cast<char*>(p), sizeof p)) {
    if (p[0] != 0x47) continue;
    // The PID is 13 bits, the low five of the second byte and all of the third: 0x40 0x12 gives
    // 0x12.
    if ((((p[1] & 0x1F) << 8) | p[2]) == kEitPid) dvbpsi_packet_push(h, p);
  }
  dvbpsi_DetachDemux(h);
  dvbpsi_delete(h);
  return ctx.pairs;
}

StepResult GuideStripStep(Session& s, const fs::path& board) {
  std::string why;
  const auto carriers = BoardScenario(board, &why);
  if (carriers.empty()) return StepResult::Fail("no channel plan: " + why);
  const hw::FeedPlan& first = carriers.front().feed;
  if (first.graft.empty()) return StepResult::Skip("the first channel carries no grafted guide");
  const auto pairs = PresentFollowingTitles(hw::broadcast_folder() / first.graft, first.graft_service);
  if (pairs.empty()) return StepResult::Fail("libdvbpsi found no present/following titles in " + first.graft);
  // A viewer without the harness (or without the guide, below) has not got the strip yet.
  HWND harness = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!harness) return StepResult::NotBuilt();
  // The guide window the EPG key opens while the stream guide is still empty goes again.
  struct CloseGuideWindow {
    ~CloseGuideWindow() {
      if (HWND w = FindWindow("TEpgForm", "EpgForm")) PostMessage(w, WM_CLOSE, 0, 0);
    }
  } close;
  // The remote's EPG key, again until the strip shows (the stream guide fills as the
  // broadcast repeats its tables, a few seconds after tuning).
  Pause(s, 3000);
  std::optional<StripState> strip;
  // With a patience of 15000 ms the key is pressed up to eight times, at counts 0 to 14000; the
  // time spent on harness requests is not counted.
  for (int waited = 0; waited <= s.Options().patienceMs && !Interrupted(); waited += 2000) {
    if (!s.Command(5118)) return StepResult::Fail("the viewer's window is gone");
    Pause(s, 2000);
    const std::string name = "guide-strip";
    COPYDATASTRUCT cd{shell::kShotRequest, static_cast<DWORD>(name.size()), const_cast<char*>(name.data())};
    DWORD_PTR result = 0;
    // The send blocks until the harness answers, so the record is read after a non-zero reply; a
    // timeout or a zero goes on to the next key press.
    if (!SendMessageTimeout(harness, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) ||
        !result)
      continue;
    strip = ParseStripState(Slurp(s.Options().out / "guide-strip.json"));
    if (!strip) return StepResult::NotBuilt();
    if (strip->visible) break;
  }
  if (!strip || !strip->visible) return StepResult::Fail("the EPG key did not open the now/next strip");
  // The capture may hold several pairs as its programmes change, so one of them is enough, but
  // both labels must come from the same pair.
  for (const auto& [present, following] : pairs)
    if (strip->presentLabel == "Now : " + present && strip->followingLabel == "Next : " + following)
      return StepResult::Pass("\"" + present + "\", then \"" + following + "\" (see guide-strip.png)");
  return StepResult::Fail("the strip shows \"" + strip->presentLabel + "\" and \"" + strip->followingLabel +
                          "\"; the broadcast's guide has \"" + pairs.front().first + "\" and \"" +
                          pairs.front().second + "\"");
}

}  // namespace vantra::rundemo
