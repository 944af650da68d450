// Writes the type library description file from the member tables (run at build time; the
// file goes beside libvintorcom4.so). Usage: vt4tlbgen OUT.tlb
#include <cstdio>
#include <fstream>

#include "component/com/typelib.h"
#include "component/vtimage/members.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt4tlbgen OUT.tlb\n");
    return 2;
  }
  const std::string text = vt4::component::TypeLibraryText(vt4::component::Vintorcom4TypeLibrary());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "vt4tlbgen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
