// One EXEC per save, a 200-pixel thumbnail of a 1600 x 1200 JPEG photo, against one service on
// loopback, in rounds whose order turns:
//   client library     C++: read the file, BuildExec, Exchange into a 512 KiB buffer;
//   component from C++ CVtImage::SaveToBlob on its vtable (the component without the binding);
//   Python             vintor4.Dispatch("Vintor4.Image"): LoadFromLocal, AddCommand, SaveToBlob
//                      in one python3 process kept for the run.
// Prints each round, the median and best per-save time of each side, the ratio Python / client
// library and what one call of the binding costs by itself.
//   Usage: bench_component [ROUNDS=7] [SAVES=20]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/vt4_client.h"
#include "component/com/oleaut.h"
#include "component/vtimage/vt_image.h"
#include "platform/text.h"
#include "tests/component/python_command.h"
#include "tests/e2e/service_process.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::Exchange;
using vt4::client::ReplyExecBody;

namespace {

const char kCommands[] = "cmd=thumb&w=200";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds per save of |saves| C++ exchanges; -1 when one fails.
double CppRound(uint16_t port, const std::string& photo, int saves) {
  const std::u16string text = vt4::platform::FromUtf8(
      std::string(kCommands) + "\ncmd=encode&quality=80&metadata=true&format=jpg");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < saves; ++i) {
    std::ifstream in(photo, std::ios::binary | std::ios::ate);
    std::string bytes(size_t(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return -1;
    CVt4Request request;
    if (!request.BuildExec(3, bytes.data(), bytes.size(), u"", text)) return -1;
    CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
    if (Exchange("127.0.0.1", port, 10, request, reply) != 0) return -1;
    vt4::protocol::ExecReply body;
    if (!ReplyExecBody(reply, &body) || body.body_type != 2 || body.size == 0) return -1;
  }
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
  return d.count() / saves;
}

// The component itself from C++, without the binding: one CVtImage, SaveToBlob on its vtable.
double ComponentRound(vt4::component::IVtImage* img, int saves) {
  vt4::component::CBstr ext(u"jpg");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < saves; ++i) {
    vt4::component::CVariant blob;
    int32_t rv = -1;
    if (img->SaveToBlob(ext.get(), 80, &blob, &rv) != vt4::component::S_OK || rv != 0) return -1;
  }
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
  return d.count() / saves;
}

// The same through the binding: one python3 process kept for the whole run (so both sides are
// warm), told on its standard input how many saves to time; it answers with the time per save
// and the cost of one call that sends nothing (binding, Invoke, the object).
class CPythonSide {
 public:
  CPythonSide(const std::string& script, uint16_t port, const std::string& photo) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string py = vt4::test::PythonCommand(), p = std::to_string(port);
      execlp(py.c_str(), py.c_str(), script.c_str(), p.c_str(), photo.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~CPythonSide() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Milliseconds per save, or -1.
  double Round(int saves, double* binding_ms) {
    if (!to_ || !from_) return -1;
    std::fprintf(to_, "%d\n", saves);
    std::fflush(to_);
    double per_save = -1;
    if (std::fscanf(from_, "%lf %lf", &per_save, binding_ms) != 2) return -1;
    return per_save;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int saves = argc > 2 ? std::atoi(argv[2]) : 20;

  vt4::test::CServiceProcess service;
  const std::string photo = service.Path("photo.jpg");
  const std::string make = std::string(VT4_BINARY_DIR "/tools/mksample ") + photo + " 1600 1200 90";
  if (std::system(make.c_str()) != 0) return 1;
  if (!service.Start()) {
    std::fprintf(stderr, "vintor4 did not start:\n%s\n", service.ReadFile("console.log").c_str());
    return 1;
  }
  const std::string registry = service.Path("registry");
  setenv("VINTOR4_REGISTRY", registry.c_str(), 1);
  setenv("VINTOR4_USER_REGISTRY", (registry + "-user").c_str(), 1);
  setenv("VINTOR4_COM_RUNTIME", VT4_BINARY_DIR "/component/libvt4com.so", 1);
  setenv("PYTHONPATH", VT4_SOURCE_DIR "/component/python", 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  const std::string reg = std::string(VT4_BINARY_DIR "/tools/vt4regsvr /s ") + VT4_BINARY_DIR
                          "/component/libvintorcom4.so";
  if (std::system(reg.c_str()) != 0) return 1;
  const std::string script = service.Path("bench.py");
  std::ofstream(script) << "import sys, time, vintor4\n"
                           "port, photo = int(sys.argv[1]), sys.argv[2]\n"
                           "img = vintor4.Dispatch('Vintor4.Image')\n"
                           "img.ServerName = '127.0.0.1'\n"
                           "img.ServerPort = port\n"
                           "img.LoadFromLocal(photo)\n"
                           "img.AddCommand('"
                        << kCommands
                        << "')\n"
                           "idle = vintor4.Dispatch('Vintor4.Image')\n"
                           "for line in sys.stdin:\n"
                           "    saves = int(line)\n"
                           "    t0 = time.perf_counter()\n"
                           "    for _ in range(saves):\n"
                           "        rv, blob = img.SaveToBlob('jpg', 80)\n"
                           "        assert rv == 0 and blob\n"
                           "    per_save = (time.perf_counter() - t0) * 1000 / saves\n"
                           // A new object's save sends nothing: what the binding itself costs.
                           "    t0 = time.perf_counter()\n"
                           "    for _ in range(1000):\n"
                           "        idle.SaveToBlob('jpg', 80)\n"
                           "    print(per_save, (time.perf_counter() - t0) / 1000 * 1000)\n"
                           "    sys.stdout.flush()\n";
  CPythonSide python(script, service.Port(), photo);

  std::printf("photo 1600x1200 JPEG, %ju bytes; %d rounds of %d saves each side, cmd=thumb&w=200\n",
              static_cast<uintmax_t>(std::filesystem::file_size(photo)), rounds, saves);
  // The component in this process too, pointed at the same service and photo.
  vt4::component::IVtImage* img = nullptr;
  if (vt4::component::CVtImage::Create(nullptr, vt4::component::IID_IVtImage,
                                       reinterpret_cast<void**>(&img)) != vt4::component::S_OK)
    return 1;
  {
    vt4::component::CBstr host(u"127.0.0.1"), src(vt4::platform::FromUtf8(photo)),
        cmd(vt4::platform::FromUtf8(kCommands));
    img->put_ServerName(host.get());
    img->put_ServerPort(service.Port());
    img->LoadFromLocal(src.get());
    img->AddCommand(cmd.get());
  }
  double b = 0;
  if (CppRound(service.Port(), photo, 3) < 0 || ComponentRound(img, 3) < 0 ||
      python.Round(3, &b) < 0)
    return 1;  // warm
  std::vector<double> cpp, com, py, binding, ratios;
  for (int r = 0; r < rounds; ++r) {
    // The order turns every round, so a drift of the machine falls on every side.
    double t[3] = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          t[0] = CppRound(service.Port(), photo, saves);
          break;
        case 1:
          t[1] = ComponentRound(img, saves);
          break;
        default:
          t[2] = python.Round(saves, &b);
          break;
      }
    }
    if (t[0] < 0 || t[1] < 0 || t[2] < 0) return 1;
    cpp.push_back(t[0]);
    com.push_back(t[1]);
    py.push_back(t[2]);
    binding.push_back(b);
    ratios.push_back(t[2] / t[0]);
    std::printf(
        "round %d: client library %.2f ms  component from C++ %.2f ms  Python %.2f ms"
        "  ratio %.3f\n",
        r + 1, t[0], t[1], t[2], t[2] / t[0]);
  }
  img->Release();
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf(
      "median per save: client library %.2f ms, component from C++ %.2f ms, Python %.2f ms"
      "; Python / client library %.3f\n",
      Median(cpp), Median(com), Median(py), Median(py) / Median(cpp));
  std::printf(
      "best per save:   client library %.2f ms, component from C++ %.2f ms, Python %.2f ms"
      "; Python / client library %.3f\n",
      best(cpp), best(com), best(py), best(py) / best(cpp));
  std::printf("median of the round ratios Python / client library: %.3f\n", Median(ratios));
  std::printf("the binding's own cost per call (a save that sends nothing): %.1f us\n",
              Median(binding) * 1000);
  return 0;
}
