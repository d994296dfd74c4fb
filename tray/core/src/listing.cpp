/*
 * Imports a linked program information file as a recording reservation or as a command for the
 * viewer. CheckLinkedFile drives it all: it copies the file into a private folder, has the
 * decryptor work on that copy, parses the result and checks channel and times. Only then is the
 * original removed and the program reserved or shown. ParseProgramInfo sets the record flag that
 * picks between the two, and ChannelOf supplies the channel code that RecordingDevice later reads
 * the signal type from.
 */
#include "tray/listing.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QByteArray>
#include <QXmlStreamReader>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "schedule/datetime.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "tray/editor.h"
#include "win/messages.h"

namespace vantra::tray {

namespace {

void SetField(ProgramInfo& p, std::string_view name, std::string value) {
  struct Field {
    std::string_view name;
    std::string ProgramInfo::*member;
  };
  static const Field kFields[] = {
      {"version", &ProgramInfo::version},         {"station", &ProgramInfo::station},
      {"tv-mode", &ProgramInfo::tv_mode},         {"program-title", &ProgramInfo::title},
      {"program-description", &ProgramInfo::description},
      {"start-date", &ProgramInfo::start_date},   {"start-time", &ProgramInfo::start_time},
      {"end-date", &ProgramInfo::end_date},       {"end-time", &ProgramInfo::end_time},
      {"duration", &ProgramInfo::duration},       {"rf-channel", &ProgramInfo::rf_channel},
      {"stream-number", &ProgramInfo::stream_number}, {"psip-major", &ProgramInfo::psip_major},
      {"psip-minor", &ProgramInfo::psip_minor}};
  // Names outside the table are ignored, so unknown elements and attributes do no harm to an
  // import. The names must stay unique, because the loop does not stop at a match and value has
  // been moved from by then.
  for (const auto& f : kFields)
    if (f.name == name) p.*(f.member) = std::move(value);
}

std::string Trimmed(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

std::optional<ProgramInfo> ParseProgramInfo(std::string_view xml, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ProgramInfo> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (xml.size() > kMaxListingFileBytes) return fail("the file is too large");
  QXmlStreamReader r(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
  // Prefixes are not resolved, so a file that uses one without declaring it is not refused for
  // that.
  r.setNamespaceProcessing(false);
  ProgramInfo info;
  bool known_root = false, any_root = false;
  struct Frame {
    std::string name;
    QString text;
    bool has_child = false;
  };
  std::vector<Frame> stack;
  while (!r.atEnd()) {
    switch (r.readNext()) {
      case QXmlStreamReader::DTD:
        // Entities are never expanded: a document that declares its own is refused (external
        // ones are not even loaded).
        if (!r.entityDeclarations().isEmpty()) return fail("the document declares entities");
        break;
      case QXmlStreamReader::StartElement: {
        if (stack.size() >= static_cast<size_t>(kMaxListingDepth)) return fail("the document is nested too deeply");
        if (stack.empty()) {
          if (any_root) return fail("more than one root element");
          any_root = true;
          const auto root = r.name().toString();
          known_root = root == u"tv-program-info" || root == u"tv-viewer-info";
          info.record = root == u"tv-program-info";
        } else {
          // Marks the parent as a container, so that the white space between its children is not
          // stored as a value when it closes.
          stack.back().has_child = true;
        }
        stack.push_back({r.name().toString().toStdString(), {}, false});
        // Values may come as attributes or as the text of leaf elements. Both go through SetField
        // and the later one wins: in an element that carries an attribute of its own name, the
        // text replaces it at the end tag.
        for (const auto& a : r.attributes()) SetField(info, a.name().toString().toStdString(), Trimmed(a.value().toString()));
        break;
      }
      case QXmlStreamReader::Characters:
        if (!stack.empty()) stack.back().text += r.text();
        break;
      case QXmlStreamReader::EndElement:
        if (!stack.empty()) {
          Frame f = std::move(stack.back());
          stack.pop_back();
          if (!f.has_child) SetField(info, f.name, Trimmed(f.text));
        }
        break;
      default:  // entity references stay unexpanded; comments and instructions are ignored
        break;
    }
  }
  // atEnd() is also true after an error, so malformed or cut-off XML leaves the loop just as a
  // complete document does and is told apart only here.
  if (r.hasError()) return fail("load failed: " + r.errorString().toStdString());
  if (!any_root) return fail("load failed: no document");
  // This still counts as a successful parse. The empty mode makes CheckLinkedFile remove the file
  // and stop without a message.
  if (!known_root) info.tv_mode.clear();  // another root: nothing to import
  return info;
}

// Takes a date as YYYYMMDD and a five-character time such as 23:30, both in UTC, and gives the
// local time. In a zone two hours ahead, 20240315 and 23:30 become 2024-03-16 01:30, so the day
// can change too. The digits are checked before std::stoi, which would throw on other text.
std::optional<TDateTime> UtcToLocal(std::string_view date, std::string_view time) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (date.size() != 8 || !digits(date) || time.size() != 5 || !digits(time.substr(0, 2)) ||
      !digits(time.substr(3, 2)))
    return std::nullopt;
  const int y = std::stoi(std::string(date.substr(0, 4))), mo = std::stoi(std::string(date.substr(4, 2))),
            d = std::stoi(std::string(date.substr(6, 2))), h = std::stoi(std::string(time.substr(0, 2))),
            mi = std::stoi(std::string(time.substr(3, 2)));
  if (y < 1970 || y > 9999 || !schedule::EncodeDate(y, mo, d) || !schedule::EncodeTime(h, mi, 0)) return std::nullopt;
  std::tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  // timegm reads the fields as UTC; mktime would take them as local time and the shift would be
  // lost.
  const time_t t = timegm(&utc);
  std::tm local{};
  // localtime_r need not load the zone settings by itself, so tzset does it first.
  tzset();
  if (!localtime_r(&t, &local)) return std::nullopt;
  return schedule::EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                   local.tm_min, local.tm_sec});
}

namespace {
// CleanTitle drops these, while ':' and the apostrophe are replaced instead and so are handled
// apart. HasSpecialChars shares the list, so it reports exactly the titles that CleanTitle would
// change.
constexpr std::string_view kSpecial = "\\/*?\"<>|[^&";
}

bool HasSpecialChars(std::string_view text) {
  return text.find_first_of(":'") != std::string_view::npos || text.find_first_of(kSpecial) != std::string_view::npos;
}

// For example, "News: Tonight's 5*" becomes "News- Tonight s 5". A title made up of dropped
// characters comes back empty.
std::string CleanTitle(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == ':') out += '-';
    else if (c == '\'') out += ' ';
    else if (kSpecial.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// Maps the mode and its numbers to a channel code whose thousands digit tells the mode: digital
// 7-1 gives code 5007, program number 1 and name "D7-1", while cable 12 gives 2012 and "A-12". The
// upper limit of 999 keeps a number from spilling into the next thousand, which RecordingDevice
// relies on. An unknown mode or a number out of range gives nullopt.
std::optional<ListingChannel> ChannelOf(const ProgramInfo& info) {
  auto in = [](const std::string& s, int lo, int hi) -> std::optional<int> {
    auto v = ParseWhole(s);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  };
  if (info.tv_mode == "digital") {
    auto major = in(info.psip_major, 1, 999), minor = in(info.psip_minor, 0, 99);
    if (!major || !minor) return std::nullopt;
    return ListingChannel{5000 + *major, *minor, "D" + std::to_string(*major) + "-" + std::to_string(*minor), false};
  }
  auto rf = in(info.rf_channel, 1, 999);
  if (!rf) return std::nullopt;
  const std::string n = std::to_string(*rf);
  if (info.tv_mode == "analog") return ListingChannel{*rf, 0, "A-" + n, false};
  if (info.tv_mode == "cable") return ListingChannel{2000 + *rf, 0, "A-" + n, true};
  if (info.tv_mode == "digital_cable") return ListingChannel{7000 + *rf, 0, "D-" + n, true};
  return std::nullopt;
}

// Builds a fixed prefix of 19 characters followed by the cleaned title: signal letter, channel
// code, program number, month and day of the start, then start and end as local hours and minutes.
// Cable channel 12 on March 15 from 20:00 to 21:30 with the title "News" gives
// "C201200031520002130News". ChannelOf's limits keep the code at four digits and the program
// number at two.
std::optional<std::string> MakeViewCommand(const ProgramInfo& info) {
  auto ch = ChannelOf(info);
  auto start = UtcToLocal(info.start_date, info.start_time), end = UtcToLocal(info.end_date, info.end_time);
  if (!ch || !start || !end) return std::nullopt;
  const auto s = schedule::DecodeDateTime(*start), e = schedule::DecodeDateTime(*end);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%04d%02d%02d%02d%02d%02d%02d%02d", ch->cable ? 'C' : 'A', ch->code,
                ch->program_number, s.month, s.day, s.hour, s.minute, e.hour, e.minute);
  return std::string(buf) + CleanTitle(info.title);
}

// Decrypts the copy in place with a function from a configured library, as CheckLinkedFile reads
// the same path again afterwards. The error pointer must not be null, since each failure writes to
// it.
bool LibraryDecryptor::Decrypt(const std::filesystem::path& copy, std::string* error) {
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  const std::string name = data.ReadString("ListingDecryptLibrary", "");
  const std::string entry = data.ReadString("ListingDecryptEntry", "");
  const std::string key = data.ReadString("ListingDecryptKey", "");
  const int32_t number = data.ReadInteger("ListingDecryptNumber", 0);
  // The key must be exactly 32 printable characters without spaces, matching the length passed to
  // the function below.
  const bool key_ok =
      key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  if (name.empty() || entry.empty() || !key_ok) {
    *error = "No decryption of program information files is set up.";
    return false;
  }
  // Only a file name: the library is loaded from the tray's own folder, by absolute path.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    *error = "Failed to load a library(" + name + ").";
    return false;
  }
  // A path with a slash makes dlopen open that very file instead of going through the library
  // search path.
  const auto lib_path = std::filesystem::absolute(folder_ / name);
  void* lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    *error = "Failed to load a library(" + name + ").";
    return false;
  }
  using Fn = int (*)(const char*, uint32_t, const char*, int);
  auto fn = reinterpret_cast<Fn>(dlsym(lib, entry.c_str()));
  bool ok = false;
  if (!fn)
    *error = "Failed to load a function from " + name + ".";
  else if (fn(copy.c_str(), static_cast<uint32_t>(number), key.c_str(), 32) != 0)
    *error = "Failed to decrypt a program information file.";
  else
    ok = true;
  dlclose(lib);
  return ok;
}

// Picks the device to record on, or returns -1 when there is none or the user cancels. Codes in
// the 2000s and 7000s, which ChannelOf gives to cable, need a device whose AirSignal is 0; the
// others need 1. The user is asked only when several devices fit.
int32_t ListingImport::RecordingDevice(int channel_code, std::vector<std::string>& messages) {
  const int wanted = channel_code / 1000 == 2 || channel_code / 1000 == 7 ? 0 : 1;
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  if (!data.ValueExists("DeviceCount")) {
    messages.push_back(kMsgNoDeviceInfo);
    return -1;
  }
  const int32_t count = data.ReadInteger("DeviceCount", 0);
  // A single device is taken without looking at its signal type, so a mismatch is not noticed
  // here.
  if (count == 1) return data.ReadInteger("DeviceMainUID", 0);
  DeviceChooser chooser;
  for (int32_t n = 1; n <= count && n <= 64; ++n) {  // a count from outside is bounded
    settings::TPvrRegistry dev(HKEY_CURRENT_USER, std::string(settings::kDataKey) + "\\Device" + std::to_string(n));
    // A device key without its values is passed over, not the end of the import.
    if (!dev.ValueExists("AirSignal") || !dev.ValueExists("UINumber")) continue;
    if (dev.ReadInteger("AirSignal", -1) != wanted) continue;
    chooser.AddDevice(dev.ReadInteger("UINumber", -1), std::to_string(n) + ") " + dev.ReadString("ModelName", ""));
  }
  if (chooser.count() == 0) return -1;
  if (chooser.count() == 1) return chooser.GetDeviceId(0);
  chooser.Mark(0);
  if (!run_chooser_ || !run_chooser_(chooser)) return -1;
  return chooser.GetDeviceId(chooser.SelectedIndex());
}

namespace {

// A private folder for the decrypted copy, removed with everything in it.
class PrivateCopy {
 public:
  PrivateCopy() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantra-listing-XXXXXX").string();
    // mkdtemp replaces the X's with a unique name and creates the folder for this user alone. On
    // failure dir_ stays empty, which ok() reports and the destructor takes as nothing to remove.
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
  }
  ~PrivateCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::filesystem::path file() const { return dir_ / "program.xml"; }

 private:
  std::filesystem::path dir_;
};

// Asks for one byte more than the limit, so a file of exactly the limit passes and a longer one
// shows itself without being read whole. This holds even if the file grows after its size was
// checked.
std::optional<std::string> ReadBounded(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(kMaxListingFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxListingFileBytes) return std::nullopt;
  return data;
}

}  // namespace

ImportResult ListingImport::CheckLinkedFile(const std::filesystem::path& path) {
  ImportResult res;
  auto say = [&](std::string m) {
    res.messages.push_back(std::move(m));
    return res;
  };
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return say("The program information file cannot be read.");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxListingFileBytes) return say("The program information file is too large.");
  auto raw = ReadBounded(path);
  if (!raw) return say("The program information file cannot be read.");

  // Lives until the function returns, so the decrypted text is removed on every path out, early
  // refusals included.
  PrivateCopy copy;
  if (!copy.ok()) return say("The program information file cannot be read.");
  {
    // The inner block closes the stream, so that the data is flushed before the decryptor opens
    // the file by its path.
    std::ofstream out(copy.file(), std::ios::binary);
    out.write(raw->data(), static_cast<std::streamsize>(raw->size()));
    if (!out) return say("The program information file cannot be read.");
  }
  if (!decryptor_) return say("No decryption of program information files is set up.");
  std::string error;
  if (!decryptor_->Decrypt(copy.file(), &error)) return say(error);
  auto plain = ReadBounded(copy.file());
  if (!plain) return say("load failed: the file is too large");
  auto info = ParseProgramInfo(*plain, &error);
  if (!info) return say(error);

  const bool known_mode = info->tv_mode == "analog" || info->tv_mode == "digital" || info->tv_mode == "cable" ||
                          info->tv_mode == "digital_cable";
  std::optional<ListingChannel> ch;
  std::optional<TDateTime> start, end;
  if (known_mode) {
    // Checked while the file is still there: a file with bad values stays.
    ch = ChannelOf(*info);
    if (!ch) return say("The channel of the program information file is out of range.");
    start = UtcToLocal(info->start_date, info->start_time);
    end = UtcToLocal(info->end_date, info->end_time);
    if (!start || !end || *end <= *start) return say("The program information file holds an impossible date.");
  }
  // From here on the file is used up: a missing device or a refused reservation no longer keeps it
  // for another try. A failed removal is ignored and the import goes on.
  std::filesystem::remove(path, ec);
  res.read = true;
  if (!known_mode) return res;  // another root or mode: nothing imported, no message

  const std::string title = CleanTitle(info->title);
  if (info->record) {
    const int32_t device = RecordingDevice(ch->code, res.messages);
    if (device == -1) return say(kMsgOtherInput);
    const std::string channel_name = info->station.empty() ? ch->name : info->station;
    // The end is passed before the start, and swapping the two would still compile.
    const Refusal r = db_.AddTrayReservation(device, ch->code, channel_name, title, ch->program_number, *end, *start);
    if (r != Refusal::kNone) return say(RefusalText(r));
    res.reserved = true;
    viewer_.PostToViewer(WM_TRAY_SYSTEM_MODE, 0, 0);
  } else {
    // Dereferenced without a check because MakeViewCommand fails only on the channel and times
    // already accepted above.
    const std::string text = *MakeViewCommand(*info);
    // A running viewer gets the command as copied data. Otherwise one is started with the same
    // text behind "#V#" as its argument.
    res.viewed = viewer_.ViewerRunning() ? viewer_.CopyDataToViewer(WM_HDTV_PROGRAM_VIEW, text)
                                         : viewer_.StartViewer({"#V#" + text});
  }
  return res;
}

}  // namespace vantra::tray
