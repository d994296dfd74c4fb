// vantra-pack FOLDER OUTPUT: builds a resource pack (win/pack.h) from a folder:
//   strings/<language>.txt   lines "ID=text" ("en.txt", "de.txt", "ko.txt"...; escapes n, t
//                            and backslash after a backslash; empty lines and lines starting with '#' skipped)
//   rcdata/<NAME>.*          RCDATA by name (the file name without its extension)
//   jpeg/<NAME>.*            type 24 (JPEG) by name
//   bitmap/<NAME>.bmp        BITMAP by name (the whole .bmp file)
//   version.txt              "major.minor.build.revision"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "win/module.h"
#include "win/pack.h"

namespace fs = std::filesystem;
using win::pack::Entry;

namespace {

// Marked noreturn so that callers can use it as the last step of a failed check and carry on
// without an else branch.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vantra-pack: %s\n", why.c_str());
  std::exit(1);
}

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, so the pack's entry order does not depend on how the file system lists a folder. The
// error_code overloads turn a missing folder into an empty list, which makes every subfolder
// optional.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

void add_strings(const fs::path& file, std::vector<Entry>& out) {
  // The file name is the only source of the language: "de.txt" is looked up as "de", and a result
  // of 0 means that the code is unknown.
  const WORD lang = win::pack::language_from_code(file.stem().string());
  if (!lang) die(file.string() + ": unknown language \"" + file.stem().string() + "\"");
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Files with CRLF line ends would otherwise carry a carriage return into each text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    char* end = nullptr;
    const unsigned long id = std::strtoul(line.c_str(), &end, 10);
    // The number must end exactly at the first '='. "12=Hi" passes with end and eq both at index
    // 2, while "12 =Hi" fails because parsing stops at the space. "=Hi" needs the eq == 0 test,
    // since strtoul then consumes nothing and end also matches.
    if (eq == std::string::npos || end != line.c_str() + eq || eq == 0 || id > 0xFFFF)
      die(file.string() + ":" + std::to_string(n) + ": expected ID=text");
    std::string text;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        text += line[i];
        continue;
      }
      const char c = line[++i];
      // Any character other than n or t stands for itself, which is how a doubled backslash gives
      // a single one.
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    // Strings are found by number, so the name stays empty. The text is stored without a
    // terminating zero.
    out.push_back(Entry{win::pack::kString, lang, static_cast<uint32_t>(id), {}, {text.begin(), text.end()}});
  }
}

Entry version_entry(const fs::path& file) {
  std::ifstream in(file);
  unsigned v[4] = {};
  char dot;
  if (!(in >> v[0] >> dot >> v[1] >> dot >> v[2] >> dot >> v[3]) || v[0] > 0xFFFF || v[1] > 0xFFFF || v[2] > 0xFFFF ||
      v[3] > 0xFFFF)
    die(file.string() + ": expected major.minor.build.revision");
  VS_FIXEDFILEINFO info{};
  info.dwSignature = 0xFEEF04BD;
  info.dwStrucVersion = 0x00010000;
  info.dwFileVersionMS = info.dwProductVersionMS = v[0] << 16 | v[1];
  info.dwFileVersionLS = info.dwProductVersionLS = v[2] << 16 | v[3];
  info.dwFileOS = 0x40004;
  info.dwFileType = 2;
  Entry e{win::pack::kVersionType, 0, 1, {}, std::vector<uint8_t>(sizeof info)};
  std::memcpy(e.data.data(), &info, sizeof info);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: vantra-pack FOLDER OUTPUT");
  const fs::path dir = argv[1];
  std::vector<Entry> entries;
  for (const fs::path& f : files_in(dir / "strings")) add_strings(f, entries);
  const struct {
    const char* folder;
    uint32_t type;
  } kNamed[] = {{"rcdata", win::pack::kRcData}, {"jpeg", win::pack::kJpeg}, {"bitmap", win::pack::kBitmap}};
  for (auto& k : kNamed)
    for (const fs::path& f : files_in(dir / k.folder)) {
      const std::string name = f.stem().string();
      if (name.size() > 0xFFFF) die(f.string() + ": name too long");
      // These entries are the reverse of strings: the name identifies them, and language and
      // number stay 0.
      entries.push_back(Entry{k.type, 0, 0, name, slurp(f)});
    }
  if (fs::exists(dir / "version.txt")) entries.push_back(version_entry(dir / "version.txt"));
  const auto bytes = win::pack::write(entries);
  if (bytes.size() > win::pack::kMaxPackBytes) die("pack too large");
  // The pack goes to a temporary file beside the target and is renamed at the end, so a failed
  // write leaves an earlier output in place. The inner scope closes the stream before the rename.
  const fs::path tmp = fs::path(argv[2]).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
