/*
 * Installs and uninstalls the suite around one Manifest, which serves as the undo record. An
 * install takes a registry snapshot, puts the files in place, runs the registration and driver
 * programs, then takes a second snapshot and records the difference. If a step fails, the manifest
 * gathered so far goes to the same Remove that an uninstall uses. The manifest reaches the disk as
 * the last step, and its presence marks a folder as installed. Uninstall checks that file before
 * it removes anything and deletes it once Remove has succeeded, so a failed run can be repeated.
 */
#include "setup/setup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "drivinst/drivinst.h"
#include "registry/reg_key.h"
#include "registry/regfile.h"
#include "win/files.h"

// POSIX leaves this declaration to the program; RunProgram hands it on so that children get this
// process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace setup {
namespace {

// Parse compares the first line with this text exactly, so changing it makes the manifests of
// existing installs unreadable to uninstall.
constexpr const char* kHeader = "vantra-setup manifest 1";
// 64 MiB, checked before Uninstall reads the whole file into memory.
constexpr std::uintmax_t kMaxManifestBytes = 64u << 20;

// The cast matters: tolower is undefined for a negative char, which bytes above 0x7F can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Any root other than HKLM comes out as HKCU, so pass just these two; ParseRoot and TakeSnapshot
// produce no others.
const char* RootName(HKEY root) { return root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU"; }

// The inverse of RootName, case-sensitive; an unknown name leaves *root as it was.
bool ParseRoot(const std::string& s, HKEY* root) {
  if (s == "HKLM") *root = HKEY_LOCAL_MACHINE;
  else if (s == "HKCU") *root = HKEY_CURRENT_USER;
  else return false;
  return true;
}

// Two digits a byte, high half first: {0x0A, 0xFF} gives "0aff", and no data gives an empty
// string, which Unhex turns back into no data.
std::string Hex(const std::vector<uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Takes digits of either case. An odd length is refused before *out is touched, but a bad digit
// leaves the bytes read so far in it, so use *out only after true.
bool Unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    // The shift binds tighter than the or: "af" gives 10 << 4 | 15, which is 175.
    out->push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return true;
}

// A name from the manifest below the program folder: relative, no "." or ".." parts.
bool IsInsideName(const std::string& rel) {
  // Joining an absolute name to the program folder with "/" would drop the folder and give the
  // name alone.
  if (rel.empty() || rel.front() == '/') return false;
  for (const auto& part : fs::path(rel)) {
    // A trailing slash shows up as an empty last part, so "bin/" is refused as well as "bin/../x".
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return true;
}

// Tabs part the fields of a manifest line and line breaks end it, so a name holding either could
// not be read back by Parse.
bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
}

// Keeps empty fields, which Parse counts on: "value", a root, a path and an empty name still make
// four. The result has at least one field even for an empty line.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t cut = line.find('\t', start);
    f.push_back(line.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return f;
}

// {"A", "B"} gives A\B; an empty list gives an empty path, which stands for the root key itself.
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "\\") + p;
  return s;
}

// Counts the separators: A gives 0 and A\B\C gives 2. Remove sorts by this to reach subkeys before
// their parents.
size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '\\')); }

// Runs a program and waits for it; its exit code, -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings of `argv`, which outlive the call; posix_spawn wants the
  // list closed by a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first entry must be a path to the program. The child
  // shares this process's output streams.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves one install or one uninstall. Install fills m_ as it goes, while Uninstall works on a
// manifest parsed from disk and leaves m_ alone.
class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}

  int Install();
  int Uninstall();

 private:
  bool CopyTree(const fs::path& from, const std::string& rel, const std::set<std::string>& skip);
  bool MakeDir(const std::string& rel);
  bool RecordRegistry(const Snapshot& before);
  // Runs the installed Drivinst with `args` and reports its overall "Welcome"; true when it
  // is 1 (every listed driver done).
  bool RunDrivinst(const fs::path& folder, const std::string& args);
  // Removes what `m` lists; kept (non-empty) keys and folders are listed on `out`. False when
  // something listed could not be removed.
  bool Remove(const Manifest& m, bool report);
  // The result is false in every case, so a caller can report and fail in one statement: `return
  // Fail(...)` or `ok = Fail(...)`.
  bool Fail(const std::string& why) {
    std::fprintf(stderr, "vantra-setup: %s\n", why.c_str());
    return false;
  }

  // A reference, so the caller's Options must outlive the session.
  const Options& o_;
  // Entries are added as things are made, so that a rollback has a list of what to undo.
  Manifest m_;
};

// A folder that exists already is accepted but not recorded, so uninstall will not remove it.
// symlink_status does not follow links, so a link to a folder is not accepted as one and the
// install fails. One level is made at a time; the parent must exist.
bool Session::MakeDir(const std::string& rel) {
  std::error_code ec;
  const fs::path p = m_.folder / rel;
  if (fs::is_directory(fs::symlink_status(p, ec))) return true;
  if (!fs::create_directory(p, ec) || ec) return Fail("cannot make " + p.string() + ": " + ec.message());
  m_.dirs.push_back(rel);
  return true;
}

// Mirrors `from` at `rel` below the program folder, recording each folder and file once it is
// made. A source folder that does not exist counts as success. `skip` applies to the top level
// only, since the recursion passes an empty set.
bool Session::CopyTree(const fs::path& from, const std::string& rel, const std::set<std::string>& skip) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return true;
  if (!MakeDir(rel)) return false;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(from, ec)) entries.push_back(e);
  if (ec) return Fail("cannot read " + from.string() + ": " + ec.message());
  // Directory order is unspecified; sorting makes the copying and the manifest come out in the
  // same order each time.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string child = rel + "/" + name;
    if (skip.count(name)) continue;
    if (HasControl(name)) return Fail("a file name with a tab or line break: " + e.path().string());
    const fs::path to = m_.folder / child;
    // The link itself is examined, so a link to a folder is copied as a link further down and not
    // descended into, which also rules out endless loops.
    const auto st = e.symlink_status(ec);
    if (fs::is_directory(st)) {
      if (!CopyTree(e.path(), child, {})) return false;
      continue;
    }
    // Sockets, pipes and devices are passed over without an error.
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
    // A file already there is someone else's: it is neither overwritten nor taken over.
    if (fs::exists(fs::symlink_status(to, ec))) return Fail(to.string() + " exists already; not overwritten");
    if (fs::is_symlink(st)) {
      fs::copy_symlink(e.path(), to, ec);
    } else {
      // A hard link where the build shares the file system (no second copy of the build),
      // else a copy.
      fs::create_hard_link(e.path(), to, ec);
      // The fallback reuses `ec`, so a failed hard link is forgotten when the copy succeeds, and
      // the check below judges the copy alone.
      if (ec) fs::copy_file(e.path(), to, fs::copy_options::none, ec);
    }
    if (ec) return Fail("cannot copy " + e.path().string() + ": " + ec.message());
    // Recorded only after success, so the rollback does not delete a file that made the copy stop
    // because it was there before.
    m_.files.push_back(child);
  }
  return true;
}

// Finds out what the registration, the setup values and Drivinst wrote by comparing the registry
// with `before`, so none of them has to report its own writes. New keys go to m_.keys, and new or
// changed values to m_.values.
bool Session::RecordRegistry(const Snapshot& before) {
  Snapshot after;
  std::string error;
  if (!TakeSnapshot(&after, &error)) return Fail("cannot read the registry: " + error);
  for (const auto& [full, key] : after.keys) {
    const Snapshot::KeyEntry* old = before.Find(full);
    // An empty path is the root itself, which an install cannot have made.
    if (!old && !key.path.empty()) m_.keys.push_back({key.root, key.path});
    for (const auto& [name, value] : key.values) {
      if (HasControl(name) || HasControl(key.path)) return Fail("a registry name with a tab or line break under " + key.path);
      Manifest::Value v{key.root, key.path, name, false, {}};
      if (old) {
        auto it = std::find_if(old->values.begin(), old->values.end(),
                               [&](const auto& o) { return Lower(o.first) == Lower(name); });
        if (it != old->values.end()) {
          // Equal means the same type and the same bytes. A value that went from 1 to 2 is
          // recorded with 1 as its old data; one that was absent gets no old data and is deleted
          // on removal.
          if (it->second == value) continue;
          v.had_old = true;
          v.old = it->second;
        }
      }
      m_.values.push_back(std::move(v));
    }
  }
  return true;
}

// The program folder as an absolute plain path without a trailing separator.
fs::path FolderOf(const Options& o) {
  std::error_code ec;
  // "/a/x/../b/" becomes "/a/b/" here, and the next line drops the trailing separator. Install
  // stores this form and Uninstall compares against it, so both must get their folder from here.
  fs::path folder = fs::absolute(o.folder.empty() ? DefaultFolder() : o.folder, ec).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder;
}

// The checks up to the first snapshot return directly, as nothing has been changed yet. After it,
// failures only clear `ok`, so that they all reach the rollback at the end.
int Session::Install() {
  m_.folder = FolderOf(o_);
  std::error_code ec;
  const fs::path manifest_file = m_.folder / kManifestName;
  if (fs::exists(manifest_file, ec)) {
    Fail("the suite is installed in " + m_.folder.string() + " already; uninstall it first");
    return 1;
  }
  if (!fs::is_regular_file(o_.from / "bin" / "vantra-register", ec)) {
    Fail(o_.from.string() + " is not a build of the suite (no bin/vantra-register)");
    return 1;
  }
  if (HasControl(m_.folder.string())) {
    Fail("the program folder's name has a tab or line break");
    return 1;
  }
  // Must come before the first change: whatever differs from this snapshot later is taken as the
  // install's work.
  Snapshot before;
  std::string error;
  if (!TakeSnapshot(&before, &error)) {
    Fail("cannot read the registry: " + error);
    return 1;
  }
  bool ok = true;
  if (!fs::is_directory(m_.folder, ec)) {
    // Parent folders made here are not recorded; only the last folder counts as made and can go
    // again on uninstall.
    if (!fs::is_directory(m_.folder.parent_path(), ec)) fs::create_directories(m_.folder.parent_path(), ec);
    ok = fs::create_directory(m_.folder, ec) && !ec;
    if (!ok) Fail("cannot make " + m_.folder.string() + ": " + ec.message());
    m_.made_folder = ok;
  }
  // Test fixtures of the build are never installed.
  std::set<std::string> fixtures;
  for (const auto& e : fs::directory_iterator(o_.from / "test-plugins", ec)) fixtures.insert(e.path().filename().string());
  // A build without test-plugins leaves an error in `ec`, which is no failure of the install.
  ec.clear();
  for (const char* sub : {"bin", "lib", "plugins"}) {
    if (ok) ok = CopyTree(o_.from / sub, sub, std::string(sub) == "plugins" ? fixtures : std::set<std::string>{});
  }
  const fs::path bin = m_.folder / "bin";
  // The installed copies are registered with the installed program, so the command names paths in
  // the program folder and not in the build.
  if (ok && fs::is_directory(m_.folder / "plugins", ec)) {
    int rc = RunProgram({(bin / "vantra-register").string(), "--all", (m_.folder / "plugins").string()});
    if (rc != 0) ok = Fail("registering the plug-ins failed (vantra-register exit " + std::to_string(rc) + ")");
  }
  if (ok) {
    using vantra::registry::RegKey;
    const std::string dir = bin.string();
    // The first write that fails stops the rest. Overwritten data needs no saving here, since
    // RecordRegistry takes it from the first snapshot.
    ok = RegKey(HKEY_CURRENT_USER, kViewerDataKey, true).WriteString("SetupDir", dir) &&
         RegKey(HKEY_CURRENT_USER, kRemoteKey, true).WriteString("RemoteSetupDir", dir) &&
         RegKey(HKEY_LOCAL_MACHINE, kMachineKey, true).WriteString("SetupDir", dir);
    if (!ok) Fail("cannot write the setup values: " + vantra::registry::last_error());
  }
  // The drivers, when the build lists any; the driver store is the suite's once it made it.
  const fs::path store = win::vantra_home() / "DriverStore";
  // Has to be asked before Drivinst runs, or a store it makes could not be told from one that was
  // there already.
  const bool had_store = fs::exists(fs::symlink_status(store, ec));
  if (ok && fs::is_regular_file(bin / drivinst::kListFileName, ec) && fs::is_regular_file(bin / "Drivinst", ec)) {
    // Set before the run, so that a rollback also calls Drivinst with "/r" when only some of the
    // drivers went in.
    m_.drivers = true;
    if (!RunDrivinst(m_.folder, "")) ok = Fail("the drivers could not be installed");
  }
  if (!had_store && fs::is_directory(store, ec)) m_.store = store;
  // The registry is compared even after a failure, so that a rollback takes back what the
  // registration wrote.
  if (!RecordRegistry(before)) ok = false;
  // Written after RecordRegistry, because the registry entries are not in m_ until then.
  if (ok) {
    std::ofstream f(manifest_file, std::ios::binary | std::ios::trunc);
    f << m_.Serialize();
    f.close();
    // Tested after close, so that data which could not be flushed counts as a failure too.
    if (!f) ok = Fail("cannot write " + manifest_file.string());
  }
  if (!ok) {
    Remove(m_, false);
    fs::remove(manifest_file, ec);
    // fs::remove takes only an empty folder, so one that still holds something stays.
    if (m_.made_folder) fs::remove(m_.folder, ec);
    std::fprintf(stderr, "vantra-setup: install failed; what it had done is undone\n");
    return 1;
  }
  std::fprintf(o_.out, "installed %zu files in %s; %zu registry keys and %zu values written\n", m_.files.size(),
               m_.folder.string().c_str(), m_.keys.size(), m_.values.size());
  return 0;
}

// The verdict comes from the "Welcome" value read after the program has ended; the exit code is
// only printed. With empty `args` no argument is passed at all.
bool Session::RunDrivinst(const fs::path& folder, const std::string& args) {
  std::vector<std::string> argv{(folder / "bin" / "Drivinst").string()};
  if (!args.empty()) argv.push_back(args);
  const int rc = RunProgram(argv);
  const auto welcome = vantra::registry::RegKey(HKEY_CURRENT_USER, drivinst::kSetupKey, false).ReadDword("Welcome");
  std::fprintf(o_.out, "drivers: Drivinst%s%s exit %d, Welcome %s\n", args.empty() ? "" : " ", args.c_str(), rc,
               welcome ? std::to_string(*welcome).c_str() : "missing");
  // A missing value compares unequal to 1 and so counts as failure.
  return welcome == 1u;
}

// Works in a fixed order: drivers, files, values, keys, folders, driver store. A failure clears
// `ok` but the rest still goes on, and things already gone are skipped, so a second run can finish
// the work. `report` is off for a rollback and on for an uninstall.
bool Session::Remove(const Manifest& m, bool report) {
  using vantra::registry::RegKey;
  bool ok = true;
  std::error_code ec;
  // The drivers go first, while their list file and installer are still there.
  if (m.drivers && fs::is_regular_file(m.folder / "bin" / "Drivinst", ec) &&
      fs::is_regular_file(m.folder / "bin" / drivinst::kListFileName, ec) && !RunDrivinst(m.folder, "/r"))
    ok = Fail("the drivers could not all be removed");
  std::set<std::string> ours;
  for (const auto& f : m.files) {
    ours.insert(f);
    const fs::path p = m.folder / f;
    // Looks at the link and not its target, so a link whose target is gone is still removed.
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    // Removes just this name: the build keeps its own name for a hard-linked file, and a symbolic
    // link's target is not touched.
    if (!fs::remove(p, ec) || ec) ok = Fail("cannot remove " + p.string() + ": " + ec.message());
  }
  // Values go before keys, since a key that still holds a value is kept below.
  for (const auto& v : m.values) {
    RegKey k(v.root, v.path, false);
    if (!k.IsOpen()) continue;
    if (v.had_old) {
      // The old type and bytes go back whatever the value holds now.
      if (!k.WriteValue(v.name, v.old.type, v.old.data.data(), v.old.data.size()))
        ok = Fail("cannot restore " + std::string(RootName(v.root)) + "\\" + v.path + " \"" + v.name + "\"");
    } else if (k.ValueExists(v.name) && !k.DeleteValue(v.name)) {
      ok = Fail("cannot delete " + std::string(RootName(v.root)) + "\\" + v.path + " \"" + v.name + "\"");
    }
  }
  std::vector<Manifest::Key> keys = m.keys;
  // Deepest first, because a key with subkeys stays: A\B\C has depth 2 and goes before A\B with
  // depth 1.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return Depth(a.path) > Depth(b.path); });
  for (const auto& key : keys) {
    RegKey k(key.root, key.path, false);
    if (!k.IsOpen()) continue;
    const std::string full = std::string(RootName(key.root)) + "\\" + key.path;
    auto names = k.GetValueNames();
    // The values the install made are gone by now, so a remaining name was written later or could
    // not be deleted. A key kept only for its subkeys prints no line.
    if (k.HasSubKeys() || !names.empty()) {
      // Written since the install (settings of the programs): stays.
      if (report && !names.empty()) {
        for (const auto& n : names) std::fprintf(o_.out, "kept: %s \"%s\"\n", full.c_str(), n.c_str());
      }
      continue;
    }
    k.CloseKey();
    if (!RegKey(key.root).DeleteKey(key.path)) ok = Fail("cannot delete " + full);
  }
  std::vector<std::string> dirs = m.dirs;
  auto parts = [](const std::string& rel) { return std::count(rel.begin(), rel.end(), '/'); };
  // The same order for folders, counted by slashes: "plugins/a" goes before "plugins", which may
  // then be empty.
  std::stable_sort(dirs.begin(), dirs.end(), [&](const auto& a, const auto& b) { return parts(a) > parts(b); });
  for (const auto& d : dirs) {
    const fs::path p = m.folder / d;
    if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
    if (fs::is_empty(p, ec)) {
      if (!fs::remove(p, ec) || ec) ok = Fail("cannot remove " + p.string() + ": " + ec.message());
      continue;
    }
    if (!report) continue;
    for (const auto& e : fs::directory_iterator(p, ec)) {
      // Folders of the manifest report their own leftovers.
      const std::string rel = d + "/" + e.path().filename().string();
      if (!std::count(m.dirs.begin(), m.dirs.end(), rel)) std::fprintf(o_.out, "kept: %s\n", e.path().string().c_str());
    }
  }
  // Recorded only when the store appeared during the install, so one that was there before is not
  // touched.
  if (!m.store.empty() && fs::is_directory(m.store, ec)) {
    if (fs::is_empty(m.store, ec)) fs::remove(m.store, ec);
    else if (report) std::fprintf(o_.out, "kept: %s (driver packages installed since)\n", m.store.string().c_str());
  }
  return ok;
}

// Size, syntax and folder name are all checked before a program is closed or a file removed, so a
// refused manifest changes nothing.
int Session::Uninstall() {
  const fs::path folder = FolderOf(o_);
  const fs::path file = folder / kManifestName;
  std::error_code ec;
  // Doubles as the test for an installation: without a manifest file_size sets `ec`.
  const auto size = fs::file_size(file, ec);
  if (ec) {
    Fail("no installation in " + folder.string() + " (" + file.string() + ": " + ec.message() + ")");
    return 1;
  }
  if (size > kMaxManifestBytes) {
    Fail(file.string() + " is too large to be a manifest");
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  // The extra brackets round the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Manifest m;
  std::string error;
  if (!Manifest::Parse(text, &m, &error)) {
    Fail(file.string() + ": " + error + "; nothing removed");
    return 1;
  }
  // A manifest moved or copied into another folder would otherwise remove things from the folder
  // it names.
  if (m.folder != folder) {
    Fail(file.string() + " names another folder (" + m.folder.string() + "); nothing removed");
    return 1;
  }
  // Comes after the checks, so that a refused uninstall leaves the programs running.
  if (o_.close_suite_programs) o_.close_suite_programs();
  bool ok = Remove(m, true);
  // After a failure the manifest stays for another try (what went already is skipped then).
  if (!ok) Fail("the manifest " + file.string() + " stays for another uninstall");
  else if (!fs::remove(file, ec) || ec) ok = Fail("cannot remove " + file.string() + ": " + ec.message());
  // The manifest file is deleted by now; while it was there, the folder could not have been empty.
  if (ok && m.made_folder) {
    if (fs::is_empty(folder, ec)) {
      fs::remove(folder, ec);
    } else {
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string rel = e.path().filename().string();
        // Folders of the manifest have listed their own leftovers in Remove.
        if (!std::count(m.dirs.begin(), m.dirs.end(), rel)) std::fprintf(o_.out, "kept: %s\n", e.path().string().c_str());
      }
    }
  }
  // The counts are those of the manifest, including entries that were already gone or were kept.
  std::fprintf(o_.out, "%s %zu files, %zu registry keys and %zu values of %s\n", ok ? "removed" : "removal failed for some of",
               m.files.size(), m.keys.size(), m.values.size(), folder.string().c_str());
  return ok ? 0 : 1;
}

}  // namespace

// Writes one entry a line, its kind first and its fields parted by tabs. Parse checks the kind
// together with the number of fields, so the two must change together.
std::string Manifest::Serialize() const {
  std::ostringstream s;
  s << kHeader << '\n' << "folder\t" << folder.string() << '\n' << "made-folder\t" << (made_folder ? 1 : 0) << '\n'
    << "drivers\t" << (drivers ? 1 : 0) << '\n';
  if (!store.empty()) s << "store\t" << store.string() << '\n';
  for (const auto& d : dirs) s << "dir\t" << d << '\n';
  for (const auto& f : files) s << "file\t" << f << '\n';
  for (const auto& k : keys) s << "key\t" << RootName(k.root) << '\t' << k.path << '\n';
  for (const auto& v : values) {
    s << (v.had_old ? "old\t" : "value\t") << RootName(v.root) << '\t' << v.path << '\t' << v.name;
    // The type is in hex: a REG_DWORD of 1 ends in "4", a tab and "01000000". std::dec puts the
    // stream back to decimal.
    if (v.had_old) s << '\t' << std::hex << v.old.type << std::dec << '\t' << Hex(v.old.data);
    s << '\n';
  }
  return s.str();
}

// Fills a local manifest and moves it to *out at the very end, so on failure *out is unchanged and
// *error names the line.
bool Manifest::Parse(const std::string& text, Manifest* out, std::string* error) {
  Manifest m;
  std::istringstream in(text);
  std::string line;
  size_t n = 0;
  bool have_folder = false;
  auto bad = [&](const std::string& why) {
    *error = "line " + std::to_string(n) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++n;
    if (n == 1) {
      if (line != kHeader) return bad("not a vantra-setup manifest");
      continue;
    }
    if (line.empty()) continue;
    const auto f = SplitTabs(line);
    const std::string& kind = f[0];
    if (kind == "folder" && f.size() == 2) {
      fs::path p(f[1]);
      // Refuses forms such as "/a/../b", which FolderOf does not produce either.
      if (!p.is_absolute() || p.lexically_normal() != p) return bad("the folder is not an absolute plain path");
      m.folder = p;
      have_folder = true;
    } else if (kind == "made-folder" && f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
      m.made_folder = f[1] == "1";
    } else if (kind == "drivers" && f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
      m.drivers = f[1] == "1";
    } else if (kind == "store" && f.size() == 2) {
      fs::path p(f[1]);
      if (!p.is_absolute() || p.lexically_normal() != p || p.filename() != "DriverStore")
        return bad("the driver store is not an absolute path to a DriverStore folder");
      m.store = p;
    } else if ((kind == "dir" || kind == "file") && f.size() == 2) {
      // Remove joins these names to the folder and deletes the result, so each one has to stay
      // below it.
      if (!IsInsideName(f[1])) return bad("\"" + f[1] + "\" would leave the program folder");
      (kind == "dir" ? m.dirs : m.files).push_back(f[1]);
    } else if (kind == "key" && f.size() == 3) {
      Key k;
      if (!ParseRoot(f[1], &k.root)) return bad("unknown root " + f[1]);
      // An empty path would name the root key itself.
      if (f[2].empty()) return bad("a key without a path");
      k.path = f[2];
      m.keys.push_back(k);
    } else if ((kind == "value" && f.size() == 4) || (kind == "old" && f.size() == 6)) {
      Value v;
      if (!ParseRoot(f[1], &v.root)) return bad("unknown root " + f[1]);
      v.path = f[2];
      v.name = f[3];
      if (kind == "old") {
        v.had_old = true;
        char* end = nullptr;
        unsigned long type = std::strtoul(f[4].c_str(), &end, 16);
        // *end is not zero when characters are left over after the number. The upper bound matters
        // where unsigned long has 64 bits, as the cast would cut off the rest.
        if (f[4].empty() || *end || type > 0xFFFFFFFFul) return bad("a bad value type");
        v.old.type = static_cast<DWORD>(type);
        if (!Unhex(f[5], &v.old.data)) return bad("bad value data");
      }
      m.values.push_back(std::move(v));
    } else {
      // A known kind with the wrong number of fields ends here too.
      return bad("unknown entry");
    }
  }
  // Empty text does not enter the loop, so not even the header was checked.
  if (n == 0) return bad("empty");
  if (!have_folder) return bad("no folder line");
  *out = std::move(m);
  return true;
}

// A binary search, so `keys` must be sorted as TakeSnapshot leaves it and the name must be lower
// case already. The pointer holds until `keys` changes.
const Snapshot::KeyEntry* Snapshot::Find(const std::string& lower_full) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), lower_full, [](const auto& e, const std::string& k) { return e.first < k; });
  // lower_bound gives the first name not below the one sought, which may be a different key.
  return it != keys.end() && it->first == lower_full ? &it->second : nullptr;
}

// Exports each root as registration text and parses that back into entries. Use *out only after
// true: on failure it may hold part of the keys, unsorted.
bool TakeSnapshot(Snapshot* out, std::string* error) {
  out->keys.clear();
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::string text;
    LONG rc = vantra::registry::ExportRegText(root, "", text);
    // A root that is not found adds no keys and is no error.
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) {
      *error = "export failed (" + std::to_string(rc) + ")";
      return false;
    }
    std::vector<vantra::registry::RegFileSection> sections;
    if (!vantra::registry::ParseRegText(text, sections, error)) return false;
    for (auto& s : sections) {
      Snapshot::KeyEntry e;
      e.root = root;
      e.path = Join(s.path);
      for (auto& v : s.values) e.values.push_back({v.name, RegValue{v.type, std::move(v.data)}});
      // The name to search by is lower case, while the entry keeps the path as stored, for the
      // manifest and the messages.
      out->keys.push_back({Lower(std::string(RootName(root)) + "\\" + e.path), std::move(e)});
    }
  }
  // Find's binary search depends on this order.
  std::sort(out->keys.begin(), out->keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

fs::path DefaultFolder() { return win::vantra_home() / "program"; }

// Each call gets a new Session, so the manifest starts out empty.
int Install(const Options& o) { return Session(o).Install(); }
int Uninstall(const Options& o) { return Session(o).Uninstall(); }

}  // namespace setup
