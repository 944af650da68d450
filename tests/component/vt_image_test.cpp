// CVtImage through its vtable and through Invoke: the dispatch errors, the put rules, null
// and empty BSTRs, the request texts of the four saves (seen by a recording peer on loopback),
// their result codes and out values, and the line-broken Base64.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "component/com/dispatch.h"
#include "component/com/oleaut.h"
#include "component/vtimage/class_factory.h"
#include "component/vtimage/members.h"
#include "component/vtimage/module_count.h"
#include "component/vtimage/request_text.h"
#include "component/vtimage/vt_image.h"
#include "platform/text.h"
#include "tests/component/recording_peer.h"

using namespace vt4::component;
using vt4::test::CRecordingPeer;
namespace fs = std::filesystem;

namespace {

// Holds one interface reference.
template <typename T>
class CRef {
 public:
  CRef() = default;
  // Releases the held reference when a test leaves its scope, also after a failed ASSERT.
  ~CRef() {
    if (p_) p_->Release();
  }
  // A copy would hold the same pointer without an AddRef, and the two destructors would release it
  // twice.
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // For calls that return an interface through a void** parameter. The pointer is overwritten
  // without a release, so use it only while the reference is empty.
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Fills a variant that must be empty, as the old content is not freed. A null |s| gives a VT_BSTR
// with a null pointer, which COM treats as an empty string; the CVariant then owns the text.
CVariant* MakeBstr(CVariant* v, const char16_t* s) {
  v->vt = VT_BSTR;
  v->bstrVal = s ? AllocBstr(s) : nullptr;
  return v;
}

// Invoke with arguments in declared order; a put gets its named argument.
HRESULT Call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
             UINT* arg_err = nullptr, EXCEPINFO* excep = nullptr) {
  // DISPPARAMS lists arguments last first. An error index counts in that order too: of two
  // arguments, the first declared one is index 1 and the last is 0. The copies are shallow, so the
  // caller keeps ownership of strings and arrays and must keep them alive through the call.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{reversed.data(), nullptr, UINT(reversed.size()), 0};
  // Automation requires the new value of a property to be named DISPID_PROPERTYPUT; a put without
  // that name is tested separately.
  if (flags & DISPATCH_PROPERTYPUT) {
    p.rgdispidNamedArgs = &put;
    p.cNamedArgs = 1;
  }
  return d->Invoke(id, IID_NULL, 0, flags, &p, result, excep, arg_err);
}

VARIANT I4(int32_t n) {
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
// A zeroed variant of the given type, so pointer types such as VT_DISPATCH or VT_BYREF hold a null
// pointer.
VARIANT Of(VARTYPE vt) {
  VARIANT v{};
  v.vt = vt;
  return v;
}

// Holds one new image object and a temporary directory for each test. The helpers set the object
// up through its vtable; the dispatch tests reach the same object through Call.
class VtImageObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CVtImage::Create(nullptr, IID_IVtImage, img_.out()), S_OK);
    char t[] = "/tmp/vt4imgXXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::u16string ServerName() {
    CBstr s;
    EXPECT_EQ(img_->get_ServerName(s.out()), S_OK);
    return std::u16string(s.view());
  }
  // Points the object at |peer| with a 5 s time-out.
  void UsePeer(const CRecordingPeer& peer) {
    CBstr host(u"127.0.0.1");
    img_->put_ServerName(host.get());
    img_->put_ServerPort(peer.Port());
    img_->put_ServerTimeout(5);
  }
  // Writes in binary mode with the string's full length, so zero bytes inside |bytes| reach the
  // file.
  std::string Local(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void LoadLocal(const std::string& path) {
    CBstr p(vt4::platform::FromUtf8(path));
    // Loading succeeds even for a path that cannot be read; such a path shows up only in the
    // result code of a later save.
    ASSERT_EQ(img_->LoadFromLocal(p.get()), S_OK);
  }
  void Add(const char16_t* command) {
    BSTR c = command ? AllocBstr(command) : nullptr;
    EXPECT_EQ(img_->AddCommand(c), S_OK);
    // The text is freed straight after the call, so a later save can send it only if the object
    // took its own copy.
    SysFreeString(c);
  }
  CRef<IVtImage> img_;
  std::string dir_;
};

// ---- Dispatch --------------------------------------------------------------------------------

TEST_F(VtImageObject, InvokeRefusesWrongMembersCountsAndTypesWithoutTouchingTheObject) {
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    // Builds the arguments just before the call. The deque owns their strings and arrays, and
    // growing it at the end does not move earlier elements, so references to them stay valid.
    std::function<std::vector<VARIANT>(std::deque<CVariant>&)> args;
    HRESULT expected;
    UINT arg_err;  // ~0u: not set
  };
  auto none = [](std::deque<CVariant>&) { return std::vector<VARIANT>{}; };
  auto bstr = [](std::deque<CVariant>& keep, const char16_t* s) -> VARIANT {
    keep.emplace_back();
    return *MakeBstr(&keep.back(), s);
  };
  // A value no argument index can have, which shows whether Invoke wrote the error index at all.
  const UINT kUnset = ~0u;
  VARIANT blob_out{};
  const std::vector<Case> cases = {
      {"unknown DISPID", 99, DISPATCH_METHOD, none, DISP_E_MEMBERNOTFOUND, kUnset},
      {"DISPID 0", 0, DISPATCH_PROPERTYGET, none, DISP_E_MEMBERNOTFOUND, kUnset},
      {"method read as a property", 9, DISPATCH_PROPERTYGET, none, DISP_E_MEMBERNOTFOUND, kUnset},
      {"put of a method", 5, DISPATCH_PROPERTYPUT,
       [&](auto& k) { return std::vector<VARIANT>{bstr(k, u"x")}; }, DISP_E_MEMBERNOTFOUND, kUnset},
      {"put by reference", 1, DISPATCH_PROPERTYPUTREF,
       [&](auto& k) { return std::vector<VARIANT>{bstr(k, u"x")}; }, DISP_E_MEMBERNOTFOUND, kUnset},
      {"no flags", 1, 0, none, DISP_E_MEMBERNOTFOUND, kUnset},
      {"too few", 5, DISPATCH_METHOD, none, DISP_E_BADPARAMCOUNT, kUnset},
      {"too many", 9, DISPATCH_METHOD, [](auto&) { return std::vector<VARIANT>{I4(1)}; },
       DISP_E_BADPARAMCOUNT, kUnset},
      {"retval passed as argument", 10, DISPATCH_METHOD,
       [&](auto& k) {
         // SaveToLocal takes a path and a quality; its result belongs in the result variant, so a
         // third argument is one too many.
         return std::vector<VARIANT>{bstr(k, u"a"), I4(1), I4(2)};
       },
       DISP_E_BADPARAMCOUNT, kUnset},
      {"null for a string", 10, DISPATCH_METHOD,
       [](auto&) {
         // The bad value is the first of two arguments, hence error index 1 in the reversed order.
         return std::vector<VARIANT>{Of(VT_NULL), I4(80)};
       },
       DISP_E_TYPEMISMATCH, 1},
      {"text for a number", 10, DISPATCH_METHOD,
       [&](auto& k) {
         // Here the bad value is the last argument, hence index 0.
         return std::vector<VARIANT>{bstr(k, u"a.png"), bstr(k, u"eighty")};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"number beyond long", 10, DISPATCH_METHOD,
       [&](auto& k) {
         VARIANT big = Of(VT_R8);
         // A double holds 1e12 exactly, but it is far above the 2147483647 that a 32-bit long can
         // hold.
         big.dblVal = 1e12;
         return std::vector<VARIANT>{bstr(k, u"a.png"), big};
       },
       DISP_E_OVERFLOW, 0},
      {"port beyond 16 bits", 2, DISPATCH_PROPERTYPUT,
       [](auto&) { return std::vector<VARIANT>{I4(70000)}; }, DISP_E_OVERFLOW, 0},
      {"negative port", 2, DISPATCH_PROPERTYPUT, [](auto&) { return std::vector<VARIANT>{I4(-1)}; },
       DISP_E_OVERFLOW, 0},
      {"unknown VARIANT type", 1, DISPATCH_PROPERTYPUT,
       [](auto&) { return std::vector<VARIANT>{Of(0x0FFF)}; }, DISP_E_BADVARTYPE, 0},
      {"object for a string", 8, DISPATCH_METHOD,
       [](auto&) { return std::vector<VARIANT>{Of(VT_DISPATCH)}; }, DISP_E_TYPEMISMATCH, 0},
      {"bytes for a string", 8, DISPATCH_METHOD,
       [](auto& k) {
         k.emplace_back();
         // The array is stored in the deque's variant, which frees it; the vector receives only a
         // shallow copy.
         k.back().vt = VT_ARRAY | VT_UI1;
         k.back().parray = SafeArrayCreateVector(VT_UI1, 0, 2);
         return std::vector<VARIANT>{static_cast<VARIANT&>(k.back())};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"out value not by reference", 11, DISPATCH_METHOD,
       [&](auto& k) {
         // The third argument of SaveToBlob receives the bytes, so it must be a reference to a
         // VARIANT and not a value.
         return std::vector<VARIANT>{bstr(k, u"png"), I4(1), Of(VT_EMPTY)};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"out value by reference to nothing", 11, DISPATCH_METHOD,
       [&](auto& k) {
         return std::vector<VARIANT>{bstr(k, u"png"), I4(1), Of(VT_BYREF | VT_VARIANT)};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"reference to nothing", 8, DISPATCH_METHOD,
       [](auto&) { return std::vector<VARIANT>{Of(VT_BYREF | VT_BSTR)}; }, E_POINTER, 0},
  };
  (void)blob_out;
  for (const auto& c : cases) {
    // Declared inside the loop and outside the argument list, so it outlives the Invoke that reads
    // the strings.
    std::deque<CVariant> keep;
    CVariant result;
    UINT err = kUnset;
    EXPECT_EQ(Call(img_.get(), c.id, c.flags, c.args(keep), &result, &err), c.expected) << c.what;
    EXPECT_EQ(err, c.arg_err) << c.what;
    EXPECT_EQ(result.vt, VT_EMPTY) << c.what;
  }
  // The defaults are still in place, so none of the refused puts changed the name or the port.
  EXPECT_EQ(ServerName(), u"localhost");
  uint16_t port = 0;
  img_->get_ServerPort(&port);
  EXPECT_EQ(port, 19985);

  // Named arguments, the put's missing name, an interface id, absent parameters.
  VARIANT arg = I4(1);
  DISPID named = 0;
  DISPPARAMS with_name{&arg, &named, 1, 1};
  EXPECT_EQ(img_->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &with_name, nullptr, nullptr, nullptr),
            DISP_E_NONAMEDARGS);
  DISPPARAMS unnamed{&arg, nullptr, 1, 0};
  // DISPID 3 is the time-out and takes one argument, so only the missing name is wrong here.
  EXPECT_EQ(img_->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  // The interface id parameter is reserved and must be IID_NULL; it is refused although the member
  // exists.
  EXPECT_EQ(img_->Invoke(9, IID_IDispatch, 0, DISPATCH_METHOD, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(img_->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  // Claims one argument without supplying an array, which must be caught before anything is read
  // through the pointer.
  DISPPARAMS no_array{nullptr, nullptr, 1, 0};
  EXPECT_EQ(img_->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &no_array, nullptr, nullptr, nullptr),
            E_INVALIDARG);
}

TEST_F(VtImageObject, PutsConvertArgumentsAndSaveMetadataIsTrueOnlyForVariantTrue) {
  struct Case {
    VARIANT arg;
    int expected;  // port, or 1/0 for the flag
  };
  CVariant text;
  // The blanks around the digits are ignored when text becomes a number.
  MakeBstr(&text, u" 8080 ");
  VARIANT half = Of(VT_R8);
  half.dblVal = 81.5;  // rounds to even
  VARIANT i2 = Of(VT_I2);
  i2.iVal = 80;
  int32_t by_ref_value = 443;
  VARIANT by_ref = Of(VT_BYREF | VT_I4);
  // The variant only points at the local integer, so conversion must follow the reference to find
  // 443.
  by_ref.plVal = &by_ref_value;
  for (const auto& c : std::vector<Case>{{text, 8080}, {half, 82}, {i2, 80}, {by_ref, 443}}) {
    ASSERT_EQ(Call(img_.get(), 2, DISPATCH_PROPERTYPUT, {c.arg}, nullptr), S_OK);
    CVariant r;
    ASSERT_EQ(Call(img_.get(), 2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    // The port comes back as an unsigned 16-bit value whatever type the put used.
    EXPECT_EQ(r.vt, VT_UI2);
    EXPECT_EQ(r.uiVal, c.expected);
  }
  // The flag is true only when the converted value is exactly VARIANT_TRUE, which is -1. That is
  // why an I2 of -1 turns it on, while 1 turns it off both as an I4 and as a VT_BOOL.
  VARIANT b_true = Of(VT_BOOL), b_one = Of(VT_BOOL), i2_minus = Of(VT_I2);
  b_true.boolVal = VARIANT_TRUE;
  b_one.boolVal = 1;
  i2_minus.iVal = -1;
  for (const auto& c : std::vector<Case>{
           {b_true, 1}, {I4(1), 0}, {b_one, 0}, {i2_minus, 1}, {I4(0), 0}, {Of(VT_EMPTY), 0}}) {
    ASSERT_EQ(Call(img_.get(), 4, DISPATCH_PROPERTYPUT, {c.arg}, nullptr), S_OK);
    CVariant r;
    // Script engines often pass the get and method flags together, so a property read must accept
    // the pair.
    ASSERT_EQ(Call(img_.get(), 4, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BOOL);
    EXPECT_EQ(r.boolVal, c.expected ? VARIANT_TRUE : VARIANT_FALSE);
  }
  // Strings from numbers, empty and null values.
  ASSERT_EQ(Call(img_.get(), 1, DISPATCH_PROPERTYPUT, {I4(5)}, nullptr), S_OK);
  EXPECT_EQ(ServerName(), u"5");
  CVariant null_bstr;
  MakeBstr(&null_bstr, nullptr);
  ASSERT_EQ(Call(img_.get(), 1, DISPATCH_PROPERTYPUT, {null_bstr}, nullptr), S_OK);
  EXPECT_EQ(ServerName(), u"");
  CVariant r;
  ASSERT_EQ(Call(img_.get(), 1, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_NE(r.bstrVal, nullptr);  // a new empty string, never null
  // A retval nobody asked for is freed, not leaked.
  ASSERT_EQ(Call(img_.get(), 1, DISPATCH_PROPERTYGET, {}, nullptr), S_OK);
}

TEST_F(VtImageObject, NamesAndTypeInformationComeFromTheOneTable) {
  // The first name is the member and the rest are its parameters, whose ids are their positions:
  // extension 0, quality 1, blob 2. Case does not matter.
  const char16_t* names[] = {u"savetoblob", u"QUALITY", u"blob", u"nothing"};
  DISPID ids[4];
  EXPECT_EQ(img_->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 11);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 2);
  // One unknown parameter makes the whole call fail, and its own slot receives DISPID_UNKNOWN.
  EXPECT_EQ(img_->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 4, 0, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  const char16_t* unknown[] = {u"Resize"};
  EXPECT_EQ(img_->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(unknown), 1, 0, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(img_->GetIDsOfNames(IID_IDispatch, const_cast<OLECHAR**>(unknown), 1, 0, ids),
            DISP_E_UNKNOWNINTERFACE);

  UINT count = 0;
  ASSERT_EQ(img_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // Starts as a non-null value so that the check can tell that the failing call clears the
  // pointer.
  ITypeInfo* bad = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(img_->GetTypeInfo(1, 0, &bad), DISP_E_BADINDEX);
  EXPECT_EQ(bad, nullptr);
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(img_->GetTypeInfo(0, 0, &ti), S_OK);
  ASSERT_EQ(ti->GetFuncCount(&count), S_OK);
  // Four properties with a get and a put each make 8 rows, and nine methods bring the total to 17.
  ASSERT_EQ(count, 17u);
  const char16_t* order[] = {
      u"ServerName",         u"ServerName",   u"ServerPort",   u"ServerPort",    u"ServerTimeout",
      u"ServerTimeout",      u"SaveMetadata", u"SaveMetadata", u"LoadFromLocal", u"LoadFromServer",
      u"LoadFromCaptureUrl", u"AddCommand",   u"ResetCommand", u"SaveToLocal",   u"SaveToBlob",
      u"SaveToBase64",       u"SaveToServer"};
  const DISPID dispids[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (UINT i = 0; i < count; ++i) {
    const VtMemberDesc* m = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(i, &m), S_OK);
    EXPECT_EQ(std::u16string(m->name), order[i]);
    EXPECT_EQ(m->memid, dispids[i]);
    // Slots 0 to 2 belong to IUnknown and 3 to 6 to IDispatch, so the first own member sits in
    // slot 7 and the last in slot 23. A reordered table would make Invoke and the vtable disagree.
    EXPECT_EQ(m->vtableSlot, 7 + i);
    if (i < 8) {
      // Within the property rows each even index is the get and the odd one after it the put.
      EXPECT_EQ(m->invkind, i % 2 ? INVOKE_PROPERTYPUT : INVOKE_PROPERTYGET);
    }
  }
  const VtMemberDesc* m = nullptr;
  EXPECT_EQ(ti->GetFuncDesc(17, &m), TYPE_E_ELEMENTNOTFOUND);
  GUID g;
  ASSERT_EQ(ti->GetGuid(&g), S_OK);
  EXPECT_TRUE(g == IID_IVtImage);
  void* other = nullptr;
  EXPECT_EQ(ti->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
  // The type information keeps its object alive: release the object first.
  IVtImage* raw = img_.get();
  // The fixture and the type information hold one reference each, so this makes three and the
  // release returns 2.
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 2u);  // ours and the type information's
  ti->Release();
}

TEST(ComDispatch, AMembersOwnFailureComesBackAsAnException) {
  // A table with a single member that takes no arguments and fails. Its function ignores the
  // object, so TableInvoke can be given a null one.
  static const VtMemberDesc rows[] = {{1, INVOKE_FUNC, 0, u"Fail", u"", nullptr, 7,
                                       [](IUnknown*, VtCallFrame*) { return E_FAIL; }}};
  const VtInterfaceDesc desc{&IID_IVtImage, u"ITest", u"", rows};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXCEPINFO e{};
  // With an EXCEPINFO to fill, the failure code moves into scode and the call reports a general
  // exception. Without one, as in the last call, the member's own code is returned directly.
  EXPECT_EQ(TableInvoke(desc, nullptr, 1, IID_NULL, DISPATCH_METHOD, &none, nullptr, &e, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(e.scode, E_FAIL);
  EXPECT_EQ(BstrView(e.bstrSource), u"ITest");
  // The strings in EXCEPINFO belong to the caller once Invoke returns.
  SysFreeString(e.bstrSource);
  EXPECT_EQ(
      TableInvoke(desc, nullptr, 1, IID_NULL, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
      E_FAIL);
}

// ---- Identity, aggregation, the class factory ------------------------------------------------

class COuter final : public IUnknown {
 public:
  // Answers IUnknown with itself and passes other requests to the inner object, which is what
  // makes the pair look like one object to clients.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, because the tests place this object on the stack. It starts at
  // 1 for the test's own hold.
  ULONG Release() override { return --refs; }
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

TEST_F(VtImageObject, InterfacesShareOneIdentityAndErrorInfoIsClaimedForIVtImageOnly) {
  CRef<IUnknown> a, b;
  CRef<ISupportErrorInfo> sei;
  ASSERT_EQ(img_->QueryInterface(IID_IUnknown, a.out()), S_OK);
  ASSERT_EQ(img_->QueryInterface(IID_ISupportErrorInfo, sei.out()), S_OK);
  ASSERT_EQ(sei->QueryInterface(IID_IUnknown, b.out()), S_OK);
  // COM compares objects by their IUnknown pointer, so it must be the same whichever interface was
  // asked for it.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IVtImage), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  // A non-null start value shows that a refused request also clears the output.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(img_->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

TEST(VtImageAggregation, TheOuterObjectControlsIdentityAndLifetime) {
  COuter outer;
  void* p = nullptr;
  // An aggregated object may be asked only for IUnknown at creation, since the outer object needs
  // the inner one's private IUnknown to control it.
  EXPECT_EQ(CVtImage::Create(&outer, IID_IVtImage, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(CVtImage::Create(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  // From here on the outer object can answer for the image interface; before this line it would
  // refuse it.
  outer.inner = inner;
  IVtImage* img = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IVtImage, reinterpret_cast<void**>(&img)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the inner object's interfaces count on the outer one
  IUnknown* identity = nullptr;
  // A request made on the inner object's interface goes to the outer one, so the identity returned
  // is the outer object's.
  ASSERT_EQ(img->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);
  identity->Release();
  img->Release();
  EXPECT_EQ(outer.refs, 1u);
  // This pointer keeps the inner object's own count, apart from the outer one. It goes from 1 to 0
  // here, after the interfaces obtained through it were released.
  EXPECT_EQ(inner->Release(), 0u);
}

TEST(VtImageFactory, CreatesPlainObjectsRefusesAggregationOfOtherInterfacesAndCountsLocks) {
  // Holds only if the earlier tests in this process released every object and factory they made.
  EXPECT_TRUE(CModuleCount::Idle());
  IClassFactory* f = nullptr;
  ASSERT_EQ(CVtImageFactory::Create(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  EXPECT_FALSE(CModuleCount::Idle());
  COuter outer;
  void* p = nullptr;
  // The factory applies the same rule as CVtImage::Create, and the refused call must leave the
  // counts unchanged.
  EXPECT_EQ(f->CreateInstance(&outer, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IDispatch, &p), S_OK);
  static_cast<IDispatch*>(p)->Release();
  f->LockServer(1);
  f->Release();
  // The object and the factory are gone, so the lock alone keeps the module busy.
  EXPECT_FALSE(CModuleCount::Idle());
  f = nullptr;
  CModuleCount::Unlock();  // LockServer(0) of a factory already gone
  EXPECT_TRUE(CModuleCount::Idle());
}

// ---- Request texts ---------------------------------------------------------------------------

TEST(VtImageRequestText, EncodeLinesFormatsAndJoins) {
  EXPECT_EQ(EncodeLine(80, true, u"png"), u"cmd=encode&quality=80&metadata=true&format=png");
  EXPECT_EQ(ServerEncodeLine(90, u"d:\\out\\x.jpg", false),
            u"cmd=encode&quality=90&path=d:\\out\\x.jpg&metadata=false");
  // With no commands, the encode line stands alone and no newline precedes it.
  EXPECT_EQ(RequestText(u"", u"E"), u"E");
  EXPECT_EQ(RequestText(u"a\nb", u"E"), u"a\nb\nE");
  // The format is the text after the last dot of the last path part, with both slash and backslash
  // as separators. A dot in a folder name does not count, so /out.d/noext falls back to jpeg,
  // while a trailing dot gives an empty format. The case of the extension is kept.
  const std::pair<const char16_t*, const char16_t*> formats[] = {{u"/out/b.png", u"png"},
                                                                 {u"/out/B.JPG", u"JPG"},
                                                                 {u"/out/noext", u"jpeg"},
                                                                 {u"/out.d/noext", u"jpeg"},
                                                                 {u"c:\\a\\b.png", u"png"},
                                                                 {u"c:\\a.d\\b", u"jpeg"},
                                                                 {u"", u"jpeg"},
                                                                 {u"/out/a.", u""},
                                                                 {u"/out/.bmp", u"bmp"},
                                                                 {u"/out/a.tar.gz", u"gz"}};
  for (const auto& [path, format] : formats)
    EXPECT_EQ(FormatOfPath(path), format) << vt4::platform::ToUtf8(path);
}

TEST(VtImageBase64, NineteenGroupsALineWithCrLfAndThePaddedGroupAfter) {
  struct Case {
    size_t bytes;
    size_t length;
    std::vector<size_t> crlf_at;
    const char* tail;
  };
  // A full line is 57 bytes, which is 19 groups or 76 characters, followed by CR LF even at the
  // end: 57 bytes give 78. One more byte adds a padded group, 76 + 2 + 4 = 82. With 114 bytes the
  // second break is at 78 + 76 = 154 and the length is 156.
  const Case cases[] = {{0, 0, {}, ""},
                        {1, 4, {}, "=="},
                        {2, 4, {}, "="},
                        {3, 4, {}, ""},
                        {4, 8, {}, "=="},
                        {57, 78, {76}, "\r\n"},
                        {58, 82, {76}, "=="},
                        {60, 82, {76}, ""},
                        {114, 156, {76, 154}, "\r\n"},
                        {115, 160, {76, 154}, "=="}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.bytes);
    for (size_t i = 0; i < c.bytes; ++i) data[i] = uint8_t(i * 7 + 1);
    const std::string s = LineBrokenBase64(data.data(), data.size());
    EXPECT_EQ(s.size(), c.length) << c.bytes;
    std::vector<size_t> crlf;
    for (size_t p = 0; (p = s.find("\r\n", p)) != std::string::npos; p += 2) crlf.push_back(p);
    EXPECT_EQ(crlf, c.crlf_at) << c.bytes;
    const std::string tail(c.tail);
    // The smaller of the two sizes keeps the start position from wrapping below zero when the text
    // is shorter than the expected tail.
    EXPECT_EQ(s.substr(s.size() - std::min(s.size(), tail.size())), tail) << c.bytes;
    // When the text ends with a line break, the byte count was a multiple of three, so no padding
    // may appear anywhere.
    if (!tail.empty() && tail[0] != '=') {
      EXPECT_EQ(s.find('='), std::string::npos) << c.bytes;
    }
  }
  const uint8_t four[] = {0, 1, 2, 3};
  // The bytes 0, 1, 2 give AAEC; the single byte 3 that is left gives Aw and two padding signs.
  EXPECT_EQ(LineBrokenBase64(four, 4), "AAECAw==");
}

// ---- Saves against a recording peer ----------------------------------------------------------

TEST_F(VtImageObject, ANewObjectsSavesSendNothingAndReturn102) {
  CRecordingPeer peer;
  UsePeer(peer);
  CBstr path(vt4::platform::FromUtf8(dir_ + "/out.png")), ext(u"png");
  // Starts at a value no save returns here, so the first check shows that the result was written.
  // The call itself still returns S_OK, since a failed save is reported only through this code.
  int32_t rv = -1;
  ASSERT_EQ(img_->SaveToLocal(path.get(), 80, &rv), S_OK);
  EXPECT_EQ(rv, 102);
  CVariant blob;
  ASSERT_EQ(img_->SaveToBlob(ext.get(), 80, &blob, &rv), S_OK);
  EXPECT_EQ(rv, 102);
  ASSERT_EQ(img_->SaveToBase64(ext.get(), 80, &blob, &rv), S_OK);
  EXPECT_EQ(rv, 102);
  ASSERT_EQ(img_->SaveToServer(path.get(), 80, &rv), S_OK);
  EXPECT_EQ(rv, 102);
  EXPECT_EQ(blob.vt, VT_EMPTY);
  // Without a source the save stops before it connects, although a listening peer is configured.
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_FALSE(fs::exists(dir_ + "/out.png"));
}

TEST_F(VtImageObject, SaveToLocalSendsTheFileAndTheThreeLinesThenWritesTheReplyBytes) {
  CRecordingPeer peer;
  // The reply body is not a real image; the save must write whatever bytes arrive, without looking
  // into them.
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody("PNGBYTES")));
  UsePeer(peer);
  // The explicit length of 14 keeps the zero byte in the middle, which shows that the file is sent
  // by size and not as a C string.
  LoadLocal(Local("src.jpg", std::string("\xff\xd8source\0bytes", 14)));
  Add(u"cmd=thumb&w=100");
  Add(u"cmd=gray");
  const std::string out = dir_ + "/b.png";
  CBstr path(vt4::platform::FromUtf8(out));
  int32_t rv = -1;
  ASSERT_EQ(img_->SaveToLocal(path.get(), 80, &rv), S_OK);
  EXPECT_EQ(rv, 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  auto f = vt4::test::ReadExec(peer.Requests()[0]);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.command, u"EXEC");
  // Kind 3 is a local source: the request carries the file's content and not its path.
  EXPECT_EQ(f.kind, 3);
  EXPECT_EQ(f.data, std::string("\xff\xd8source\0bytes", 14));
  EXPECT_EQ(f.parameter, u"");
  // Commands keep the order they were added in, and the encode line comes last with its format
  // taken from the result path.
  EXPECT_EQ(f.command_string,
            u"cmd=thumb&w=100\ncmd=gray\ncmd=encode&quality=80&metadata=true&format=png");
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNGBYTES");

  // The same source and commands again, without an extension and without metadata.
  img_->put_SaveMetadata(VARIANT_FALSE);
  CBstr bare(vt4::platform::FromUtf8(dir_ + "/bare"));
  ASSERT_EQ(img_->SaveToLocal(bare.get(), 75, &rv), S_OK);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(vt4::test::ReadExec(peer.Requests()[1]).command_string,
            u"cmd=thumb&w=100\ncmd=gray\ncmd=encode&quality=75&metadata=false&format=jpeg");
}

TEST_F(VtImageObject, ServerAndCaptureSourcesTravelAsTextAndSaveToServerIgnoresTheBody) {
  CRecordingPeer peer;
  UsePeer(peer);
  CBstr src(u"/srv/in.jpg"), out(u"d:\\out\\x.jpg");
  ASSERT_EQ(img_->LoadFromServer(src.get()), S_OK);
  int32_t rv = -1;
  // A text body, no body and a binary body must all count as success, because only the reply code
  // matters for this save.
  for (const std::string& reply :
       {vt4::test::ReplyBytes(0, vt4::test::TextBody(u"d:\\out\\x.jpg")), vt4::test::ReplyBytes(0),
        vt4::test::ReplyBytes(0, vt4::test::BinaryBody("unexpected"))}) {
    peer.SetMode(CRecordingPeer::kReply, reply);
    ASSERT_EQ(img_->SaveToServer(out.get(), 90, &rv), S_OK);
    EXPECT_EQ(rv, 0);
  }
  auto f = vt4::test::ReadExec(peer.Requests()[0]);
  EXPECT_EQ(f.kind, 1);
  // The path is sent as UTF-16 with the low byte first and a closing zero unit: 11 characters plus
  // the zero make 12 units, or 24 bytes.
  EXPECT_EQ(f.data, std::string("/\0s\0r\0v\0/\0i\0n\0.\0j\0p\0g\0\0\0", 24));
  // This encode line has the target path where the other saves have a format, since the service
  // writes the file.
  EXPECT_EQ(f.command_string, u"cmd=encode&quality=90&path=d:\\out\\x.jpg&metadata=true");

  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(107));
  CBstr url(u"http://127.0.0.1/page"), sub(u"w=800&h=600");
  // Replaces the server path set earlier: the next request has kind 2, with the address as data
  // and the second argument as a separate parameter.
  ASSERT_EQ(img_->LoadFromCaptureUrl(url.get(), sub.get()), S_OK);
  ASSERT_EQ(img_->SaveToServer(out.get(), 90, &rv), S_OK);
  // The service's own code is passed through unchanged.
  EXPECT_EQ(rv, 107);
  f = vt4::test::ReadExec(peer.Requests().back());
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.parameter, u"w=800&h=600");
}

TEST_F(VtImageObject, NullAndEmptyStringsEverywhere) {
  CRecordingPeer peer;
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody("x")));
  UsePeer(peer);
  // Loads and commands take null as empty.
  Add(nullptr);
  Add(u"");
  Add(u"a");
  Add(nullptr);
  ASSERT_EQ(img_->LoadFromCaptureUrl(nullptr, nullptr), S_OK);
  int32_t rv = -1;
  CVariant blob;
  // A null extension is sent as an empty format; jpeg is filled in only where the format comes
  // from a path.
  ASSERT_EQ(img_->SaveToBlob(nullptr, 90, &blob, &rv), S_OK);
  EXPECT_EQ(rv, 0);
  auto f = vt4::test::ReadExec(peer.Requests()[0]);
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.data, std::string(2, '\0'));  // the empty URL is a lone zero unit
  EXPECT_EQ(f.command_string, u"a\n\ncmd=encode&quality=90&metadata=true&format=");
  // Clears the commands but not the source, so the next request carries the encode line alone.
  ASSERT_EQ(img_->ResetCommand(), S_OK);
  // A null result path asks for jpeg, then cannot be created.
  ASSERT_EQ(img_->SaveToLocal(nullptr, 90, &rv), S_OK);
  EXPECT_EQ(rv, 108);
  EXPECT_EQ(vt4::test::ReadExec(peer.Requests()[1]).command_string,
            u"cmd=encode&quality=90&metadata=true&format=jpeg");
  ASSERT_EQ(img_->put_ServerName(nullptr), S_OK);
  EXPECT_EQ(ServerName(), u"");
  ASSERT_EQ(img_->LoadFromLocal(nullptr), S_OK);
  // A null local path is accepted on load but counts as no readable file, hence 102 from the save.
  ASSERT_EQ(img_->SaveToServer(nullptr, 90, &rv), S_OK);
  EXPECT_EQ(rv, 102);
  // Null out pointers are refused before anything is sent.
  const size_t sent = peer.Connections();
  EXPECT_EQ(img_->SaveToBlob(nullptr, 90, nullptr, &rv), E_POINTER);
  EXPECT_EQ(img_->SaveToBase64(nullptr, 90, &blob, nullptr), E_POINTER);
  EXPECT_EQ(img_->get_ServerName(nullptr), E_POINTER);
  EXPECT_EQ(peer.Connections(), sent);
}

TEST_F(VtImageObject, FailedSavesReturnTheirCodesAndLeaveOutValuesUntouched) {
  struct Case {
    const char* what;
    CRecordingPeer::Mode mode;
    std::string reply;
    int32_t expected;
  };
  // Three cases fail inside a complete reply. In the lying one, the body header keeps its Length
  // of 3 while only the two bytes ab follow; the outer reply length is right, so only the check of
  // the inner length can catch it.
  const std::vector<Case> cases = {
      {"service code", CRecordingPeer::kReply, vt4::test::ReplyBytes(205), 205},
      {"empty body", CRecordingPeer::kReply, vt4::test::ReplyBytes(0), CVtImage::kRcNoImageBytes},
      {"text body", CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::TextBody(u"/p")),
       CVtImage::kRcNoImageBytes},
      {"length that lies", CRecordingPeer::kReply,
       vt4::test::ReplyBytes(0, vt4::test::BinaryBody("abc").substr(0, 6) + "ab"),
       CVtImage::kRcNoImageBytes},
      {"closed early", CRecordingPeer::kCloseEarly,
       vt4::test::ReplyBytes(0, vt4::test::BinaryBody(std::string(4000, 'x'))), 10058},
      {"silent beyond the time-out", CRecordingPeer::kSilent, "", 1460},
  };
  LoadLocal(Local("src.jpg", "bytes"));
  const std::string out = dir_ + "/out.png";
  CBstr path(vt4::platform::FromUtf8(out)), ext(u"png");
  for (const auto& c : cases) {
    // A new peer for each case closes the connections held by the silent mode before the next case
    // starts.
    CRecordingPeer peer;
    peer.SetMode(c.mode, c.reply);
    UsePeer(peer);
    // Shortens the five seconds set by UsePeer, because the silent case waits out the full
    // time-out in each of its three saves.
    img_->put_ServerTimeout(1);
    int32_t rv = -1;
    ASSERT_EQ(img_->SaveToLocal(path.get(), 80, &rv), S_OK) << c.what;
    EXPECT_EQ(rv, c.expected) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    for (bool base64 : {false, true}) {
      // A recognisable number in the output shows that a failed save neither clears nor replaces
      // what the caller had there.
      VARIANT v = I4(42);
      rv = -1;
      ASSERT_EQ(base64 ? img_->SaveToBase64(ext.get(), 80, &v, &rv)
                       : img_->SaveToBlob(ext.get(), 80, &v, &rv),
                S_OK);
      EXPECT_EQ(rv, c.expected) << c.what;
      EXPECT_EQ(v.vt, VT_I4) << c.what;
      EXPECT_EQ(v.lVal, 42) << c.what;
    }
  }
  // Nobody listening.
  uint16_t closed_port;
  {
    // The peer serves only to obtain a port that was free a moment ago. Its destructor closes the
    // listener at the end of this block, so a later connection is refused.
    CRecordingPeer gone;
    closed_port = gone.Port();
  }
  CBstr host(u"127.0.0.1");
  img_->put_ServerName(host.get());
  img_->put_ServerPort(closed_port);
  int32_t rv = -1;
  ASSERT_EQ(img_->SaveToLocal(path.get(), 80, &rv), S_OK);
  EXPECT_EQ(rv, 10061);
}

TEST_F(VtImageObject, LocalSourcesThatAreNotReadableFilesSendNothing) {
  CRecordingPeer peer;
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody("x")));
  UsePeer(peer);
  const std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so the save must recognise
  // it as no regular file or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A directory, a FIFO, a missing file and a device: only the missing one fails to exist, so
  // checking for existence would not be enough.
  std::vector<std::string> sources = {dir_, fifo, dir_ + "/missing.jpg", "/dev/null"};
  if (geteuid() != 0) {  // root reads any file whatever its mode
    sources.push_back(Local("locked.jpg", "bytes"));
    chmod(sources.back().c_str(), 0);
  }
  for (const std::string& src : sources) {
    LoadLocal(src);
    int32_t rv = -1;
    CVariant blob;
    CBstr ext(u"png");
    ASSERT_EQ(img_->SaveToBlob(ext.get(), 80, &blob, &rv), S_OK);
    // All sources give the same code as an object without a source.
    EXPECT_EQ(rv, 102) << src;
  }
  EXPECT_EQ(peer.Connections(), 0u);
  // A result path that cannot be created: 108, after the exchange.
  LoadLocal(Local("src.jpg", "bytes"));
  // The first target is an existing directory and the second lies in folders that do not exist;
  // the save does not create missing folders.
  for (const std::string& dst : {dir_, dir_ + "/no/such/folder/x.png"}) {
    CBstr path(vt4::platform::FromUtf8(dst));
    int32_t rv = -1;
    ASSERT_EQ(img_->SaveToLocal(path.get(), 80, &rv), S_OK);
    EXPECT_EQ(rv, 108) << dst;
  }
}

TEST_F(VtImageObject, BlobAndBase64ReplaceWhatTheOutValueHeld) {
  std::string bytes(60, '\0');
  // The values 0 to 59 include zero, CR and LF, so a text-based copy would cut or change them.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i);
  CRecordingPeer peer;
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody(bytes)));
  UsePeer(peer);
  LoadLocal(Local("src.jpg", "bytes"));
  CBstr ext(u"jpg");
  CVariant v;
  // Gives the output an old string, so that the save has to replace a value that owns memory.
  MakeBstr(&v, u"previous");
  int32_t rv = -1;
  ASSERT_EQ(img_->SaveToBlob(ext.get(), 80, &v, &rv), S_OK);
  ASSERT_EQ(rv, 0);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  int32_t lo = -1, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  // The array starts at 0, so 60 bytes end at index 59.
  EXPECT_EQ(hi, 59);
  EXPECT_EQ(std::string(static_cast<char*>(v.parray->pvData), 60), bytes);
  // The same variant now holds the byte array from the first save, which must give way to a
  // string.
  ASSERT_EQ(img_->SaveToBase64(ext.get(), 80, &v, &rv), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  const std::string expected =
      LineBrokenBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(vt4::platform::ToUtf8(BstrView(v.bstrVal)), expected);
  // 57 bytes fill a line of 76 characters and its CR LF, and the last 3 bytes add 4 more: 82.
  EXPECT_EQ(SysStringLen(v.bstrVal), 82u);
}

}  // namespace
