// The scripting component as a Python script uses it: the system python3 imports vintor4,
// creates "Vintor4.Image" through a temporary registry (registered with vt4regsvr) and talks
// to the real vintor4 on loopback. Where the exact request text matters a recording peer of
// our own protocol stands in the service's place, so the bytes can be read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/text.h"
#include "tests/component/recording_peer.h"
#include "tests/component/python_command.h"
#include "tests/e2e/service_process.h"

using vt4::test::CRecordingPeer;
using vt4::test::CServiceProcess;
namespace fs = std::filesystem;

namespace {

// status stays -1 when the shell could not be started or the process did not exit normally. Real
// exit codes run from 0 to 255, so -1 cannot be mistaken for one.
struct PyResult {
  int status = -1;
  std::string out;
};

// The search resumes after the inserted text, so a replacement that itself contains the searched
// word is not expanded again. The searched word must not be empty, because find would then match
// at each position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string Line(const std::string& out, const std::string& key) {
  const std::string k = key + "=";
  size_t p = out.find(k);
  if (p == std::string::npos) return "<none>";
  size_t e = out.find('\n', p);
  return out.substr(p + k.size(), e == std::string::npos ? std::string::npos : e - p - k.size());
}

// Each test gets its own folder and registry from SetUp. Tests that need the real service call
// Boot first, while those that talk only to a recording peer skip it. The environment set here
// belongs to the test process and reaches python and vt4regsvr by inheritance.
class ComponentPython : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/vt4pyXXXXXX";
    dir_ = mkdtemp(t);
    setenv("VINTOR4_REGISTRY", (dir_ + "/machine").c_str(), 1);
    setenv("VINTOR4_USER_REGISTRY", (dir_ + "/user").c_str(), 1);
    setenv("VINTOR4_COM_RUNTIME", VT4_BINARY_DIR "/component/libvt4com.so", 1);
    setenv("PYTHONPATH", VT4_SOURCE_DIR "/component/python", 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    // Registration has to follow the setenv calls, since the tool inherits the registry locations
    // from them. A failed assertion here keeps the test body from running.
    const std::string reg = std::string(VT4_BINARY_DIR "/tools/vt4regsvr /s ") + VT4_BINARY_DIR
                            "/component/libvintorcom4.so";
    ASSERT_EQ(std::system(reg.c_str()), 0);
  }
  void TearDown() override {
    // These variables are process-wide, so without this a later test in the same binary would
    // inherit paths into a folder that is deleted below.
    for (const char* v : {"VINTOR4_REGISTRY", "VINTOR4_USER_REGISTRY", "VINTOR4_COM_RUNTIME",
                          "PYTHONPATH", "PYTHONDONTWRITEBYTECODE"})
      unsetenv(v);
    // The error_code overload reports failure without throwing, so a leftover file cannot turn
    // cleanup into an exception.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A fatal assertion returns only from Boot itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void Boot() {
    // Saves on the service machine are allowed only inside SaveFolders.
    service_ = std::make_unique<CServiceProcess>("[ImageProcessing]\r\nSaveFolders=out\r\n");
    photo_ = service_->Path("pictures/photo.jpg");
    // The expected sizes in the tests derive from this 320x240 picture; change both together.
    ASSERT_TRUE(vt4::test::WritePicture(photo_, 320, 240));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  // Runs |body| after a preamble that makes `img` and points it at |port|; PHOTO, DIR and
  // PORT in the body are replaced.
  PyResult Python(const std::string& body, uint16_t port) {
    std::string script =
        "import sys, vintor4\n"
        "img = vintor4.Dispatch('Vintor4.Image')\n"
        "img.ServerName = '127.0.0.1'\n"
        "img.ServerPort = PORT\n" +
        body;
    // The replacement is plain text over the whole script, including paths the caller has already
    // joined into the body. PORT, PHOTO and DIR are therefore reserved words there; matching is
    // case-sensitive, so ServerPort is left alone.
    script = Replace(Replace(Replace(script, "PORT", std::to_string(port)), "PHOTO", photo_), "DIR",
                     dir_);
    const std::string path = dir_ + "/case.py";
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before python opens it.
    std::ofstream(path) << script;
    PyResult r;
    // Standard error joins the captured output, so a Python traceback shows up in the failure
    // message of the status check.
    FILE* p = popen((vt4::test::PythonCommand() + " " + path + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The pipe has been read to its end before this wait. Waiting first could deadlock, with the
    // child blocked on a full pipe.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  // Decodes the command text of request number i, counted from zero. The marker text stands in
  // when fewer requests arrived, so a test fails on the comparison instead of reading past the
  // end.
  std::u16string SentCommands(const CRecordingPeer& peer, size_t i = 0) {
    auto req = peer.Requests();
    if (req.size() <= i) return u"<nothing sent>";
    return vt4::test::ReadExec(req[i]).command_string;
  }
  std::unique_ptr<CServiceProcess> service_;
  // photo_ is what PHOTO expands to. Boot sets it, but a test without the service may point it at
  // a file of its own.
  std::string dir_, photo_;
};

// No source has been loaded, so the saves must be refused with 102 before any connection is made.
// The same script runs against both ports because each side gives its own proof: the peer counts
// connections, the service logs requests.
TEST_F(ComponentPython, ANewObjectsSavesSendNothingAndReturn102) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  CRecordingPeer peer;
  for (uint16_t port : {service_->Port(), peer.Port()}) {
    PyResult r = Python(
        "print('local=%d' % img.SaveToLocal('DIR/out.png', 80))\n"
        "print('blob=%r' % (img.SaveToBlob('png', 80),))\n"
        "print('base64=%r' % (img.SaveToBase64('png', 80),))\n"
        "print('server=%d' % img.SaveToServer('DIR/server.png', 80))\n",
        port);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Line(r.out, "local"), "102");
    EXPECT_EQ(Line(r.out, "blob"), "(102, None)");
    EXPECT_EQ(Line(r.out, "base64"), "(102, None)");
    EXPECT_EQ(Line(r.out, "server"), "102");
  }
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_TRUE(service_->RequestLines().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/out.png"));
}

// The same script runs twice: against the peer to read the exact request, then against the service
// to check the resulting file.
TEST_F(ComponentPython, ThumbAndGrayToAPngPathSendTheThreeLinesAndWriteThePng) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string body =
      "img.LoadFromLocal('PHOTO')\n"
      "img.AddCommand('cmd=thumb&w=100')\n"
      "img.AddCommand('cmd=gray')\n"
      "print('rv=%d' % img.SaveToLocal('DIR/b.png', 80))\n";
  CRecordingPeer peer;
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody("PNG")));
  PyResult r = Python(body, peer.Port());
  ASSERT_EQ(r.status, 0) << r.out;
  // The save adds the encode line after the caller's commands, taking quality from its argument
  // and format from the .png extension. Lines are joined by a newline, with none at the end.
  EXPECT_EQ(SentCommands(peer),
            u"cmd=thumb&w=100\ncmd=gray\ncmd=encode&quality=80&metadata=true&format=png");
  auto sent = vt4::test::ReadExec(peer.Requests()[0]);
  // A local source travels as kind 3 with the whole file as data; the LoadFromServer test expects
  // kind 1.
  EXPECT_EQ(sent.kind, 3);
  EXPECT_EQ(sent.data.size(), fs::file_size(photo_));

  // The first run may have left the peer's fake bytes under this name. Removing them ensures that
  // the checks below see a file written in the second run.
  fs::remove(dir_ + "/b.png");
  r = Python(body, service_->Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "rv"), "0");
  // Only the width was given, so the height follows the aspect ratio: 100 * 240 / 320 = 75.
  EXPECT_EQ(vt4::test::PictureSize(dir_ + "/b.png"), std::make_pair(100, 75));
  std::ifstream in(dir_ + "/b.png", std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // A PNG file starts with the byte 0x89 and then the letters PNG, hence the skip of one byte.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  ASSERT_FALSE(service_->RequestLines().empty());
  // The log entry shows only the first command line, with dots in place of the rest.
  EXPECT_NE(service_->RequestLines().back().find(",0,BLOB,cmd=thumb&w=100...,"), std::string::npos)
      << service_->RequestLines().back();
}

// The first save happens while SaveMetadata holds the result of assigning 1, so its request must
// say metadata=false. Only the assignment of True afterwards reads back as True.
TEST_F(ComponentPython, APathWithoutExtensionAsksForJpegAndSaveMetadataOneReadsBackFalse) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string body =
      "img.LoadFromLocal('PHOTO')\n"
      "img.SaveMetadata = 1\n"
      "print('meta=%r' % img.SaveMetadata)\n"
      "print('rv=%d' % img.SaveToLocal('DIR/noext', 70))\n"
      "img.SaveMetadata = True\n"
      "print('meta2=%r' % img.SaveMetadata)\n";
  CRecordingPeer peer;
  peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody("J")));
  PyResult r = Python(body, peer.Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "meta"), "False");
  EXPECT_EQ(Line(r.out, "meta2"), "True");
  EXPECT_EQ(SentCommands(peer), u"cmd=encode&quality=70&metadata=false&format=jpeg");

  // Clears the peer's one-byte answer so that the size and signature checks apply to the service's
  // output.
  fs::remove(dir_ + "/noext");
  r = Python(body, service_->Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "rv"), "0");
  EXPECT_EQ(vt4::test::PictureSize(dir_ + "/noext"), std::make_pair(320, 240));
  std::ifstream in(dir_ + "/noext", std::ios::binary);
  // A JPEG stream begins with the bytes FF D8, which proves the format although the name has no
  // extension to tell it.
  EXPECT_EQ(in.get(), 0xFF);
  EXPECT_EQ(in.get(), 0xD8);
}

TEST_F(ComponentPython, SaveToServerSendsItsLineAndIgnoresTheReplyBody) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string target = service_->Path("out/x.jpg");
  // The folder is made beforehand; it is the one that SaveFolders permits.
  fs::create_directories(service_->Path("out"));
  const std::string body =
      "img.LoadFromServer('PHOTO')\n"
      "print('rv=%d' % img.SaveToServer('" +
      target + "', 90))\n";
  CRecordingPeer peer;
  // The reply names a path other than the target on purpose: the save must still return 0,
  // whatever text comes back.
  peer.SetMode(CRecordingPeer::kReply,
               vt4::test::ReplyBytes(0, vt4::test::TextBody(u"/some/other/path.jpg")));
  PyResult r = Python(body, peer.Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "rv"), "0");
  // Here the encode line carries the target path and no format field, unlike a local save.
  EXPECT_EQ(vt4::platform::ToUtf8(SentCommands(peer)),
            "cmd=encode&quality=90&path=" + target + "&metadata=true");
  EXPECT_EQ(vt4::test::ReadExec(peer.Requests()[0]).kind, 1);

  r = Python(body, service_->Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "rv"), "0");
  EXPECT_EQ(vt4::test::PictureSize(target), std::make_pair(320, 240));
  // The service's own codes come back as they are: a missing source (200 + FileNotFound),
  // a target outside SaveFolders (200 + AccessDenied).
  r = Python(
      "img.LoadFromServer('DIR/missing.jpg')\n"
      "print('rv=%d' % img.SaveToServer('" +
          target +
          "', 90))\n"
          "img.LoadFromServer('PHOTO')\n"
          "print('outside=%d' % img.SaveToServer('DIR/x.jpg', 90))\n",
      service_->Port());
  // 210 is 200 + 10 and 212 is 200 + 12. The second LoadFromServer replaces the missing source, so
  // the last save gets as far as the refusal of its target.
  EXPECT_EQ(Line(r.out, "rv"), "210") << r.out;
  EXPECT_EQ(Line(r.out, "outside"), "212") << r.out;
  EXPECT_FALSE(fs::exists(dir_ + "/x.jpg"));
}

// Both saves use the same source, commands and quality, so decoding the text must give exactly the
// blob. The line check leaves out the last piece after the split, which may be shorter than 76
// characters or empty.
TEST_F(ComponentPython, BlobAndBase64GiveBytesAndLineBrokenTextOfTheSameImage) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  PyResult r = Python(
      "import base64\n"
      "img.LoadFromLocal('PHOTO')\n"
      "img.AddCommand('cmd=thumb&w=64')\n"
      "rv, blob = img.SaveToBlob('png', 90)\n"
      "rv2, text = img.SaveToBase64('png', 90)\n"
      "print('types=%s,%s' % (type(blob).__name__, type(text).__name__))\n"
      "print('rv=%d,%d' % (rv, rv2))\n"
      "print('same=%r' % (base64.b64decode(text) == blob))\n"
      "lines = text.split('\\r\\n')\n"
      "print('lines=%r' % all(len(l) == 76 for l in lines[:-1]))\n"
      "print('png=%r' % blob.startswith(b'\\x89PNG'))\n",
      service_->Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "types"), "bytes,str");
  EXPECT_EQ(Line(r.out, "rv"), "0,0");
  EXPECT_EQ(Line(r.out, "same"), "True");
  EXPECT_EQ(Line(r.out, "lines"), "True");
  EXPECT_EQ(Line(r.out, "png"), "True");
}

// Base64 turns 3 bytes into 4 characters, and a CR LF follows each full line of 76. So 4 bytes
// give 8 characters; 57 give 76 + 2 = 78, ending in the line break; 58 and 60 both give 76 + 2 + 4
// = 82. No service is needed, as the peer supplies the bytes to encode.
TEST_F(ComponentPython, Base64OfFourFiftySevenFiftyEightAndSixtyBytes) {
  struct Case {
    size_t bytes;
    const char* expected;  // repr of (len, position of CR LF, ends with)
  };
  const Case cases[] = {{4, "8,-1,=="}, {57, "78,76,crlf"}, {58, "82,76,=="}, {60, "82,76,"}};
  for (const auto& c : cases) {
    CRecordingPeer peer;
    std::string bytes(c.bytes, '\0');
    // The largest value is 59 * 3 + 1 = 178, so the bytes stay distinct and a shifted or repeated
    // group would change the text.
    for (size_t i = 0; i < c.bytes; ++i) bytes[i] = char(i * 3 + 1);
    peer.SetMode(CRecordingPeer::kReply, vt4::test::ReplyBytes(0, vt4::test::BinaryBody(bytes)));
    // The source's content does not matter, because the peer answers with its prepared bytes
    // whatever it receives. It only has to be a loadable file.
    std::ofstream(dir_ + "/src.bin") << "x";
    photo_ = dir_ + "/src.bin";
    PyResult r = Python(
        "img.LoadFromLocal('PHOTO')\n"
        "rv, text = img.SaveToBase64('jpg', 80)\n"
        "tail = '==' if text.endswith('==') else 'crlf' if text.endswith('\\r\\n') else ''\n"
        "sys.stdout.write('b64=%d,%d,%s\\n' % (len(text), text.find('\\r\\n'), tail))\n"
        "print('pad=%d' % text.count('='))\n",
        peer.Port());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Line(r.out, "b64"), c.expected) << c.bytes;
    // 58 and 60 bytes give the same length, so the absence of padding is what tells them apart.
    if (c.bytes == 60) EXPECT_EQ(Line(r.out, "pad"), "0");
  }
}

TEST_F(ComponentPython, BadInputGivesCodesNeverACrash) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string big = dir_ + "/big.jpg";
  {
    std::ofstream f(big, std::ios::binary);
    f << "\xff\xd8\xff";
  }
  // Extends the three-byte JPEG start to 100 MiB (104,857,600 bytes) without writing the content
  // out.
  fs::resize_file(big, 100u << 20);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The component must therefore answer with a code, or the script would hang.
  const std::string fifo = dir_ + "/fifo";
  mkfifo(fifo.c_str(), 0644);
  PyResult r = Python(
      "def save(src):\n"
      "    img.LoadFromLocal(src)\n"
      "    return img.SaveToBlob('png', 80)\n"
      "print('big=%r' % (save('" +
          big +
          "'),))\n"
          "print('folder=%r' % (save('DIR'),))\n"
          "print('fifo=%r' % (save('" +
          fifo +
          "'),))\n"
          "print('missing=%r' % (save('DIR/none.jpg'),))\n"
          "img.LoadFromLocal('PHOTO')\n"
          "print('unwritable=%d' % img.SaveToLocal('DIR', 80))\n"
          "print('nofolder=%d' % img.SaveToLocal('DIR/no/such/x.png', 80))\n",
      service_->Port());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string big_rv = Line(r.out, "big");
  // The last seven characters are compared because the exact code is left open for the oversized
  // file; the next check only rules out success.
  EXPECT_EQ(big_rv.substr(big_rv.size() - 7), ", None)") << big_rv;  // a code, no bytes
  EXPECT_NE(big_rv, "(0, None)");
  EXPECT_EQ(Line(r.out, "folder"), "(102, None)");
  EXPECT_EQ(Line(r.out, "fifo"), "(102, None)");
  EXPECT_EQ(Line(r.out, "missing"), "(102, None)");
  // The target is an existing folder in one case and lies in a folder that does not exist in the
  // other; both give 108.
  EXPECT_EQ(Line(r.out, "unwritable"), "108");
  EXPECT_EQ(Line(r.out, "nofolder"), "108");
  // The service is still there.
  r = Python("img.LoadFromLocal('PHOTO')\nprint('rv=%d' % img.SaveToBlob('jpg', 80)[0])\n",
             service_->Port());
  EXPECT_EQ(Line(r.out, "rv"), "0") << r.out;

  struct Case {
    const char* what;
    CRecordingPeer::Mode mode;
    std::string reply;
    const char* expected;
  };
  // Each entry pairs a peer behaviour with the code the script must see. The last two replies
  // carry status 0, yet a reply without binary data still has to fail, with 13.
  const std::vector<Case> peers = {
      {"slow beyond ServerTimeout", CRecordingPeer::kSilent, "", "(1460, None)"},
      {"closes early", CRecordingPeer::kCloseEarly,
       vt4::test::ReplyBytes(0, vt4::test::BinaryBody(std::string(3000, 'x'))), "(10058, None)"},
      {"no image bytes", CRecordingPeer::kReply, vt4::test::ReplyBytes(0), "(13, None)"},
      {"text instead of bytes", CRecordingPeer::kReply,
       vt4::test::ReplyBytes(0, vt4::test::TextBody(u"/x.png")), "(13, None)"},
  };
  for (const auto& c : peers) {
    CRecordingPeer peer;
    peer.SetMode(c.mode, c.reply);
    // The short timeout keeps the silent peer from holding up the test; the other entries share
    // it.
    r = Python(
        "img.ServerTimeout = 1\nimg.LoadFromLocal('PHOTO')\n"
        "print('rv=%r' % (img.SaveToBlob('png', 80),))\n",
        peer.Port());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Line(r.out, "rv"), c.expected) << c.what;
  }
  // The inner block ends the peer's life before the script runs, which leaves a port number where
  // the connection is refused.
  uint16_t down;
  {
    CRecordingPeer gone;
    down = gone.Port();
  }
  r = Python("img.LoadFromLocal('PHOTO')\nprint('rv=%r' % (img.SaveToBlob('png', 80),))\n", down);
  EXPECT_EQ(Line(r.out, "rv"), "(10061, None)");
}

// No service is started: these errors must arise on the client side, and the zero connection count
// at the end confirms it. The peer only lends a port.
TEST_F(ComponentPython, LateBindingRefusesWrongNamesCountsAndTypesAsComErrors) {
  CRecordingPeer peer;
  // err masks the hresult to 32 bits because Python would print a negative value with a minus
  // sign: -2147352562 becomes 0x8002000E. After the slash comes argerror, which is None when no
  // single argument is to blame.
  PyResult r = Python(
      "def err(f):\n"
      "    try:\n"
      "        f()\n"
      "    except vintor4.com_error as e:\n"
      "        return '0x%08X/%s' % (e.hresult & 0xFFFFFFFF, e.argerror)\n"
      "    except AttributeError:\n"
      "        return 'AttributeError'\n"
      "    return 'no error'\n"
      "print('count=' + err(lambda: img.AddCommand()))\n"
      "print('extra=' + err(lambda: img.ResetCommand(1)))\n"
      "print('type=' + err(lambda: img.AddCommand(b'bytes')))\n"
      "print('overflow=' + err(lambda: setattr(img, 'ServerPort', 70000)))\n"
      "print('text=' + err(lambda: img.SaveToLocal('a.png', 'eighty')))\n"
      "print('dispid=' + err(lambda: img.Invoke(99, 1)))\n"
      "print('name=' + err(lambda: img.Resize))\n"
      "print('create=' + err(lambda: vintor4.Dispatch('Vintor4.Nothing')))\n"
      "img2 = vintor4.Dispatch('vintor4.image.1')\n"
      "print('versioned=%s:%d' % (img2.ServerName, img2.serverport))\n"
      "img3 = vintor4.Dispatch('{2CD49670-43C7-468E-8F37-47DC5C71A218}')\n"
      "print('by_clsid=%r' % img3.SaveMetadata)\n"
      "print('raw=%r' % img.Invoke(3, 2))\n"
      "print('placeholder=%r' % (img.SaveToBlob('png', 80, None),))\n",
      peer.Port());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Line(r.out, "count"), "0x8002000E/None");
  EXPECT_EQ(Line(r.out, "extra"), "0x8002000E/None");
  EXPECT_EQ(Line(r.out, "type"), "0x80020005/0");
  // 70000 is an integer, so the type is acceptable, but it exceeds 65535, the highest port. That
  // gives the overflow code and not the type mismatch.
  EXPECT_EQ(Line(r.out, "overflow"), "0x8002000A/0");
  // Arguments are counted from zero, left to right, so the text passed as quality is number 1.
  EXPECT_EQ(Line(r.out, "text"), "0x80020005/1");
  EXPECT_EQ(Line(r.out, "dispid"), "0x80020003/None");
  EXPECT_EQ(Line(r.out, "name"), "AttributeError");
  EXPECT_EQ(Line(r.out, "create"), "0x800401F3/None");
  // The script spells both the class name and serverport in lower case, so lookup must ignore
  // case. The values are a new object's defaults, untouched by what the preamble set on img.
  EXPECT_EQ(Line(r.out, "versioned"), "localhost:19985");
  EXPECT_EQ(Line(r.out, "by_clsid"), "True");
  EXPECT_EQ(Line(r.out, "raw"), "10");
  EXPECT_EQ(Line(r.out, "placeholder"), "(102, None)");  // out value named as a placeholder
  EXPECT_EQ(peer.Connections(), 0u);
}

}  // namespace
