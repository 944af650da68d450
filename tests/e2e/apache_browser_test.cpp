// A real headless Chromium opens a page served by Apache with mod_vintor4 before the real
// service; every <img> carries a command in its URL, and the natural size of each loaded image
// is read back through the DevTools protocol. Run inside a network namespace of its own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/apache_process.h"
#include "tests/e2e/service_process.h"

namespace fs = std::filesystem;

TEST(ApacheBrowser, EveryImageLoadsAtItsProcessedSize) {
  vt4::test::CServiceProcess service;
  const std::string home = service.Home(), docs = home + "/www";
  chmod(home.c_str(), 0755);
  ASSERT_TRUE(vt4::test::WritePicture(docs + "/photos/a.jpg", 640, 480));
  ASSERT_TRUE(vt4::test::WritePicture(docs + "/gallery/photo.jpg", 400, 300));
  fs::create_directories(home + "/Command");
  fs::copy_file(std::string(VT4_SOURCE_DIR) + "/samples/commands/mythumb.vtcmd",
                home + "/Command/mythumb.vtcmd");
  std::ofstream(home + "/vintor4.ini", std::ios::trunc)
      << "[Server]\r\nPort=" << service.Port() << "\r\nWorkThreadCount=4\r\n"
      << "[DefaultCommand]\r\nCommand0=" << docs << "/gallery/;cmd=thumb&w=80\r\n";
  // src -> expected natural width and height
  const std::map<std::string, std::pair<int, int>> images = {
      {"/photos/a.jpg?cmd=thumb&w=120", {120, 90}},
      {"/photos/a.jpg?cmd=gray", {640, 480}},
      {"/photos/a.jpg?cmd=rotate&angle=90", {480, 640}},
      {"/photos/a.jpg?cmd=mythumb&w=160&h=120", {160, 120}},
      {"/photos/a.jpg?cmd=thumb&w=64&h=64", {64, 64}},  // padded to the box
      {"/gallery/photo.jpg", {80, 60}},
      {"/photos/a.jpg", {640, 480}},
  };
  std::ofstream page(docs + "/page.html", std::ios::trunc);
  page << "<!DOCTYPE html><html><body>\n";
  for (const auto& [src, size] : images) {
    std::string html = src;
    for (size_t at = 0; (at = html.find('&', at)) != std::string::npos; at += 5)
      html.replace(at, 1, "&amp;");
    page << "<img src=\"" << html << "\">\n";
  }
  page << "</body></html>\n";
  page.close();
  ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
  ASSERT_TRUE(vt4::test::GrantWebServer(home + "/Cache"));
  vt4::test::CApacheProcess apache(home + "/apache", docs, home);
  ASSERT_TRUE(apache.Start()) << apache.ErrorLog();

  const std::string command =
      "python3 " + std::string(VT4_SOURCE_DIR) +
      "/tests/e2e/devtools_images.py http://127.0.0.1:" + std::to_string(apache.Port()) +
      "/page.html";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;

  std::map<std::string, std::pair<int, int>> seen;
  std::istringstream lines(out);
  std::string src;
  int w, h;
  while (lines >> src >> w >> h) seen[src] = {w, h};
  EXPECT_EQ(seen, images) << out;
  EXPECT_EQ(apache.ErrorLog().find("exit signal"), std::string::npos);
}
