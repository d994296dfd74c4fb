#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "com/factory.h"
#include "com/persist.h"
#include "registry/reg_key.h"
#include "testplugin/test_object.h"
#include "vantra/testing.h"

using vantra::registry::RegKey;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

const std::string kPlugin = VANTRA_TEST_PLUGIN;
const std::string kRegister = VANTRA_REGISTER_PROGRAM;

std::string real(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  free(r);
  return out;
}

// Runs vantra-register in its own process, against the current VANTRA_HOME.
int register_tool(const std::string& args, std::string* out = nullptr) {
  return run(shell_quote(kRegister) + " " + args + " 2>&1", out);
}

class Com : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
};

class ComRegistered : public Com {
 protected:
  void SetUp() override { ASSERT_EQ(register_tool(shell_quote(kPlugin)), 0); }
};

TEST_F(ComRegistered, RegistrationWritesTheClassKeys) {
  const std::string key = "CLSID\\" + guid_to_string(CLSID_VantraTestObject);
  RegKey cls(HKEY_CLASSES_ROOT, key, false);
  EXPECT_EQ(cls.ReadString(""), "Vantra COM Test Object");
  RegKey server(HKEY_CLASSES_ROOT, key + "\\InprocServer32", false);
  EXPECT_EQ(server.ReadString(""), real(kPlugin));
  EXPECT_EQ(server.ReadString("ThreadingModel"), "Both");

  std::string listing;
  ASSERT_EQ(register_tool("--list", &listing), 0);
  EXPECT_NE(listing.find(guid_to_string(CLSID_VantraTestObject) + "  Vantra COM Test Object  " + real(kPlugin)),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(guid_to_string(CLSID_VantraTestNoCreate)), std::string::npos);

  ASSERT_EQ(register_tool("--unregister " + shell_quote(kPlugin)), 0);
  EXPECT_FALSE(RegKey(HKEY_CLASSES_ROOT).KeyExists(key));
  ComPtr<ITestObject> obj;
  EXPECT_EQ(CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_INPROC_SERVER, obj), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(obj);
}

TEST_F(Com, RegisterAllTakesEveryPluginOfAFolder) {
  vantra::testing::TempDir dir;
  std::filesystem::copy_file(kPlugin, dir / "A.so");
  vantra::testing::write_file(dir / "notes.txt", {'x'});
  std::string out;
  ASSERT_EQ(register_tool("--all " + shell_quote(dir.path().string()), &out), 0) << out;
  EXPECT_EQ(com::RegisteredClasses().size(), 2u);
  EXPECT_EQ(com::RegisteredClasses()[0].path, real((dir / "A.so").string()));

  vantra::testing::write_file(dir / "broken.so", {'n', 'o'});
  EXPECT_NE(register_tool("--all " + shell_quote(dir.path().string()), &out), 0);
  EXPECT_NE(out.find("broken.so"), std::string::npos) << out;

  // A plug-in cut off after 4 KiB (its segments lie past the end, which the loader would
  // touch and die on) and one cut inside its header are refused with the reason; the files
  // after them in the folder are still registered.
  auto whole = vantra::testing::read_file(kPlugin);
  ASSERT_GT(whole.size(), 8192u);
  vantra::testing::write_file(dir / "0cut.so", std::vector<uint8_t>(whole.begin(), whole.begin() + 4096));
  vantra::testing::write_file(dir / "0head.so", std::vector<uint8_t>(whole.begin(), whole.begin() + 40));
  std::filesystem::remove(dir / "broken.so");
  std::filesystem::copy_file(kPlugin, dir / "B.so");
  EXPECT_NE(register_tool("--all " + shell_quote(dir.path().string()), &out), 0);
  EXPECT_NE(out.find("0cut.so: truncated ELF file"), std::string::npos) << out;
  EXPECT_NE(out.find("0head.so: not an ELF file"), std::string::npos) << out;
  EXPECT_NE(out.find("registered " + real((dir / "B.so").string())), std::string::npos) << out;
  EXPECT_EQ(com::RegisteredClasses().size(), 2u);
}

// Test fixtures are built outside the suite's plug-in folder, which the main job registers.
TEST(ComFixtures, TestPluginIsNotAmongTheSuitesPlugins) {
  EXPECT_NE(std::filesystem::path(real(kPlugin)).parent_path(), std::filesystem::path(real(VANTRA_SUITE_PLUGIN_DIR)));
}

// An unreadable registry (a damaged database file) is an error with the database's reason and
// path, for listing and registering alike; the file is left as it is.
TEST_F(Com, ToolReportsAnUnreadableRegistry) {
  std::vector<uint8_t> junk(4096, 0x33);
  auto db = home.path() / "registry.db";
  vantra::testing::write_file(db, junk);
  std::string out;
  EXPECT_NE(register_tool("--list", &out), 0);
  EXPECT_NE(out.find(db.string() + ": file is not a database"), std::string::npos) << out;
  EXPECT_EQ(out.find("classes registered"), std::string::npos) << out;
  EXPECT_NE(register_tool(shell_quote(kPlugin), &out), 0);
  EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
  EXPECT_EQ(vantra::testing::read_file(db), junk);
}

// Registered by one process (vantra-register), created by class identifier in this one.
TEST_F(ComRegistered, CreatesThePluginObjectByClassId) {
  for (DWORD context : {CLSCTX_INPROC_SERVER, CLSCTX_INPROC, CLSCTX_ALL}) {
    ComPtr<ITestObject> obj;
    ASSERT_EQ(CoCreateInstance(CLSID_VantraTestObject, nullptr, context, obj), S_OK);
    obj->Add(40);
    obj->Add(2);
    LONG total = 0;
    obj->Total(&total);
    EXPECT_EQ(total, 42);
    CLSID id{};
    ASSERT_TRUE(obj.as<IPersist>());
    obj.as<IPersist>()->GetClassID(&id);
    EXPECT_EQ(id, CLSID_VantraTestObject);
    // The module is loaded once and its init routine ran once.
    LONG inits = 0;
    obj->InitCount(&inits);
    EXPECT_EQ(inits, 1);
  }

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_ALL, IID_IStream, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_VantraTestNoCreate, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(CoCreateInstance(guid("00000000-1111-2222-3333-444444444444"), nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

  // A plug-in whose file is gone fails to load instead of taking the process down.
  RegKey(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444445}\\InprocServer32", true)
      .WriteString("", "/nonexistent/plugin.so");
  EXPECT_TRUE(FAILED(CoCreateInstance(guid("00000000-1111-2222-3333-444444444445"), nullptr, CLSCTX_ALL,
                                      IID_IUnknown, &p)));
}

// Registered by this process through the plug-in's own entry point, created by another.
TEST_F(Com, AnotherProcessCreatesWhatThisOneRegistered) {
  const com::ServerModule* module = com::LoadServerModule(kPlugin);
  ASSERT_NE(module, nullptr);
  const std::string client = shell_quote(VANTRA_TEST_CLIENT);
  std::string out;
  EXPECT_EQ(run(client, &out), 1);
  EXPECT_EQ(out, "failed 0x80040154\n");  // not registered yet
  ASSERT_EQ(module->DllRegisterServer(), S_OK);
  out.clear();
  EXPECT_EQ(run(client, &out), 0);
  EXPECT_EQ(out, "total 42\n");
  ASSERT_EQ(module->DllUnregisterServer(), S_OK);
  out.clear();
  EXPECT_EQ(run(client, &out), 1);
}

// An object inside the program aggregating the plug-in's object.
const CLSID CLSID_Outer = guid("0F0E0D0C-0B0A-0908-0706-050403020100");

class Outer final : public CUnknown, public IPersist {
 public:
  Outer() : CUnknown("outer") {}
  ~Outer() override {
    if (inner_) inner_->Release();
  }
  DECLARE_IUNKNOWN
  HRESULT Init() {
    return CoCreateInstance(CLSID_VantraTestObject, GetOwner(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&inner_));
  }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_ITestObject) return inner_->QueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_Outer;
    return S_OK;
  }
  long refs() {
    NonDelegatingAddRef();
    return static_cast<long>(NonDelegatingRelease());
  }
  IUnknown* inner_ = nullptr;  // the inner object's own unknown
};

TEST_F(ComRegistered, AnOuterObjectAggregatesThePluginObject) {
  const com::ServerModule* module = com::LoadServerModule(kPlugin);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(module->DllCanUnloadNow, nullptr);
  {
    auto* outer = new Outer;
    ComPtr<IUnknown> owner(outer->GetInner());
    ASSERT_EQ(outer->Init(), S_OK);
    EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE);

    ComPtr<ITestObject> test = owner.as<ITestObject>();
    ASSERT_TRUE(test);
    test->Add(7);
    // The inner object's interfaces answer for the whole object, and count on the outer.
    long before = outer->refs();
    ComPtr<IPersist> persist = test.as<IPersist>();
    ASSERT_TRUE(persist);
    EXPECT_EQ(outer->refs(), before + 1);
    CLSID id{};
    persist->GetClassID(&id);
    EXPECT_EQ(id, CLSID_Outer);
    EXPECT_EQ(persist.as<ITestObject>().get(), test.get());

    // Aggregation asks for the inner unknown and nothing else.
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_VantraTestObject, outer->GetOwner(), CLSCTX_ALL, IID_ITestObject, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
  }
  // The outer object went with its last reference, and the inner one with it.
  EXPECT_EQ(module->DllCanUnloadNow(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(module->DllGetClassObject(CLSID_VantraTestObject, IID_IClassFactory, factory.put_void()), S_OK);
  factory->LockServer(TRUE);
  factory.reset();
  EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE);
  ASSERT_EQ(module->DllGetClassObject(CLSID_VantraTestObject, IID_IClassFactory, factory.put_void()), S_OK);
  factory->LockServer(FALSE);
  factory.reset();
  EXPECT_EQ(module->DllCanUnloadNow(), S_OK);
}

// A class served by the program itself.
const CLSID CLSID_Builtin = guid("B0B0B0B0-0000-4000-8000-000000000001");
std::atomic<int> g_builtin_made{0};

class Builtin final : public CUnknown, public IPersist {
 public:
  explicit Builtin(IUnknown* outer) : CUnknown("builtin", outer) { ++g_builtin_made; }
  DECLARE_IUNKNOWN
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) {
    if (outer) {
      *phr = CLASS_E_NOAGGREGATION;
      return nullptr;
    }
    return new Builtin(outer);
  }
  static CUnknown* CreateFailing(LPUNKNOWN, HRESULT* phr) {
    *phr = E_ABORT;
    return new Builtin(nullptr);
  }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_Builtin;
    return S_OK;
  }
};

const CLSID CLSID_Failing = guid("B0B0B0B0-0000-4000-8000-000000000002");
const CFactoryTemplate kBuiltins[] = {
    {u"Builtin", &CLSID_Builtin, Builtin::Create, nullptr, nullptr},
    {u"Failing", &CLSID_Failing, Builtin::CreateFailing, nullptr, nullptr},
};

TEST_F(ComRegistered, BuiltinClassesComeFirstAndServePluginsToo) {
  ASSERT_EQ(com::RegisterBuiltinClasses(kBuiltins, 2), S_OK);
  ComPtr<IPersist> b;
  ASSERT_EQ(CoCreateInstance(CLSID_Builtin, nullptr, CLSCTX_INPROC_SERVER, b), S_OK);
  CLSID id{};
  b->GetClassID(&id);
  EXPECT_EQ(id, CLSID_Builtin);

  long live = com::object_count();
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Failing, nullptr, CLSCTX_ALL, IID_IUnknown, &p), E_ABORT);
  EXPECT_EQ(com::object_count(), live);  // the half-made object was deleted
  EXPECT_EQ(CoCreateInstance(CLSID_Builtin, b.get(), CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);

  // The plug-in creates by class identifier through the program's run-time: the program's
  // own classes as well as other registered plug-in classes.
  ComPtr<ITestObject> obj;
  ASSERT_EQ(CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_ALL, obj), S_OK);
  ComPtr<IPersist> via;
  int made = g_builtin_made;
  ASSERT_EQ(obj->CreateByClassId(CLSID_Builtin, IID_IPersist, via.put_void()), S_OK);
  EXPECT_EQ(g_builtin_made, made + 1);
  ComPtr<ITestObject> sibling;
  EXPECT_EQ(obj->CreateByClassId(CLSID_VantraTestObject, IID_ITestObject, sibling.put_void()), S_OK);
  EXPECT_EQ(obj->CreateByClassId(guid("00000000-1111-2222-3333-444444444444"), IID_IUnknown, via.put_void()),
            REGDB_E_CLASSNOTREG);

  com::UnregisterBuiltinClass(CLSID_Builtin);
  com::UnregisterBuiltinClass(CLSID_Failing);
  EXPECT_EQ(CoCreateInstance(CLSID_Builtin, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

TEST(ComFactory, EntriesWithoutCreateFunctionCannotBeCreated) {
  const CLSID a = guid("A0000000-0000-4000-8000-000000000001");
  const CFactoryTemplate table[] = {{u"Nothing", &a, nullptr, nullptr, nullptr}};
  void* p = nullptr;
  EXPECT_EQ(com::GetClassObject(table, 1, a, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(com::GetClassObject(table, 1, CLSID_Builtin, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(table[0].CreateInstance(nullptr, IID_IUnknown, &p), E_UNEXPECTED);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
