// Detect for an agent already seen (one look-up under the lock) and for a new agent over a
// generated table of 1,000 models; and the cost of loading such a table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "devices/mobile_detector.h"
#include "platform/text.h"
#include "config/config.h"

using vt4::config::CServiceConfig;
using vt4::devices::DeviceInfo;

using vt4::devices::CDeviceTableDetector;

namespace {

const std::string kAgentHead = "Mozilla/5.0 (Linux; Android 14; ";
const std::string kAgentTail =
    " Build/UP1A.231005.007; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
    "Chrome/120.0.6099.144 Mobile Safari/537.36";

// |families| x |models| models, each with two comma-separated texts, in the file's structure.
std::string MakeTable(int families, int models) {
  std::string t =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<mdevice>\r\n"
      "\t<about>generated</about>\r\n\t<devices>\r\n";
  for (int f = 0; f < families; ++f) {
    std::string fam = "vendor" + std::to_string(f) + "/";
    t += "\t\t<family user_agent=\"" + fam + "\" res_width=\"360\" res_height=\"800\">\r\n";
    for (int m = 0; m < models; ++m) {
      std::string code = "v" + std::to_string(f) + "-m" + std::to_string(m);
      t += "\t\t\t<model user_agent=\"" + code + "a," + code + "b\" res_width=\"" +
           std::to_string(320 + m % 200) + "\" res_height=\"" + std::to_string(640 + m % 300) +
           "\"/>\r\n";
    }
    t += "\t\t</family>\r\n";
  }
  t += "\t</devices>\r\n</mdevice>\r\n";
  return t;
}

struct Home {
  Home(int families, int models) {
    char tmpl[] = "/tmp/vt4devbenchXXXXXX";
    folder = mkdtemp(tmpl);
    std::ofstream(folder + "/mdevice.xml", std::ios::binary) << MakeTable(families, models);
    config.Load(folder);
    detector = std::make_unique<CDeviceTableDetector>(config);
  }
  ~Home() { std::filesystem::remove_all(folder); }
  std::string folder;
  CServiceConfig config;
  std::unique_ptr<CDeviceTableDetector> detector;
};

void BM_DetectSeenAgent(benchmark::State& state) {
  static Home home(20, 50);
  const std::u16string agent = vt4::platform::U16(kAgentHead + "VENDOR19/ v19-m49b" + kAgentTail);
  DeviceInfo info;
  home.detector->Detect(agent, &info);
  for (auto _ : state) benchmark::DoNotOptimize(home.detector->Detect(agent, &info));
}
BENCHMARK(BM_DetectSeenAgent)->ThreadRange(1, 8);

// A new agent each time (a counter at its end), so every call walks the table. |model| names
// the text the agent carries: the last model of the last family (the longest precise walk),
// or one no model has (every text of the family is tried, then the family answers).
void DetectNew(benchmark::State& state, Home& home, const std::string& model) {
  uint64_t n = 0;
  DeviceInfo info;
  int32_t detected = 0;
  for (auto _ : state) {
    std::u16string agent =
        vt4::platform::U16(kAgentHead + model + kAgentTail + " #" + std::to_string(n++));
    detected += home.detector->Detect(agent, &info);
  }
  state.counters["detected"] =
      static_cast<double>(detected) / static_cast<double>(state.iterations());
  state.counters["res_width"] = info.res_width;
}

void BM_DetectNew_20x50_LastModel(benchmark::State& state) {
  static Home home(20, 50);
  DetectNew(state, home, "vendor19/ v19-m49b");
}
BENCHMARK(BM_DetectNew_20x50_LastModel)->Unit(benchmark::kMicrosecond);

void BM_DetectNew_20x50_NoModel(benchmark::State& state) {
  static Home home(20, 50);
  DetectNew(state, home, "vendor19/ v19-m999");
}
BENCHMARK(BM_DetectNew_20x50_NoModel)->Unit(benchmark::kMicrosecond);

void BM_DetectNew_1x1000_LastModel(benchmark::State& state) {
  static Home home(1, 1000);
  DetectNew(state, home, "vendor0/ v0-m999b");
}
BENCHMARK(BM_DetectNew_1x1000_LastModel)->Unit(benchmark::kMicrosecond);

void BM_DetectNew_1x1000_NoModel(benchmark::State& state) {
  static Home home(1, 1000);
  DetectNew(state, home, "vendor0/ v0-m1000");
}
BENCHMARK(BM_DetectNew_1x1000_NoModel)->Unit(benchmark::kMicrosecond);

void BM_DetectNew_NoFamily(benchmark::State& state) {
  static Home home(20, 50);
  DetectNew(state, home, "SM-S918B");
}
BENCHMARK(BM_DetectNew_NoFamily)->Unit(benchmark::kMicrosecond);

void BM_LoadDevices1000(benchmark::State& state) {
  static Home home(20, 50);
  for (auto _ : state) benchmark::DoNotOptimize(home.detector->LoadDevices());
}
BENCHMARK(BM_LoadDevices1000)->Unit(benchmark::kMillisecond);

}  // namespace
