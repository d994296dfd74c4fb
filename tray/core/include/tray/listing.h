// Program information files of the web listing service: a programme to record
// ("tv-program-info") or a channel to watch ("tv-viewer-info"). The file is outside input:
// the path must name a readable regular file under a size cap; the service's decryption
// library (a setting, loaded by absolute path) works on a private copy, never on the user's
// file; the XML is read without network, DTD loading or entity expansion, with depth and size
// capped, every element and attribute walked; dates and channel numbers are checked before a
// code or view text is built. A file that was read is deleted; one that could not be read
// stays and the reason is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/chooser.h"
#include "tray/database.h"
#include "tray/links.h"

namespace vantra::tray {

inline constexpr size_t kMaxListingFileBytes = 1 << 20;
inline constexpr int kMaxListingDepth = 32;

struct ProgramInfo {
  bool record = false;  // "tv-program-info"
  std::string repeat = "once";
  std::string version, station, tv_mode, title, description, start_date, start_time, end_date, end_time, duration,
      rf_channel, stream_number, psip_major, psip_minor;
};

// Reads a decrypted document. Nullopt with `error` for text that is not a well-formed
// document of one of the two roots, too deep or too large.
std::optional<ProgramInfo> ParseProgramInfo(std::string_view xml, std::string* error);

// "yyyymmdd" and "hh?nn" in UTC to a local date-time through the time-zone database (the
// offset in force on that date). Nullopt for anything that is not a real date and time.
std::optional<TDateTime> UtcToLocal(std::string_view date, std::string_view time);

bool HasSpecialChars(std::string_view text);
// ":" becomes "-", "'" a blank, and the characters \ / * ? " < > | [ ^ & are removed.
std::string CleanTitle(std::string_view title);

// A record's channel: the code, programme number and channel name by its mode. Nullopt for
// another mode or numbers out of range (a channel 1..999, a minor number 0..99).
struct ListingChannel {
  int code = 0, program_number = 0;
  std::string name;
  bool cable = false;
};
std::optional<ListingChannel> ChannelOf(const ProgramInfo& info);
// The viewer's view text: "A"/"C", the channel code "%04d", the minor "%02d", start "mmdd",
// start "hhnn", end "hhnn" and the title.
std::optional<std::string> MakeViewCommand(const ProgramInfo& info);

// The service's decryption: a library named by the settings, loaded by absolute path from
// the tray's folder, called on a private copy.
class IDecryptor {
 public:
  virtual ~IDecryptor() = default;
  // Turns the file at `copy` into the plain document; false with `error` set.
  virtual bool Decrypt(const std::filesystem::path& copy, std::string* error) = 0;
};

class LibraryDecryptor final : public IDecryptor {
 public:
  // Settings of the Data key: "ListingDecryptLibrary" (file name in `folder`),
  // "ListingDecryptEntry", "ListingDecryptKey" (32 printable characters) and
  // "ListingDecryptNumber". No value is built in.
  explicit LibraryDecryptor(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool Decrypt(const std::filesystem::path& copy, std::string* error) override;

 private:
  std::filesystem::path folder_;
};

inline constexpr const char* kMsgNoDeviceInfo = "Please execute VantraHDTV for get device info";  // 311
inline constexpr const char* kMsgOtherInput = "The InputSource of recording is different";      // 314

struct ImportResult {
  bool read = false;                  // the document was read (and the file deleted)
  bool reserved = false, viewed = false;
  std::vector<std::string> messages;  // for the user, in order
};

class ListingImport {
 public:
  // `run_chooser` shows the chooser modally and returns whether it closed with OK.
  ListingImport(TrayDatabase& db, IViewerLink& viewer, IDecryptor* decryptor,
                std::function<bool(DeviceChooser&)> run_chooser)
      : db_(db), viewer_(viewer), decryptor_(decryptor), run_chooser_(std::move(run_chooser)) {}

  ImportResult CheckLinkedFile(const std::filesystem::path& path);
  // The UI number of the device to record a channel code on, -1 when none (`messages` gets
  // why).
  int32_t RecordingDevice(int channel_code, std::vector<std::string>& messages);

 private:
  TrayDatabase& db_;
  IViewerLink& viewer_;
  IDecryptor* decryptor_;
  std::function<bool(DeviceChooser&)> run_chooser_;
};

}  // namespace vantra::tray
