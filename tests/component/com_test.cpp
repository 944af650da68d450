// The COM-like layer on its own: automation values, the file registry, registration scripts
// and the type library description.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "component/com/oleaut.h"
#include "component/com/registrar.h"
#include "component/com/registry.h"
#include "component/com/typelib.h"
#include "component/vtimage/members.h"
#include "component/vtimage/registry_scripts.h"
#include "component/vtimage/vt_image_iface.h"
#include "platform/text.h"

using namespace vt4::component;
namespace fs = std::filesystem;

namespace {

// Drives the layer through its public calls and checks the results both through those calls and on
// disk, because a registry root is an ordinary directory tree. Each test that needs a registry
// makes its own folder with this class, places its roots on paths inside it and leaves removal to
// the destructor, so no registry state passes between tests. The tests for strings, variants,
// arrays and GUIDs touch no files. ASSERT marks many of the steps that later lines build on, while
// EXPECT lets a test go on to report more failures.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. path_ takes its own copy before the array goes out of scope.
    char t[] = "/tmp/vt4comXXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempFolder() {
    std::error_code ec;
    // remove_all has to list and change the folder, which needs the owner's rights on it. Errors
    // go to ec so that a failed clean-up does not throw from the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Symbolic links are removed as links and not followed, so the links to /etc made by a test
    // below leave their targets untouched.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& s) const { return path_ + "/" + s; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller reads it. The string's length decides what is written, so zero bytes are kept.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// ---- BSTR, VARIANT, SAFEARRAY, GUID ---------------------------------------------------------

TEST(ComBstr, NullEmptyAndEmbeddedZerosKeepTheirLengths) {
  // A null BSTR counts as an empty string: its length is 0, its view is empty and freeing it does
  // nothing.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(BstrView(nullptr), u"");
  SysFreeString(nullptr);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  const char16_t text[] = {u'a', 0, u'b'};
  // The count decides the length, not the first zero: 3 units of 2 bytes give a byte length of 6.
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(BstrView(s), std::u16string_view(text, 3));
  EXPECT_EQ(s[3], 0);  // always terminated
  SysFreeString(s);

  // A null source with a length asks for a buffer to fill later, here of 4 units.
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  EXPECT_EQ(zeros[0], 0);
  SysFreeString(zeros);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFF), nullptr);  // does not fit the prefix
}

TEST(ComVariant, ClearAndCopyOwnTheirValues) {
  CVariant a, b;
  a.vt = VT_BSTR;
  a.bstrVal = AllocBstr(u"text");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // The copy needs a string of its own. With a shared pointer, clearing one variant would leave
  // the other pointing at freed memory.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(BstrView(b.bstrVal), u"text");

  CVariant arr, copy;
  arr.vt = VT_ARRAY | VT_UI1;
  arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  // Index 2 is the last of three bytes, so finding the 7 in the copy shows that the data was
  // copied to its end.
  static_cast<uint8_t*>(arr.parray->pvData)[2] = 7;
  ASSERT_EQ(VariantCopy(&copy, &arr), S_OK);
  EXPECT_EQ(static_cast<uint8_t*>(copy.parray->pvData)[2], 7);
  ASSERT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComSafeArray, VectorsOfBytesWithBoundsAndLocks) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(sa, nullptr);  // an empty vector is still an array
  // Both start at 9 so that a call which returned S_OK without writing its result would be
  // noticed.
  int32_t lo = 9, hi = 9;
  EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  // The upper bound is lower bound + count - 1, so an empty vector from 0 ends at 0 + 0 - 1 = -1.
  EXPECT_EQ(hi, -1);
  // Dimensions are numbered from 1, and a vector has just one.
  EXPECT_EQ(SafeArrayGetUBound(sa, 2, &hi), DISP_E_BADINDEX);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  void* data = nullptr;
  // Access takes a lock. The refused destroy must leave the array usable, since the unlock and the
  // second destroy work on the same pointer.
  EXPECT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);  // only fixed-size elements
}

TEST(ComGuid, TextRoundTripAndRefusals) {
  EXPECT_EQ(GuidText(CLSID_VtImage), u"{2CD49670-43C7-468E-8F37-47DC5C71A218}");
  GUID g;
  // Lower-case digits are accepted here, although GuidText writes upper-case ones.
  ASSERT_TRUE(ParseGuid(u"{2cd49670-43c7-468e-8f37-47dc5c71a218}", &g));
  EXPECT_TRUE(g == CLSID_VtImage);
  // In order: empty text, no braces, one digit short, a plus sign in place of a dash, and a letter
  // that is no hexadecimal digit.
  for (const char16_t* bad :
       {u"", u"2CD49670-43C7-468E-8F37-47DC5C71A218", u"{2CD49670-43C7-468E-8F37-47DC5C71A21}",
        u"{2CD49670+43C7-468E-8F37-47DC5C71A218}", u"{2CD4967G-43C7-468E-8F37-47DC5C71A218}"})
    EXPECT_FALSE(ParseGuid(bad, &g))
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  CLSID c;
  EXPECT_EQ(CLSIDFromString(u"nonsense", &c), CO_E_CLASSSTRING);
  OLECHAR buf[39];
  // The text takes 38 characters with its braces and dashes, and the terminator makes 39. A buffer
  // of 38 yields 0, not a shortened text.
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 39), 39);
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 38), 0);
}

// ---- The file registry -----------------------------------------------------------------------

TEST(ComRegistry, KeysAndValuesIgnoreCaseAndAnyNameIsSafe) {
  TempFolder t;
  CRegistryRoot root(t.Sub("root"));  // missing: created by the first write
  ASSERT_EQ(root.SetValue(u"CLSID\\{ABC}\\InprocServer32", u"", u"/lib/a.so"), S_OK);
  ASSERT_EQ(root.SetValue(u"clsid\\{abc}\\inprocserver32", u"ThreadingModel", u"Apartment"), S_OK);
  std::u16string v;
  // A third spelling, used by neither write, must reach the same key. The empty value name stands
  // for the key's default value.
  ASSERT_EQ(root.GetValue(u"Clsid\\{Abc}\\InProcServer32", u"", &v), S_OK);
  EXPECT_EQ(v, u"/lib/a.so");
  ASSERT_EQ(root.GetValue(u"CLSID\\{ABC}\\InprocServer32", u"threadingmodel", &v), S_OK);
  EXPECT_EQ(v, u"Apartment");
  std::vector<std::u16string> keys;
  ASSERT_EQ(root.SubKeys(u"", &keys), S_OK);
  EXPECT_EQ(keys, std::vector<std::u16string>{u"CLSID"});  // one key, whatever the spelling

  // Names that are not file names stay inside their key.
  for (const char16_t* name : {u"..", u".", u"a/b", u"@x", u"#tmp", u"100%", u"한글"}) {
    // Each name serves as both a sub-key and a value name, so both ways of turning a name into a
    // path are tried.
    ASSERT_EQ(root.SetValue(std::u16string(u"K\\") + name, name, u"v"), S_OK);
    ASSERT_EQ(root.GetValue(std::u16string(u"K\\") + name, name, &v), S_OK);
    EXPECT_EQ(v, u"v");
  }
  ASSERT_EQ(root.SubKeys(u"K", &keys), S_OK);
  // Seven names must give seven keys: none lost, merged with another or resolved to a parent
  // folder.
  EXPECT_EQ(keys.size(), 7u);
  // The root is the folder "root" inside the test's folder, so a "b" beside it would have escaped.
  EXPECT_FALSE(fs::exists(t.Sub("b")));
  EXPECT_EQ(root.GetValue(u"K\\missing", u"", &v), kRegNotFound);
  // The doubled separator leaves an empty key name in the middle of the path, which is refused.
  EXPECT_EQ(root.SetValue(u"K\\\\double", u"", u"v"), E_INVALIDARG);
  EXPECT_EQ(root.DeleteTree(u""), E_INVALIDARG);  // never the root itself
}

TEST(ComRegistry, DeleteTreeAndLeafRules) {
  TempFolder t;
  CRegistryRoot root(t.path());
  ASSERT_EQ(root.SetValue(u"A\\B\\C", u"", u"x"), S_OK);
  ASSERT_EQ(root.SetValue(u"A", u"v", u"x"), S_OK);
  // S_FALSE is a success code in COM, so only an exact comparison tells "kept" from "deleted".
  EXPECT_EQ(root.DeleteKeyIfLeaf(u"A"), S_FALSE);  // B is still below
  EXPECT_TRUE(root.KeyExists(u"A"));
  EXPECT_EQ(root.DeleteTree(u"A\\B"), S_OK);
  // A still holds its value v here: only sub-keys stop a key from being a leaf.
  EXPECT_EQ(root.DeleteKeyIfLeaf(u"A"), S_OK);
  EXPECT_FALSE(root.KeyExists(u"A"));
  EXPECT_EQ(root.DeleteTree(u"A"), S_OK);  // absent is fine
}

TEST(ComRegistry, DamagedRootsAreRefusedNotFollowed) {
  TempFolder t;
  std::u16string v;
  // The root is a file.
  WriteText(t.Sub("file"), "x");
  // Damage to a root or key gives kRegBadKey, and damage to a value inside a sound key gives
  // kRegBadDb.
  EXPECT_EQ(CRegistryRoot(t.Sub("file")).GetValue(u"CLSID", u"", &v), kRegBadKey);
  EXPECT_EQ(CRegistryRoot(t.Sub("file")).SetValue(u"CLSID", u"", u"x"), kRegBadKey);
  // A key is a file, a link, or holds a value that is a folder or too large.
  CRegistryRoot root(t.Sub("r"));
  // This also creates the root folder, which the files planted directly below it need.
  ASSERT_EQ(root.CreateKey(u"K"), S_OK);
  WriteText(t.Sub("r/CLSID"), "garbage");
  EXPECT_EQ(root.GetValue(u"CLSID\\{X}", u"", &v), kRegBadKey);
  EXPECT_EQ(root.SetValue(u"CLSID\\{X}", u"", u"x"), kRegBadKey);
  fs::create_directory_symlink("/etc", t.Sub("r/Linked"));
  EXPECT_EQ(root.GetValue(u"Linked\\ssl", u"", &v), kRegBadKey);
  EXPECT_EQ(root.SetValue(u"Linked\\x", u"", u"x"), kRegBadKey);
  EXPECT_FALSE(fs::exists("/etc/x"));
  // A key's default value is stored as "@" in its folder and a named value as "@" plus the name,
  // so a folder called "@" takes the default value's place.
  fs::create_directory(t.Sub("r/K/@"));
  EXPECT_EQ(root.GetValue(u"K", u"", &v), kRegBadDb);
  // One byte more than 1 MiB, 1048577 in all.
  WriteText(t.Sub("r/K/@big"), std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(root.GetValue(u"K", u"big", &v), kRegBadDb);
  fs::create_symlink("/etc/passwd", t.Sub("r/K/@link"));
  EXPECT_EQ(root.GetValue(u"K", u"link", &v), kRegBadDb);
  // Bytes that are not UTF-8 read as replacement characters, never as a failure to stop.
  WriteText(t.Sub("r/K/@bin"), std::string("\xff\xfe\x00z", 4));
  ASSERT_EQ(root.GetValue(u"K", u"bin", &v), S_OK);
  // The two invalid bytes become one replacement character each, and the zero and the z take one
  // unit each.
  EXPECT_EQ(v.size(), 4u);
}

TEST(ComRegistry, TheUsersRootWinsAndADamagedOneDoesNotHideTheMachines) {
  TempFolder t;
  CRegistryRoots roots{t.Sub("m"), t.Sub("u")};
  ASSERT_EQ(CRegistryRoot(roots.machine).SetValue(u"P\\CLSID", u"", u"machine"), S_OK);
  std::u16string v;
  // The user's root does not exist yet, which must count as "nothing there" and let the machine's
  // value through.
  ASSERT_EQ(ReadClassesValue(roots, u"P\\CLSID", u"", &v), S_OK);
  EXPECT_EQ(v, u"machine");
  ASSERT_EQ(CRegistryRoot(roots.user).SetValue(u"P\\CLSID", u"", u"user"), S_OK);
  ASSERT_EQ(ReadClassesValue(roots, u"P\\CLSID", u"", &v), S_OK);
  EXPECT_EQ(v, u"user");
  // The folder has to go first, or the file could not take its name.
  fs::remove_all(roots.user);
  WriteText(roots.user, "garbage");
  ASSERT_EQ(ReadClassesValue(roots, u"P\\CLSID", u"", &v), S_OK);
  EXPECT_EQ(v, u"machine");
  // Q is in neither root. A plain "not found" would hide that the user's root could not be read.
  EXPECT_EQ(ReadClassesValue(roots, u"Q", u"", &v), kRegBadKey);  // the damage is told
}

// ---- Registration scripts --------------------------------------------------------------------

TEST(ComRegistrar, ScriptsParseAndRefuseMalformedText) {
  CRegScript s;
  std::string error;
  ASSERT_TRUE(ParseRegScript(kRegistryScript101, &s, &error)) << error;
  ASSERT_TRUE(ParseRegScript(kRegistryScript102, &s, &error)) << error;
  ASSERT_EQ(s.keys.size(), 3u);
  EXPECT_EQ(s.keys[2].name, u"CLSID");
  EXPECT_EQ(s.keys[2].removal, CRegScriptKey::kNoRemove);
  // This refers into s, so it is valid only until s is parsed into again, as the loop below does.
  const CRegScriptKey& cls = s.keys[2].children[0];
  EXPECT_EQ(cls.removal, CRegScriptKey::kForceRemove);
  ASSERT_EQ(cls.children.size(), 5u);
  EXPECT_EQ(cls.children[2].name, u"Programmable");
  EXPECT_EQ(cls.children[2].removal, CRegScriptKey::kForceRemove);
  EXPECT_EQ(cls.children[3].values[0].first, u"ThreadingModel");

  for (const char* bad :
       {"", "HKLM { A }", "HKCR { A = s 'x' ", "HKCR { A = d 1 }", "HKCR { A = s x }",
        "HKCR { 'unterminated }", "HKCR { } trailing", "HKCR { val x = s 'y' }", "HKCR { = }"})
    EXPECT_FALSE(ParseRegScript(bad, &s, &error)) << bad;
}

TEST(ComRegistrar, ReplacementsCannotChangeWhatTheScriptWrites) {
  TempFolder t;
  CRegistryRoot root(t.path());
  CRegScript s;
  ASSERT_TRUE(ParseRegScript("HKCR { K = s '%MODULE%' { val V = s '100%%' } }", &s, nullptr));
  // A path that would close the quote and add a key if it were pasted into the text.
  const std::u16string evil = u"/x'}} Evil = s 'y";
  // Values are put in after parsing, when the keys are already fixed, so quotes and braces in a
  // value stay plain text.
  ASSERT_EQ(RegisterScript(root, s, {{u"MODULE", evil}}), S_OK);
  std::u16string v;
  ASSERT_EQ(root.GetValue(u"K", u"", &v), S_OK);
  EXPECT_EQ(v, evil);
  ASSERT_EQ(root.GetValue(u"K", u"V", &v), S_OK);
  // A doubled percent sign in a script stands for a single one and starts no marker.
  EXPECT_EQ(v, u"100%");
  EXPECT_FALSE(root.KeyExists(u"Evil"));
  EXPECT_EQ(RegisterScript(root, s, {}), E_INVALIDARG);  // a marker without a value
}

// ---- Type library ----------------------------------------------------------------------------

TEST(ComTypeLibrary, DescriptionCarriesEveryMemberAndRegistersUnderItsKeys) {
  const std::string text = TypeLibraryText(Vintorcom4TypeLibrary());
  // The file the build put beside the library is this text.
  std::ifstream built(VT4_BINARY_DIR "/component/vintorcom4.tlb", std::ios::binary);
  // A missing file would read as empty and fail here too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(built), {}), text);
  CTypeLibInfo info;
  ASSERT_TRUE(ParseTypeLibrary(text, &info));
  EXPECT_TRUE(info.libid == LIBID_vintorcom4Lib);
  EXPECT_EQ(info.help, u"vintorcom4 1.0 형식 라이브러리");
  EXPECT_EQ(info.lcid, 0x409u);
  ASSERT_EQ(info.interfaces.size(), 1u);
  EXPECT_EQ(info.interfaces[0].first, u"IVtImage");
  size_t members = 0;
  // The leading newline counts only lines that start with "member", and ++p steps past each hit so
  // that the search moves on.
  for (size_t p = 0; (p = text.find("\nmember ", p)) != std::string::npos; ++p) ++members;
  EXPECT_EQ(members, 17u);
  EXPECT_NE(
      text.find("name=SaveToBlob slot=21 params=\"in BSTR fileExt; in long quality; "
                "out VARIANT blob; out,retval long retVal\" helpstring=\"메서드 SaveToBlob\""),
      std::string::npos);
  EXPECT_NE(text.find("helpstring=\"속성 ServerName\""), std::string::npos);

  TempFolder t;
  WriteText(t.Sub("lib.tlb"), text);
  CRegistryRoot root(t.Sub("r"));
  ASSERT_EQ(RegisterTypeLibraryFile(root, t.Sub("lib.tlb")), S_OK);
  std::u16string v;
  // The path is made of the library id, version, locale and platform. The locale is in hexadecimal
  // without a prefix, so 0x409 becomes "409".
  ASSERT_EQ(
      root.GetValue(u"TypeLib\\{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}\\1.0\\409\\linux64", u"", &v),
      S_OK);
  EXPECT_EQ(v, vt4::platform::FromUtf8(t.Sub("lib.tlb")));
  ASSERT_EQ(
      root.GetValue(u"Interface\\{BDDA39A5-95DB-4585-8246-A42870196A05}\\TypeLib", u"Version", &v),
      S_OK);
  EXPECT_EQ(v, u"1.0");
  // Only the library's own key has to go. TypeLib and Interface are shared with other
  // registrations, so they must stay even when nothing is left below them.
  ASSERT_EQ(UnregisterTypeLibrary(root, info), S_OK);
  EXPECT_FALSE(root.KeyExists(u"TypeLib\\{E8220EBA-56B0-40F0-9DCA-BE5B3E812A90}"));
  EXPECT_TRUE(root.KeyExists(u"TypeLib"));
  EXPECT_TRUE(root.KeyExists(u"Interface"));

  WriteText(t.Sub("bad.tlb"), "library name=x\n");
  // A file that does not parse and a file that is absent give the same code.
  EXPECT_EQ(RegisterTypeLibraryFile(root, t.Sub("bad.tlb")), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(RegisterTypeLibraryFile(root, t.Sub("none.tlb")), TYPE_E_CANTLOADLIBRARY);
}
