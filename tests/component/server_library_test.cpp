// libvintorcom4.so as a registration tool and a script reach it: loaded with dlopen, its
// Dll* exports writing temporary registry roots, and objects created by name through
// CurVer, CLSID, InprocServer32 and the class factory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "component/com/activation.h"
#include "component/com/oleaut.h"
#include "component/com/registry.h"
#include "component/vtimage/vt_image_iface.h"
#include "platform/text.h"

using namespace vt4::component;
namespace fs = std::filesystem;

namespace {

const std::string kLibrary = VT4_BINARY_DIR "/component/libvintorcom4.so";
const std::string kTypeLibrary = VT4_BINARY_DIR "/component/vintorcom4.tlb";
const std::string kRuntime = VT4_BINARY_DIR "/component/libvt4com.so";
const std::string kTool = VT4_BINARY_DIR "/tools/vt4regsvr";
const std::u16string kClassKey = u"CLSID\\{2CD49670-43C7-468E-8F37-47DC5C71A218}";

// Loads one library file and looks up its five exports by name. A failed load leaves every pointer
// null, and one missing export is enough to make Ok() false, so tests check Ok() before they call
// through the pointers.
struct CServerLibrary {
  explicit CServerLibrary(const std::string& path) {
    // RTLD_NOW resolves every function symbol here, so an undefined one shows as a null handle and
    // not as a crash in a later call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    reg = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, "DllRegisterServer"));
    unreg = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, "DllUnregisterServer"));
    install = reinterpret_cast<DllInstallFn>(dlsym(handle, "DllInstall"));
    get = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    can_unload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  }
  bool Ok() const { return handle && reg && unreg && install && get && can_unload; }
  void* handle = nullptr;  // kept loaded, as servers stay for the life of the process
  DllRegisterServerFn reg = nullptr, unreg = nullptr;
  DllInstallFn install = nullptr;
  DllGetClassObjectFn get = nullptr;
  DllCanUnloadNowFn can_unload = nullptr;
};

// Regular files (values) anywhere below |root|.
size_t ValueCount(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  // A root that was never created counts as 0. Keys are directories and are not counted, so 0 can
  // also mean that empty keys remain.
  if (!fs::exists(root, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// Gives each test its own temporary directory with a machine root and a user root inside it,
// announced through the environment. Neither root is created here, so a test can tell from a
// root's mere existence that something was written to it.
class Vintorcom4Library : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/vt4srvXXXXXX";
    dir_ = mkdtemp(t);
    // mkdtemp creates the directory with mode 0700; the child that gives up root in the read-only
    // test must still be able to pass through it.
    chmod(dir_.c_str(), 0755);
    roots_ = {dir_ + "/machine", dir_ + "/user"};
    setenv("VINTOR4_REGISTRY", roots_.machine.c_str(), 1);
    setenv("VINTOR4_USER_REGISTRY", roots_.user.c_str(), 1);
    lib_ = std::make_unique<CServerLibrary>(kLibrary);
    ASSERT_TRUE(lib_->Ok()) << dlerror();
  }
  void TearDown() override {
    unsetenv("VINTOR4_REGISTRY");
    unsetenv("VINTOR4_USER_REGISTRY");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::u16string Value(const std::string& root, std::u16string_view key,
                       std::u16string_view name = u"") {
    std::u16string v;
    HRESULT hr = CRegistryRoot(root).GetValue(key, name, &v);
    // The marker keeps an entry that is absent apart from one that holds an empty string. An empty
    // |name| reads the key's default value.
    return Succeeded(hr) ? v : u"<missing>";
  }
  // A copy of the library (and, when asked, its type library) at |path|.
  std::unique_ptr<CServerLibrary> Copy(const std::string& path, bool with_tlb) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(kLibrary, path);
    // The type library goes into the copy's own folder under its usual name, where registration
    // looks for it; leaving it out makes registration fail.
    if (with_tlb) fs::copy_file(kTypeLibrary, fs::path(path).parent_path() / "vintorcom4.tlb");
    return std::make_unique<CServerLibrary>(path);
  }
  int Tool(const std::string& args) {
    std::string cmd = kTool + " " + args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    // The shell passes on the tool's own exit code; -1 means that the command ended in some other
    // way, such as by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
  CRegistryRoots roots_;
  std::unique_ptr<CServerLibrary> lib_;
};

TEST_F(Vintorcom4Library, RegistrationWritesEveryEntryOfBothScriptsAndTheTypeLibrary) {
  ASSERT_EQ(lib_->reg(), S_OK);
  struct Entry {
    std::u16string key, name, data;
  };
  // The path given to dlopen is also the one that must end up in InprocServer32.
  const std::u16string module = vt4::platform::FromUtf8(kLibrary);
  const Entry entries[] = {
      {u"AppID\\{5BFE13FA-9648-4D35-8869-16910D7FACF9}", u"", u"vintorcom4"},
      {u"AppID\\vintorcom4.DLL", u"AppID", u"{5BFE13FA-9648-4D35-8869-16910D7FACF9}"},
      {u"Vintor4.Image.1", u"", u"VtImage Class"},
      {u"Vintor4.Image.1\\CLSID", u"", u"{2CD49670-43C7-468E-8F37-47DC5C71A218}"},
      {u"Vintor4.Image", u"", u"VtImage Class"},
      {u"Vintor4.Image\\CLSID", u"", u"{2CD49670-43C7-468E-8F37-47DC5C71A218}"},
      {u"Vintor4.Image\\CurVer", u"", u"Vintor4.Image.1"},
      {kClassKey, u"", u"VtImage Class"},
      {kClassKey + u"\\ProgID", u"", u"Vintor4.Image.1"},
      {kClassKey + u"\\VersionIndependentProgID", u"", u"Vintor4.Image"},
      {kClassKey + u"\\InprocServer32", u"", module},
      {kClassKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {kClassKey + u"\\TypeLib", u"", u"{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}"},
      {u"TypeLib\\{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}\\1.0", u"",
       u"vintorcom4 1.0 형식 라이브러리"},
      {u"TypeLib\\{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}\\1.0\\409\\linux64", u"",
       vt4::platform::FromUtf8(kTypeLibrary)},
      {u"Interface\\{BDDA39A5-95DB-4585-8246-A42870196A05}", u"", u"IVtImage"},
  };
  for (const auto& e : entries)
    EXPECT_EQ(Value(roots_.machine, e.key, e.name), e.data) << vt4::platform::ToUtf8(e.key);
  // This key is checked for existence only, as the table above compares values.
  EXPECT_TRUE(CRegistryRoot(roots_.machine).KeyExists(kClassKey + u"\\Programmable"));
  EXPECT_FALSE(fs::exists(roots_.user));
}

TEST_F(Vintorcom4Library, BothProgIdsCreateTheSameClassTheFirstThroughCurVer) {
  ASSERT_EQ(lib_->reg(), S_OK);
  CLSID a, b;
  ASSERT_EQ(CLSIDFromProgID(u"Vintor4.Image", &a), S_OK);
  // The lower-case spelling must find the same key, so look-ups ignore case.
  ASSERT_EQ(CLSIDFromProgID(u"vintor4.image.1", &b), S_OK);
  EXPECT_TRUE(a == CLSID_VtImage);
  EXPECT_TRUE(b == CLSID_VtImage);
  IDispatch* x = nullptr;
  IDispatch* y = nullptr;
  ASSERT_EQ(CoCreateInstance(a, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&x)),
            S_OK);
  ASSERT_EQ(CoCreateInstance(b, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&y)),
            S_OK);
  // Two separate objects are expected, while the next check shows that they share one
  // implementation.
  EXPECT_NE(x, y);
  EXPECT_EQ(*reinterpret_cast<void**>(x), *reinterpret_cast<void**>(y));  // one class's vtable
  IVtImage* img = nullptr;
  ASSERT_EQ(x->QueryInterface(IID_IVtImage, reinterpret_cast<void**>(&img)), S_OK);
  uint16_t port = 0;
  EXPECT_EQ(img->get_ServerPort(&port), S_OK);
  EXPECT_EQ(port, 19985);
  img->Release();
  x->Release();
  y->Release();
  // CoCreateInstance loaded the same file that the fixture holds, so both use one module count. It
  // is back to zero only if the three releases above balance every reference handed out.
  EXPECT_EQ(lib_->can_unload(), S_OK);

  // The name without a version follows CurVer: point the versioned name elsewhere.
  const CRegistryRoot m(roots_.machine);
  ASSERT_EQ(m.SetValue(u"Vintor4.Image.1\\CLSID", u"", u"{00000000-0000-0000-0000-000000000001}"),
            S_OK);
  ASSERT_EQ(CLSIDFromProgID(u"Vintor4.Image", &a), S_OK);
  EXPECT_EQ(GuidText(a), u"{00000000-0000-0000-0000-000000000001}");
  // The replacement GUID parses, so the name look-up succeeds; creation then fails because no such
  // key exists under CLSID.
  EXPECT_EQ(CoCreateInstance(a, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&x)),
            REGDB_E_CLASSNOTREG);
  // A current version without a class falls back to the name's own CLSID; loops end.
  ASSERT_EQ(m.DeleteTree(u"Vintor4.Image.1\\CLSID"), S_OK);
  ASSERT_EQ(CLSIDFromProgID(u"Vintor4.Image", &a), S_OK);
  EXPECT_TRUE(a == CLSID_VtImage);
  ASSERT_EQ(m.SetValue(u"Loop.A\\CurVer", u"", u"Loop.B"), S_OK);
  ASSERT_EQ(m.SetValue(u"Loop.B\\CurVer", u"", u"Loop.A"), S_OK);
  // Both names in the loop carry the same class, so the check below shows that the look-up ends
  // with a result without fixing at which name it stops.
  ASSERT_EQ(m.SetValue(u"Loop.B\\CLSID", u"", GuidText(CLSID_VtImage)), S_OK);
  ASSERT_EQ(m.SetValue(u"Loop.A\\CLSID", u"", GuidText(CLSID_VtImage)), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"Loop.A", &a), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"Not.Registered", &a), CO_E_CLASSSTRING);
  // A name containing a backslash and a null name give the same error as a name that is not
  // registered.
  EXPECT_EQ(CLSIDFromProgID(u"CLSID\\x", &a), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(nullptr, &a), CO_E_CLASSSTRING);
}

// The word is matched without regard to case: it installs as USER and uninstalls as user. The text
// must match whole, so users goes to the machine root.
TEST_F(Vintorcom4Library, DllInstallWithUserWritesOnlyTheUsersRoot) {
  ASSERT_EQ(lib_->install(1, u"USER"), S_OK);
  // With no machine root on disk, the look-up and the creation below can succeed only through the
  // user's root.
  EXPECT_FALSE(fs::exists(roots_.machine));
  EXPECT_EQ(Value(roots_.user, kClassKey + u"\\InprocServer32"), vt4::platform::FromUtf8(kLibrary));
  EXPECT_EQ(Value(roots_.user, u"Interface\\{BDDA39A5-95DB-4585-8246-A42870196A05}"), u"IVtImage");
  IDispatch* d = nullptr;
  CLSID c;
  ASSERT_EQ(CLSIDFromProgID(u"Vintor4.Image", &c), S_OK);
  ASSERT_EQ(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&d)),
            S_OK);
  d->Release();
  ASSERT_EQ(lib_->install(0, u"user"), S_OK);
  // Values are counted rather than the root's existence, since uninstalling may leave empty keys
  // behind.
  EXPECT_EQ(ValueCount(roots_.user), 0u);
  // Any other text is machine-wide.
  ASSERT_EQ(lib_->install(1, u"users"), S_OK);
  EXPECT_EQ(ValueCount(roots_.user), 0u);
  EXPECT_GT(ValueCount(roots_.machine), 10u);
  ASSERT_EQ(lib_->install(0, nullptr), S_OK);
  EXPECT_EQ(ValueCount(roots_.machine), 0u);
}

TEST_F(Vintorcom4Library, UnregistrationKeepsAppIdAndClsidAndRemovesTheClassKeyWhole) {
  const CRegistryRoot m(roots_.machine);
  // Foreign entries under the same two parent keys would be lost if unregistration deleted AppID
  // or CLSID as a whole.
  ASSERT_EQ(m.SetValue(u"CLSID\\{11111111-2222-3333-4444-555555555555}", u"", u"Other"), S_OK);
  ASSERT_EQ(m.SetValue(u"AppID\\{11111111-2222-3333-4444-555555555555}", u"", u"Other"), S_OK);
  ASSERT_EQ(lib_->reg(), S_OK);
  // Leftovers under the class are deleted whole, both before writing and on removal.
  ASSERT_EQ(m.SetValue(kClassKey + u"\\Programmable\\Stale", u"", u"x"), S_OK);
  ASSERT_EQ(lib_->reg(), S_OK);
  EXPECT_FALSE(m.KeyExists(kClassKey + u"\\Programmable\\Stale"));
  // A nested key that registration never writes shows that the class key is removed as a tree and
  // not entry by entry.
  ASSERT_EQ(m.SetValue(kClassKey + u"\\Extra\\Deep", u"v", u"x"), S_OK);

  ASSERT_EQ(lib_->unreg(), S_OK);
  EXPECT_TRUE(m.KeyExists(u"AppID"));
  EXPECT_TRUE(m.KeyExists(u"CLSID"));
  EXPECT_FALSE(m.KeyExists(kClassKey));
  EXPECT_FALSE(m.KeyExists(u"AppID\\{5BFE13FA-9648-4D35-8869-16910D7FACF9}"));
  EXPECT_FALSE(m.KeyExists(u"AppID\\vintorcom4.DLL"));
  EXPECT_FALSE(m.KeyExists(u"Vintor4.Image"));
  EXPECT_FALSE(m.KeyExists(u"Vintor4.Image.1"));
  EXPECT_FALSE(m.KeyExists(u"TypeLib\\{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}"));
  EXPECT_FALSE(m.KeyExists(u"Interface\\{BDDA39A5-95DB-4585-8246-A42870196A05}"));
  EXPECT_EQ(Value(roots_.machine, u"CLSID\\{11111111-2222-3333-4444-555555555555}"), u"Other");
  EXPECT_EQ(Value(roots_.machine, u"AppID\\{11111111-2222-3333-4444-555555555555}"), u"Other");
  // The two values left are the foreign ones set at the start, so nothing of the library's own
  // survives.
  EXPECT_EQ(ValueCount(roots_.machine), 2u);
  EXPECT_EQ(lib_->unreg(), S_OK);  // twice is harmless
}

TEST_F(Vintorcom4Library, AFailingRegistrationLeavesNothingHalfWritten) {
  // Without its type library beside it, registration fails after both scripts were written.
  auto copy = Copy(dir_ + "/lonely/libvintorcom4.so", false);
  ASSERT_TRUE(copy->Ok());
  // DllInstall returns the original error after taking back what the scripts wrote, so the caller
  // still learns why it failed.
  EXPECT_EQ(copy->install(1, u""), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(ValueCount(roots_.machine), 0u);
  // Directories are listed here because the value count above cannot see empty keys that were left
  // behind.
  for (const auto& e : fs::directory_iterator(roots_.machine)) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "AppID" || name == "CLSID") << name;  // the keys that always stay
  }
  // DllRegisterServer alone reports the same failure (and, as on Windows, does not undo).
  EXPECT_EQ(copy->reg(), TYPE_E_CANTLOADLIBRARY);
}

TEST_F(Vintorcom4Library, ReadOnlyRootsFailCleanly) {
  // The inner key is made and locked before the root, because a read-only root would no longer
  // accept it.
  fs::create_directories(roots_.machine + "/CLSID");
  chmod((roots_.machine + "/CLSID").c_str(), 0555);
  chmod(roots_.machine.c_str(), 0555);
  // The result travels through a pipe because an exit status keeps only 8 bits, too few for an
  // HRESULT.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The install runs in a child so that giving up root does not affect the tests that follow. The
  // child leaves through _exit, which skips the exit handlers inherited from the test process.
  pid_t pid = fork();
  if (pid == 0) {
    // Permission bits do not stop root: the child gives up root first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    HRESULT hr = lib_->install(1, u"");
    if (write(fds[1], &hr, sizeof hr) != sizeof hr) _exit(3);
    _exit(0);
  }
  // Without closing this end, the read below would wait forever if the child exited before
  // writing; now it sees end of file and the assertion fails.
  close(fds[1]);
  HRESULT hr = S_OK;
  ASSERT_EQ(read(fds[0], &hr, sizeof hr), ssize_t(sizeof hr));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_EQ(ValueCount(roots_.machine), 0u);
  // Write permission is restored so that TearDown can delete the tree when the test does not run
  // as root.
  chmod(roots_.machine.c_str(), 0755);
  chmod((roots_.machine + "/CLSID").c_str(), 0755);
}

TEST_F(Vintorcom4Library, MissingAndGarbageRootsGiveErrorsNotCrashes) {
  CLSID c;
  IDispatch* d = nullptr;
  // Creates by CLSID directly, which bypasses the ProgID entries and tests the InprocServer32 path
  // alone.
  auto create = [&] {
    return CoCreateInstance(CLSID_VtImage, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(&d));
  };
  // Neither root exists.
  EXPECT_EQ(CLSIDFromProgID(u"Vintor4.Image", &c), CO_E_CLASSSTRING);
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  // Roots that are files: look-ups fail, registration fails and leaves the file alone.
  std::ofstream(roots_.machine) << "garbage";
  std::ofstream(roots_.user) << "garbage";
  EXPECT_EQ(CLSIDFromProgID(u"Vintor4.Image", &c), CO_E_CLASSSTRING);
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(Failed(lib_->install(1, u"")));
  EXPECT_TRUE(Failed(lib_->install(1, u"user")));
  EXPECT_TRUE(fs::is_regular_file(roots_.machine));
  // The files must go before registration can create directories under the same names.
  fs::remove(roots_.machine);
  fs::remove(roots_.user);
  // Registered entries that hold garbage.
  ASSERT_EQ(lib_->reg(), S_OK);
  const CRegistryRoot m(roots_.machine);
  struct Case {
    std::u16string key, data;
    HRESULT expected;
  };
  // The cases are a path with no file, a library that loads but lacks the class exports, an empty
  // path, and a file that exists but is no shared library. The last gives the same code as the
  // missing file.
  const Case cases[] = {
      {kClassKey + u"\\InprocServer32", vt4::platform::FromUtf8(dir_ + "/missing.so"),
       CO_E_DLLNOTFOUND},
      {kClassKey + u"\\InprocServer32", vt4::platform::FromUtf8(kRuntime), CO_E_ERRORINDLL},
      {kClassKey + u"\\InprocServer32", u"", REGDB_E_CLASSNOTREG},
      {kClassKey + u"\\InprocServer32", vt4::platform::FromUtf8(kTypeLibrary), CO_E_DLLNOTFOUND},
  };
  for (const auto& k : cases) {
    // Each case overwrites the same default value, so no case depends on the one before it.
    ASSERT_EQ(m.SetValue(k.key, u"", k.data), S_OK);
    EXPECT_EQ(create(), k.expected) << vt4::platform::ToUtf8(k.data);
  }
  // Both keys are spoiled, because the look-up falls back from the current version to the name's
  // own CLSID.
  ASSERT_EQ(m.SetValue(u"Vintor4.Image.1\\CLSID", u"", u"not a guid"), S_OK);
  ASSERT_EQ(m.SetValue(u"Vintor4.Image\\CLSID", u"", u"{also not}"), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"Vintor4.Image", &c), CO_E_CLASSSTRING);
  // The whole branch becomes a plain file, so the class key cannot even be opened as a directory.
  fs::remove_all(roots_.machine + "/CLSID");
  std::ofstream(roots_.machine + "/CLSID") << "garbage";
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
}

TEST_F(Vintorcom4Library, LibraryPathsOf260CharactersOrMoreAreNotRegistered) {
  auto at_length = [&](size_t total) {
    // Subtracts the two slashes and the 16-character file name. With the 17-character temporary
    // directory, a total of 260 leaves 225 letters, which still fits in one folder name.
    const size_t pad = total - dir_.size() - 2 - std::string("libvintorcom4.so").size();
    return dir_ + "/" + std::string(pad, 'p') + "/libvintorcom4.so";
  };
  const std::string long_path = at_length(260), short_path = at_length(259);
  ASSERT_EQ(long_path.size(), 260u);
  // The type library is copied too, so the length is the only reason left for this copy to fail.
  auto too_long = Copy(long_path, true);
  ASSERT_TRUE(too_long->Ok());
  EXPECT_EQ(too_long->reg(), HresultFromWin32(122));
  EXPECT_EQ(too_long->install(1, u""), HresultFromWin32(122));
  // Even after the plain DllRegisterServer call, which does not undo its work, no value is
  // present: the length is refused before anything is written.
  EXPECT_EQ(ValueCount(roots_.machine), 0u);
  auto fits = Copy(short_path, true);
  ASSERT_TRUE(fits->Ok());
  ASSERT_EQ(fits->reg(), S_OK);
  EXPECT_EQ(Value(roots_.machine, kClassKey + u"\\InprocServer32"),
            vt4::platform::FromUtf8(short_path));
}

TEST_F(Vintorcom4Library, ClassObjectAndUnloadRules) {
  void* p = nullptr;
  const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An unknown class and an interface the factory does not offer have separate error codes. The
  // check two lines down shows that neither refusal leaves a count behind.
  EXPECT_EQ(lib_->get(other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(lib_->get(CLSID_VtImage, IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(lib_->can_unload(), S_OK);
  IClassFactory* f = nullptr;
  ASSERT_EQ(lib_->get(CLSID_VtImage, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  // A factory alone keeps the library in use, even before it has created an object.
  EXPECT_EQ(lib_->can_unload(), S_FALSE);
  IUnknown* obj = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
  // The lock is taken while the factory is alive but belongs to the module, so it outlasts the
  // releases of both factory and object.
  ASSERT_EQ(f->LockServer(1), S_OK);
  f->Release();
  obj->Release();
  EXPECT_EQ(lib_->can_unload(), S_FALSE);  // still locked
  // A second factory can undo the lock of the first, since both work on the same module count.
  ASSERT_EQ(lib_->get(CLSID_VtImage, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  ASSERT_EQ(f->LockServer(0), S_OK);
  f->Release();
  EXPECT_EQ(lib_->can_unload(), S_OK);
}

// Runs the tool as a process and judges it by its exit code and by what appears in the roots.
// Options are accepted with a slash or a dash.
TEST_F(Vintorcom4Library, TheRegistrationToolCallsTheExportsItIsAskedFor) {
  EXPECT_EQ(Tool("/s /i:user " + kLibrary), 0);
  EXPECT_FALSE(fs::exists(roots_.machine));
  EXPECT_GT(ValueCount(roots_.user), 10u);
  EXPECT_EQ(Tool("/s /u /i:user " + kLibrary), 0);
  EXPECT_EQ(ValueCount(roots_.user), 0u);
  EXPECT_EQ(Tool("/s " + kLibrary), 0);
  EXPECT_GT(ValueCount(roots_.machine), 10u);
  EXPECT_EQ(Tool("-s -u " + kLibrary), 0);
  EXPECT_EQ(ValueCount(roots_.machine), 0u);
  // The exit code tells the failures apart: 1 for wrong arguments, 3 for a library that cannot be
  // loaded, 4 for one without the needed export, 5 for a registration call that fails.
  EXPECT_EQ(Tool(""), 1);
  EXPECT_EQ(Tool("/x " + kLibrary), 1);
  EXPECT_EQ(Tool(dir_ + "/missing.so"), 3);
  EXPECT_EQ(Tool(kRuntime), 4);
  auto lonely = Copy(dir_ + "/lonely/libvintorcom4.so", false);
  EXPECT_EQ(Tool("/s " + dir_ + "/lonely/libvintorcom4.so"), 5);
}

}  // namespace
