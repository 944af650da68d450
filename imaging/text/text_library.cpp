/*
 * Fills one table of function pointers from five shared libraries at run time, and hands out
 * either that table or the reason for the failure; both accessors share the one load result.
 */
#include "imaging/text/text_library.h"

#include "imaging/text/text_draw.h"
#include "platform/shared_library.h"

namespace vt4::imaging {
namespace {

bool Load(TextLibrary* text, std::string* error) {
// Turns each listed name into a look-up string and the address of the member of that name: FcInit
// becomes CEntryPoint("FcInit", &text->FcInit). A name added to the header's list is therefore
// loaded here without another edit.
#define VT4_TEXT_ENTRY(name) platform::CEntryPoint(#name, &text->name),
  const platform::CEntryPoint fontconfig[] = {VT4_FONTCONFIG_ENTRY_POINTS(VT4_TEXT_ENTRY)};
  const platform::CEntryPoint gobject[] = {VT4_GOBJECT_ENTRY_POINTS(VT4_TEXT_ENTRY)};
  const platform::CEntryPoint cairo[] = {VT4_CAIRO_ENTRY_POINTS(VT4_TEXT_ENTRY)};
  const platform::CEntryPoint pango[] = {VT4_PANGO_ENTRY_POINTS(VT4_TEXT_ENTRY)};
  const platform::CEntryPoint pangocairo[] = {VT4_PANGOCAIRO_ENTRY_POINTS(VT4_TEXT_ENTRY)};
#undef VT4_TEXT_ENTRY
  struct File {
    const char* soname;
    std::span<const platform::CEntryPoint> entries;
  };
  const File files[] = {
      {"libfontconfig.so.1", fontconfig},
      {"libgobject-2.0.so.0", gobject},
      {"libcairo.so.2", cairo},
      {"libpango-1.0.so.0", pango},
      {"libpangocairo-1.0.so.0", pangocairo},
  };
  // Text needs every one of them.
  for (const File& file : files)
    if (!platform::OpenLibrary(file.soname, file.entries, error)) return false;
  return true;
}

using LoadedText = platform::CLoadedOnce<TextLibrary, Load>;

}  // namespace

const TextLibrary* TextStack() { return LoadedText::Get(); }
const std::string& TextUnavailableReason() { return LoadedText::Error(); }

}  // namespace vt4::imaging
