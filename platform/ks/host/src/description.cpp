#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ks/host.h"

#include "drvpackage/package.h"
#include "hw/analog.h"

namespace ks::host {
namespace {

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(uint8_t(s[a]))) ++a;
  while (b > a && std::isspace(uint8_t(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(uint8_t(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool number(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && std::isxdigit(uint8_t(c)))
      d = std::tolower(uint8_t(c)) - 'a' + 10;
    else
      return false;
    v = v * (hex ? 16 : 10) + uint64_t(d);
    if (v > max) return false;
  }
  *out = v;
  return true;
}

}  // namespace

std::vector<BoardDescription> parse_descriptions(const std::string& text, const std::string& name) {
  std::vector<BoardDescription> out;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  auto fail = [&](const std::string& what) {
    throw DescriptionError(name + ":" + std::to_string(line) + ": " + what);
  };
  auto finish = [&] {
    if (out.empty()) return;
    BoardDescription& b = out.back();
    const int here = line;
    line = b.line;  // errors of a whole board name its block
    if (b.model.empty()) fail("board without \"model\"");
    if (b.driver.empty() && !b.service.empty()) fail("\"service\" without \"driver\"");
    line = here;
    if (b.service.empty()) b.service = b.driver;
    if (b.name.empty()) b.name = b.model;
  };
  while (std::getline(in, raw)) {
    ++line;
    if (raw.size() > 1024) fail("line longer than 1024 characters");
    const size_t hash = raw.find('#');
    std::string l = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (l.empty()) continue;
    if (l == "[board]") {
      finish();
      if (out.size() >= 16) fail("more than 16 boards");
      out.emplace_back();
      out.back().line = line;
      continue;
    }
    if (l.front() == '[') fail("unknown section " + l);
    const size_t eq = l.find('=');
    if (eq == std::string::npos) fail("expected key = value");
    if (out.empty()) fail("key outside a [board] block");
    const std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
    BoardDescription& b = out.back();
    uint64_t n = 0;
    if (key == "name") {
      if (value.empty() || value.size() > 80) fail("name must have 1 to 80 characters");
      b.name = value;
    } else if (key == "model" || key == "driver" || key == "service") {
      if (!plain_name(value)) fail(key + " must be a plain name (letters, digits, - _ .)");
      (key == "model" ? b.model : key == "driver" ? b.driver : b.service) = value;
    } else if (key == "bus") {
      if (!number(value, 255, &n)) fail("bus must be 0 to 255");
      b.bus = int(n);
    } else if (key == "device") {
      if (!number(value, 31, &n)) fail("device must be 0 to 31");
      b.device = int(n);
    } else if (key == "scenario") {
      if (value.empty()) fail("scenario must name \"default\" or a file");
      b.scenario = value;
    } else if (key.rfind("data.", 0) == 0) {
      const std::string v = key.substr(5);
      // "Sub\\Name" names a value of one subkey of DriverData (a crossbar pin's settings).
      const size_t cut = v.find('\\');
      const bool named =
          cut == std::string::npos ? plain_name(v) : plain_name(v.substr(0, cut)) && plain_name(v.substr(cut + 1));
      if (v.empty() || v.size() > 64 || !named) fail("bad DriverData value name \"" + v + "\"");
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        b.driverData.push_back(seed_string(v, value.substr(1, value.size() - 2)));
      } else {
        if (!number(value, 0xFFFFFFFFull, &n)) fail("DriverData value " + v + " must be a DWORD or a quoted text");
        b.driverData.push_back(seed_dword(v, DWORD(n)));
      }
    } else if (key.rfind("jack.", 0) == 0) {
      if (!number(key.substr(5), 7, &n) || key.size() != 6) fail("jack must be jack.0 to jack.7");
      if (value.size() < 3 || value.front() != '"' || value.back() != '"' ||
          !hw::parse_programme(value.substr(1, value.size() - 2)))
        fail("jack programme must be a quoted line standard and sound, as \"pal-bg stereo\" (and pcm=FILE, a readable "
             "raw 16-bit stereo file)");
      b.jacks.push_back({int(n), value.substr(1, value.size() - 2)});
    } else if (key.rfind("category.", 0) == 0) {
      const auto id = guid_from_string(key.substr(9));
      if (!id) fail("bad media category \"" + key.substr(9) + "\"");
      if (value.size() < 3 || value.size() > 258 || value.front() != '"' || value.back() != '"')
        fail("media category name must be a quoted text of 1 to 256 characters");
      b.mediaCategories.push_back({*id, value.substr(1, value.size() - 2)});
    } else if (key == "port") {
      if (!number(value, 127, &n) || n == 0) fail("port must be a USB hub address, 1 to 127");
      b.port = int(n);
    } else if (key.rfind("hardware.", 0) == 0) {
      const std::string v = key.substr(9);
      if (v.empty() || v.size() > 64 || !plain_name(v)) fail("bad hardware value name \"" + v + "\"");
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        b.hardwareValues.push_back(seed_string(v, value.substr(1, value.size() - 2)));
      } else {
        if (!number(value, 0xFFFFFFFFull, &n)) fail("hardware value " + v + " must be a DWORD or a quoted text");
        b.hardwareValues.push_back(seed_dword(v, DWORD(n)));
      }
      if (b.hardwareValues.size() > 64) fail("more than 64 hardware values");
    } else if (key.rfind("service.", 0) == 0) {
      const std::string v = key.substr(8);
      if (v.empty() || v.size() > 64 || !plain_name(v)) fail("bad service value name \"" + v + "\"");
      if (!number(value, 0xFFFFFFFFull, &n)) fail("service value " + v + " must be a DWORD");
      b.serviceValues.push_back(seed_dword(v, DWORD(n)));
    } else {
      fail("unknown key \"" + key + "\"");
    }
  }
  finish();
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      line = out[i].line;
      if (out[i].port && out[i].port == out[j].port) fail("port " + std::to_string(out[i].port) + " is taken");
      if (!out[i].port && !out[j].port && out[i].bus == out[j].bus && out[i].device == out[j].device)
        fail("slot " + std::to_string(out[i].bus) + ":" + std::to_string(out[i].device) + " is taken");
    }
  return out;
}

std::vector<BoardDescription> read_descriptions(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw DescriptionError(path + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.size() > (1u << 20)) throw DescriptionError(path + ": larger than 1 MiB");
  auto boards = parse_descriptions(text, path);
  // A scenario file named by a relative path lies beside the description.
  for (auto& b : boards)
    if (b.scenario != "default" && std::filesystem::path(b.scenario).is_relative())
      b.scenario = (std::filesystem::path(path).parent_path() / b.scenario).lexically_normal().string();
  return boards;
}

std::string default_package_folder() { return VANTRA_DRIVER_PACKAGES; }

bool take_package_driver_half(BoardDescription& board, const std::vector<std::string>& hardwareIds,
                              const std::string& folder) {
  if (!board.driver.empty() || folder.empty()) return false;
  // The folder's install files in name order, each read bounded; those refused serve nothing.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file(ec) && (ext == ".inf" || ext == ".INF")) files.push_back(it->path());
    if (files.size() > 256) break;  // a driver folder holds a few packages
  }
  std::sort(files.begin(), files.end());
  // Where packages serve the same ids, the one the driver installer's list file names goes
  // first, as the installer binds it: the list sits two levels up, in the program folder
  // (<program folder>/drivers/<platform folder>/<install file>).
  std::vector<std::string> listed;
  if (const auto list = drivinst::IniFile::Load(std::filesystem::path(folder).parent_path().parent_path() / "Drivinst.inf"))
    for (const auto& section : list->Sections())
      for (const auto& [key, value] : list->Entries(section))
        if (drivinst::IniFile::Fold(key).rfind("inffile", 0) == 0) listed.push_back(drivinst::IniFile::Fold(value));
  const auto named = [&](const std::filesystem::path& f) {
    return std::find(listed.begin(), listed.end(), drivinst::IniFile::Fold(f.filename().string())) != listed.end();
  };
  std::stable_partition(files.begin(), files.end(), named);
  std::vector<drivinst::DriverPackage> packages;
  for (const auto& f : files) {
    const auto ini = drivinst::IniFile::Load(f);
    if (!ini) continue;
    auto p = drivinst::ReadPackage(*ini, nullptr);
    // The host loads "<driver>.so" from its driver folder: a package's module must be one.
    if (!p || p->module.size() <= 3 || p->module.compare(p->module.size() - 3, 3, ".so") != 0 ||
        !plain_name(p->module.substr(0, p->module.size() - 3)) || !plain_name(p->service))
      continue;
    packages.push_back(std::move(*p));
  }
  const drivinst::DriverPackage* serving = nullptr;
  for (const auto& id : hardwareIds) {
    for (const auto& p : packages)
      if (p.Serves(id)) {
        serving = &p;
        break;
      }
    if (serving) break;
  }
  if (!serving) return false;
  const auto seeds = [](const std::vector<drivinst::PackageSeed>& from) {
    std::vector<SeedValue> out;
    for (const auto& s : from) out.push_back(s.is_dword ? seed_dword(s.name, s.dword) : seed_string(s.name, s.text));
    return out;
  };
  board.driver = serving->module.substr(0, serving->module.size() - 3);
  board.service = serving->service;
  // The package's seeds first: a board's own value of the same name is written after it.
  std::vector<SeedValue> data = seeds(serving->driver_data);
  data.insert(data.end(), board.driverData.begin(), board.driverData.end());
  board.driverData = std::move(data);
  board.serviceValues = seeds(serving->service_values);
  board.hardwareValues = seeds(serving->hardware_values);
  board.mediaCategories.clear();
  for (const auto& [id, name] : serving->media_categories)
    if (const auto g = guid_from_string(id)) board.mediaCategories.push_back({*g, name});
  board.interfaceNames.clear();
  for (const auto& [id, name] : serving->interface_names)
    if (const auto g = guid_from_string(id)) board.interfaceNames.push_back({*g, name});
  board.lowerFilters.clear();
  for (const auto& f : serving->lower_filters)
    if (plain_name(f)) board.lowerFilters.push_back(f);
  board.children = serving->child_ids;
  board.childInterfaces.clear();
  for (const auto& id : serving->child_interfaces)
    if (const auto g = guid_from_string(id)) board.childInterfaces.push_back(*g);
  return true;
}

}  // namespace ks::host
