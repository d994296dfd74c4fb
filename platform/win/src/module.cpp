// Libraries (dlopen of a file found in the project's folders only) and the resources of
// their packs.
#include "win/module.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "win/debug.h"
#include "win/pack.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace win {

fs::path program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path means the link could not be read; module_folders then leaves out the folders
  // derived from it.
  return ec ? fs::path() : exe.parent_path();
}

namespace seams {

Seam<std::vector<fs::path>()>& module_folders() {
  static Seam<std::vector<fs::path>()> s([] {
    // A plug-in folder named in the environment (tests put their stand-ins there) is searched
    // first, so a stand-in wins over the library of the same name beside the program.
    std::vector<fs::path> out;
    const fs::path program = program_folder();
    const char* p = std::getenv("VANTRA_PLUGIN_DIR");
    // A relative folder is ignored, since its meaning would change with the current directory.
    const bool named = p && *p && fs::path(p).is_absolute();
    if (named) out.emplace_back(p);
    if (!program.empty()) out.push_back(program);
    // The default plug-in folder is a sibling of the program's: /opt/x/bin/app gives
    // /opt/x/plugins. A folder named in the environment takes its place.
    if (!named && !program.empty()) out.push_back(program.parent_path() / "plugins");
    return out;
  });
  return s;
}

Seam<WORD()>& ui_language() {
  static Seam<WORD()> s([]() -> WORD {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* v = std::getenv(var); v && *v) {
        // The first variable with a value decides, even when its code is unknown: the answer is
        // then English and later variables are not asked.
        const WORD id = pack::language_from_code(v);
        return id ? id : pack::kEnglish;
      }
    return pack::kEnglish;
  });
  return s;
}

}  // namespace seams
}  // namespace win

namespace {

struct Module {
  fs::path path;
  void* dl = nullptr;                      // code, for a shared object
  std::shared_ptr<win::pack::Pack> pack;  // resources, when the library has a pack
  int references = 0;
};

// The mutex guards the map and the modules in it. Handles are plain numbers, not addresses, and
// next only grows, so a freed handle does not come to name a later library.
struct Modules {
  std::mutex m;
  std::map<uintptr_t, std::unique_ptr<Module>> by_handle;
  uintptr_t next = 0x70000;
};
Modules& modules() {
  // Not destroyed at exit, so static destructors that run late can still free libraries.
  static auto* m = new Modules;
  return *m;
}

// The program itself answers to this handle.
HMODULE const kProgram = reinterpret_cast<HMODULE>(0x60000);

// "dir\Name.Ext" -> "Name"
std::string stem_of(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.b.so" gives "a.b". A dot in first place is kept, so ".so"
  // does not shrink to an empty stem.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// The file in the project's folders whose stem is `stem` (any case) with one of `exts` (in
// order of preference); empty when none.
fs::path find_in_folders(const std::string& stem, std::initializer_list<const char*> exts) {
  if (stem.empty() || stem == "." || stem == "..") return {};
  // Folder order outranks extension order: any match in an earlier folder beats a preferred
  // extension in a later one.
  for (const fs::path& dir : win::seams::module_folders()()) {
    for (const char* ext : exts) {
      std::error_code ec;
      // The error-code forms end the scan of an unreadable or missing folder without throwing, and
      // the next folder is tried.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (strcasecmp(p.extension().c_str(), ext) != 0 || strcasecmp(p.stem().c_str(), stem.c_str()) != 0) continue;
        if (it->is_regular_file(ec)) return p;
      }
    }
  }
  return {};
}

std::shared_ptr<win::pack::Pack> read_pack(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
  if (ec || size > win::pack::kMaxPackBytes) return nullptr;
  std::vector<uint8_t> bytes(size);
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return nullptr;
  std::string why;
  auto p = win::pack::Pack::parse(std::move(bytes), &why);
  // A missing or unreadable file gives null silently; only content that fails to parse is reported
  // to the debug output.
  if (!p) {
    OutputDebugStringA(("resource pack " + file.string() + ": " + why).c_str());
    return nullptr;
  }
  return std::make_shared<win::pack::Pack>(std::move(*p));
}

// Call with modules().m held. The pointer is good only until the lock is released, since
// FreeLibrary may then destroy the module.
Module* find_locked(HMODULE h) {
  auto& mods = modules().by_handle;
  auto it = mods.find(reinterpret_cast<uintptr_t>(h));
  return it == mods.end() ? nullptr : it->second.get();
}

// The pack behind a module handle: its own, or the program's "<program>.pack".
std::shared_ptr<win::pack::Pack> pack_of(HMODULE h) {
  if (!h || h == kProgram) {
    static std::mutex m;
    static std::shared_ptr<win::pack::Pack> program_pack;
    static bool tried = false;
    std::lock_guard g(m);
    // The program's pack is tried once, whatever the result, so a pack added while the program
    // runs is not picked up.
    if (!tried) {
      tried = true;
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (!ec) program_pack = read_pack(fs::path(exe).replace_extension(".pack"));
    }
    return program_pack;
  }
  std::lock_guard g(modules().m);
  Module* m = find_locked(h);
  // The copied shared pointer keeps the pack usable after the lock is released, even if the
  // library is freed meanwhile.
  return m ? m->pack : nullptr;
}

// What an HRSRC points to. Holding the pack keeps the item's data available after FreeLibrary has
// dropped the module.
struct Resource {
  std::shared_ptr<win::pack::Pack> pack;
  const win::pack::Pack::Item* item;
};

std::mutex& resources_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::unique_ptr<Resource>>& resources() {
  static auto* r = new std::vector<std::unique_ptr<Resource>>;
  return *r;
}

}  // namespace

HMODULE LoadLibrary(const char* file_name) {
  // Only the stem counts: a folder in the name is dropped, and "dir\Fx.dll" looks for Fx.so, then
  // for Fx.pack.
  const std::string stem = file_name ? stem_of(file_name) : std::string();
  const fs::path so = find_in_folders(stem, {".so"});
  // Beside a shared object the pack is optional, and this path may name no file. Without a shared
  // object the pack itself is the library.
  const fs::path pack = so.empty() ? find_in_folders(stem, {".pack"}) : fs::path(so).replace_extension(".pack");
  if (so.empty() && pack.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const fs::path path = so.empty() ? pack : so;
  Modules& mods = modules();
  std::lock_guard g(mods.m);
  // A file that is already loaded gets the same handle and one more reference, to be matched by
  // its own FreeLibrary.
  for (auto& [h, m] : mods.by_handle)
    if (m->path == path) {
      ++m->references;
      return reinterpret_cast<HMODULE>(h);
    }
  auto m = std::make_unique<Module>();
  m->path = path;
  if (!so.empty()) {
    m->dl = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);  // a full path: no search
    if (!m->dl) {
      OutputDebugStringA(("LoadLibrary: " + so.string() + ": " + dlerror()).c_str());
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
  }
  std::error_code ec;
  if (fs::exists(pack, ec)) m->pack = read_pack(pack);
  // A shared object still loads when its pack is missing or bad, but a library made of a pack
  // alone has nothing to offer without it.
  if (so.empty() && !m->pack) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  m->references = 1;
  const uintptr_t h = mods.next;
  mods.next += 0x10;
  mods.by_handle.emplace(h, std::move(m));
  return reinterpret_cast<HMODULE>(h);
}

BOOL FreeLibrary(HMODULE module) {
  // Declared outside the locked block so that dlclose runs after the lock is released: the
  // library's destructors may call back into these functions, and the mutex is not recursive.
  std::unique_ptr<Module> gone;
  {
    Modules& mods = modules();
    std::lock_guard g(mods.m);
    auto it = mods.by_handle.find(reinterpret_cast<uintptr_t>(module));
    if (it == mods.by_handle.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Other users remain, so the handle stays valid.
    if (--it->second->references > 0) return TRUE;
    gone = std::move(it->second);
    mods.by_handle.erase(it);
  }
  if (gone->dl) dlclose(gone->dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  void* dl = nullptr;
  {
    std::lock_guard g(modules().m);
    // The program's own handle is not in the table, so it ends in ERROR_PROC_NOT_FOUND below.
    if (Module* m = find_locked(module)) dl = m->dl;
  }
  if (!dl || !name || IS_INTRESOURCE(name)) {  // no code, or an ordinal
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The exact name goes first, so a symbol really exported with its decoration is preferred.
  void* sym = dlsym(dl, name);
  if (!sym) {
    // "_Name@12" (a decorated standard-call name) -> "Name".
    std::string_view plain(name);
    if (!plain.empty() && plain[0] == '_') plain.remove_prefix(1);
    const size_t at = plain.rfind('@');
    // The suffix goes only when digits alone follow the last "@": "Fx@12" becomes "Fx", while
    // "Fx@a" stays whole.
    if (at != std::string_view::npos && at + 1 < plain.size() &&
        plain.find_first_not_of("0123456789", at + 1) == std::string_view::npos)
      plain = plain.substr(0, at);
    // A second lookup makes sense only if something was stripped; an unchanged name has already
    // failed.
    if (!plain.empty() && plain != name) sym = dlsym(dl, std::string(plain).c_str());
  }
  if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(sym);
}

DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
  std::string path;
  if (!module || module == kProgram) {
    std::error_code ec;
    path = fs::read_symlink("/proc/self/exe", ec).string();
  } else {
    std::lock_guard g(modules().m);
    if (Module* m = find_locked(module)) path = m->path.string();
  }
  if (path.empty() || !buffer || size == 0) {
    // An empty path means an unknown handle or an unreadable program link; otherwise the buffer is
    // at fault.
    SetLastError(path.empty() ? ERROR_INVALID_HANDLE : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const size_t n = win::copy_field(buffer, size, path);
  // A count below the path's length means the text was cut. The call still returns that count, so
  // callers must look at the last error to notice.
  SetLastError(n < path.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
  return static_cast<DWORD>(n);
}

// Finds a loaded library by stem, ignoring case, folder and extension. No reference is added, so
// the result must not be passed to FreeLibrary.
HMODULE GetModuleHandle(const char* name) {
  if (!name) return kProgram;
  const std::string stem = stem_of(name);
  std::lock_guard g(modules().m);
  for (auto& [h, m] : modules().by_handle)
    if (strcasecmp(m->path.stem().c_str(), stem.c_str()) == 0) return reinterpret_cast<HMODULE>(h);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

int LoadString(HINSTANCE module, UINT id, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // Emptied before the lookup, so a missing string leaves "" in the buffer and not old content.
  buffer[0] = 0;
  auto p = pack_of(module);
  const auto* item = p ? p->find(win::pack::kString, id, {}, win::seams::ui_language()()) : nullptr;
  if (!item) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // The length comes from the item, so the stored text needs no terminator.
  const std::string_view text(reinterpret_cast<const char*>(p->data(*item)), item->size);
  return static_cast<int>(win::copy_field(buffer, static_cast<size_t>(size), text));
}

HRSRC FindResource(HMODULE module, const char* name, const char* type) {
  auto p = pack_of(module);
  if (!p || !name || !type) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  if (!IS_INTRESOURCE(type)) {  // "#24" names a numeric type too
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    if (type[0] != '#') return nullptr;
  }
  // Small integers travel inside the pointer itself, while "#24" is parsed to 24.
  const uint32_t t = IS_INTRESOURCE(type) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(type))
                                          : static_cast<uint32_t>(std::strtoul(type + 1, nullptr, 10));
  // The pack is searched by number or by name: a numeric name passes an empty string, a text name
  // passes id 0.
  const uint32_t id = IS_INTRESOURCE(name) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)) : 0;
  const std::string_view n = IS_INTRESOURCE(name) ? std::string_view() : std::string_view(name);
  const auto* item = p->find(t, id, n, win::seams::ui_language()());
  if (!item) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Resource handles live as long as the process, as the original's do.
  std::lock_guard g(resources_mutex());
  // Each resource has its own allocation because the handle is its address, which must not move
  // when the vector grows.
  resources().push_back(std::make_unique<Resource>(Resource{p, item}));
  return reinterpret_cast<HRSRC>(resources().back().get());
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (!resource) return nullptr;
  auto* r = reinterpret_cast<Resource*>(resource);
  // The module argument is not needed, as the resource knows its pack. The cast only fits the
  // HGLOBAL type: the bytes are const in the pack, so callers must not write to them.
  return const_cast<uint8_t*>(r->pack->data(*r->item));
}

// LoadResource already returns the address of the data, so there is nothing to lock.
void* LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  return resource ? static_cast<DWORD>(reinterpret_cast<Resource*>(resource)->item->size) : 0;
}

namespace {

// The pack that holds `path`'s version: the pack itself, the pack beside a program or
// shared object, or the pack of a library name.
std::shared_ptr<win::pack::Pack> version_pack(const char* path) {
  if (!path) return nullptr;
  fs::path p(path);
  std::error_code ec;
  // An existing path is used as given. Otherwise its stem is searched in the library folders, so a
  // bare library name works too.
  if (!fs::exists(p, ec)) {
    p = find_in_folders(stem_of(path), {".pack"});
    if (p.empty()) return nullptr;
  }
  // Read afresh on every call, so asking for the size and then the data parses the pack twice.
  return read_pack(p.extension() == ".pack" ? p : fs::path(p).replace_extension(".pack"));
}

}  // namespace

DWORD GetFileVersionInfoSize(const char* path, DWORD* handle) {
  if (handle) *handle = 0;
  auto p = version_pack(path);
  const auto* item = p ? p->find(win::pack::kVersionType, 1, {}, 0) : nullptr;
  // An item too small for the fixed block counts as no version information.
  if (!item || item->size < sizeof(VS_FIXEDFILEINFO)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(item->size);
}

BOOL GetFileVersionInfo(const char* path, DWORD, DWORD size, void* data) {
  auto p = version_pack(path);
  const auto* item = p ? p->find(win::pack::kVersionType, 1, {}, 0) : nullptr;
  if (!item || !data || size < sizeof(VS_FIXEDFILEINFO)) {
    SetLastError(item ? ERROR_INSUFFICIENT_BUFFER : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // A buffer smaller than the item gets its leading part, which is enough for the fixed block that
  // VerQueryValue reads.
  std::memcpy(data, p->data(*item), std::min<size_t>(size, item->size));
  return TRUE;
}

BOOL VerQueryValue(const void* block, const char* sub_block, void** buffer, UINT* length) {
  // Only the root query "\" is answered; string tables and translations give FALSE.
  if (!block || !sub_block || std::strcmp(sub_block, "\\") != 0 || !buffer) return FALSE;
  VS_FIXEDFILEINFO info;
  // Copied out because the block may not be aligned for the struct. The block's length is unknown
  // here, so it must hold at least a whole VS_FIXEDFILEINFO.
  std::memcpy(&info, block, sizeof info);
  if (info.dwSignature != 0xFEEF04BD) return FALSE;
  *buffer = const_cast<void*>(block);
  // The result points into the caller's block, so it lasts only as long as that block.
  if (length) *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
